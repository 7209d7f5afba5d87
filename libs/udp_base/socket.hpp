#pragma once
// A UDP socket in one of two modes.
//
// Every socket starts synchronous: a blocking descriptor that the calling
// thread reads and writes directly, which is all the C interface and the
// senders need. The data receiver instead runs as a coroutine and converts
// its socket once into an Asio socket registered with an executor. The two
// modes never mix: an operation of the other mode fails instead of quietly
// blocking a worker thread or bypassing the reactor.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel_support/error.hpp"
#include "ostrel_support/os_error.hpp"
#include "udp_base/config.hpp"

namespace udp_base {

// An owned descriptor, closed on destruction.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.release()) {}
  FileDescriptor &operator=(FileDescriptor &&other) noexcept;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

class Socket {
public:
  // A blocking datagram socket of the given family (AF_INET or AF_INET6).
  [[nodiscard]] static ostrel_support::Result<Socket> open(int family);
  // Opens and binds a socket for each endpoint in turn and keeps the first
  // that binds; when none does, the last bind error is returned.
  [[nodiscard]] static ostrel_support::Result<Socket> bind_first(std::span<const Endpoint> endpoints);

  Socket(Socket &&) noexcept = default;
  Socket &operator=(Socket &&) noexcept = default;

  [[nodiscard]] bool is_async() const noexcept;
  // The descriptor in either mode (-1 once moved from).
  [[nodiscard]] int native_handle() noexcept;

  [[nodiscard]] ostrel_support::Status bind(const Endpoint &endpoint);
  [[nodiscard]] ostrel_support::Status set_option(int level, int name, const void *value, socklen_t size);
  [[nodiscard]] ostrel_support::Status get_option(int level, int name, void *value, socklen_t &size);
  template <class T>
  [[nodiscard]] ostrel_support::Status set_option(int level, int name, const T &value) {
    return set_option(level, name, &value, sizeof value);
  }
  template <class T>
  [[nodiscard]] ostrel_support::Result<T> get_option(int level, int name) {
    T value{};
    socklen_t size = sizeof value;
    if (auto status = get_option(level, name, &value, size); !status) return std::unexpected(status.error());
    return value;
  }
  [[nodiscard]] ostrel_support::Result<Endpoint> local_endpoint();

  // Synchronous mode only: blocks for one datagram and writes it to the
  // start of the buffer. A datagram longer than the buffer is consumed and
  // reported as an error.
  [[nodiscard]] ostrel_support::Result<std::size_t> receive(std::span<std::uint8_t> buffer);
  // What a send makes of ECONNREFUSED: on an unconnected socket it can only
  // be the ICMP echo of an earlier datagram to a closed port.
  enum class Refused { Fail, CountAsSent };
  // Synchronous mode only: one datagram to `target`.
  [[nodiscard]] ostrel_support::Result<std::size_t>
  send_to(std::span<const std::uint8_t> data, const Endpoint &target, Refused refused = Refused::Fail);

  // Re-homes the descriptor on `executor` as a non-blocking Asio socket.
  // Already asynchronous: nothing changes. On a failure the socket stays
  // synchronous and usable.
  [[nodiscard]] ostrel_support::Status convert_to_async(const asio::any_io_executor &executor);

  // Asynchronous mode only. A failed receive or wait is an error value, not
  // an exception, so that one bad datagram cannot unwind the receive loop.
  // As in the blocking receive, a datagram longer than the buffer is
  // consumed and reported as an error.
  [[nodiscard]] asio::awaitable<ostrel_support::Result<std::size_t>>
  async_receive(std::span<std::uint8_t> buffer);
  [[nodiscard]] asio::awaitable<ostrel_support::Status> async_wait_readable();

private:
  explicit Socket(FileDescriptor fd) : state_(std::move(fd)) {}

  std::variant<FileDescriptor, asio::ip::udp::socket> state_;
};

} // namespace udp_base
