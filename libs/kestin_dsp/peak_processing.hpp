#pragma once
// From raw FFT peaks to frequencies, amplitudes and per-peak drop codes, and
// the up-ramp/down-ramp pair block the pipeline moves around.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_dsp/dsp_config.hpp"
#include "kestin_interface_contract/interface_messages.hpp"

namespace kestin_dsp {

inline constexpr std::size_t kChannels = kestin_interface_contract::kLaserChannels;

// A 4096-point complex FFT sampled at 250 MHz: bins of 61035.15625 Hz, the
// upper half holding negative frequencies.
inline constexpr std::uint32_t kFftBins = 4096;
inline constexpr float kBinWidthHz = 61035.15625f;
inline constexpr float kSampleRateHz = 2.5e8f;

// A peak's amplitude and noise, the two inputs of its SNR.
struct PeakLevel {
  float amplitude = 0;
  float noise = 0;
};

struct ProcessedPeak {
  float freq_hz = 0;   // signed beat frequency; 0 when conversion failed
  float amplitude = 0; // interpolated, or the raw mag_peak when interpolation was rejected
  float noise = 0;     // noise field / 768
  std::uint8_t status = drop::kNoPeak;

  [[nodiscard]] bool usable() const { return status == drop::kValid; }
  [[nodiscard]] PeakLevel level() const { return {amplitude, noise}; }
  friend bool operator==(const ProcessedPeak &, const ProcessedPeak &) = default;
};
static_assert(sizeof(ProcessedPeak) == 16);

// One raw peak to (frequency, amplitude, noise, status); pure.
[[nodiscard]] ProcessedPeak process_peak(const kestin_interface_contract::PeakRecord &peak,
                                         const SnrPreThreshold &snr);
// The eight peaks of one message at once; the same results as process_peak
// on each, computed side by side.
void process_peaks(const std::array<kestin_interface_contract::PeakRecord, kChannels> &peaks,
                   const SnrPreThreshold &snr, std::array<ProcessedPeak, kChannels> &out);

// Column of a ramp within its frame: 32 consecutive ramps share a column,
// and a reverse sweep (direction 1) counts down from the frame's last column
// when the frame's ramp limit is known (1..65535); otherwise the forward rule.
[[nodiscard]] std::uint16_t azimuth_column(std::uint16_t ramp_count, std::uint8_t scan_direction,
                                           std::uint32_t max_ramp_count);

// One up-ramp/down-ramp pair of one channel group. Owns both raw messages;
// blocks are moved along the pipeline, never shared.
struct PeakPairBlock {
  std::array<ProcessedPeak, kChannels> up{};   // all kNoPeak when the up-ramp is missing
  std::array<ProcessedPeak, kChannels> down{}; // all kNoPeak when the down-ramp is missing
  std::uint64_t timestamp_secs = 0;            // up-ramp's timestamp, else the down-ramp's
  std::uint32_t timestamp_nanos = 0;
  std::uint16_t azimuth_idx = 0;
  std::uint16_t ramp_count = 0; // the up-ramp's count, inferred from a lone down-ramp
  std::uint8_t elevation_idx = 0;
  std::uint8_t scan_direction = 0;
  std::optional<kestin_interface_contract::PeaksMessage> raw_up;
  std::optional<kestin_interface_contract::PeaksMessage> raw_down;

  // Processes all sixteen peaks. Either message may be absent;
  // max_ramp_count is the frame's ramp limit as the sequencer knows it
  // (0 when unknown).
  [[nodiscard]] static PeakPairBlock
  create(const std::optional<kestin_interface_contract::PeaksMessage> &up,
         const std::optional<kestin_interface_contract::PeaksMessage> &down, std::uint32_t max_ramp_count,
         const SnrPreThreshold &snr);

  // Every processed peak gets `code`; used for blocks a stage discards.
  void mark_all_dropped(std::uint8_t code);
};

} // namespace kestin_dsp
