#pragma once
// One refinement step of a channel's whitening weights from the noise a
// capture measured: every bin is scaled down in proportion to how much
// louder it is than the quietest bin.
//
// Integer arithmetic only, with a reciprocal table instead of division, so
// the sensor-side tools and this library agree to the bit.

#include <cstdint>
#include <span>
#include <vector>

namespace kestin_calibration::refine {

struct RefinedChannel {
  std::vector<std::uint8_t> mask; // always 4096 bytes
  bool converged = false;         // every bin kept more than half its weight
};

// `bins` and `magnitudes` are the bin and peak magnitude of each captured
// peak record, in the same order (extra entries of the longer list are
// ignored); `max_noise` is the largest raw noise value seen.
[[nodiscard]] RefinedChannel refine_channel(std::span<const std::uint8_t> mask,
                                            std::span<const std::uint16_t> bins,
                                            std::span<const std::uint32_t> magnitudes,
                                            std::uint32_t max_noise);

} // namespace kestin_calibration::refine
