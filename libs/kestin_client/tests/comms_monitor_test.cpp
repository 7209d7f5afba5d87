#include "kestin_client/comms_monitor.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_pipeline/points_pipeline.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_client {
namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::SdlState;
using logging_utils::Level;
using logging_utils::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kestin_client::comms_monitor";

// The sensor, the register actor and the monitor over loopback; the test
// itself plays the pipeline, which keeps the host's view of the sensor's
// state, so that the moment the view changes is known exactly.
class CommsMonitor : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  void TearDown() override {
    monitor_.abort();
    (void)monitor_.join_for(5s);
    if (sim_) sim_->stop();
  }

  void start(kestin_sim::FaultConfig faults = {}) {
    auto sim_config = kestin_sim::test::loopback_config(sink_.port());
    sim_config.sensor.boot.state = SdlState::Idle;
    sim_config.liveness_period = 500ms;
    sim_config.truth_frames = 0;
    sim_config.faults = faults;
    sim_ = kestin_sim::test::start_or_fail(sim_config);
    ASSERT_NE(sim_, nullptr);
    actor_ = kestin_register_io::spawn_on(rt_.executor(), "127.0.0.1:0",
                                          fmt::format("127.0.0.1:{}", sim_->register_endpoint().port()));
    monitor_ = spawn_comms_monitor(rt_.executor(), actor_.handle, raw_state_);
  }

  std::uint64_t probes() const { return sim_->counters().register_reads; }
  double probes_per_second(std::chrono::milliseconds over) {
    const auto before = probes();
    const auto from = Clock::now();
    std::this_thread::sleep_for(over);
    return static_cast<double>(probes() - before) /
           std::chrono::duration<double>(Clock::now() - from).count();
  }
  // What the pipeline does at a heartbeat that reports `state`.
  void host_sees(SdlState state) {
    auto raw = ostrel_types::SensorStateRawV1::default_snapshot();
    raw.sdl.sdl_state = static_cast<std::uint8_t>(state);
    raw_state_->write(raw);
  }
  std::size_t monitor_lines() const {
    std::size_t n = 0;
    for (const auto &record : logs_->records()) n += record.target == kTarget ? 1 : 0;
    return n;
  }

  LogCapture *logs_ = nullptr;
  ostrel_runtime::Runtime rt_{2};
  kestin_sim::test::LoopbackSocket sink_;
  std::shared_ptr<kestin_pipeline::SharedRawState> raw_state_ =
      std::make_shared<kestin_pipeline::SharedRawState>();
  std::unique_ptr<kestin_sim::Simulator> sim_;
  kestin_register_io::Actor actor_;
  ostrel_runtime::Task monitor_;
};

TEST_F(CommsMonitor, ProbesWhileIdleAndNeverWhileStreaming) {
  start();
  ASSERT_NE(sim_, nullptr);
  std::this_thread::sleep_for(300ms);
  const double idle_rate = probes_per_second(2s);
  std::printf("idle: %.1f probes/s\n", idle_rate);
  // One read, then a 10 ms pause: at most about a hundred a second. The
  // lower bound leaves room for a busy machine.
  EXPECT_GE(idle_rate, 25.0);
  EXPECT_LE(idle_rate, 105.0);

  host_sees(SdlState::PointCloud);
  const auto streaming_from = Clock::now();
  const auto before_streaming = probes();
  auto last_count = probes();
  auto last_probe = streaming_from;
  while (Clock::now() - streaming_from < 1500ms) {
    if (const auto now_count = probes(); now_count != last_count) {
      last_count = now_count;
      last_probe = Clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto last_probe_ms = std::chrono::duration<double, std::milli>(last_probe - streaming_from).count();
  std::printf("last probe %.1f ms after the host saw the sensor streaming\n", last_probe_ms);
  // A probe in flight and one pause at most; generous for a busy machine.
  EXPECT_LE(last_probe_ms, 200.0);
  EXPECT_LE(probes() - before_streaming, 2u) << "one probe in flight at most";

  host_sees(SdlState::Idle);
  EXPECT_GE(probes_per_second(1s), 25.0) << "probing resumes once the sensor stops streaming";
  EXPECT_EQ(monitor_lines(), 1u);
  EXPECT_TRUE(logs_->contains(Level::Info, "Comms-health monitor started"));
}

TEST_F(CommsMonitor, ASensorThatNeverAnswersIsProbedOnSilently) {
  kestin_sim::FaultConfig silent;
  silent.register_drop = 1.0;
  start(silent);
  ASSERT_NE(sim_, nullptr);
  std::this_thread::sleep_for(300ms);
  const double rate = probes_per_second(2s);
  std::printf("silent sensor: %.1f probes/s\n", rate);
  // Each probe gives up after 8 ms, then pauses 10 ms: about 55 a second.
  EXPECT_GE(rate, 20.0);
  EXPECT_LE(rate, 70.0);
  EXPECT_EQ(sim_->counters().register_responses, 0u);
  EXPECT_EQ(monitor_lines(), 1u);
  for (const auto &record : logs_->records()) EXPECT_GT(record.level, Level::Warn) << record.message;
  EXPECT_FALSE(monitor_.is_finished());
}

} // namespace
} // namespace kestin_client
