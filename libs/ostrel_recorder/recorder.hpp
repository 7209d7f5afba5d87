#pragma once
// Records frames into ".ostl" files, one entry per frame, splitting the
// recording into numbered files at the per-file limits and telling the
// caller to stop at the total limits.
//
// Every frame reaches the operating system before record_frame() returns,
// so a crash loses at most the frame being written; the file header's
// entry count is only settled when a file is closed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_recorder/recorder_config.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_writer.hpp"

namespace ostrel_recorder {

enum class RecordStatus : int {
  Ok = 0,    // recorded, continue
  Split = 1, // recorded into a new file
  Stop = 2,  // a total limit is reached: stop recording
};

// Why a file was split or the recording stopped.
enum class StopReason { FrameLimit, DurationLimit, SizeLimit, Signal };

// "frame limit reached", "duration limit reached", ...
[[nodiscard]] std::string_view text(StopReason reason);

struct RecordOutcome {
  RecordStatus status = RecordStatus::Ok;
  std::optional<StopReason> reason;
  friend bool operator==(const RecordOutcome &, const RecordOutcome &) = default;
};

// The clocks a recorder reads; tests substitute their own.
struct RecorderClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

class OstrelRecorder {
public:
  // Validates the configuration and opens the first file.
  [[nodiscard]] static ostrel_support::Result<OstrelRecorder> create(RecorderConfig config,
                                                                     RecorderClock clock = {});

  OstrelRecorder(OstrelRecorder &&) noexcept = default;
  OstrelRecorder &operator=(OstrelRecorder &&) = delete;
  // An unfinalised recorder only flushes: its file keeps entry_count 0,
  // which readers do not rely on.
  ~OstrelRecorder() = default;

  // Write errors come back unchanged; nothing is counted unless the frame
  // reached the file.
  [[nodiscard]] ostrel_support::Result<RecordOutcome> record_frame(const ostrel_types::OstrelFrame &frame);
  [[nodiscard]] ostrel_support::Result<RecordOutcome> record_frame(const recording_utils::FrameView &frame);

  // Closes the current file and opens the next one.
  [[nodiscard]] ostrel_support::Status start_new_file();

  // Closes the current file. The recorder is spent afterwards.
  [[nodiscard]] ostrel_support::Status finalize() &&;

  [[nodiscard]] std::uint32_t frames_recorded() const { return total_frames_; }
  [[nodiscard]] std::uint32_t files_opened() const { return files_opened_; }
  [[nodiscard]] const std::filesystem::path &current_file_path() const { return current_path_; }
  [[nodiscard]] const RecorderConfig &config() const { return config_; }

  // The name of file number `index` of this recording.
  [[nodiscard]] std::filesystem::path resolve_output_path(std::uint32_t index) const;

private:
  OstrelRecorder(RecorderConfig config, RecorderClock clock);

  [[nodiscard]] std::optional<StopReason> total_limit_reached() const;
  [[nodiscard]] std::optional<StopReason> split_due() const;
  [[nodiscard]] std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) const;
  void check_frame_index(const recording_utils::FrameView &frame);

  RecorderConfig config_;
  RecorderClock clock_;
  std::optional<recording_utils::LogWriter> writer_;
  std::filesystem::path current_path_;
  std::chrono::steady_clock::time_point recording_start_;
  std::string start_stamp_; // local start time, "%Y%m%d_%H%M%S"
  std::chrono::steady_clock::time_point file_start_;
  std::uint64_t bytes_in_file_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint32_t frames_in_file_ = 0;
  std::uint32_t total_frames_ = 0;
  std::uint32_t files_opened_ = 0;
  bool warned_frame_index_ = false;
};

} // namespace ostrel_recorder
