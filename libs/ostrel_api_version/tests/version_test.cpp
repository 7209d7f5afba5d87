/*
 * Checks how packed version words decode against the documented bit layout, and that encoding
 * round-trips.
 */
#include "ostrel_api_version/version.hpp"

#include <gtest/gtest.h>

namespace ostrel_api_version {
namespace {

TEST(OstrelVersion, DecodesPackedWords) {
  struct Case {
    std::uint32_t word;
    const char *text;
    std::uint8_t kind;
    std::uint8_t variant;
  };
  // For example, 0x01020345 splits into kind nibble 4 and variant nibble 5. The variant is above
  // 4, so it reads as 0, giving "1.2.3-rc".
  const Case cases[] = {
      {0x01000152, "1.0.1", 5, 2},                                     // this library
      {0x01020310, "1.2.3-dev", 1, 0},    {0x010203F0, "1.2.3", 0, 0}, // top bit of the kind nibble set
      {0x01020320, "1.2.3-alpha", 2, 0},  {0x01020334, "1.2.3-beta", 3, 4},
      {0x01020345, "1.2.3-rc", 4, 0}, // variant 5 reads as 0
      {0x0102030F, "1.2.3", 0, 0},        {0x01020360, "1.2.3-deprecated", 6, 0},
      {0x01020370, "1.2.3-legacy", 7, 0}, {0xFFFEFD00, "255.254.253", 0, 0},
  };
  for (const auto &c : cases) {
    const auto v = OstrelVersion::from_word(c.word);
    EXPECT_EQ(v.text(), c.text) << std::hex << c.word;
    EXPECT_EQ(v.kind, c.kind) << std::hex << c.word;
    EXPECT_EQ(v.variant, c.variant) << std::hex << c.word;
  }
}

TEST(OstrelVersion, EncodesBackToTheSameWord) {
  EXPECT_EQ(kVersion.to_word(), kVersionWord);
  EXPECT_EQ(kVersion.text(), kVersionText);
  // Fields follow declaration order: variant 3, kind 4, major 9, minor 8, patch 7. Both nibbles
  // are in range, so decoding returns the same fields.
  const OstrelVersion v{3, 4, 9, 8, 7};
  EXPECT_EQ(OstrelVersion::from_word(v.to_word()), v);
}

} // namespace
} // namespace ostrel_api_version
