#pragma once
// The points pipeline: one task that takes the receiver's batches and drives
// them through sequencer, combiner, spatial filter and frame assembler,
// keeping the sensor-state inputs of point generation current and
// publishing state-only frames while the sensor makes no point frames.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_dsp/mirror_velocity.hpp"
#include "kestin_dsp/point_generation.hpp"
#include "kestin_pipeline/frame_assembler.hpp"
#include "kestin_pipeline/peak_combiner.hpp"
#include "kestin_pipeline/peak_dump_tee.hpp"
#include "kestin_pipeline/peak_sequencer.hpp"
#include "kestin_pipeline/spatial_outlier_filter.hpp"
#include "kestin_pipeline/subscription.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_runtime/notifier.hpp"
#include "ostrel_runtime/stop_signal.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_pipeline {

// The latest heartbeat's raw snapshot, written by the pipeline and copied
// out by client queries.
class SharedRawState {
public:
  [[nodiscard]] ostrel_types::SensorStateRawV1 read() const {
    std::shared_lock lock(mutex_);
    return raw_;
  }
  void write(const ostrel_types::SensorStateRawV1 &raw) {
    std::unique_lock lock(mutex_);
    raw_ = raw;
    heartbeats_.fetch_add(1, std::memory_order_release);
  }
  // Heartbeats written so far: a sensor whose frame counter still reads 0
  // has been heard from all the same.
  [[nodiscard]] std::uint64_t heartbeats() const { return heartbeats_.load(std::memory_order_acquire); }

private:
  std::atomic<std::uint64_t> heartbeats_{0};
  mutable std::shared_mutex mutex_;
  ostrel_types::SensorStateRawV1 raw_ = ostrel_types::SensorStateRawV1::default_snapshot();
};

// Where the client deposits new subscribers; the pipeline adopts them at
// the next batch.
class SubscriberInbox {
public:
  void deposit(SubscriberSender sender) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(sender));
  }
  void drain_into(std::vector<SubscriberSender> &subscribers) {
    std::lock_guard lock(mutex_);
    for (auto &s : pending_) subscribers.push_back(std::move(s));
    pending_.clear();
  }

private:
  std::mutex mutex_;
  std::vector<SubscriberSender> pending_;
};

// Everything the pipeline shares with its owner.
struct PipelineShared {
  std::shared_ptr<SharedRawState> raw_state = std::make_shared<SharedRawState>();
  std::shared_ptr<SubscriberInbox> inbox = std::make_shared<SubscriberInbox>();
  // Signalled at frame ends and at heartbeats that follow no frame end, for
  // the client's control side; absent for observers.
  std::shared_ptr<ostrel_runtime::Notifier> frame_notify;
  // Signalled at every heartbeat: time sync measures right after one.
  std::shared_ptr<ostrel_runtime::Notifier> heartbeat_notify;
  std::shared_ptr<const ostrel_types::SharedTimeSyncState> time_sync; // absent for observers
  PeakDumpControl peak_dump;
};

struct PipelineConfig {
  kestin_dsp::DspParams params;
  kestin_dsp::PeakCombineConfig peak_combine;
  kestin_dsp::RdOutlierConfig rd_outlier;
  SpatialOutlierConfig spatial_filter;
  FrameAssemblerConfig frame_assembler;
};

class PointsPipeline {
public:
  PointsPipeline(const PipelineConfig &config, PipelineShared shared);
  PointsPipeline(const PointsPipeline &) = delete;
  PointsPipeline &operator=(const PointsPipeline &) = delete;

  // The task body: until the queue's sending side closes (or the task is
  // cancelled).
  asio::awaitable<ostrel_support::Status> run(std::shared_ptr<kestin_receiver::BatchQueue> input);
  // One batch through every stage, subscribers deposited since the last
  // batch included. The task body calls it per batch; a replay of recorded
  // batches calls it directly.
  void process_batch(kestin_receiver::Batch &&batch);

  [[nodiscard]] const FrameAssembler &assembler() const { return assembler_; }
  [[nodiscard]] const PeakSequencer &sequencer() const { return sequencer_; }

private:
  void on_heartbeat(const ostrel_types::SensorStateRawV1 &raw);
  void run_chain(const kestin_receiver::ReceiverMessage &message);

  kestin_dsp::DspParams params_;
  PipelineShared shared_;
  // Declared in pipeline order; destroyed in reverse, each logging its
  // shutdown lines.
  PeakSequencer sequencer_;
  PeakCombiner combiner_;
  SpatialOutlierFilter spatial_filter_;
  FrameAssembler assembler_;
  PeakDumpTee peak_dump_;

  std::optional<ostrel_types::SensorState> sensor_state_;
  std::optional<kestin_dsp::MirrorVelocityLut> mirror_lut_;
  std::optional<kestin_dsp::ScanSettings> lut_settings_;
  kestin_dsp::DopplerCalibrationPair doppler_pair_;
  std::vector<SubscriberSender> subscribers_;
  bool frame_ended_ = false;
};

// Spawns the pipeline as one task that also ends as soon as `stop` is
// triggered. The pipeline is destroyed (and its stages log their summaries)
// before the task ends.
[[nodiscard]] ostrel_runtime::Task spawn_pipeline_task(const asio::any_io_executor &executor,
                                                       std::unique_ptr<PointsPipeline> pipeline,
                                                       std::shared_ptr<kestin_receiver::BatchQueue> input,
                                                       std::shared_ptr<ostrel_runtime::StopSignal> stop);

} // namespace kestin_pipeline
