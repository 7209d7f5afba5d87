/*
 * Wraps a UDP socket that starts as a blocking descriptor and can be moved onto an Asio executor;
 * its state variant holds either the descriptor or the Asio socket. receive and send_to work only
 * on the descriptor and the async calls only on the Asio socket, each failing with a mode message
 * otherwise, while bind, option and address calls use whichever handle is current. Both receive
 * paths ask the kernel for the datagram's real length so that truncation is an error.
 * FileDescriptor closes what it owns on reset and hands ownership out through release.
 */
#include "udp_base/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace udp_base {

using ostrel_support::Error;
using ostrel_support::fail;
using ostrel_support::os_error;
using ostrel_support::Result;
using ostrel_support::Status;

namespace {

constexpr std::string_view kAsyncMode = "Socket is in async mode";
constexpr std::string_view kSyncMode = "Socket is in sync mode";

std::unexpected<Error> last_os_error() { return std::unexpected(os_error(errno)); }

// MSG_TRUNC makes the kernel report the datagram's real length, so a
// datagram longer than the buffer is an error instead of silently cut.
// Either way the datagram is consumed.
Result<std::size_t> checked_length(ssize_t n, std::size_t capacity) {
  // Callers pass only n >= 0; a 2000-byte datagram read into a 1500-byte buffer gives n = 2000 and
  // fails here.
  if (static_cast<std::size_t>(n) > capacity) {
    return ostrel_support::failf("received a {}-byte datagram into a {}-byte buffer: truncated", n, capacity);
  }
  return static_cast<std::size_t>(n);
}

} // namespace

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
  // Without the self-check, release would clear the field and reset would then close the very
  // descriptor it stores back.
  if (this != &other) reset(other.release());
  return *this;
}

// After release this object no longer closes the descriptor; the caller owns it.
int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

void FileDescriptor::reset(int fd) noexcept {
  // A failed close of a datagram socket loses nothing worth reporting, and
  // retrying after EINTR could close a descriptor another thread reused.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

Result<Socket> Socket::open(int family) {
  // SOCK_CLOEXEC keeps the socket from leaking into programs started through exec.
  FileDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return last_os_error();
  return Socket(std::move(fd));
}

Result<Socket> Socket::bind_first(std::span<const Endpoint> endpoints) {
  // Returned as is when endpoints is empty; otherwise it ends up holding the last endpoint's open
  // or bind failure.
  Error last("could not resolve to any addresses");
  for (const auto &endpoint : endpoints) {
    auto socket = open(endpoint.protocol().family());
    if (!socket) {
      last = std::move(socket.error());
      continue;
    }
    if (auto bound = socket->bind(endpoint); !bound) {
      last = std::move(bound.error());
      continue;
    }
    // The first endpoint that both opens and binds wins; a socket that failed to bind is closed as
    // it goes out of scope.
    return socket;
  }
  return std::unexpected(std::move(last));
}

bool Socket::is_async() const noexcept { return std::holds_alternative<asio::ip::udp::socket>(state_); }

int Socket::native_handle() noexcept {
  if (auto *fd = std::get_if<FileDescriptor>(&state_)) return fd->get();
  return std::get<asio::ip::udp::socket>(state_).native_handle();
}

Status Socket::bind(const Endpoint &endpoint) {
  if (::bind(native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    return last_os_error();
  return {};
}

Status Socket::set_option(int level, int name, const void *value, socklen_t size) {
  if (::setsockopt(native_handle(), level, name, value, size) != 0) return last_os_error();
  return {};
}

Status Socket::get_option(int level, int name, void *value, socklen_t &size) {
  if (::getsockopt(native_handle(), level, name, value, &size) != 0) return last_os_error();
  return {};
}

Result<Endpoint> Socket::local_endpoint() {
  Endpoint endpoint;
  // size goes in as the capacity and comes back as what getsockname wrote, for example 16 for IPv4
  // and 28 for IPv6.
  auto size = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(native_handle(), endpoint.data(), &size) != 0) return last_os_error();
  endpoint.resize(size);
  return endpoint;
}

Result<std::size_t> Socket::receive(std::span<std::uint8_t> buffer) {
  auto *fd = std::get_if<FileDescriptor>(&state_);
  if (fd == nullptr) return fail(std::string(kAsyncMode));
  for (;;) {
    const ssize_t n = ::recv(fd->get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n >= 0) return checked_length(n, buffer.size());
    if (errno != EINTR) return last_os_error();
  }
}

Result<std::size_t> Socket::send_to(std::span<const std::uint8_t> data, const Endpoint &target,
                                    Refused refused) {
  auto *fd = std::get_if<FileDescriptor>(&state_);
  if (fd == nullptr) return fail(std::string(kAsyncMode));
  for (;;) {
    const ssize_t n = ::sendto(fd->get(), data.data(), data.size(), 0, target.data(),
                               static_cast<socklen_t>(target.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    // On UDP a refusal reports an ICMP reply to an earlier datagram; with CountAsSent the current
    // payload counts as fully sent.
    if (errno == ECONNREFUSED && refused == Refused::CountAsSent) return data.size();
    if (errno != EINTR) return last_os_error();
  }
}

Status Socket::convert_to_async(const asio::any_io_executor &executor) {
  auto *fd = std::get_if<FileDescriptor>(&state_);
  // Already async: nothing to do, and success is reported.
  if (fd == nullptr) return {};

  // Asio's assign needs the protocol, so the family is read back from the descriptor.
  auto family = get_option<int>(SOL_SOCKET, SO_DOMAIN);
  if (!family) return std::unexpected(std::move(family.error()));
  const auto protocol = *family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();

  // Work on a duplicate so that every failure below leaves the blocking
  // descriptor exactly as it was.
  FileDescriptor duplicate(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return last_os_error();
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.assign(protocol, duplicate.get(), ec);
  if (ec) return std::unexpected(os_error(ec));
  // Released only after assign succeeded; if assign fails, duplicate still owns the copy and
  // closes it.
  duplicate.release(); // the Asio socket owns it now
  socket.native_non_blocking(true, ec);
  if (ec) return std::unexpected(os_error(ec));

  // Replacing the variant destroys the FileDescriptor alternative, closing the original while the
  // duplicate lives on in Asio.
  state_ = std::move(socket); // closes the blocking descriptor
  return {};
}

asio::awaitable<Result<std::size_t>> Socket::async_receive(std::span<std::uint8_t> buffer) {
  auto *socket = std::get_if<asio::ip::udp::socket>(&state_);
  if (socket == nullptr) co_return fail(std::string(kSyncMode));
  // Asio's receive hides the kernel's truncation flag, so the datagram is
  // read here once the reactor says one is waiting.
  for (;;) {
    // A read is tried first without blocking; the reactor is waited on only when nothing is
    // queued.
    const ssize_t n = ::recv(socket->native_handle(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) co_return checked_length(n, buffer.size());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return last_os_error();
    // After a wake-up the loop reads again; if another reader took the datagram, recv reports
    // EAGAIN and the wait repeats.
    auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    // Cancelling the wait, for example when the context shuts down, ends the receive with that
    // error.
    if (ec) co_return std::unexpected(os_error(ec));
  }
}

asio::awaitable<Status> Socket::async_wait_readable() {
  auto *socket = std::get_if<asio::ip::udp::socket>(&state_);
  if (socket == nullptr) co_return fail(std::string(kSyncMode));
  // Only waits; no datagram is consumed, so the caller reads it afterwards.
  auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(os_error(ec));
  co_return Status{};
}

} // namespace udp_base
