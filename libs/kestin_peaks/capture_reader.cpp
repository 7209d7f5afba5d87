/*
 * Reads a peak capture log entry by entry, handing out heartbeat state snapshots and groups of
 * peaks messages in file order. open checks the log framing and content profile and records the
 * file size. next() then loops: read_entry_head validates each entry header against the running
 * entry count and the file size, unwanted formats are skipped by their size, and decode checks and
 * parses the payload. On any failure the reader seeks back to the start of that entry, so the same
 * entry is met again on the next call.
 */
#include "kestin_peaks/capture_reader.hpp"

#include <array>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_support/os_error.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_format.hpp"

namespace kestin_peaks {

using kestin_interface_contract::PeaksMessage;
using ostrel_support::ErrorKind;
using ostrel_support::quoted;
using ostrel_support::Result;
using ostrel_types::SensorStateRawV1;
namespace rec = recording_utils;

namespace {

constexpr std::string_view kLog = "kestin_peaks::capture_reader";
// Buffer size handed to the BufferedReader; entries are read through it, not straight from the
// file.
constexpr std::size_t kReadBufferCapacity = 256 * 1024;
constexpr std::size_t kPeaksSize = PeaksMessage::kWireSize;

// Bytes that pad `payload` bytes to the entry alignment.
constexpr std::size_t padding_of(std::size_t payload) {
  // The outer modulo turns a full alignment into zero: with an alignment of 8, a payload of 13
  // gives (8 - 5) % 8 = 3, and a payload of 16 gives 8 % 8 = 0.
  return (rec::kEntryAlignment - payload % rec::kEntryAlignment) % rec::kEntryAlignment;
}

// What a log of another profile is, and where its reader is, for the
// refusal; nothing for the profiles a capture may carry.
std::optional<std::string_view> foreign_profile_hint(std::uint8_t profile) {
  // A profile byte outside the enum matches no case and falls through to the return after the
  // switch.
  switch (static_cast<rec::ContentProfile>(profile)) {
  case rec::ContentProfile::Unspecified:
  case rec::ContentProfile::Peaks:
  case rec::ContentProfile::SensorState: return std::nullopt;
  case rec::ContentProfile::Frames:
  case rec::ContentProfile::StatelessFrames: return "a frame recording — play it back with OstrelPlayback";
  case rec::ContentProfile::UnassembledPoints: return "points that bypassed frame assembly, not raw peaks";
  }
  return "written by a newer library";
}

} // namespace

// Carries the header's file offset alongside the parsed header, so errors can name the byte
// offset.
struct PeakCaptureReader::EntryHead {
  std::uint64_t start = 0; // file offset of the entry header
  rec::PayloadHeader header;
};

PeakCaptureReader::PeakCaptureReader(file_utils::BufferedReader reader, std::filesystem::path path,
                                     rec::LogFraming framing, std::uint64_t size)
    : reader_(std::move(reader)), path_(std::move(path)), framing_(framing), size_(size) {}

Result<PeakCaptureReader> PeakCaptureReader::open(const std::filesystem::path &path) {
  auto opened = file_utils::File::open_regular_read(path, "a peak capture is a .ostl file");
  if (!opened) return std::unexpected(std::move(opened.error()));
  file_utils::BufferedReader reader(std::move(*opened), kReadBufferCapacity);
  auto framing = rec::read_log_framing(reader, path);
  if (!framing) return std::unexpected(std::move(framing.error()));
  // Legacy framing is refused before the profile is looked at.
  if (framing->legacy) {
    return ostrel_support::failf(
        ErrorKind::Io, "{} is a pre-v1.0.0 log; peak captures are read in the native .ostl format only",
        quoted(path));
  }
  const std::uint8_t profile = framing->header.content_profile;
  if (const auto hint = foreign_profile_hint(profile)) {
    return ostrel_support::failf(ErrorKind::Io, "{} is a {} log, not a peak capture ({})", quoted(path),
                                 rec::content_profile_name(profile), *hint);
  }
  // Measured once here; read_entry_head measures again only when an entry seems to run past this
  // value.
  auto size = reader.file_size();
  if (!size) return ostrel_support::propagate(size, fmt::format("Failed to read {}", quoted(path)));
  OSTREL_DEBUG(kLog, "Opened peak capture {}: {} log, {} entries recorded in its header", quoted(path),
               rec::content_profile_name(profile), framing->header.entry_count);
  return PeakCaptureReader(std::move(reader), path, *framing, *size);
}

ostrel_support::Error PeakCaptureReader::damaged(std::string what) const {
  return ostrel_support::Error(ErrorKind::Io, std::move(what))
      .context(fmt::format("{} is damaged", quoted(path_)));
}

void PeakCaptureReader::warn_skipped(std::uint16_t format) {
  // Only the first skipped format is named; later entries of any other skipped format pass
  // silently.
  if (warned_skipped_) return;
  warned_skipped_ = true;
  OSTREL_WARN(kLog, "Skipping entries with format {:#06x} ({}) in peak capture {} — not heartbeats or peaks",
              format, rec::payload_kind_name(static_cast<std::uint8_t>(format >> 8)), quoted(path_));
}

Result<std::optional<PeakCaptureReader::EntryHead>> PeakCaptureReader::read_entry_head() {
  EntryHead head;
  head.start = reader_.position();
  std::array<std::uint8_t, rec::kEntryHeaderSize> bytes{};
  auto got = reader_.read_full(bytes);
  if (!got) return ostrel_support::propagate(got, fmt::format("Failed to read {}", quoted(path_)));
  const std::uint64_t expected = framing_.header.entry_count;
  // Zero bytes at an entry boundary is the normal end. For example, a header recording 10 entries
  // with only 7 read is an error, while a header holding 0 accepts any count.
  if (*got == 0) {
    // A finalised header knows how many entries there are; an unfinalised
    // one (a writer that never finished) holds 0 and ends where it ends.
    if (expected != 0 && entries_read_ < expected) {
      return std::unexpected(damaged(
          fmt::format("it ends after {} of the {} entries its header records — the file was cut short",
                      entries_read_, expected)));
    }
    return std::nullopt;
  }
  // A partial header is always damage, whatever the header's entry count says.
  if (*got < bytes.size()) {
    return std::unexpected(
        damaged(fmt::format("it ends inside the header of entry {} (byte offset {}) — the file was cut short",
                            entries_read_, head.start)));
  }
  head.header = rec::PayloadHeader::from_bytes(bytes);
  const auto &h = head.header;
  // entries_read_ counts skipped entries too, so indices must run 0, 1, 2, … with no gaps; the
  // count is truncated to 32 bits for the comparison.
  if (h.entry_index != static_cast<std::uint32_t>(entries_read_)) {
    return std::unexpected(damaged(fmt::format("entry {} (byte offset {}) carries the index {}",
                                               entries_read_, head.start, h.entry_index)));
  }
  if (h.data_size > rec::kMaxEntryPayload) {
    return std::unexpected(
        damaged(fmt::format("entry {} declares {} payload bytes, more than the {} an entry "
                            "may hold",
                            entries_read_, h.data_size, rec::kMaxEntryPayload)));
  }
  // Nothing is allocated on the word of a size the file cannot back. The
  // file may have grown since it was measured (a capture still running).
  const std::uint64_t body_start = reader_.position();
  // size_ >= body_start is checked first so the unsigned subtraction cannot wrap.
  auto fits = [&] { return size_ >= body_start && size_ - body_start >= h.data_size; };
  if (!fits()) {
    auto size = reader_.file_size();
    if (!size) return ostrel_support::propagate(size, fmt::format("Failed to read {}", quoted(path_)));
    size_ = *size;
  }
  if (!fits()) {
    // Clamped to 0 for the same reason, when the file is shorter than the header's end.
    const std::uint64_t present = size_ > body_start ? size_ - body_start : 0;
    return std::unexpected(damaged(fmt::format("entry {} runs past the end of the file ({} of its {} payload "
                                               "bytes present) — the file was cut short",
                                               entries_read_, present, h.data_size)));
  }
  return head;
}

Result<std::optional<CaptureEntry>> PeakCaptureReader::next() {
  std::vector<std::uint8_t> payload;
  for (;;) {
    // Taken before the header is read, so a rewind returns to the entry header, not to its
    // payload.
    const std::uint64_t start = reader_.position();
    // On a damaged entry the reader goes back to its start: another call
    // must not take its payload for an entry header.
    auto rewind = [&](ostrel_support::Error error) -> Result<std::optional<CaptureEntry>> {
      (void)reader_.seek(start);
      return std::unexpected(std::move(error));
    };
    auto head = read_entry_head();
    if (!head) return rewind(std::move(head.error()));
    // A clean end leaves entries_read_ unchanged, so later calls report the end again.
    if (!*head) return std::nullopt;
    const auto &h = (*head)->header;
    if (h.format != rec::kFormatPeaks && h.format != rec::kFormatSensorState) {
      warn_skipped(h.format);
      // entries_read_ grows only after the skip succeeds; a failed skip rewinds to this entry with
      // the count unchanged.
      if (auto skipped = reader_.skip(h.data_size); !skipped)
        return rewind(std::move(skipped.error()).context(fmt::format("Failed to read {}", quoted(path_))));
      entries_read_ += 1;
      continue;
    }
    auto entry = decode(**head, payload);
    if (!entry) return rewind(std::move(entry.error()));
    // Counted only after decode succeeds, so an entry that failed is read again under the same
    // index.
    entries_read_ += 1;
    return entry;
  }
}

Result<std::optional<CaptureEntry>> PeakCaptureReader::decode(const EntryHead &head,
                                                              std::vector<std::uint8_t> &payload) {
  const auto &h = head.header;
  CaptureEntry entry{.index = h.entry_index,
                     .timestamp_seconds = h.timestamp_seconds,
                     .timestamp_nanoseconds = h.timestamp_nanoseconds,
                     .content = {}};
  if (h.format == rec::kFormatSensorState) {
    // A heartbeat must match the snapshot size exactly; a peaks entry only needs whole messages
    // plus alignment padding.
    if (h.data_size != rec::kSensorStatePayloadSize) {
      return std::unexpected(
          damaged(fmt::format("heartbeat entry {} holds {} bytes; a state snapshot takes {}", h.entry_index,
                              h.data_size, rec::kSensorStatePayloadSize)));
    }
  } else {
    const std::size_t records = h.data_size / kPeaksSize;
    // The bytes left after the whole messages must be exactly the padding that aligns them. For
    // example, with 40-byte messages and an alignment of 16, 88 bytes gives 2 records (80 bytes)
    // and 8 left over, and padding_of(80) is 0, so the entry is refused.
    if (h.data_size - records * kPeaksSize != padding_of(records * kPeaksSize)) {
      return std::unexpected(damaged(
          fmt::format("peaks entry {} holds {} bytes, which is no whole number of {}-byte peaks messages",
                      h.entry_index, h.data_size, kPeaksSize)));
    }
  }
  // Allocating this much is safe here because read_entry_head has already checked data_size
  // against the limit and the file size.
  payload.resize(h.data_size);
  auto got = reader_.read_full(payload);
  if (!got) return ostrel_support::propagate(got, fmt::format("Failed to read {}", quoted(path_)));
  // read_entry_head checked the size, yet a file that shrank since then can still end here.
  if (*got < payload.size()) {
    return std::unexpected(damaged(fmt::format("entry {} ends {} bytes early — the file was cut short",
                                               h.entry_index, payload.size() - *got)));
  }
  const std::span<const std::uint8_t> bytes(payload);
  if (h.format == rec::kFormatSensorState) {
    // Only the first kSize bytes are parsed; the size check above fixed how long the payload is.
    entry.content = SensorStateRawV1::from_bytes(bytes.first<SensorStateRawV1::kSize>());
    return entry;
  }
  std::vector<PeaksMessage> messages;
  const std::size_t records = h.data_size / kPeaksSize;
  messages.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    // Each message is parsed from its own fixed-size slice. Padding bytes after the last record
    // are never looked at.
    auto message = PeaksMessage::from_bytes(bytes.subspan(i * kPeaksSize, kPeaksSize));
    // This error keeps the decoder's own kind with added context; it is not wrapped as damage.
    if (!message)
      return ostrel_support::propagate(message, fmt::format("decoding peaks entry {}", h.entry_index));
    messages.push_back(*message);
  }
  entry.content = std::move(messages);
  return entry;
}

} // namespace kestin_peaks
