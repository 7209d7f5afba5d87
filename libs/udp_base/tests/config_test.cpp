/*
 * Tests the address parsers. parse_socket_address accepts only an IPv4 literal or a bracketed IPv6
 * literal, followed by a decimal port. parse_ip_address accepts a bare address of either family
 * with no port. resolve_socket_addresses passes literals through as one endpoint and looks up
 * names, keeping the given port. Each failure case expects one fixed syntax message, whatever was
 * wrong with the input.
 */
#include "udp_base/config.hpp"

#include <string>

#include <gtest/gtest.h>

namespace udp_base {
namespace {

struct AddressCase {
  std::string text;
  // The printed form is canonical, so "080" is expected back as "80".
  const char *parsed; // the endpoint printed back, or nullptr for a parse error
};

TEST(SocketAddress, AcceptsOnlyLiteralAddressWithPort) {
  // Accepted: leading zeros in the port. Rejected: a sign, surrounding spaces, shorthand IPv4,
  // unbracketed IPv6, an empty zone and anything after an embedded NUL. The NUL case is given an
  // explicit length of 13, so the characters past the NUL are part of the input.
  const AddressCase cases[] = {
      {"127.0.0.1:5678", "127.0.0.1:5678"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:080", "127.0.0.1:80"},
      {"[::1]:5678", "[::1]:5678"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {":5678", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+1", nullptr},
      {"127.0.0.1:80 ", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"127.1:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {"localhost:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[::1:80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[fe80::1%]:9", nullptr},
      {std::string("127.0.0.1\0:80", 13), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text);
    if (c.parsed == nullptr) {
      // The streamed message is only evaluated when the assertion fails, which is exactly when a
      // value exists, so the dereference cannot touch an error.
      ASSERT_FALSE(parsed.has_value()) << parsed->address().to_string();
      EXPECT_EQ(parsed.error().outermost(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().outermost();
      const auto &addr = parsed->address();
      // IPv6 addresses are re-wrapped in brackets so they print in the same form as the input.
      const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
      EXPECT_EQ(host + ":" + std::to_string(parsed->port()), c.parsed);
    }
  }

  // A link-local address needs its interface index to be usable at all.
  const auto scoped = parse_socket_address("[fe80::1%2]:9");
  ASSERT_TRUE(scoped.has_value());
  // The digits after % become the IPv6 scope id, here interface index 2.
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 2u);
  EXPECT_EQ(scoped->port(), 9);
}

TEST(IpAddress, AcceptsBareAddressesOfEitherFamily) {
  const AddressCase cases[] = {
      {"239.255.48.84", "239.255.48.84"},
      {"0.0.0.0", "0.0.0.0"},
      {"ff02::1", "ff02::1"},
      {"::", "::"},
      {"239.255.48.84:5678", nullptr},
      {"[::1]", nullptr},
      {"239.255.48", nullptr},
      {"eth0", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_ip_address(c.text);
    if (c.parsed == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().outermost(), "invalid IP address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.parsed);
    }
  }
}

TEST(ResolveSocketAddresses, LiteralsStayAsTheyAreAndNamesResolveWithThePort) {
  const auto literal = resolve_socket_addresses("127.0.0.1:7");
  ASSERT_TRUE(literal.has_value());
  ASSERT_EQ(literal->size(), 1u);
  // A literal yields exactly one endpoint, equal to the parsed address and port.
  EXPECT_EQ(literal->front(), Endpoint(asio::ip::make_address("127.0.0.1"), 7));

  // "localhost" comes from the hosts file, so this asks no name server.
  const auto named = resolve_socket_addresses("localhost:4321");
  ASSERT_TRUE(named.has_value()) << named.error().outermost();
  ASSERT_FALSE(named->empty());
  for (const auto &endpoint : *named) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    EXPECT_EQ(endpoint.port(), 4321);
  }

  // A missing, out-of-range or non-numeric port is a syntax error even when the host part is a
  // name.
  for (const char *bad : {"localhost", "localhost:99999", "localhost:x"}) {
    const auto resolved = resolve_socket_addresses(bad);
    ASSERT_FALSE(resolved.has_value()) << bad;
    EXPECT_EQ(resolved.error().outermost(), "invalid socket address syntax") << bad;
  }
}

} // namespace
} // namespace udp_base
