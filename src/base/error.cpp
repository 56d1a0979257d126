/*
 * Builds chains of errors, each owning a copy of its cause, and searches them by code.
 */
#include "base/error.hpp"

#include <cstring>

namespace tovrani::base {

Error Wrap(std::string_view prefix, const Error& cause) {
  return WrapWith(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

Error WrapWith(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The copy lets the chain outlive the caller's cause.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error WrapAs(const Error& sentinel, const Error& cause) {
  Error e = Wrap(sentinel.Message(), cause);
  // Only the sentinel's text and code are taken, not its own cause or detail.
  e.code_ = sentinel.code_;
  return e;
}

bool Is(const Error& err, const Error& target) {
  // Plain errors have an empty code; without this check any two would match.
  if (target.Code().empty()) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() == target.Code()) return true;
  }
  return false;
}

Error SysError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, std::strerror(err))).WithDetail(Errno{err});
}

}  // namespace tovrani::base
