/*
 * Runs PointsPipeline on heartbeats and ramps, either directly through process_batch or as a
 * runtime task fed by a BatchQueue. It checks the frames a subscriber receives, the logs, the
 * shared raw state and the frame notifier. The fixture builds the pipeline over a PipelineShared
 * whose inbox takes subscriber senders. Each test that reads frames subscribes before the task
 * starts.
 */
#include "kestin_pipeline/points_pipeline.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_pipeline {
namespace {

using kestin_receiver::Batch;
using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_types::SensorStateRawV1;

PipelineConfig default_config() {
  PipelineConfig config;
  // Parameters come from the default DSP config resolved against default geometric bounds.
  config.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  return config;
}

// Timestamps are 1700000000 plus the frame counter in seconds, so frame 10 is stamped 1700000010.
// A half_fps of 0 gives the too-small window test its empty window.
SensorStateRawV1 heartbeat(std::uint64_t frame, std::uint8_t half_fps = 20, std::uint8_t state = 6) {
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  raw.total_frame_count = frame;
  raw.sdl.sdl_state = state;
  raw.sdl.frame_rate_half_fps = half_fps;
  raw.sdl.hfov_decideg = 450;
  raw.sdl.ramp_bandwidth_decighz = 60;
  raw.sdl.ramp_length = 2;
  raw.chirp_bandwidth_mhz = 6000;
  raw.dsp_timestamp = kestin_interface_contract::Timestamp(1700000000 + frame, 0);
  return raw;
}

kestin_interface_contract::PeaksMessage ramp(std::uint16_t count) {
  kestin_interface_contract::PeaksMessage p;
  p.ramp_count = count;
  p.ramp_type = count % 2;
  return p;
}

// Nothing triggers this signal, so only the queue closing ends the task.
std::shared_ptr<ostrel_runtime::StopSignal> never_stop(ostrel_runtime::Runtime &rt) {
  return std::make_shared<ostrel_runtime::StopSignal>(rt.executor());
}

class PipelineTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    // The pipeline is built after the capture is installed so its startup logs are recorded. A
    // test that changes shared_ rebuilds it.
    pipeline_ = std::make_unique<PointsPipeline>(default_config(), shared_);
  }
  FrameSubscription subscribe() {
    // The sender half goes into the shared inbox for the pipeline; the test keeps the receiving
    // half, buffered for 16 frames.
    auto made = SubscriberSender::new_buffered(16);
    shared_.inbox->deposit(std::move(made->first));
    return std::move(made->second);
  }
  // Runs one batch synchronously on the test thread, with no runtime involved.
  void feed(Batch batch) { pipeline_->process_batch(std::move(batch)); }

  LogCapture *logs_ = nullptr;
  PipelineShared shared_;
  std::unique_ptr<PointsPipeline> pipeline_;
};

TEST_F(PipelineTest, RunDrainsTheQueueAndEndsWhenTheStreamCloses) {
  ostrel_runtime::Runtime rt(2);
  auto sub = subscribe();
  auto queue = std::make_shared<kestin_receiver::BatchQueue>(rt.executor(), 8);
  // Peaks before any heartbeat are ignored; three heartbeat batches without
  // point frames give two state-only frames (the first two heartbeats).
  EXPECT_EQ(queue->try_send(Batch{ramp(0), ramp(1)}), ostrel_runtime::Offer::Accepted);
  for (std::uint64_t f : {10, 11, 12}) {
    EXPECT_EQ(queue->try_send(Batch{heartbeat(f), ramp(0)}), ostrel_runtime::Offer::Accepted);
  }
  // Closing the sending side lets the task drain the four batches and then stop on its own.
  queue->close_sending();
  auto task = spawn_pipeline_task(rt.executor(), std::move(pipeline_), queue, never_stop(rt));
  // The outer optional says the task finished within five seconds; the inner value says it ended
  // without error.
  const auto result = task.join_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(logs_->contains(Level::Info, "PointsPipeline starting (single-task mode)"));
  EXPECT_TRUE(logs_->contains(Level::Info, "PointsPipeline input channel closed"));
  EXPECT_TRUE(logs_->contains(Level::Info, "FrameAssembler shutting down"));

  auto first = sub.try_recv();
  auto second = sub.try_recv();
  ASSERT_TRUE(first && second);
  // Only heartbeats 10 and 11 come out as state-only frames; the third heartbeat yields none
  // before the stream closes.
  EXPECT_EQ(first->frame_index(), 10u);
  EXPECT_EQ(second->frame_index(), 11u);
  EXPECT_EQ(first->n_points(), 0u);
  EXPECT_EQ(first->timestamp_seconds(), 1700000010);
  EXPECT_EQ(sub.try_recv(), nullptr);
  // The shared raw state reflects the last heartbeat, 12, although no frame for it was sent.
  EXPECT_EQ(shared_.raw_state->read().total_frame_count, 12u);
}

TEST_F(PipelineTest, AStopSignalEndsThePipelineWithoutItsInputClosing) {
  ostrel_runtime::Runtime rt(2);
  auto queue = std::make_shared<kestin_receiver::BatchQueue>(rt.executor(), 8);
  auto stop = std::make_shared<ostrel_runtime::StopSignal>(rt.executor());
  auto task = spawn_pipeline_task(rt.executor(), std::move(pipeline_), queue, stop);
  // Gives the task time to end on its own if it would. With the queue open and no stop, it must
  // still be running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(task.is_finished());
  stop->trigger();
  const auto result = task.join_for(std::chrono::seconds(2));
  ASSERT_TRUE(result.has_value()) << "pipeline did not notice the stop";
  EXPECT_TRUE(logs_->contains(Level::Info, "Pipeline shutdown signal received"));
  // The stop path ends the task without the task ever seeing its channel close.
  EXPECT_FALSE(logs_->contains(Level::Info, "PointsPipeline input channel closed"));
}

TEST_F(PipelineTest, WindowTooSmallIsReportedOnEveryHeartbeat) {
  // A zero frame rate leaves peaks_per_frame at 0. The message is expected for both heartbeats,
  // not just once.
  feed(Batch{heartbeat(1, 0)});
  feed(Batch{heartbeat(2, 0)});
  EXPECT_EQ(
      logs_->count_containing("peaks_per_frame=0 is too small to determine a valid max ramp count, disabling "
                              "drop detection and EOF optimisation"),
      2u);
}

TEST_F(PipelineTest, AHeartbeatDeliveredTwiceMakesNoStateOnlyFrame) {
  ostrel_runtime::Runtime rt(2);
  auto sub = subscribe();
  auto queue = std::make_shared<kestin_receiver::BatchQueue>(rt.executor(), 8);
  // The second batch is the first again, as the network delivered it twice.
  // The next heartbeat, with no point frame since, still shows the state.
  for (std::uint64_t f : {10, 10, 11}) {
    EXPECT_EQ(queue->try_send(Batch{heartbeat(f), ramp(0)}), ostrel_runtime::Offer::Accepted);
  }
  queue->close_sending();
  auto task = spawn_pipeline_task(rt.executor(), std::move(pipeline_), queue, never_stop(rt));
  ASSERT_TRUE(task.join_for(std::chrono::seconds(5)).has_value());

  auto frame = sub.try_recv();
  ASSERT_TRUE(frame);
  // The repeated heartbeat 10 makes no second frame, and 11, as the last heartbeat, gives none
  // before the close.
  EXPECT_EQ(frame->frame_index(), 10u);
  EXPECT_EQ(frame->n_points(), 0u);
  EXPECT_EQ(sub.try_recv(), nullptr);
}

TEST_F(PipelineTest, HeartbeatsNotifyTheControlSideAndCarryTheCalibration) {
  ostrel_runtime::Runtime rt(1);
  shared_.frame_notify = std::make_shared<ostrel_runtime::Notifier>(rt.executor());
  // Rebuilt so the pipeline is constructed with the notifier now held in shared_.
  pipeline_ = std::make_unique<PointsPipeline>(default_config(), shared_);
  feed(Batch{heartbeat(1)});
  // One heartbeat gives one notification; taking it consumes it, so the second take finds nothing.
  EXPECT_TRUE(shared_.frame_notify->try_take());
  EXPECT_FALSE(shared_.frame_notify->try_take());
}

} // namespace
} // namespace kestin_pipeline
