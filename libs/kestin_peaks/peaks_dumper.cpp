/*
 * Drains the capture's batch queue on a coroutine and writes a log file of state entries and
 * grouped peaks entries. run() pulls batches and dispatches each message to on_heartbeat or
 * on_peaks. Peaks bytes build up in pending_ until flush_pending turns them into one entry.
 * Heartbeats, and ramp counters that go backwards, count as frame boundaries; only there are the
 * stop flag and the frame limit checked. write_entry enforces the per-file entry caps: the hard
 * cap rolls at once, the soft cap defers the roll to the next heartbeat. finish() flushes,
 * finalises and logs the completeness report.
 */
#include "kestin_peaks/peaks_dumper.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "recording_utils/frame_entry.hpp"

namespace kestin_peaks {

using kestin_interface_contract::PeaksMessage;
using ostrel_support::quoted;
using ostrel_support::Result;
using ostrel_support::Status;
using ostrel_types::SensorStateRawV1;
using recording_utils::ContentProfile;

namespace {

constexpr std::string_view kLog = "kestin_peaks::peaks_dumper";
// Buffer size handed to each LogWriter the dumper opens.
constexpr std::size_t kWriteBufferCapacity = 1024 * 1024;
// Bounds how long a stop request goes unnoticed while no data flows, and how often the writer is
// flushed when idle.
constexpr std::chrono::milliseconds kIdleWait{100};
constexpr std::uint64_t kPeaksPerMessage = kestin_interface_contract::kLaserChannels;
// Only logged when peaks_written lands exactly on a multiple of this value, since it grows in
// steps of kPeaksPerMessage.
constexpr std::uint64_t kProgressEvery = 80'000;
// Frames longer than this cannot be told apart from a counter that is not
// a ramp count at all.
constexpr std::uint32_t kMinPeaksPerFrame = 2;
constexpr std::uint32_t kMaxPeaksPerFrame = 65'536;

// Seconds and nanoseconds since the epoch; zero when the clock reads
// earlier.
std::pair<std::uint64_t, std::uint32_t> wall_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count; such readings are clamped rather than
  // cast to a huge unsigned value.
  if (since.count() < 0) return {0, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The remainder after whole seconds. For example, 1.5 s since the epoch gives {1, 500000000}.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count())};
}

} // namespace

PeaksDumper::PeaksDumper(std::shared_ptr<kestin_receiver::BatchQueue> input, StopFlag stop,
                         DumperOptions options)
    : input_(std::move(input)), stop_(std::move(stop)), options_(std::move(options)) {}

PeaksDumper::~PeaksDumper() { close_input(); }

void PeaksDumper::close_input() {
  // The tee holds on to its sink until it sees the receiving side closed.
  if (input_) input_->close_receiving();
}

Result<PeaksDumper> PeaksDumper::create(std::shared_ptr<kestin_receiver::BatchQueue> input, StopFlag stop,
                                        DumperOptions options) {
  // A zero limit is rejected here. The input is closed even on this failure, so the tee stops
  // holding a sink nobody reads.
  if ((options.max_peaks && *options.max_peaks == 0) || (options.max_frames && *options.max_frames == 0)) {
    if (input) input->close_receiving();
    return ostrel_support::fail(ostrel_support::ErrorKind::InvalidInput,
                                "peak dump limits must be positive — use no limit for an unbounded dump");
  }
  PeaksDumper dumper(std::move(input), std::move(stop), std::move(options));
  // Without frame alignment the dumper writes from the first message; with it, nothing is written
  // until the first heartbeat.
  dumper.started_ = !dumper.options_.frame_align;
  dumper.profile_ = dumper.options_.frame_align ? ContentProfile::Peaks : ContentProfile::Unspecified;
  if (auto opened = dumper.open_file(dumper.profile_); !opened)
    return std::unexpected(std::move(opened.error()));
  return dumper;
}

Status PeaksDumper::open_file(ContentProfile profile) {
  // The first file is the path as given; rolled files are numbered from 1.
  const recording_utils::OutputNaming naming{.base = options_.path, .start_stamp = {}};
  // split_index_ 0 means the path as given. After the first roll, split_index_ is 1 and the next
  // numbered name is used.
  const auto path = recording_utils::resolve_output_path(
      naming, split_index_ == 0 ? std::nullopt : std::optional<std::uint32_t>(split_index_));
  auto file = recording_utils::create_output_file(path, options_.overwrite);
  if (!file) return std::unexpected(std::move(file.error()));
  auto writer = recording_utils::LogWriter::create(std::move(*file), profile, path, kWriteBufferCapacity);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // entries_in_file_ is reset only after the new writer is in place, so a failed open leaves the
  // old count untouched.
  writer_.emplace(std::move(*writer));
  current_path_ = path;
  entries_in_file_ = 0;
  counters_.files += 1;
  return {};
}

void PeaksDumper::roll_file(ContentProfile profile) {
  if (writer_) {
    // A finalise failure is only logged; the roll continues with the next file.
    auto closed = std::move(*writer_).finalize();
    writer_.reset();
    if (!closed)
      OSTREL_ERROR(kLog, "Peak dump could not finalise {}: {:#}", quoted(current_path_), closed.error());
  }
  // The index advances even if opening fails, in which case writer_ stays empty and every later
  // write_entry fails.
  split_index_ += 1;
  if (auto opened = open_file(profile); !opened) {
    writer_.reset();
    OSTREL_ERROR(kLog, "Peak dump could not continue in a new file: {:#}", opened.error());
    return;
  }
  OSTREL_INFO(kLog, "Peak dump entry cap reached — continuing in {}", quoted(current_path_));
}

Status PeaksDumper::write_entry(std::uint16_t format, file_utils::Bytes payload) {
  if (!writer_) return ostrel_support::fail("peak dump writer unavailable after a failed file roll");
  // Caps are checked before writing. With soft = 2 and hard = 3, the third write sets
  // roll_pending_ and still goes into this file. The fourth write rolls at once, with an
  // unspecified profile because the new file would start mid-frame.
  if (entries_in_file_ >= options_.caps.hard) {
    roll_file(ContentProfile::Unspecified);
    if (!writer_) return ostrel_support::fail("peak dump writer unavailable after a failed file roll");
  } else if (entries_in_file_ >= options_.caps.soft) {
    roll_pending_ = true;
  }
  const auto [seconds, nanos] = wall_timestamp();
  auto written = writer_->write_entry(seconds, nanos, format, payload);
  if (!written) return std::unexpected(std::move(written.error()));
  entries_in_file_ += 1;
  return {};
}

void PeaksDumper::flush_pending() {
  if (pending_.empty()) return;
  // All peaks buffered since the last flush become one entry. On a write failure the bytes are
  // dropped with a log line and the run carries on.
  if (auto written = write_entry(recording_utils::kFormatPeaks, pending_); !written) {
    OSTREL_ERROR(kLog, "Peak dump lost {} buffered peak message(s) to a failed entry write",
                 pending_messages_);
  }
  pending_.clear();
  pending_messages_ = 0;
}

PeaksDumper::Step PeaksDumper::frame_boundary() {
  // Stop is checked before counting, so the frame that the stop interrupts is not counted and its
  // heartbeat is not written.
  if (stop_->load()) {
    OSTREL_INFO(kLog, "Stop requested — ending peak dump at frame boundary");
    return Step::Finished;
  }
  counters_.frames += 1;
  // Counting starts at the first heartbeat. With max_frames = 2, heartbeats one and two continue,
  // and the third finishes before its state entry is written, so the file holds two frames.
  if (options_.max_frames && counters_.frames > *options_.max_frames) {
    OSTREL_INFO(kLog, "Reached max frames target {}", *options_.max_frames);
    return Step::Finished;
  }
  return Step::Continue;
}

Result<PeaksDumper::Step> PeaksDumper::handle_message(const kestin_receiver::ReceiverMessage &message) {
  // A stop before any heartbeat ends the dump here; otherwise a frame-aligned dump with no
  // heartbeats would wait forever.
  if (!started_ && stop_->load()) {
    OSTREL_INFO(kLog, "Stop requested before the first frame boundary — ending peak dump");
    return Step::Finished;
  }
  if (const auto *peaks = std::get_if<PeaksMessage>(&message)) return on_peaks(*peaks);
  return on_heartbeat(std::get<SensorStateRawV1>(message));
}

Result<PeaksDumper::Step> PeaksDumper::on_heartbeat(const SensorStateRawV1 &raw) {
  // Forgetting the ramp history keeps the first ramp of the new frame from being compared with the
  // last ramp of the previous one.
  have_last_ramp_ = false;
  have_prev_written_ = false;
  if (!started_) {
    started_ = true;
    OSTREL_INFO(kLog, "Frame-start heartbeat reached — starting peak dump");
  }
  if (frame_boundary() == Step::Finished) return Step::Finished;

  const std::uint32_t per_frame = ostrel_types::SensorState::from_raw(raw).peaks_per_frame;
  max_ramp_.reset();
  // The counter runs from 0 to per_frame - 1. For example, 2720 peaks per frame gives max_ramp_
  // 2719. Values outside 2 to 65536 leave max_ramp_ unset, which falls back to the plain "next
  // ramp is prev + 1" check.
  if (per_frame >= kMinPeaksPerFrame && per_frame <= kMaxPeaksPerFrame) {
    max_ramp_ = static_cast<std::uint16_t>(per_frame - 1);
  }
  // Buffered peaks go out before the roll and the state entry, so they stay in the file and frame
  // they arrived in.
  flush_pending();
  if (roll_pending_) {
    roll_file(profile_);
    roll_pending_ = false;
  }
  std::vector<std::uint8_t> payload;
  recording_utils::encode_sensor_state(raw, payload);
  if (auto written = write_entry(recording_utils::kFormatSensorState, payload); !written) {
    return std::unexpected(std::move(written.error()));
  }
  counters_.state_entries += 1;
  return Step::Continue;
}

Result<PeaksDumper::Step> PeaksDumper::on_peaks(const PeaksMessage &peaks) {
  const std::uint16_t ramp = peaks.ramp_count;
  // The counter going back without a heartbeat between means the frame
  // ended and its heartbeat was lost.
  const bool wrapped = have_last_ramp_ && ramp < last_ramp_ && started_;
  have_last_ramp_ = true;
  last_ramp_ = ramp;
  if (!started_) return Step::Continue;
  if (wrapped && frame_boundary() == Step::Finished) return Step::Finished;

  // A wrap does not reset prev_written_ramp_, so the continuity check also compares across a frame
  // whose heartbeat was lost.
  check_continuity(ramp);
  have_prev_written_ = true;
  prev_written_ramp_ = ramp;
  const auto bytes = peaks.to_bytes();
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  pending_messages_ += 1;
  counters_.peaks_written += kPeaksPerMessage;
  if (counters_.peaks_written % kProgressEvery == 0) {
    OSTREL_DEBUG(kLog, "Written {} peaks", counters_.peaks_written);
  }
  // The message that reaches the limit is already buffered and run() flushes it. The file can
  // therefore exceed max_peaks by up to one message's worth of peaks.
  if (options_.max_peaks && counters_.peaks_written >= *options_.max_peaks) {
    OSTREL_INFO(kLog, "Reached max peaks target {}", *options_.max_peaks);
    return Step::Finished;
  }
  return Step::Continue;
}

void PeaksDumper::check_continuity(std::uint16_t ramp) {
  if (!have_prev_written_) return;
  const std::uint16_t prev = prev_written_ramp_;
  std::uint64_t missing = 0;
  bool duplicate = false;
  if (max_ramp_) {
    // An empty outer result means the ramp is outside the frame's window and is ignored. An empty
    // inner value means a duplicate. Otherwise the inner value is the count of missing ramps.
    auto drops = kestin_receiver::count_drops_with_max(prev, ramp, *max_ramp_);
    if (!drops) return; // outside the frame's window: nothing to say
    duplicate = !drops->has_value();
    missing = drops->value_or(0);
  } else if (ramp == prev) {
    duplicate = true;
  } else if (ramp != static_cast<std::uint16_t>(prev + 1)) {
    // For example, prev 5 and ramp 9 gives 3 missing. A backward step such as prev 2719 and ramp 3
    // counts ramps 0 to 2, giving 3.
    missing = ramp > prev ? std::uint64_t{ramp} - prev - 1 : ramp;
  }
  if (duplicate) {
    counters_.duplicates += 1;
    OSTREL_WARN(kLog, "Peak dump duplicate: ramp {} written twice in a row", ramp);
  } else if (missing > 0) {
    counters_.discontinuities += 1;
    counters_.missing_ramps += missing;
    OSTREL_WARN(kLog, "Peak dump gap: ramp {} -> {} (at least {} ramp(s) missing)", prev, ramp, missing);
  }
}

asio::awaitable<Result<std::uint64_t>> PeaksDumper::run() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto batch = input_->try_receive();
    if (!batch) {
      if (input_->is_finished()) {
        OSTREL_INFO(kLog, "Channel closed, finishing up...");
        break;
      }
      timer.expires_after(kIdleWait);
      // Named first: g++ 12 ends temporaries inside co_await too early.
      auto ready = input_->wait_ready();
      auto idle = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      const auto woke = co_await (std::move(ready) || std::move(idle));
      // Index 0 is the queue becoming ready, so the loop goes back to receiving without flushing.
      if (woke.index() == 0) continue;
      if (writer_) {
        if (auto flushed = writer_->flush(); !flushed) {
          // Closing the input before returning lets the tee drop its sink even though this path
          // skips finish().
          close_input();
          co_return std::unexpected(std::move(flushed.error()));
        }
      }
      // Only reached on an idle timeout, so with no data flowing a stop is noticed within about
      // kIdleWait.
      if (stop_->load()) {
        OSTREL_INFO(kLog, "Stop requested with no data flowing — finalizing peak dump");
        break;
      }
      continue;
    }
    bool finished = false;
    for (const auto &message : *batch) {
      auto step = handle_message(message);
      if (!step) {
        OSTREL_ERROR(kLog, "Peak dump stopping on error: {}", step.error());
        close_input();
        co_return std::unexpected(std::move(step.error()));
      }
      if (*step == Step::Finished) {
        finished = true;
        break;
      }
    }
    // Flushing after every batch keeps each batch's peaks out of the next batch's entry, and
    // writes the last peaks when the loop ends.
    flush_pending();
    if (finished) break;
  }
  // The input is closed before finalising, so the tee stops sending while the file is completed.
  close_input();
  if (auto done = finish(); !done) co_return std::unexpected(std::move(done.error()));
  co_return counters_.peaks_written;
}

Status PeaksDumper::finish() {
  OSTREL_INFO(kLog, "Peak dump finishing — flushing final data...");
  flush_pending();
  Status closed;
  if (writer_) {
    closed = std::move(*writer_).finalize();
    writer_.reset();
  }
  // The report is logged even when finalising failed; that failure is still returned.
  report();
  return closed;
}

void PeaksDumper::report() const {
  // Zero for both counters means no message was ever written, which in a frame-aligned dump means
  // no heartbeat arrived.
  if (counters_.peaks_written == 0 && counters_.state_entries == 0) {
    OSTREL_WARN(kLog,
                "Peak dump wrote NOTHING: it waits for a frame-start heartbeat to align the file, and none "
                "arrived. Check the sensor is streaming, or pass --no-frame-align to start mid-frame.");
  } else {
    OSTREL_INFO(kLog, "Peak dump wrote {} peak readout(s) across {} state entries", counters_.peaks_written,
                counters_.state_entries);
  }
  if (counters_.discontinuities > 0) {
    OSTREL_WARN(kLog,
                "Peak dump completeness: {} ramp discontinuities, at least {} ramps MISSING from the file",
                counters_.discontinuities, counters_.missing_ramps);
  } else {
    OSTREL_INFO(kLog, "Peak dump completeness: no ramp discontinuities detected");
  }
  if (counters_.duplicates > 0) {
    OSTREL_WARN(kLog, "Peak dump completeness: {} ramp(s) written more than once (duplicate delivery)",
                counters_.duplicates);
  }
}

} // namespace kestin_peaks
