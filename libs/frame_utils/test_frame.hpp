#pragma once
// A complete, realistic-looking frame without a sensor: a grid of points on a
// curved wall at a fixed distance, with the sensor's ramp timing, optionally
// with an invalid region in the middle of the field of view.
//
// The frame carries state and names the software simulator as its source, so
// it records and replays like a real log while staying recognisable.

#include <cstdint>

#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"

namespace frame_utils {

// Largest scan-grid index a point record can hold.
inline constexpr std::uint64_t kMaxTestFrameAxis = 65535;
// The most 36-byte points whose point-frame payload still fits a 32-bit
// entry size in a log file: (2^32 - 180) / 36.
inline constexpr std::uint64_t kMaxTestFramePoints = 119'304'642;

struct TestFrameParams {
  std::uint64_t elevations = 32; // scan lines
  std::uint64_t azimuths = 720;  // points per line
  float hfov_deg = 90;
  float vfov_deg = 45;
  float range_m = 10;
  float drop_fraction = 0.25f; // share of each axis that forms the invalid centre
  bool drop_center = false;
};

// Refuses grids a point record or a recorded frame cannot hold.
[[nodiscard]] ostrel_support::Status check_test_frame_size(std::uint64_t elevations, std::uint64_t azimuths);

// Time of point number `k` since frame start: one 16.384 us ramp per group
// of eight channels, wrapping at 32 bits.
[[nodiscard]] std::uint32_t test_point_timestamp_ns(std::uint64_t k);

// The generated frame. Negative seconds become 0 and nanoseconds clamp to
// 999 999 999. A grid that fails check_test_frame_size() is refused with
// that error rather than allocated.
[[nodiscard]] ostrel_support::Result<ostrel_types::OstrelFrame>
generate_test_frame(std::int64_t timestamp_seconds, std::uint32_t timestamp_nanoseconds,
                    std::uint32_t frame_index, const TestFrameParams &params);

} // namespace frame_utils
