/*
 * Writes a device's default whitening mask to the sensor and can then refine it over rounds from
 * measured noise. Each round commands the sensor into PointCloud, waits kSettleTime, captures peak
 * records through a queue installed as a peak-dump sink, refines the channels not yet converged,
 * returns the sensor to Idle and writes every mask back. SDL commands go through SdlAccess, which
 * takes a shared mutex for each call. A CalibrationClaim keeps a shared atomic flag set for the
 * length of a job and clears it once the job is done. When refinement fails, the sensor is moved
 * back to Idle before the error is returned.
 */
#include "kestin_client/background_noise.hpp"

#include <algorithm>
#include <variant>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kestin_calibration/refine.hpp"
#include "logging_utils/log.hpp"

namespace kestin_client {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;
using kestin_pipeline::SharedRawState;
using kestin_register_io::RegisterIoHandle;
using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;
using ostrel_support::Status;
using ostrel_types::SdlStatus;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "kestin_client::background_noise";

// The scan the sensor runs while it is calibrated: the power-on default's
// swept field at 10 fps.
constexpr float kCalibrationFps = 10.0f;
constexpr float kCalibrationHfovDeg = 45.0f;
constexpr float kCalibrationCenterDeg = 0.0f;
constexpr float kCalibrationBandwidthGhz = 6.0f;

// Suspends the coroutine on a timer instead of blocking the executor's thread; with use_awaitable,
// an aborted wait comes back as an exception.
asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Withdraws the capture's sink however the capture ends: the tee lets go of
// an adopted sink only when its receiving side closes.
class SinkRelease {
public:
  // The destructor and release share one path, and a second call does nothing because sink_ is
  // reset on the first.
  SinkRelease(kestin_pipeline::PeakDumpControl control, kestin_pipeline::PeakDumpSink sink)
      : control_(std::move(control)), sink_(std::move(sink)) {}
  SinkRelease(const SinkRelease &) = delete;
  SinkRelease &operator=(const SinkRelease &) = delete;
  ~SinkRelease() { release(); }

  // The control is cleared first, then the receiving side is closed, which per the class comment
  // is what makes the tee drop the sink.
  void release() {
    if (!sink_) return;
    control_.clear();
    sink_->close_receiving();
    sink_.reset();
  }

private:
  kestin_pipeline::PeakDumpControl control_;
  kestin_pipeline::PeakDumpSink sink_;
};

// Adds every peaks message of a batch to the channels; heartbeats carry no
// noise of their own (their embedded ramp arrives as a peaks message).
void tally(const kestin_receiver::Batch &batch, CapturedPeaks &peaks, std::uint64_t &total) {
  for (const auto &message : batch) {
    const auto *ramp = std::get_if<kestin_interface_contract::PeaksMessage>(&message);
    // Messages of any other kind add nothing.
    if (ramp == nullptr) continue;
    for (std::size_t c = 0; c < kNoiseChannels; ++c) {
      // Copied out first: the records are packed, so a reference to a
      // field (push_back takes one) would be misaligned.
      const std::uint16_t bin = ramp->peaks[c].bin;
      const std::uint32_t magnitude = ramp->peaks[c].mag_peak;
      const std::uint32_t noise = ramp->peaks[c].noise;
      peaks[c].bins.push_back(bin);
      peaks[c].magnitudes.push_back(magnitude);
      // max_noise only ever rises; it keeps the largest noise value seen for the channel across
      // the whole capture.
      peaks[c].max_noise = std::max(peaks[c].max_noise, noise);
    }
    // Each peaks message gives one record per channel, so a batch of three peaks messages adds 3 *
    // kNoiseChannels to total.
    total += kNoiseChannels;
  }
}

enum class Wake { Ready, Deadline, Cancelled };

// Waits for the next batch, but not past `deadline`.
asio::awaitable<Wake> wait_for_batch(kestin_receiver::BatchQueue &queue, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is set to the absolute deadline, so repeated waits never stretch the capture past
  // it.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Named first: g++ 12 ends temporaries inside co_await too early.
  auto ready = queue.wait_ready();
  auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // The || operator races the two waits and cancels the loser; index 0 of the result means the
  // queue finished first.
  const auto woke = co_await (std::move(ready) || std::move(expired));
  // A false readiness result from the queue is treated as a cancelled capture.
  if (woke.index() == 0) co_return std::get<0>(woke) ? Wake::Ready : Wake::Cancelled;
  const auto [ec] = std::get<1>(woke);
  // operation_aborted here means the timer was cancelled from outside, since a queue win is
  // handled above; any other outcome is the deadline passing.
  co_return ec == asio::error::operation_aborted ? Wake::Cancelled : Wake::Deadline;
}

// Every target uses the same calibration scan. If configure rejects the settings, its error is
// returned unchanged.
Result<SdlCommand> calibration_command(SdlState target) {
  SdlCommand command;
  if (auto configured =
          command.configure(target, SdlRampLength::V16_384us, kCalibrationFps, kCalibrationHfovDeg,
                            kCalibrationCenterDeg, kCalibrationBandwidthGhz);
      !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return command;
}

// One command to its outcome: Applied, or the status that ended it.
asio::awaitable<SdlStatus> follow_command(const SdlAccess &sdl, const SharedRawState &raw_state,
                                          const SdlCommand &command) {
  // There is no timeout here: the loop polls with a fresh snapshot every kSdlPollInterval until
  // the status leaves Pending.
  SdlStatus status = sdl.send_orchestrated(command, current_state(raw_state).last_heartbeat_frame);
  while (status == SdlStatus::Pending) {
    co_await sleep_for(kSdlPollInterval);
    status = sdl.poll(current_state(raw_state));
  }
  co_return status;
}

// A channel's converged flag never goes back to false, because refine_channels skips channels that
// have already converged.
struct RefineState {
  ChannelMasks masks;
  std::array<bool, kNoiseChannels> converged{};

  [[nodiscard]] std::size_t converged_count() const {
    return static_cast<std::size_t>(std::count(converged.begin(), converged.end(), true));
  }
  [[nodiscard]] bool all_converged() const { return converged_count() == kNoiseChannels; }
};

// Refines every channel that has not converged yet from one capture.
void refine_channels(RefineState &state, const CapturedPeaks &captured, std::uint32_t iteration) {
  for (std::size_t c = 0; c < kNoiseChannels; ++c) {
    if (state.converged[c]) continue;
    const ChannelPeaks &peaks = captured[c];
    if (peaks.bins.empty() || peaks.max_noise < kMinUsableNoise) {
      OSTREL_WARN(kLog,
                  "background-noise refine iter {}: channel {} has no usable noise floor (peaks={}, "
                  "max_noise={}); skipping — is the window covered?",
                  iteration, c, peaks.bins.size(), peaks.max_noise);
      continue;
    }
    // Each byte becomes weight * byte >> 8 with weight at most 255, so a round never raises a
    // byte; for example, 255 at full weight becomes 254.
    auto refined = kestin_calibration::refine::refine_channel(state.masks[c], peaks.bins, peaks.magnitudes,
                                                              peaks.max_noise);
    state.masks[c] = std::move(refined.mask);
    state.converged[c] = refined.converged;
  }
}

// One round: stream, settle, capture, refine, back to Idle, write.
asio::awaitable<Status> refine_iteration(const RefineJob &job, RefineState &state, std::uint32_t iteration) {
  // A failure here returns without restoring Idle; run_refine_background_noise does that.
  if (auto streaming = co_await transition_to(job.sdl, job.raw_state, SdlState::PointCloud); !streaming)
    co_return streaming;
  co_await sleep_for(kSettleTime);
  auto captured = co_await capture_channel_peaks(job.peak_dump);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  refine_channels(state, *captured, iteration);
  // The write happens only once the sensor is back in Idle, and it covers every channel, converged
  // ones included.
  if (auto idle = co_await transition_to(job.sdl, job.raw_state, SdlState::Idle); !idle) co_return idle;
  co_return co_await write_mask(job.registers, state.masks);
}

} // namespace

// Only reserves space for the vectors; max_noise keeps its default.
ChannelPeaks ChannelPeaks::with_capacity(std::size_t n) {
  ChannelPeaks peaks;
  peaks.bins.reserve(n);
  peaks.magnitudes.reserve(n);
  return peaks;
}

// The exchange from false to true succeeds for only one caller while the flag stays set; a null
// flag gives none.
std::optional<CalibrationClaim> CalibrationClaim::try_claim(std::shared_ptr<std::atomic<bool>> flag) {
  if (!flag) return std::nullopt;
  bool expected = false;
  if (!flag->compare_exchange_strong(expected, true)) return std::nullopt;
  return CalibrationClaim(std::move(flag));
}

// The claim already held is released first, so assigning over a live claim cannot leave its flag
// set; other is left holding no flag.
CalibrationClaim &CalibrationClaim::operator=(CalibrationClaim &&other) noexcept {
  if (this != &other) {
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

// Resetting flag_ makes any later release do nothing.
void CalibrationClaim::release() {
  if (flag_) flag_->store(false);
  flag_.reset();
}

// Locks the same mutex as poll, so the two calls never overlap on the manager.
SdlStatus SdlAccess::send_orchestrated(const SdlCommand &command, std::uint64_t current_frame) const {
  std::lock_guard lock(*mutex);
  return manager->send_orchestrated(command, current_frame);
}

SdlStatus SdlAccess::poll(const ostrel_types::SensorStateRawV1 &snapshot) const {
  std::lock_guard lock(*mutex);
  return manager->poll(snapshot);
}

ostrel_types::SensorStateRawV1 current_state(const SharedRawState &raw_state) { return raw_state.read(); }

// Masks are taken by value so that each channel's vector can be moved into its write. The loop
// stops at the first failing channel, and the channels before it stay written.
asio::awaitable<Status> write_mask(RegisterIoHandle registers, ChannelMasks masks) {
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const auto region = kestin_calibration::whitening_ram(i);
    if (!region) co_return failf("no mask RAM for channel {}", i);
    auto written = co_await registers.ram_write_bulk(*region, std::move(masks[i]), true);
    if (!written) co_return ostrel_support::propagate(written, fmt::format("writing mask channel {}", i));
  }
  co_return Status{};
}

// Copies each channel's 4096 weights out of the read-only view. The copies go to write_mask and
// are also returned, to serve as the starting masks for refinement.
asio::awaitable<Result<ChannelMasks>>
write_default_mask(RegisterIoHandle registers, kestin_calibration::WhitenMask mask, std::string identifier) {
  ChannelMasks masks;
  masks.reserve(kNoiseChannels);
  for (std::size_t c = 0; c < kNoiseChannels; ++c) {
    const auto channel = mask.channel(c);
    masks.emplace_back(channel.begin(), channel.end());
  }
  OSTREL_INFO(kLog, "Writing default background-noise mask for box {} ({} channels)", identifier,
              kNoiseChannels);
  if (auto written = co_await write_mask(std::move(registers), masks); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return masks;
}

asio::awaitable<Status> transition_to(SdlAccess sdl, std::shared_ptr<const SharedRawState> raw_state,
                                      SdlState target) {
  // Builds a new command on each attempt, up to kTransitionAttempts. A configure error returns at
  // once with no retry.
  for (unsigned attempt = 1; attempt <= kTransitionAttempts; ++attempt) {
    auto command = calibration_command(target);
    if (!command) co_return std::unexpected(std::move(command.error()));
    const SdlStatus status = co_await follow_command(sdl, *raw_state, *command);
    if (status == SdlStatus::Applied) co_return Status{};
    OSTREL_WARN(kLog, "SDL transition to {} failed (attempt {}/{}): {}", target, attempt, kTransitionAttempts,
                ostrel_types::name(status));
  }
  co_return failf("SDL transition to {} failed after {} attempts", target, kTransitionAttempts);
}

// The sink is released explicitly before the results are checked, so the tee stops feeding the
// queue; the guard also releases it on an exception.
asio::awaitable<Result<CapturedPeaks>> capture_channel_peaks(kestin_pipeline::PeakDumpControl control) {
  auto queue = std::make_shared<kestin_receiver::BatchQueue>(co_await asio::this_coro::executor,
                                                             kestin_pipeline::kPeakDumpSinkCapacity);
  control.install(queue);
  SinkRelease sink(control, queue);

  CapturedPeaks peaks;
  for (auto &channel : peaks) channel = ChannelPeaks::with_capacity(kCaptureRampsPerChannel);
  std::uint64_t total = 0;
  const auto deadline = Clock::now() + kCaptureDeadline;
  bool cancelled = false;
  // Batches that are already waiting are drained before any wait. The loop ends at the record
  // target, at the deadline, when the queue is finished, or on cancellation.
  while (total < kCaptureRecordTarget && Clock::now() < deadline) {
    if (auto batch = queue->try_receive()) {
      tally(*batch, peaks, total);
      continue;
    }
    if (queue->is_finished()) break;
    const Wake wake = co_await wait_for_batch(*queue, deadline);
    if (wake == Wake::Ready) continue;
    cancelled = wake == Wake::Cancelled;
    break;
  }
  sink.release();
  if (cancelled) co_return fail("background-noise capture cancelled");
  // Cancellation is reported first, so a cancelled capture fails even when it gathered enough
  // records.
  if (total < kCaptureMinRecords) {
    co_return failf("background-noise capture collected only {} peak(s) (need at least {}); is the sensor "
                    "streaming and the calibration window covered?",
                    total, kCaptureMinRecords);
  }
  co_return peaks;
}

asio::awaitable<Result<std::string>> refine_loop(const RefineJob &job, ChannelMasks masks) {
  const std::uint32_t iterations = job.iterations.value_or(kDefaultRefineIterations);
  // No channel starts converged, so the first round refines all of them.
  RefineState state{.masks = std::move(masks), .converged = {}};
  for (std::uint32_t i = 1; i <= iterations; ++i) {
    if (auto done = co_await refine_iteration(job, state, i); !done)
      co_return std::unexpected(std::move(done.error()));
    OSTREL_INFO(kLog, "background-noise refine iter {}/{}: {}/{} channels converged", i, iterations,
                state.converged_count(), kNoiseChannels);
    // If the loop ends early, its summary gives the round count; for example, with five allowed
    // and full convergence after round two it reports 2. Ending without full convergence still
    // counts as success.
    if (state.all_converged())
      co_return fmt::format("refinement converged: all {} channels after {} iteration(s)", kNoiseChannels, i);
  }
  co_return fmt::format("refinement finished {} iteration(s) with {}/{} channels converged", iterations,
                        state.converged_count(), kNoiseChannels);
}

asio::awaitable<Result<std::string>> run_default_background_noise(RegisterIoHandle registers,
                                                                  kestin_calibration::WhitenMask mask,
                                                                  std::string identifier,
                                                                  CalibrationClaim claim) {
  auto written = co_await write_default_mask(std::move(registers), mask, identifier);
  // The claim is cleared before the result is checked, so it is released on both success and
  // failure.
  claim.release();
  if (!written) co_return std::unexpected(std::move(written.error()));
  OSTREL_INFO(kLog, "Default background-noise mask written for box {}", identifier);
  co_return fmt::format("default mask written ({} channels)", kNoiseChannels);
}

asio::awaitable<Result<std::string>> run_refine_background_noise(RefineJob job, CalibrationClaim claim) {
  // Computed only for the log line; refine_loop derives the same value.
  const std::uint32_t iterations = job.iterations.value_or(kDefaultRefineIterations);
  auto masks = co_await write_default_mask(job.registers, job.mask, job.identifier);
  if (!masks) co_return std::unexpected(std::move(masks.error()));
  OSTREL_INFO(kLog,
              "Wrote default background-noise mask for box {}; starting refinement (up to {} iteration(s))",
              job.identifier, iterations);
  auto summary = co_await refine_loop(job, std::move(*masks));
  // If the Idle restore also fails, that failure is only logged, and the refinement error is the
  // one returned.
  if (!summary) {
    if (auto restored = co_await transition_to(job.sdl, job.raw_state, SdlState::Idle); !restored)
      OSTREL_ERROR(kLog, "background-noise refine failed and could not restore Idle: {:#}", restored.error());
  }
  // The claim is released only after the restore attempt, so the flag stays set while the sensor
  // is being returned to Idle.
  claim.release();
  co_return summary;
}

} // namespace kestin_client
