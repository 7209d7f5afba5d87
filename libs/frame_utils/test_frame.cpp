/*
 * Builds a synthetic point frame from a size check, a per-point timing rule and a generator that
 * uses both. generate_test_frame repeats check_test_frame_size first, so no caller can allocate an
 * oversized grid. It then clamps the frame time and fills a sensor-state snapshot that names the
 * software simulator. Points are laid out elevation-major: top row first, each row left to right.
 * When asked for, points inside the centre region keep their geometry but are marked dropped.
 */
#include "frame_utils/test_frame.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace frame_utils {

using kestin_interface_contract::Timestamp;
using ostrel_types::PointDataV1;
using ostrel_types::ProductId;

namespace {

// Degrees to radians as this literal, not pi / 180 computed at run time, so
// generated angles are the same bits everywhere.
constexpr float kDegToRad = 0.017453292f;
constexpr std::uint32_t kMaxNanoseconds = 999'999'999;
// Each group of eight consecutive points shares one ramp start, 16 384 ns after the previous
// group's.
constexpr std::uint32_t kRampNs = 16'384;
constexpr std::uint8_t kCombineMethodGenerated = 11;
constexpr std::uint8_t kDropReasonCentre = 2;
// High byte of every point's user_data; the low byte is the point number's low byte.
constexpr std::uint16_t kUserDataHighByte = 60;

// Spacing between grid lines. With one or two lines per axis the step is the
// whole field of view, so a single line sits at the low edge.
float axis_step(float fov_deg, std::uint64_t count) {
  // Example: 5 lines over 45 degrees give 45 / 4 = 11.25 degrees. With 0 lines the step is never
  // used, since no point is made.
  return count <= 2 ? fov_deg : fov_deg / static_cast<float>(count - 1);
}

} // namespace

ostrel_support::Status check_test_frame_size(std::uint64_t elevations, std::uint64_t azimuths) {
  // Each axis is bounded by what a 16-bit scan index holds. Example: 65535 × 1820 = 119 273 700
  // passes, and 1821 × 65535 = 119 339 235 fails the total.
  if (elevations > kMaxTestFrameAxis || azimuths > kMaxTestFrameAxis) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "elevations and azimuths must each be at most {}, got {} and {}",
                                 kMaxTestFrameAxis, elevations, azimuths);
  }
  // Both factors are at most 65535 here, so the product cannot overflow.
  const std::uint64_t n = elevations * azimuths;
  if (n > kMaxTestFramePoints) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "elevations * azimuths must be at most {}, the most points one recorded "
                                 "frame can hold; got {} * {} = {}",
                                 kMaxTestFramePoints, elevations, azimuths, n);
  }
  return {};
}

std::uint32_t test_point_timestamp_ns(std::uint64_t k) {
  // The product is formed in 64 bits and cut to its low 32. Example: k = 2 097 152 gives 262 144
  // ramps, exactly 2^32 ns, so the result wraps to 0.
  return static_cast<std::uint32_t>((k / 8) * kRampNs);
}

ostrel_support::Result<ostrel_types::OstrelFrame> generate_test_frame(std::int64_t timestamp_seconds,
                                                                      std::uint32_t timestamp_nanoseconds,
                                                                      std::uint32_t frame_index,
                                                                      const TestFrameParams &params) {
  // Checked again here because callers can reach the generator directly; nothing is reserved until
  // the check passes.
  if (auto ok = check_test_frame_size(params.elevations, params.azimuths); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  ostrel_types::FrameParts parts;
  // Seconds below 0 become 0, and nanoseconds above 999 999 999 are cut to it. The snapshot's DSP
  // timestamp is built from these clamped values, so both agree.
  parts.timestamp_seconds = std::max<std::int64_t>(timestamp_seconds, 0);
  parts.timestamp_nanoseconds = std::min(timestamp_nanoseconds, kMaxNanoseconds);
  parts.frame_index = frame_index;
  parts.state_kind = ostrel_types::StateKind::Carrying;
  ostrel_types::SensorStateRawV1 &snapshot = parts.sensor_state; // the default snapshot
  snapshot.product_id = static_cast<std::uint8_t>(ProductId::SoftwareSimulator);
  snapshot.serial_number = 1;
  // The frame index doubles as the total frame count.
  snapshot.total_frame_count = frame_index;
  snapshot.dsp_timestamp = kestin_interface_contract::Timestamp(
      static_cast<std::uint64_t>(parts.timestamp_seconds), parts.timestamp_nanoseconds);
  snapshot.last_heartbeat_frame = 0;

  const float hfov = params.hfov_deg;
  const float vfov = params.vfov_deg;
  const float az_step = axis_step(hfov, params.azimuths);
  const float el_step = axis_step(vfov, params.elevations);
  // The default half widths are 90 × 0.25 / 2 = 11.25 and 45 × 0.25 / 2 = 5.625 degrees.
  const float az_drop_half_width = hfov * params.drop_fraction / 2.0f;
  const float el_drop_half_width = vfov * params.drop_fraction / 2.0f;

  std::vector<PointDataV1> &points = parts.points;
  // At most kMaxTestFramePoints, by the check above.
  points.reserve(params.elevations * params.azimuths);
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < params.elevations; ++i) {
    // Rows start at +vfov/2 and step down; columns start at −hfov/2 and step right.
    const float el_deg = vfov / 2.0f - static_cast<float>(i) * el_step;
    // Comparisons are strict, so a line lying exactly on the half-width edge stays valid.
    const bool centre_row = params.drop_center && std::fabs(el_deg) < el_drop_half_width;
    for (std::uint64_t j = 0; j < params.azimuths; ++j, ++k) {
      const float az_deg = static_cast<float>(j) * az_step - hfov / 2.0f;
      const bool dropped = centre_row && std::fabs(az_deg) < az_drop_half_width;
      PointDataV1 p;
      p.range_m = params.range_m;
      p.azimuth_rad = az_deg * kDegToRad;
      p.elevation_rad = el_deg * kDegToRad;
      p.timestamp_nanosecs = test_point_timestamp_ns(k);
      // Indices fit: check_test_frame_size() bounds both axes by 65535.
      p.azimuth_idx = static_cast<std::uint16_t>(j);
      p.elevation_idx = static_cast<std::uint16_t>(i);
      p.snr = dropped ? 0.0f : 10.0f;
      p.drop_reason = dropped ? kDropReasonCentre : ostrel_types::kDropReasonValid;
      p.combine_method = dropped ? 0 : kCombineMethodGenerated;
      // Example: k = 257 gives 60 × 256 + 1 = 15 361. The low byte repeats every 256 points.
      p.user_data = static_cast<std::uint16_t>(kUserDataHighByte * 256 + (k & 0xFF));
      points.push_back(p);
    }
  }
  return ostrel_types::OstrelFrame(std::move(parts));
}

} // namespace frame_utils
