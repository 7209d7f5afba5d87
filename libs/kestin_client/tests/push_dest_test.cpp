/*
 * Checks how the client turns the stream transport and multicast group into the sensor's
 * push-destination value, and how that value is written through the register-io actor. The first
 * test calls push_dest_value directly on a table of cases. The fixture tests run against a
 * simulator on loopback and read the register back through the same actor. They also check the
 * simulator's status, its write counter and the captured log. Each fixture test starts a fresh
 * simulator, so the register begins at zero.
 */
#include "kestin_client/push_dest.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kestin_interface_contract/sensor_registers.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_client {
namespace {

using namespace std::chrono_literals;
using logging_utils::Level;
using logging_utils::LogCapture;
namespace registers = kestin_interface_contract::registers;

TEST(PushDestValue, FromTransportAndGroup) {
  struct Case {
    StreamTransport transport;
    std::string group;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {StreamTransport::Unicast,   "239.255.48.84", 0u,          ""},
      {StreamTransport::Unicast,   "not an address", 0u,         ""},  // the group only matters for multicast
      {StreamTransport::Multicast, "239.255.48.84", 0xEFFF3054u, ""},
      {StreamTransport::Multicast, "10.0.0.1",      0x0A000001u, ""},
      {StreamTransport::Multicast, "sensor.local",  std::nullopt,
       "invalid push destination IP 'sensor.local': invalid IPv4 address syntax"},
      {StreamTransport::Multicast, "239.255.48",    std::nullopt,
       "invalid push destination IP '239.255.48': invalid IPv4 address syntax"},
      {StreamTransport::Multicast, "239.255.48.84:5678", std::nullopt,
       "invalid push destination IP '239.255.48.84:5678': invalid IPv4 address syntax"},
      {StreamTransport::Multicast, "ff02::1",       std::nullopt,
       "invalid push destination IP 'ff02::1': invalid IPv4 address syntax"},
      {StreamTransport::Multicast, std::string("239.255.48.84\0x", 15), std::nullopt,
       std::string("invalid push destination IP '239.255.48.84\0x': invalid IPv4 address syntax", 74)},
      {StreamTransport::Multicast, "",              std::nullopt,
       "invalid push destination IP '': invalid IPv4 address syntax"},
  };
  // clang-format on
  for (const auto &c : cases) {
    const auto value = push_dest_value(c.transport, c.group);
    if (c.value) {
      ASSERT_TRUE(value) << c.group << ": " << value.error().chain();
      EXPECT_EQ(*value, *c.value) << c.group;
    } else {
      ASSERT_FALSE(value) << c.group;
      EXPECT_EQ(value.error().chain(), c.error);
      EXPECT_EQ(value.error().kind(), ostrel_support::ErrorKind::InvalidInput);
    }
  }
}

class PushDest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    auto config = kestin_sim::test::loopback_config(sink_.port());
    config.sensor.boot.state = kestin_interface_contract::SdlState::Idle;
    // A multicast stream stays on this machine.
    config.multicast_interface = "127.0.0.1";
    config.liveness_period = 500ms;
    sim_ = kestin_sim::test::start_or_fail(config);
    ASSERT_NE(sim_, nullptr);
    actor_ = kestin_register_io::spawn_on(rt_.executor(), "127.0.0.1:0",
                                          fmt::format("127.0.0.1:{}", sim_->register_endpoint().port()));
  }

  // Reads kPushDestIp back and formats its bytes as upper-case two-digit hex separated by spaces,
  // e.g. "54 30 FF EF". A failed read is reported and yields an empty string.
  std::string register_value() {
    const auto back = rt_.block_on(actor_.handle.read_timed(registers::kPushDestIp, 5));
    EXPECT_TRUE(back) << back.error().chain();
    return back ? fmt::format("{:02X}", fmt::join(back->data, " ")) : "";
  }

  LogCapture *logs_ = nullptr;
  ostrel_runtime::Runtime rt_{2};
  kestin_sim::test::LoopbackSocket sink_;
  std::unique_ptr<kestin_sim::Simulator> sim_;
  kestin_register_io::Actor actor_;
};

TEST_F(PushDest, TheSensorGetsTheValueLeastSignificantByteFirst) {
  struct Case {
    StreamTransport transport;
    std::string bytes;
    std::string destination;
  };
  // Multicast first: the register starts at 0.
  // clang-format off
  const Case cases[] = {
      {StreamTransport::Multicast, "54 30 FF EF", "239.255.48.84"},
      {StreamTransport::Unicast,   "00 00 00 00", "127.0.0.1"},
  };
  // clang-format on
  for (const auto &c : cases) {
    KestinConfig config;
    config.stream_transport = c.transport;
    auto task = start_push_dest_write(rt_.executor(), actor_.handle, config);
    ASSERT_TRUE(task);
    const auto written = task->join();
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(register_value(), c.bytes);
    EXPECT_EQ(sim_->status().destination.address().to_string(), c.destination);
  }
  EXPECT_EQ(sim_->counters().register_writes, 2u);
  for (const auto &record : logs_->records())
    EXPECT_NE(record.target, "kestin_client::kestin_client") << record.message;
}

// The host name already fails in push_dest_value, so no task starts and only a warning is logged.
// The 200 ms sleep gives any stray write time to arrive before the counter and register are
// checked.
TEST_F(PushDest, AHostNameAsGroupIsWarnedAboutAndNothingIsWritten) {
  KestinConfig config;
  config.stream_transport = StreamTransport::Multicast;
  config.receiver.multicast.group_addr = "sensor-net.example";
  EXPECT_FALSE(start_push_dest_write(rt_.executor(), actor_.handle, config));
  EXPECT_TRUE(logs_->contains(Level::Warn, "not setting push_dest_ip: invalid push destination IP "
                                           "'sensor-net.example': invalid IPv4 address syntax"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim_->counters().register_writes, 0u);
  EXPECT_EQ(register_value(), "00 00 00 00");
}

// A default-constructed handle has no running actor. The task still starts because the default
// config is valid, but joining it yields the failure, which is logged as a warning.
TEST_F(PushDest, AFailedWriteIsWarnedAbout) {
  KestinConfig config;
  auto task = start_push_dest_write(rt_.executor(), kestin_register_io::RegisterIoHandle{}, config);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->join());
  EXPECT_TRUE(
      logs_->contains(Level::Warn, "failed to set network.push_dest_ip: register-io actor is not running"));
  EXPECT_EQ(sim_->counters().register_writes, 0u);
}

} // namespace
} // namespace kestin_client
