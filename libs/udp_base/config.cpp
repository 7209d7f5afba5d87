/*
 * Parses the address texts of a UDP config into Asio endpoints and addresses, and reads or prints
 * the multicast receiver record through a shared field table. parse_socket_address takes only
 * literal "ip:port" or "[v6%scope]:port" and never looks anything up; resolve_socket_addresses
 * tries that first and falls back to the system resolver on the host part. Every syntax failure
 * carries the same InvalidInput message, whichever part was wrong. The JSON reader and the debug
 * text both walk kMulticastFields, so a field listed there shows up in both.
 */
#include "udp_base/config.hpp"

#include "ostrel_support/json_config.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "udp_base/modes.hpp"

namespace udp_base {

using ostrel_support::ErrorKind;
using ostrel_support::fail;
using ostrel_support::Result;

namespace {

constexpr std::string_view kSocketAddressSyntax = "invalid socket address syntax";
constexpr std::string_view kIpAddressSyntax = "invalid IP address syntax";

// Decimal digits only, no sign or space; leading zeros are harmless.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed into 32 bits so that an over-long value is caught: "65535" passes, "65536" fails the
  // range check below, and a digit run too long for 32 bits fails from_chars with an out-of-range
  // error.
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// inet_pton wants a C string; an embedded NUL would silently cut the text.
std::optional<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// glibc's inet_pton is strict: four decimal parts, no leading zeros, no
// shorthand forms such as "127.1".
std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  const auto s = c_string(text);
  in_addr addr{};
  if (!s || ::inet_pton(AF_INET, s->c_str(), &addr) != 1) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  // Both in_addr and bytes_type hold the address in network byte order, so a plain byte copy keeps
  // it.
  std::memcpy(bytes.data(), &addr, bytes.size());
  return asio::ip::address_v4(bytes);
}

// Only parse_socket_address passes a scope, taken from a "%N" suffix; bare addresses get scope 0.
std::optional<asio::ip::address_v6> parse_v6(std::string_view text, std::uint32_t scope = 0) {
  const auto s = c_string(text);
  in6_addr addr{};
  if (!s || ::inet_pton(AF_INET6, s->c_str(), &addr) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, bytes.size());
  return asio::ip::address_v6(bytes, scope);
}

std::string lookup_error(int code) {
  // EAI_SYSTEM means the resolver left the real cause in errno.
  if (code == EAI_SYSTEM) return os_error(errno).outermost();
  return std::string("failed to lookup address information: ") + ::gai_strerror(code);
}

} // namespace

MulticastReceiverConfig MulticastReceiverConfig::with_interface(std::string bind_addr, std::string group_addr,
                                                                std::string interface_addr) {
  return {std::move(bind_addr), std::move(group_addr), std::move(interface_addr)};
}

Result<Endpoint> parse_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // ']' must be followed at once by ':'; "[::1]" and "[::1]80" both fail here.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
      return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));
    std::string_view host = text.substr(1, close - 1);
    // The check above guarantees a ':' at close + 1, so close + 2 is at most the text's end and an
    // empty port is left to parse_port.
    const auto port = parse_port(text.substr(close + 2));
    std::uint32_t scope = 0;
    // Only a numeric scope is accepted: "[fe80::1%2]:80" gives host "fe80::1" with scope 2, while
    // "%eth0" or a bare "%" fails.
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      const std::string_view scope_text = host.substr(percent + 1);
      const auto [end, ec] = std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope);
      if (scope_text.empty() || ec != std::errc() || end != scope_text.data() + scope_text.size())
        return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));
      host = host.substr(0, percent);
    }
    const auto addr = parse_v6(host, scope);
    if (!addr || !port) return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));
    return Endpoint(*addr, *port);
  }
  // Unbracketed text splits at the last ':', so an IPv6 form such as "::1:80" leaves "::1" for
  // parse_v4, which rejects it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));
  const auto addr = parse_v4(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!addr || !port) return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));
  return Endpoint(*addr, *port);
}

Result<asio::ip::address> parse_ip_address(std::string_view text) {
  if (const auto v4 = parse_v4(text)) return asio::ip::address(*v4);
  if (const auto v6 = parse_v6(text)) return asio::ip::address(*v6);
  return fail(ErrorKind::InvalidInput, std::string(kIpAddressSyntax));
}

Result<std::vector<Endpoint>> resolve_socket_addresses(std::string_view text) {
  // A literal address yields exactly one endpoint and never reaches the resolver.
  if (auto direct = parse_socket_address(text)) return std::vector<Endpoint>{*direct};

  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));
  const auto port = parse_port(text.substr(colon + 1));
  std::string_view host_text = text.substr(0, colon);
  // Brackets come off so that "[name]:port", or an IPv6 text whose scope is not numeric, is handed
  // to the resolver bare.
  if (host_text.size() >= 2 && host_text.front() == '[' && host_text.back() == ']')
    host_text = host_text.substr(1, host_text.size() - 2);
  const auto host = c_string(host_text);
  if (!port || !host) return fail(ErrorKind::InvalidInput, std::string(kSocketAddressSyntax));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing datagram type and UDP keeps the resolver from returning one entry per socket type for
  // the same address.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo *found = nullptr;
  // No service is passed; the port is written into each endpoint afterwards.
  if (const int rc = ::getaddrinfo(host->c_str(), nullptr, &hints, &found); rc != 0)
    return fail(lookup_error(rc));
  // Frees the result list on every return path below.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

  std::vector<Endpoint> endpoints;
  for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint endpoint;
    // An address longer than the endpoint's storage is skipped rather than copied past it.
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    // The port is set after resize, once the endpoint knows its family.
    endpoint.port(*port);
    endpoints.push_back(endpoint);
  }
  // Reached when every result was of another family or too long.
  if (endpoints.empty()) return fail("could not resolve to any addresses");
  return endpoints;
}

namespace {
constexpr ostrel_support::JsonField<MulticastReceiverConfig> kMulticastFields[] = {
    ostrel_support::json_field<&MulticastReceiverConfig::bind_addr>("bind_addr"),
    ostrel_support::json_field<&MulticastReceiverConfig::group_addr>("group_addr"),
    ostrel_support::json_field<&MulticastReceiverConfig::interface_addr>("interface_addr"),
};
} // namespace

ostrel_support::Status read_json(const ostrel_support::Json &value, MulticastReceiverConfig &out,
                                 std::string_view path) {
  return ostrel_support::read_json_record(value, out, "MulticastReceiverConfig", kMulticastFields, path);
}

std::string debug_text(const MulticastReceiverConfig &config) {
  return ostrel_support::debug_record(config, "MulticastReceiverConfig", kMulticastFields);
}

} // namespace udp_base
