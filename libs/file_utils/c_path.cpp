/*
 * Passes a C caller's path through the shared NUL-terminated text conversion.
 */
#include "file_utils/c_path.hpp"

#include "ostrel_support/c_text.hpp"

namespace file_utils {

std::optional<std::string> path_from_c(const char *path) { return ostrel_support::text_from_c(path); }

} // namespace file_utils
