#pragma once
// What a UDP receiver or sender is asked to be, and the address texts it is
// given.
//
// Socket addresses are written "ip:port" for IPv4 and "[v6]:port" for IPv6.
// A bind address may also name a host ("localhost:0"); every address it
// resolves to is tried in turn.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel_support/error.hpp"

namespace udp_base {

using Endpoint = asio::ip::udp::endpoint;

// A receiver that joins an IPv4 multicast group. The defaults are the
// sensor's own multicast stream, joined on the interface the kernel picks.
struct MulticastReceiverConfig {
  std::string bind_addr = "0.0.0.0:5678";
  std::string group_addr = "239.255.48.84";
  std::string interface_addr = "0.0.0.0";

  [[nodiscard]] static MulticastReceiverConfig with_interface(std::string bind_addr, std::string group_addr,
                                                              std::string interface_addr);
};

// JSON form: an object with any of the three keys; a missing key keeps the
// value the record already holds (so the embedding record sets defaults).
ostrel_support::Status read_json(const nlohmann::ordered_json &value, MulticastReceiverConfig &out,
                                 std::string_view path);
std::string debug_text(const MulticastReceiverConfig &config);

struct UnicastReceiverConfig {
  std::string bind_addr;
};

using UdpReceiverConfig = std::variant<UnicastReceiverConfig, MulticastReceiverConfig>;

struct UnicastSenderConfig {
  std::string bind_addr;
  std::string target_addr;
};

struct MulticastSenderConfig {
  std::string bind_addr;
  std::string group_addr; // "ip:port" of the group
  // The hop limit the C interface also falls back to when given 0.
  std::uint32_t ttl = 5;
};

using UdpSenderConfig = std::variant<UnicastSenderConfig, MulticastSenderConfig>;

// "ip:port" or "[v6]:port" (an IPv6 scope may follow as "%N"); nothing is
// resolved. Fails with "invalid socket address syntax".
[[nodiscard]] ostrel_support::Result<Endpoint> parse_socket_address(std::string_view text);

// A bare IPv4 or IPv6 address, without brackets or port. Fails with
// "invalid IP address syntax".
[[nodiscard]] ostrel_support::Result<asio::ip::address> parse_ip_address(std::string_view text);

// Every socket address the text stands for: the address itself when it is
// one, otherwise the host part (split at the last ':', brackets stripped)
// resolved by the system resolver, each with the given port. Never empty on
// success.
[[nodiscard]] ostrel_support::Result<std::vector<Endpoint>> resolve_socket_addresses(std::string_view text);

} // namespace udp_base
