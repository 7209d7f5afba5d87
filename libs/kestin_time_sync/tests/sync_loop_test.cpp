#include "kestin_time_sync/sync_loop.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kestin_time_sync/tests/sync_rig.hpp"
#include "logging_utils/capture.hpp"

namespace kestin_time_sync::test {
namespace {

using logging_utils::LogCapture;
using ostrel_types::SyncQuality;
using ostrel_types::TimeSyncState;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFailedLine = "time-sync update failed (silencing until recovery): ";
constexpr std::string_view kRecoveredLine = "time-sync recovered";

double env_or(const char *name, double fallback) {
  const char *text = std::getenv(name);
  return text != nullptr ? std::strtod(text, nullptr) : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SyncLoop : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  std::size_t lines(std::string_view fragment) const { return logs_->count_containing(fragment); }

  LogCapture *logs_ = nullptr;
};

// The sensor streams at 10 fps with a clock that runs 50 ppm fast and starts
// three seconds off. KESTIN_TIME_SYNC_SECONDS and KESTIN_TIME_SYNC_SPEED set
// the length and the stream's pace (1: real time); the suite runs a short,
// slowed-down version and asserts loosely, the figures come from a long run.
TEST_F(SyncLoop, KeepsADriftingSensorClockOnTheHostClock) {
  const double run_seconds = env_or("KESTIN_TIME_SYNC_SECONDS", 6);
  SyncRig rig;
  // KESTIN_TIME_SYNC_IDLE=1 keeps the sensor idle: heartbeats at the same
  // rate without the stream's load.
  const bool idle = env_or("KESTIN_TIME_SYNC_IDLE", 0) != 0;
  rig.start({.boot_state = idle ? kestin_interface_contract::SdlState::Idle
                                : kestin_interface_contract::SdlState::PointCloud,
             .stream_speed = env_or("KESTIN_TIME_SYNC_SPEED", 0.25)});
  ASSERT_NE(rig.sim_, nullptr);
  ASSERT_TRUE(rig.wait_for_state([](const TimeSyncState &s) { return s.valid; }, 10s))
      << "never synchronised";
  const std::int64_t synced_at_ns = static_cast<std::int64_t>(host_now_ns());

  // Every publication once: consecutive equal copies are one state.
  std::vector<TimeSyncState> published;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_seconds));
  while (Clock::now() < until) {
    const auto s = rig.state_->read();
    if (published.empty() || !(published.back() == s)) published.push_back(s);
    std::this_thread::sleep_for(2ms);
  }

  std::size_t valid = 0;
  std::size_t good = 0;
  std::size_t fair = 0;
  std::vector<double> offsets_us;
  for (const auto &s : published) {
    valid += s.valid ? 1 : 0;
    good += s.valid && s.quality >= SyncQuality::Good ? 1 : 0;
    fair += s.valid && s.quality >= SyncQuality::Fair ? 1 : 0;
    offsets_us.push_back(std::abs(static_cast<double>(s.offset_ns)) / 1e3);
  }
  // Messages of frames begun after the first offset write: message timestamp minus
  // the host's receive time, in microseconds.
  auto stamp_errors = [&](const std::vector<Arrival> &arrivals) {
    std::vector<double> errors;
    for (const auto &a : arrivals) {
      if (a.host_ns > synced_at_ns + 1'000'000'000)
        errors.push_back(static_cast<double>(a.message_ns - a.host_ns) / 1e3);
    }
    return errors;
  };
  auto magnitudes = [](std::vector<double> values) {
    for (double &v : values) v = std::abs(v);
    return values;
  };
  const auto frame_errors = stamp_errors(rig.relay_->heartbeats());
  const auto ramp_errors = stamp_errors(rig.relay_->ramps());
  const auto frame_abs_us = magnitudes(frame_errors);
  const auto ramp_abs_us = magnitudes(ramp_errors);
  const auto last = published.empty() ? TimeSyncState{} : published.back();
  const auto counters = rig.sim_->counters();
  const std::string figures = fmt::format(
      "{:.0f} s, {} published states: {:.1f} % valid, {:.1f} % valid and at least Good, {:.1f} % at least "
      "Fair; "
      "|offset| p50 {:.1f} us p99 {:.1f} us max {:.1f} us; jitter (last window of {}) {:.1f} us; "
      "frame (heartbeat) stamp - host receive: {} frames, p50 {:.1f} us, |.| p99 {:.1f} us; "
      "every ramp: {} ramps, p50 {:.1f} us, |.| p99 {:.1f} us; "
      "simulator: {} frames, {} late bursts, {} schedule resets",
      run_seconds, published.size(), 100.0 * valid / published.size(), 100.0 * good / published.size(),
      100.0 * fair / published.size(), percentile(offsets_us, 0.5), percentile(offsets_us, 0.99),
      percentile(offsets_us, 1.0), last.sample_count, static_cast<double>(last.jitter_ns) / 1e3,
      frame_errors.size(), percentile(frame_errors, 0.5), percentile(frame_abs_us, 0.99), ramp_errors.size(),
      percentile(ramp_errors, 0.5), percentile(ramp_abs_us, 0.99), counters.frames, counters.late_bursts,
      counters.schedule_resets);
  std::printf("time-sync figures: %s\n", figures.c_str());
  RecordProperty("figures", figures);

  ASSERT_GE(published.size(), 5u) << figures;
  // Loose enough for a busy machine (the figures above are what a quiet one
  // is judged by): the measurement never goes stale, and the clock and the
  // stamps, three seconds off at boot, are now within milliseconds.
  EXPECT_EQ(valid, published.size()) << figures;
  EXPECT_GE(last.sample_count, 2u) << figures;
  EXPECT_LT(percentile(offsets_us, 0.5), 10'000) << figures;
  ASSERT_GE(frame_abs_us.size(), 3u) << figures;
  EXPECT_LT(percentile(frame_abs_us, 0.5), 50'000) << figures;
  EXPECT_EQ(lines(kFailedLine), 0u) << figures;
}

TEST_F(SyncLoop, DroppedResponsesTurnTheStateStaleWithOneWarningAndRecoverWithOneLine) {
  SyncRig rig;
  rig.start({.boot_state = kestin_interface_contract::SdlState::Idle});
  ASSERT_NE(rig.sim_, nullptr);
  ASSERT_TRUE(rig.wait_for_state([](const TimeSyncState &s) { return s.valid; }, 10s));
  EXPECT_EQ(logs_->count_containing("Time-sync task started"), 1u);

  kestin_sim::FaultConfig silent;
  silent.register_drop = 1.0;
  ASSERT_TRUE(rig.sim_->set_faults(silent));
  const auto stale_after = rig.wait_for_state([](const TimeSyncState &s) { return !s.valid; }, 15s);
  ASSERT_TRUE(stale_after) << "the state never went stale";
  std::printf("valid turned false %.2f s after the responses stopped\n", seconds(*stale_after));
  // The last success may have come just before the responses stopped; the
  // upper bound leaves room for a busy machine.
  EXPECT_GE(*stale_after, 4500ms);
  EXPECT_LE(*stale_after, 9s);
  const auto stale = rig.state_->read();
  EXPECT_EQ(stale.quality, SyncQuality::Unsynced);
  EXPECT_NE(stale.offset_ns, 0) << "the last offset is kept";
  std::this_thread::sleep_for(1s); // further failures stay silent
  EXPECT_EQ(lines(kFailedLine), 1u);
  EXPECT_EQ(lines("time-sync update failed (silencing until recovery): no ResponseMessage for seq"), 1u);
  EXPECT_EQ(lines(kRecoveredLine), 0u);

  ASSERT_TRUE(rig.sim_->set_faults({}));
  const auto back_at = Clock::now();
  while (lines(kRecoveredLine) == 0 && Clock::now() - back_at < 10s) std::this_thread::sleep_for(5ms);
  const auto recovered_after = Clock::now() - back_at;
  std::printf("recovery line %.2f s after the responses came back\n", seconds(recovered_after));
  ASSERT_EQ(lines(kRecoveredLine), 1u);
  EXPECT_LE(recovered_after, 5s);
  EXPECT_TRUE(rig.wait_for_state([](const TimeSyncState &s) { return s.valid; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lines(kRecoveredLine), 1u);
  EXPECT_EQ(lines(kFailedLine), 1u);
}

// Without signals from the pipeline no cycle runs, but the verdict is still
// republished every second, so it ages and goes stale on time.
TEST_F(SyncLoop, WithoutSignalsTheStateIsRepublishedEverySecond) {
  kestin_sim::test::LoopbackSocket sink;
  auto config = kestin_sim::test::loopback_config(sink.port());
  config.sensor.boot.state = kestin_interface_contract::SdlState::Idle;
  auto sim = kestin_sim::test::start_or_fail(config);
  ASSERT_NE(sim, nullptr);
  ostrel_runtime::Runtime runtime(2);
  auto actor = kestin_register_io::spawn_on(runtime.executor(), "127.0.0.1:0",
                                            fmt::format("127.0.0.1:{}", sim->register_endpoint().port()));
  auto notify = std::make_shared<ostrel_runtime::Notifier>(runtime.executor());
  auto state = std::make_shared<ostrel_types::SharedTimeSyncState>();
  auto task = spawn_sync_loop(
      runtime.executor(), {.handle = actor.handle, .frame_notify = notify, .state = state, .settings = {}});

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state->read(), TimeSyncState{}) << "nothing is published before the first wake-up";
  notify->notify();
  const auto started = Clock::now();
  while (!state->read().valid && Clock::now() - started < 5s) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(state->read().valid);
  const auto reads_after_cycle = sim->counters().register_reads;

  std::vector<std::uint64_t> ages;
  while (Clock::now() - started < 7500ms) {
    const auto s = state->read();
    if (ages.empty() || s.age_ms != ages.back()) ages.push_back(s.age_ms);
    std::this_thread::sleep_for(5ms);
  }
  const auto last = state->read();
  EXPECT_FALSE(last.valid);
  EXPECT_EQ(last.quality, SyncQuality::Unsynced);
  EXPECT_GE(last.age_ms, 5000u);
  // One republication a second: about seven in seven seconds, each about a
  // second older than the one before.
  EXPECT_GE(ages.size(), 5u);
  EXPECT_LE(ages.size(), 9u);
  for (std::size_t i = 2; i < ages.size(); ++i) EXPECT_GE(ages[i] - ages[i - 1], 900u) << i;
  EXPECT_EQ(sim->counters().register_reads, reads_after_cycle) << "no cycle without a signal";
  task.abort();
  EXPECT_TRUE(task.join_for(5s).has_value());
}

} // namespace
} // namespace kestin_time_sync::test
