#pragma once
// Writes one ".ostl" file: the prefix and header, then one entry per call.
//
// Entries collect in a buffer and reach the operating system on flush(), or
// at once when an entry does not fit the buffer (header, payload and padding
// then go out in one gathered write, so a large payload is never copied).
//
// A failed write never leaves a torn entry behind: the file is cut back to
// where the last successful flush left it and every entry written since is
// forgotten (entry_count() goes back too), so the file stays a valid log
// that later entries can extend.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "file_utils/file.hpp"
#include "ostrel_support/error.hpp"
#include "recording_utils/log_format.hpp"

namespace recording_utils {

class LogWriter {
public:
  static constexpr std::size_t kDefaultBufferCapacity = 64 * 1024;

  // Stages the prefix and header (they reach the file with the first flush
  // or entry). `path` names the file in messages.
  [[nodiscard]] static ostrel_support::Result<LogWriter>
  create(file_utils::File file, ContentProfile profile, std::filesystem::path path,
         std::size_t buffer_capacity = kDefaultBufferCapacity);

  LogWriter(LogWriter &&) noexcept = default;
  LogWriter &operator=(LogWriter &&) noexcept;
  LogWriter(const LogWriter &) = delete;
  LogWriter &operator=(const LogWriter &) = delete;
  // Flushes what is buffered; the header keeps entry_count 0.
  ~LogWriter();

  // Appends one entry; returns its size in the file (data_size + 24). On an
  // error nothing of this entry is in the file.
  [[nodiscard]] ostrel_support::Result<std::uint64_t> write_entry(std::uint64_t timestamp_seconds,
                                                                  std::uint32_t timestamp_nanoseconds,
                                                                  std::uint16_t format,
                                                                  file_utils::Bytes payload);
  // The same with the payload given in pieces (written back to back).
  [[nodiscard]] ostrel_support::Result<std::uint64_t> write_entry(std::uint64_t timestamp_seconds,
                                                                  std::uint32_t timestamp_nanoseconds,
                                                                  std::uint16_t format,
                                                                  std::span<const file_utils::Bytes> payload);

  // Hands every buffered byte to the operating system (no fsync).
  [[nodiscard]] ostrel_support::Status flush();

  // Flushes, then rewrites the header with the entry count and the settled
  // content profile. The writer is spent afterwards, whatever the outcome.
  [[nodiscard]] ostrel_support::Status finalize() &&;

  [[nodiscard]] std::uint64_t entry_count() const { return entries_; }
  // Prefix and header included.
  [[nodiscard]] std::uint64_t bytes_written() const { return bytes_; }
  [[nodiscard]] const DataLogHeader &header() const { return header_; }
  [[nodiscard]] const std::filesystem::path &path() const { return path_; }

private:
  LogWriter(file_utils::File file, DataLogHeader header, std::filesystem::path path, std::size_t capacity);

  // What the file held after the last successful flush.
  struct Checkpoint {
    std::uint64_t file_length = 0;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::optional<ContentProfile> tracker;
  };

  void stage_file_header();
  [[nodiscard]] ostrel_support::Status write_out(std::span<const file_utils::Bytes> pieces);
  [[nodiscard]] ostrel_support::Error roll_back(ostrel_support::Error cause, std::uint64_t partial);
  void checkpoint();
  void count_entry(std::uint16_t format, std::size_t entry_size);

  file_utils::File file_;
  std::filesystem::path path_;
  DataLogHeader header_;
  std::vector<std::uint8_t> buffer_;
  std::size_t capacity_ = kDefaultBufferCapacity;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<ContentProfile> tracker_; // unset until the first entry
  Checkpoint checkpoint_;
  bool broken_ = false; // a failed write could not be undone
  bool done_ = false;   // finalised
};

} // namespace recording_utils
