// The stream is only useful if the host recovers the scene from it: every
// ramp pair received over loopback goes through the host's own twin pairing
// and must give back the simulator's ground truth.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestin_sim/tests/sim_test_support.hpp"

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_dsp/mirror_velocity.hpp"
#include "kestin_dsp/point_generation.hpp"

namespace kestin_sim::test {
namespace {

// Running tallies over every frame of a case: points and moving count matched truth points,
// worst_range and worst_doppler keep the largest absolute errors seen, and fastest_mover keeps the
// largest truth Doppler magnitude among moving points.
struct Errors {
  std::size_t points = 0;
  std::size_t moving = 0;
  float worst_range = 0;
  float worst_doppler = 0;
  float fastest_mover = 0;
};

// One parameterized scan: the boot SDL settings, how many frames to capture, and the clutter
// probability handed to the synthesizer. The name becomes the instantiation's suffix.
struct GroundTruthCase {
  const char *name;
  SdlSettings settings;
  std::size_t frames;
  double clutter = 0; // false peaks on channels without a return
};

class GroundTruth : public ::testing::TestWithParam<GroundTruthCase> {};

TEST_P(GroundTruth, TwinPairingRecoversEveryIlluminatedPoint) {
  const auto &scenario = GetParam();
  StreamCapture capture;
  SimConfig config = loopback_config(capture.port());
  config.sensor.boot = scenario.settings;
  config.max_frames = scenario.frames;
  // Truth is kept for as many frames as are captured, so ground_truth() below can answer for each
  // captured frame.
  config.truth_frames = scenario.frames;
  config.synth.clutter_probability = scenario.clutter;
  auto sim = start_or_fail(config);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->wait_for_frames(scenario.frames, 20s));
  // Stopping before decoding makes the snapshot hold every datagram sent, so the frame count can
  // be required to equal max_frames exactly.
  stop_and_drain(*sim, capture);

  auto params = kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  ASSERT_TRUE(params);
  const auto frames = split_frames(decode(capture.snapshot()));
  ASSERT_EQ(frames.size(), scenario.frames);

  Errors e;
  std::size_t beams = 0;
  std::size_t clutter_points = 0;
  for (const Frame &frame : frames) {
    SCOPED_TRACE(fmt::format("frame {}", +frame.heartbeat.total_frame_count));
    const auto truth = sim->ground_truth(frame.heartbeat.total_frame_count);
    ASSERT_TRUE(truth);
    const auto state = state_of(frame.heartbeat);
    // The velocity table and the Doppler pair are built from each frame's own heartbeat state, the
    // same inputs the host has, rather than from the simulator's config.
    const auto lut = kestin_dsp::MirrorVelocityLut::build(state);
    const auto pair = kestin_dsp::DopplerCalibrationPair::from_calibration(state.calibration);
    ASSERT_EQ(frame.ramps.size(), state.peaks_per_frame);
    // Each pair of ramps counts as one beam per laser channel; the coverage check at the end needs
    // more matched points than half this total.
    beams += frame.ramps.size() / 2 * kestin_interface_contract::kLaserChannels;
    std::size_t valid = 0;
    // The r + 1 < size condition stops at the last full pair. Since the size equals
    // peaks_per_frame, an odd count would leave its last ramp unused.
    for (std::size_t r = 0; r + 1 < frame.ramps.size(); r += 2) {
      const auto points =
          kestin_dsp::process_peak_pair(frame.ramps[r], frame.ramps[r + 1], *params, state, lut, pair);
      for (const auto &point : points) {
        const auto idx = static_cast<std::uint8_t>(point.elevation_idx);
        const TruthPoint *t = truth->find(point.azimuth_idx, idx);
        if (t == nullptr) {
          // Only clutter makes a point where the sensor saw nothing.
          if (scenario.clutter == 0) {
            ASSERT_NE(point.drop_reason, 1) << "a point where the sensor saw nothing, column "
                                            << point.azimuth_idx << " row " << int{idx};
          }
          clutter_points += point.drop_reason == 1;
          continue;
        }
        // A point at an index the truth holds must carry the same drop_reason that is counted as
        // clutter above.
        ASSERT_EQ(point.drop_reason, 1) << "column " << point.azimuth_idx << " row " << int{idx};
        ++valid;
        EXPECT_FLOAT_EQ(point.azimuth_rad, t->azimuth_rad);
        EXPECT_FLOAT_EQ(point.elevation_rad, t->elevation_rad);
        const float range_error = std::abs(point.range_m - t->range_m);
        const float doppler_error = std::abs(point.doppler_mps - t->doppler_mps);
        e.worst_range = std::max(e.worst_range, range_error);
        e.worst_doppler = std::max(e.worst_doppler, doppler_error);
        // Both tolerances are 0.01, in metres and in metres per second. The worst values are
        // updated before the asserts, so they include a failing point.
        ASSERT_LT(range_error, 0.01f) << "range " << point.range_m << " truth " << t->range_m;
        ASSERT_LT(doppler_error, 0.01f) << "doppler " << point.doppler_mps << " truth " << t->doppler_mps;
        if (t->moving) {
          ++e.moving;
          e.fastest_mover = std::max(e.fastest_mover, std::abs(t->doppler_mps));
        } else {
          // Static truth points must carry exactly zero Doppler, not merely a small value.
          EXPECT_EQ(t->doppler_mps, 0.0f);
        }
      }
    }
    // Together with the per-point asserts, this requires as many kept points as the simulator
    // illuminated in this frame.
    EXPECT_EQ(valid, truth->points.size()) << "every truth point came back";
    e.points += valid;
  }
  // Most beams see something, the car among it, moving at speed.
  EXPECT_GT(e.points, beams / 2);
  EXPECT_GT(e.moving, 100u);
  EXPECT_GT(e.fastest_mover, 1.0f);
  if (scenario.clutter > 0) {
    EXPECT_GT(clutter_points, 0u) << "clutter reaches the host as points";
  }
  // The worst errors are written to the test's recorded properties, so they appear in the report
  // even when the case passes.
  RecordProperty("worst_range_error_m", std::to_string(e.worst_range));
  RecordProperty("worst_doppler_error_mps", std::to_string(e.worst_doppler));
}

// Only withClutter sets a nonzero clutter probability, and it runs a single frame. The other two
// cases differ in boot settings and frame count.
INSTANTIATE_TEST_SUITE_P(Scans, GroundTruth,
                         ::testing::Values(GroundTruthCase{"tenFps45deg", SdlSettings{}, 2, 0},
                                           GroundTruthCase{"twentyFps100deg2GHz",
                                                           SdlSettings{.frame_rate_code = 40,
                                                                       .hfov_decideg = 1000,
                                                                       .ramp_bandwidth_decighz = 20},
                                                           3, 0},
                                           GroundTruthCase{"withClutter", SdlSettings{}, 1, 0.2}),
                         [](const auto &p) { return std::string(p.param.name); });

// The mirror's Doppler is removed with the host's velocity table: ours must
// read the same velocity at every position the mirror reports.
TEST(MirrorProfile, ReadsTheHostsVelocityTableEverywhere) {
  struct Scan {
    float fps, hfov, center;
  };
  for (const Scan scan :
       {Scan{10, 45, 0}, Scan{10, 60, 0}, Scan{20, 100, 0}, Scan{1, 120, 0}, Scan{7.5f, 30, 0}}) {
    SCOPED_TRACE(fmt::format("{} fps, {} deg", scan.fps, scan.hfov));
    auto host = kestin_dsp::MirrorVelocityLut::build_from_params(scan.fps, scan.hfov, scan.center);
    auto ours = MirrorProfile::sweep(scan.fps, scan.hfov, scan.center);
    ASSERT_TRUE(host && ours);
    EXPECT_EQ(ours->lower_edge(), host->lower_edge);
    EXPECT_EQ(ours->upper_edge(), host->upper_edge);
    // The scan runs 3000 positions past each edge, so both tables are also compared where they
    // report no velocity, in both directions.
    for (std::int32_t p = host->lower_edge - 3000; p <= host->upper_edge + 3000; ++p) {
      for (const std::uint8_t direction : {0, 1}) {
        const auto expected = host->lookup(p, direction);
        const auto got = ours->velocity_at(p, direction);
        ASSERT_EQ(got.has_value(), expected.has_value()) << p;
        if (got) {
          // Equality is exact, so the simulator's profile must reproduce the host's values bit for
          // bit.
          ASSERT_EQ(*got, *expected) << p;
        }
      }
    }
  }
}

} // namespace
} // namespace kestin_sim::test
