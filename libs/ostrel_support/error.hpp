#pragma once
// Error values with a chain of messages, outermost context first.
//
// A failing operation returns `Result<T>`; callers that add meaning wrap the
// error with `.context("...")`. The two printed forms are `outermost()` (what
// a user sees first) and `chain()` (every message joined by ": "). With fmt,
// "{}" prints the outermost message and "{:#}" the whole chain.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace ostrel_support {

class Error {
public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // Adds an outer message; the current outermost becomes its cause.
  [[nodiscard]] Error context(std::string outer) && {
    messages_.push_back(std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const & { return Error(*this).context(std::move(outer)); }

  [[nodiscard]] const std::string &outermost() const { return messages_.back(); }
  [[nodiscard]] const std::string &root_cause() const { return messages_.front(); }
  [[nodiscard]] std::string chain() const;
  // Messages outermost first.
  [[nodiscard]] std::vector<std::string> messages() const { return {messages_.rbegin(), messages_.rend()}; }

  friend bool operator==(const Error &, const Error &) = default;

private:
  std::vector<std::string> messages_; // innermost first, so context() appends
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}

template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(fmt::format_string<Args...> format, Args &&...args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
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
