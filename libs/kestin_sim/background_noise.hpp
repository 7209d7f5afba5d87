#pragma once
// The background noise a sensor sees with its window covered, as it comes
// out of the whitening filter.
//
// With nothing in view, the peak the DSP reports for a channel is whatever
// the noise spectrum holds: the receiver's noise floor in most bins, and
// louder bands ("spurs") where the electronics leak into the spectrum. The
// whitening filter scales every bin by its weight (0-255, 255 is unity) before
// the peak search, so the magnitudes a covered sensor reports are the noise
// level of a bin times the weight the host wrote for it. That is what the
// host's background-noise refinement measures and flattens.
//
// The model is deterministic: the reported peak walks through the spectrum
// by a fixed odd stride, one bin per ramp and channel, so a capture of 4096
// ramps shows every bin once and a refinement step converges, or does not,
// exactly as its arithmetic says.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_interface_contract/sensor_registers.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_sim {

inline constexpr std::size_t kNoiseChannels = kestin_interface_contract::registers::kWhiteningChannels;
inline constexpr std::size_t kNoiseBins = kestin_interface_contract::registers::kWhiteningWords;

static_assert(kNoiseChannels == kestin_interface_contract::kLaserChannels, "one whitening RAM per channel");

using WhiteningWeights = std::array<std::array<std::uint8_t, kNoiseBins>, kNoiseChannels>;

// A band of bins of one channel that is louder than the floor.
struct NoiseSpur {
  std::uint8_t channel = 0;
  std::uint16_t first_bin = 0;
  std::uint16_t bins = 1;
  std::uint32_t magnitude = 0; // before whitening
};

struct BackgroundNoiseConfig {
  // Magnitude of every bin outside a spur, before whitening. At unity
  // weight it sits just above the level the default reported noise floor
  // (15 360 raw) stands for, as a covered window shows.
  std::uint32_t floor_magnitude = 256;
  // By default each channel has a band three times and a single bin six
  // times as loud as the floor, at places that differ per channel.
  std::vector<NoiseSpur> spurs = default_spurs();

  [[nodiscard]] static std::vector<NoiseSpur> default_spurs();
  [[nodiscard]] ostrel_support::Status validate() const;
};

class BackgroundNoise {
public:
  explicit BackgroundNoise(const BackgroundNoiseConfig &config);

  // Magnitude of a bin before whitening.
  [[nodiscard]] std::uint32_t level(std::size_t channel, std::size_t bin) const {
    return levels_[channel][bin];
  }
  // The same after a whitening weight: level x weight / 255, rounded down.
  [[nodiscard]] static std::uint32_t whitened(std::uint32_t level, std::uint8_t weight) {
    return static_cast<std::uint32_t>(std::uint64_t{level} * weight / 255);
  }
  // The bin the peak of `channel` lands on at the `ramp`-th covered ramp.
  [[nodiscard]] static std::uint16_t bin_at(std::size_t channel, std::uint64_t ramp);

  // The peak record `channel` reports on the `ramp`-th covered ramp, under
  // the channel's whitening weights.
  [[nodiscard]] kestin_interface_contract::PeakRecord peak(std::size_t channel,
                                                           std::span<const std::uint8_t, kNoiseBins> weights,
                                                           std::uint64_t ramp, std::uint16_t noise_raw) const;

private:
  std::array<std::vector<std::uint32_t>, kNoiseChannels> levels_;
};

} // namespace kestin_sim
