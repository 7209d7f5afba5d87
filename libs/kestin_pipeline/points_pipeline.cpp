/*
 * Drives each batch from the receiver queue through the sequencer, combiner, spatial filter and
 * assembler, message by message, feeding every output of one stage into the next in nested loops.
 * Heartbeats in a batch update the shared raw snapshot, the assembler's state, the sensor state
 * and the Doppler pair, and rebuild the mirror table when the scan settings change. Messages are
 * ignored until the first heartbeat has set the state. spawn_pipeline_task races run against the
 * stop signal and destroys the pipeline before the task returns.
 */
#include "kestin_pipeline/points_pipeline.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging_utils/log.hpp"

namespace kestin_pipeline {

using kestin_receiver::Batch;
using kestin_receiver::ReceiverMessage;
using ostrel_support::Status;
using ostrel_types::SensorStateRawV1;

namespace {

constexpr std::string_view kLog = "kestin_pipeline::points_pipeline";

// Compares the floats exactly, so any change in fps, hfov or centre, however small, counts as a
// new scan and rebuilds the mirror table.
bool same_scan(const kestin_dsp::ScanSettings &a, const kestin_dsp::ScanSettings &b) {
  return a.fps == b.fps && a.hfov_deg == b.hfov_deg && a.center_deg == b.center_deg;
}

} // namespace

PointsPipeline::PointsPipeline(const PipelineConfig &config, PipelineShared shared)
    : params_(config.params), shared_(std::move(shared)), combiner_(config.peak_combine, config.rd_outlier),
      spatial_filter_(config.spatial_filter, config.rd_outlier),
      assembler_(config.frame_assembler.diagnostic_mode, shared_.time_sync), peak_dump_(shared_.peak_dump) {}

asio::awaitable<Status> PointsPipeline::run(std::shared_ptr<kestin_receiver::BatchQueue> input) {
  OSTREL_INFO(kLog, "PointsPipeline starting (single-task mode)");
  for (;;) {
    auto batch = co_await input->receive();
    // An empty result means the queue closed or the task was cancelled, and both end the task with
    // a success status.
    if (!batch) {
      // Cancelled by the watcher: it says why; nothing more to say here.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled == asio::cancellation_type::none)
        OSTREL_INFO(kLog, "PointsPipeline input channel closed");
      co_return Status{};
    }
    process_batch(std::move(*batch));
  }
}

void PointsPipeline::on_heartbeat(const SensorStateRawV1 &raw) {
  shared_.raw_state->write(raw);
  assembler_.set_current_state(raw);
  auto state = ostrel_types::SensorState::from_raw(raw);
  const std::uint32_t w = state.peaks_per_frame;
  // These checks only warn: the heartbeat is still applied in full below. For example, w=1 or
  // w=70000 logs a warning, while w=2 or w=65536 passes silently.
  if (w < 2) {
    OSTREL_WARN(
        kLog,
        "peaks_per_frame={} is too small to determine a valid max ramp count, disabling drop detection and "
        "EOF optimisation",
        w);
  } else if (w > 65536) {
    OSTREL_WARN(kLog, "peaks_per_frame={} exceeds u16::MAX, disabling drop detection and EOF optimisation",
                w);
  }
  // The table depends only on the scan settings; a heartbeat that repeats
  // them (almost all of them) keeps the table it has.
  const auto scan = kestin_dsp::ScanSettings::from_state(state);
  if (!mirror_lut_ || !lut_settings_ || !same_scan(*lut_settings_, scan)) {
    mirror_lut_ = kestin_dsp::MirrorVelocityLut::build(scan);
    lut_settings_ = scan;
  }
  doppler_pair_ = kestin_dsp::DopplerCalibrationPair::from_calibration(state.calibration);
  sensor_state_ = state;
  if (shared_.heartbeat_notify) shared_.heartbeat_notify->notify();
  // run_chain sets frame_ended_ at an assembled frame end and this line clears it, so a heartbeat
  // notifies only if no frame ended since the last one. For example, H1, frame end, H2, H3
  // notifies at H1, at the frame end and at H3, but not at H2.
  if (!frame_ended_ && shared_.frame_notify) shared_.frame_notify->notify();
  frame_ended_ = false;
}

void PointsPipeline::run_chain(const ReceiverMessage &message) {
  StageOutput sequenced;
  // Dereferences sensor_state_ and mirror_lut_ without checking them, because process_batch calls
  // this only once both are set.
  sequencer_.process(message, *sensor_state_, params_.snr, sequenced);
  for (std::size_t i = 0; i < sequenced.size(); ++i) {
    StageOutput combined;
    combiner_.process(std::move(sequenced[i]), params_, *sensor_state_, *mirror_lut_, doppler_pair_,
                      combined);
    for (std::size_t j = 0; j < combined.size(); ++j) {
      StageOutput filtered;
      spatial_filter_.process(std::move(combined[j]), filtered);
      for (std::size_t k = 0; k < filtered.size(); ++k) {
        // A true return from the assembler marks a frame end, and only that return sets
        // frame_ended_ and fires the frame notifier.
        if (assembler_.process(filtered[k], subscribers_)) {
          frame_ended_ = true;
          if (shared_.frame_notify) shared_.frame_notify->notify();
        }
      }
    }
  }
}

void PointsPipeline::process_batch(Batch &&batch) {
  // New subscribers see this batch's frames, however the batches arrive.
  shared_.inbox->drain_into(subscribers_);
  peak_dump_.poll_control();
  peak_dump_.forward(batch);

  // Remembers the newest heartbeat, so that end_heartbeat_batch runs once per batch, after every
  // message, and only for batches that held one.
  const SensorStateRawV1 *last_heartbeat = nullptr;
  for (const auto &message : batch) {
    // The heartbeat is applied before the chain sees it, so the heartbeat message itself goes
    // through the chain under its own new state.
    if (const auto *raw = std::get_if<SensorStateRawV1>(&message)) {
      last_heartbeat = raw;
      on_heartbeat(*raw);
    }
    // Nothing is processed before the first heartbeat.
    if (sensor_state_ && mirror_lut_) run_chain(message);
  }

  if (last_heartbeat != nullptr) assembler_.end_heartbeat_batch(*last_heartbeat, subscribers_);
}

ostrel_runtime::Task spawn_pipeline_task(const asio::any_io_executor &executor,
                                         std::unique_ptr<PointsPipeline> pipeline,
                                         std::shared_ptr<kestin_receiver::BatchQueue> input,
                                         std::shared_ptr<ostrel_runtime::StopSignal> stop) {
  // Keeping the unique_ptr behind a shared_ptr lets the lambda capture it by copy and still
  // destroy the pipeline explicitly with reset before the task returns.
  auto state = std::make_shared<std::unique_ptr<PointsPipeline>>(std::move(pipeline));
  return ostrel_runtime::Task::spawn(
      executor, "pipeline",
      [state, input = std::move(input), stop = std::move(stop)]() -> asio::awaitable<Status> {
        using namespace asio::experimental::awaitable_operators;
        // Named first: g++ 12 mishandles temporaries inside co_await.
        auto running = (*state)->run(input);
        auto stopping = stop->wait();
        // The first operand to finish wins and the other is cancelled. Index 0 holds run's status
        // and index 1 means the stop signal fired.
        auto winner = co_await (std::move(running) || std::move(stopping));
        Status result;
        // Stopping counts as success, as does a closed queue. Only a failed run status becomes the
        // task's error.
        if (winner.index() == 1) {
          OSTREL_INFO(kLog, "Pipeline shutdown signal received");
        } else if (!std::get<0>(winner)) {
          OSTREL_ERROR(kLog, "Pipeline error: {}", std::get<0>(winner).error());
          result = std::unexpected(std::get<0>(winner).error());
        }
        // The stages log their summaries as the pipeline goes.
        state->reset();
        co_return result;
      });
}

} // namespace kestin_pipeline
