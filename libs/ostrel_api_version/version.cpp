/*
 * Renders a version as major.minor.patch followed by a suffix chosen by kind.
 */
#include "ostrel_api_version/version.hpp"

#include <fmt/core.h>

namespace ostrel_api_version {

// Kinds 0 and 5 show no suffix; any kind from 7 upwards shows -legacy.
std::string_view OstrelVersion::suffix() const {
  switch (kind) {
  case 0:
  case 5: return "";
  case 1: return "-dev";
  case 2: return "-alpha";
  case 3: return "-beta";
  case 4: return "-rc";
  case 6: return "-deprecated";
  default: return "-legacy";
  }
}

std::string OstrelVersion::text() const { return fmt::format("{}.{}.{}{}", major, minor, patch, suffix()); }

} // namespace ostrel_api_version
