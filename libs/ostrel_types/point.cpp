/*
 * Converts points between spherical range, azimuth and elevation and cartesian x, y, z. Single
 * points go through to_cartesian. Runs of points go through CartesianConverter, whose cached
 * cosines and sines give the same products in the same order. set_cartesian is the reverse
 * direction, used when points arrive as positions.
 */
#include "ostrel_types/point.hpp"

#include <bit>
#include <cmath>

namespace ostrel_types {

Cartesian to_cartesian(const PointDataV1 &p) {
  const float cos_el = std::cos(p.elevation_rad);
  return {p.range_m * cos_el * std::cos(p.azimuth_rad), p.range_m * cos_el * std::sin(p.azimuth_rad),
          p.range_m * std::sin(p.elevation_rad)};
}

void CartesianConverter::update(Angle &angle, float radians) {
  // Compares bit patterns rather than float values, so a NaN angle matches its own cached entry
  // and -0 and +0 get separate entries.
  const auto bits = std::bit_cast<std::uint32_t>(radians);
  if (bits == angle.bits) return;
  angle = {bits, std::cos(radians), std::sin(radians)};
}

Cartesian CartesianConverter::operator()(const PointDataV1 &p) {
  update(azimuth_, p.azimuth_rad);
  // Rows 256 apart share a slot. A clash only costs a recomputation, because the slot is checked
  // by bits before it is used.
  Angle &elevation = rows_[p.elevation_idx & 0xFFu];
  update(elevation, p.elevation_rad);
  // The products in to_cartesian's order.
  return {p.range_m * elevation.cos * azimuth_.cos, p.range_m * elevation.cos * azimuth_.sin,
          p.range_m * elevation.sin};
}

void set_cartesian(PointDataV1 &p, Cartesian c) {
  const float r = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
  // 1.1920929e-7 is 2^-23. A NaN or infinite coordinate makes r non-finite and takes this branch
  // too.
  if (!std::isfinite(r) || r < 1.1920929e-7f) {
    p.range_m = 0;
    p.azimuth_rad = 0;
    p.elevation_rad = 0;
    return;
  }
  p.range_m = r;
  p.azimuth_rad = std::atan2(c.y, c.x);
  // Rounding can put |z / r| a hair above 1; asin would answer NaN there.
  p.elevation_rad = std::asin(std::fmax(-1.0f, std::fmin(1.0f, c.z / r)));
}

} // namespace ostrel_types
