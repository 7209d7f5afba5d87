/*
 * Runs UdpReceiver, UdpSender and Socket over real loopback sockets. The tests cover blocking and
 * coroutine receives, truncation, the split between synchronous and asynchronous modes, refused
 * sends, configuration errors, multicast TTL, receive-buffer logging and group membership.
 * Blocking reads are bounded with SO_RCVTIMEO and coroutines with run_with_limit, so a lost
 * datagram fails a test instead of hanging it. Multicast tests skip when the host cannot join a
 * group or deliver group traffic over loopback.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"
#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

namespace udp_base {
namespace {

using namespace std::chrono_literals;
using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_support::Result;
using ostrel_support::Status;

// 65507 is 65535 minus the 20-byte IPv4 header and the 8-byte UDP header: the largest IPv4 UDP
// payload.
constexpr std::size_t kMaxDatagram = 65'507;
// Joined on the loopback interface only, so nothing leaves the host.
constexpr const char *kGroup = "239.255.77.1";
// A group of its own for the test that must see no traffic from others.
constexpr const char *kQuietGroup = "239.255.77.2";

// A lost datagram must fail a test, not hang the suite in a blocking read.
void limit_blocking_receive(int fd, std::chrono::milliseconds limit) {
  // Milliseconds are split into seconds and microseconds. For example, 2000 ms becomes {2, 0} and
  // 300 ms becomes {0, 300000}.
  const timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  // The seed lets datagrams of the same size differ. The i / 251 term breaks the 256-byte period
  // of i * 31, so a shifted block does not compare equal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return bytes;
}

std::string address_of(UdpReceiver &receiver) {
  const auto local = receiver.local_endpoint();
  return local ? fmt::format("127.0.0.1:{}", local->port()) : std::string("unknown");
}

std::string group_with_port(std::uint16_t port, const char *group = kGroup) {
  return fmt::format("{}:{}", group, port);
}

// Sends to the group through the loopback interface instead of the default
// route's.
void send_multicast_via_loopback(UdpSender &sender) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::setsockopt(sender.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
}

std::optional<std::uint16_t> port_of(UdpReceiver &receiver) {
  const auto local = receiver.local_endpoint();
  // Callers turn the missing case into port 0 with value_or and treat 0 as a failure.
  if (!local) return std::nullopt;
  return local->port();
}

// Runs a coroutine to completion on `io`, giving up after `limit`.
template <class T>
std::optional<T> run_with_limit(asio::io_context &io, std::function<asio::awaitable<T>()> body,
                                std::chrono::milliseconds limit = 2s) {
  // out stays empty if body has not finished when the limit expires.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await body()); }, asio::detached);
  // A previous run that ran out of work leaves the context stopped, and run_for would then return
  // at once without running the new coroutine.
  io.restart();
  // run_for also returns early once the coroutine completes and no work is left, so a fast result
  // costs no waiting.
  io.run_for(limit);
  return out;
}

// A blocking receiver and a sender aimed at it, both on 127.0.0.1.
class Loopback : public ::testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the kernel choose a free port.
    auto made = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(made.has_value()) << made.error().outermost();
    receiver.emplace(std::move(*made));
    // The timeout is set before any test reads, so every blocking receive on this socket is
    // bounded.
    limit_blocking_receive(receiver->native_handle(), 2s);
    // The sender targets the port the receiver actually got.
    auto sender_made = UdpSender::create(UnicastSenderConfig{"127.0.0.1:0", address_of(*receiver)});
    ASSERT_TRUE(sender_made.has_value()) << sender_made.error().outermost();
    sender.emplace(std::move(*sender_made));
  }

  void send(const std::vector<std::uint8_t> &data) {
    const auto sent = sender->send(data);
    ASSERT_TRUE(sent.has_value()) << sent.error().outermost();
    EXPECT_EQ(*sent, data.size());
  }

  // Members are destroyed in reverse order of declaration, so declaring the context first destroys
  // it after the receiver and sender.
  asio::io_context io; // outlives the receiver that may be registered with it
  std::optional<UdpReceiver> receiver;
  std::optional<UdpSender> sender;
};

TEST_F(Loopback, BlockingRoundTripKeepsEveryByteFromEmptyToLargestDatagram) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  // The sizes are an empty datagram, one byte, 1472 bytes (the largest payload that fits a
  // 1500-byte MTU unfragmented), and the IPv4 maximum.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1472}, kMaxDatagram}) {
    SCOPED_TRACE(size);
    // Seeding with the size makes each datagram's content different, so leftover bytes from an
    // earlier round are caught.
    const auto sent = pattern(size, static_cast<unsigned>(size));
    send(sent);
    const auto received = receiver->receive(buffer);
    ASSERT_TRUE(received.has_value()) << received.error().outermost();
    ASSERT_EQ(*received, size);
    // The buffer is reused, so only the first size bytes are compared.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
  }
}

TEST_F(Loopback, ADatagramLongerThanTheBufferIsAnErrorNotCut) {
  // The same checks run in both modes. The receiver is converted in the second pass and stays
  // asynchronous.
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    if (async) {
      ASSERT_TRUE(receiver->convert_to_async(io.get_executor()).has_value());
    }
    // One receive function for both modes keeps the assertions shared. In async mode a timeout is
    // turned into an ordinary failure.
    const auto receive = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
      if (!async) return receiver->receive(buffer);
      auto got =
          run_with_limit<Result<std::size_t>>(io, [&] { return receiver->receive_into_async(buffer); });
      if (!got) return ostrel_support::fail("no datagram within the limit");
      return std::move(*got);
    };
    std::vector<std::uint8_t> small(16);
    send(pattern(100));
    const auto cut = receive(small);
    ASSERT_FALSE(cut.has_value());
    // The message carries both the datagram's length and the buffer's.
    EXPECT_EQ(cut.error().outermost(), "received a 100-byte datagram into a 16-byte buffer: truncated");
    // The long datagram is gone; the next one arrives whole.
    send(pattern(16, 3));
    const auto next = receive(small);
    ASSERT_TRUE(next.has_value()) << next.error().outermost();
    EXPECT_EQ(*next, 16u);
    EXPECT_EQ(small, pattern(16, 3));
  }
}

TEST_F(Loopback, UnicastReceiverLogsItsBind) {
  LogCapture *capture = LogCapture::install();
  ASSERT_NE(capture, nullptr);
  // Clearing drops records left by earlier tests, so the checks see only this creation.
  capture->clear();
  ASSERT_TRUE(UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"}).has_value());
  EXPECT_TRUE(capture->contains(Level::Info, "Starting unicast receiver"));
  EXPECT_TRUE(capture->contains(Level::Info, "Binding to 127.0.0.1:0"));
}

TEST_F(Loopback, AsyncReceiveWaitsForTheNextDatagram) {
  LogCapture *capture = LogCapture::install();
  ASSERT_NE(capture, nullptr);
  capture->clear();
  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()).has_value());
  // The second call must succeed without logging a second conversion, which the count of 1 below
  // checks.
  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()).has_value()); // already converted: no change
  EXPECT_TRUE(receiver->is_async());
  EXPECT_EQ(capture->count_containing("Converted receiver to async mode"), 1u);

  std::vector<std::uint8_t> buffer(kMaxDatagram);
  std::optional<Result<std::size_t>> received;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { received = co_await receiver->receive_into_async(buffer); },
      asio::detached);
  // Nothing has been sent yet, so after 50 ms the coroutine must still be suspended in its
  // receive.
  io.run_for(50ms);
  ASSERT_FALSE(received.has_value()) << "completed before anything was sent";

  const auto sent = pattern(1000, 7);
  send(sent);
  // The earlier run_for stopped the context, so it must be restarted before running again.
  io.restart();
  io.run_for(2s);
  ASSERT_TRUE(received.has_value()) << "no datagram within 2 s";
  ASSERT_TRUE(received->has_value()) << received->error().outermost();
  ASSERT_EQ(**received, sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
}

// The data receiver's pattern: one readiness wake-up, then drain everything
// queued with recvmmsg on the raw descriptor.
TEST_F(Loopback, ReadinessWaitLeavesDatagramsForANonBlockingDrain) {
  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()).has_value());
  const int fd = receiver->native_handle();
  // Conversion must leave the raw descriptor non-blocking, because the drain below reads it
  // directly.
  ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a drain loop would block on an empty socket";

  // A zero-length datagram is included to show it still counts as one message in the drain.
  const std::vector<std::size_t> sizes = {10, 0, 300};
  for (std::size_t i = 0; i < sizes.size(); ++i) send(pattern(sizes[i], static_cast<unsigned>(i)));

  // The readiness wait completes without consuming anything, so all three datagrams remain queued.
  const auto woke = run_with_limit<Status>(io, [&] { return receiver->wait_readable(); });
  ASSERT_TRUE(woke.has_value()) << "never became readable";
  ASSERT_TRUE(woke->has_value()) << woke->error().outermost();

  // There are eight slots for three datagrams. On a non-blocking descriptor, recvmmsg returns the
  // three it finds instead of waiting to fill all eight.
  std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(2048));
  std::vector<iovec> iov(buffers.size());
  std::vector<mmsghdr> msgs(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0, nullptr);
  ASSERT_EQ(n, 3);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(msgs[i].msg_len, sizes[i]);
    const auto expected = pattern(sizes[i], static_cast<unsigned>(i));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffers[i].begin())) << i;
  }
  // With the queue empty, a read fails with EAGAIN instead of blocking.
  EXPECT_EQ(::recv(fd, buffers[0].data(), buffers[0].size(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Loopback, EachModeRefusesTheOtherModesOperations) {
  std::vector<std::uint8_t> buffer(64);
  // Before conversion, both asynchronous operations complete at once with an error value rather
  // than hanging or throwing.
  const auto early =
      run_with_limit<Result<std::size_t>>(io, [&] { return receiver->receive_into_async(buffer); });
  ASSERT_TRUE(early.has_value());
  ASSERT_FALSE(early->has_value());
  EXPECT_EQ(early->error().outermost(), "Socket is in sync mode");
  const auto early_wait = run_with_limit<Status>(io, [&] { return receiver->wait_readable(); });
  ASSERT_TRUE(early_wait.has_value());
  ASSERT_FALSE(early_wait->has_value());
  EXPECT_EQ(early_wait->error().outermost(), "Socket is in sync mode");

  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()).has_value());
  send(pattern(8)); // a waiting datagram must not tempt the blocking path
  const auto late = receiver->receive(buffer);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().outermost(), "Socket is in async mode");

  // A bare Socket shows that send_to is refused in async mode too, not only the receiver's
  // receive.
  auto socket = Socket::open(AF_INET);
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(socket->convert_to_async(io.get_executor()).has_value());
  const auto target = receiver->local_endpoint();
  ASSERT_TRUE(target.has_value());
  const auto sent = socket->send_to(pattern(8), *target);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().outermost(), "Socket is in async mode");
}

TEST(UnicastSender, RefusalEchoedFromAClosedPortCountsAsSent) {
  std::uint16_t closed_port = 0;
  {
    // The probe is destroyed at the end of this scope, leaving a port that no longer has a
    // listener.
    auto probe = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
    ASSERT_TRUE(probe.has_value());
    closed_port = port_of(*probe).value_or(0);
  }
  ASSERT_NE(closed_port, 0);
  auto sender =
      UdpSender::create(UnicastSenderConfig{"127.0.0.1:0", fmt::format("127.0.0.1:{}", closed_port)});
  ASSERT_TRUE(sender.has_value()) << sender.error().outermost();
  // Linux keeps ICMP errors from unconnected sockets unless asked; asking
  // makes every send after the first meet the previous one's refusal.
  const int on = 1;
  ASSERT_EQ(::setsockopt(sender->native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);

  const auto data = pattern(32);
  // Three sends ensure that the second and third meet the refusal echoed for the previous send,
  // yet each must still report its full length.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto sent = sender->send(data);
    ASSERT_TRUE(sent.has_value()) << sent.error().outermost();
    EXPECT_EQ(*sent, data.size());
    // The pause gives the kernel time to queue the port-unreachable before the next send.
    std::this_thread::sleep_for(50ms); // let the port-unreachable come back
  }
}

struct BadConfigCase {
  const char *name;
  std::variant<UdpReceiverConfig, UdpSenderConfig> config;
  const char *error;
};

std::string creation_error(const std::variant<UdpReceiverConfig, UdpSenderConfig> &config) {
  if (const auto *receiver = std::get_if<UdpReceiverConfig>(&config)) {
    auto made = UdpReceiver::create(*receiver);
    // A configuration that unexpectedly succeeds yields "created", which then fails the comparison
    // with the expected error.
    return made ? "created" : made.error().outermost();
  }
  auto made = UdpSender::create(std::get<UdpSenderConfig>(config));
  return made ? "created" : made.error().outermost();
}

TEST(Creation, BadAddressesAreRefusedWithTheirReason) {
  using M = MulticastReceiverConfig;
  // clang-format off
  const BadConfigCase cases[] = {
      {"receiver bind without port", UdpReceiverConfig{UnicastReceiverConfig{"127.0.0.1"}}, "invalid socket address syntax"},
      {"receiver bind with bad port", UdpReceiverConfig{UnicastReceiverConfig{"127.0.0.1:65536"}}, "invalid socket address syntax"},
      {"multicast group cut short", UdpReceiverConfig{M::with_interface("127.0.0.1:0", "239.255.48", "127.0.0.1")}, "invalid IP address syntax"},
      {"multicast interface by name", UdpReceiverConfig{M::with_interface("127.0.0.1:0", "239.255.48.84", "lo")}, "invalid IP address syntax"},
      {"multicast group with port", UdpReceiverConfig{M::with_interface("127.0.0.1:0", "239.255.48.84:5678", "127.0.0.1")}, "invalid IP address syntax"},
      {"multicast bind without port", UdpReceiverConfig{M::with_interface("127.0.0.1", "239.255.48.84", "127.0.0.1")}, "invalid socket address syntax"},
      {"multicast receiver IPv6 group", UdpReceiverConfig{M::with_interface("127.0.0.1:0", "ff02::1", "127.0.0.1")}, "Multicast requires IPv4 address"},
      {"multicast receiver IPv6 bind", UdpReceiverConfig{M::with_interface("[::1]:0", kGroup, "127.0.0.1")}, "Address family not supported by protocol (os error 97)"},
      {"multicast interface not on this host", UdpReceiverConfig{M::with_interface("127.0.0.1:0", "239.255.48.84", "192.0.2.1")}, "joining multicast group 239.255.48.84 on the interface with address 192.0.2.1"},
      {"sender target without port", UdpSenderConfig{UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1"}}, "invalid socket address syntax"},
      {"sender bind without port", UdpSenderConfig{UnicastSenderConfig{"127.0.0.1", "127.0.0.1:9"}}, "invalid socket address syntax"},
      {"sender target of the other family", UdpSenderConfig{UnicastSenderConfig{"127.0.0.1:0", "[::1]:9"}}, "target address [::1]:9 is IPv6 but the sender is bound to IPv4 address 127.0.0.1:0"},
      {"sender target port 0", UdpSenderConfig{UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1:0"}}, "target address 127.0.0.1:0: port 0 cannot be sent to"},
      {"multicast sender IPv6 group", UdpSenderConfig{MulticastSenderConfig{"127.0.0.1:0", "[ff02::1]:5678", 1}}, "Multicast requires IPv4 address"},
      {"multicast sender group without port", UdpSenderConfig{MulticastSenderConfig{"127.0.0.1:0", "239.255.48.84", 1}}, "invalid socket address syntax"},
      {"multicast sender bind is not resolved", UdpSenderConfig{MulticastSenderConfig{"localhost:0", "239.255.48.84:5678", 1}}, "invalid socket address syntax"},
  };
  // clang-format on
  for (const auto &c : cases) EXPECT_EQ(creation_error(c.config), c.error) << c.name;
}

// OS errors keep their strerror text with the errno appended. Binding an address already in use
// gives errno 98, for a receiver and a sender alike.
TEST(Creation, OperatingSystemFailuresCarryTheirNumber) {
  auto first = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  const std::string taken = address_of(*first);
  EXPECT_EQ(creation_error(UdpReceiverConfig{UnicastReceiverConfig{taken}}),
            "Address already in use (os error 98)");
  EXPECT_EQ(creation_error(UdpSenderConfig{UnicastSenderConfig{taken, "127.0.0.1:9"}}),
            "Address already in use (os error 98)");
}

TEST(MulticastSender, SetsTheRequestedTimeToLive) {
  // Here a TTL of 0 stays 0 on the socket, unlike the C interface, where 0 becomes 5.
  for (const std::uint32_t ttl : {0u, 1u, 5u, 64u}) {
    SCOPED_TRACE(ttl);
    auto sender = UdpSender::create(MulticastSenderConfig{"127.0.0.1:0", group_with_port(9), ttl});
    ASSERT_TRUE(sender.has_value()) << sender.error().outermost();
    EXPECT_TRUE(sender->is_multicast());
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(sender->native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &value, &size), 0);
    EXPECT_EQ(value, static_cast<int>(ttl));
  }
}

TEST(MulticastReceiver, ReportsHowMuchReceiveBufferTheKernelGranted) {
  LogCapture *capture = LogCapture::install();
  ASSERT_NE(capture, nullptr);

  // What the receiver will see: a fresh socket's size, and the ceiling the
  // kernel applies before doubling.
  int current = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    socklen_t size = sizeof current;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &size), 0);
    ::close(fd);
  }
  long long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0);
  // The receiver requests the larger of the socket's current size and kMulticastReceiveBuffer.
  // Linux caps a request at rmem_max and then doubles it, so granted is twice the smaller of
  // request and rmem_max.
  const long long request = current <= kMulticastReceiveBuffer ? kMulticastReceiveBuffer : current;
  const long long granted = 2 * std::min(request, rmem_max);

  capture->clear();
  // The buffer is sized before the bind and join, so the line comes even
  // where joining on loopback is not allowed.
  (void)UdpReceiver::create(MulticastReceiverConfig::with_interface(group_with_port(0), kGroup, "127.0.0.1"));
  // granted falls short of 2 * request exactly when rmem_max is below the request. For example,
  // with rmem_max 212992 and a larger request, granted is 425984 and the warning is expected.
  if (granted < 2 * request) {
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        fmt::format(
            "OS capped the UDP receive buffer: granted {} bytes for a {} byte request. A small buffer makes "
            "burst packet loss more likely under scheduling hiccups; raise net.core.rmem_max on Linux "
            "(kern.ipc.maxsockbuf on macOS) to allow the full request.",
            granted, request)))
        << "rmem_max " << rmem_max;
  } else {
    EXPECT_TRUE(
        capture->contains(Level::Info, fmt::format("Kernel receive buffer size increased from {} -> {} "
                                                   "(requested {})",
                                                   current, granted, request)))
        << "rmem_max " << rmem_max;
  }
  const auto records = capture->records();
  ASSERT_FALSE(records.empty());
  // After the clear, the first record must come from the receiver's logger target.
  EXPECT_EQ(records.front().target, "udp_base::udp_receiver");
}

// A multicast receiver bound to the group itself, so that it sees only group
// traffic, joined on loopback.
Result<UdpReceiver> join_on_loopback(std::uint16_t port, const char *group = kGroup) {
  // Binding to the group address with the given port means unicast traffic sent to that port is
  // not delivered to this socket.
  return UdpReceiver::create(
      MulticastReceiverConfig::with_interface(group_with_port(port, group), group, "127.0.0.1"));
}

TEST(MulticastReceiver, EveryMemberOnTheSharedPortGetsTheGroupsDatagrams) {
  auto first = join_on_loopback(0);
  if (!first) GTEST_SKIP() << "cannot join " << kGroup << " on 127.0.0.1: " << first.error().outermost();
  const std::uint16_t port = port_of(*first).value_or(0);
  ASSERT_NE(port, 0);
  // The second member binds the same group and port, so creation must allow the port to be shared.
  auto second = join_on_loopback(port);
  ASSERT_TRUE(second.has_value()) << "a second observer cannot share the port: "
                                  << second.error().outermost();
  auto sender = UdpSender::create(MulticastSenderConfig{"127.0.0.1:0", group_with_port(port), 1});
  ASSERT_TRUE(sender.has_value()) << sender.error().outermost();
  send_multicast_via_loopback(*sender);

  const auto data = pattern(1200, 3);
  ASSERT_TRUE(sender->send(data).has_value());
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  // Each socket gets its own timeout before being read.
  limit_blocking_receive(first->native_handle(), 1s);
  const auto got = first->receive(buffer);
  if (!got)
    GTEST_SKIP() << "multicast over loopback does not arrive on this host: " << got.error().outermost();
  ASSERT_EQ(*got, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));

  limit_blocking_receive(second->native_handle(), 1s);
  // Zeroing the buffer stops the second comparison from passing on the first receive's bytes.
  std::fill(buffer.begin(), buffer.end(), 0);
  const auto got_second = second->receive(buffer);
  ASSERT_TRUE(got_second.has_value()) << got_second.error().outermost();
  ASSERT_EQ(*got_second, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

TEST(MulticastReceiver, LeavesTheGroupOnDestructionEvenWhileItsSocketLivesOn) {
  // A separate group keeps other tests' group traffic from reaching this socket.
  auto receiver = join_on_loopback(0, kQuietGroup);
  if (!receiver)
    GTEST_SKIP() << "cannot join " << kQuietGroup << " on 127.0.0.1: " << receiver.error().outermost();
  const std::uint16_t port = port_of(*receiver).value_or(0);
  auto sender =
      UdpSender::create(MulticastSenderConfig{"127.0.0.1:0", group_with_port(port, kQuietGroup), 1});
  ASSERT_TRUE(sender.has_value()) << sender.error().outermost();
  send_multicast_via_loopback(*sender);
  // By default a socket also gets groups that other sockets joined on the
  // interface; only its own membership must count here.
  const int off = 0;
  ASSERT_EQ(::setsockopt(receiver->native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off), 0);

  std::vector<std::uint8_t> buffer(64);
  limit_blocking_receive(receiver->native_handle(), 1s);
  ASSERT_TRUE(sender->send(pattern(16)).has_value());
  // One datagram must arrive first, to prove delivery works before testing the leave.
  if (!receiver->receive(buffer)) GTEST_SKIP() << "multicast over loopback does not arrive on this host";

  // A duplicate keeps the socket open, so only an explicit leave stops the
  // group's traffic from reaching it.
  FileDescriptor copy(::dup(receiver->native_handle()));
  ASSERT_TRUE(copy.valid());
  // The limit is short because this read is expected to time out.
  limit_blocking_receive(copy.get(), 300ms);
  { [[maybe_unused]] const UdpReceiver gone = std::move(*receiver); }

  // The receiver has now been destroyed. If its destruction left the group, this datagram never
  // reaches the duplicate descriptor, and the read there fails when the timeout expires.
  ASSERT_TRUE(sender->send(pattern(16)).has_value());
  EXPECT_EQ(::recv(copy.get(), buffer.data(), buffer.size(), 0), -1) << "still in the group";
}

TEST(MulticastReceiver, ConvertsToAsyncAndReceivesTheGroup) {
  asio::io_context io;
  auto receiver = join_on_loopback(0);
  if (!receiver)
    GTEST_SKIP() << "cannot join " << kGroup << " on 127.0.0.1: " << receiver.error().outermost();
  const std::uint16_t port = port_of(*receiver).value_or(0);
  auto sender = UdpSender::create(MulticastSenderConfig{"127.0.0.1:0", group_with_port(port), 1});
  ASSERT_TRUE(sender.has_value()) << sender.error().outermost();
  send_multicast_via_loopback(*sender);
  // Conversion happens after the sender is set up and before the send. A datagram queued before
  // the coroutine starts must still be received.
  ASSERT_TRUE(receiver->convert_to_async(io.get_executor()).has_value());

  const auto data = pattern(500, 9);
  ASSERT_TRUE(sender->send(data).has_value());
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  const auto got = run_with_limit<Result<std::size_t>>(
      io, [&] { return receiver->receive_into_async(buffer); }, 1s);
  if (!got) GTEST_SKIP() << "multicast over loopback does not arrive on this host";
  ASSERT_TRUE(got->has_value()) << got->error().outermost();
  ASSERT_EQ(**got, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

} // namespace
} // namespace udp_base
