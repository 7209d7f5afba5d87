/*
 * Runs the host's point generation backwards. The constructor derives the reflectance-calibration
 * flag, the elevation field in radians and the longest representable range. snr() sets line
 * strength so the host's reflectance reads back, and synthesize() turns range and Doppler into up-
 * and down-ramp beat frequencies. line() turns each frequency into an FFT bin plus three
 * Gaussian-line magnitudes. Clutter and empty peaks use the same line() and noise floor. All
 * randomness comes from the caller's Rng, so the same seed and call order reproduce the output.
 */
#include "kestin_sim/peak_synth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestin_dsp/point_generation.hpp"

namespace kestin_sim {

using kestin_interface_contract::PeakRecord;

namespace {

// The host's own constants: the inversion is exact only in its precision.
using kestin_dsp::kDegToRad;
using kestin_dsp::kHalfWavelength;
using kestin_dsp::kRangeScale;
using kestin_dsp::kReflectanceFactor;
constexpr float kCalibrationPresence = kestin_dsp::kReflectanceCalibrationLimit;

// Bins the host accepts: not 0 or 1 (too close to DC), and away from the
// Nyquist edge where a line's neighbour would wrap into the other half.
constexpr double kMinAbsBins = 2.5;
constexpr double kMaxAbsBins = 2040.0;
// The fit rejects offsets of half a bin or more; keep clear of that edge.
constexpr double kMaxOffset = 0.499;
constexpr double kMaxMagnitude = 2.0e9;

} // namespace

PeakSynthesizer::PeakSynthesizer(const SynthConfig &config, const ostrel_types::CalibrationState &calibration)
    : config_(config), calibration_(calibration) {
  // Any coefficient at or above the host's limit marks the curve as calibrated. Otherwise snr()
  // uses the inverse-square fallback.
  for (const float p : calibration_.reflectance_poly_coeffs) {
    if (std::abs(p) >= kCalibrationPresence) reflectance_calibrated_ = true;
  }
  elevation_fov_rad_ = config_.elevation_fov_deg * kDegToRad;
  const double bandwidth = calibration_.chirp_bandwidth_hz;
  if (std::isfinite(bandwidth) && bandwidth > 0) {
    const double max_beat = kMaxAbsBins * kBinHz;
    // This is the range whose beat difference is 2 x max_beat, the largest that fits with zero
    // Doppler. It uses the same formula that synthesize() inverts, and a datum larger than that
    // range clamps the result to zero.
    max_range_m_ = 2.0 * max_beat * kRangeScale / (2.0 * bandwidth) * 0.5 - calibration_.datum_delta_x_m;
    max_range_m_ = std::max(max_range_m_, 0.0);
  }
}

float PeakSynthesizer::azimuth_rad(std::int16_t mirror_position) const {
  // Subtracts the calibrated encoder offset and scales by 0.001. It then adds the quintic
  // eccentricity polynomial in Horner form and doubles the sum before converting degrees to
  // radians.
  const auto t = static_cast<float>(static_cast<std::int32_t>(mirror_position) -
                                    static_cast<std::int32_t>(calibration_.encoder_azimuth_offset)) *
                 0.001f;
  const float *c = calibration_.encoder_eccentricity_coeffs;
  const float poly = c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
  return (t + poly) * 2.0f * kDegToRad;
}

float PeakSynthesizer::elevation_rad(std::uint8_t row) const {
  // Row 0 sits at +fov/2 and each row steps down by fov/254. With 30 degrees, row 127 gives 0 and
  // row 253 about -14.88 degrees.
  return elevation_fov_rad_ * 0.5f - (elevation_fov_rad_ / static_cast<float>(kElevationRows)) * row;
}

double PeakSynthesizer::snr(double range_m, double reflectivity, unsigned channel) const {
  // Channel 0 uses scale 1; channel n uses entry n-1 of the calibration's channel scales.
  const double scale = channel == 0 ? 1.0 : calibration_.reflectance_channel_scales[channel - 1];
  // The host divides the SNR by its reflectance curve (or, uncalibrated,
  // multiplies by range squared); undo that so the reflectance reads back.
  double curve = 0;
  if (reflectance_calibrated_) {
    const float *p = calibration_.reflectance_poly_coeffs;
    curve = p[0] + range_m * (p[1] + range_m * (p[2] + range_m * p[3]));
  } else {
    curve = range_m > 0 ? 1.0 / (range_m * range_m) : 0.0;
  }
  // The negated tests also catch NaN and report zero SNR, which synthesize() drops whenever
  // min_snr is positive.
  if (!(curve > 0) || !(scale > 0)) return 0;
  return config_.reflectance_gain * reflectivity * curve * scale / kReflectanceFactor;
}

std::optional<PeakRecord> PeakSynthesizer::line(double frequency_hz, double amplitude, Rng &rng) const {
  const double bins = frequency_hz / kBinHz;
  // The negated test also rejects NaN. For example, 100 kHz is about 1.64 bins and is dropped.
  if (!(std::abs(bins) >= kMinAbsBins && std::abs(bins) <= kMaxAbsBins)) return std::nullopt;
  // Negative frequencies land in the upper half of the 4096-bin spectrum: -10.3 bins becomes
  // position 4085.7, bin 4086, offset -0.3.
  const double position = bins < 0 ? bins + 4096.0 : bins;
  const double bin = std::round(position);
  // Rounding already keeps the offset within ±0.5; the clamp pulls exact half-bin cases in to
  // ±0.499.
  const double offset = std::clamp(position - bin, -kMaxOffset, kMaxOffset);
  const double two_sigma_sq = 2.0 * config_.line_sigma_bins * config_.line_sigma_bins;
  std::normal_distribution<double> jitter(0.0, 1.0);
  auto magnitude = [&](double k) {
    // The Gaussian is centred at offset and sampled at -1, 0 and +1, so the log magnitudes lie on
    // a parabola whose vertex is offset. When jitter is enabled it scales each sample
    // independently, so the fitted offset is no longer exact.
    double m = amplitude * std::exp(-(k - offset) * (k - offset) / two_sigma_sq);
    if (config_.magnitude_jitter > 0) m *= std::max(0.0, 1.0 + config_.magnitude_jitter * jitter(rng));
    // The floor of 1 keeps every magnitude positive for the host's logarithmic fit.
    return static_cast<std::uint32_t>(std::clamp(std::round(m), 1.0, kMaxMagnitude));
  };
  PeakRecord record;
  record.noise = config_.noise_raw;
  record.bin = static_cast<std::uint16_t>(bin);
  record.mag_left = magnitude(-1.0);
  record.mag_peak = magnitude(0.0);
  record.mag_right = magnitude(1.0);
  return record;
}

std::optional<ReturnPeaks> PeakSynthesizer::synthesize(double range_m, double doppler_mps,
                                                       float mirror_doppler_mps, double reflectivity,
                                                       unsigned channel, Rng &rng) const {
  const double bandwidth = calibration_.chirp_bandwidth_hz;
  // The negated tests reject NaN bandwidth and NaN range too.
  if (!(std::isfinite(bandwidth) && bandwidth > 0) || !(range_m > 0)) return std::nullopt;
  const double snr_value = snr(range_m, reflectivity, channel);
  if (!(snr_value >= config_.min_snr)) return std::nullopt;

  // range = (f_up - f_down) * scale / (2 B) * 0.5 - datum
  // doppler = (f_up + f_down) * half_wavelength * 0.5 - mirror
  const double raw_range = range_m + static_cast<double>(calibration_.datum_delta_x_m);
  const double raw_doppler = doppler_mps + static_cast<double>(mirror_doppler_mps);
  const double difference = raw_range / 0.5 * (2.0 * bandwidth) / static_cast<double>(kRangeScale);
  const double sum = raw_doppler / (static_cast<double>(kHalfWavelength) * 0.5);
  // A datum that cancels the range or outweighs it gives no positive difference, so no return is
  // reported.
  if (!(difference > 0)) return std::nullopt;

  // Amplitude is the SNR in noise-floor units of 768 raw each. For example, SNR 100 with noise_raw
  // 15'360 gives 2000.
  const double amplitude = std::min(snr_value * (config_.noise_raw / 768.0), kMaxMagnitude);
  // Up is (sum + difference)/2 and down is (sum - difference)/2, so their difference and sum
  // reproduce the inputs. If either falls outside the accepted bins, the whole return is dropped.
  auto up = line(0.5 * (sum + difference), amplitude, rng);
  auto down = line(0.5 * (sum - difference), amplitude, rng);
  if (!up || !down) return std::nullopt;
  return ReturnPeaks{*up, *down};
}

PeakRecord PeakSynthesizer::empty_peak() const {
  PeakRecord record;
  record.noise = config_.noise_raw;
  return record;
}

bool PeakSynthesizer::wants_clutter(Rng &rng) const {
  if (config_.clutter_probability <= 0) return false;
  // Probabilities above 1 are capped because bernoulli_distribution needs p within [0, 1].
  return std::bernoulli_distribution(std::min(config_.clutter_probability, 1.0))(rng);
}

PeakRecord PeakSynthesizer::clutter_peak(Rng &rng) const {
  std::uniform_real_distribution<double> where(kMinAbsBins, kMaxAbsBins);
  std::uniform_real_distribution<double> strength(25.0, 150.0);
  // A random sign puts the false peak in either half of the spectrum, at 25 to 150 noise-floor
  // units.
  const double bins = std::bernoulli_distribution(0.5)(rng) ? where(rng) : -where(rng);
  const double amplitude = strength(rng) * (config_.noise_raw / 768.0);
  // If line() rejects the frequency, the channel reports an empty peak instead.
  return line(bins * kBinHz, amplitude, rng).value_or(empty_peak());
}

} // namespace kestin_sim
