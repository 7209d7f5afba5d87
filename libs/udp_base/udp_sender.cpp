#include "udp_base/udp_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string_view>
#include <utility>

namespace udp_base {

using ostrel_support::ErrorKind;
using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;

namespace {

std::string_view family_name(const asio::ip::address &address) { return address.is_v4() ? "IPv4" : "IPv6"; }

} // namespace

Result<UdpSender> UdpSender::create(const UdpSenderConfig &config) {
  if (const auto *unicast = std::get_if<UnicastSenderConfig>(&config)) return create_unicast(*unicast);
  return create_multicast(std::get<MulticastSenderConfig>(config));
}

Result<UdpSender> UdpSender::create_unicast(const UnicastSenderConfig &config) {
  auto target = parse_socket_address(config.target_addr);
  if (!target) return std::unexpected(std::move(target.error()));
  // A sender whose every send would fail is refused here, with the reason,
  // rather than handed out.
  if (target->port() == 0) {
    return failf(ErrorKind::InvalidInput, "target address {}: port 0 cannot be sent to", config.target_addr);
  }
  auto endpoints = resolve_socket_addresses(config.bind_addr);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  auto socket = Socket::bind_first(*endpoints);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto local = socket->local_endpoint();
  if (!local) return std::unexpected(std::move(local.error()));
  if (local->address().is_v4() != target->address().is_v4()) {
    return failf(ErrorKind::InvalidInput, "target address {} is {} but the sender is bound to {} address {}",
                 config.target_addr, family_name(target->address()), family_name(local->address()),
                 config.bind_addr);
  }
  return UdpSender(std::move(*socket), *target, false);
}

Result<UdpSender> UdpSender::create_multicast(const MulticastSenderConfig &config) {
  auto group = parse_socket_address(config.group_addr);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!group->address().is_v4()) return fail("Multicast requires IPv4 address");
  auto bind_endpoint = parse_socket_address(config.bind_addr);
  if (!bind_endpoint) return std::unexpected(std::move(bind_endpoint.error()));

  auto socket = Socket::open(AF_INET);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto s = socket->bind(*bind_endpoint); !s) return std::unexpected(std::move(s.error()));
  // The socket option is an int; a ttl beyond 255 is the kernel's to refuse.
  const int ttl = config.ttl > 0x7fffffffU ? 0x7fffffff : static_cast<int>(config.ttl);
  if (auto s = socket->set_option(IPPROTO_IP, IP_MULTICAST_TTL, ttl); !s)
    return std::unexpected(std::move(s.error()));
  return UdpSender(std::move(*socket), *group, true);
}

Result<std::size_t> UdpSender::send(std::span<const std::uint8_t> data) {
  // Only a unicast target can have a closed port behind it; a refusal on a
  // multicast sender means something else is wrong and is reported.
  return socket_.send_to(data, target_, multicast_ ? Socket::Refused::Fail : Socket::Refused::CountAsSent);
}

} // namespace udp_base
