// Fuzz target for the GGUF metadata reader. With libFuzzer (clang, -DTOVRANI_LIBFUZZER) the
// fuzzer drives it; otherwise main() replays the files named on the command line, as a
// libFuzzer binary would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ctxwin/discover.hpp"
#include "ctxwin/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("gguf-fuzz", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto meta = tovrani::ctxwin::ReadGGUFMeta("/proc/self/fd/" + std::to_string(fd));
  if (meta) (void)tovrani::ctxwin::RecommendCtxSize(1 << 30, 8ll << 30, 0, tovrani::ctxwin::DefaultSizing(), *meta);
  return 0;
}

#ifndef TOVRANI_LIBFUZZER
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::printf("%s: ok\n", argv[i]);
  }
  return 0;
}
#endif
