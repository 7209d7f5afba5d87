// SDL commands sent to the register port as the host sends them, and their
// outcome as the host learns it: from the heartbeats on the data stream.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestin_sim/tests/sim_test_support.hpp"

namespace kestin_sim::test {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlState;
namespace {

using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::SdlRampLength;

// The command travels as nine 8-bit words in space 1. These header fields are set after
// with_payload.
Bytes sdl_datagram(const SdlCommand &command, std::uint16_t sequence) {
  KestinUdpPacket packet = KestinUdpPacket::with_payload(command, sequence);
  packet.width_bits = 8;
  packet.space = 1;
  packet.word_count = 9;
  return packet.to_bytes();
}

// Builds the command through configure with a fixed last argument of 6.0, and records a failure if
// configure refuses it.
SdlCommand command(SdlState state, float fps, float hfov_deg, float center_deg = 0,
                   SdlRampLength ramp = SdlRampLength::V16_384us) {
  SdlCommand c;
  EXPECT_TRUE(c.configure(state, ramp, fps, hfov_deg, center_deg, 6.0f));
  return c;
}

// One heartbeat's frame counter, msg_status and sensor-state readback, kept in capture order.
struct Beat {
  std::uint64_t frame = 0;
  std::uint8_t msg_status = 0;
  ostrel_types::SensorStateRawV1 raw;
};

std::vector<Beat> heartbeats(const StreamCapture &capture) {
  std::vector<Beat> out;
  for (const auto &m : decode(capture.snapshot())) {
    if (m.heartbeat)
      out.push_back({m.heartbeat->total_frame_count, m.heartbeat->msg_status, raw_of(*m.heartbeat)});
  }
  return out;
}

// Returns the index of the first heartbeat at or after from whose status matches.
std::optional<std::size_t> first_with_status(const std::vector<Beat> &beats, std::uint8_t status,
                                             std::size_t from = 0) {
  for (std::size_t i = from; i < beats.size(); ++i) {
    if (beats[i].msg_status == status) return i;
  }
  return std::nullopt;
}

class Sdl : public ::testing::Test {
protected:
  void start(SimConfig config) {
    sim_ = start_or_fail(config);
    ASSERT_TRUE(sim_);
    client_ = std::make_unique<LoopbackSocket>();
  }
  // Boots idle with a 10 ms liveness period, so heartbeats arrive often without frames, and keeps
  // no ground truth.
  SimConfig idle_config() {
    SimConfig config = loopback_config(capture_.port());
    config.sensor.boot.state = SdlState::Idle;
    config.liveness_period = 10ms;
    config.truth_frames = 0;
    return config;
  }
  // Each command takes the next sequence, starting at 0, and is sent from the client's own socket
  // to the register port.
  void send(const SdlCommand &c) {
    client_->send_to(sdl_datagram(c, sequence_++), sim_->register_endpoint());
  }
  bool wait_for_status(std::uint8_t status, std::chrono::milliseconds limit = 3s) {
    // Decodes the whole capture on every poll, so the status counts whenever it appeared.
    return capture_.wait_until(
        [&](const std::vector<Bytes> &datagrams) {
          for (const auto &m : decode(datagrams)) {
            if (m.heartbeat && m.heartbeat->msg_status == status) return true;
          }
          return false;
        },
        limit);
  }

  StreamCapture capture_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<LoopbackSocket> client_;
  std::uint16_t sequence_ = 0;
};

TEST_F(Sdl, ACommandIsQueuedThenAppliedAndTheReadbackConfirmsIt) {
  start(idle_config());
  // Waiting for three heartbeats ensures liveness heartbeats come before the command, so the
  // queued heartbeat has a predecessor.
  ASSERT_TRUE(capture_.wait_until([](const auto &d) { return heartbeats_in(d) >= 3; }, 3s));
  const SdlCommand wanted = command(SdlState::PointCloud, 20.0f, 100.0f);
  send(wanted);
  ASSERT_TRUE(wait_for_status(3));
  ASSERT_TRUE(sim_->wait_for_frames(1, 3s)) << "a frame of the new configuration";
  stop_and_drain(*sim_, capture_);

  const auto beats = heartbeats(capture_);
  const auto queued = first_with_status(beats, 1);
  ASSERT_TRUE(queued);
  ASSERT_GT(*queued, 0u);
  // This is the heartbeat directly before the queued one.
  const Beat &before = beats[*queued - 1];
  EXPECT_EQ(before.msg_status, 0);
  // Liveness heartbeats repeat their frame counter; each change of status
  // comes with a new one, so that the host sees a newer heartbeat.
  EXPECT_EQ(beats.front().frame, before.frame);
  EXPECT_EQ(beats[*queued].frame, before.frame + 1);
  EXPECT_EQ(beats[*queued].raw.sdl.sdl_state, static_cast<std::uint8_t>(SdlState::Idle)) << "not applied yet";
  EXPECT_FALSE(beats[*queued].raw.matches_command(wanted));

  // The applied heartbeat directly follows the queued one, with the frame counter one further on.
  const Beat &applied = beats[*queued + 1];
  EXPECT_EQ(applied.msg_status, 3);
  EXPECT_EQ(applied.frame, before.frame + 2);
  EXPECT_TRUE(applied.raw.matches_command(wanted));
  // A value of 6000 matches the 6.0 that command() passes to configure.
  EXPECT_EQ(+applied.raw.chirp_bandwidth_mhz, 6000);

  // The applied heartbeat opens the first frame of the new window.
  const auto frames = split_frames(decode(capture_.snapshot()));
  const auto first = std::find_if(frames.begin(), frames.end(), [&](const Frame &f) {
    return f.heartbeat.total_frame_count == applied.frame;
  });
  ASSERT_NE(first, frames.end());
  // The 2720 ramps are counted from 0 to 2719.
  EXPECT_EQ(first->ramps.size(), 2720u);
  EXPECT_EQ(+first->ramps.back().ramp_count, 2719);
}

// expected is the msg_status of the refusal. strict swaps in the strict transition table. forced,
// when set, makes the simulator refuse with that code.
struct Refusal {
  const char *name;
  SdlCommand command;
  std::uint8_t expected;
  bool strict = false;
  std::optional<std::uint8_t> forced;
};

class SdlRefusal : public Sdl, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SdlRefusal, IsReportedWithItsCodeAndLeavesTheReadback) {
  const Refusal &c = GetParam();
  SimConfig config = idle_config();
  if (c.strict) config.sensor.sdl.transitions = SdlTransitionTable::strict();
  config.faults.sdl_reject_code = c.forced;
  start(config);
  // Two heartbeats show the stream is running before the command is sent.
  ASSERT_TRUE(capture_.wait_until([](const auto &d) { return heartbeats_in(d) >= 2; }, 3s));
  send(c.command);
  ASSERT_TRUE(wait_for_status(c.expected)) << "no heartbeat with msg_status " << int{c.expected};
  stop_and_drain(*sim_, capture_);

  const auto beats = heartbeats(capture_);
  const auto queued = first_with_status(beats, 1);
  const auto refused = first_with_status(beats, c.expected);
  ASSERT_TRUE(queued && refused);
  // The refusal arrives in the heartbeat right after the queued one, with a new frame counter.
  EXPECT_EQ(*refused, *queued + 1);
  EXPECT_EQ(beats[*refused].frame, beats[*queued].frame + 1);
  // No heartbeat, before or after the refusal, departs from the readback this test expects at
  // boot: idle, 20 half-fps and 450 decideg.
  for (const Beat &beat : beats) {
    EXPECT_EQ(beat.raw.sdl.sdl_state, static_cast<std::uint8_t>(SdlState::Idle));
    EXPECT_EQ(+beat.raw.sdl.frame_rate_half_fps, 20);
    EXPECT_EQ(+beat.raw.sdl.hfov_decideg, 450);
  }
  EXPECT_EQ(sim_->counters().sdl_rejected, 1u);
}

// Overwrites byte 8 of the serialized command with the given status and parses it back. The
// dereference relies on the bytes still parsing.
SdlCommand with_msg_status(const SdlCommand &c, std::uint8_t status) {
  auto bytes = c.to_bytes();
  bytes[8] = status;
  return *SdlCommand::from_bytes(bytes);
}

// Each case names its expected msg_status. Only the first uses the strict table, and only the last
// forces a code.
INSTANTIATE_TEST_SUITE_P(
    Commands, SdlRefusal,
    ::testing::Values(
        Refusal{"transitionOutsideTheTable", command(SdlState::Standby, 10, 45), 6, true, std::nullopt},
        Refusal{"centreWithASweptField", command(SdlState::PointCloud, 10, 45, 5), 4, false, std::nullopt},
        Refusal{"fieldTooWideForTheRate", command(SdlState::PointCloud, 20, 120), 5, false, std::nullopt},
        Refusal{"shortRamps", command(SdlState::PointCloud, 10, 45, 0, SdlRampLength::V8_192us), 5, false,
                std::nullopt},
        Refusal{"statusNotReadyForTheMcu", with_msg_status(command(SdlState::PointCloud, 10, 45), 3), 14,
                false, std::nullopt},
        Refusal{"refusedByFault", command(SdlState::PointCloud, 10, 45), 7, false, 7}),
    [](const auto &p) { return std::string(p.param.name); });

// The fault refuses once with code 15, so the identical second command must be applied.
TEST_F(Sdl, ARefusalLimitedToOneCommandLetsTheRetryThrough) {
  SimConfig config = idle_config();
  config.faults.sdl_reject_code = 15;
  config.faults.sdl_reject_count = 1;
  start(config);
  const SdlCommand wanted = command(SdlState::Standby, 10, 45);
  send(wanted);
  ASSERT_TRUE(wait_for_status(15));
  send(wanted);
  ASSERT_TRUE(wait_for_status(3));
  stop_and_drain(*sim_, capture_);
  const auto beats = heartbeats(capture_);
  EXPECT_TRUE(beats.back().raw.matches_command(wanted));
  // Both sends count as commands, the refused one included.
  EXPECT_EQ(sim_->counters().sdl_commands, 2u);
}

TEST_F(Sdl, ANewFrameRateChangesTheRampWindowFromTheNextFrame) {
  // The default config boots streaming frames, unlike idle_config.
  start(loopback_config(capture_.port()));
  ASSERT_TRUE(sim_->wait_for_frames(2, 5s));
  const SdlCommand faster = command(SdlState::PointCloud, 20.0f, 100.0f);
  send(faster);
  ASSERT_TRUE(wait_for_status(3));
  const std::uint64_t frames = sim_->counters().frames;
  ASSERT_TRUE(sim_->wait_for_frames(frames + 2, 5s));
  stop_and_drain(*sim_, capture_);

  auto frames_seen = split_frames(decode(capture_.snapshot()));
  frames_seen.pop_back(); // may have been cut short by the stop
  std::vector<std::size_t> windows;
  for (const Frame &frame : frames_seen) {
    // Every frame's ramps fill exactly the window its heartbeat announces.
    EXPECT_EQ(frame.ramps.size(), state_of(frame.heartbeat).peaks_per_frame);
    // Records each distinct window size in order of appearance. Runs of equal sizes collapse into
    // one entry.
    if (windows.empty() || windows.back() != frame.ramps.size()) windows.push_back(frame.ramps.size());
  }
  // There are exactly two windows, the boot rate's and then the new one, with no frame of another
  // size in between.
  EXPECT_EQ(windows, (std::vector<std::size_t>{5792, 2720}));
  const auto switched = std::find_if(frames_seen.begin(), frames_seen.end(),
                                     [](const Frame &f) { return f.ramps.size() == 2720; });
  ASSERT_NE(switched, frames_seen.end());
  // The first frame of the new window opens with the applied heartbeat.
  EXPECT_EQ(switched->heartbeat.msg_status, 3);
  EXPECT_TRUE(raw_of(switched->heartbeat).matches_command(faster));
  EXPECT_EQ((switched - 1)->heartbeat.msg_status, 1) << "queued in the last frame of the old window";
}

} // namespace
} // namespace kestin_sim::test
