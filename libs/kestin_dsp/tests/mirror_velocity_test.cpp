/*
 * Tests for MirrorVelocityLut, which turns a frame rate, a horizontal field of view and a centre
 * angle into several outputs: integer mirror-position edges, one velocity for the linear part of
 * the sweep, and four turnaround tables indexed by distance beyond an edge. lookup() answers the
 * linear velocity between the edges, a table entry past them, and nothing past the tables.
 * build_from_params() rejects settings that give no valid profile. build() replaces any failure
 * with an empty zero table and logs a warning only for real failures.
 */
#include "kestin_dsp/mirror_velocity.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace kestin_dsp {
namespace {

TEST(MirrorVelocityLut, TenFramesPerSecondOverSixtyDegrees) {
  auto built = MirrorVelocityLut::build_from_params(10.0f, 60.0f, 0.0f);
  ASSERT_TRUE(built) << built.error().outermost();
  const MirrorVelocityLut &lut = *built;

  // 30 / 0.002 is 14999.999 in single precision and truncates to 14999.
  EXPECT_EQ(lut.lower_edge, -14999);
  EXPECT_EQ(lut.upper_edge, 14999);
  // 3050 sweep steps: E = 29998 / 2744 position units per step.
  const float linear = static_cast<float>(29998.0 / 2744.0 * 0.002 * 30500.0);
  EXPECT_EQ(lut.linear_velocity, linear);
  EXPECT_NEAR(lut.linear_velocity, 666.87f, 0.01f);
  EXPECT_EQ(lut.linear_velocity_neg, -linear);
  EXPECT_FALSE(lut.is_zero);

  // ceil(E * 83.226...) = ceil(909.85) = 910, so 911 entries.
  EXPECT_EQ(lut.table_len, 911u);
  ASSERT_EQ(lut.pos_below.size(), 911u);
  // Entry 0 equals the linear velocity, so the table continues the linear part without a jump at
  // the edge.
  EXPECT_EQ(lut.pos_below.front(), linear);
  EXPECT_NEAR(lut.pos_below.back(), 0.0f, 1e-6f);
  EXPECT_LT(lut.pos_below[909], 0.05f * linear); // the last unit before the standstill

  // The turnaround only ever slows the mirror down, and every copy agrees.
  for (std::size_t i = 1; i < lut.pos_below.size(); ++i) {
    EXPECT_LE(lut.pos_below[i], lut.pos_below[i - 1]) << i;
    EXPECT_GE(lut.pos_below[i], -1e-6f) << i; // the standstill may round a hair below zero
  }
  // Entry 1 is already below the linear velocity but within one percent of it.
  EXPECT_LT(lut.pos_below[1], linear);
  EXPECT_GT(lut.pos_below[1], 0.99f * linear);
  // All four tables share one profile: the above tables equal the below ones, and the negative
  // tables are the positive ones negated.
  EXPECT_EQ(lut.pos_above, lut.pos_below);
  ASSERT_EQ(lut.neg_below.size(), lut.pos_below.size());
  for (std::size_t i = 0; i < lut.pos_below.size(); ++i) EXPECT_EQ(lut.neg_below[i], -lut.pos_below[i]);
  EXPECT_EQ(lut.neg_above, lut.neg_below);
}

// The edges here are those of a 60 degree field of view centred at 10 degrees.
TEST(MirrorVelocityLut, LookupIsLinearInsideTheEdgesAndTabulatedBeyond) {
  auto built = MirrorVelocityLut::build_from_params(10.0f, 60.0f, 10.0f); // edges -9999 .. 19999
  ASSERT_TRUE(built);
  const MirrorVelocityLut &lut = *built;
  ASSERT_EQ(lut.lower_edge, -9999);
  ASSERT_EQ(lut.upper_edge, 19999);
  const auto len = static_cast<std::int32_t>(lut.table_len);

  struct Case {
    std::int32_t position;
    std::uint8_t direction;
    std::optional<float> velocity;
  };
  // An index is the number of units beyond the nearer edge, so -10000 and 20000 both read entry 1
  // and 20005 reads entry 6. Direction 1 picks a positive table and every other value a negative
  // one. A distance equal to the table length is already past the end, as is -32768.
  const Case cases[] = {
      {0, 1, lut.linear_velocity},
      {0, 0, lut.linear_velocity_neg},
      {-9999, 1, lut.linear_velocity}, // at the edge: still linear
      {19999, 0, lut.linear_velocity_neg},
      {-10000, 1, lut.pos_below[1]}, // one unit beyond: entry 1
      {20000, 1, lut.pos_above[1]},
      {-10000, 0, lut.neg_below[1]},
      {20005, 7, lut.neg_above[6]}, // any direction but 1 is negative
      {-9999 - (len - 1), 1, lut.pos_below.back()},
      {-9999 - len, 1, std::nullopt}, // beyond the table: unknown
      {19999 + len, 0, std::nullopt},
      {-32768, 1, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lut.lookup(c.position, c.direction), c.velocity) << c.position << " dir " << +c.direction;
  }
  // The zero table yields nothing, even at position 0, rather than a velocity of zero.
  EXPECT_EQ(MirrorVelocityLut::zero().lookup(0, 1), std::nullopt);
}

struct ErrorCase {
  float fps;
  float hfov;
  float center;
  const char *message;
};

// The field of view must fit within ±60 degrees: centre 50 with hfov 30 spans [35, 65], and hfov
// 120.5 around 0 spans [-60.25, 60.25], so both are rejected. An infinite frame rate is reported
// as a turnaround longer than the sweep.
TEST(MirrorVelocityLut, RejectsSettingsWithoutAValidProfile) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ErrorCase cases[] = {
      {10, 0, 0, "hfov_deg must be positive, got 0"},
      {10, -5, 0, "hfov_deg must be positive, got -5"},
      {10, nan, 0, "hfov_deg must be positive, got NaN"},
      {10, 30, 50,
       "FOV out of physical mirror range: [35.00, 65.00] deg optical (center=50.00, hfov=30.00) — both edges "
       "must be "
       "within ±60 deg"},
      {10, 120.5f, 0,
       "FOV out of physical mirror range: [-60.25, 60.25] deg optical (center=0.00, hfov=120.50) — both "
       "edges must be "
       "within ±60 deg"},
      {0, 60, 0, "fps must be positive, got 0"},
      {nan, 60, 0, "fps must be positive, got NaN"},
      // 305 sweep steps are all turnaround.
      {100, 60, 0, "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time"},
      {200, 60, 0, "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time"},
      {std::numeric_limits<float>::infinity(), 60, 0,
       "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time"},
      // 30500 / 99.67 rounds to 306 steps: one linear step.
      {99.67f, 60, 0, "linear_steps (1) must be ≥ 2 — fps too high or turnaround too long"},
  };
  for (const auto &c : cases) {
    auto lut = MirrorVelocityLut::build_from_params(c.fps, c.hfov, c.center);
    ASSERT_FALSE(lut) << c.fps << " " << c.hfov << " " << c.center;
    EXPECT_EQ(lut.error().outermost(), c.message);
  }

  // 99 fps: 308 steps, three linear ones, accepted.
  auto edge = MirrorVelocityLut::build_from_params(99.0f, 60.0f, 0.0f);
  ASSERT_TRUE(edge) << edge.error().outermost();
  // Three linear steps leave two intervals, so the whole 29998-unit span is crossed in two steps.
  EXPECT_EQ(edge->linear_velocity, static_cast<float>(2.0 * 14999 / 2.0 * 0.002 * 30500));
  // Extreme but valid settings stay finite.
  auto slow = MirrorVelocityLut::build_from_params(1e-30f, 0.01f, -59.99f);
  ASSERT_TRUE(slow) << slow.error().outermost();
  for (float v : slow->pos_below) EXPECT_TRUE(std::isfinite(v));
}

TEST(MirrorVelocityLut, BuildFallsBackToTheZeroTable) {
  auto *capture = logging_utils::LogCapture::install();
  ASSERT_NE(capture, nullptr);

  capture->clear();
  // These settings count as a static line: they give the zero table and log nothing.
  const auto line = MirrorVelocityLut::build(ScanSettings{900.0f, 0.0f, 5.0f});
  EXPECT_TRUE(line.is_zero);
  EXPECT_TRUE(capture->records().empty()); // the static line is expected, not a failure

  capture->clear();
  // hfov 0 fails build_from_params. build() then logs one warning under
  // kestin_dsp::mirror_velocity that embeds the underlying error, and returns a zero table with
  // empty tables and zero edges and velocity.
  const auto failed = MirrorVelocityLut::build(ScanSettings{10.0f, 0.0f, 0.0f});
  EXPECT_TRUE(failed.is_zero);
  EXPECT_EQ(failed.table_len, 0u);
  EXPECT_TRUE(failed.pos_below.empty() && failed.neg_above.empty());
  EXPECT_EQ(failed.lower_edge, 0);
  EXPECT_EQ(failed.linear_velocity, 0.0f);
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(capture->records()[0].target, "kestin_dsp::mirror_velocity");
  EXPECT_TRUE(capture->contains(
      logging_utils::Level::Warn,
      "MirrorVelocityLut::build failed, using a zero-velocity LUT (no mirror-motion Doppler "
      "correction): hfov_deg must be positive, got 0"));

  // From the sensor state: 10 fps, 60 degrees.
  ostrel_types::SensorState state;
  state.sdl.frame_rate_fps = 10.0f;
  state.sdl.hfov_deg = 60.0f;
  // Building from SensorState reads sdl.frame_rate_fps and sdl.hfov_deg, giving a 911-entry table
  // as in the first test.
  const auto from_state = MirrorVelocityLut::build(state);
  EXPECT_FALSE(from_state.is_zero);
  EXPECT_EQ(from_state.table_len, 911u);
}

} // namespace
} // namespace kestin_dsp
