/*
 * Appends entries to a log through an in-memory buffer, which starts out holding the prefix and
 * header. finalize later rewrites the header in place with the entry count and content profile.
 * The counters entries_, bytes_ and tracker_ advance when an entry is accepted. After each
 * successful file write, a checkpoint records them together with the file length. A failed write
 * rolls back to that checkpoint and either cuts the torn bytes off or marks the writer broken. Use
 * create, then write_entry or flush any number of times, then finalize on an rvalue. The
 * destructor and move-assignment flush only when the writer is neither done nor broken.
 */
#include "recording_utils/log_writer.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ostrel_api_version/version.hpp"
#include "ostrel_support/display.hpp"

namespace recording_utils {

using file_utils::Bytes;
using ostrel_support::Error;
using ostrel_support::Result;
using ostrel_support::Status;

namespace {

// Source of the 0 to 3 padding bytes that round a payload up to the alignment.
constexpr std::array<std::uint8_t, kEntryAlignment> kZeros{};

} // namespace

Result<LogWriter> LogWriter::create(file_utils::File file, ContentProfile profile, std::filesystem::path path,
                                    std::size_t buffer_capacity) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap in the unsigned casts below.
  if (since_epoch.count() < 0) return ostrel_support::fail("system clock is before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  DataLogHeader header;
  header.framing_version = kFramingVersion;
  header.content_profile = static_cast<std::uint8_t>(profile);
  header.reserved = 0;
  header.created_unix_seconds = static_cast<std::uint64_t>(seconds.count());
  // The remainder after whole seconds is below 1e9, so it fits in u32.
  header.created_nanoseconds = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  header.writer_version = ostrel_api_version::kVersionWord;
  header.entry_header_size = kEntryHeaderSize;
  header.entry_count = 0;
  return LogWriter(std::move(file), header, std::move(path), buffer_capacity);
}

LogWriter::LogWriter(file_utils::File file, DataLogHeader header, std::filesystem::path path,
                     std::size_t capacity)
    : file_(std::move(file)), path_(std::move(path)), header_(header), capacity_(capacity) {
  buffer_.reserve(capacity_);
  stage_file_header();
  // bytes_ counts the 40 staged prefix and header bytes as already written. The checkpoint's file
  // length of 0 marks that nothing has reached the disk yet.
  bytes_ = kFirstEntryOffset;
  checkpoint_ = Checkpoint{0, 0, bytes_, std::nullopt};
}

LogWriter &LogWriter::operator=(LogWriter &&other) noexcept {
  if (this != &other) {
    // Pending bytes of this writer are flushed before they are replaced. Any error is discarded.
    if (file_.is_open() && !done_ && !broken_) (void)flush();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    header_ = other.header_;
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    entries_ = other.entries_;
    bytes_ = other.bytes_;
    tracker_ = other.tracker_;
    checkpoint_ = other.checkpoint_;
    broken_ = other.broken_;
    done_ = other.done_;
  }
  return *this;
}

LogWriter::~LogWriter() {
  // Flush errors are lost here, and the header keeps entry_count 0; only finalize records the
  // count.
  if (file_.is_open() && !done_ && !broken_) (void)flush();
}

void LogWriter::stage_file_header() {
  const auto prefix = DataLogPrefix{}.to_bytes();
  const auto header = header_.to_bytes();
  buffer_.insert(buffer_.end(), prefix.begin(), prefix.end());
  buffer_.insert(buffer_.end(), header.begin(), header.end());
}

// Called only once the buffer is empty, so bytes_ is also the real file length.
void LogWriter::checkpoint() { checkpoint_ = Checkpoint{bytes_, entries_, bytes_, tracker_}; }

// Every buffered entry not yet in the file is dropped. The counters return to the checkpoint, so
// those entries are also uncounted.
Error LogWriter::roll_back(Error cause, std::uint64_t partial) {
  Error error = std::move(cause).context(fmt::format("failed to write to {}", ostrel_support::quoted(path_)));
  buffer_.clear();
  // Only bytes that reached the file need cutting (and a device or pipe
  // could not be cut anyway).
  Status cut;
  // A partial count of zero means nothing reached the file, so cut stays successful and nothing is
  // truncated.
  if (partial > 0) {
    cut = file_.truncate(checkpoint_.file_length);
    if (cut) cut = file_.seek(checkpoint_.file_length);
  }
  if (!cut) {
    // The torn bytes stay; refuse further entries rather than append after
    // them, which would hide everything that follows from a reader.
    broken_ = true;
    return std::move(error).context(
        fmt::format("{} could not be cut back to its last complete entry ({}); it takes no more entries",
                    ostrel_support::quoted(path_), cut.error().outermost()));
  }
  entries_ = checkpoint_.entries;
  bytes_ = checkpoint_.bytes;
  tracker_ = checkpoint_.tracker;
  // The header never reached the file, so it is staged again and the next write still starts with
  // the prefix.
  if (checkpoint_.file_length == 0) stage_file_header();
  return error;
}

Status LogWriter::write_out(std::span<const Bytes> pieces) {
  std::uint64_t partial = 0;
  auto written = file_.write_all(pieces, &partial);
  if (!written) return std::unexpected(roll_back(std::move(written.error()), partial));
  // Only after a complete write do the buffer clear and the checkpoint advance.
  buffer_.clear();
  checkpoint();
  return {};
}

Status LogWriter::flush() {
  if (broken_) {
    return ostrel_support::failf("{} takes no more writes after an earlier failure",
                                 ostrel_support::quoted(path_));
  }
  // An empty buffer needs no system call.
  if (buffer_.empty()) return {};
  const Bytes pieces[] = {Bytes(buffer_)};
  return write_out(pieces);
}

Result<std::uint64_t> LogWriter::write_entry(std::uint64_t timestamp_seconds,
                                             std::uint32_t timestamp_nanoseconds, std::uint16_t format,
                                             Bytes payload) {
  return write_entry(timestamp_seconds, timestamp_nanoseconds, format, std::span<const Bytes>(&payload, 1));
}

// The pieces are summed with overflow checks, then padded to 4. For example, 10 bytes get a pad of
// 2 and a data_size of 12, while 8 bytes get no pad. The entry takes 24 + data_size bytes.
Result<std::uint64_t> LogWriter::write_entry(std::uint64_t timestamp_seconds,
                                             std::uint32_t timestamp_nanoseconds, std::uint16_t format,
                                             std::span<const Bytes> payload) {
  std::size_t length = 0;
  for (const Bytes &piece : payload) {
    if (piece.size() > std::numeric_limits<std::size_t>::max() - length) {
      return ostrel_support::fail("payload overflows the address space");
    }
    length += piece.size();
  }
  const std::size_t pad = (kEntryAlignment - length % kEntryAlignment) % kEntryAlignment;
  if (length > std::numeric_limits<std::size_t>::max() - pad) {
    return ostrel_support::failf("payload of {} bytes overflows when padded", length);
  }
  const std::size_t data_size = length + pad;
  if (data_size > kMaxEntryPayload) {
    return ostrel_support::failf(
        "entry payload of {} padded bytes exceeds the {}-byte .ostl entry cap — split it across entries",
        data_size, kMaxEntryPayload);
  }
  // entries_ becomes the u32 entry_index of this entry.
  if (entries_ > std::numeric_limits<std::uint32_t>::max()) {
    return ostrel_support::fail("file already holds u32::MAX entries — split to a new file");
  }
  if (broken_ || done_) {
    return ostrel_support::failf("{} takes no more entries after an earlier failure",
                                 ostrel_support::quoted(path_));
  }

  PayloadHeader entry;
  entry.timestamp_seconds = timestamp_seconds;
  entry.timestamp_nanoseconds = timestamp_nanoseconds;
  entry.entry_index = static_cast<std::uint32_t>(entries_);
  entry.data_size = static_cast<std::uint32_t>(data_size);
  entry.format = format;
  entry.reserved = 0;
  const auto header = entry.to_bytes();
  const std::size_t entry_size = kEntryHeaderSize + data_size;

  // The entry is only copied and counted here. It reaches the file at the next flush, or as the
  // front piece of a later oversized entry, and a failure then rolls it back too.
  if (buffer_.size() + entry_size <= capacity_) {
    buffer_.insert(buffer_.end(), header.begin(), header.end());
    for (const Bytes &piece : payload) buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    buffer_.insert(buffer_.end(), kZeros.begin(), kZeros.begin() + static_cast<std::ptrdiff_t>(pad));
  } else {
    // Too big for the buffer: send what is buffered and the whole entry in
    // one gathered write instead of copying the payload.
    constexpr std::size_t kMaxPieces = 16;
    // Three slots are fixed (buffer, header, padding), which leaves at most 13 for the payload.
    if (payload.size() > kMaxPieces - 3) return ostrel_support::fail("payload given in too many pieces");
    std::array<Bytes, kMaxPieces> pieces;
    std::size_t n = 0;
    // The buffered bytes go first, so entries keep their order in the file.
    pieces[n++] = Bytes(buffer_);
    pieces[n++] = Bytes(header);
    for (const Bytes &piece : payload) pieces[n++] = piece;
    pieces[n++] = Bytes(kZeros.data(), pad);
    // The counters move only once the entry is in the file; roll_back()
    // restores the last checkpoint on failure.
    std::uint64_t partial = 0;
    auto written = file_.write_all(std::span<const Bytes>(pieces.data(), n), &partial);
    if (!written) return std::unexpected(roll_back(std::move(written.error()), partial));
    buffer_.clear();
    count_entry(format, entry_size);
    checkpoint();
    return entry_size;
  }
  count_entry(format, entry_size);
  return entry_size;
}

void LogWriter::count_entry(std::uint16_t format, std::size_t entry_size) {
  entries_ += 1;
  bytes_ += entry_size;
  // The first entry sets the profile; any disagreement makes it mixed.
  const ContentProfile own = profile_of_format(format);
  // For example, Frames followed by Frames stays Frames. A later SensorState entry turns it into
  // Unspecified, which never changes back.
  tracker_ = !tracker_ || *tracker_ == own ? own : ContentProfile::Unspecified;
}

// done_ is set even when the flush fails, so a second call fails at once. Only a header created as
// Unspecified takes the tracked profile; an explicit profile is kept.
Status LogWriter::finalize() && {
  if (done_) return ostrel_support::failf("{} was already finalised", ostrel_support::quoted(path_));
  auto flushed = flush();
  done_ = true;
  if (!flushed) return flushed;
  header_.entry_count = entries_;
  if (header_.content_profile == static_cast<std::uint8_t>(ContentProfile::Unspecified)) {
    header_.content_profile = static_cast<std::uint8_t>(tracker_.value_or(ContentProfile::Unspecified));
  }
  const auto bytes = header_.to_bytes();
  // The 32-byte header is rewritten just after the 8-byte prefix.
  auto rewritten = file_.write_all_at(Bytes(bytes), kPrefixSize);
  if (!rewritten) {
    return std::unexpected(std::move(rewritten.error())
                               .context(fmt::format("failed to finalise {}", ostrel_support::quoted(path_))));
  }
  file_.close();
  return {};
}

} // namespace recording_utils
