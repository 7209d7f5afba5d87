#pragma once
// The library's version identity and the packed version word that log files
// carry in their header.
//
// Word layout: bits 24-31 major, 16-23 minor, 8-15 patch, 4-7 kind,
// 0-3 variant.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel_api_version {

struct OstrelVersion {
  std::uint8_t variant = 0; // 0..4
  std::uint8_t kind = 0;    // 0/5 release, 1 dev, 2 alpha, 3 beta, 4 rc, 6 deprecated, 7+ legacy
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  // Decodes a packed word. A kind nibble with its top bit set reads as 0;
  // a variant above 4 reads as 0.
  [[nodiscard]] static constexpr OstrelVersion from_word(std::uint32_t word) {
    OstrelVersion v;
    v.major = static_cast<std::uint8_t>(word >> 24);
    v.minor = static_cast<std::uint8_t>(word >> 16);
    v.patch = static_cast<std::uint8_t>(word >> 8);
    const auto kind = static_cast<std::uint8_t>((word >> 4) & 0xF);
    v.kind = (kind & 0x8) != 0 ? 0 : kind;
    const auto variant = static_cast<std::uint8_t>(word & 0xF);
    v.variant = variant > 4 ? 0 : variant;
    return v;
  }

  [[nodiscard]] constexpr std::uint32_t to_word() const {
    return (std::uint32_t{major} << 24) | (std::uint32_t{minor} << 16) | (std::uint32_t{patch} << 8) |
           (std::uint32_t{kind & 0xFu} << 4) | std::uint32_t{variant & 0xFu};
  }

  // "", "-dev", "-alpha", "-beta", "-rc", "-deprecated" or "-legacy".
  [[nodiscard]] std::string_view suffix() const;
  // "major.minor.patch" and the suffix; the variant is not shown.
  [[nodiscard]] std::string text() const;

  friend constexpr bool operator==(const OstrelVersion &, const OstrelVersion &) = default;
};

inline constexpr std::uint32_t kVersionWord = 0x01000152;
inline constexpr OstrelVersion kVersion = OstrelVersion::from_word(kVersionWord);
inline constexpr std::string_view kVersionText = "1.0.1";
inline constexpr std::string_view kInterfaceContractVersionText = "1.5.6";

static_assert(kVersion.major == 1 && kVersion.minor == 0 && kVersion.patch == 1);
static_assert(kVersion.kind == 5 && kVersion.variant == 2);

} // namespace ostrel_api_version
