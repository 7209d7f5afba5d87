#pragma once
// A running data path without the rest of a client: the data receiver and
// the points pipeline on a runtime, with frame subscriptions. Tools, tests,
// benchmarks and the demo use it to turn a live stream into frames.

#include <atomic>
#include <memory>
#include <optional>

#include "kestin_pipeline/points_pipeline.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_pipeline {

struct DataPathConfig {
  kestin_receiver::ReceiverConfig receiver;
  PipelineConfig pipeline;
};

class DataPath {
public:
  // Starts the pipeline task, then the receiver on `runtime`.
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<DataPath>>
  start(const DataPathConfig &config, ostrel_runtime::Runtime &runtime);
  // The same around state its owner keeps across runs (a client's snapshot,
  // subscribers, time-sync state, peak-dump control and notifiers). Missing
  // notifiers and stop signal are made here.
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<DataPath>>
  start(const DataPathConfig &config, ostrel_runtime::Runtime &runtime, PipelineShared shared,
        std::shared_ptr<ostrel_runtime::StopSignal> stop = nullptr);
  DataPath(const DataPath &) = delete;
  DataPath &operator=(const DataPath &) = delete;
  ~DataPath();

  // Subscriptions take effect at the pipeline's next batch.
  [[nodiscard]] ostrel_support::Result<FrameSubscription> subscribe_buffered(std::size_t capacity);
  [[nodiscard]] FrameSubscription subscribe_latest();

  [[nodiscard]] kestin_receiver::KestinReceiverDropsReport receiver_drops() const;
  [[nodiscard]] std::optional<udp_base::Endpoint> data_endpoint() const;
  [[nodiscard]] const PipelineShared &shared() const { return shared_; }
  // Triggering it ends the pipeline task at once (an OS shutdown request
  // does, for a client).
  [[nodiscard]] const std::shared_ptr<ostrel_runtime::StopSignal> &stop_signal() const { return stop_; }
  // False once the pipeline task has ended, for whatever reason.
  [[nodiscard]] bool pipeline_running() const {
    return pipeline_task_.valid() && !pipeline_task_.is_finished();
  }

  // Stops the receiver (which ends the stream) and waits for the pipeline
  // to finish. Safe to call twice.
  ostrel_support::Status stop();

private:
  DataPath() = default;

  PipelineShared shared_;
  std::shared_ptr<ostrel_runtime::StopSignal> stop_;
  std::optional<kestin_receiver::KestinReceiver> receiver_;
  ostrel_runtime::Task pipeline_task_;
  std::optional<kestin_receiver::KestinReceiverDropsReport> final_drops_;
};

} // namespace kestin_pipeline
