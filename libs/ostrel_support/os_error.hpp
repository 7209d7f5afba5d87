#pragma once
// Operating-system failures as error values.

#include <system_error>

#include "ostrel_support/error.hpp"

namespace ostrel_support {

// "Address already in use (os error 98)": the operating system's text and
// its number, the way every OS failure reads in messages.
[[nodiscard]] Error os_error(int code);
// The same form for a system error code; other categories give their text.
[[nodiscard]] Error os_error(const std::error_code &code);

} // namespace ostrel_support
