#pragma once
// A UDP sender to one unicast target or to an IPv4 multicast group. Always
// blocking: a datagram send does not wait for the network.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel_support/error.hpp"
#include "udp_base/config.hpp"
#include "udp_base/socket.hpp"

namespace udp_base {

class UdpSender {
public:
  [[nodiscard]] static ostrel_support::Result<UdpSender> create(const UdpSenderConfig &config);

  UdpSender(UdpSender &&) noexcept = default;
  UdpSender &operator=(UdpSender &&) noexcept = default;
  UdpSender(const UdpSender &) = delete;
  UdpSender &operator=(const UdpSender &) = delete;

  // One datagram to the target; the byte count on success. A unicast target
  // whose port was closed earlier counts as sent: the kernel's "connection
  // refused" only echoes an older datagram, not this one.
  [[nodiscard]] ostrel_support::Result<std::size_t> send(std::span<const std::uint8_t> data);

  [[nodiscard]] const Endpoint &target() const noexcept { return target_; }
  [[nodiscard]] bool is_multicast() const noexcept { return multicast_; }
  [[nodiscard]] int native_handle() noexcept { return socket_.native_handle(); }
  [[nodiscard]] ostrel_support::Result<Endpoint> local_endpoint() { return socket_.local_endpoint(); }

private:
  UdpSender(Socket socket, const Endpoint &target, bool multicast)
      : socket_(std::move(socket)), target_(target), multicast_(multicast) {}

  static ostrel_support::Result<UdpSender> create_unicast(const UnicastSenderConfig &config);
  static ostrel_support::Result<UdpSender> create_multicast(const MulticastSenderConfig &config);

  Socket socket_;
  Endpoint target_;
  bool multicast_;
};

} // namespace udp_base
