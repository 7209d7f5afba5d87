// A capture taken while the simulator streams to a running data path,
// replayed through the pipeline's stages: with the live settings the
// replayed frames are the live frames, bit for bit; with other settings
// they follow those.
#include "kestin_peaks/capture_replay.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_peaks/peak_dump_session.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using kestin_peaks::CaptureReplay;
using kestin_peaks::PeakDumpSession;
using ostrel_types::FramePtr;
using ostrel_types::PointDataV1;
using Clock = std::chrono::steady_clock;

// Debug and sanitizer builds keep up with a quarter of the sensor's rate
// (a tenth under ThreadSanitizer).
double stream_speed() {
#if defined(__SANITIZE_THREAD__)
  return 0.1;
#else
  return 0.25;
#endif
}

kestin_pipeline::DataPathConfig live_config() {
  kestin_pipeline::DataPathConfig config;
  config.receiver.multicast =
      udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.92", "127.0.0.1");
  // Room for a whole test's batches, so a stalled pipeline catches up
  // rather than the receiver dropping what the capture would then miss.
  config.receiver.channel_capacity = 8192;
  config.pipeline.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  config.pipeline.frame_assembler.diagnostic_mode = true;
  return config;
}

std::vector<FramePtr> replay_all(const std::filesystem::path &path,
                                 const kestin_pipeline::PipelineConfig &config) {
  std::vector<FramePtr> out;
  auto replay = CaptureReplay::open(path, config);
  EXPECT_TRUE(replay) << replay.error().chain();
  if (!replay) return out;
  for (;;) {
    auto frame = (*replay)->next();
    EXPECT_TRUE(frame) << frame.error().chain();
    if (!frame || !*frame) break;
    out.push_back(std::move(*frame));
  }
  return out;
}

bool same_bytes(const auto &a, const auto &b) {
  static_assert(sizeof a == sizeof b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_points(std::span<const PointDataV1> a, std::span<const PointDataV1> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

class CaptureReplayTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("kestin_capture_replay_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    capture_ = dir_ / "capture.ostl";
    config_ = live_config();
    auto started = kestin_pipeline::DataPath::start(config_, runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    path_ = std::move(*started);
    auto subscription = path_->subscribe_buffered(4096);
    ASSERT_TRUE(subscription);
    live_.emplace(std::move(*subscription));
  }
  void TearDown() override {
    if (sim_) sim_->stop();
    session_.reset();
    if (path_) (void)path_->stop();
    std::filesystem::remove_all(dir_);
  }

  // 20 fps: 2720 ramps a frame, about five frames a second at a quarter
  // of the sensor's rate.
  void start_sim(std::uint64_t frames) {
    kestin_sim::SimConfig config = kestin_sim::test::loopback_config(path_->data_endpoint()->port());
    config.sensor.boot.frame_rate_code = 40;
    config.pacing.speed = stream_speed();
    config.max_frames = frames;
    config.truth_frames = 0;
    auto sim = kestin_sim::Simulator::start(config);
    ASSERT_TRUE(sim) << sim.error().chain();
    sim_ = std::move(*sim);
  }

  void collect_live(std::size_t at_least, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (live_frames_.size() < at_least && Clock::now() < until) {
      if (auto frame = live_->recv_for(50ms)) live_frames_.push_back(std::move(frame));
    }
    while (auto frame = live_->try_recv()) live_frames_.push_back(std::move(frame));
  }

  // The capture starts while the stream already runs: the pipeline's
  // stages hold state from frames the capture never sees.
  void capture_mid_stream() {
    start_sim(12);
    collect_live(3, 60s);
    ASSERT_GE(live_frames_.size(), 3u);
    auto session = PeakDumpSession::start(capture_, false);
    ASSERT_TRUE(session) << session.error().chain();
    session_ = std::move(*session);
    path_->shared().peak_dump.install(session_->sink());
    ASSERT_TRUE(sim_->wait_for_frames(12, 120s));
    std::this_thread::sleep_for(500ms); // let the pipeline drain
    session_->request_stop();
    const auto until = Clock::now() + 10s;
    while (!session_->is_finished() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(session_->is_finished());
    EXPECT_EQ(session_->error(), std::nullopt);
    collect_live(0, 0s);
  }

  const ostrel_types::OstrelFrame *live_frame(std::uint32_t index) const {
    for (const auto &f : live_frames_)
      if (f->frame_index() == index && f->n_points() > 0) return f.get();
    return nullptr;
  }

  ostrel_runtime::Runtime runtime_{2};
  std::filesystem::path dir_;
  std::filesystem::path capture_;
  kestin_pipeline::DataPathConfig config_;
  std::unique_ptr<kestin_pipeline::DataPath> path_;
  std::optional<kestin_pipeline::FrameSubscription> live_;
  std::vector<FramePtr> live_frames_;
  std::unique_ptr<kestin_sim::Simulator> sim_;
  std::unique_ptr<PeakDumpSession> session_;
};

TEST_F(CaptureReplayTest, ReplayWithTheLiveSettingsGivesTheLiveFrames) {
  ASSERT_NO_FATAL_FAILURE(capture_mid_stream());
  const auto replayed = replay_all(capture_, config_.pipeline);
  const auto heartbeats = session_->counters().state_entries;
  std::printf("live frames %zu, captured heartbeats %llu, replayed frames %zu\n", live_frames_.size(),
              static_cast<unsigned long long>(heartbeats), replayed.size());
  // Every captured heartbeat opens a frame; the stop ends the capture at a
  // frame boundary, so at most the last one can be short.
  ASSERT_GE(heartbeats, 3u);
  EXPECT_GE(replayed.size() + 1, heartbeats);
  std::size_t compared = 0;
  for (const auto &r : replayed) {
    SCOPED_TRACE(fmt::format("frame {}", r->frame_index()));
    const auto *live = live_frame(r->frame_index());
    ASSERT_NE(live, nullptr) << "the live path made no such frame";
    EXPECT_GT(r->n_points(), 0u);
    EXPECT_EQ(r->timestamp_seconds(), live->timestamp_seconds());
    EXPECT_EQ(r->timestamp_nanoseconds(), live->timestamp_nanoseconds());
    EXPECT_EQ(r->state_kind(), live->state_kind());
    EXPECT_TRUE(same_bytes(r->sensor_state_raw(), live->sensor_state_raw()));
    EXPECT_TRUE(same_bytes(r->host_state_raw(), live->host_state_raw()));
    EXPECT_EQ(r->n_points(), live->n_points());
    EXPECT_TRUE(same_points(r->points(), live->points()));
    ++compared;
  }
  EXPECT_EQ(compared, replayed.size());
}

TEST_F(CaptureReplayTest, ReplayFollowsItsOwnSettings) {
  ASSERT_NO_FATAL_FAILURE(capture_mid_stream());
  // Without diagnostic mode a frame keeps only its valid points: those of
  // the live diagnostic frame, in the same order.
  auto plain = config_.pipeline;
  plain.frame_assembler.diagnostic_mode = false;
  const auto replayed = replay_all(capture_, plain);
  ASSERT_GE(replayed.size(), 2u);
  std::size_t dropped = 0;
  for (const auto &r : replayed) {
    SCOPED_TRACE(fmt::format("frame {}", r->frame_index()));
    const auto *live = live_frame(r->frame_index());
    ASSERT_NE(live, nullptr);
    std::vector<PointDataV1> valid;
    for (const auto &p : live->points())
      if (p.is_valid()) valid.push_back(p);
    EXPECT_EQ(r->n_valid_points(), r->n_points());
    EXPECT_TRUE(same_points(r->points(), valid));
    dropped += live->n_points() - valid.size();
  }
  // The live frames did hold invalid points, or this showed nothing.
  EXPECT_GT(dropped, 0u);
}

} // namespace
