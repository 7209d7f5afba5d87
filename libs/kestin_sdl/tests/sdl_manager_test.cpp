/*
 * Tests SdlManager end to end. The fixture spawns a register-io actor on a runtime, aimed at a
 * loopback socket that plays the sensor's side, and heartbeat() builds snapshots by hand. Tests
 * feed these snapshots to poll, then read back the datagrams the socket received and the captured
 * log lines.
 */
#include "kestin_sdl/sdl_manager.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_sdl {
namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;
using kestin_sim::test::LoopbackSocket;
using logging_utils::Level;
using ostrel_types::SdlStatus;
using ostrel_types::SensorStateRawV1;

// Same settings apart from the requested state, so commands for different states differ only there
// and a readback of one does not match another.
SdlCommand swept(SdlState state) {
  SdlCommand command;
  EXPECT_TRUE(command.configure(state, SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f, 6.0f));
  return command;
}

// A heartbeat's snapshot: frame `frame`, status `msg_status`, reading back
// `readback`.
SensorStateRawV1 heartbeat(std::uint64_t frame, std::uint8_t msg_status, const SdlCommand &readback) {
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  const auto image = readback.to_bytes();
  // Writes the first eight bytes of the command image into the sdl block after its first byte, so
  // the snapshot reads back that command.
  std::memcpy(reinterpret_cast<std::uint8_t *>(&raw.sdl) + 1, image.data(), 8);
  raw.sdl.msg_status = msg_status;
  raw.last_heartbeat_frame = frame;
  return raw;
}

// The manager talks to a socket of the test's own; every SDL datagram it
// sends lands there.
class SdlManagerTest : public ::testing::Test {
protected:
  // The capture is installed and cleared per test so log checks see only this test's lines; the
  // 200 ms receive timeout bounds how long received() waits after the last datagram.
  void SetUp() override {
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    sensor_.set_receive_timeout(200ms);
    actor_ = kestin_register_io::spawn_on(rt_.executor(), "127.0.0.1:0", sensor_.address());
  }
  // A 5 s default keeps the deadline out of tests that are not about it.
  SdlManager manager(std::chrono::milliseconds timeout = 5000ms, std::uint8_t max_retries = 5) {
    return SdlManager(actor_.handle, timeout, max_retries);
  }
  // The SDL commands that reached the sensor so far.
  std::vector<KestinUdpPacket> received() {
    std::vector<KestinUdpPacket> out;
    // Drains the socket until a receive times out, checking each datagram's size and parsing it.
    while (auto bytes = sensor_.receive()) {
      EXPECT_EQ(bytes->size(), kSdlDatagramSize);
      auto packet = KestinUdpPacket::parse(*bytes);
      EXPECT_TRUE(packet);
      if (packet) out.push_back(std::move(*packet));
    }
    return out;
  }
  // std::get throws if a parsed payload is not an SdlCommand.
  SdlCommand command_of(const KestinUdpPacket &packet) { return std::get<SdlCommand>(packet.payload); }

  logging_utils::LogCapture *logs_ = nullptr;
  ostrel_runtime::Runtime rt_{2};
  LoopbackSocket sensor_;
  kestin_register_io::Actor actor_;
};

TEST_F(SdlManagerTest, TheDatagramAddressesTheCommandRegister) {
  const auto bytes = build_sdl_datagram(swept(SdlState::Idle), 0x0203);
  ASSERT_EQ(bytes.size(), 22u);
  const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 11);
  EXPECT_EQ(header,
            (std::vector<std::uint8_t>{0x06, 0x03, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x09, 0x00}));
  const auto image = swept(SdlState::Idle).to_bytes();
  // The command image follows the 11-byte header unchanged.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 11));
}

// Nothing pending polls Idle. The Idle step is sent at frame 10, so frame 10 stays Pending and
// frame 11's status moves the baseline to 11. Frame 12's Idle readback sends PointCloud with
// baseline 12, frame 13 confirms it, and frame 14 finds nothing pending.
TEST_F(SdlManagerTest, PointCloudGoesThroughIdleAndEndsApplied) {
  auto sdl = manager();
  EXPECT_EQ(sdl.poll(heartbeat(1, 3, swept(SdlState::Standby))), SdlStatus::Idle);
  EXPECT_EQ(sdl.send_orchestrated(swept(SdlState::PointCloud), 10), SdlStatus::Pending);
  EXPECT_EQ(sdl.poll(heartbeat(10, 3, swept(SdlState::Standby))), SdlStatus::Pending); // no newer heartbeat
  EXPECT_EQ(sdl.poll(heartbeat(11, 1, swept(SdlState::Standby))), SdlStatus::Pending); // queued
  EXPECT_EQ(sdl.poll(heartbeat(12, 3, swept(SdlState::Idle))), SdlStatus::Pending);    // Idle applied
  EXPECT_TRUE(logs_->contains(
      Level::Info, fmt::format("SDL command applied; sending follow-up: {}", swept(SdlState::PointCloud))));
  EXPECT_EQ(sdl.poll(heartbeat(13, 3, swept(SdlState::PointCloud))), SdlStatus::Applied);
  EXPECT_EQ(sdl.poll(heartbeat(14, 3, swept(SdlState::PointCloud))), SdlStatus::Idle);

  const auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(command_of(sent[0]).req_state(), SdlState::Idle);
  EXPECT_EQ(command_of(sent[1]).req_state(), SdlState::PointCloud);
  EXPECT_EQ(sent[0].sequence, 0);
  EXPECT_EQ(sent[1].sequence, 1);
}

TEST_F(SdlManagerTest, OneCommandAtATime) {
  auto sdl = manager();
  EXPECT_EQ(sdl.send_orchestrated(swept(SdlState::Idle), 1), SdlStatus::Pending);
  EXPECT_EQ(sdl.send_orchestrated(swept(SdlState::Standby), 1), SdlStatus::PreviousCommandPending);
  EXPECT_TRUE(logs_->contains(Level::Warn, "SDL send rejected: command already pending confirmation"));
  EXPECT_EQ(received().size(), 1u);
  // Only states a host may ask for, and only commands the host may send.
  auto fresh = manager();
  auto image = swept(SdlState::Idle).to_bytes();
  // Overwrites the first image byte with DebugCalibration, which send_orchestrated refuses as not
  // host-requestable before validation runs.
  image[0] = static_cast<std::uint8_t>(SdlState::DebugCalibration);
  EXPECT_EQ(fresh.send_orchestrated(*SdlCommand::from_bytes(image), 1), SdlStatus::InvalidParameter);
  SdlCommand short_ramps = swept(SdlState::Idle);
  ASSERT_TRUE(short_ramps.configure(SdlState::Idle, SdlRampLength::V8_192us, 10, 45, 0, 6));
  // A host-requestable state with a ramp length that validation refuses.
  EXPECT_EQ(fresh.send_orchestrated(short_ramps, 1), SdlStatus::InvalidParameter);
  EXPECT_FALSE(fresh.has_pending());
  EXPECT_TRUE(received().empty());
}

// Each case starts from a pending Idle command sent at frame 1 and feeds heartbeats to poll;
// datagrams counts the first send plus the resends.
TEST_F(SdlManagerTest, OutcomesOfAPendingCommand) {
  const SdlCommand idle = swept(SdlState::Idle);
  const SdlCommand other = swept(SdlState::Standby);
  struct Step {
    SensorStateRawV1 snapshot;
    SdlStatus status;
  };
  struct Case {
    std::string name;
    std::uint8_t max_retries;
    std::vector<Step> steps;
    std::size_t datagrams; // the first send included
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "a sensor rejection is retried twice", .max_retries = 5, .steps = {
          {heartbeat(2, 5, other), SdlStatus::Pending},
          {heartbeat(3, 5, other), SdlStatus::Pending},
          {heartbeat(4, 5, other), SdlStatus::InvalidParameter}}, .datagrams = 3},
      {.name = "fewer when max_retries is smaller", .max_retries = 1, .steps = {
          {heartbeat(2, 15, other), SdlStatus::Pending},
          {heartbeat(3, 15, other), SdlStatus::ApplicationError}}, .datagrams = 2},
      {.name = "applied but not what was sent uses every retry", .max_retries = 3, .steps = {
          {heartbeat(2, 3, other), SdlStatus::Pending},
          {heartbeat(3, 0, other), SdlStatus::Pending},
          {heartbeat(4, 11, other), SdlStatus::Pending},
          {heartbeat(5, 3, other), SdlStatus::MaxRetriesExceeded}}, .datagrams = 4},
      {.name = "parse error", .max_retries = 0, .steps = {
          {heartbeat(2, 14, other), SdlStatus::ParseError}}, .datagrams = 1},
      {.name = "a counter that went back is a stream reset", .max_retries = 5, .steps = {
          {heartbeat(1, 1, other), SdlStatus::Pending},
          {heartbeat(0, 3, idle), SdlStatus::StreamReset}}, .datagrams = 1},
      {.name = "no newer heartbeat keeps it pending", .max_retries = 5, .steps = {
          {heartbeat(1, 5, other), SdlStatus::Pending},
          {heartbeat(1, 5, other), SdlStatus::Pending},
          {heartbeat(2, 3, idle), SdlStatus::Applied}}, .datagrams = 1},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto sdl = manager(5000ms, c.max_retries);
    ASSERT_EQ(sdl.send_orchestrated(idle, 1), SdlStatus::Pending);
    // With max_retries 3 every heartbeat takes the full-retry path, so three resend and the fourth
    // returns MaxRetriesExceeded after 4 datagrams. With max_retries 0, min(0, 2) = 0 makes the
    // first refusal final. In the stream-reset case frame 1 equals the send frame and stays
    // Pending, then frame 0 ends it despite a matching readback.
    for (const auto &step : c.steps) EXPECT_EQ(sdl.poll(step.snapshot), step.status);
    // Every case ends with the manager free, whatever the outcome.
    EXPECT_FALSE(sdl.has_pending());
    const auto sent = received();
    EXPECT_EQ(sent.size(), c.datagrams);
    // Retries carry the same command under new sequence numbers.
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(command_of(sent[i]), idle);
      if (i > 0) {
        EXPECT_EQ(sent[i].sequence, static_cast<std::uint16_t>(sent[i - 1].sequence + 1));
      }
    }
  }
  // 1/2 comes from the rejection case, whose allowed count is min(5, 2); 3 retries comes from the
  // max_retries 3 case.
  EXPECT_GE(logs_->count_containing("SDL retry 1/2: resending SdlCommand"), 1u);
  EXPECT_GE(logs_->count_containing("SDL rejected by sensor (InvalidParameter):  sent: SdlCommand"), 1u);
  EXPECT_GE(logs_->count_containing("SDL roundtrip failed after 3 retries:  sent: SdlCommand"), 1u);
}

TEST_F(SdlManagerTest, TheTimeoutCoversEveryRetryAndFreesTheManager) {
  // Deadline 100 ms: the retry on the first poll keeps sent_at, so after 150 ms the next poll
  // returns Timeout.
  auto sdl = manager(100ms);
  ASSERT_EQ(sdl.send_orchestrated(swept(SdlState::Idle), 1), SdlStatus::Pending);
  EXPECT_EQ(sdl.poll(heartbeat(2, 5, swept(SdlState::Standby))), SdlStatus::Pending);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(sdl.poll(heartbeat(3, 5, swept(SdlState::Standby))), SdlStatus::Timeout);
  EXPECT_FALSE(sdl.has_pending());

  // Nobody polls the next one to its end; once its time is up a new command
  // is accepted all the same.
  ASSERT_EQ(sdl.send_orchestrated(swept(SdlState::Idle), 3), SdlStatus::Pending);
  EXPECT_EQ(sdl.send_orchestrated(swept(SdlState::Standby), 3), SdlStatus::PreviousCommandPending);
  std::this_thread::sleep_for(150ms);
  // The earlier Idle command is past its deadline, so send drops it unpolled and accepts this one.
  EXPECT_EQ(sdl.send_orchestrated(swept(SdlState::Standby), 3), SdlStatus::Pending);
}

TEST_F(SdlManagerTest, ASendTheActorRefusesLeavesNothingPending) {
  // A default handle whose actor refuses the raw send: nothing becomes pending and the error is
  // logged.
  auto sdl = SdlManager(kestin_register_io::RegisterIoHandle{}, 5s, 5);
  EXPECT_EQ(sdl.send_orchestrated(swept(SdlState::Idle), 1), SdlStatus::SendFailed);
  EXPECT_FALSE(sdl.has_pending());
  EXPECT_TRUE(logs_->contains(Level::Error, "SDL send failed: register-io actor is not running"));
}

} // namespace
} // namespace kestin_sdl
