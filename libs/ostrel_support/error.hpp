#pragma once
// Error values with a chain of messages, outermost context first, and a
// kind that says what went wrong in a way the C and Python layers can map.
//
// A failing operation returns `Result<T>`; callers that add meaning wrap the
// error with `.context("...")`, or pass it up with `propagate(result, "...")`.
// The two printed forms are `outermost()` (what a user sees first) and
// `chain()` (every message joined by ": "). With fmt, "{}" prints the
// outermost message and "{:#}" the whole chain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace ostrel_support {

// What kind of failure an error is. Context added on the way up keeps the
// kind of the innermost cause: a file that could not be read stays an I/O
// failure however many layers explain what was being read.
enum class ErrorKind : std::uint8_t {
  Runtime,      // the operation could not be done (the default)
  InvalidInput, // the caller passed something unacceptable: a setting, a value, a text
  Io,           // the operating system refused: a file, a socket, a device
};

[[nodiscard]] std::string_view kind_name(ErrorKind kind); // "runtime", "invalid input", "I/O"

class Error {
public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { messages_.push_back(std::move(message)); }

  // Adds an outer message; the current outermost becomes its cause.
  [[nodiscard]] Error context(std::string outer) && {
    messages_.push_back(std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const & { return Error(*this).context(std::move(outer)); }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string &outermost() const { return messages_.back(); }
  [[nodiscard]] const std::string &root_cause() const { return messages_.front(); }
  [[nodiscard]] std::string chain() const;
  // Messages outermost first.
  [[nodiscard]] std::vector<std::string> messages() const { return {messages_.rbegin(), messages_.rend()}; }

  friend bool operator==(const Error &, const Error &) = default;

private:
  ErrorKind kind_ = ErrorKind::Runtime;
  std::vector<std::string> messages_; // innermost first, so context() appends
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(std::in_place, kind, std::move(message));
}

template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(fmt::format_string<Args...> format, Args &&...args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> format,
                                           Args &&...args) {
  return fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

// Passes the error of a failed result up with what was being done:
//
//   auto started = receiver.start();
//   if (!started) return propagate(started, "starting the data receiver");
template <class T>
[[nodiscard]] std::unexpected<Error> propagate(Result<T> &failed, std::string outer) {
  return std::unexpected(std::move(failed.error()).context(std::move(outer)));
}
template <class T>
[[nodiscard]] std::unexpected<Error> propagate(Result<T> &&failed, std::string outer) {
  return propagate(failed, std::move(outer));
}

// Adds context to the error of a result, leaving a success untouched.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

} // namespace ostrel_support

template <>
struct fmt::formatter<ostrel_support::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context &ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("invalid format for Error");
    return it;
  }
  auto format(const ostrel_support::Error &error, fmt::format_context &ctx) const {
    return alternate ? fmt::format_to(ctx.out(), "{}", error.chain())
                     : fmt::format_to(ctx.out(), "{}", error.outermost());
  }
};
