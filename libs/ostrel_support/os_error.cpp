#include "ostrel_support/os_error.hpp"

#include <cstring>

#include <fmt/core.h>

namespace ostrel_support {

Error os_error(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char *text = ::strerror_r(code, buf, sizeof buf);
  return Error(ErrorKind::Io, fmt::format("{} (os error {})", text, code));
}

Error os_error(const std::error_code &code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return os_error(code.value());
  return Error(ErrorKind::Io, code.message());
}

} // namespace ostrel_support
