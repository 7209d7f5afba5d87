// What the C interface does that a C program cannot observe by itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostrel.h"

namespace {

TEST(CInterface, MulticastSenderTtlZeroMeansFive) {
  // The sender's socket takes the lowest free descriptor; find it first.
  const int next_fd = ::dup(0);
  ASSERT_GE(next_fd, 0);
  ::close(next_fd);

  UdpSender *sender = new_multicast_sender_c("127.0.0.1:0", "239.255.77.1:9", 0);
  ASSERT_NE(sender, nullptr);
  int domain = 0;
  socklen_t size = sizeof domain;
  ASSERT_EQ(::getsockopt(next_fd, SOL_SOCKET, SO_DOMAIN, &domain, &size), 0) << "not the sender's socket";
  ASSERT_EQ(domain, AF_INET);
  int ttl = -1;
  size = sizeof ttl;
  ASSERT_EQ(::getsockopt(next_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size), 0);
  EXPECT_EQ(ttl, 5);
  free_sender(sender);
}

} // namespace
