#pragma once
// Plain POSIX files for the recording formats: an owned descriptor with
// whole-buffer writes and reads that retry what the kernel cuts short, and a
// buffered reader that hands large reads straight to the kernel.
//
// Every failure carries the operating system's text ("No space left on
// device (os error 28)"); callers add the path and what they were doing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel_support/error.hpp"

namespace file_utils {

using Bytes = std::span<const std::uint8_t>;

class File {
public:
  enum class CreateMode {
    Exclusive, // fail with EEXIST when the path exists
    Truncate,  // create, or empty an existing file
  };

  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File &&other) noexcept : fd_(other.release()) {}
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() { close(); }

  // The raw error code is kept so that callers can tell "exists" apart.
  [[nodiscard]] static std::expected<File, std::error_code> create(const std::filesystem::path &path,
                                                                   CreateMode mode);
  [[nodiscard]] static std::expected<File, std::error_code> open_read(const std::filesystem::path &path);
  // A file a reader will parse: anything but a regular file is refused with
  // "<path> is not a regular file (<what it is>) — <expected>" (invalid
  // input), since a FIFO would block the open until a writer came; a failed
  // open says "Failed to open <path>" around the system's reason.
  [[nodiscard]] static ostrel_support::Result<File> open_regular_read(const std::filesystem::path &path,
                                                                      std::string_view expected);

  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  int release() noexcept;
  void close() noexcept;

  // Writes every byte of every piece, in order, at the current offset.
  // On failure some prefix may have reached the file; `written` (when
  // given) says how much, so the caller can cut the file back.
  [[nodiscard]] ostrel_support::Status write_all(std::span<const Bytes> pieces,
                                                 std::uint64_t *written = nullptr);
  [[nodiscard]] ostrel_support::Status write_all(Bytes bytes) {
    return write_all(std::span<const Bytes>(&bytes, 1));
  }
  // Writes at an absolute offset without moving the file offset.
  [[nodiscard]] ostrel_support::Status write_all_at(Bytes bytes, std::uint64_t offset);
  // Reads until `buffer` is full or the file ends; returns the bytes read.
  [[nodiscard]] ostrel_support::Result<std::size_t> read_full(std::span<std::uint8_t> buffer);

  [[nodiscard]] ostrel_support::Status seek(std::uint64_t offset);
  [[nodiscard]] ostrel_support::Status truncate(std::uint64_t length);
  [[nodiscard]] ostrel_support::Result<std::uint64_t> size() const;

private:
  int fd_ = -1;
};

// A reader over a file with its own buffer. Small reads (entry headers) come
// from the buffer; a read larger than the buffer goes straight from the
// kernel into the destination, so payloads are copied once.
class BufferedReader {
public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  explicit BufferedReader(File file, std::size_t capacity = kDefaultCapacity);

  // Fills `out` unless the file ends first; returns the bytes delivered.
  [[nodiscard]] ostrel_support::Result<std::size_t> read_full(std::span<std::uint8_t> out);
  // Moves forward `count` bytes (past the end of the file is allowed, as
  // with lseek; the next read then reports the end).
  [[nodiscard]] ostrel_support::Status skip(std::uint64_t count);
  // Moves to an absolute offset and drops the buffer.
  [[nodiscard]] ostrel_support::Status seek(std::uint64_t offset);
  // The logical read position.
  [[nodiscard]] std::uint64_t position() const { return file_offset_ - (filled_ - consumed_); }
  [[nodiscard]] ostrel_support::Result<std::uint64_t> file_size() const { return file_.size(); }

private:
  File file_;
  // Left uninitialised: only the bytes a read fills are ever looked at, so
  // a large buffer over a small file costs no more than the pages it uses.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t consumed_ = 0;      // bytes of the buffer already handed out
  std::size_t filled_ = 0;        // bytes of the buffer holding file data
  std::uint64_t file_offset_ = 0; // the kernel's offset (end of the buffered data)
};

// Creates the directory and every missing parent.
[[nodiscard]] std::error_code create_dir_all(const std::filesystem::path &path);

} // namespace file_utils
