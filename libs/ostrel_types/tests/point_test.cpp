#include "ostrel_types/point.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel_types {
namespace {

TEST(Point, CartesianRoundTripsThroughRangeAndAngles) {
  const Cartesian cases[] = {{10, 0, 0}, {0, 5, 0}, {3, -4, 12}, {-7, 2, -1}, {0.001f, 0.002f, -0.003f}};
  for (const auto &c : cases) {
    PointDataV1 p;
    set_cartesian(p, c);
    const Cartesian back = to_cartesian(p);
    EXPECT_NEAR(back.x, c.x, 1e-5f * (1 + std::fabs(c.x)));
    EXPECT_NEAR(back.y, c.y, 1e-5f * (1 + std::fabs(c.y)));
    EXPECT_NEAR(back.z, c.z, 1e-5f * (1 + std::fabs(c.z)));
  }
  PointDataV1 p;
  set_cartesian(p, {3, -4, 12});
  EXPECT_FLOAT_EQ(p.range_m, 13.0f);
  EXPECT_FLOAT_EQ(p.azimuth_rad, std::atan2(-4.0f, 3.0f));
  EXPECT_FLOAT_EQ(p.elevation_rad, std::asin(12.0f / 13.0f));
}

TEST(Point, DegenerateCartesianStoresTheOrigin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Cartesian cases[] = {{0, 0, 0},    {nan, 1, 1},   {1, inf, 1},
                             {1, 1, -inf}, {1e-8f, 0, 0}, {3e38f, 3e38f, 0}};
  for (const auto &c : cases) {
    PointDataV1 p;
    p.range_m = 5;
    p.azimuth_rad = 1;
    p.elevation_rad = 1;
    p.snr = 42;
    p.drop_reason = 1;
    p.user_data = 0xBEEF;
    set_cartesian(p, c);
    EXPECT_EQ(p.range_m, 0.0f) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(p.azimuth_rad, 0.0f);
    EXPECT_EQ(p.elevation_rad, 0.0f);
    // Only the geometry changes.
    EXPECT_EQ(p.snr, 42.0f);
    EXPECT_EQ(p.drop_reason, 1);
    EXPECT_EQ(p.user_data, 0xBEEF);
  }
}

TEST(Point, ElevationStaysFiniteOnTheVerticalAxis) {
  PointDataV1 p;
  set_cartesian(p, {0, 0, 7});
  EXPECT_FLOAT_EQ(p.range_m, 7);
  EXPECT_FLOAT_EQ(p.elevation_rad, std::asin(1.0f));
  set_cartesian(p, {1e-30f, 0, -2});
  EXPECT_TRUE(std::isfinite(p.elevation_rad));
}

} // namespace
} // namespace ostrel_types
