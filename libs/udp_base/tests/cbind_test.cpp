// What the C interface does that a C program cannot observe by itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel.h"

namespace {

// A TTL of 0 given to the C constructor must reach the socket as 5. The socket is found by
// predicting the lowest free descriptor number, so this only works if nothing else opens a
// descriptor between the probe and the constructor.
TEST(CInterface, MulticastSenderTtlZeroMeansFive) {
  // The sender's socket takes the lowest free descriptor; find it first.
  const int next_fd = ::dup(0);
  ASSERT_GE(next_fd, 0);
  ::close(next_fd);

  UdpSender *sender = new_multicast_sender_c("127.0.0.1:0", "239.255.77.1:9", 0);
  ASSERT_NE(sender, nullptr);
  int domain = 0;
  socklen_t size = sizeof domain;
  // Checking the family first shows that the predicted number really is an IPv4 socket, not some
  // other descriptor that took the slot.
  ASSERT_EQ(::getsockopt(next_fd, SOL_SOCKET, SO_DOMAIN, &domain, &size), 0) << "not the sender's socket";
  ASSERT_EQ(domain, AF_INET);
  int ttl = -1;
  size = sizeof ttl;
  ASSERT_EQ(::getsockopt(next_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size), 0);
  EXPECT_EQ(ttl, 5);
  free_sender(sender);
}

TEST(CInterface, TheLargestIpv6DatagramComesBackWhole) {
  // The receiver's socket takes the lowest free descriptor; find it first.
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The constructor returns null when it cannot bind, which here is read as the host having no
  // IPv6 loopback.
  UdpReceiver *receiver = new_unicast_receiver_c("[::1]:0");
  if (receiver == nullptr) GTEST_SKIP() << "no IPv6 loopback on this host";
  sockaddr_in6 local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size), 0);
  ASSERT_EQ(local.sin6_family, AF_INET6) << "not the receiver's socket";
  // The receiver was bound to port 0, so the target is built from the port the kernel actually
  // assigned.
  const std::string target = "[::1]:" + std::to_string(ntohs(local.sin6_port));
  UdpSender *sender = new_unicast_sender_c("[::1]:0", target.c_str());
  ASSERT_NE(sender, nullptr);

  // 65527 is 65535 minus the 8-byte UDP header. IPv6's payload length does not count its own
  // 40-byte header, so this is larger than IPv4's 65507.
  std::vector<std::uint8_t> sent(65'527);
  // The i / 256 term shifts each 256-byte block, so a misplaced block would not compare equal.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  ASSERT_TRUE(send_c(&sender, sent.data(), sent.size()));
  const UdpReceiveResult got = receive_c(receiver);
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.len, sent.size());
  EXPECT_EQ(std::vector<std::uint8_t>(got.data, got.data + got.len), sent);
  // The received bytes belong to the caller and go back through free_buffer together with their
  // length.
  free_buffer(got.data, got.len);
  free_sender(sender);
  free_receiver(receiver);
}

TEST(CInterface, SendersThatCouldNeverSendAreRefused) {
  // Both are configurations that could never deliver a datagram: a target of the other family, and
  // a target port of 0. The C constructor reports each as null.
  EXPECT_EQ(new_unicast_sender_c("127.0.0.1:0", "[::1]:9"), nullptr);
  EXPECT_EQ(new_unicast_sender_c("127.0.0.1:0", "127.0.0.1:0"), nullptr);
}

} // namespace
