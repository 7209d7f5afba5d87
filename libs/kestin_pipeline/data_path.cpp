/*
 * Builds and tears down a running receiver-plus-pipeline pair. start links the receiver task and a
 * pipeline task through a bounded batch queue, and both watch one stop signal. If the receiver
 * cannot start, the half-built path is stopped before the error is returned. Subscriptions reach
 * the pipeline through the shared inbox. stop triggers the signal, keeps the receiver's final drop
 * counts, then joins the pipeline task, and the destructor calls it.
 */
#include "kestin_pipeline/data_path.hpp"

#include <chrono>

namespace kestin_pipeline {

ostrel_support::Result<std::unique_ptr<DataPath>> DataPath::start(const DataPathConfig &config,
                                                                  ostrel_runtime::Runtime &runtime) {
  PipelineShared shared;
  // This overload makes only the frame notifier; the other overload adds the heartbeat notifier
  // and the stop signal when they are missing.
  shared.frame_notify = std::make_shared<ostrel_runtime::Notifier>(runtime.executor());
  return start(config, runtime, std::move(shared));
}

ostrel_support::Result<std::unique_ptr<DataPath>>
DataPath::start(const DataPathConfig &config, ostrel_runtime::Runtime &runtime, PipelineShared shared,
                std::shared_ptr<ostrel_runtime::StopSignal> stop) {
  auto receiver = kestin_receiver::KestinReceiver::create(config.receiver);
  if (!receiver) return ostrel_support::propagate(receiver, "starting the data path");

  std::unique_ptr<DataPath> path(new DataPath());
  path->shared_ = std::move(shared);
  if (!path->shared_.heartbeat_notify) {
    path->shared_.heartbeat_notify = std::make_shared<ostrel_runtime::Notifier>(runtime.executor());
  }
  path->stop_ = stop ? std::move(stop) : std::make_shared<ostrel_runtime::StopSignal>(runtime.executor());
  auto queue =
      std::make_shared<kestin_receiver::BatchQueue>(runtime.executor(), config.receiver.channel_capacity);
  auto pipeline = std::make_unique<PointsPipeline>(config.pipeline, path->shared_);
  // The pipeline task is already running here, so a receiver that then fails to start must have it
  // stopped.
  path->pipeline_task_ = spawn_pipeline_task(runtime.executor(), std::move(pipeline), queue, path->stop_);

  path->receiver_.emplace(std::move(*receiver));
  if (auto started = path->receiver_->start_receiver_task(runtime.executor(), queue); !started) {
    path->receiver_.reset(); // never ran: nothing to report
    (void)path->stop();
    return ostrel_support::propagate(started, "starting the data path");
  }
  return path;
}

DataPath::~DataPath() { (void)stop(); }

ostrel_support::Result<FrameSubscription> DataPath::subscribe_buffered(std::size_t capacity) {
  auto made = SubscriberSender::new_buffered(capacity);
  if (!made) return std::unexpected(std::move(made.error()));
  shared_.inbox->deposit(std::move(made->first));
  return std::move(made->second);
}

FrameSubscription DataPath::subscribe_latest() {
  auto [sender, subscription] = SubscriberSender::new_latest();
  shared_.inbox->deposit(std::move(sender));
  return std::move(subscription);
}

kestin_receiver::KestinReceiverDropsReport DataPath::receiver_drops() const {
  if (receiver_) return receiver_->generate_drops_report();
  // After stop this is the report saved then; with no receiver ever, an empty default report.
  return final_drops_.value_or(kestin_receiver::KestinReceiverDropsReport{});
}

std::optional<udp_base::Endpoint> DataPath::data_endpoint() const {
  return receiver_ ? receiver_->local_endpoint() : std::nullopt;
}

ostrel_support::Status DataPath::stop() {
  if (stop_) stop_->trigger();
  if (receiver_) {
    // Taken before the reset so receiver_drops still answers after stop.
    final_drops_ = receiver_->generate_drops_report();
    receiver_.reset(); // logs its summary; closes the stream
  }
  // A second call finds the task cleared and returns success.
  if (!pipeline_task_.valid()) return {};
  // Waits at most five seconds; on timeout the task is aborted and then joined without a limit.
  auto result = pipeline_task_.join_for(std::chrono::seconds(5));
  if (!result) {
    pipeline_task_.abort();
    result = pipeline_task_.join();
  }
  pipeline_task_ = {};
  return *result;
}

} // namespace kestin_pipeline
