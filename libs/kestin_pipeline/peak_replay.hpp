#pragma once
// The points pipeline without a network: recorded receiver batches go
// through the very stages a live stream goes through (sequencer, combiner,
// spatial filter, frame assembler), and the frames they complete come back
// to the caller, in order, on the caller's thread.
//
//   kestin_pipeline::PeakReplay replay(config);
//   for (auto &batch : recorded) for (auto &frame : replay.process(std::move(batch))) use(frame);
//
// Frames equal the live ones when the batches are those the live pipeline
// took, in the same order: a heartbeat's batch is the heartbeat and its
// embedded ramp, as the receiver hands them on. Frames carry no time-sync
// figures (there is no sensor to measure against).

#include <cstdint>
#include <memory>
#include <vector>

#include "kestin_pipeline/peak_sequencer.hpp"
#include "kestin_pipeline/points_pipeline.hpp"
#include "kestin_pipeline/subscription.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_types/frame.hpp"

namespace kestin_pipeline {

class PeakReplay {
public:
  // `config` as a live data path would take it (resolved DSP parameters,
  // validated filter settings).
  explicit PeakReplay(const PipelineConfig &config);
  PeakReplay(const PeakReplay &) = delete;
  PeakReplay &operator=(const PeakReplay &) = delete;
  // The stages log their summaries as for a live pipeline.
  ~PeakReplay();

  // One batch as the receiver handed it on; returns the frames it
  // completed (point frames and state-only frames), oldest first. Nothing
  // is processed before the first heartbeat, as live.
  [[nodiscard]] std::vector<ostrel_types::FramePtr> process(kestin_receiver::Batch batch);

  // Frames handed out so far.
  [[nodiscard]] std::uint64_t frames() const { return frames_; }
  // What the sequencer saw: ramps received, lost, repeated.
  [[nodiscard]] PeakSequencerDropsReport drops_report() const {
    return pipeline_->sequencer().drops_report();
  }
  // Whether a frame has points waiting for an end the batches have not
  // brought yet.
  [[nodiscard]] bool frame_open() const { return pipeline_->assembler().frame_open(); }

private:
  // No notifiers, no time sync, no tee: nobody else listens.
  PipelineShared shared_;
  FrameSubscription subscription_;
  std::unique_ptr<PointsPipeline> pipeline_;
  std::uint64_t frames_ = 0;
};

} // namespace kestin_pipeline
