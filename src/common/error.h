#pragma once

// Error values and results. An Error owns its text and, optionally, the error it
// wraps; it prints as "context: cause", the way the rest of the system reports
// failures. Operations return Result<T> (a std::expected that may not be
// dropped) and never throw for control flow.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error carrying a system error code (errno on Linux, a Windows error in
  // the Windows backend), so callers can tell "not found" from other failures.
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // Wraps `cause` under `context`: message() is "context: <cause message>".
  static Error Wrap(std::string context, Error cause) {
    Error e(std::move(context));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // The full text, causes included.
  std::string message() const {
    if (!cause_) return text_;
    return text_ + ": " + cause_->message();
  }
  // The text of this level only.
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The first system error code found along the chain (none when empty).
  std::error_code code() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->code_) return e->code_;
    }
    return {};
  }
  bool Is(std::errc c) const { return code() == std::make_error_code(c); }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// The outcome of an operation: a T, or the Error that kept it from one. It is
// std::expected<T, Error> in every respect but one: a result that is dropped
// unread is a compile error (with -Werror), so no failure goes unnoticed. A
// caller that means to ignore one says so with a cast to void and a comment.
// Plain std::expected values (from its monadic operations, say) convert.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// "context: cause", like Go's fmt.Errorf("context: %w", err).
inline std::unexpected<Error> Fail(std::string context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}
inline Status Ok() { return {}; }

}  // namespace velmora
