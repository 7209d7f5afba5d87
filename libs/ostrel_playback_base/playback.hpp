#pragma once
// Reads a frame recording back, one frame per call.
//
// One frame value is reused for the whole playback: next_frame() overwrites
// it, so a caller that keeps a frame copies it. Entries this build does not
// understand are skipped by their recorded size. A recording that ends
// mid-entry (a crashed writer, a full disk, a file still being written) plays
// its complete entries and then reports the end; the read position stays at
// the start of the incomplete entry, so once the file has grown the next
// call picks it up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "file_utils/file.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"
#include "recording_utils/log_framing.hpp"

namespace ostrel_playback_base {

enum class FrameReadErrorKind { DeserializeError, EndOfFile, IOError, ParseError, InvalidFrame };

struct FrameReadError {
  FrameReadErrorKind kind;
  ostrel_support::Error error;
};

// The refusal of a pre-v1.0.0 recording, with the command that converts it.
[[nodiscard]] std::string legacy_format_error(const std::filesystem::path &path);

class OstrelPlaybackBase {
public:
  explicit OstrelPlaybackBase(bool keep_invalid_points = false) : keep_invalid_points_(keep_invalid_points) {}

  // Opens a frame recording. On failure the file open before, if any, stays
  // open and its position is unchanged.
  [[nodiscard]] ostrel_support::Status open_file(const std::filesystem::path &path);

  // The next frame, or nullptr at the end of the recording. The frame lives
  // until the next call that reads, resets or opens.
  [[nodiscard]] std::expected<const ostrel_types::FrameParts *, FrameReadError> next_frame();

  // Back to the first entry.
  [[nodiscard]] ostrel_support::Status reset();

  [[nodiscard]] bool is_open() const { return file_.has_value(); }
  [[nodiscard]] bool has_frame() const { return has_frame_; }
  // The last frame read (meaningful while has_frame()).
  [[nodiscard]] const ostrel_types::FrameParts &current_frame() const { return frame_; }
  // Frames delivered since open or reset.
  [[nodiscard]] std::uint64_t frames_read() const { return frames_read_; }
  // frames_read() - 1, and 0 before the first frame.
  [[nodiscard]] std::uint64_t current_frame_index() const { return frames_read_ > 0 ? frames_read_ - 1 : 0; }
  // Nanoseconds since the epoch; negative seconds read as 0, saturating.
  [[nodiscard]] std::uint64_t current_frame_timestamp_ns() const;
  // The packed version word of the library that wrote the open file.
  [[nodiscard]] std::optional<std::uint32_t> writer_version() const;
  [[nodiscard]] const recording_utils::LogFraming *framing() const {
    return file_ ? &file_->framing : nullptr;
  }
  [[nodiscard]] const std::filesystem::path *path() const { return file_ ? &file_->path : nullptr; }

  [[nodiscard]] bool keep_invalid_points() const { return keep_invalid_points_; }
  void set_keep_invalid_points(bool keep) { keep_invalid_points_ = keep; }

private:
  struct OpenFile {
    file_utils::BufferedReader reader;
    std::filesystem::path path;
    recording_utils::LogFraming framing;
    std::uint64_t known_size = 0; // refreshed when an entry seems to run past it
  };

  // Whether `count` more bytes exist after the read position.
  [[nodiscard]] ostrel_support::Result<bool> available(OpenFile &file, std::uint64_t count);
  // Ends playback at an incomplete entry, rewinding to its start.
  [[nodiscard]] std::expected<const ostrel_types::FrameParts *, FrameReadError>
  end_mid_entry(OpenFile &file, std::uint64_t entry_start);
  void reserve_points(std::size_t data_size);

  std::optional<OpenFile> file_;
  ostrel_types::FrameParts frame_;
  bool has_frame_ = false;
  std::uint64_t frames_read_ = 0;
  std::size_t buffer_capacity_ = 64 * 1024; // bytes of payload the frame storage holds
  bool keep_invalid_points_ = false;
  // Recurring data problems are logged once per playback object.
  bool warned_truncated_ = false;
  bool warned_misaligned_ = false;
  bool warned_partial_point_ = false;
  bool warned_unknown_format_ = false;
};

} // namespace ostrel_playback_base
