// Looking up compiled-in masks by device identifier.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_calibration/whiten_mask.hpp"
#include "logging_utils/capture.hpp"

namespace {

using namespace kestin_calibration;

// The table holds 17 identifiers, each of which must resolve; channel c must start c * 4096 bytes
// into the shared block, so channel 7 starts 28 672 bytes in.
TEST(WhitenMask, EveryTableIdentifierHasAMaskOfEightChannels) {
  ASSERT_EQ(mask_identifiers().size(), 17u);
  for (const auto id : mask_identifiers()) {
    const auto mask = whiten_mask(id);
    ASSERT_TRUE(mask) << id;
    EXPECT_EQ(mask->bytes().size(), kMaskBytes);
    EXPECT_EQ(mask->channel(0).data(), mask->bytes().data());
    EXPECT_EQ(mask->channel(7).data(), mask->bytes().data() + 7 * kBinsPerChannel);
  }
}

// A match needs exactly ten characters and the exact table text. Each string here fails one of
// those checks, and the empty string already fails on length.
TEST(WhitenMask, AnyOtherTextHasNone) {
  for (const char *id : {
           "KST-70-001",  // a Kestin70 serial not in the table
           "KST-70-00",   // too short
           "KST-70-0000", // too long
           "kst-70-000",  // case matters
           "PEL-01-000",  // another model
           "",
       }) {
    EXPECT_FALSE(whiten_mask(id)) << id;
  }
}

// Runs only in a build without vendor masks. The log capture is cleared first so that earlier
// lookups in the process do not count, and a single lookup must log exactly one warning naming the
// identifier.
TEST(WhitenMask, PlaceholderBuildSaysSoAndIsNeutral) {
  if (!masks_are_placeholders()) GTEST_SKIP() << "built with vendor masks";
  auto *logs = logging_utils::LogCapture::install();
  ASSERT_NE(logs, nullptr);
  logs->clear();
  const auto mask = whiten_mask("KST-70-019");
  ASSERT_TRUE(mask);
  for (const auto byte : mask->bytes()) ASSERT_EQ(byte, 0xFF);
  EXPECT_EQ(logs->count_containing("KST-70-019 is a neutral placeholder"), 1u);
}

// RAM c must carry its index in the name and sit in space 15 + c; index 8 is one past the last
// channel and gives none.
TEST(WhitenMask, OneRamPerChannel) {
  for (std::size_t c = 0; c < kMaskChannels; ++c) {
    const auto ram = whitening_ram(c);
    ASSERT_TRUE(ram);
    EXPECT_EQ(ram->name, fmt::format("whitening_filter_weights_{}", c));
    EXPECT_EQ(ram->space, 15 + c);
    EXPECT_TRUE(ram->readable);
  }
  EXPECT_FALSE(whitening_ram(8));
}

} // namespace
