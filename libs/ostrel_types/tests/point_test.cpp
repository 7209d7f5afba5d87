/*
 * Tests the conversion between Cartesian coordinates and the range, azimuth and elevation stored
 * in PointDataV1. set_cartesian stores the vector length, atan2(y, x) and asin(z / range), and
 * to_cartesian reverses this. CartesianConverter is a reusable callable that must give
 * bit-identical results to to_cartesian, whatever points it has converted before.
 */
#include "ostrel_types/point.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel_types {
namespace {

TEST(Point, CartesianRoundTripsThroughRangeAndAngles) {
  // The cases cover each axis, both signs and a sub-millimetre point, and the tolerance scales
  // with the size of each coordinate.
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
  // {3, -4, 12} has length sqrt(9 + 16 + 144) = 13.
  EXPECT_FLOAT_EQ(p.range_m, 13.0f);
  EXPECT_FLOAT_EQ(p.azimuth_rad, std::atan2(-4.0f, 3.0f));
  EXPECT_FLOAT_EQ(p.elevation_rad, std::asin(12.0f / 13.0f));
}

TEST(Point, TheConverterGivesTheSameBitsAsToCartesian) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float range, azimuth, elevation;
    std::uint16_t row;
  };
  // In order: a block sharing its azimuth; a row seen again with another
  // elevation; rows 256 apart sharing a slot; zero of both signs, the
  // starting value of every slot; non-finite angles and ranges.
  const Case cases[] = {{12.5f, 0.3f, 0.1f, 3},    {7.25f, 0.3f, -0.05f, 35},  {99.0f, 0.3f, 0.2f, 67},
                        {12.5f, 0.31f, 0.1f, 3},   {12.5f, 0.31f, 0.11f, 3},   {4.0f, 0.31f, 0.11f, 259},
                        {4.0f, 0.31f, -0.4f, 259}, {4.0f, 0.31f, 0.11f, 3},    {1.0f, 0.0f, 0.0f, 0},
                        {1.0f, -0.0f, -0.0f, 0},   {1.0f, 0.0f, 0.0f, 0},      {2.0f, nan, 0.1f, 3},
                        {2.0f, nan, nan, 3},       {2.0f, 0.3f, nan, 3},       {2.0f, inf, -inf, 5},
                        {inf, 0.3f, 0.1f, 3},      {0.0f, -1.5f, 0.7f, 65535}, {3.0f, -1.5f, 0.7f, 255}};
  // One converter serves every case in turn, so anything it keeps between calls carries from case
  // to case. The order of the list is what gives each case its meaning.
  CartesianConverter to_xyz;
  for (const Case &c : cases) {
    PointDataV1 p;
    p.range_m = c.range;
    p.azimuth_rad = c.azimuth;
    p.elevation_rad = c.elevation;
    p.elevation_idx = c.row;
    const Cartesian expected = to_cartesian(p);
    const Cartesian got = to_xyz(p);
    // Comparing bit patterns lets a NaN match the same NaN and tells -0 from +0, neither of which
    // == would do.
    const auto same = [](float a, float b) {
      return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    EXPECT_TRUE(same(got.x, expected.x) && same(got.y, expected.y) && same(got.z, expected.z))
        << "range " << c.range << " azimuth " << c.azimuth << " elevation " << c.elevation << " row " << c.row
        << ": " << got.x << "," << got.y << "," << got.z << " instead of " << expected.x << "," << expected.y
        << "," << expected.z;
  }
}

TEST(Point, DegenerateCartesianStoresTheOrigin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A zero length, non-finite input, a length as small as 1e-8 and coordinates whose squares
  // overflow float all end as range 0 at angles 0.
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
  // With x negligible next to z, the elevation must still come out finite, close to asin(-1).
  set_cartesian(p, {1e-30f, 0, -2});
  EXPECT_TRUE(std::isfinite(p.elevation_rad));
}

} // namespace
} // namespace ostrel_types
