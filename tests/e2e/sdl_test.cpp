// SDL commands against the simulated sensor: sent through the register I/O
// actor, confirmed by the heartbeats the data path receives.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kestin_register_io/actor.hpp"
#include "kestin_sdl/sdl_manager.hpp"
#include "rig.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;
using ostrel_types::SdlStatus;
using Clock = std::chrono::steady_clock;

// Builds a command for the given state with the 16 384 µs ramp. A failed configure fails the test
// through EXPECT_TRUE, but the command is still returned so that the test runs on and reports
// more.
SdlCommand swept(SdlState state) {
  SdlCommand command;
  EXPECT_TRUE(command.configure(state, SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f, 6.0f));
  return command;
}

// Adds a register I/O actor to the rig. The actor can be spawned only once the simulator is
// running, because it needs the simulator's bound register port.
struct SdlRig : Rig {
  kestin_register_io::Actor actor;

  void start_sensor(SdlState boot, kestin_sim::FaultConfig faults = {}) {
    kestin_sim::SimConfig config;
    config.sensor.boot.state = boot;
    config.faults = faults;
    config.pacing.speed = stream_speed();
    start(config);
    ASSERT_TRUE(sim);
    // The simulator bound its register socket to port 0, so its actual port is known only now.
    actor = kestin_register_io::spawn_on(runtime.executor(), "127.0.0.1:0",
                                         fmt::format("127.0.0.1:{}", sim->register_endpoint().port()));
    // The first heartbeat, so that commands start from a known frame.
    const auto until = Clock::now() + 10s;
    // Waits up to 10 s until either the heartbeat frame or the SDL state reads non-zero. Running
    // out of time does not fail the test; the commands that follow then start from frame 0.
    while (path->shared().raw_state->read().last_heartbeat_frame == 0 &&
           path->shared().raw_state->read().sdl.sdl_state == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Polls every 10 ms, as the blocking C and Python calls do, until the
  // command is no longer pending.
  SdlStatus follow(kestin_sdl::SdlManager &sdl, SdlStatus status, std::chrono::seconds limit = 20s) {
    // The limit is a safety net: if it passes first, the status comes back still Pending, and the
    // caller's EXPECT fails.
    const auto until = Clock::now() + limit;
    while (status == SdlStatus::Pending && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      status = sdl.poll(path->shared().raw_state->read());
    }
    return status;
  }
  // This is the frame a command is sent against, passed as the second argument of
  // send_orchestrated.
  std::uint64_t frame() const { return path->shared().raw_state->read().last_heartbeat_frame; }
};

TEST(SdlCommands, PointCloudFromStandbyTakesTwoDatagramsAndEndsApplied) {
  SdlRig rig;
  rig.start_sensor(SdlState::Standby);
  kestin_sdl::SdlManager sdl(rig.actor.handle, 5s, 5);
  const auto status = rig.follow(sdl, sdl.send_orchestrated(swept(SdlState::PointCloud), rig.frame()));
  EXPECT_EQ(status, SdlStatus::Applied);
  // The simulator counts two register datagrams for this one orchestrated command.
  EXPECT_EQ(rig.sim->counters().sdl_commands, 2u);
  EXPECT_EQ(rig.sim->status().applied.state, SdlState::PointCloud);
}

TEST(SdlCommands, ARejectionIsRetriedTwiceThenReported) {
  SdlRig rig;
  kestin_sim::FaultConfig faults;
  faults.sdl_reject_code = 5;
  rig.start_sensor(SdlState::Standby, faults);
  kestin_sdl::SdlManager sdl(rig.actor.handle, 10s, 5);
  // Reject code 5 comes back as InvalidParameter. The three counted commands are the first send
  // and two retries.
  const auto status = rig.follow(sdl, sdl.send_orchestrated(swept(SdlState::Idle), rig.frame()));
  EXPECT_EQ(status, SdlStatus::InvalidParameter);
  EXPECT_EQ(rig.sim->counters().sdl_commands, 3u);
}

TEST(SdlCommands, ACommandThatNeverArrivesTimesOut) {
  SdlRig rig;
  rig.start_sensor(SdlState::Standby);
  // With the register port closed, no command reaches the sensor. Only the manager's 1 s timeout
  // can end the wait.
  rig.sim->close_register_port();
  kestin_sdl::SdlManager sdl(rig.actor.handle, 1s, 255);
  const auto started = Clock::now();
  const auto status = rig.follow(sdl, sdl.send_orchestrated(swept(SdlState::Idle), rig.frame()));
  const auto took = Clock::now() - started;
  EXPECT_EQ(status, SdlStatus::Timeout);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s) << "the timeout is checked at every poll";
  std::printf("timeout reported after %.3f s\n", std::chrono::duration<double>(took).count());
}

TEST(SdlCommands, ASensorRestartEndsThePendingCommand) {
  SdlRig rig;
  rig.start_sensor(SdlState::PointCloud);
  // Wait for a few frames so that the restart takes the counter back.
  ASSERT_TRUE(rig.sim->wait_for_frames(3, 20s));
  rig.sim->close_register_port(); // the command stays pending
  // The 30 s timeout is far longer than the follow loop's 20 s limit, so the only thing that can
  // end the pending command here is the restart, reported as StreamReset.
  kestin_sdl::SdlManager sdl(rig.actor.handle, 30s, 255);
  const auto sent = sdl.send_orchestrated(swept(SdlState::Idle), rig.frame());
  rig.sim->restart_sensor();
  EXPECT_EQ(rig.follow(sdl, sent), SdlStatus::StreamReset);
}

} // namespace
} // namespace e2e
