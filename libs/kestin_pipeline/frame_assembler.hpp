#pragma once
// The last pipeline stage: collects the points of a frame, stamps it with the
// sensor state and the host's context, and publishes it to every subscriber.
//
// A frame opens with the first point block after the previous publication
// and closes at the next frame end. Normally only valid points enter a
// frame; in diagnostic mode every point does, with its drop reason.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestin_pipeline/points_stream.hpp"
#include "kestin_pipeline/subscription.hpp"
#include "ostrel_types/frame.hpp"
#include "ostrel_types/point_buffer_pool.hpp"
#include "ostrel_types/time_sync.hpp"

namespace kestin_pipeline {

struct FrameAssemblerConfig {
  // Diagnostic capture: include invalid points (with their drop reason) in
  // frames.
  bool diagnostic_mode = false;
};

// JSON form (key "frame_assembler" of the client configuration).
ostrel_support::Status read_json(const nlohmann::ordered_json &value, FrameAssemblerConfig &out,
                                 std::string_view path);
std::string debug_text(const FrameAssemblerConfig &config);

// 16.384 us per ramp, the spacing of point timestamps within a frame.
inline constexpr std::uint32_t kRampPeriodNs = 16384;

class FrameAssembler {
public:
  // `time_sync` is absent for observer-only clients.
  FrameAssembler(bool diagnostic_mode, std::shared_ptr<const ostrel_types::SharedTimeSyncState> time_sync);
  FrameAssembler(const FrameAssembler &) = delete;
  FrameAssembler &operator=(const FrameAssembler &) = delete;
  // Logs the frame and point totals.
  ~FrameAssembler();

  // The latest heartbeat's snapshot, stamped into frames opened from now on.
  void set_current_state(const ostrel_types::SensorStateRawV1 &raw) { current_state_ = raw; }

  // True when the message was a frame end (whether or not a frame went out).
  bool process(PointsStreamMessage &message, std::vector<SubscriberSender> &subscribers);
  void publish_frame(std::uint32_t frame_index, std::uint16_t dropped_ramps,
                     std::vector<SubscriberSender> &subscribers);
  // Called after every batch that held a heartbeat, with its last one. When
  // no point frame went out since the previous such batch, that batch's
  // heartbeat goes out as a state-only frame, so the application still sees
  // the sensor's state while no points flow.
  void end_heartbeat_batch(const ostrel_types::SensorStateRawV1 &last_heartbeat,
                           std::vector<SubscriberSender> &subscribers);
  // A frame without points carrying a heartbeat, unless a frame is open.
  void publish_state_only_frame(const ostrel_types::SensorStateRawV1 &raw,
                                std::vector<SubscriberSender> &subscribers);

  [[nodiscard]] std::uint64_t frames_published() const { return frames_published_; }
  [[nodiscard]] std::uint64_t points_published() const { return points_published_; }
  [[nodiscard]] bool frame_open() const { return frame_open_; }

private:
  void reset_frame();

  bool diagnostic_mode_;
  std::shared_ptr<const ostrel_types::SharedTimeSyncState> time_sync_;
  ostrel_types::SensorStateRawV1 current_state_ = ostrel_types::SensorStateRawV1::default_snapshot();
  ostrel_types::FrameParts frame_;
  bool frame_open_ = false;
  std::uint64_t frames_published_ = 0;
  std::uint64_t points_published_ = 0;
  std::size_t expected_points_ = 0; // capacity hint from the previous frame
  // Frames give their point buffers back here once every subscriber let go.
  std::shared_ptr<ostrel_types::PointBufferPool> buffers_;
  // The last heartbeat end_heartbeat_batch saw, and the frame count then.
  std::optional<ostrel_types::SensorStateRawV1> batch_heartbeat_;
  std::uint64_t frames_at_batch_heartbeat_ = 0;
};

} // namespace kestin_pipeline
