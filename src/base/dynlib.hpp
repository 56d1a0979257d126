#pragma once
// Libraries opened when first needed rather than at start: the soname opened local to the caller,
// and each function looked up by name into a typed pointer.
#include <dlfcn.h>

#include <string>

namespace tovrani::base::dynlib {

// The library's handle, or null with the loader's message in error.
inline void* Open(const char* soname, std::string& error) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    if (const char* e = ::dlerror()) {
      error = e;
    } else {
      error = soname;
      error += " not found";
    }
  }
  return h;
}

// Whether the library has the function; out is set to it (or null).
template <class F>
bool Sym(void* h, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(h, name));
  return out != nullptr;
}

}  // namespace tovrani::base::dynlib
