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
  DataPath(const DataPath &) = delete;
  DataPath &operator=(const DataPath &) = delete;
  ~DataPath();

  // Subscriptions take effect at the pipeline's next batch.
  [[nodiscard]] ostrel_support::Result<FrameSubscription> subscribe_buffered(std::size_t capacity);
  [[nodiscard]] FrameSubscription subscribe_latest();

  [[nodiscard]] kestin_receiver::KestinReceiverDropsReport receiver_drops() const;
  [[nodiscard]] std::optional<udp_base::Endpoint> data_endpoint() const;
  [[nodiscard]] const PipelineShared &shared() const { return shared_; }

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
