#include "kestin_pipeline/frame_assembler.hpp"

#include <algorithm>

#include "logging_utils/log.hpp"
#include "ostrel_support/json_config.hpp"

namespace kestin_pipeline {

using ostrel_types::HostStateRawV1;
using ostrel_types::SensorStateRawV1;
using ostrel_types::StateKind;

namespace {
constexpr std::string_view kLog = "kestin_pipeline::frame_assembler";
// Idle point buffers kept for reuse: enough for the frames an application
// typically holds at once (the one it works on, the next in its queue, one
// being recorded), few enough that the memory they keep stays small.
constexpr std::size_t kIdleBuffers = 4;
constexpr ostrel_support::JsonField<FrameAssemblerConfig> kFields[] = {
    ostrel_support::json_field<&FrameAssemblerConfig::diagnostic_mode>("diagnostic_mode"),
};
} // namespace

ostrel_support::Status read_json(const ostrel_support::Json &value, FrameAssemblerConfig &out,
                                 std::string_view path) {
  return ostrel_support::read_json_record(value, out, "FrameAssemblerConfig", kFields, path);
}

std::string debug_text(const FrameAssemblerConfig &config) {
  return ostrel_support::debug_record(config, "FrameAssemblerConfig", kFields);
}

FrameAssembler::FrameAssembler(bool diagnostic_mode,
                               std::shared_ptr<const ostrel_types::SharedTimeSyncState> time_sync)
    : diagnostic_mode_(diagnostic_mode), time_sync_(std::move(time_sync)),
      buffers_(ostrel_types::PointBufferPool::create(kIdleBuffers)) {
  reset_frame();
}

FrameAssembler::~FrameAssembler() {
  OSTREL_INFO(kLog, "FrameAssembler shutting down");
  OSTREL_INFO(kLog, "  Total frames assembled: {}", frames_published_);
  OSTREL_INFO(kLog, "  Total points assembled: {}", points_published_);
}

void FrameAssembler::reset_frame() {
  frame_ = ostrel_types::FrameParts{};
  frame_.state_kind = StateKind::Carrying;
  // A frame holds about as many points as the last one did; reserving that
  // much up front saves the vector's regrowth on every frame, and a buffer
  // a released frame gave back has its pages mapped already.
  frame_.points = buffers_->take(expected_points_);
}

bool FrameAssembler::process(PointsStreamMessage &message, std::vector<SubscriberSender> &subscribers) {
  if (std::holds_alternative<kestin_dsp::PeakPairBlock>(message)) {
    OSTREL_ERROR(kLog,
                 "FrameAssembler received unexpected PeakPairBlock — should have been converted upstream");
    return false;
  }
  if (auto *block = std::get_if<PointsBlock>(&message)) {
    if (!frame_open_) {
      frame_.sensor_state = current_state_;
      frame_.state_kind = StateKind::Carrying;
      frame_.timestamp_seconds =
          static_cast<std::int64_t>(std::min<std::uint64_t>(block->timestamp_secs, INT64_MAX));
      frame_.timestamp_nanoseconds = block->timestamp_nanos;
      frame_open_ = true;
    }
    const std::uint32_t timestamp = static_cast<std::uint32_t>(block->ramp_count) * kRampPeriodNs;
    for (const auto &p : block->points) {
      if (!diagnostic_mode_ && !p.is_valid()) continue;
      ostrel_types::PointDataV1 &out = frame_.points.emplace_back(p);
      out.timestamp_nanosecs = timestamp;
      out.user_data = 0;
    }
    return false;
  }
  if (auto *end = std::get_if<EndOfFrame>(&message)) {
    publish_frame(end->frame_index, end->dropped_ramps, subscribers);
    return true;
  }
  return false; // gaps carry nothing for the frame
}

void FrameAssembler::publish_frame(std::uint32_t frame_index, std::uint16_t dropped_ramps,
                                   std::vector<SubscriberSender> &subscribers) {
  if (!frame_open_) return;
  frame_.frame_index = frame_index;
  frame_.host_state.set_state_age_frames(HostStateRawV1::state_age(
      frame_index, static_cast<std::uint32_t>(frame_.sensor_state.total_frame_count)));
  frame_.host_state.set_dropped_ramps(dropped_ramps);
  if (time_sync_) frame_.host_state.set_time_sync(time_sync_->read());

  frames_published_ += 1;
  points_published_ += frame_.points.size();
  OSTREL_TRACE(kLog, "Frame {} assembled: {} points", frame_index, frame_.points.size());

  expected_points_ = std::max(expected_points_, frame_.points.size());
  auto frame = buffers_->share(std::move(frame_));
  reset_frame();
  frame_open_ = false;

  std::erase_if(subscribers, [&](SubscriberSender &s) { return !s.send(frame); });
}

void FrameAssembler::end_heartbeat_batch(const SensorStateRawV1 &last_heartbeat,
                                         std::vector<SubscriberSender> &subscribers) {
  // The same heartbeat again (the network delivered it twice) is no news:
  // it says nothing about point frames since the first.
  if (batch_heartbeat_ && last_heartbeat == *batch_heartbeat_) return;
  if (batch_heartbeat_ && frames_published_ == frames_at_batch_heartbeat_)
    publish_state_only_frame(*batch_heartbeat_, subscribers);
  batch_heartbeat_ = last_heartbeat;
  frames_at_batch_heartbeat_ = frames_published_;
}

void FrameAssembler::publish_state_only_frame(const SensorStateRawV1 &raw,
                                              std::vector<SubscriberSender> &subscribers) {
  if (frame_open_) {
    OSTREL_DEBUG(kLog, "State-only frame skipped: a frame is still accumulating");
    return;
  }
  frame_.sensor_state = raw;
  frame_.state_kind = StateKind::Carrying;
  frame_.timestamp_seconds = raw.dsp_timestamp.seconds();
  frame_.timestamp_nanoseconds = raw.dsp_timestamp.raw_nanoseconds();
  frame_open_ = true;
  publish_frame(static_cast<std::uint32_t>(raw.total_frame_count), 0, subscribers);
}

} // namespace kestin_pipeline
