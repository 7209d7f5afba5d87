#pragma once
// The bounded C-string copy used by every text result of the C interface.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ostrel_support {

// Writes at most len - 1 bytes of `text` and a terminating NUL into `buf`
// (nothing when `buf` is null or `len` is 0) and returns the full length of
// `text`, so the caller can tell whether it was cut.
inline std::size_t copy_c_text(std::string_view text, char *buf, std::size_t len) noexcept {
  if (buf != nullptr && len > 0) {
    const std::size_t n = text.size() < len - 1 ? text.size() : len - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return text.size();
}

} // namespace ostrel_support
