// Error values: a message, an optional code and an optional wrapped inner
// error whose message ends the outer one. Results are std::expected<T, Error>.
// Immutable after construction; safe to copy and read from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace errors {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that carries a code for the checks of the layer that made it;
  // the sql layer gives the engine's result code.
  Error(std::string message, int code) : message_(std::move(message)), code_(code) {}
  Error(std::string message, Error inner)
      : message_(std::move(message)), inner_(std::make_shared<const Error>(std::move(inner))) {}

  const std::string& message() const { return message_; }
  // The code this error was made with, 0 for none. Wrapping gives the outer
  // error none; the inner one keeps its own.
  int code() const { return code_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* inner() const { return inner_.get(); }
  // The innermost error of the chain (this one when it wraps nothing).
  const Error& root() const;

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> inner_;
};

// Argument of Errorf: text for %s and %q, an integer for %d, an error for %w.
using FormatArg = std::variant<std::string_view, std::int64_t, const Error*>;

Error FormatError(std::string_view format, const FormatArg* args, std::size_t count);

inline FormatArg ToFormatArg(std::string_view s) {
  return s;
}
inline FormatArg ToFormatArg(const std::string& s) {
  return std::string_view(s);
}
inline FormatArg ToFormatArg(const char* s) {
  return std::string_view(s);
}
inline FormatArg ToFormatArg(const Error& e) {
  return &e;
}
template <typename I>
requires std::is_integral_v<I>
inline FormatArg ToFormatArg(I v) {
  return static_cast<std::int64_t>(v);
}

// Builds an error from a format with %s (text), %d (integer), %q (text in
// double quotes with backslash escapes) and %w (an error: its message is
// inserted and it becomes the inner error). "%%" writes one percent sign.
//   Errorf("opening config file : %w", err)
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatError(format, nullptr, 0);
  } else {
    const FormatArg list[] = {ToFormatArg(args)...};
    return FormatError(format, list, sizeof...(Args));
  }
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline Status Ok() {
  return {};
}

}  // namespace errors
