/*
 * Wraps POSIX descriptors in a move-only File that closes what it owns, and builds a
 * BufferedReader on top of one. Every open goes through one helper that adds O_CLOEXEC and retries
 * EINTR. Writes loop until every byte is out, and reads loop until the buffer is full or the file
 * ends; both retry EINTR. BufferedReader owns its File and keeps the kernel offset alongside how
 * much of its buffer is filled and consumed, which is what its position, skip and seek are
 * computed from.
 */
#include "file_utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ostrel_support/display.hpp"
#include "ostrel_support/os_error.hpp"

namespace file_utils {

using ostrel_support::os_error;
using ostrel_support::Result;
using ostrel_support::Status;

namespace {

// Reads errno at once, so it must be called straight after the failing call, before anything else
// can overwrite errno.
std::unexpected<ostrel_support::Error> last_error() { return std::unexpected(os_error(errno)); }

// Shared by every open. O_CLOEXEC keeps the descriptor out of programs started with exec, and an
// open cut short by a signal is tried again. Any other failure keeps the raw errno as a system
// error code.
std::expected<File, std::error_code> open_with(const std::filesystem::path &path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

} // namespace

File &File::operator=(File &&other) noexcept {
  // The self-check matters: without it, close() would shut the descriptor that is about to be
  // taken back.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// Leaves -1 behind, so the destructor of the emptied File closes nothing.
int File::release() noexcept { return std::exchange(fd_, -1); }

void File::close() noexcept {
  // Retrying a close after EINTR could close a descriptor that another
  // thread has been handed in the meantime; the data is with the kernel.
  if (fd_ >= 0) (void)::close(fd_);
  // Marking the File closed makes a second close() or the destructor a no-op.
  fd_ = -1;
}

std::expected<File, std::error_code> File::create(const std::filesystem::path &path, CreateMode mode) {
  // Exclusive uses O_EXCL and fails on an existing file rather than touching it; Truncate empties
  // one with O_TRUNC. The 0666 mode is further reduced by the process umask.
  const int flags = O_WRONLY | O_CREAT | (mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC);
  return open_with(path, flags, 0666);
}

std::expected<File, std::error_code> File::open_read(const std::filesystem::path &path) {
  return open_with(path, O_RDONLY, 0);
}

namespace {

// Only reached for a path that exists and is not a regular file; types not listed fall to the
// default text.
std::string_view file_type_name(std::filesystem::file_type type) {
  using enum std::filesystem::file_type;
  switch (type) {
  case directory: return "a directory";
  case fifo: return "a FIFO";
  case socket: return "a socket";
  case character: return "a character device";
  case block: return "a block device";
  default: return "not a plain file";
  }
}

} // namespace

ostrel_support::Result<File> File::open_regular_read(const std::filesystem::path &path,
                                                     std::string_view expected) {
  // A path that cannot be looked at is left to the open, which says why.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The refusal comes from the stat result alone, before any descriptor is opened; a symbolic link
  // is judged by what it points to, since status follows links.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "{} is not a regular file ({}) — {}", ostrel_support::quoted(path),
                                 file_type_name(status.type()), expected);
  }
  auto opened = open_read(path);
  if (!opened) {
    // The system's reason stays underneath, with the path added as context around it.
    return std::unexpected(ostrel_support::os_error(opened.error())
                               .context(fmt::format("Failed to open {}", ostrel_support::quoted(path))));
  }
  return std::move(*opened);
}

// Works through the pieces in groups of up to eight. Within a group the iovec array is advanced in
// place after each partial writev, so every call resumes at the first unwritten byte.
Status File::write_all(std::span<const Bytes> pieces, std::uint64_t *written) {
  // A few pieces per call (header, payload, padding); larger lists go in
  // groups so the vector array stays on the stack.
  constexpr std::size_t kMaxPieces = 8;
  std::uint64_t done = 0;
  // Zeroed first, so a failure on the very first call reports zero bytes written.
  if (written != nullptr) *written = 0;
  for (std::size_t group = 0; group < pieces.size(); group += kMaxPieces) {
    std::array<iovec, kMaxPieces> iov{};
    std::size_t count = 0;
    for (std::size_t i = group; i < std::min(pieces.size(), group + kMaxPieces); ++i) {
      // Empty pieces are left out, so a group holding only empty pieces leaves count at 0 and
      // writes nothing.
      if (!pieces[i].empty())
        iov[count++] = iovec{const_cast<std::uint8_t *>(pieces[i].data()), pieces[i].size()};
    }
    std::size_t first = 0;
    while (first < count) {
      const ssize_t n = ::writev(fd_, iov.data() + first, static_cast<int>(count - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return std::unexpected(os_error(EIO)); // no progress would spin forever
      done += static_cast<std::uint64_t>(n);
      // Updated after each successful writev, so on a later failure it counts exactly the bytes
      // that reached the file.
      if (written != nullptr) *written = done;
      auto left = static_cast<std::size_t>(n);
      // Drops vectors that were fully written. Example: pieces of 10 and 20 bytes and n = 15 drop
      // the first vector with left = 5; the second then starts 5 bytes in, with 15 bytes to go.
      while (first < count && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < count) {
        iov[first].iov_base = static_cast<std::uint8_t *>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  return {};
}

// pwrite leaves the shared file offset untouched. Each retry writes the rest at offset + done, so
// a short write resumes where it stopped.
Status File::write_all_at(Bytes bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(os_error(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> File::read_full(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // Linux moves at most about 2 GiB per call.
    const std::size_t want = std::min<std::size_t>(buffer.size() - done, 1u << 30);
    const ssize_t n = ::read(fd_, buffer.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Zero means end of file. The count so far is returned; it can be less than the buffer size
    // and is not an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status File::seek(std::uint64_t offset) {
  // An offset beyond what off_t holds would turn negative in the cast, so it is refused with
  // EINVAL first.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(os_error(EINVAL));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

Status File::truncate(std::uint64_t length) {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

// The allocation and capacity_ share the same floor of 64 bytes, so a capacity of 0 still gives a
// 64-byte buffer.
BufferedReader::BufferedReader(File file, std::size_t capacity)
    : file_(std::move(file)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(capacity, 64))),
      capacity_(std::max<std::size_t>(capacity, 64)) {}

// Serves what the buffer already holds first. The rest is then either read straight into out, when
// it is at least capacity_ bytes, or copied from fresh buffer fills.
Result<std::size_t> BufferedReader::read_full(std::span<std::uint8_t> out) {
  // An empty destination (a zero-length entry) may have no storage at all,
  // which memcpy must not be handed even for zero bytes.
  if (out.empty()) return std::size_t{0};
  std::size_t done = 0;
  const std::size_t buffered = filled_ - consumed_;
  if (buffered > 0) {
    done = std::min(buffered, out.size());
    std::memcpy(out.data(), buffer_.get() + consumed_, done);
    consumed_ += done;
  }
  if (done == out.size()) return done;
  // The buffer is empty from here on.
  consumed_ = filled_ = 0;
  const std::size_t left = out.size() - done;
  // Example with the 64 KiB default: a 1 MiB remainder bypasses the buffer, while a 100-byte one
  // refills it and leaves the unused part for later reads.
  if (left >= capacity_) {
    auto n = file_.read_full(out.subspan(done));
    if (!n) return std::unexpected(std::move(n.error()));
    // Keeps file_offset_ in step with the kernel, so position() stays right after a direct read.
    file_offset_ += *n;
    return done + *n;
  }
  // One refill serves this read and the next few small ones. A short fill
  // is not the end yet: the file may still be growing, so loop until the
  // kernel reports nothing more.
  while (done < out.size()) {
    const ssize_t n = ::read(file_.fd(), buffer_.get(), capacity_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    file_offset_ += static_cast<std::uint64_t>(n);
    filled_ = static_cast<std::size_t>(n);
    // consumed_ is the part of this fill handed out; the rest stays buffered for the next call and
    // is subtracted in position().
    consumed_ = std::min(filled_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.get(), consumed_);
    done += consumed_;
  }
  return done;
}

// Within the buffered bytes only consumed_ moves; otherwise it seeks. Example: filled_ = 100,
// consumed_ = 40 and file_offset_ = 1000 give position 960, so skip(100) seeks to 1060 and drops
// the buffer.
Status BufferedReader::skip(std::uint64_t count) {
  const std::size_t buffered = filled_ - consumed_;
  if (count <= buffered) {
    consumed_ += static_cast<std::size_t>(count);
    return {};
  }
  return seek(position() + count);
}

Status BufferedReader::seek(std::uint64_t offset) {
  // On failure the buffer and offset are left as they were, so the reader keeps its old position.
  auto status = file_.seek(offset);
  if (!status) return status;
  consumed_ = filled_ = 0;
  file_offset_ = offset;
  return {};
}

// An existing directory is not an error; the returned code is empty on success.
std::error_code create_dir_all(const std::filesystem::path &path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

} // namespace file_utils
