/*
 * Turns an up-ramp peak and a down-ramp peak of each channel into a finished point with range,
 * Doppler, azimuth, elevation, SNR, reflectance and a drop code. process_peak_pair does the whole
 * job for plain twins in one pass: it checks the pair header, processes both messages' peaks, then
 * builds eight points. The combiner's path splits the work: BlockGeometry::create computes the
 * mirror correction, azimuth and calibration flag once per block, and finalize_point then
 * completes each point from frequencies the caller chose. Both paths share the helpers below. A
 * drop code, once set, is only replaced by the bandwidth check.
 */
#include "kestin_dsp/point_generation.hpp"

#include <cmath>
#include <limits>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_dsp/geometric_bounds.hpp"

namespace kestin_dsp {

using kestin_interface_contract::PeaksMessage;
using ostrel_types::PointDataV1;
using ostrel_types::SensorState;
namespace {

using ostrel_types::CalibrationState;

// Any coefficient of magnitude 0.001 or more counts as calibrated; a polynomial with all
// coefficients below that falls back to r * r * snr in reflectance_db.
bool is_reflectance_calibrated(const CalibrationState &calibration) {
  for (float c : calibration.reflectance_poly_coeffs)
    if (std::fabs(c) >= kReflectanceCalibrationLimit) return true;
  return false;
}

// The override wins whenever it is set, even at zero or below; whether the value is usable is
// decided separately by effective_bandwidth.
float raw_bandwidth(const DspParams &params, const SensorState &state) {
  return params.bandwidth_hz ? *params.bandwidth_hz : state.calibration.chirp_bandwidth_hz;
}

// The elevation formula with its two per-block terms worked out once.
struct RowElevation {
  // Row 0 maps to +fov/2 and each row steps down by fov/254, so row 254 is -fov/2 and row 255 lies
  // one step below. With fov 0.254 rad, row 127 gives 0.127 - 127 * 0.001 = 0.
  explicit RowElevation(float fov) : top(fov * 0.5f), step(fov / kElevationRows) {}
  [[nodiscard]] float at(std::uint8_t row) const { return top - step * static_cast<float>(row); }
  float top;
  float step;
};

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

// Combined SNR is summed amplitudes over summed noise: amplitudes 300 and 100 with noise 2 and 2
// give 100. It is 0 when the summed noise is not positive.
float snr_of(float up_amplitude, float up_noise, float down_amplitude, float down_noise) {
  const float noise = up_noise + down_noise;
  return noise > 0.0f ? (up_amplitude + down_amplitude) / noise : 0.0f;
}

// Calibrated reflectance in dB at range r (after the datum, finite). A valid
// point whose polynomial is not positive, or whose reflectance comes out
// non-finite (a zero or negative channel scale, an infinite SNR), becomes
// 44: it has no usable reflectance.
float reflectance_db(float r, float snr, std::size_t channel, bool calibrated,
                     const CalibrationState &calibration, std::uint8_t &status) {
  float m = 0;
  if (!calibrated) {
    // Uncalibrated: the SNR scaled by the square of the range.
    m = r * (r * snr);
  } else {
    const float *p = calibration.reflectance_poly_coeffs;
    // Cubic in r, evaluated by Horner's rule from coeffs[0] upward.
    const float d = p[0] + r * (p[1] + r * (p[2] + r * p[3]));
    // Status only moves from valid, so an earlier drop code is never overwritten here.
    if (status == drop::kValid && d <= 0.0f) status = drop::kAzimuthOrReflectance;
    // Channel 0 and out-of-range channels use scale 1; channels 1-7 read scales[channel - 1].
    const float scale =
        (channel == 0 || channel >= kChannels) ? 1.0f : calibration.reflectance_channel_scales[channel - 1];
    m = snr / d * kReflectanceFactor / scale;
  }
  const float db = m > 0.0f ? 10.0f * std::log10(m) : -std::numeric_limits<float>::infinity();
  if (status == drop::kValid && !std::isfinite(db)) status = drop::kAzimuthOrReflectance;
  return db;
}

} // namespace

std::uint8_t pair_header_code(const PeaksMessage &up, const PeaksMessage &down) {
  const std::uint8_t up_type = up.ramp_type;
  const std::uint8_t down_type = down.ramp_type;
  const std::uint16_t up_count = up.ramp_count;
  const std::uint16_t down_count = down.ramp_count;
  const std::uint8_t up_group = up.elevation_group;
  const std::uint8_t down_group = down.elevation_group;
  const std::int16_t up_position = up.mirror_position;
  const std::int16_t down_position = down.mirror_position;
  // Rules run in this order and the first one broken decides the code.
  if (up_type != 0 || down_type != 1) return drop::kRampTypes;
  if (down_count != static_cast<std::uint16_t>(up_count + 1))
    return drop::kRampCount; // 65535 -> 0 is consecutive
  if (up_group != down_group) return drop::kElevationGroup;
  if (up_position != down_position) return drop::kMirrorPosition;
  return 0;
}

// An offset within 1e-9 of zero counts as uncalibrated and keeps the struct's default offset;
// otherwise the stored offset is -K minus the calibrated value.
DopplerCalibrationPair DopplerCalibrationPair::from_calibration(const CalibrationState &calibration) {
  DopplerCalibrationPair pair;
  pair.mirror_bias = calibration.doppler_calibration_mirror_bias;
  const float offset = calibration.doppler_calibration_mirror_offset;
  if (std::fabs(offset) > 1e-9f) pair.mirror_offset = -kMirrorGeometryK - offset;
  return pair;
}

std::optional<float> effective_bandwidth(const DspParams &params, const SensorState &state) {
  const float b = raw_bandwidth(params, state);
  if (b > 0.0f && std::isfinite(b)) return b;
  return std::nullopt;
}

// Example: f_up 2 MHz, f_down 1 MHz, B 1 GHz gives 1e6 * 4911.7993 / 2e9 * 0.5, about 1.228 m. The
// bandwidth is not checked here.
float beat_range_m(float f_up_hz, float f_down_hz, float bandwidth_hz) {
  return (f_up_hz - f_down_hz) * kRangeScale / (2.0f * bandwidth_hz) * 0.5f;
}

// Example: both beats at +1 MHz give 2e6 * 7.75e-7 * 0.5 = 0.775 m/s.
float beat_doppler_mps(float f_up_hz, float f_down_hz) {
  return (f_up_hz + f_down_hz) * kHalfWavelength * 0.5f;
}

std::optional<float> encoder_azimuth_rad(std::int16_t mirror_position, const CalibrationState &calibration) {
  // t is half the offset-corrected position in optical degrees, since one unit is 0.002 degree.
  // Example: position 500, offset 0, zero coefficients: t = 0.5, azimuth = 1.0 degree, about
  // 0.01745 rad.
  const float t =
      static_cast<float>(static_cast<std::int32_t>(mirror_position) - calibration.encoder_azimuth_offset) *
      0.001f;
  const float *c = calibration.encoder_eccentricity_coeffs;
  const float poly = c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
  const float azimuth = (t + poly) * 2.0f * kDegToRad;
  if (!std::isfinite(azimuth)) return std::nullopt;
  return azimuth;
}

std::uint8_t elevation_row(std::uint8_t elevation_idx, std::size_t channel) {
  // Channels sit 32 rows apart and wrap modulo 256: index 10 on channel 7 gives 234, and index 40
  // on channel 7 gives 264 mod 256 = 8.
  return static_cast<std::uint8_t>((elevation_idx + 32u * channel) % 256u);
}

float row_elevation_rad(std::uint8_t row, float elevation_fov_rad) {
  return RowElevation(elevation_fov_rad).at(row);
}

std::optional<float> mirror_doppler_correction(std::int16_t mirror_position, std::uint8_t scan_direction,
                                               float vel_corr_factor, const MirrorVelocityLut &lut,
                                               const DopplerCalibrationPair &pair) {
  // Cheap rejections come first, so the trigonometry and table lookup run only when a correction
  // can apply.
  if (!std::isfinite(vel_corr_factor) || vel_corr_factor == 0.0f || lut.is_zero) return std::nullopt;
  // Half the optical angle: the mechanical tilt of the mirror.
  const float theta = static_cast<float>(mirror_position) * kMirrorPositionDeg * kHalfDegToRad;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  // n is zero when cos equals -sin, at -45 or 135 degrees of tilt. Near there u / n and 1 / (n *
  // n) would blow up, hence the limit.
  const float n = -kInvSqrt2 * c - kInvSqrt2 * s;
  if (std::fabs(n) < kDegenerateGeometryLimit) return std::nullopt;
  const auto q = lut.lookup(mirror_position, scan_direction);
  if (!q) return std::nullopt;
  const float u = kInvSqrt2 * c - kInvSqrt2 * s;
  const float p = kMirrorGeometryK * c - kMirrorGeometryK * s;
  const float bracket =
      (-kMirrorGeometryK * c - kMirrorGeometryK * s) * (u / n) - p + (p + pair.mirror_offset) / (n * n);
  // The table velocity in optical degrees per second becomes mechanical radians per second through
  // kHalfDegToRad. The factor 1 + 2sc equals 1 + sin(2 theta).
  return vel_corr_factor * (pair.mirror_bias + (1.0f + 2.0f * s * c) * bracket * (*q * kHalfDegToRad));
}

std::array<PointDataV1, kChannels> process_peak_pair(const PeaksMessage &up, const PeaksMessage &down,
                                                     const DspParams &params, const SensorState &state,
                                                     const MirrorVelocityLut &lut,
                                                     const DopplerCalibrationPair &pair) {
  const CalibrationState &calibration = state.calibration;
  const std::uint8_t header = pair_header_code(up, down);

  // Every block-level value comes from the up-ramp message. The header check has already compared
  // the two messages' group and position.
  const std::uint16_t ramp_count = up.ramp_count;
  const std::uint8_t scan_direction = up.scan_direction;
  const std::int16_t mirror_position = up.mirror_position;
  const std::uint8_t elevation_group = up.elevation_group;
  const bool direction_valid = scan_direction <= 1;

  const bool bandwidth_usable = effective_bandwidth(params, state).has_value();
  const float bandwidth = raw_bandwidth(params, state);
  const float datum = calibration.datum_delta_x_m;
  const std::uint16_t azimuth_idx = azimuth_column(ramp_count, scan_direction, state.peaks_per_frame);
  const auto azimuth = encoder_azimuth_rad(mirror_position, calibration);
  const auto correction =
      mirror_doppler_correction(mirror_position, scan_direction, params.vel_corr_factor, lut, pair);
  const auto elevation_idx = static_cast<std::uint8_t>(elevation_group * 2u);
  const bool calibrated = is_reflectance_calibrated(calibration);
  const RowElevation rows(params.elevation_fov_rad);

  std::array<ProcessedPeak, kChannels> up_peaks;
  std::array<ProcessedPeak, kChannels> down_peaks;
  process_peaks(up.peaks, params.snr, up_peaks);
  process_peaks(down.peaks, params.snr, down_peaks);

  std::array<PointDataV1, kChannels> points{};
  for (std::size_t ch = 0; ch < kChannels; ++ch) {
    const ProcessedPeak &pu = up_peaks[ch];
    const ProcessedPeak &pd = down_peaks[ch];

    std::uint8_t status = 0;
    // Precedence: a header failure, then equal or reversed frequencies, then the up peak's own
    // code, then the down peak's. Equal frequencies give kRangeZero whatever the peaks' codes are.
    if (header != 0) {
      status = header;
    } else if (pu.freq_hz == pd.freq_hz) {
      status = drop::kRangeZero;
    } else if (pu.freq_hz < pd.freq_hz) {
      status = drop::kRangeNegative;
    } else {
      status = pu.status != drop::kValid ? pu.status : pd.status;
    }

    // Range is computed even for dropped points so they still carry values; the datum is
    // subtracted before the zero and sign checks.
    const float r = beat_range_m(pu.freq_hz, pd.freq_hz, bandwidth) - datum;
    // An unusable bandwidth overrides every earlier code, the header's included.
    if (!bandwidth_usable) {
      status = drop::kBandwidth;
    } else if (status == drop::kValid) {
      if (r == 0.0f || !std::isfinite(r)) {
        status = drop::kRangeZero;
      } else if (r < 0.0f) {
        status = drop::kRangeNegative;
      }
    }
    if (!direction_valid && status == drop::kValid) status = drop::kScanDirection;
    if (!azimuth && status == drop::kValid) status = drop::kAzimuthOrReflectance;

    // The mirror correction is applied whenever one exists, whatever the status.
    float doppler = beat_doppler_mps(pu.freq_hz, pd.freq_hz);
    if (correction) doppler -= *correction;

    const std::uint8_t row = elevation_row(elevation_idx, ch);
    const float elevation = rows.at(row);
    // Missing azimuth is stored as 0; the drop code above already records why.
    const float azimuth_value = azimuth.value_or(0.0f);
    const float range = finite_or_zero(r);
    if (status == drop::kValid)
      status = check_bounds(params.bounds, range, doppler, azimuth_value, elevation);

    const float snr = snr_of(pu.amplitude, pu.noise, pd.amplitude, pd.noise);
    // Runs after the bounds check, so reflectance can only change a point that is still valid.
    const float reflectance = reflectance_db(range, snr, ch, calibrated, calibration, status);

    PointDataV1 &point = points[ch];
    point.range_m = range;
    point.doppler_mps = doppler;
    point.azimuth_rad = azimuth_value;
    point.elevation_rad = elevation;
    point.calibrated_reflectance = reflectance;
    point.snr = snr;
    point.azimuth_idx = azimuth_idx;
    point.elevation_idx = row;
    point.drop_reason = status;
    point.combine_method = kCombineTwin;
  }
  return points;
}

// The mirror position comes from the up-ramp message, else the down-ramp's, else 0 when the block
// has neither.
BlockGeometry BlockGeometry::create(const PeakPairBlock &block, const DspParams &params,
                                    const SensorState &state, const MirrorVelocityLut &lut,
                                    const DopplerCalibrationPair &pair) {
  std::int16_t mirror_position = 0;
  if (block.raw_up) {
    mirror_position = block.raw_up->mirror_position;
  } else if (block.raw_down) {
    mirror_position = block.raw_down->mirror_position;
  }
  BlockGeometry geometry;
  geometry.direction_valid = block.scan_direction <= 1;
  if (const auto correction = mirror_doppler_correction(mirror_position, block.scan_direction,
                                                        params.vel_corr_factor, lut, pair)) {
    geometry.mirror_doppler_valid = true;
    geometry.mirror_doppler_mps = *correction;
  }
  if (const auto azimuth = encoder_azimuth_rad(mirror_position, state.calibration)) {
    geometry.azimuth_valid = true;
    geometry.azimuth_rad = *azimuth;
  }
  geometry.reflectance_calibrated = is_reflectance_calibrated(state.calibration);
  return geometry;
}

PointDataV1 finalize_point(const PointInputs &in, const BlockGeometry &geometry, const DspParams &params,
                           const SensorState &state) {
  const std::size_t channel = in.channel;
  const float range_m = in.range_m;
  std::uint8_t status = in.status;
  const CalibrationState &calibration = state.calibration;
  // r is the datum-corrected range; range_m is the raw range before the datum offset.
  const float r = range_m - calibration.datum_delta_x_m;
  // As in process_peak_pair, an unusable bandwidth replaces any code the caller passed in.
  if (!effective_bandwidth(params, state)) {
    status = drop::kBandwidth;
  } else if (status != drop::kValid) {
    // decided upstream
  } else if (range_m == 0.0f || !std::isfinite(range_m)) {
    status = drop::kRangeZero;
  } else if (range_m < 0.0f) {
    status = drop::kRangeNegative;
  } else if (r == 0.0f || !std::isfinite(r)) {
    status = drop::kRangeZero;
  } else if (r < 0.0f) {
    status = drop::kRangeNegative;
  }

  float doppler = in.doppler_mps;
  if (geometry.mirror_doppler_valid) doppler -= geometry.mirror_doppler_mps;

  const std::uint8_t row = elevation_row(in.elevation_idx, channel);
  const float elevation = row_elevation_rad(row, params.elevation_fov_rad);
  const float range = finite_or_zero(r);

  // Direction, then azimuth, then bounds, each run only while the point is still valid.
  if (status == drop::kValid) {
    if (!geometry.direction_valid) {
      status = drop::kScanDirection;
    } else if (!geometry.azimuth_valid) {
      status = drop::kAzimuthOrReflectance;
    } else {
      status = check_bounds(params.bounds, range, doppler, geometry.azimuth_rad, elevation);
    }
  }

  const float snr = snr_of(in.up.amplitude, in.up.noise, in.down.amplitude, in.down.noise);
  const float reflectance =
      reflectance_db(range, snr, channel, geometry.reflectance_calibrated, calibration, status);

  PointDataV1 point;
  point.range_m = range;
  point.doppler_mps = doppler;
  // Holds 0 when the block's azimuth was not finite.
  point.azimuth_rad = geometry.azimuth_rad;
  point.elevation_rad = elevation;
  point.calibrated_reflectance = reflectance;
  point.snr = snr;
  point.azimuth_idx = in.azimuth_idx;
  point.elevation_idx = row;
  point.drop_reason = status;
  point.combine_method = in.combine_method;
  return point;
}

} // namespace kestin_dsp
