#include "kestin_dsp/peak_processing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kestin_dsp {

using kestin_interface_contract::PeakRecord;
using kestin_interface_contract::PeaksMessage;
namespace {

constexpr float kNoiseScale = 768.0f;

// max() that ignores a NaN operand, like fmax, without the library call.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// 10 * log10(ratio) > threshold, with exactly the outcome of computing the
// logarithm. Most peaks are far above or below the threshold, and the
// binary exponent of the ratio alone brackets its decibel value within
// 3.01 dB; only a ratio inside that bracket pays for the logarithm. The
// bracket is widened by 0.01 dB, far more than the few ulps (under 1e-4 dB)
// by which the computed logarithm can differ from the true one.
bool snr_db_above(float ratio, float threshold) {
  if (std::isnormal(ratio)) {
    const auto biased = static_cast<int>((std::bit_cast<std::uint32_t>(ratio) >> 23) & 0xFFu);
    const int octave = biased - 127; // 2^octave <= ratio < 2^(octave + 1)
    constexpr double kDbPerOctave = 3.0102999566398120;
    constexpr double kMargin = 0.01;
    if (kDbPerOctave * octave - kMargin > threshold) return true;
    if (kDbPerOctave * (octave + 1) + kMargin <= threshold) return false;
  }
  return 10.0f * std::log10(ratio) > threshold;
}

// The peaks of a message are independent, so each stage runs over all of
// them before the next: the library calls of neighbouring peaks then
// overlap in the pipeline instead of waiting on each other. Per peak the
// arithmetic is exactly that of a single peak.
template <std::size_t N>
void process_batch(const PeakRecord *peaks, const SnrPreThreshold &snr, ProcessedPeak *out) {
  float l[N];
  float p[N];
  float r[N];
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t mag_left = peaks[i].mag_left;
    const std::uint32_t mag_peak = peaks[i].mag_peak;
    const std::uint32_t mag_right = peaks[i].mag_right;
    // Gaussian interpolation: a parabola through the log magnitudes. A zero
    // neighbour gives an infinite log and a NaN offset, which is rejected
    // below like any other implausible fit.
    //
    // A channel without a peak (a zero magnitude: about a fifth of them in
    // an open scene) skips the logarithms. Its fit could only come out as
    // amplitude 0 at the bin itself, whether the infinite log made the
    // offset 0 or NaN; zeros here make it NaN, so the channel keeps the bin
    // and the magnitude 0, and it is dropped before the fit matters.
    if (mag_peak == 0) {
      l[i] = p[i] = r[i] = 0.0f;
      continue;
    }
    l[i] = std::log(static_cast<float>(mag_left));
    p[i] = std::log(static_cast<float>(mag_peak));
    r[i] = std::log(static_cast<float>(mag_right));
  }
  float delta[N];
  float amplitude[N];
  for (std::size_t i = 0; i < N; ++i) delta[i] = 0.5f * (l[i] - r[i]) / (r[i] + (l[i] - 2.0f * p[i]));
  for (std::size_t i = 0; i < N; ++i) {
    amplitude[i] = peaks[i].mag_peak == 0 ? 0.0f : std::exp(p[i] + (-0.25f * (l[i] - r[i])) * delta[i]);
  }

  for (std::size_t i = 0; i < N; ++i) {
    const std::uint16_t noise_raw = peaks[i].noise;
    const std::uint16_t bin = peaks[i].bin;
    const std::uint32_t mag_peak = peaks[i].mag_peak;
    ProcessedPeak &o = out[i];
    o = ProcessedPeak{};
    if (mag_peak == 0) {
      o.status = drop::kNoPeak;
    } else if (noise_raw == 0) {
      o.status = drop::kZeroNoise;
    } else if (bin < 2) {
      o.status = drop::kNearDc;
    } else {
      o.status = drop::kValid;
    }
    o.noise = static_cast<float>(noise_raw) / kNoiseScale;

    const bool interpolated =
        std::fabs(delta[i]) < 0.5f && !std::isnan(delta[i]) && !std::isnan(amplitude[i]);
    float position = static_cast<float>(bin);
    if (interpolated) {
      position = static_cast<float>(bin) + delta[i];
      o.amplitude = amplitude[i];
    } else {
      o.amplitude = static_cast<float>(mag_peak);
    }

    bool converted = false;
    if (position >= 0.0f && position < static_cast<float>(kFftBins)) {
      float f = position * kBinWidthHz;
      if (position >= static_cast<float>(kFftBins / 2)) f = f - kSampleRateHz;
      if (std::isfinite(f)) {
        o.freq_hz = f;
        converted = true;
      }
    }

    if (o.status != drop::kValid) continue;
    if (!interpolated) {
      o.status = drop::kInterpolationRejected;
    } else if (!converted) {
      o.status = drop::kFrequencyConversion;
    } else if (snr.enabled) {
      if (o.noise <= 0.0f || o.amplitude <= 0.0f) {
        o.status = drop::kBelowSnrThreshold;
      } else {
        const float threshold =
            max_ignoring_nan(snr.max_db - std::fabs(o.freq_hz) * snr.slope_db_per_hz, snr.min_db);
        o.status = snr_db_above(o.amplitude / o.noise, threshold) ? drop::kValid : drop::kBelowSnrThreshold;
      }
    }
  }
}

} // namespace

ProcessedPeak process_peak(const PeakRecord &peak, const SnrPreThreshold &snr) {
  ProcessedPeak out;
  process_batch<1>(&peak, snr, &out);
  return out;
}

void process_peaks(const std::array<PeakRecord, kChannels> &peaks, const SnrPreThreshold &snr,
                   std::array<ProcessedPeak, kChannels> &out) {
  process_batch<kChannels>(peaks.data(), snr, out.data());
}

std::uint16_t azimuth_column(std::uint16_t ramp_count, std::uint8_t scan_direction,
                             std::uint32_t max_ramp_count) {
  const std::uint32_t column = ramp_count / 32u;
  if (scan_direction == 1 && max_ramp_count >= 1 && max_ramp_count <= 65535) {
    const std::int64_t last = std::max<std::int64_t>(static_cast<std::int64_t>(max_ramp_count / 32u) - 1, 0);
    return static_cast<std::uint16_t>(std::max<std::int64_t>(last - column, 0));
  }
  return static_cast<std::uint16_t>(column);
}

PeakPairBlock PeakPairBlock::create(const std::optional<PeaksMessage> &up,
                                    const std::optional<PeaksMessage> &down, std::uint32_t max_ramp_count,
                                    const SnrPreThreshold &snr) {
  PeakPairBlock block;
  std::uint8_t elevation_group = 0;
  if (up) {
    block.ramp_count = up->ramp_count;
    elevation_group = up->elevation_group;
    block.scan_direction = up->scan_direction;
    block.timestamp_secs = up->timestamp.raw_seconds();
    block.timestamp_nanos = up->timestamp.raw_nanoseconds();
  } else if (down) {
    const std::uint16_t count = down->ramp_count;
    block.ramp_count = count == 0 ? 0 : static_cast<std::uint16_t>(count - 1);
    elevation_group = down->elevation_group;
    block.scan_direction = down->scan_direction;
    block.timestamp_secs = down->timestamp.raw_seconds();
    block.timestamp_nanos = down->timestamp.raw_nanoseconds();
  }
  if (up) process_peaks(up->peaks, snr, block.up);
  if (down) process_peaks(down->peaks, snr, block.down);
  block.azimuth_idx = azimuth_column(block.ramp_count, block.scan_direction, max_ramp_count);
  block.elevation_idx = static_cast<std::uint8_t>(elevation_group * 2u);
  block.raw_up = up;
  block.raw_down = down;
  return block;
}

void PeakPairBlock::mark_all_dropped(std::uint8_t code) {
  for (auto &peak : up) peak.status = code;
  for (auto &peak : down) peak.status = code;
}

} // namespace kestin_dsp
