#pragma once
// Optional limits on the points that point generation keeps.

#include <cstdint>
#include <optional>

namespace kestin_dsp {

// Each limit applies only when set. Range in metres, Doppler in m/s, angles
// in radians (the client converts its degree settings before resolving).
struct GeometricBounds {
  std::optional<float> range_min_m;
  std::optional<float> range_max_m;
  std::optional<float> doppler_min_mps;
  std::optional<float> doppler_max_mps;
  std::optional<float> azimuth_min_rad;
  std::optional<float> azimuth_max_rad;
  std::optional<float> elevation_min_rad;
  std::optional<float> elevation_max_rad;

  friend bool operator==(const GeometricBounds &, const GeometricBounds &) = default;
};

// drop::kValid, or the code of the first failing quantity in the order
// range (81), Doppler (82), azimuth (83), elevation (84). Comparisons are
// strict: a value equal to a limit passes. A value that is not a finite
// number fails its check whether or not a limit is set, so a point with a
// NaN or infinite coordinate can never come out valid.
[[nodiscard]] std::uint8_t check_bounds(const GeometricBounds &bounds, float range_m, float doppler_mps,
                                        float azimuth_rad, float elevation_rad);

} // namespace kestin_dsp
