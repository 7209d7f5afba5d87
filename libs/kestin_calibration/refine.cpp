#include "kestin_calibration/refine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "kestin_calibration/whiten_mask.hpp"

namespace kestin_calibration::refine {

namespace {

constexpr std::uint64_t kUnity = 255;
// A weight above this keeps more than half of a bin's byte.
constexpr std::uint64_t kConvergedAbove = 128;
// Captured peak magnitudes are 16 times the bin's noise level.
constexpr unsigned kPeakToLevelShift = 4;
// The raw noise figure is 1024 times the floor it stands for.
constexpr unsigned kNoiseToFloorShift = 10;

// 65 280 / (256 + x): 255 / v scaled so that v normalised to 9 bits
// (256..511) indexes it. Replaces a division per bin.
constexpr std::array<std::uint64_t, 256> kReciprocal = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t x = 0; x < table.size(); ++x) table[x] = 65'280 / (256 + x);
  return table;
}();

// About 255 * quietest / level, never above 255.
std::uint64_t weight_for(std::uint64_t level, std::uint64_t quietest) {
  if (level == 0) return 0;
  const unsigned top = static_cast<unsigned>(std::bit_width(level) - 1);
  const std::uint64_t normalised = top > 8 ? level >> (top - 8) : level << (8 - top);
  const std::uint64_t index = std::min<std::uint64_t>(normalised - 256, 255);
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(quietest, kReciprocal[index], &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  return std::min(product >> top, kUnity);
}

} // namespace

RefinedChannel refine_channel(std::span<const std::uint8_t> mask, std::span<const std::uint16_t> bins,
                              std::span<const std::uint32_t> magnitudes, std::uint32_t max_noise) {
  std::array<std::uint64_t, kBinsPerChannel> level{};
  const std::size_t records = std::min(bins.size(), magnitudes.size());
  for (std::size_t j = 0; j < records; ++j) {
    if (bins[j] >= kBinsPerChannel) continue;
    level[bins[j]] = std::max<std::uint64_t>(level[bins[j]], magnitudes[j]);
  }
  const std::uint64_t floor = max_noise >> kNoiseToFloorShift;
  for (auto &l : level) l = std::max(l >> kPeakToLevelShift, floor);
  const std::uint64_t quietest = *std::min_element(level.begin(), level.end());

  RefinedChannel out;
  out.mask.assign(kBinsPerChannel, 0);
  std::uint64_t smallest_weight = kUnity;
  for (std::size_t k = 0; k < kBinsPerChannel; ++k) {
    const std::uint64_t weight = weight_for(level[k], quietest);
    smallest_weight = std::min(smallest_weight, weight);
    if (k < mask.size()) out.mask[k] = static_cast<std::uint8_t>((weight * mask[k]) >> 8);
  }
  out.converged = smallest_weight > kConvergedAbove;
  return out;
}

} // namespace kestin_calibration::refine
