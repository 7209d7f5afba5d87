/*
 * Writes frames into one or more output files through a LogWriter, splitting and stopping by the
 * limits in RecorderConfig. create() validates the configuration, notes the monotonic start and a
 * local time stamp, and opens the first file. Each record_frame() checks the total limits, opens a
 * new file if a per-file limit is due, then writes and flushes the frame and updates the counters.
 * It checks the total limits again afterwards. The per-file counters restart in start_new_file()
 * while the totals keep growing, and both include each file's header bytes. finalize() closes the
 * last writer and logs the totals.
 */
#include "ostrel_recorder/recorder.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"
#include "recording_utils/output_file.hpp"

namespace ostrel_recorder {

using ostrel_support::quoted;
using ostrel_support::Result;
using ostrel_support::Status;
using recording_utils::FrameView;

namespace {

constexpr std::string_view kLog = "ostrel_recorder::recorder";
// Each frame is flushed on its own, so the buffer only has to hold the
// entry header and state region of a frame and the small frames whole.
constexpr std::size_t kWriteBufferCapacity = 8192;

} // namespace

// Human-readable reason used in the log lines below.
std::string_view text(StopReason reason) {
  switch (reason) {
  case StopReason::FrameLimit: return "frame limit reached";
  case StopReason::DurationLimit: return "duration limit reached";
  case StopReason::SizeLimit: return "file size limit reached";
  case StopReason::Signal: return "termination signal received";
  }
  return "unknown reason";
}

OstrelRecorder::OstrelRecorder(RecorderConfig config, RecorderClock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

// Validation comes before construction, so an invalid configuration never creates a file.
Result<OstrelRecorder> OstrelRecorder::create(RecorderConfig config, RecorderClock clock) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  OstrelRecorder recorder(std::move(config), std::move(clock));
  // Duration limits use the monotonic clock. The stamp is taken once, so every split file of the
  // recording shares the same start time in its name.
  recorder.recording_start_ = recorder.clock_.monotonic();
  recorder.start_stamp_ = recording_utils::local_stamp(recorder.clock_.wall());
  if (auto opened = recorder.start_new_file(); !opened) return std::unexpected(std::move(opened.error()));
  return recorder;
}

// Without any per-file limit, no index is passed and the recording has a single, unnumbered name.
std::filesystem::path OstrelRecorder::resolve_output_path(std::uint32_t index) const {
  const recording_utils::OutputNaming naming{
      .base = config_.output_path,
      .start_stamp = config_.timestamp_filename ? start_stamp_ : std::string(),
  };
  // Only a recording that may split numbers its files.
  return recording_utils::resolve_output_path(
      naming, config_.has_per_file_limit() ? std::optional<std::uint32_t>(index) : std::nullopt);
}

// Clamps a negative elapsed time (possible with a substituted clock) to 0. Truncates to whole
// seconds, so 59.9 s counts as 59 and a 60-second limit is not yet reached.
std::uint64_t OstrelRecorder::whole_seconds_since(std::chrono::steady_clock::time_point start) const {
  const auto elapsed = clock_.monotonic() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The checks run in the order frames, duration, size, and the first one met supplies the reason.
// Each limit is reached at equality (>=).
std::optional<StopReason> OstrelRecorder::total_limit_reached() const {
  if (config_.max_total_frames && total_frames_ >= *config_.max_total_frames) return StopReason::FrameLimit;
  if (config_.max_total_duration && whole_seconds_since(recording_start_) >= *config_.max_total_duration) {
    return StopReason::DurationLimit;
  }
  if (config_.max_total_size && total_bytes_ >= *config_.max_total_size) return StopReason::SizeLimit;
  return std::nullopt;
}

// With frames_per_file 100, frames_in_file_ is 100 after the 100th frame, so the 101st call splits
// before writing.
std::optional<StopReason> OstrelRecorder::split_due() const {
  if (config_.frames_per_file && frames_in_file_ >= *config_.frames_per_file) return StopReason::FrameLimit;
  if (config_.duration_per_file && whole_seconds_since(file_start_) >= *config_.duration_per_file) {
    return StopReason::DurationLimit;
  }
  if (config_.size_per_file && bytes_in_file_ >= *config_.size_per_file) return StopReason::SizeLimit;
  return std::nullopt;
}

// The old writer is reset even when closing it fails. In that case no new file is opened, and
// later record_frame() calls get the no-active-writer error.
Status OstrelRecorder::start_new_file() {
  if (writer_) {
    auto closed = std::move(*writer_).finalize();
    writer_.reset();
    if (!closed) return closed;
    OSTREL_DEBUG(kLog, "Closed file: {} ({} frames, {} MB)", quoted(current_path_), frames_in_file_,
                 bytes_in_file_ / kBytesPerMb);
  }
  // files_opened_ is the index before it is incremented, so the first file gets index 0 and the
  // second index 1.
  const std::filesystem::path path = resolve_output_path(files_opened_);
  auto file = recording_utils::create_output_file(path, config_.overwrite);
  if (!file) return std::unexpected(std::move(file.error()));
  OSTREL_INFO(kLog, "Starting new file: {}", quoted(path));
  // The writer settles the profile from what the file holds when it closes.
  auto writer = recording_utils::LogWriter::create(
      std::move(*file), recording_utils::ContentProfile::Unspecified, path, kWriteBufferCapacity);
  if (!writer) return std::unexpected(std::move(writer.error()));
  writer_.emplace(std::move(*writer));
  current_path_ = path;
  // The header bytes before the first entry count toward both sizes, so size limits cover whole
  // files.
  bytes_in_file_ = recording_utils::kFirstEntryOffset;
  total_bytes_ += recording_utils::kFirstEntryOffset;
  frames_in_file_ = 0;
  file_start_ = clock_.monotonic();
  files_opened_ += 1;
  return {};
}

// Warns only once per recorder, on the first frame whose index cannot be rebuilt from its state.
void OstrelRecorder::check_frame_index(const FrameView &frame) {
  if (warned_frame_index_) return;
  const std::uint32_t stored =
      recording_utils::reconstructed_frame_index(frame.sensor_state, frame.host_state);
  if (stored == frame.frame_index) return;
  warned_frame_index_ = true;
  OSTREL_WARN(kLog,
              "Frame {} will play back as frame {}: recordings rebuild the frame index from the sensor-state "
              "snapshot's frame counter and the state age, and this frame's do not add up to its index",
              frame.frame_index, stored);
}

Result<RecordOutcome> OstrelRecorder::record_frame(const ostrel_types::OstrelFrame &frame) {
  return record_frame(recording_utils::view_of(frame));
}

// The order is: total check, optional split, write, flush, count, then total check again.
Result<RecordOutcome> OstrelRecorder::record_frame(const FrameView &frame) {
  // A call after the recording has hit a total limit (including one reached by elapsed time alone)
  // returns STOP without writing anything.
  if (auto reason = total_limit_reached()) {
    OSTREL_INFO(kLog, "Total limit reached: {}", text(*reason));
    return RecordOutcome{RecordStatus::Stop, reason};
  }
  const std::optional<StopReason> split = split_due();
  if (split) {
    OSTREL_DEBUG(kLog, "Splitting file due to: {}", text(*split));
    // If the new file cannot be opened, the frame is not written and nothing is counted.
    if (auto opened = start_new_file(); !opened) return std::unexpected(std::move(opened.error()));
  }
  // Reached after an earlier start_new_file() failed and left no writer.
  if (!writer_) {
    OSTREL_ERROR(kLog, "Cannot record frame {}: no active file writer", frame.frame_index);
    return ostrel_support::failf("Cannot record frame {}: no active file writer", frame.frame_index);
  }
  check_frame_index(frame);
  auto written = recording_utils::write_point_frame(*writer_, frame);
  if (!written) return std::unexpected(std::move(written.error()));
  // The frame must be with the operating system before it counts.
  if (auto flushed = writer_->flush(); !flushed) return std::unexpected(std::move(flushed.error()));

  // The counters change only after both the write and the flush succeed.
  bytes_in_file_ += *written;
  total_bytes_ += *written;
  frames_in_file_ += 1;
  // The total frame count saturates at the uint32 maximum instead of wrapping to 0.
  if (total_frames_ < std::numeric_limits<std::uint32_t>::max()) total_frames_ += 1;

  // Rechecking lets the frame that reaches a total limit report STOP at once. With
  // max_total_frames 5, the 5th frame returns STOP/FrameLimit, and STOP outranks SPLIT for that
  // frame.
  if (auto reason = total_limit_reached()) {
    OSTREL_INFO(kLog, "Total limit reached: {}", text(*reason));
    return RecordOutcome{RecordStatus::Stop, reason};
  }
  if (split) return RecordOutcome{RecordStatus::Split, split};
  return RecordOutcome{RecordStatus::Ok, std::nullopt};
}

// Rvalue-qualified, so the caller has to move the recorder in and must not use it afterwards.
Status OstrelRecorder::finalize() && {
  if (writer_) {
    auto closed = std::move(*writer_).finalize();
    writer_.reset();
    if (!closed) return closed;
    OSTREL_INFO(kLog, "Final file: {} ({} frames, {} MB)", quoted(current_path_), frames_in_file_,
                bytes_in_file_ / kBytesPerMb);
  }
  // Uses "file" for one file and "files" for any other count.
  OSTREL_INFO(kLog, "Recording complete: {} total frames in {} file{}", total_frames_, files_opened_,
              files_opened_ == 1 ? "" : "s");
  return {};
}

} // namespace ostrel_recorder
