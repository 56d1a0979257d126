#pragma once
// Errors are values: a message, an optional wrapped cause that stays inspectable, and an
// optional typed detail (for errors that carry more than text, such as an HTTP status).
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tovrani::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : text_(std::move(message)) {}

  // A sentinel is an error with an identity that Is() recognises through any wrapping.
  static Error Sentinel(std::string message) {
    Error e(message);
    e.code_ = std::move(message);
    return e;
  }

  // The whole text, wrapped causes included ("config: open x: no such file").
  const std::string& Message() const { return text_; }
  const std::string& what() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  const std::string& Code() const { return code_; }

  template <class T>
  Error WithDetail(T detail) && {
    detail_ = std::make_shared<std::any>(std::move(detail));
    return std::move(*this);
  }
  template <class T>
  Error WithDetail(T detail) const& {
    Error e = *this;
    e.detail_ = std::make_shared<std::any>(std::move(detail));
    return e;
  }
  const std::any* Detail() const { return detail_.get(); }

  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WrapWith(std::string text, const Error& cause);
  friend Error WrapAs(const Error& sentinel, const Error& cause);

 private:
  std::string text_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> detail_;
};

// Wrap("config", err) reads "config: <cause>" and keeps err inspectable.
Error Wrap(std::string_view prefix, const Error& cause);
// A wrapping error whose whole text is given by the caller (for "%s CLI not found: %w" forms).
Error WrapWith(std::string text, const Error& cause);

// "<sentinel>: <cause>" that Is() recognises both as the sentinel and as the cause.
Error WrapAs(const Error& sentinel, const Error& cause);

// True when err or any error it wraps has the identity of the sentinel target.
bool Is(const Error& err, const Error& target);

// The first detail of type T found along the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const std::any* d = e->Detail()) {
      if (const T* v = std::any_cast<T>(d)) return v;
    }
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

// The errno of a failed system call, carried as the detail of SysError's errors.
struct Errno {
  int code = 0;
};
// errno text for a failed system call, as "open /x: No such file or directory"; As<Errno>
// gives the number back.
Error SysError(std::string_view op, int err);

}  // namespace tovrani::base
