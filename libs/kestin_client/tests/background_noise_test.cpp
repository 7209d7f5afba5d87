// The background-noise jobs against the simulator over loopback: the data
// path feeds the capture through the pipeline's tee, the register I/O actor
// writes the whitening RAMs, and an SDL manager drives the sensor's state.
// The simulator's window is covered, so its channels report the noise model
// through whatever weights the job wrote.

#include "kestin_client/background_noise.hpp"

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_runtime/task.hpp"

namespace kestin_client {
namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::SdlState;
using logging_utils::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdentifier = "KST-70-004";

// A quarter of the sensor's rate keeps a debug or sanitizer build's
// pipeline up with the stream (ThreadSanitizer needs less still); a capture
// still fills in a second or two.
double stream_speed() {
#if defined(__SANITIZE_THREAD__)
  return 0.1;
#else
  return 0.25;
#endif
}

// The sensor's idle heartbeat period, in wall-clock time. The simulator
// counts its liveness period in stream time, so a slowed stream would slow
// the idle heartbeats with it; the SDL handshake runs on those heartbeats,
// and a refusal's three sends (five or six heartbeats) would then outlast the
// command's five-second timeout and end as Timeout instead of the sensor's
// refusal.
std::chrono::milliseconds idle_heartbeat_period() {
  return std::chrono::round<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(100.0 * stream_speed()));
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class BackgroundNoiseJob : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    kestin_pipeline::DataPathConfig config;
    config.receiver.multicast =
        udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.93", "127.0.0.1");
    // Room for a loaded machine's stalls: a capture wants the stream whole.
    config.receiver.channel_capacity = 8192;
    config.pipeline.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
    auto started = kestin_pipeline::DataPath::start(config, runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    path_ = std::move(*started);
  }
  void TearDown() override {
    if (sim_) sim_->stop();
    if (path_) (void)path_->stop();
  }

  // An idle sensor with its window covered, streaming to the data path, and
  // the actor on its register port.
  void start_sim(kestin_sim::FaultConfig faults = {},
                 const std::function<void(kestin_sim::SimConfig &)> &adjust = nullptr) {
    kestin_sim::SimConfig config;
    config.register_bind = "127.0.0.1:0";
    config.data_bind = "127.0.0.1:0";
    config.data_dest = fmt::format("127.0.0.1:{}", path_->data_endpoint()->port());
    config.sensor.boot.state = SdlState::Idle;
    // Anything but what the job writes, so a write shows.
    config.sensor.whitening_default = 0x10;
    config.window_covered = true;
    config.pacing.speed = stream_speed();
    config.liveness_period = idle_heartbeat_period();
    config.truth_frames = 0;
    config.faults = faults;
    if (adjust) adjust(config);
    auto sim = kestin_sim::Simulator::start(config);
    ASSERT_TRUE(sim) << sim.error().chain();
    sim_ = std::move(*sim);
    actor_ = kestin_register_io::spawn_on(runtime_.executor(), "127.0.0.1:0",
                                          fmt::format("127.0.0.1:{}", sim_->register_endpoint().port()));
    // The job reads the sensor's state from the pipeline's snapshot.
    ASSERT_TRUE(wait_until(
        [&] {
          return current_state(*path_->shared().raw_state).sdl.sdl_state ==
                 static_cast<std::uint8_t>(SdlState::Idle);
        },
        5s));
  }

  RefineJob refine_job(std::optional<std::uint32_t> iterations = std::nullopt) {
    return RefineJob{
        .registers = actor_.handle,
        .sdl = SdlAccess{.manager = std::make_shared<kestin_sdl::SdlManager>(actor_.handle, 5s, 5)},
        .raw_state = path_->shared().raw_state,
        .peak_dump = path_->shared().peak_dump,
        .mask = *kestin_calibration::whiten_mask(kIdentifier),
        .identifier = std::string(kIdentifier),
        .iterations = iterations,
    };
  }

  CalibrationClaim claim() {
    auto claimed = CalibrationClaim::try_claim(flag_);
    EXPECT_TRUE(claimed) << "the flag was already set";
    return std::move(*claimed);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  [[nodiscard]] SdlState sensor_state() const { return sim_->status().applied.state; }

  // Every channel's whitened noise within a factor of two of its quietest
  // bin: what a converged refinement means for the sensor.
  void expect_flat_noise() const {
    const kestin_sim::BackgroundNoise noise(sim_->config().background_noise);
    for (std::size_t c = 0; c < kNoiseChannels; ++c) {
      const auto weights = sim_->whitening(c);
      std::uint32_t lo = UINT32_MAX;
      std::uint32_t hi = 0;
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const auto m = kestin_sim::BackgroundNoise::whitened(noise.level(c, k), weights[k]);
        lo = std::min(lo, m);
        hi = std::max(hi, m);
      }
      EXPECT_GT(lo, 0u) << "channel " << c;
      EXPECT_LE(hi, 2 * lo) << "channel " << c;
    }
  }

  // The job's own warnings, one a line, for a failure message.
  [[nodiscard]] std::string warnings() const {
    std::string text;
    for (const auto &r : logs_->records())
      if (r.level == Level::Warn && r.target == "kestin_client::background_noise") text += r.message + '\n';
    return text;
  }

  ostrel_runtime::Runtime runtime_{2};
  logging_utils::LogCapture *logs_ = nullptr;
  std::unique_ptr<kestin_pipeline::DataPath> path_;
  std::unique_ptr<kestin_sim::Simulator> sim_;
  kestin_register_io::Actor actor_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

TEST(CalibrationClaimFlag, OneClaimAtATimeAndDroppingReleases) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto first = CalibrationClaim::try_claim(flag);
    ASSERT_TRUE(first);
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(CalibrationClaim::try_claim(flag)) << "a second calibration must be refused";
    CalibrationClaim moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(flag->load()) << "a moved-from claim releases nothing";
  }
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(CalibrationClaim::try_claim(flag));
  EXPECT_FALSE(CalibrationClaim::try_claim(nullptr));
}

TEST_F(BackgroundNoiseJob, DefaultJobWritesAndVerifiesEveryRam) {
  start_sim();
  const auto mask = *kestin_calibration::whiten_mask(kIdentifier);
  const auto started = Clock::now();
  const auto summary =
      run(run_default_background_noise(actor_.handle, mask, std::string(kIdentifier), claim()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(*summary, "default mask written (8 channels)");
  for (std::size_t c = 0; c < kNoiseChannels; ++c) {
    const auto written = sim_->whitening(c);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), mask.channel(c).begin())) << "channel " << c;
  }
  EXPECT_FALSE(flag_->load());
  EXPECT_EQ(sensor_state(), SdlState::Idle);
  EXPECT_EQ(sim_->counters().sdl_commands, 0u) << "the default job leaves the state alone";
  EXPECT_TRUE(
      logs_->contains(Level::Info, "Writing default background-noise mask for box KST-70-004 (8 channels)"));
  EXPECT_TRUE(logs_->contains(Level::Info, "Default background-noise mask written for box KST-70-004"));
  // A ninth mask has no RAM to go to: the eight before it are written.
  const auto ninth = run(write_mask(actor_.handle, ChannelMasks(9, std::vector<std::uint8_t>(4096, 0x33))));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().outermost(), "no mask RAM for channel 8");
  EXPECT_EQ(sim_->whitening(7)[4095], 0x33);
  RecordProperty("default_write_ms", static_cast<int>(took.count()));
  std::printf("default mask: 8 RAMs written and verified in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);
}

TEST_F(BackgroundNoiseJob, RefineFlattensTheNoiseAndNamesTheIteration) {
  start_sim();
  const auto summary = run(run_refine_background_noise(refine_job(), claim()));
  ASSERT_TRUE(summary) << summary.error().chain();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      *summary, match, std::regex(R"(refinement converged: all 8 channels after ([0-9]+) iteration\(s\))")))
      << *summary;
  const int iteration = std::stoi(match[1]);
  std::printf("refine: %s\n", summary->c_str());
  // The spurs stand three and six times above the floor: one round scales
  // them down, the next finds every channel flat. A capture that missed a
  // spur's bins (batches dropped under load) may need one more.
  EXPECT_GE(iteration, 2);
  EXPECT_LE(iteration, 5);
  EXPECT_TRUE(logs_->contains(Level::Info, "background-noise refine iter 1/5: 0/8 channels converged"));
  EXPECT_TRUE(logs_->contains(Level::Info, "Wrote default background-noise mask for box KST-70-004; starting "
                                           "refinement (up to 5 iteration(s))"));
  expect_flat_noise();
  EXPECT_EQ(sensor_state(), SdlState::Idle);
  EXPECT_FALSE(flag_->load());
}

TEST_F(BackgroundNoiseJob, TooFewRoundsEndWithTheChannelsStillRefining) {
  start_sim();
  auto summary = run(run_refine_background_noise(refine_job(1), claim()));
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(*summary, "refinement finished 1 iteration(s) with 0/8 channels converged");
  EXPECT_EQ(sensor_state(), SdlState::Idle);

  // No rounds at all: the default mask alone, and the sensor never leaves Idle.
  const auto commands = sim_->counters().sdl_commands;
  summary = run(run_refine_background_noise(refine_job(0), claim()));
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(*summary, "refinement finished 0 iteration(s) with 0/8 channels converged");
  EXPECT_EQ(sim_->counters().sdl_commands, commands);
  EXPECT_EQ(sim_->whitening(5)[0], 0xFF);
  EXPECT_FALSE(flag_->load());
}

TEST_F(BackgroundNoiseJob, ChannelsWithoutANoiseFloorAreSkippedAndStillWritten) {
  // A noise floor below 1024 raw on every channel: nothing to measure
  // against, so each channel keeps the default weights.
  start_sim({}, [](kestin_sim::SimConfig &c) { c.synth.noise_raw = 1000; });
  const auto summary = run(run_refine_background_noise(refine_job(1), claim()));
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(*summary, "refinement finished 1 iteration(s) with 0/8 channels converged");
  EXPECT_EQ(logs_->count_containing("has no usable noise floor"), 8u);
  const auto records = logs_->records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const logging_utils::CapturedRecord &r) {
    return r.level == Level::Warn &&
           std::regex_match(r.message,
                            std::regex(R"(background-noise refine iter 1: channel 3 has no usable noise )"
                                       R"(floor \(peaks=[1-9][0-9]*, max_noise=1000\); skipping — is )"
                                       R"(the window covered\?)"));
  }));
  for (std::size_t c = 0; c < kNoiseChannels; ++c) EXPECT_EQ(sim_->whitening(c)[100 + 400 * c], 0xFF) << c;
  EXPECT_EQ(sensor_state(), SdlState::Idle);
}

TEST_F(BackgroundNoiseJob, FailuresGiveTheirErrorAndLeaveTheSensorIdle) {
  struct Case {
    std::string name;
    kestin_sim::FaultConfig faults;
    std::string error;                 // outermost message (a regex)
    std::string chain_contains;        // somewhere in the whole chain
    std::vector<std::string> warnings; // each logged exactly so
    std::string error_log;             // logged at error level, if any
  };
  kestin_sim::FaultConfig no_peaks;
  no_peaks.peaks_loss = 1.0; // only the heartbeats' own ramps arrive
  kestin_sim::FaultConfig refused;
  refused.sdl_reject_code = 6;  // InvalidStateTransitionRequested, for the three attempts'
  refused.sdl_reject_count = 9; // three sends each; the restore then goes through
  kestin_sim::FaultConfig always_refused = refused;
  always_refused.sdl_reject_count = 0;
  kestin_sim::FaultConfig corrupt;
  corrupt.corrupt_ram_reads = true;
  const std::vector<std::string> refusals = {
      "SDL transition to PointCloud failed (attempt 1/3): InvalidStateTransition",
      "SDL transition to PointCloud failed (attempt 2/3): InvalidStateTransition",
      "SDL transition to PointCloud failed (attempt 3/3): InvalidStateTransition",
  };
  const Case cases[] = {
      {.name = "too few records",
       .faults = no_peaks,
       .error =
           R"(background-noise capture collected only [0-9]+ peak\(s\) \(need at least 800\); is the sensor )"
           R"(streaming and the calibration window covered\?)",
       .chain_contains = "",
       .warnings = {},
       .error_log = ""},
      {.name = "transition refused",
       .faults = refused,
       .error = R"(SDL transition to PointCloud failed after 3 attempts)",
       .chain_contains = "",
       .warnings = refusals,
       .error_log = ""},
      {.name = "transition and restore refused",
       .faults = always_refused,
       .error = R"(SDL transition to PointCloud failed after 3 attempts)",
       .chain_contains = "",
       .warnings = refusals,
       .error_log =
           "background-noise refine failed and could not restore Idle: SDL transition to Idle failed "
           "after 3 attempts"},
      {.name = "RAM mismatch",
       .faults = corrupt,
       .error = R"(writing mask channel 0)",
       .chain_contains =
           "ram_write_bulk: read-back mismatch on RAM whitening_filter_weights_0 at word offset 0",
       .warnings = {},
       .error_log = ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_sim(c.faults);
    const auto outcome = run(run_refine_background_noise(refine_job(), claim()));
    ASSERT_FALSE(outcome) << *outcome;
    EXPECT_TRUE(std::regex_match(outcome.error().outermost(), std::regex(c.error)))
        << outcome.error().chain();
    if (c.name == "too few records") {
      std::smatch n;
      const std::string text = outcome.error().outermost();
      ASSERT_TRUE(std::regex_search(text, n, std::regex("only ([0-9]+) peak")));
      EXPECT_EQ(std::stoul(n[1]) % 8, 0u) << "eight records a ramp";
    }
    EXPECT_NE(outcome.error().chain().find(c.chain_contains), std::string::npos) << outcome.error().chain();
    for (const auto &warning : c.warnings)
      EXPECT_TRUE(logs_->contains(Level::Warn, warning)) << warning << "\nlogged instead:\n" << warnings();
    if (!c.error_log.empty()) {
      EXPECT_TRUE(logs_->contains(Level::Error, c.error_log));
    }
    EXPECT_EQ(logs_->count_containing("could not restore Idle"), c.error_log.empty() ? 0u : 1u);
    EXPECT_EQ(sensor_state(), SdlState::Idle);
    EXPECT_FALSE(flag_->load());
  }
}

TEST_F(BackgroundNoiseJob, AMismatchAfterARoundRestoresIdle) {
  start_sim();
  // Corrupt the read-backs once the sensor streams: the default mask went in
  // cleanly, the round's write fails.
  std::thread saboteur([&] {
    if (!wait_until([&] { return sensor_state() == SdlState::PointCloud; }, 20s)) return;
    kestin_sim::FaultConfig corrupt;
    corrupt.corrupt_ram_reads = true;
    (void)sim_->set_faults(corrupt);
  });
  const auto outcome = run(run_refine_background_noise(refine_job(), claim()));
  saboteur.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().outermost(), "writing mask channel 0");
  EXPECT_EQ(sensor_state(), SdlState::Idle);
  EXPECT_EQ(logs_->count_containing("could not restore Idle"), 0u);
  EXPECT_FALSE(flag_->load());
}

TEST_F(BackgroundNoiseJob, AnAbortedJobReleasesTheFlagAndTheCapture) {
  // Most peaks lost: the capture takes most of its ten seconds, so the
  // abort lands while its sink is on the tee.
  kestin_sim::FaultConfig sparse;
  sparse.peaks_loss = 0.9;
  start_sim(sparse);
  auto job = std::make_shared<RefineJob>(refine_job());
  auto claimed = std::make_shared<std::optional<CalibrationClaim>>(claim());
  auto task = ostrel_runtime::Task::spawn(
      runtime_.executor(), "calibration", [job, claimed]() -> asio::awaitable<ostrel_support::Status> {
        auto summary = co_await run_refine_background_noise(*job, std::move(**claimed));
        if (!summary) co_return std::unexpected(summary.error());
        co_return ostrel_support::Status{};
      });
  claimed.reset();
  // Abort in the middle of the capture: the sensor streams and the capture's
  // sink is on the tee.
  ASSERT_TRUE(wait_until([&] { return sensor_state() == SdlState::PointCloud; }, 20s));
  std::this_thread::sleep_for(kSettleTime + 1500ms);
  EXPECT_TRUE(flag_->load());
  task.abort();
  const auto ended = task.join_for(10s);
  ASSERT_TRUE(ended) << "the job did not end on abort";
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().outermost(), "calibration task aborted");
  EXPECT_FALSE(flag_->load());
  // The tee lets go of the abandoned sink at its next batch.
  EXPECT_TRUE(wait_until([&] { return logs_->count_containing("peak dump session ended") > 0; }, 5s));
}

} // namespace
} // namespace kestin_client
