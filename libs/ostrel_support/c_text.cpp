/*
 * Validates UTF-8 by walking the lead bytes and checking the continuation bytes of each sequence,
 * and copies a C string into a std::string only when it passes.
 */
#include "ostrel_support/c_text.hpp"

namespace ostrel_support {

bool is_utf8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    // Narrowing the second byte's range rejects overlong forms (E0, F0), surrogates (ED) and code
    // points past U+10FFFF (F4).
    unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Having no more than extra bytes left means the sequence is cut off.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

std::optional<std::string> text_from_c(const char *text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!is_utf8(view)) return std::nullopt;
  return std::string(view);
}

} // namespace ostrel_support
