// The refinement arithmetic against hand-worked figures.
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "kestin_calibration/refine.hpp"
#include "kestin_calibration/whiten_mask.hpp"

namespace {

using kestin_calibration::kBinsPerChannel;
using kestin_calibration::refine::refine_channel;

struct Capture {
  std::vector<std::uint16_t> bins;
  std::vector<std::uint32_t> magnitudes;
};

// One peak of `magnitude` in every bin.
Capture flat(std::uint32_t magnitude) {
  Capture c;
  c.bins.resize(kBinsPerChannel);
  std::iota(c.bins.begin(), c.bins.end(), std::uint16_t{0});
  c.magnitudes.assign(kBinsPerChannel, magnitude);
  return c;
}

TEST(RefineChannel, EqualLevelsKeepAlmostEveryByteAndConverge) {
  const Capture c = flat(4096); // level 256 everywhere
  const std::vector<std::uint8_t> mask(kBinsPerChannel, 200);
  const auto refined = refine_channel(mask, c.bins, c.magnitudes, 1000);
  ASSERT_EQ(refined.mask.size(), kBinsPerChannel);
  for (std::size_t k = 0; k < kBinsPerChannel; ++k) ASSERT_EQ(refined.mask[k], 199) << "bin " << k;
  EXPECT_TRUE(refined.converged);
}

TEST(RefineChannel, ABinTwiceAsLoudKeepsHalfAndBlocksConvergence) {
  Capture c = flat(4096);
  c.magnitudes[1234] = 8192; // level 512: weight 127
  const std::vector<std::uint8_t> mask(kBinsPerChannel, 0xFF);
  const auto refined = refine_channel(mask, c.bins, c.magnitudes, 0);
  EXPECT_EQ(refined.mask[1234], (127 * 255) >> 8);
  EXPECT_EQ(refined.mask[1233], (255 * 255) >> 8);
  EXPECT_FALSE(refined.converged);
}

TEST(RefineChannel, LoudestPeakPerBinCountsAndStrayRecordsAreIgnored) {
  Capture c = flat(4096);
  // A quieter repeat of bin 7 does not lower its level; a louder one raises it.
  c.bins.push_back(7);
  c.magnitudes.push_back(16);
  c.bins.push_back(9);
  c.magnitudes.push_back(8192);
  // Out-of-range bins and a bin without a magnitude are ignored.
  c.bins.push_back(4096);
  c.magnitudes.push_back(1);
  c.bins.push_back(3);
  const std::vector<std::uint8_t> mask(kBinsPerChannel, 0xFF);
  const auto refined = refine_channel(mask, c.bins, c.magnitudes, 0);
  EXPECT_EQ(refined.mask[7], 254);
  EXPECT_EQ(refined.mask[9], (127 * 255) >> 8);
  EXPECT_EQ(refined.mask[3], 254);
}

TEST(RefineChannel, NoiseFloorLiftsQuietBins) {
  // No peaks at all: every level is the floor, so every bin is "quietest".
  const std::vector<std::uint8_t> mask(kBinsPerChannel, 100);
  const auto refined = refine_channel(mask, {}, {}, 300u << 10);
  EXPECT_EQ(refined.mask[0], (255 * 100) >> 8);
  EXPECT_TRUE(refined.converged);

  // Without a floor, an empty bin has level 0: weight 0 there and for
  // every bin (the quietest level is 0).
  const Capture sparse{{5}, {4096}};
  const auto zeroed = refine_channel(mask, sparse.bins, sparse.magnitudes, 0);
  EXPECT_EQ(zeroed.mask[5], 0);
  EXPECT_FALSE(zeroed.converged);
}

TEST(RefineChannel, ShortMaskIsPaddedWithZeros) {
  const Capture c = flat(4096);
  const std::vector<std::uint8_t> mask(10, 200);
  const auto refined = refine_channel(mask, c.bins, c.magnitudes, 0);
  ASSERT_EQ(refined.mask.size(), kBinsPerChannel);
  EXPECT_EQ(refined.mask[9], 199);
  EXPECT_EQ(refined.mask[10], 0);
  EXPECT_EQ(refined.mask[4095], 0);
}

TEST(RefineChannel, HugeMagnitudesStayInRange) {
  Capture c = flat(0xFFFF'FFFF);
  c.magnitudes[0] = 0x0FFF'FFFF;
  const std::vector<std::uint8_t> mask(kBinsPerChannel, 0xFF);
  const auto refined = refine_channel(mask, c.bins, c.magnitudes, 0xFFFF'FFFF);
  // Level 2^24 - 1 normalises to the table's last entry: weight 253, a
  // hair under unity, as the integer approximation gives.
  EXPECT_EQ(refined.mask[0], (253 * 255) >> 8);
  EXPECT_EQ(refined.mask[1], (15 * 255) >> 8); // about 1/16 of the quiet bin
}

} // namespace
