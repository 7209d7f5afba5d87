/*
 * Tests turning an up-ramp and a down-ramp PeaksMessage into eight PointDataV1 points, together
 * with the helpers that feed process_peak_pair: beat formulas, elevation rows, encoder azimuth,
 * geometric bounds, mirror Doppler correction, BlockGeometry and finalize_point. The fixture
 * builds a SensorState from raw sensor defaults and two ramps whose peaks fall on exact bins, so
 * the expected values can be written as plain formulas. Each test changes one input and checks
 * either a single field or the drop code shared by the block. Table-driven cases change the
 * fixture through lambdas, and the last test restores a snapshot after each case.
 */
#include "kestin_dsp/point_generation.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "kestin_dsp/geometric_bounds.hpp"

namespace kestin_dsp {

using kestin_interface_contract::PeakRecord;
using kestin_interface_contract::PeaksMessage;
using ostrel_types::PointDataV1;
using ostrel_types::SensorState;
namespace {

// Non-finite values used to feed broken calibration, parameters and bounds into the pipeline.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bins that are multiples of 32 (up to 256) convert to exact integer
// frequencies: bin 32 is 1 953 125 Hz.
constexpr float kBin32Hz = 1953125.0f;

// Side magnitudes of half the peak make the peak symmetric, so it stays on its bin and the bin
// maps to an exact frequency. A magnitude of 0 stands for "no peak" and a small one such as 8 for
// a weak peak.
PeakRecord centred(std::uint16_t bin, std::uint32_t mag = 1024) {
  PeakRecord p;
  p.noise = 768; // 1.0
  p.bin = bin;
  // Integer halving: with the default 1024 both sides are 512, so raising one side to 513 moves
  // the interpolated peak just above the bin.
  p.mag_left = mag / 2;
  p.mag_peak = mag;
  p.mag_right = mag / 2;
  return p;
}

// Type 0 is used for up-ramps and type 1 for down-ramps. Every channel gets the same centred peak,
// so all eight points behave alike unless a test overrides one channel.
PeaksMessage ramp(std::uint8_t type, std::uint16_t count, std::uint16_t bin) {
  PeaksMessage m;
  m.ramp_count = count;
  m.ramp_type = type;
  // Mirror position 0 and scan direction 0 give azimuth 0 and leave the mirror correction at zero
  // until a test builds a real table.
  m.mirror_position = 0;
  m.elevation_group = 5;
  m.scan_direction = 0;
  for (std::size_t c = 0; c < kChannels; ++c) m.peaks[c] = centred(bin);
  return m;
}

// Returns the drop reason all eight points share, or 0 as soon as any channel differs, so a
// block-wide expectation fails if even one channel disagrees.
std::uint8_t code(const std::array<PointDataV1, kChannels> &points) {
  // Header and configuration codes apply to the whole block.
  for (const auto &p : points)
    if (p.drop_reason != points[0].drop_reason) return 0;
  return points[0].drop_reason;
}

// Only points marked valid are checked; dropped points may carry NaN or infinite fields. `what`
// labels the failure.
void expect_no_valid_non_finite(const std::array<PointDataV1, kChannels> &points, const char *what) {
  for (const auto &p : points) {
    if (p.drop_reason != drop::kValid) continue;
    EXPECT_TRUE(std::isfinite(p.range_m) && std::isfinite(p.doppler_mps) && std::isfinite(p.azimuth_rad) &&
                std::isfinite(p.elevation_rad) && std::isfinite(p.snr) &&
                std::isfinite(p.calibrated_reflectance))
        << what;
  }
}

// Fixture holding every input of process_peak_pair. Tests change the members and then call
// pair_points.
class PointGeneration : public ::testing::Test {
protected:
  PointGeneration() {
    // The sensor's defaults: unit reflectance polynomial and channel scales.
    // (Built here rather than by default_snapshot(), whose range-for over a
    // packed array trips the alignment sanitizer.)
    ostrel_types::SensorStateRawV1 raw;
    // Raw 1000 becomes a coefficient of 1.0, so the default distance polynomial is D(r) = r^2.
    raw.reflectance_poly_raw[2] = 1000;
    // Seven scales for eight channels: channel 0 has no scale, and scale i applies to channel i +
    // 1.
    for (std::size_t i = 0; i < 7; ++i) raw.reflectance_channel_scales_raw[i] = 1000;
    raw.sdl.frame_rate_half_fps = 20; // 10 fps: 5792 peaks per frame
    // 60 degrees of horizontal field of view, which MirrorVelocityLut::build uses.
    raw.sdl.hfov_decideg = 600;
    // 1 GHz chirp bandwidth, the B in every range formula below.
    raw.chirp_bandwidth_mhz = 1000;
    // A 50 mm datum: 0.05 m is subtracted from every stored range.
    raw.datum_delta_x_mm = 50;
    state = SensorState::from_raw(raw);
  }

  // Uses the fixture's current members, so a test's changes to state, params, lut or pair take
  // effect on the next call.
  [[nodiscard]] std::array<PointDataV1, kChannels> pair_points(const PeaksMessage &u,
                                                               const PeaksMessage &d) const {
    return process_peak_pair(u, d, params, state, lut, pair);
  }

public: // the table-driven cases below change the inputs through lambdas
  SensorState state;
  DspParams params;
  MirrorVelocityLut lut;
  DopplerCalibrationPair pair;
  // Counts 640 and 641 are consecutive, as the header check requires, and the up bin lies above
  // the down bin, which gives a positive range.
  PeaksMessage up = ramp(0, 640, 64);   // 3 906 250 Hz
  PeaksMessage down = ramp(1, 641, 32); // 1 953 125 Hz
};

// beat_range_m takes (up, down, bandwidth) and its sign follows up minus down. beat_doppler_mps is
// 0.5 * 7.75e-7 * (up + down).
TEST(BeatFormulas, RangeAndDopplerExamples) {
  // 2 MHz of beat difference at 1 GHz of bandwidth.
  EXPECT_EQ(beat_range_m(3.0e6f, 1.0e6f, 1.0e9f), 2.45589972f);
  EXPECT_NEAR(beat_range_m(3.0e6f, 1.0e6f, 1.0e9f), 2.456f, 0.001f);
  // Swapping the frequencies flips the sign only.
  EXPECT_EQ(beat_range_m(1.0e6f, 3.0e6f, 1.0e9f), -2.45589972f);
  // Equal frequencies give exactly zero whatever the bandwidth.
  EXPECT_EQ(beat_range_m(5.0e6f, 5.0e6f, 6.0e9f), 0.0f);
  // (1e6 + 1e6) * 7.75e-7 * 0.5 = 0.775 m/s, and opposite frequencies cancel to 0.
  EXPECT_EQ(beat_doppler_mps(1.0e6f, 1.0e6f), 0.775f);
  EXPECT_EQ(beat_doppler_mps(1.0e6f, -1.0e6f), 0.0f);
}

// Every channel takes the twin path with untouched defaults and no mirror correction, so each
// field equals its closed-form value.
TEST_F(PointGeneration, TwinPairOfExactBins) {
  const auto points = pair_points(up, down);
  // Beat difference 3 906 250 - 1 953 125 = 1 953 125 Hz, giving 2.398 m before the datum and
  // 2.348 m after it.
  const float range = kBin32Hz * 4911.7993f / (2.0f * 1.0e9f) * 0.5f - 0.05f;
  // (3 906 250 + 1 953 125) * 7.75e-7 * 0.5, about 2.27 m/s.
  const float doppler = (2 * kBin32Hz + kBin32Hz) * 7.75e-7f * 0.5f;
  EXPECT_NEAR(range, 2.348f, 0.001f);
  for (std::size_t c = 0; c < kChannels; ++c) {
    const PointDataV1 &p = points[c];
    EXPECT_EQ(p.drop_reason, drop::kValid) << c;
    EXPECT_EQ(p.combine_method, 10);
    EXPECT_EQ(p.range_m, range);
    EXPECT_EQ(p.doppler_mps, doppler);
    EXPECT_EQ(p.azimuth_rad, 0.0f);
    EXPECT_EQ(p.azimuth_idx, 20); // 640 / 32
    // Group 5 gives elevation index 10, and each channel moves 32 rows down: channel 3 lands on
    // row 106.
    EXPECT_EQ(p.elevation_idx, 10 + 32 * c);
    EXPECT_EQ(p.snr, 1024.0f); // (1024 + 1024) / (1 + 1)
    // Default calibration: polynomial r^2, unit channel scales.
    const float d = 0.0f + range * (0.0f + range * (1.0f + range * 0.0f));
    // Channel 0 divides by 1.0 because it has no channel scale.
    EXPECT_EQ(p.calibrated_reflectance, 10.0f * std::log10(1024.0f / d * 0.8f / 1.0f));
  }
}

// Header mismatches drop all eight points with one code. The cases also fix the order of the
// checks: ramp types, then counts, then elevation group, then mirror position.
TEST_F(PointGeneration, HeaderCodesApplyToAllEightChannels) {
  struct Case {
    const char *what;
    std::function<void(PeaksMessage &, PeaksMessage &)> change;
    std::uint8_t code;
  };
  // The count rule is down = up + 1 modulo 65536: 643 and 639 fail, while 65535 followed by 0
  // passes.
  const Case cases[] = {
      {"consistent", [](PeaksMessage &, PeaksMessage &) {}, drop::kValid},
      {"up is a down-ramp", [](PeaksMessage &u, PeaksMessage &) { u.ramp_type = 1; }, drop::kRampTypes},
      {"down is an up-ramp", [](PeaksMessage &, PeaksMessage &d) { d.ramp_type = 0; }, drop::kRampTypes},
      {"types before counts", [](PeaksMessage &u, PeaksMessage &d) { u.ramp_type = 2, d.ramp_count = 9; },
       drop::kRampTypes},
      {"count gap", [](PeaksMessage &, PeaksMessage &d) { d.ramp_count = 643; }, drop::kRampCount},
      {"count reversed", [](PeaksMessage &, PeaksMessage &d) { d.ramp_count = 639; }, drop::kRampCount},
      {"count wraps", [](PeaksMessage &u, PeaksMessage &d) { u.ramp_count = 65535, d.ramp_count = 0; },
       drop::kValid},
      {"elevation group", [](PeaksMessage &, PeaksMessage &d) { d.elevation_group = 6; },
       drop::kElevationGroup},
      {"mirror position", [](PeaksMessage &, PeaksMessage &d) { d.mirror_position = 1; },
       drop::kMirrorPosition},
      {"group before mirror",
       [](PeaksMessage &, PeaksMessage &d) { d.mirror_position = 1, d.elevation_group = 0; },
       drop::kElevationGroup},
  };
  // Each case starts from fresh copies of the fixture ramps, so changes never leak between cases.
  for (const auto &c : cases) {
    PeaksMessage u = up;
    PeaksMessage d = down;
    c.change(u, d);
    EXPECT_EQ(code(pair_points(u, d)), c.code) << c.what;
  }

  // An unusable bandwidth outranks every other code.
  PeaksMessage d = down;
  // A mismatched mirror position alone would give kMirrorPosition. Together with zero bandwidth
  // the bandwidth code still wins.
  d.mirror_position = 1;
  state.calibration.chirp_bandwidth_hz = 0;
  EXPECT_EQ(code(pair_points(up, d)), drop::kBandwidth);
}

// Per-channel faults in one block: each channel keeps its own code and the untouched channel 7
// stays valid.
TEST_F(PointGeneration, FrequencyOrderAndPeakCodesPerChannel) {
  PeaksMessage u = up;
  PeaksMessage d = down;
  u.peaks[0] = centred(32);    // equal to the down peak
  u.peaks[1] = centred(16);    // below the down peak
  u.peaks[2] = centred(64, 8); // weak: below the SNR pre-threshold
  d.peaks[3] = centred(32, 0); // no down peak, lower bin
  u.peaks[4] = centred(64, 0); // no up peak
  d.peaks[4] = centred(128);   // ... but crossed frequencies win
  d.peaks[5] = centred(0);     // down at DC
  u.peaks[6] = centred(40);    // range below the 5 cm datum
  d.peaks[6] = centred(40);
  u.peaks[6].mag_right = 513; // nudges the up peak a hair above
  const auto points = pair_points(u, d);
  // Equal bins give a beat range of exactly 0, kept as 0 - 0.05 m.
  EXPECT_EQ(points[0].drop_reason, drop::kRangeZero);
  EXPECT_EQ(points[0].range_m, -0.05f); // zero beat range less the datum
  EXPECT_EQ(points[1].drop_reason, drop::kRangeNegative);
  EXPECT_EQ(points[2].drop_reason, drop::kBelowSnrThreshold);
  EXPECT_EQ(points[3].drop_reason, drop::kNoPeak);
  // Even with the up peak missing, a down peak above the up bin is reported as a negative range,
  // not as a missing peak.
  EXPECT_EQ(points[4].drop_reason, drop::kRangeNegative);
  EXPECT_EQ(points[5].drop_reason, drop::kNearDc);
  EXPECT_EQ(points[6].drop_reason, drop::kRangeNegative);
  EXPECT_LT(points[6].range_m, 0.0f);
  EXPECT_EQ(points[7].drop_reason, drop::kValid);
}

// params.bandwidth_hz, when set, replaces the calibrated bandwidth. Whichever is used must be
// finite and above zero, or every point gets kBandwidth.
TEST_F(PointGeneration, BandwidthMustBePositiveAndFinite) {
  struct Case {
    std::optional<float> override_hz;
    float calibrated_hz;
    std::uint8_t code;
  };
  // A valid override rescues a zero calibration, but a NaN override drops the block even though
  // the calibration is sound.
  const Case cases[] = {
      {std::nullopt, 1.0e9f, drop::kValid},      {std::nullopt, 0.0f, drop::kBandwidth},
      {std::nullopt, -1.0e9f, drop::kBandwidth}, {std::nullopt, kNaN, drop::kBandwidth},
      {std::nullopt, kInf, drop::kBandwidth},    {1.0e9f, 0.0f, drop::kValid},
      {kNaN, 1.0e9f, drop::kBandwidth}, // the override wins even when broken
  };
  for (const auto &c : cases) {
    params.bandwidth_hz = c.override_hz;
    state.calibration.chirp_bandwidth_hz = c.calibrated_hz;
    const auto points = pair_points(up, down);
    EXPECT_EQ(code(points), c.code) << c.calibrated_hz;
    expect_no_valid_non_finite(points, "bandwidth");
  }
  // The override is the bandwidth used: 2 GHz halves the range.
  params.bandwidth_hz = 2.0e9f;
  // 1 953 125 * 4911.7993 / 4e9 * 0.5 = 1.199 m, then 1.149 m after the datum.
  EXPECT_EQ(pair_points(up, down)[0].range_m, kBin32Hz * 4911.7993f / (2.0f * 2.0e9f) * 0.5f - 0.05f);
}

// The ramp count selects the column, and the scan direction selects how it is counted.
TEST_F(PointGeneration, ScanDirectionSelectsTheColumnRule) {
  up.scan_direction = 1;
  up.ramp_count = 0;
  down.ramp_count = 1;
  state.peaks_per_frame = 1024;
  auto points = pair_points(up, down);
  EXPECT_EQ(code(points), drop::kValid);
  // Direction 1 in a frame of 1024 peaks maps count 0 to column 31 rather than 0.
  EXPECT_EQ(points[0].azimuth_idx, 31);

  up.scan_direction = 2;
  up.ramp_count = 100;
  down.ramp_count = 101;
  points = pair_points(up, down);
  // Direction 2 is not accepted and drops the whole block.
  EXPECT_EQ(code(points), drop::kScanDirection);
  // The column is still filled in for the dropped block: 100 / 32 = 3.
  EXPECT_EQ(points[0].azimuth_idx, 3);
}

// elevation_row is (index + 32 * channel) mod 256: 30 + 7 * 32 = 254, and 254 + 32 = 286 wraps to
// 30. row_elevation_rad starts at +fov/2 for row 0 and steps down by fov/254 per row.
TEST(Elevation, RowsWrapAndSpanTheFieldOfView) {
  struct Case {
    std::uint8_t elevation_idx;
    std::size_t channel;
    std::uint8_t row;
  };
  // {255, 7}: 255 + 224 = 479, which wraps to 223. {224, 1}: 256 wraps to 0.
  const Case cases[] = {{0, 0, 0}, {30, 7, 254}, {10, 1, 42}, {254, 1, 30}, {255, 7, 223}, {224, 1, 0}};
  for (const auto &c : cases) EXPECT_EQ(elevation_row(c.elevation_idx, c.channel), c.row);

  const float fov = 30.0f * kDegToRad;
  // Row 0 is the top edge, row 127 the centre and row 254 the bottom edge.
  EXPECT_EQ(row_elevation_rad(0, fov), fov * 0.5f);
  EXPECT_EQ(row_elevation_rad(254, fov), fov * 0.5f - (fov / 254.0f) * 254.0f);
  EXPECT_NEAR(row_elevation_rad(254, fov), -fov * 0.5f, 1e-7f);
  EXPECT_NEAR(row_elevation_rad(127, fov), 0.0f, 1e-7f);
  // Row 255 exists after the wrap but lies below the field of view.
  EXPECT_LT(row_elevation_rad(255, fov), -fov * 0.5f); // one row past the bottom
}

// Group 15 gives index 30, and channel 7 lands on 30 + 224 = 254, the bottom edge. Group 0 channel
// 0 is row 0, the top edge.
TEST_F(PointGeneration, ChannelSevenOfGroupFifteenIsTheBottomRow) {
  up.elevation_group = 15;
  down.elevation_group = 15;
  const auto points = pair_points(up, down);
  EXPECT_EQ(points[0].elevation_idx, 30);
  EXPECT_EQ(points[7].elevation_idx, 254);
  EXPECT_NEAR(points[7].elevation_rad, -params.elevation_fov_rad * 0.5f, 1e-7f);
  up.elevation_group = 0;
  down.elevation_group = 0;
  EXPECT_EQ(pair_points(up, down)[0].elevation_rad, params.elevation_fov_rad * 0.5f);
}

// Azimuth in degrees is 2 * (t + c0 + c1 t + ... + c5 t^5) with t = (position - offset) / 1000.
// With t = 2 and all coefficients 1 this is 2 * (2 + 63) = 130.
TEST_F(PointGeneration, AzimuthFollowsTheEccentricityPolynomial) {
  struct Case {
    std::int16_t position;
    std::int16_t offset;
    std::array<float, 6> coeffs;
    float degrees; // (t + poly) * 2
  };
  // t = (position - offset) / 1000
  const Case cases[] = {
      {1500, 500, {0, 0, 0, 0, 0, 0}, 2.0f},    // t = 1
      {-1000, 1000, {0, 0, 0, 0, 0, 0}, -4.0f}, // t = -2: signed subtraction
      {1500, 500, {0.5f, 0, 0, 0, 0, 0}, 3.0f}, // constant term
      {2000, 0, {0, 0, 0, 0, 0, 1}, 68.0f},     // t^5 = 32
      {2000, 0, {1, 1, 1, 1, 1, 1}, 130.0f},    // 1 + 2 + 4 + 8 + 16 + 32 = 63
      {-32768, 32767, {0, 0, 0, 0, 0, 0}, -131.07f},
  };
  // Up and down positions are set equal so the mirror-position check passes.
  for (const auto &c : cases) {
    up.mirror_position = c.position;
    down.mirror_position = c.position;
    state.calibration.encoder_azimuth_offset = c.offset;
    std::copy(c.coeffs.begin(), c.coeffs.end(), state.calibration.encoder_eccentricity_coeffs);
    const auto points = pair_points(up, down);
    // The last case gives -32768 - 32767 = -65535, so t = -65.535 and the angle is -131.07
    // degrees. This only holds if the subtraction does not wrap in 16 bits.
    EXPECT_FLOAT_EQ(points[0].azimuth_rad, c.degrees * kDegToRad) << c.position;
    EXPECT_EQ(code(points), drop::kValid) << c.position;
  }

  // This runs with the last case's position, t = -65.535. A non-finite azimuth drops the whole
  // block and is stored as 0.
  state.calibration.encoder_eccentricity_coeffs[5] = 1e38f; // overflows to infinity
  const auto points = pair_points(up, down);
  EXPECT_EQ(code(points), drop::kAzimuthOrReflectance);
  EXPECT_EQ(points[0].azimuth_rad, 0.0f);
}

struct BoundsCase {
  const char *what;
  GeometricBounds bounds;
  float range, doppler, azimuth, elevation;
  std::uint8_t code;
};

// Bounds with only a range maximum; every other limit stays unset.
GeometricBounds range_max(float limit) {
  GeometricBounds b;
  b.range_max_m = limit;
  return b;
}

// check_bounds accepts values equal to a limit and tests range, Doppler, azimuth and elevation in
// that order. Unset or NaN limits impose nothing, but NaN or infinite values are rejected even
// with no limits set.
TEST(GeometricBounds, LimitsAreInclusiveAndCheckedInOrder) {
  GeometricBounds all;
  all.range_min_m = 1.0f;
  all.range_max_m = 100.0f;
  all.doppler_min_mps = -5.0f;
  all.doppler_max_mps = 5.0f;
  all.azimuth_min_rad = -0.5f;
  all.azimuth_max_rad = 0.5f;
  all.elevation_min_rad = -0.2f;
  all.elevation_max_rad = 0.2f;
  // The smallest float above 100, one step past the limit.
  const float above_100 = std::nextafter(100.0f, 200.0f);
  const BoundsCase cases[] = {
      {"inside", all, 50, 0, 0, 0, drop::kValid},
      {"every value on a limit", all, 100, 5, 0.5f, 0.2f, drop::kValid},
      {"every value on the other limit", all, 1, -5, -0.5f, -0.2f, drop::kValid},
      {"range just above", all, above_100, 0, 0, 0, drop::kRangeBounds},
      {"range below", all, 0.99f, 0, 0, 0, drop::kRangeBounds},
      {"doppler above", all, 50, 5.01f, 0, 0, drop::kDopplerBounds},
      {"doppler below", all, 50, -5.01f, 0, 0, drop::kDopplerBounds},
      {"azimuth", all, 50, 0, 0.51f, 0, drop::kAzimuthBounds},
      {"elevation", all, 50, 0, 0, -0.21f, drop::kElevationBounds},
      {"range first", all, 200, 9, 9, 9, drop::kRangeBounds},
      {"doppler before angles", all, 50, 9, 9, 9, drop::kDopplerBounds},
      {"no limits", {}, 1e30f, -1e30f, 100, -100, drop::kValid},
      {"only a maximum", range_max(10.0f), -1e30f, 0, 0, 0, drop::kValid},
      {"NaN doppler without limits", {}, 50, kNaN, 0, 0, drop::kDopplerBounds},
      {"infinite elevation without limits", {}, 50, 0, 0, -kInf, drop::kElevationBounds},
      {"NaN limit is no limit", range_max(kNaN), 50, 0, 0, 0, drop::kValid},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check_bounds(c.bounds, c.range, c.doppler, c.azimuth, c.elevation), c.code) << c.what;
  }
}

// The maximum is inclusive down to the last bit. One float step below the computed range is enough
// to drop the point.
TEST_F(PointGeneration, RangeExactlyAtTheMaximumPasses) {
  const float range = pair_points(up, down)[0].range_m;
  params.bounds.range_max_m = range;
  EXPECT_EQ(code(pair_points(up, down)), drop::kValid);
  params.bounds.range_max_m = std::nextafter(range, 0.0f);
  EXPECT_EQ(code(pair_points(up, down)), drop::kRangeBounds);
  // Clears every bound, then sets only an elevation maximum of 0 rad.
  params.bounds = {};
  params.bounds.elevation_max_rad = 0.0f; // keeps the rows at or below the horizon
  const auto points = pair_points(up, down);
  for (std::size_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(points[c].drop_reason, points[c].elevation_rad > 0.0f ? drop::kElevationBounds : drop::kValid)
        << c;
  }
}

TEST_F(PointGeneration, ReflectanceWithAndWithoutCalibration) {
  const float r = pair_points(up, down)[0].range_m;
  const float snr = 1024.0f;

  // Without calibration (every coefficient under 0.001): 10 log10(r^2 snr).
  for (float &p : state.calibration.reflectance_poly_coeffs) p = 0.0009f;
  // Every coefficient is below 0.001, which switches to the uncalibrated formula with no channel
  // scale, so channels 0 and 5 agree.
  auto points = pair_points(up, down);
  EXPECT_EQ(points[0].calibrated_reflectance, 10.0f * std::log10(r * (r * snr)));
  EXPECT_EQ(points[5].calibrated_reflectance, points[0].calibrated_reflectance); // no channel scale

  // With calibration D(r) = 2 + r: snr / D * 0.8 / scale, scale 1 on channel 0.
  const float poly[4] = {2.0f, 1.0f, 0.0f, 0.0f};
  // D(r) = 2 + r, evaluated in Horner form as in the expected value below.
  std::copy(std::begin(poly), std::end(poly), state.calibration.reflectance_poly_coeffs);
  // Index 2 is channel 3. A scale of 0.5 doubles the linear reflectance, adding about 3 dB.
  state.calibration.reflectance_channel_scales[2] = 0.5f; // channel 3
  points = pair_points(up, down);
  const float d = 2.0f + r * (1.0f + r * (0.0f + r * 0.0f));
  EXPECT_EQ(points[0].calibrated_reflectance, 10.0f * std::log10(snr / d * 0.8f / 1.0f));
  EXPECT_EQ(points[3].calibrated_reflectance, 10.0f * std::log10(snr / d * 0.8f / 0.5f));
  EXPECT_EQ(code(points), drop::kValid);

  // A polynomial that is negative at the point's range.
  state.calibration.reflectance_poly_coeffs[0] = -2.0f * r;
  state.calibration.reflectance_poly_coeffs[1] = 1.0f;
  points = pair_points(up, down);
  EXPECT_EQ(code(points), drop::kAzimuthOrReflectance);
  EXPECT_EQ(points[0].calibrated_reflectance, -kInf);

  // ... but a point already dropped keeps its own code.
  state.calibration.reflectance_poly_coeffs[0] = 2.0f;
  state.calibration.reflectance_channel_scales[4] = 0.0f;  // channel 5: infinite reflectance
  state.calibration.reflectance_channel_scales[5] = -1.0f; // channel 6: negative
  points = pair_points(up, down);
  EXPECT_EQ(points[4].drop_reason, drop::kValid);
  EXPECT_EQ(points[5].drop_reason, drop::kAzimuthOrReflectance);
  EXPECT_EQ(points[6].drop_reason, drop::kAzimuthOrReflectance);
  // Moves channel 1's up peak below the down bin. That channel reports its range code rather than
  // a reflectance code.
  up.peaks[1] = centred(16);
  EXPECT_EQ(pair_points(up, down)[1].drop_reason, drop::kRangeNegative);
}

// The bias is copied as given. An offset of 1e-10 is treated like no offset, which gives
// -0.01488442. A real offset is subtracted from -0.011384419.
TEST(DopplerCalibrationPair, OffsetFallsBackWhenUncalibrated) {
  ostrel_types::CalibrationState calibration;
  calibration.doppler_calibration_mirror_bias = 0.25f;
  EXPECT_EQ(DopplerCalibrationPair::from_calibration(calibration),
            (DopplerCalibrationPair{0.25f, -0.01488442f}));
  calibration.doppler_calibration_mirror_offset = 1e-10f;
  EXPECT_EQ(DopplerCalibrationPair::from_calibration(calibration).mirror_offset, -0.01488442f);
  calibration.doppler_calibration_mirror_offset = -0.002f;
  EXPECT_EQ(DopplerCalibrationPair::from_calibration(calibration).mirror_offset, -0.011384419f - -0.002f);
}

TEST_F(PointGeneration, MirrorMotionIsRemovedFromTheDoppler) {
  // A non-zero table is needed; the fixture's default table leaves the correction switched off.
  lut = MirrorVelocityLut::build(state); // 10 fps over 60 degrees
  ASSERT_FALSE(lut.is_zero);
  pair = {0.001f, -0.013f};
  // Raw Doppler of the fixture bins before any correction.
  const float raw = beat_doppler_mps(2 * kBin32Hz, kBin32Hz);

  // At position 0 the mirror is at 0 degrees: c = 1, s = 0, U / N = -1, and
  // the model reduces to bias + (k + offset) / N^2 * q.
  const float n = -0.70710677f * 1.0f - 0.70710677f * 0.0f;
  const float q = lut.linear_velocity;
  // The correction scales linearly with the factor passed as the third argument, as the doubled
  // factor below shows.
  const float correction = 1.0f * (0.001f + ((0.011384419f + -0.013f) / (n * n)) * (q * 0.008726646f));
  EXPECT_EQ(mirror_doppler_correction(0, 1, 1.0f, lut, pair), correction);
  auto points = pair_points(up, down);
  // The stored Doppler is raw minus the correction for the up ramp's position.
  EXPECT_EQ(points[0].doppler_mps, raw - *mirror_doppler_correction(0, 0, 1.0f, lut, pair));
  EXPECT_EQ(mirror_doppler_correction(0, 1, 2.0f, lut, pair), 2.0f * correction);

  // Every case that switches the correction off leaves the raw Doppler.
  struct Case {
    const char *what;
    float vel_corr_factor;
    std::int16_t position;
    bool zero_table;
  };
  // Each case must leave the Doppler at its raw value without dropping the point. Turning the
  // correction off is silent, not a fault.
  const Case off[] = {
      {"factor 0", 0.0f, 0, false},
      {"factor NaN", kNaN, 0, false},
      {"factor inf", kInf, 0, false},
      {"zero table", 1.0f, 0, true},
      {"beyond the table", 1.0f, -32768, false},
  };
  for (const auto &c : off) {
    params.vel_corr_factor = c.vel_corr_factor;
    // MirrorVelocityLut::zero() has is_zero set, which disables the correction.
    const MirrorVelocityLut table = c.zero_table ? MirrorVelocityLut::zero() : lut;
    up.mirror_position = c.position;
    down.mirror_position = c.position;
    points = process_peak_pair(up, down, params, state, table, pair);
    EXPECT_EQ(points[0].doppler_mps, raw) << c.what;
    EXPECT_EQ(points[0].drop_reason, drop::kValid) << c.what;
  }

  // In the turnaround the tabulated velocity is used: entry 1 past the edge.
  params.vel_corr_factor = 1.0f;
  // One step past upper_edge is the turnaround, where the table gives the velocity instead of
  // linear_velocity.
  const std::int16_t beyond = static_cast<std::int16_t>(lut.upper_edge + 1);
  EXPECT_NE(mirror_doppler_correction(beyond, 1, 1.0f, lut, pair),
            mirror_doppler_correction(0, 1, 1.0f, lut, pair));
  // A copy whose turnaround entry 1 equals linear_velocity. A different result proves that this
  // entry is the one read.
  MirrorVelocityLut flat = lut;
  flat.pos_above[1] = flat.linear_velocity;
  EXPECT_NE(mirror_doppler_correction(beyond, 1, 1.0f, lut, pair),
            mirror_doppler_correction(beyond, 1, 1.0f, flat, pair));
}

// Rebuilding each point from PeakPairBlock, BlockGeometry and finalize_point must give exactly
// what process_peak_pair returns. The same inputs are shared by every valid point.
TEST_F(PointGeneration, FinalizePointAgreesWithTwinPairing) {
  // A realistic block: mirror correction, eccentricity, calibrated
  // reflectance with channel scales, a bound, distinct peaks per channel.
  lut = MirrorVelocityLut::build(state);
  pair = DopplerCalibrationPair{0.002f, -0.0135f};
  params.bounds.range_max_m = 2.5f;
  state.calibration.encoder_azimuth_offset = -120;
  state.calibration.encoder_eccentricity_coeffs[1] = 0.01f;
  for (std::size_t i = 0; i < 7; ++i) state.calibration.reflectance_channel_scales[i] = 0.9f + 0.05f * i;
  up.mirror_position = 14990;
  down.mirror_position = 14990;
  up.scan_direction = 1;
  down.scan_direction = 1;
  // Peaks differ per channel in bin, magnitude and noise, so a mix-up between channels would show.
  for (std::size_t c = 0; c < kChannels; ++c) {
    up.peaks[c] = PeakRecord{static_cast<std::uint16_t>(900 + c), static_cast<std::uint16_t>(50 + 2 * c),
                             static_cast<std::uint32_t>(3000 + 100 * c), 9000, 4000};
    down.peaks[c] = PeakRecord{800, static_cast<std::uint16_t>(20 + c), 2500, 8000, 5100};
  }

  const auto twins = pair_points(up, down);
  // The frame size and SNR settings come from the same state and params that pair_points uses.
  const auto block = PeakPairBlock::create(up, down, state.peaks_per_frame, params.snr);
  // Computes the per-block quantities once: mirror Doppler, azimuth, scan direction and whether
  // reflectance is calibrated.
  const auto geometry = BlockGeometry::create(block, params, state, lut, pair);
  EXPECT_TRUE(geometry.mirror_doppler_valid && geometry.azimuth_valid && geometry.direction_valid &&
              geometry.reflectance_calibrated);
  int valid = 0;
  for (std::size_t c = 0; c < kChannels; ++c) {
    const ProcessedPeak &u = block.up[c];
    const ProcessedPeak &d = block.down[c];
    // An up-peak drop code takes precedence. The down peak's status counts only when the up peak
    // is valid.
    const std::uint8_t status = u.status != drop::kValid ? u.status : d.status;
    const PointDataV1 point = finalize_point({.channel = c,
                                              .azimuth_idx = block.azimuth_idx,
                                              .elevation_idx = block.elevation_idx,
                                              .combine_method = kCombineTwin,
                                              .status = status,
                                              .up = u.level(),
                                              .down = d.level(),
                                              .range_m = beat_range_m(u.freq_hz, d.freq_hz, 1.0e9f),
                                              .doppler_mps = beat_doppler_mps(u.freq_hz, d.freq_hz)},
                                             geometry, params, state);
    EXPECT_EQ(point, twins[c]) << "channel " << c;
    valid += point.drop_reason == drop::kValid;
  }
  // At least four channels must be valid, so the match covers real points and not only dropped
  // ones.
  EXPECT_GE(valid, 4);                                 // the comparison covered real points
  EXPECT_EQ(twins[7].drop_reason, drop::kRangeBounds); // and a bounded one
}

// finalize_point subtracts the datum before classifying the range: 0.05 m becomes exactly 0 and
// gets kRangeZero, while 0.03 m becomes negative. A non-finite range is stored as 0.
TEST_F(PointGeneration, FinalizePointRangeStatus) {
  BlockGeometry geometry;
  geometry.direction_valid = true;
  geometry.azimuth_valid = true;
  struct Case {
    std::uint8_t status_in;
    float raw_range;
    float bandwidth;
    std::uint8_t status;
    float range; // stored: raw less the 5 cm datum, 0 when not finite
  };
  // With status 1 the range decides the outcome. Codes 16 and 32 pass through unchanged, but a
  // broken bandwidth replaces them.
  const Case cases[] = {
      {1, 2.0f, 1e9f, drop::kValid, 2.0f - 0.05f},
      {1, 0.0f, 1e9f, drop::kRangeZero, -0.05f},
      {1, -1.0f, 1e9f, drop::kRangeNegative, -1.05f},
      {1, 0.05f, 1e9f, drop::kRangeZero, 0.0f},              // exactly the datum
      {1, 0.03f, 1e9f, drop::kRangeNegative, 0.03f - 0.05f}, // inside the datum
      {1, kNaN, 1e9f, drop::kRangeZero, 0.0f},
      {1, kInf, 1e9f, drop::kRangeZero, 0.0f},
      {16, 2.0f, 1e9f, 16, 2.0f - 0.05f}, // upstream code kept, datum still applied
      {32, -3.0f, 1e9f, 32, -3.05f},
      {16, 2.0f, 0.0f, drop::kBandwidth, 2.0f - 0.05f},
  };
  // A default BlockGeometry has no mirror Doppler, so the Doppler stays at 0.5.
  for (const auto &c : cases) {
    state.calibration.chirp_bandwidth_hz = c.bandwidth;
    const PointDataV1 p = finalize_point({.channel = 2,
                                          .azimuth_idx = 7,
                                          .elevation_idx = 4,
                                          .combine_method = 13,
                                          .status = c.status_in,
                                          .up = {.amplitude = 100.0f, .noise = 1.0f},
                                          .down = {.amplitude = 50.0f, .noise = 2.0f},
                                          .range_m = c.raw_range,
                                          .doppler_mps = 0.5f},
                                         geometry, params, state);
    EXPECT_EQ(p.drop_reason, c.status) << c.raw_range << " " << +c.status_in;
    EXPECT_EQ(p.range_m, c.range) << c.raw_range;
    EXPECT_EQ(p.combine_method, 13);
    EXPECT_EQ(p.azimuth_idx, 7);
    EXPECT_EQ(p.elevation_idx, 68);
    // (100 + 50) / (1 + 2) = 50.
    EXPECT_EQ(p.snr, 50.0f);
    EXPECT_EQ(p.doppler_mps, 0.5f);
  }

  state.calibration.chirp_bandwidth_hz = 1e9f;
  geometry.mirror_doppler_valid = true;
  geometry.mirror_doppler_mps = 0.125f;
  // A confirmed twin at 2 m and 0.5 m/s; amplitudes as the case needs.
  PointInputs in{.combine_method = 11, .range_m = 2.0f, .doppler_mps = 0.5f};
  // 0.5 - 0.125 = 0.375 once the block's mirror Doppler is valid.
  auto p = finalize_point(in, geometry, params, state);
  EXPECT_EQ(p.doppler_mps, 0.375f);
  EXPECT_EQ(p.snr, 0.0f);                                // no noise: no SNR rather than a NaN
  EXPECT_EQ(p.drop_reason, drop::kAzimuthOrReflectance); // and no reflectance either

  // Gives a usable SNR of (5 + 5) / (1 + 1) = 5, so only geometry and bounds decide the codes that
  // follow.
  in.up = in.down = {.amplitude = 5, .noise = 1};
  // The scan direction is checked before the azimuth, and both before the bounds.
  geometry.direction_valid = false;
  geometry.azimuth_valid = false;
  EXPECT_EQ(finalize_point(in, geometry, params, state).drop_reason, drop::kScanDirection);
  geometry.direction_valid = true;
  EXPECT_EQ(finalize_point(in, geometry, params, state).drop_reason, drop::kAzimuthOrReflectance);
  geometry.azimuth_valid = true;
  // 0.375 m/s exceeds a maximum of 0.3.
  params.bounds.doppler_max_mps = 0.3f;
  EXPECT_EQ(finalize_point(in, geometry, params, state).drop_reason, drop::kDopplerBounds);
}

// The block's mirror position comes from the up ramp if there is one, otherwise from the down
// ramp. With neither, position 0 is used.
TEST_F(PointGeneration, BlockGeometryUsesTheUpRampElseTheDownRamp) {
  lut = MirrorVelocityLut::build(state);
  PeaksMessage u = up;
  PeaksMessage d = down;
  u.mirror_position = 1000;
  d.mirror_position = -20000; // beyond the table of the 60 degree sweep
  state.calibration.encoder_eccentricity_coeffs[0] = 0.5f;

  // The up position 1000 is used. The down position -20000 lies beyond the table and would switch
  // the correction off.
  const auto both =
      BlockGeometry::create(PeakPairBlock::create(u, d, 0, params.snr), params, state, lut, pair);
  EXPECT_TRUE(both.mirror_doppler_valid);
  EXPECT_EQ(both.mirror_doppler_mps, *mirror_doppler_correction(1000, 0, 1.0f, lut, pair));
  EXPECT_EQ(both.azimuth_rad, *encoder_azimuth_rad(1000, state.calibration));

  // Down-only: -20000 feeds the azimuth, and the mirror correction is off.
  const auto down_only =
      BlockGeometry::create(PeakPairBlock::create(std::nullopt, d, 0, params.snr), params, state, lut, pair);
  EXPECT_FALSE(down_only.mirror_doppler_valid);
  EXPECT_EQ(down_only.azimuth_rad, *encoder_azimuth_rad(-20000, state.calibration));

  // No ramps at all still yield a geometry, with position 0 and a valid direction.
  const auto none = BlockGeometry::create(PeakPairBlock::create(std::nullopt, std::nullopt, 0, params.snr),
                                          params, state, lut, pair);
  EXPECT_EQ(none.azimuth_rad, *encoder_azimuth_rad(0, state.calibration));
  EXPECT_TRUE(none.direction_valid);

  // Direction 3 is rejected, NaN eccentricity makes the azimuth invalid (stored as 0), and
  // all-zero coefficients mean reflectance is uncalibrated.
  u.scan_direction = 3;
  state.calibration.encoder_eccentricity_coeffs[0] = kNaN;
  for (float &p : state.calibration.reflectance_poly_coeffs) p = 0.0f;
  const auto bad =
      BlockGeometry::create(PeakPairBlock::create(u, d, 0, params.snr), params, state, lut, pair);
  EXPECT_FALSE(bad.direction_valid);
  EXPECT_FALSE(bad.azimuth_valid);
  EXPECT_EQ(bad.azimuth_rad, 0.0f);
  EXPECT_FALSE(bad.reflectance_calibrated);
}

// Each broken input must either drop the block with the listed code or still yield only finite
// fields in valid points.
TEST_F(PointGeneration, BadInputNeverYieldsAValidPointWithANonFiniteField) {
  struct Case {
    const char *what;
    std::function<void(PointGeneration &)> change;
    std::uint8_t code;
  };
  // A code of 0 skips the block-wide check and keeps only the finiteness check.
  const Case cases[] = {
      {"NaN datum", [](PointGeneration &t) { t.state.calibration.datum_delta_x_m = kNaN; }, drop::kRangeZero},
      {"infinite datum", [](PointGeneration &t) { t.state.calibration.datum_delta_x_m = -kInf; },
       drop::kRangeZero},
      {"tiny bandwidth", [](PointGeneration &t) { t.state.calibration.chirp_bandwidth_hz = 1e-38f; },
       drop::kRangeZero},
      {"huge bandwidth", [](PointGeneration &t) { t.state.calibration.chirp_bandwidth_hz = 3e38f; },
       drop::kRangeNegative},
      {"NaN eccentricity",
       [](PointGeneration &t) { t.state.calibration.encoder_eccentricity_coeffs[3] = kNaN; },
       drop::kAzimuthOrReflectance},
      {"NaN mirror bias",
       [](PointGeneration &t) {
         // A real table is needed, or a NaN bias would never reach the Doppler.
         t.lut = MirrorVelocityLut::build(t.state);
         t.pair.mirror_bias = kNaN;
       },
       drop::kDopplerBounds},
      {"huge velocity correction",
       [](PointGeneration &t) {
         // A factor of 3e38 overflows the correction to infinity, and the point is then dropped on
         // the Doppler bound.
         t.lut = MirrorVelocityLut::build(t.state);
         t.params.vel_corr_factor = 3e38f;
         t.pair.mirror_bias = 10.0f;
       },
       drop::kDopplerBounds},
      {"zero channel scales",
       [](PointGeneration &t) {
         // Channels 1 to 7 get infinite reflectance, while channel 0 has no scale and stays valid,
         // so the codes differ.
         for (float &s : t.state.calibration.reflectance_channel_scales) s = 0.0f;
       },
       0}, // channel 0 has no scale and stays valid
      {"NaN reflectance polynomial",
       [](PointGeneration &t) { t.state.calibration.reflectance_poly_coeffs[3] = kNaN; },
       drop::kAzimuthOrReflectance},
      {"NaN elevation field of view", [](PointGeneration &t) { t.params.elevation_fov_rad = kNaN; },
       drop::kElevationBounds},
      {"extreme peaks",
       [](PointGeneration &t) {
         // Maximal bins and magnitudes push peak interpolation out of range on every channel.
         for (std::size_t c = 0; c < kChannels; ++c) {
           t.up.peaks[c] = PeakRecord{65535, 65535, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
           t.down.peaks[c] = PeakRecord{65535, 4095, 1, 0xFFFFFFFFu, 0};
         }
       },
       drop::kInterpolationRejected},
  };
  // Snapshot of every input the lambdas can change, restored after each case.
  const SensorState state0 = state;
  const DspParams params0 = params;
  const DopplerCalibrationPair pair0 = pair;
  const PeaksMessage up0 = up;
  const PeaksMessage down0 = down;
  for (const auto &c : cases) {
    // Cases change the fixture through `*this`, so pair_points sees the changes.
    c.change(*this);
    const auto points = pair_points(up, down);
    if (c.code != 0) {
      EXPECT_EQ(code(points), c.code) << c.what;
    }
    expect_no_valid_non_finite(points, c.what);
    state = state0;
    params = params0;
    pair = pair0;
    // Sets the table back to the zero table, undoing cases that built a real one.
    lut = MirrorVelocityLut::zero();
    up = up0;
    down = down0;
  }
}

} // namespace
} // namespace kestin_dsp
