/*
 * Implements the immutable OstrelFrame value and the SDL readback helper that the C entries also
 * use. Every frame is built through the FrameParts constructor, which counts valid points once.
 * The factories synthetic and stateless fill a FrameParts from scratch, while with_sdl and
 * with_points copy the current fields, change one aspect and construct a fresh frame.
 * apply_sdl_readback writes a command's requested values into a raw snapshot's SDL readback, and
 * for simulator products it also sets the chirp bandwidth. Sensor and host state are decoded from
 * the raw fields on each accessor call, and only for frames whose kind is Carrying.
 */
#include "ostrel_types/frame.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ostrel_types {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::Timestamp;
namespace {

// The largest valid nanosecond field: synthetic rejects anything above it, while stateless clamps
// down to it.
constexpr std::uint32_t kMaxNanoseconds = 999'999'999;

std::size_t count_valid(const std::vector<PointDataV1> &points) {
  return static_cast<std::size_t>(
      std::count_if(points.begin(), points.end(), [](const PointDataV1 &p) { return p.is_valid(); }));
}

} // namespace

// The code is in tenths of a GHz, so each step is 100 MHz: code 25 gives 25 * 0.1 * 1e9 / 1e6 =
// 2500 MHz. The round absorbs floating error, since 3 * 0.1 is not exactly 0.3. For a uint8 input
// the largest result is 255 * 100 = 25500, which is below the 65535 bound.
std::uint16_t simulated_chirp_bandwidth_mhz(std::uint8_t bandwidth_code) {
  const double mhz = std::round(static_cast<double>(bandwidth_code) * 0.1 * 1e9 / 1e6);
  return static_cast<std::uint16_t>(std::min(mhz, 65535.0));
}

void apply_sdl_readback(SensorStateRawV1 &snapshot, const SdlCommand &sdl) {
  // Only the readback group is overwritten, plus the chirp bandwidth for simulators; identity,
  // counters and calibration in the snapshot keep their values.
  SdlStateRawV1 &readback = snapshot.sdl;
  readback.msg_status = 3; // SDLSuccessfullyApplied: reads as Applied
  readback.sdl_state = sdl.req_state_code();
  readback.frame_rate_half_fps = sdl.req_frame_rate();
  readback.hfov_decideg = sdl.req_hfov();
  readback.hfov_center_decideg = sdl.req_hfov_center();
  readback.ramp_bandwidth_decighz = sdl.req_ramp_bandwidth();
  readback.ramp_length = sdl.req_ramp_length();
  // A simulation has no measured chirp to differ from the command, and a
  // zero chirp bandwidth would make the DSP drop every point.
  if (is_simulator(product_id_or_unknown(snapshot.product_id))) {
    snapshot.chirp_bandwidth_mhz = simulated_chirp_bandwidth_mhz(sdl.req_ramp_bandwidth());
  }
}

OstrelFrame::OstrelFrame() = default;

// n_valid_points_ is declared after points_, so it is initialised from the moved-in vector, not
// from the now-empty parts.points.
OstrelFrame::OstrelFrame(FrameParts parts)
    : points_(std::move(parts.points)), timestamp_seconds_(parts.timestamp_seconds),
      timestamp_nanoseconds_(parts.timestamp_nanoseconds), frame_index_(parts.frame_index),
      sensor_state_(parts.sensor_state), state_kind_(parts.state_kind), host_state_(parts.host_state),
      n_valid_points_(count_valid(points_)) {}

// Returns copies of every stored field, including the point vector; the valid-point count is left
// out because the constructor recomputes it.
FrameParts OstrelFrame::parts() const {
  return FrameParts{points_,     timestamp_seconds_, timestamp_nanoseconds_, frame_index_, sensor_state_,
                    state_kind_, host_state_};
}

ostrel_support::Result<OstrelFrame> OstrelFrame::synthetic(std::int64_t timestamp_seconds,
                                                           std::uint32_t timestamp_nanoseconds,
                                                           std::uint32_t frame_index, ProductId source,
                                                           std::vector<PointDataV1> points) {
  // Unknown is accepted alongside simulator identities. The checks run in order (identity,
  // seconds, nanoseconds), and the first failure is the one returned.
  if (source != ProductId::Unknown && !is_simulator(source)) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "synthetic frames cannot claim a real sensor identity ({})",
                                 display_name(source));
  }
  if (timestamp_seconds < 0) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "timestamp_seconds {} is before the Unix epoch", timestamp_seconds);
  }
  if (timestamp_nanoseconds > kMaxNanoseconds) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "timestamp_nanoseconds {} outside 0..=999_999_999", timestamp_nanoseconds);
  }
  FrameParts parts;
  parts.points = std::move(points);
  parts.timestamp_seconds = timestamp_seconds;
  parts.timestamp_nanoseconds = timestamp_nanoseconds;
  parts.frame_index = frame_index;
  // The serial is forced to 0, both frame counters and last_heartbeat_frame follow frame_index,
  // and dsp_timestamp repeats the frame time.
  parts.sensor_state.product_id = static_cast<std::uint8_t>(source);
  parts.sensor_state.serial_number = 0;
  parts.sensor_state.total_frame_count = frame_index;
  parts.sensor_state.last_heartbeat_frame = frame_index;
  parts.sensor_state.dsp_timestamp =
      Timestamp(static_cast<std::uint64_t>(timestamp_seconds), timestamp_nanoseconds);
  // Synthetic frames carry state, so with_sdl and the state accessors work on them.
  parts.state_kind = StateKind::Carrying;
  return OstrelFrame(std::move(parts));
}

OstrelFrame OstrelFrame::stateless(std::vector<PointDataV1> points, ProductId source,
                                   std::uint32_t serial_number, std::int64_t timestamp_seconds,
                                   std::uint32_t timestamp_nanoseconds, std::uint32_t frame_index) {
  FrameParts parts;
  parts.points = std::move(points);
  // Clamps rather than fails: -5 seconds becomes 0 and 1500000000 ns becomes 999999999.
  // dsp_timestamp is built from the clamped values, so the cast to unsigned never sees a negative
  // number.
  parts.timestamp_seconds = std::max<std::int64_t>(timestamp_seconds, 0);
  parts.timestamp_nanoseconds = std::min(timestamp_nanoseconds, kMaxNanoseconds);
  parts.frame_index = frame_index;
  parts.sensor_state.product_id = static_cast<std::uint8_t>(source);
  parts.sensor_state.serial_number = serial_number;
  parts.sensor_state.total_frame_count = frame_index;
  parts.sensor_state.dsp_timestamp =
      Timestamp(static_cast<std::uint64_t>(parts.timestamp_seconds), parts.timestamp_nanoseconds);
  // Marked Stateless, so sensor_state() and host_state() return nothing for this frame, and
  // with_sdl refuses it.
  parts.state_kind = StateKind::Stateless;
  return OstrelFrame(std::move(parts));
}

ostrel_support::Result<OstrelFrame> OstrelFrame::with_sdl(const SdlCommand &sdl) const {
  // The checks run in order: state kind, then a known req_state code, then host-requestable. The
  // frame itself is never modified; the readback is applied to a copy of its parts.
  if (state_kind_ != StateKind::Carrying) {
    return ostrel_support::fail(ostrel_support::ErrorKind::InvalidInput,
                                "with_sdl needs a state-carrying frame; this one records as stateless");
  }
  const auto state = sdl.req_state();
  if (!state)
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "req_state {} is not a known SDL state", sdl.req_state_code());
  if (!kestin_interface_contract::is_host_requestable(*state)) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "req_state {} is not a valid host-requestable state", *state);
  }
  FrameParts parts = this->parts();
  apply_sdl_readback(parts.sensor_state, sdl);
  return OstrelFrame(std::move(parts));
}

OstrelFrame OstrelFrame::with_points(std::vector<PointDataV1> points) const {
  // The new points replace the old ones, and the constructor recounts n_valid_points for them.
  FrameParts parts{std::move(points), timestamp_seconds_, timestamp_nanoseconds_, frame_index_, sensor_state_,
                   state_kind_,       host_state_};
  return OstrelFrame(std::move(parts));
}

std::optional<SensorState> OstrelFrame::sensor_state() const {
  if (!carries_state()) return std::nullopt;
  return SensorState::from_raw(sensor_state_);
}

std::optional<HostState> OstrelFrame::host_state() const {
  if (!carries_state()) return std::nullopt;
  return host_state_.state();
}

std::string OstrelFrame::device_id() const {
  return device_id_string(product_id_or_unknown(sensor_state_.product_id), sensor_state_.serial_number);
}

// Nanoseconds are scaled and added to the seconds, so 12 s and 500000000 ns gives 12.5. For large
// second counts, the double's precision rounds the nanosecond part.
double OstrelFrame::timestamp() const {
  return static_cast<double>(timestamp_nanoseconds_) * 1e-9 + static_cast<double>(timestamp_seconds_);
}

std::string OstrelFrame::repr() const {
  return fmt::format(
      "OstrelFrame(frame_index={}, n_points={}, n_valid_points={}, timestamp={:.6f}, device_id={})",
      frame_index_, n_points(), n_valid_points_, timestamp(), device_id());
}

std::string OstrelFrame::describe() const {
  std::string out = repr();
  // Frames of kind None also take this branch, since carries_state is true only for Carrying.
  if (!carries_state()) {
    out += "\n  NO SENSOR STATE — none was recorded for this frame.\n  Points are real; health, calibration, "
           "SDL "
           "and time-sync are not\n  available, and device identity and timestamps may be unset.";
    return out;
  }
  // The raw snapshot is decoded afresh here; the frame stores only raw bytes.
  const SensorState state = SensorState::from_raw(sensor_state_);
  out += "\n  " + state.device.repr();
  out += "\n  " + state.sdl.repr();
  out += "\n  " + host_state_.state().repr();
  return out;
}

} // namespace ostrel_types
