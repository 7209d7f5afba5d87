#pragma once
// Paths handed in by C callers.

#include <optional>
#include <string>
#include <string_view>

namespace file_utils {

// The text of a NUL-terminated path, or nothing when the pointer is null or
// the text is not well-formed UTF-8.
[[nodiscard]] std::optional<std::string> path_from_c(const char *path);

} // namespace file_utils
