#pragma once
// Text forms shared by every message the library prints.
//
// Numbers in messages are written the way a reader expects to type them back:
// the shortest decimal that reads back as the same value, never in exponent
// form, with "NaN", "inf" and "-inf" for the special values. Paths and other
// texts quoted for a reader use double quotes with backslash escapes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace ostrel_support {

// Shortest round-trip decimal of the value in its own precision, no exponent:
// 0.1f -> "0.1", 1e-7f -> "0.0000001", 3.0 -> "3", -0.0 -> "-0".
[[nodiscard]] std::string display(float value);
[[nodiscard]] std::string display(double value);

// The debugging form of a float: like display() but always with a fraction
// ("3.0"), and in exponent form below 1e-4 or from 1e16 up ("1e20", "1.5e-5").
[[nodiscard]] std::string debug_float(float value);
[[nodiscard]] std::string debug_float(double value);

// Double-quoted text with \" \\ \n \r \t \0 escaped and other control
// characters as \u{..}: the form paths take in messages.
[[nodiscard]] std::string quoted(std::string_view text);
[[nodiscard]] std::string quoted(const std::filesystem::path &path);

// "Some(x)" or "None"; floats inside use their debugging form.
template <class T>
[[nodiscard]] std::string debug_optional(const std::optional<T> &value) {
  if (!value) return "None";
  if constexpr (std::is_floating_point_v<T>) {
    return "Some(" + debug_float(*value) + ")";
  } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
    return "Some(" + quoted(std::string_view(*value)) + ")";
  } else {
    return fmt::format("Some({})", *value);
  }
}

} // namespace ostrel_support
