/*
 * Checks the test-frame generator against hand-worked values. It covers the default grid's point
 * count and order, the state snapshot, timestamp clamping, ramp timing and user data, and grid
 * placement on small and custom fields of view. It also covers the size limits and the centre
 * drop. Expected angles are computed in double and compared within 1e-6 radians; one case repeats
 * the generator's single-precision arithmetic for an exact match. The generate helper records a
 * failed generation without stopping the test.
 */
#include "frame_utils/test_frame.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace frame_utils {

using kestin_interface_contract::Timestamp;
namespace {

using ostrel_types::OstrelFrame;
using ostrel_types::PointDataV1;
using ostrel_types::ProductId;
using ostrel_types::SensorStateRawV1;

// Double precision, unlike the generator's float constant; the comparison tolerances absorb the
// difference.
constexpr double kDeg = std::numbers::pi / 180.0;

OstrelFrame generate(const TestFrameParams &params, std::int64_t seconds = 0, std::uint32_t nanos = 0,
                     std::uint32_t frame_index = 0) {
  auto frame = generate_test_frame(seconds, nanos, frame_index, params);
  EXPECT_TRUE(frame.has_value()) << frame.error().chain();
  // An empty frame comes back on failure, so the caller's later checks fail rather than
  // dereference a missing value.
  return frame ? *frame : OstrelFrame();
}

TEST(TestFrame, DefaultGridIsAFullValidWallAtTenMetres) {
  const OstrelFrame frame = generate({}, 1'700'000'000, 250'000'000, 42);
  // 32 elevations × 720 azimuths = 23 040 points, none dropped by default.
  ASSERT_EQ(frame.n_points(), 23'040u);
  EXPECT_EQ(frame.n_valid_points(), 23'040u);
  EXPECT_TRUE(frame.carries_state());
  EXPECT_EQ(frame.device_id(), "SIM-SW");
  EXPECT_EQ(frame.timestamp_seconds(), 1'700'000'000);
  EXPECT_EQ(frame.timestamp_nanoseconds(), 250'000'000u);
  EXPECT_EQ(frame.frame_index(), 42u);

  const auto points = frame.points();
  for (std::size_t k = 0; k < points.size(); ++k) {
    const PointDataV1 &p = points[k];
    // Elevation-major: row after row, each row left to right.
    ASSERT_EQ(p.elevation_idx, k / 720) << k;
    ASSERT_EQ(p.azimuth_idx, k % 720) << k;
    ASSERT_EQ(p.range_m, 10.0f) << k;
    ASSERT_EQ(p.snr, 10.0f) << k;
    // Valid points carry ostrel_types::kDropReasonValid, expected here as 1.
    ASSERT_EQ(p.drop_reason, 1) << k;
    ASSERT_EQ(p.combine_method, 11) << k;
    // The generator never sets Doppler or reflectance, so they keep PointDataV1's values, expected
    // to be 0.
    ASSERT_EQ(p.doppler_mps, 0.0f) << k;
    ASSERT_EQ(p.calibrated_reflectance, 0.0f) << k;
  }
  // The grid spans the field of view edge to edge, starting at the top.
  EXPECT_NEAR(points.front().azimuth_rad, -45 * kDeg, 1e-6);
  EXPECT_NEAR(points.front().elevation_rad, 22.5 * kDeg, 1e-6);
  // Last point: column 719 gives 719 × 90/719 − 45 = 45 degrees, and row 31 gives 22.5 − 31 ×
  // 45/31 = −22.5.
  EXPECT_NEAR(points.back().azimuth_rad, 45 * kDeg, 1e-6);
  EXPECT_NEAR(points.back().elevation_rad, -22.5 * kDeg, 1e-6);
  // Azimuth grows along a row, elevation falls down the columns.
  EXPECT_NEAR(points[1].azimuth_rad - points[0].azimuth_rad, 90.0 / 719 * kDeg, 1e-6);
  // points[720] opens the second row, one elevation step below the first.
  EXPECT_NEAR(points[720].elevation_rad - points[0].elevation_rad, -45.0 / 31 * kDeg, 1e-6);
}

TEST(TestFrame, SnapshotNamesTheSoftwareSimulatorAndFrameTime) {
  const OstrelFrame frame = generate({}, 1'700'000'000, 250'000'000, 42);

  // Starts from the default snapshot, so only the fields the generator writes need setting.
  SensorStateRawV1 expected = SensorStateRawV1::default_snapshot();
  expected.product_id = 254;
  expected.serial_number = 1;
  expected.total_frame_count = 42;
  expected.dsp_timestamp = kestin_interface_contract::Timestamp(1'700'000'000, 250'000'000);
  expected.last_heartbeat_frame = 0;
  EXPECT_TRUE(frame.sensor_state_raw() == expected);
  // The generator leaves the host state at its default.
  EXPECT_TRUE(frame.host_state_raw() == ostrel_types::HostStateRawV1{});

  const auto state = frame.sensor_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->device.product_id, ProductId::SoftwareSimulator);
  EXPECT_EQ(state->device.serial_number, 1u);
  EXPECT_EQ(state->counters.total_frame_count, 42u);
  EXPECT_EQ(state->dsp_header.timestamp_seconds, 1'700'000'000);
  EXPECT_EQ(state->dsp_header.timestamp_nanoseconds, 250'000'000);
  EXPECT_EQ(state->last_heartbeat_frame, 0u);
  ASSERT_TRUE(frame.host_state().has_value());
  EXPECT_EQ(*frame.host_state(), ostrel_types::HostState{});
}

TEST(TestFrame, TimestampIsClampedIntoTheEpochAndTheSecond) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int64_t seconds_out;
    std::uint32_t nanos_out;
  };
  // The cases are negative seconds, nanoseconds just over a second, both at once with the largest
  // uint32, and an in-range pair left alone.
  const Case cases[] = {
      {-5, 3, 0, 3},
      {7, 1'000'000'005, 7, 999'999'999},
      {-1, 4'294'967'295, 0, 999'999'999},
      {12, 999'999'999, 12, 999'999'999},
  };
  for (const auto &c : cases) {
    const OstrelFrame frame = generate({.elevations = 1, .azimuths = 1}, c.seconds, c.nanos);
    EXPECT_EQ(frame.timestamp_seconds(), c.seconds_out) << c.seconds << " " << c.nanos;
    EXPECT_EQ(frame.timestamp_nanoseconds(), c.nanos_out) << c.seconds << " " << c.nanos;
    // The snapshot's DSP timestamp must carry the same clamped values as the frame.
    const kestin_interface_contract::Timestamp dsp = frame.sensor_state_raw().dsp_timestamp;
    EXPECT_EQ(dsp.raw_seconds(), static_cast<std::uint64_t>(c.seconds_out));
    EXPECT_EQ(dsp.raw_nanoseconds(), c.nanos_out);
  }
}

TEST(TestFrame, PointsCarryRampTimingAndNumberedUserData) {
  const OstrelFrame frame = generate({});
  const auto points = frame.points();
  struct Case {
    std::size_t k;
    std::uint32_t timestamp_ns;
    std::uint16_t user_data;
  };
  // user_data is 60 × 256 = 15 360 plus k's low byte, so k = 256 wraps back to 15 360. The last
  // point, 23 039, is in ramp 23 039 / 8 = 2 879 and has low byte 255.
  const Case cases[] = {
      {0, 0, 15'360},
      {7, 0, 15'367},
      {8, 16'384, 15'368},
      {15, 16'384, 15'375},
      {16, 32'768, 15'376},
      {255, 31 * 16'384, 15'615},
      {256, 32 * 16'384, 15'360},
      {257, 32 * 16'384, 15'361},
      {23'039, 2'879 * 16'384, 15'360 + 255},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(points[c.k].timestamp_nanosecs, c.timestamp_ns) << c.k;
    EXPECT_EQ(points[c.k].user_data, c.user_data) << c.k;
  }
  // The two user bytes are the point number's low byte, then 60.
  std::uint8_t bytes[2];
  // Point 256 is used because its low byte, 0, is easy to tell apart from 60; the order asserted
  // is the order in memory on the host.
  std::memcpy(bytes, &points[256].user_data, 2);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 60);
}

TEST(TestFrame, PointTimestampWrapsAtThirtyTwoBits) {
  // A full-size frame (119 304 642 points) runs far past 2^32 ns; only the
  // low 32 bits are kept.
  EXPECT_EQ(test_point_timestamp_ns(2'097'151), 262'143u * 16'384u);
  EXPECT_EQ(test_point_timestamp_ns(2'097'152), 0u); // 262144 ramps = exactly 2^32 ns
  EXPECT_EQ(test_point_timestamp_ns(2'097'160), 16'384u);
  // 119 304 641 / 8 = 14 913 080 ramps. Modulo 262 144 that leaves 233 016, and 233 016 × 16 384 =
  // 3 817 734 144.
  EXPECT_EQ(test_point_timestamp_ns(119'304'641), 3'817'734'144u);
}

TEST(TestFrame, SmallGridsSitOnTheFieldOfViewEdges) {
  struct Case {
    std::uint64_t elevations;
    std::uint64_t azimuths;
    std::vector<double> azimuths_deg; // one row
    std::vector<double> elevations_deg;
  };
  // In the 5 × 4 case, columns are 90/3 = 30 degrees apart and rows 45/4 = 11.25 degrees apart.
  const Case cases[] = {
      // With one or two lines the step is the whole field of view.
      {1, 1, {-45}, {22.5}},
      {2, 2, {-45, 45}, {22.5, -22.5}},
      {1, 2, {-45, 45}, {22.5}},
      {2, 1, {-45}, {22.5, -22.5}},
      {3, 3, {-45, 0, 45}, {22.5, 0, -22.5}},
      {5, 4, {-45, -15, 15, 45}, {22.5, 11.25, 0, -11.25, -22.5}},
  };
  for (const auto &c : cases) {
    const OstrelFrame frame = generate({.elevations = c.elevations, .azimuths = c.azimuths});
    ASSERT_EQ(frame.n_points(), c.elevations * c.azimuths);
    for (const PointDataV1 &p : frame.points()) {
      EXPECT_NEAR(p.azimuth_rad, c.azimuths_deg[p.azimuth_idx] * kDeg, 1e-6)
          << c.elevations << "x" << c.azimuths << " col " << p.azimuth_idx;
      EXPECT_NEAR(p.elevation_rad, c.elevations_deg[p.elevation_idx] * kDeg, 1e-6)
          << c.elevations << "x" << c.azimuths << " row " << p.elevation_idx;
    }
  }
  // The one-point frame's angles exactly as generated in single precision.
  const OstrelFrame one = generate({.elevations = 1, .azimuths = 1});
  // Exact equality holds because the expected value repeats the generator's float multiplication
  // with the same constant.
  EXPECT_EQ(one.points()[0].azimuth_rad, -45.0f * 0.017453292f);
  EXPECT_EQ(one.points()[0].elevation_rad, 22.5f * 0.017453292f);

  // Zero rows give no points, yet the frame still carries state.
  const OstrelFrame empty = generate({.elevations = 0, .azimuths = 720});
  EXPECT_EQ(empty.n_points(), 0u);
  EXPECT_TRUE(empty.carries_state());
}

TEST(TestFrame, FieldOfViewAndRangeFollowTheParameters) {
  const OstrelFrame frame =
      generate({.elevations = 3, .azimuths = 5, .hfov_deg = 60, .vfov_deg = 20, .range_m = 2.5f});
  const auto points = frame.points();
  // A 60-degree field spans −30 to 30 and a 20-degree one 10 to −10; points[14] is the last point
  // of the 3 × 5 grid.
  EXPECT_NEAR(points[0].azimuth_rad, -30 * kDeg, 1e-6);
  EXPECT_NEAR(points[4].azimuth_rad, 30 * kDeg, 1e-6);
  EXPECT_NEAR(points[0].elevation_rad, 10 * kDeg, 1e-6);
  EXPECT_NEAR(points[14].elevation_rad, -10 * kDeg, 1e-6);
  for (const PointDataV1 &p : points) EXPECT_EQ(p.range_m, 2.5f);
}

TEST(TestFrame, SizeCheckRefusesGridsNoRecordCanHold) {
  struct Case {
    std::uint64_t elevations;
    std::uint64_t azimuths;
    std::string message; // empty: accepted
  };
  // The 2^40 case fails the per-axis limit first, so its product (2^80) is never formed in 64
  // bits. 65535 × 65535 passes the axis limit but not the total, and 0 × 0 is accepted.
  const Case cases[] = {
      {65'535, 1, ""},
      {65'535, 1'820, ""}, // 119 273 700 points
      {0, 0, ""},
      {1, 65'536, "elevations and azimuths must each be at most 65535, got 1 and 65536"},
      {65'536, 1, "elevations and azimuths must each be at most 65535, got 65536 and 1"},
      {1ull << 40, 1ull << 40,
       "elevations and azimuths must each be at most 65535, got 1099511627776 and 1099511627776"},
      {11'000, 11'000,
       "elevations * azimuths must be at most 119304642, the most points one recorded frame can hold; got "
       "11000 * "
       "11000 = 121000000"},
      {1'821, 65'535,
       "elevations * azimuths must be at most 119304642, the most points one recorded frame can hold; got "
       "1821 * "
       "65535 = 119339235"},
      {65'535, 65'535,
       "elevations * azimuths must be at most 119304642, the most points one recorded frame can hold; got "
       "65535 * "
       "65535 = 4294836225"},
  };
  for (const auto &c : cases) {
    const auto status = check_test_frame_size(c.elevations, c.azimuths);
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << c.elevations << "x" << c.azimuths << ": " << status.error().chain();
    } else {
      ASSERT_FALSE(status.has_value()) << c.elevations << "x" << c.azimuths;
      EXPECT_EQ(status.error().chain(), c.message);
    }
  }
}

TEST(TestFrame, OversizedGridIsRefusedBeforeAnyAllocation) {
  // 11000 x 11000 points would be over 4 GB; the generator must answer with
  // the size error instead of trying.
  const auto frame = generate_test_frame(0, 0, 0, {.elevations = 11'000, .azimuths = 11'000});
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().chain(),
            "elevations * azimuths must be at most 119304642, the most points one recorded "
            "frame can hold; got 11000 * 11000 = 121000000");
  // The generator enforces the per-axis limit too.
  const auto wide = generate_test_frame(0, 0, 0, {.elevations = 1, .azimuths = 65'536});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().chain(), "elevations and azimuths must each be at most 65535, got 1 and 65536");
}

TEST(TestFrame, DropCentreInvalidatesOnlyTheMiddleOfTheFieldOfView) {
  struct Case {
    std::uint64_t elevations;
    std::uint64_t azimuths;
    std::uint16_t first_row, last_row, first_col, last_col; // dropped block, inclusive
  };
  const Case cases[] = {
      // 45/31 deg rows: |22.5 - 1.4516 i| < 5.625 for i = 12..19; 90/719 deg
      // columns: |0.12517 j - 45| < 11.25 for j = 270..449.
      {32, 720, 12, 19, 270, 449},
      // Rows and columns 11.25 and 22.5 deg apart: only the centre point.
      {5, 5, 2, 2, 2, 2},
  };
  for (const auto &c : cases) {
    const OstrelFrame plain = generate({.elevations = c.elevations, .azimuths = c.azimuths});
    const OstrelFrame holed =
        generate({.elevations = c.elevations, .azimuths = c.azimuths, .drop_center = true});
    ASSERT_EQ(holed.n_points(), plain.n_points());
    // The dropped block is 8 rows × 180 columns = 1 440 points for 32 × 720, and one point for 5 ×
    // 5.
    const std::size_t block = std::size_t{c.last_row - c.first_row + 1u} * (c.last_col - c.first_col + 1u);
    EXPECT_EQ(holed.n_valid_points(), plain.n_points() - block) << c.elevations << "x" << c.azimuths;

    for (std::size_t k = 0; k < holed.n_points(); ++k) {
      const PointDataV1 &p = holed.points()[k];
      const bool in_block = p.elevation_idx >= c.first_row && p.elevation_idx <= c.last_row &&
                            p.azimuth_idx >= c.first_col && p.azimuth_idx <= c.last_col;
      // Starting from the matching plain point makes every other field, geometry and timing
      // included, compare equal.
      PointDataV1 expected = plain.points()[k];
      if (in_block) {
        expected.snr = 0;
        expected.drop_reason = 2;
        expected.combine_method = 0;
      }
      // Everything but the three drop fields matches the undropped frame.
      ASSERT_EQ(p, expected) << "row " << p.elevation_idx << " col " << p.azimuth_idx;
    }
  }
}

} // namespace
} // namespace frame_utils
