#pragma once
// Helpers every C entry point uses: the bounded C-string copy of text
// results, the check of texts passed in, and the guard that keeps
// exceptions from unwinding into a C caller.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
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

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past
// U+10FFFF.
[[nodiscard]] bool is_utf8(std::string_view text);

// The text of a NUL-terminated C string, or nothing when the pointer is
// null or the text is not well-formed UTF-8.
[[nodiscard]] std::optional<std::string> text_from_c(const char *text);

// Runs `body`, answering `failure` if anything escapes it.
template <class R, class F>
R c_guarded(R failure, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

} // namespace ostrel_support
