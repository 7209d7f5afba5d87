/*
 * Builds UDP receive sockets from a configuration variant and passes the blocking and asynchronous
 * reads through to Socket. create picks the unicast or multicast path. The multicast path parses
 * every address before opening anything. It then opens an IPv4 socket, enables port sharing,
 * enlarges the kernel receive buffer, binds, and joins the group on the given interface. The
 * joined group and interface are stored in the receiver so the destructor can leave the group
 * explicitly.
 */
#include "udp_base/udp_receiver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "logging_utils/log.hpp"

namespace udp_base {

using ostrel_support::fail;
using ostrel_support::propagate;
using ostrel_support::Result;
using ostrel_support::Status;

namespace {

// Tag passed to every log call in this file.
constexpr std::string_view kLog = "udp_base::udp_receiver";

// Copies the four network-order bytes of each address into the ip_mreq fields that
// IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP expect. Both the join and the leave build their request
// here, so they always describe the same group and interface.
ip_mreq membership_request(const asio::ip::address_v4 &group, const asio::ip::address_v4 &interface) {
  ip_mreq request{};
  const auto group_bytes = group.to_bytes();
  const auto interface_bytes = interface.to_bytes();
  std::memcpy(&request.imr_multiaddr, group_bytes.data(), group_bytes.size());
  std::memcpy(&request.imr_interface, interface_bytes.data(), interface_bytes.size());
  return request;
}

// Rejects an IPv6 address after a successful parse, because the membership request and the socket
// opened with AF_INET are IPv4 only.
Result<asio::ip::address_v4> parse_ipv4_for_multicast(const std::string &text) {
  auto addr = parse_ip_address(text);
  if (!addr) return std::unexpected(std::move(addr.error()));
  if (!addr->is_v4()) return fail("Multicast requires IPv4 address");
  return addr->to_v4();
}

// The kernel doubles what it accepts (the extra covers its bookkeeping), so a
// full grant reads back as twice the request.
Status size_receive_buffer(Socket &socket) {
  // The current size is read first, so the request never shrinks a buffer that is already larger
  // than kMulticastReceiveBuffer.
  auto current = socket.get_option<int>(SOL_SOCKET, SO_RCVBUF);
  if (!current) return std::unexpected(std::move(current.error()));
  // Takes the larger of the two values. For example, a current 212992 gives a request of 2097152,
  // and a current 4194304 stays at 4194304.
  const int request = *current <= kMulticastReceiveBuffer ? kMulticastReceiveBuffer : *current;
  if (auto set = socket.set_option(SOL_SOCKET, SO_RCVBUF, request); !set) return set;
  auto granted = socket.get_option<int>(SOL_SOCKET, SO_RCVBUF);
  if (!granted) return std::unexpected(std::move(granted.error()));

  // Widened to long long so that doubling a large request cannot overflow int. With a request of
  // 2097152, any granted value below 4194304 only logs a warning; the function still succeeds with
  // the smaller buffer.
  if (static_cast<long long>(*granted) < 2LL * request) {
    OSTREL_WARN(
        kLog,
        "OS capped the UDP receive buffer: granted {} bytes for a {} byte request. A small buffer makes "
        "burst packet loss more likely under scheduling hiccups; raise net.core.rmem_max on Linux "
        "(kern.ipc.maxsockbuf on macOS) to allow the full request.",
        *granted, request);
  } else {
    // The log shows the size before and after alongside the request.
    OSTREL_INFO(kLog, "Kernel receive buffer size increased from {} -> {} (requested {})", *current, *granted,
                request);
  }
  return {};
}

} // namespace

// Dispatches on the variant: the unicast alternative if it holds, otherwise the multicast one.
Result<UdpReceiver> UdpReceiver::create(const UdpReceiverConfig &config) {
  if (const auto *unicast = std::get_if<UnicastReceiverConfig>(&config)) return create_unicast(*unicast);
  return create_multicast(std::get<MulticastReceiverConfig>(config));
}

// No group membership is recorded here, so the destructor leaves this receiver's socket alone
// apart from closing it.
Result<UdpReceiver> UdpReceiver::create_unicast(const UnicastReceiverConfig &config) {
  OSTREL_INFO(kLog, "Starting unicast receiver");
  OSTREL_INFO(kLog, "Binding to {}", config.bind_addr);
  auto endpoints = resolve_socket_addresses(config.bind_addr);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  auto socket = Socket::bind_first(*endpoints);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return UdpReceiver(std::move(*socket), std::nullopt);
}

// All three addresses are parsed before any socket exists, so a bad address fails without opening
// a descriptor.
Result<UdpReceiver> UdpReceiver::create_multicast(const MulticastReceiverConfig &config) {
  auto group = parse_ipv4_for_multicast(config.group_addr);
  if (!group) return std::unexpected(std::move(group.error()));
  auto interface = parse_ipv4_for_multicast(config.interface_addr);
  if (!interface) return std::unexpected(std::move(interface.error()));
  auto bind_endpoint = parse_socket_address(config.bind_addr);
  if (!bind_endpoint) return std::unexpected(std::move(bind_endpoint.error()));

  // Any failure from here on drops `socket`, which closes the descriptor.
  auto socket = Socket::open(AF_INET);
  // An IPv4 socket is opened explicitly because the bind address comes from parse_socket_address
  // rather than from resolution.
  if (!socket) return std::unexpected(std::move(socket.error()));
  // Several observers on one host share the stream's port.
  if (auto s = socket->set_option(SOL_SOCKET, SO_REUSEADDR, 1); !s)
    return std::unexpected(std::move(s.error()));
  // Both reuse options are set before bind, which is when the kernel checks them for a shared
  // port.
  if (auto s = socket->set_option(SOL_SOCKET, SO_REUSEPORT, 1); !s)
    return std::unexpected(std::move(s.error()));
  // The buffer is sized before bind, so it is already large when the first datagrams queue after
  // binding.
  if (auto s = size_receive_buffer(*socket); !s) return std::unexpected(std::move(s.error()));
  // The join comes after bind; a failed bind returns before any membership exists that would need
  // dropping.
  if (auto s = socket->bind(*bind_endpoint); !s) return std::unexpected(std::move(s.error()));
  // The interface must be an address of this host, or the kernel answers
  // with a bare "No such device".
  if (auto s = socket->set_option(IPPROTO_IP, IP_ADD_MEMBERSHIP, membership_request(*group, *interface));
      !s) {
    // The group and interface text are added to the socket error, because the bare error does not
    // name them.
    return propagate(s, fmt::format("joining multicast group {} on the interface with address {}",
                                    config.group_addr, config.interface_addr));
  }
  // The joined addresses are kept so the destructor can build the same ip_mreq to leave.
  return UdpReceiver(std::move(*socket), Membership{*group, *interface});
}

// Nothing runs for a unicast receiver. A moved-from receiver keeps its optional engaged, so the
// descriptor test decides whether a drop is issued.
UdpReceiver::~UdpReceiver() {
  // Closing drops the membership only with the last copy of the descriptor;
  // a user who duplicated native_handle() must not keep us in the group.
  // Straight to the OS: a destructor has no use for an error value.
  if (!membership_) return;
  // A negative descriptor means there is no open socket to drop membership on.
  if (const int fd = socket_.native_handle(); fd >= 0) {
    const ip_mreq request = membership_request(membership_->group, membership_->interface);
    (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
  }
}

// Blocking pass-through; the hpp notes that this is for synchronous mode only.
Result<std::size_t> UdpReceiver::receive(std::span<std::uint8_t> buffer) { return socket_.receive(buffer); }

// The early return makes a second call a no-op that logs nothing.
Status UdpReceiver::convert_to_async(const asio::any_io_executor &executor) {
  if (socket_.is_async()) return {};
  if (auto converted = socket_.convert_to_async(executor); !converted) return converted;
  OSTREL_INFO(kLog, "Converted receiver to async mode");
  return {};
}

// Returns the socket's awaitable directly, so the receive starts only when the caller awaits it.
asio::awaitable<Result<std::size_t>> UdpReceiver::receive_into_async(std::span<std::uint8_t> buffer) {
  return socket_.async_receive(buffer);
}

// Readiness only; the caller then reads through native_handle(), as the header describes.
asio::awaitable<Status> UdpReceiver::wait_readable() { return socket_.async_wait_readable(); }

} // namespace udp_base
