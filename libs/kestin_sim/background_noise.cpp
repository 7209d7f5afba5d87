/*
 * Models the noise spectrum a covered sensor reports, per channel and per bin. A config of floor
 * level plus spurs is checked by `validate` and then expanded by the constructor into a
 * per-channel table of levels. `peak` then chooses the bin for a given channel and ramp through
 * the stride walk in `bin_at`. It whitens that bin and its two neighbours with the caller's
 * weights, so the records depend only on channel, ramp and weights.
 */
#include "kestin_sim/background_noise.hpp"

#include <algorithm>

namespace kestin_sim {

using kestin_interface_contract::PeakRecord;
using ostrel_support::ErrorKind;
using ostrel_support::failf;

namespace {

// An odd stride visits every one of the 4096 bins before repeating; the
// per-channel start keeps the channels from showing the same bin at once.
constexpr std::uint64_t kBinStride = 1031;
// Offsets where each channel's walk starts. Channel c begins at bin c*521, and each ramp adds
// 1031, modulo the bin count. For example, channel 2 at ramp 3 gives (1042 + 3093) % 4096 = 39.
constexpr std::uint64_t kChannelPhase = 521;
// Magnitudes stay far below what a u32 holds after any weight.
constexpr std::uint32_t kMaxMagnitude = 1u << 24;

} // namespace

// Two spurs per channel, sized against the default floor of 256. One is a 16-bin band at 768
// starting at bin 100 + 400c; the other is a single bin at 1536 at 3000 + 97c. For channel 3, that
// is bins 1300-1315 and bin 3291.
std::vector<NoiseSpur> BackgroundNoiseConfig::default_spurs() {
  std::vector<NoiseSpur> spurs;
  for (std::uint8_t c = 0; c < kNoiseChannels; ++c) {
    spurs.push_back({.channel = c,
                     .first_bin = static_cast<std::uint16_t>(100 + 400 * c),
                     .bins = 16,
                     .magnitude = 3 * 256});
    spurs.push_back({.channel = c,
                     .first_bin = static_cast<std::uint16_t>(3000 + 97 * c),
                     .bins = 1,
                     .magnitude = 6 * 256});
  }
  return spurs;
}

// Returns the first problem found, checking the floor first and then each spur in order. An empty
// spur list passes.
ostrel_support::Status BackgroundNoiseConfig::validate() const {
  if (floor_magnitude > kMaxMagnitude) {
    return failf(ErrorKind::InvalidInput, "background noise floor_magnitude must be at most {}, got {}",
                 kMaxMagnitude, floor_magnitude);
  }
  for (const NoiseSpur &spur : spurs) {
    if (spur.channel >= kNoiseChannels) {
      return failf(ErrorKind::InvalidInput, "background noise spur on channel {}: channels are 0..{}",
                   spur.channel, kNoiseChannels - 1);
    }
    // The sum is widened so that first_bin + bins cannot wrap. A spur of 16 bins from bin 4080
    // ends exactly at 4096 and fits; 8 bins from 4090 reach 4098 and are refused. Zero-width spurs
    // are refused as well.
    if (spur.bins == 0 || std::size_t{spur.first_bin} + spur.bins > kNoiseBins) {
      return failf(ErrorKind::InvalidInput,
                   "background noise spur of {} bin(s) from bin {} does not fit the {} bins of a channel",
                   spur.bins, spur.first_bin, kNoiseBins);
    }
    if (spur.magnitude > kMaxMagnitude) {
      return failf(ErrorKind::InvalidInput, "background noise spur magnitude must be at most {}, got {}",
                   kMaxMagnitude, spur.magnitude);
    }
  }
  return {};
}

BackgroundNoise::BackgroundNoise(const BackgroundNoiseConfig &config) {
  // Every bin starts at the floor, and spurs then overwrite their ranges. Where spurs overlap, the
  // later one in the list wins.
  for (auto &channel : levels_) channel.assign(kNoiseBins, config.floor_magnitude);
  for (const NoiseSpur &spur : config.spurs) {
    // Validated configurations only; anything else is clipped to the spectrum.
    if (spur.channel >= kNoiseChannels || spur.first_bin >= kNoiseBins) continue;
    // The end is clamped, so a spur running past the last bin is cut off there instead of writing
    // out of range.
    const std::size_t end = std::min<std::size_t>(std::size_t{spur.first_bin} + spur.bins, kNoiseBins);
    auto &channel = levels_[spur.channel];
    std::fill(channel.begin() + spur.first_bin, channel.begin() + static_cast<std::ptrdiff_t>(end),
              spur.magnitude);
  }
}

std::uint16_t BackgroundNoise::bin_at(std::size_t channel, std::uint64_t ramp) {
  // Static and independent of the levels, so callers can predict the bin without an instance.
  return static_cast<std::uint16_t>((channel * kChannelPhase + ramp * kBinStride) % kNoiseBins);
}

// `channel` is used as an index without a check and must be below kNoiseChannels.
PeakRecord BackgroundNoise::peak(std::size_t channel, std::span<const std::uint8_t, kNoiseBins> weights,
                                 std::uint64_t ramp, std::uint16_t noise_raw) const {
  const std::size_t bin = bin_at(channel, ramp);
  // Neighbours wrap around the spectrum: bin 0's left neighbour is the last bin. Adding kNoiseBins
  // first keeps the unsigned subtraction from going below zero.
  const std::size_t left = (bin + kNoiseBins - 1) % kNoiseBins;
  const std::size_t right = (bin + 1) % kNoiseBins;
  const auto &levels = levels_[channel];
  PeakRecord record;
  // The noise figure is copied through as given; only the magnitudes come from the model.
  record.noise = noise_raw;
  record.bin = static_cast<std::uint16_t>(bin);
  // Each magnitude is scaled by the weight of its own bin. A spur level of 768 under weight 128
  // reports 768*128/255 = 385, rounded down.
  record.mag_left = whitened(levels[left], weights[left]);
  record.mag_peak = whitened(levels[bin], weights[bin]);
  record.mag_right = whitened(levels[right], weights[right]);
  return record;
}

} // namespace kestin_sim
