/*
 * Checks a point's range, Doppler, azimuth and elevation against optional limits, in that order.
 * Returns the drop code of the first failing quantity, or kValid.
 */
#include "kestin_dsp/geometric_bounds.hpp"

#include <cmath>

#include "kestin_dsp/drop_reason.hpp"

namespace kestin_dsp {
namespace {

// A non-finite value fails even with no limit set. An unset limit never fails, and a value equal
// to a limit passes.
bool outside(float value, const std::optional<float> &min, const std::optional<float> &max) {
  if (!std::isfinite(value)) return true;
  return (min && value < *min) || (max && value > *max);
}

} // namespace

std::uint8_t check_bounds(const GeometricBounds &b, float range_m, float doppler_mps, float azimuth_rad,
                          float elevation_rad) {
  if (outside(range_m, b.range_min_m, b.range_max_m)) return drop::kRangeBounds;
  if (outside(doppler_mps, b.doppler_min_mps, b.doppler_max_mps)) return drop::kDopplerBounds;
  if (outside(azimuth_rad, b.azimuth_min_rad, b.azimuth_max_rad)) return drop::kAzimuthBounds;
  if (outside(elevation_rad, b.elevation_min_rad, b.elevation_max_rad)) return drop::kElevationBounds;
  return drop::kValid;
}

} // namespace kestin_dsp
