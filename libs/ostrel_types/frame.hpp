#pragma once
// A point-cloud frame: points, frame-start time, device frame counter, the
// sensor-state snapshot it was assembled under and the host's context.
//
// Frames are immutable values shared by reference counting (`FramePtr`);
// every editing operation returns a new frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel_support/error.hpp"
#include "ostrel_types/host_state.hpp"
#include "ostrel_types/point.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace ostrel_types {

enum class StateKind : std::uint8_t {
  None = 0,      // the C meta record's default: no state
  Carrying = 1,  // live or synthetic: sensor and host state present
  Stateless = 2, // points that arrived without a heartbeat
};

class OstrelFrame;
using FramePtr = std::shared_ptr<const OstrelFrame>;

// Every field of a frame, for producers that set all of them (the frame
// assembler, playback, the C interface).
struct FrameParts {
  std::vector<PointDataV1> points;
  std::int64_t timestamp_seconds = 0;
  std::uint32_t timestamp_nanoseconds = 0;
  std::uint32_t frame_index = 0;
  SensorStateRawV1 sensor_state = SensorStateRawV1::default_snapshot();
  StateKind state_kind = StateKind::Stateless;
  HostStateRawV1 host_state;
};

class OstrelFrame {
public:
  // An empty frame that declares no state.
  OstrelFrame();
  explicit OstrelFrame(FrameParts parts);

  // Generated data that records and replays like a real log. The identity
  // must be a simulator or Unknown; the timestamp must lie in the epoch.
  [[nodiscard]] static ostrel_support::Result<OstrelFrame>
  synthetic(std::int64_t timestamp_seconds, std::uint32_t timestamp_nanoseconds, std::uint32_t frame_index,
            ProductId source, std::vector<PointDataV1> points);

  // Points that arrived without the sensor's heartbeat. Never fails:
  // negative seconds become 0 and nanoseconds clamp to 999 999 999.
  [[nodiscard]] static OstrelFrame
  stateless(std::vector<PointDataV1> points, ProductId source = ProductId::Unknown,
            std::uint32_t serial_number = 0, std::int64_t timestamp_seconds = 0,
            std::uint32_t timestamp_nanoseconds = 0, std::uint32_t frame_index = 0);

  // A copy whose SDL readback says the sensor applied `sdl`. Not put through
  // send-time checks: a scene may declare what a real sensor would refuse.
  [[nodiscard]] ostrel_support::Result<OstrelFrame>
  with_sdl(const kestin_interface_contract::SdlCommand &sdl) const;
  // A copy with other points; everything else carries over.
  [[nodiscard]] OstrelFrame with_points(std::vector<PointDataV1> points) const;

  [[nodiscard]] std::span<const PointDataV1> points() const { return points_; }
  [[nodiscard]] std::int64_t timestamp_seconds() const { return timestamp_seconds_; }
  [[nodiscard]] std::uint32_t timestamp_nanoseconds() const { return timestamp_nanoseconds_; }
  [[nodiscard]] std::uint32_t frame_index() const { return frame_index_; }
  [[nodiscard]] const SensorStateRawV1 &sensor_state_raw() const { return sensor_state_; }
  [[nodiscard]] StateKind state_kind() const { return state_kind_; }
  [[nodiscard]] const HostStateRawV1 &host_state_raw() const { return host_state_; }
  [[nodiscard]] bool carries_state() const { return state_kind_ == StateKind::Carrying; }

  // Derived anew on each call; nothing for a frame without state.
  [[nodiscard]] std::optional<SensorState> sensor_state() const;
  [[nodiscard]] std::optional<HostState> host_state() const;

  [[nodiscard]] std::string device_id() const;
  [[nodiscard]] std::size_t n_points() const { return points_.size(); }
  [[nodiscard]] std::size_t n_valid_points() const { return n_valid_points_; }
  // Seconds since the epoch as a double.
  [[nodiscard]] double timestamp() const;

  // "OstrelFrame(frame_index=..., n_points=..., ...)"
  [[nodiscard]] std::string repr() const;
  // The repr line followed by device, SDL and host state, or a notice that
  // none was recorded.
  [[nodiscard]] std::string describe() const;

  [[nodiscard]] FrameParts parts() const;

private:
  friend class PointBufferPool; // takes the points back from a frame it made

  std::vector<PointDataV1> points_;
  std::int64_t timestamp_seconds_ = 0;
  std::uint32_t timestamp_nanoseconds_ = 0;
  std::uint32_t frame_index_ = 0;
  SensorStateRawV1 sensor_state_ = SensorStateRawV1::default_snapshot();
  StateKind state_kind_ = StateKind::Stateless;
  HostStateRawV1 host_state_;
  std::size_t n_valid_points_ = 0; // frames never change, so count once
};

// Makes a snapshot's SDL readback say the sensor applied `sdl` (status
// Applied); a simulator's chirp bandwidth follows the commanded bandwidth.
void apply_sdl_readback(SensorStateRawV1 &snapshot, const kestin_interface_contract::SdlCommand &sdl);

// The chirp bandwidth a simulator reports for a bandwidth code: code x 0.1
// GHz in MHz, saturating at 65535.
[[nodiscard]] std::uint16_t simulated_chirp_bandwidth_mhz(std::uint8_t bandwidth_code);

} // namespace ostrel_types
