#pragma once
// A UDP receiver on a unicast address or in an IPv4 multicast group.
//
// Created blocking, for the C interface and simple tools. The data receiver
// converts it once to asynchronous mode and then either awaits datagrams one
// by one or, after each readiness wake-up, drains the descriptor itself with
// recvmmsg through native_handle().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "ostrel_support/error.hpp"
#include "udp_base/config.hpp"
#include "udp_base/socket.hpp"

namespace udp_base {

// The receive buffer a multicast receiver asks for: a sensor bursts faster
// than a briefly descheduled reader drains, and the kernel default is far
// smaller.
inline constexpr int kMulticastReceiveBuffer = 2 * 1024 * 1024;

class UdpReceiver {
public:
  [[nodiscard]] static ostrel_support::Result<UdpReceiver> create(const UdpReceiverConfig &config);

  UdpReceiver(UdpReceiver &&) noexcept = default;
  UdpReceiver &operator=(UdpReceiver &&) noexcept = default;
  UdpReceiver(const UdpReceiver &) = delete;
  UdpReceiver &operator=(const UdpReceiver &) = delete;
  // Leaves the multicast group, if any, and closes the socket. An
  // asynchronous receiver must go before the io_context it was converted on.
  ~UdpReceiver();

  // Blocks for one datagram (synchronous mode only); a datagram longer than
  // the buffer is consumed and reported as an error.
  [[nodiscard]] ostrel_support::Result<std::size_t> receive(std::span<std::uint8_t> buffer);

  // Moves the socket onto `executor` for good. Converting twice is harmless;
  // a failed conversion leaves the receiver synchronous.
  [[nodiscard]] ostrel_support::Status convert_to_async(const asio::any_io_executor &executor);
  // Asynchronous mode only: suspends until one datagram arrives and writes
  // it to the start of the buffer; a datagram longer than the buffer is
  // consumed and reported as an error.
  [[nodiscard]] asio::awaitable<ostrel_support::Result<std::size_t>>
  receive_into_async(std::span<std::uint8_t> buffer);
  // Asynchronous mode only: suspends until a datagram can be read without
  // blocking, and reads nothing.
  [[nodiscard]] asio::awaitable<ostrel_support::Status> wait_readable();

  [[nodiscard]] bool is_async() const noexcept { return socket_.is_async(); }
  [[nodiscard]] int native_handle() noexcept { return socket_.native_handle(); }
  [[nodiscard]] ostrel_support::Result<Endpoint> local_endpoint() { return socket_.local_endpoint(); }

private:
  struct Membership {
    asio::ip::address_v4 group;
    asio::ip::address_v4 interface;
  };

  UdpReceiver(Socket socket, std::optional<Membership> membership)
      : socket_(std::move(socket)), membership_(membership) {}

  static ostrel_support::Result<UdpReceiver> create_unicast(const UnicastReceiverConfig &config);
  static ostrel_support::Result<UdpReceiver> create_multicast(const MulticastReceiverConfig &config);

  Socket socket_;
  std::optional<Membership> membership_;
};

} // namespace udp_base
