/*
 * Reads an Ostrel frame recording entry by entry and turns its point-frame entries into one reused
 * FrameParts. open_file checks the file's framing and content profile and only then replaces the
 * open file, so a failed open leaves the previous file usable; reset seeks back to the first
 * entry. next_frame loops over entry headers and skips entries that are not point frames. For a
 * frame entry it reads the state region, then reads the points straight into the frame's vector.
 * At an incomplete entry it stops by rewinding to that entry's start through end_mid_entry, and
 * available re-measures the file whenever an entry seems to run past the known size, so a file
 * still being written can be followed.
 */
#include "ostrel_playback_base/playback.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_api_version/version.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_support/os_error.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_format.hpp"

namespace ostrel_playback_base {

using ostrel_support::Error;
using ostrel_support::quoted;
using ostrel_support::Result;
using ostrel_support::Status;
using ostrel_types::FrameParts;
namespace rec = recording_utils;

namespace {

constexpr std::string_view kLog = "ostrel_playback_base::playback";
constexpr std::size_t kReadBufferCapacity = 16 * 1024;

using NextFrame = std::expected<const FrameParts *, FrameReadError>;

// Wraps a kind and an error as the failure value of next_frame's expected.
std::unexpected<FrameReadError> read_error(FrameReadErrorKind kind, Error error) {
  return std::unexpected(FrameReadError{kind, std::move(error)});
}

// Most frames have no invalid points at all: a branch-free pass finds that
// out at memory speed (four accumulators keep loads from different cache
// lines in flight), and only frames with drops pay for the compaction.
void drop_invalid_points(std::vector<ostrel_types::PointDataV1> &points) {
  const auto *point = points.data();
  const std::size_t n = points.size();
  // Each drop_reason XOR the valid marker is zero only for a valid point. OR-ing these values
  // leaves an accumulator nonzero as soon as any point carries another reason.
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a |= point[i].drop_reason ^ ostrel_types::kDropReasonValid;
    b |= point[i + 1].drop_reason ^ ostrel_types::kDropReasonValid;
    c |= point[i + 2].drop_reason ^ ostrel_types::kDropReasonValid;
    d |= point[i + 3].drop_reason ^ ostrel_types::kDropReasonValid;
  }
  // Covers the last n % 4 points; for example, with 11 points the main loop reads 0 to 7 and this
  // loop reads 8 to 10.
  for (; i < n; ++i) a |= point[i].drop_reason ^ ostrel_types::kDropReasonValid;
  // The erase tests is_valid(), so the pass above only decides whether compaction runs at all.
  // erase_if keeps the remaining points in their order.
  if ((a | b | c | d) != 0)
    std::erase_if(points, [](const ostrel_types::PointDataV1 &p) { return !p.is_valid(); });
}

} // namespace

// Example: for run.bin the command carries only --input, and the message names run.ostl as the
// output. run.ostl itself maps to run.ostl, so there the output becomes run.migrated.ostl and is
// passed with --output.
std::string legacy_format_error(const std::filesystem::path &path) {
  std::filesystem::path converted = path;
  converted.replace_extension("ostl");
  std::string command;
  if (converted == path) {
    // The old file already ends in ".ostl": the converted one needs a name
    // of its own.
    converted = path;
    converted.replace_extension("migrated.ostl");
    command = fmt::format("ostrel_recording_migrate --input {} --output {}", quoted(path), quoted(converted));
  } else {
    command = fmt::format("ostrel_recording_migrate --input {}", quoted(path));
  }
  return fmt::format(
      "{} is a pre-v1.0.0 recording; this API reads only the native .ostl format. Convert it "
      "first:\n    {}\nThat writes {}. The visualizer also offers to convert a pre-v1.0.0 file "
      "when you open it.\nConverted recordings carry no sensor or host state — the pre-v1.0.0 "
      "format stored none — so their frames report it as absent.",
      quoted(path), command, quoted(converted));
}

Status OstrelPlaybackBase::open_file(const std::filesystem::path &path) {
  // A FIFO would block the open until a writer came and then fail at the
  // first seek; a directory or device is no recording either. A path that
  // cannot be looked at is left to the open, which says why.
  auto opened = file_utils::File::open_regular_read(path, "only a recording file can be played back");
  // Nothing has been replaced yet, so on this and every later failure the previously open file is
  // untouched.
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Enough for entry headers and state regions, and small enough that the
  // part of a large payload that passes through the buffer stays small.
  file_utils::BufferedReader reader(std::move(*opened), kReadBufferCapacity);
  auto framing = rec::read_log_framing(reader, path);
  if (!framing) return std::unexpected(std::move(framing.error()));
  OSTREL_INFO(kLog, "Found valid Ostrel data log file: {}", framing->prefix.describe());
  // Checked after the prefix has been logged, so a pre-v1.0.0 file is still announced before it is
  // refused.
  if (framing->legacy) return ostrel_support::fail(ostrel_support::ErrorKind::Io, legacy_format_error(path));

  // Peaks, sensor-state and unassembled-point logs are refused here; every other profile value
  // passes on to playback.
  const auto profile = framing->header.content_profile;
  if (profile == static_cast<std::uint8_t>(rec::ContentProfile::Peaks) ||
      profile == static_cast<std::uint8_t>(rec::ContentProfile::SensorState)) {
    return ostrel_support::failf(
        ostrel_support::ErrorKind::Io,
        "{} is a {} log, not a frame recording — replay a peaks log with ostrel_peaks_playback", quoted(path),
        rec::content_profile_name(profile));
  }
  if (profile == static_cast<std::uint8_t>(rec::ContentProfile::UnassembledPoints)) {
    return ostrel_support::failf(
        ostrel_support::ErrorKind::Io,
        "{} is a {} log, not a frame recording — these are points that bypassed frame "
        "assembly and no tool replays them yet",
        quoted(path), rec::content_profile_name(profile));
  }
  OSTREL_INFO(kLog, "Log created at: {}.{:09}", framing->header.created_unix_seconds,
              framing->header.created_nanoseconds);
  OSTREL_INFO(kLog, "Logged using API version: {}",
              ostrel_api_version::OstrelVersion::from_word(framing->header.writer_version).text());

  // A size that cannot be read counts as 0; available measures again before relying on it.
  auto size = reader.file_size();
  // Replaces any previous OpenFile only now that every check has passed.
  file_.emplace(OpenFile{std::move(reader), path, *framing, size ? *size : 0});
  // The counters restart for the new file, while buffer_capacity_ and the warned_ flags carry
  // over.
  frames_read_ = 0;
  has_frame_ = false;
  return {};
}

Status OstrelPlaybackBase::reset() {
  if (!file_) return ostrel_support::fail("No file is open");
  auto sought = file_->reader.seek(file_->framing.first_entry_offset());
  // On a failed seek, frames_read_ and has_frame_ keep their values.
  if (!sought) {
    return std::unexpected(
        std::move(sought.error()).context(fmt::format("Failed to rewind {}", quoted(file_->path))));
  }
  frames_read_ = 0;
  has_frame_ = false;
  return {};
}

// Example: -3 seconds reads as 0 plus the nanoseconds. Seconds above max/1e9 (about 1.8e10)
// saturate, as does a sum that would pass the maximum.
std::uint64_t OstrelPlaybackBase::current_frame_timestamp_ns() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t seconds =
      frame_.timestamp_seconds < 0 ? 0 : static_cast<std::uint64_t>(frame_.timestamp_seconds);
  if (seconds > kMax / 1'000'000'000u) return kMax;
  const std::uint64_t whole = seconds * 1'000'000'000u;
  if (whole > kMax - frame_.timestamp_nanoseconds) return kMax;
  return whole + frame_.timestamp_nanoseconds;
}

std::optional<std::uint32_t> OstrelPlaybackBase::writer_version() const {
  if (!file_) return std::nullopt;
  return file_->framing.header.writer_version;
}

Result<bool> OstrelPlaybackBase::available(OpenFile &file, std::uint64_t count) {
  const std::uint64_t position = file.reader.position();
  // Checked in two steps so that a known size below the position cannot wrap around.
  auto fits = [&] { return file.known_size >= position && file.known_size - position >= count; };
  // Example: with a known size of 1000, position 900 and count 200 this fails. The file is
  // measured again, and if it has grown to 1200 the entry counts as present.
  if (fits()) return true;
  // The file may have grown since it was last measured (it may still be
  // being recorded).
  auto size = file.reader.file_size();
  if (!size) return std::unexpected(std::move(size.error()));
  file.known_size = *size;
  return fits();
}

// Returns nullptr, the same value as a clean end, so callers simply see the end of the recording.
// Only a failed seek becomes an error.
NextFrame OstrelPlaybackBase::end_mid_entry(OpenFile &file, std::uint64_t entry_start) {
  if (!warned_truncated_) {
    warned_truncated_ = true;
    OSTREL_WARN(kLog,
                "Recording ends mid-entry (writer crashed or the disk filled) — playing back the complete "
                "entries only");
  }
  // Stay in front of the incomplete entry: another call must not take its
  // payload for an entry header.
  if (auto sought = file.reader.seek(entry_start); !sought) {
    return read_error(FrameReadErrorKind::IOError,
                      std::move(sought.error()).context(fmt::format("Failed to read {}", quoted(file.path))));
  }
  return nullptr;
}

// Grows the capacity by doubling and never shrinks it. For example, a payload of 150000 bytes
// takes 65536 to 131072 to 262144.
void OstrelPlaybackBase::reserve_points(std::size_t data_size) {
  if (data_size > buffer_capacity_) {
    std::size_t grown = buffer_capacity_;
    while (grown < data_size) grown *= 2;
    OSTREL_DEBUG(kLog, "Growing frame buffer from {} to {} bytes", buffer_capacity_, grown);
    buffer_capacity_ = grown;
  }
  // The number of points the capacity could hold after the state region. reserve only grows the
  // vector, so later frames of similar size need no further allocation.
  const std::size_t points = (buffer_capacity_ - rec::kStateRegionSize) / rec::kPointStride;
  if (frame_.points.capacity() < points) frame_.points.reserve(points);
}

NextFrame OstrelPlaybackBase::next_frame() {
  if (!file_) return read_error(FrameReadErrorKind::IOError, Error("No file is open"));
  OpenFile &file = *file_;
  auto io_error = [&](Error error) {
    return read_error(FrameReadErrorKind::IOError,
                      std::move(error).context(fmt::format("Failed to read {}", quoted(file.path))));
  };

  // Each pass reads one entry. Only a skipped entry repeats the loop; a frame, the end or an error
  // leaves it.
  for (;;) {
    const std::uint64_t entry_start = file.reader.position();
    std::array<std::uint8_t, rec::kEntryHeaderSize> header_bytes{};
    auto got = file.reader.read_full(header_bytes);
    if (!got) return io_error(std::move(got.error()));
    // Zero bytes at an entry boundary is the clean end of the recording.
    if (*got == 0) return nullptr;
    if (*got < header_bytes.size()) return end_mid_entry(file, entry_start);
    const auto header = rec::PayloadHeader::from_bytes(header_bytes);

    // Only warned about; the entry is still read by its recorded size.
    if (header.data_size % rec::kEntryAlignment != 0 && !warned_misaligned_) {
      warned_misaligned_ = true;
      OSTREL_WARN(
          kLog,
          "Entry {} has a data_size of {} bytes (not a multiple of {}) — the file violates the alignment "
          "contract and may be corrupt",
          header.entry_index, header.data_size, rec::kEntryAlignment);
    }
    if (!rec::is_known_format(header.format) && !warned_unknown_format_) {
      warned_unknown_format_ = true;
      // The high byte of the format is its payload kind. Formats above 0x05FF, such as 0x0601, are
      // reported as an unknown kind.
      const auto kind = static_cast<std::uint8_t>(header.format >> 8);
      const std::string what =
          header.format > 0x05FF ? std::string("unknown kind")
                                 : fmt::format("kind {}, unsupported version", rec::payload_kind_name(kind));
      OSTREL_WARN(kLog, "Skipping entries with format {:#06x} ({}) — written by a newer API", header.format,
                  what);
    }

    // Nothing is allocated or skipped on the word of a size the file cannot
    // back.
    if (header.data_size > rec::kMaxEntryPayload) return end_mid_entry(file, entry_start);
    // The size is checked before any skip or allocation. A header claiming more bytes than the
    // file holds therefore stops playback at that entry instead of seeking past the end.
    auto present = available(file, header.data_size);
    if (!present) return io_error(std::move(present.error()));
    if (!*present) return end_mid_entry(file, entry_start);

    const bool frame_entry =
        header.format == rec::kFormatPointFrame || header.format == rec::kFormatStatelessPointFrame;
    // Entries of other formats, including unknown ones, are skipped by their recorded size. So are
    // frame entries too short to hold a state region.
    if (!frame_entry || header.data_size < rec::kStateRegionSize) {
      if (auto skipped = file.reader.skip(header.data_size); !skipped)
        return io_error(std::move(skipped.error()));
      continue;
    }

    rec::StateRegion region{};
    got = file.reader.read_full(region);
    if (!got) return io_error(std::move(got.error()));
    if (*got < region.size()) return end_mid_entry(file, entry_start);

    // Points go straight from the file into the frame's storage.
    const std::size_t n = (header.data_size - rec::kStateRegionSize) / rec::kPointStride;
    const std::size_t rest = (header.data_size - rec::kStateRegionSize) % rec::kPointStride;
    reserve_points(header.data_size);
    // Cleared before the resize, so a read that fails below leaves has_frame() false instead of
    // exposing a half-filled frame.
    has_frame_ = false; // the frame is being overwritten
    frame_.points.resize(n);
    const std::size_t points_bytes = n * rec::kPointStride;
    if (points_bytes > 0) {
      got = file.reader.read_full(
          std::span(reinterpret_cast<std::uint8_t *>(frame_.points.data()), points_bytes));
      if (!got) return io_error(std::move(got.error()));
      if (*got < points_bytes) return end_mid_entry(file, entry_start);
    }
    if (rest > 0) {
      if (auto skipped = file.reader.skip(rest); !skipped) return io_error(std::move(skipped.error()));
      // Up to 3 bytes pass as padding.
      if (rest >= rec::kEntryAlignment && !warned_partial_point_) {
        warned_partial_point_ = true;
        OSTREL_WARN(kLog,
                    "A point-frame entry's data_size leaves a partial trailing point — the recording is "
                    "likely truncated or corrupt");
      }
    }

    // The timestamps come from the entry header, and state_kind follows from which of the two
    // frame formats the entry has.
    rec::decode_state_region_into(frame_, region, header.timestamp_seconds, header.timestamp_nanoseconds);
    frame_.state_kind = rec::state_kind_of_format(header.format);
    // Dropping comes after the n points were read, so frame_.points.size() can end up below n.
    if (!keep_invalid_points_) drop_invalid_points(frame_.points);
    has_frame_ = true;
    // Counts delivered frames only, never skipped entries.
    frames_read_ += 1;
    return &frame_;
  }
}

} // namespace ostrel_playback_base
