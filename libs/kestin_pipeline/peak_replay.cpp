#include "kestin_pipeline/peak_replay.hpp"

#include <limits>
#include <utility>

namespace kestin_pipeline {

namespace {

// The subscription is emptied after every batch, so it never holds more
// than one batch's frames: it is given no limit, and none is ever dropped.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A subscription the pipeline adopts at its first batch.
FrameSubscription subscribe(const PipelineShared &shared) {
  auto made = SubscriberSender::new_buffered(kUnbounded);
  // Only a zero capacity is refused.
  shared.inbox->deposit(std::move(made->first));
  return std::move(made->second);
}

} // namespace

PeakReplay::PeakReplay(const PipelineConfig &config)
    : subscription_(subscribe(shared_)), pipeline_(std::make_unique<PointsPipeline>(config, shared_)) {}

PeakReplay::~PeakReplay() = default;

std::vector<ostrel_types::FramePtr> PeakReplay::process(kestin_receiver::Batch batch) {
  pipeline_->process_batch(std::move(batch));
  std::vector<ostrel_types::FramePtr> out;
  while (auto frame = subscription_.try_recv()) out.push_back(std::move(frame));
  frames_ += out.size();
  return out;
}

} // namespace kestin_pipeline
