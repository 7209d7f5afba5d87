// The whole data path against the simulator over loopback: stream in,
// frames out, compared with the simulator's ground truth.
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_sim/truth_compare.hpp"
#include "logging_utils/capture.hpp"
#include "rig.hpp"

namespace {

using namespace std::chrono_literals;

using e2e::Rig;

TEST(DataPathE2e, DefaultSceneFramesMatchTheGroundTruth) {
  (void)logging_utils::LogCapture::install(); // keep the suite's output readable
  Rig rig;
  auto subscription = [&] {
    // Slower than the sensor: debug and sanitizer builds keep up.
    kestin_sim::SimConfig config;
    config.pacing.speed = e2e::stream_speed();
    rig.start(config, /*diagnostic=*/true);
    return rig.path->subscribe_buffered(64);
  }();
  ASSERT_TRUE(subscription);
  kestin_sim::TruthComparison accuracy;
  int frames = 0;
  // Skip the first frame: it may have started before the subscription.
  bool first = true;
  while (frames < 8) {
    auto frame = subscription->recv_for(e2e::scaled(6s));
    ASSERT_TRUE(frame) << "no frame within " << e2e::scaled(6s).count() << " ms";
    if (first || frame->n_points() == 0) {
      first = false;
      continue;
    }
    // The simulator files a frame's truth just after sending its last ramp.
    auto truth = rig.sim->ground_truth(frame->frame_index());
    for (int i = 0; i < 100 && !truth; ++i) {
      std::this_thread::sleep_for(10ms);
      truth = rig.sim->ground_truth(frame->frame_index());
    }
    ASSERT_TRUE(truth) << "no ground truth for frame " << frame->frame_index();
    accuracy.add(*frame, *truth);
    ++frames;
  }
  std::string missing;
  for (const auto &[reason, n] : accuracy.missing_by_reason) missing += fmt::format(" {}:{}", reason, n);
  RecordProperty("kept", std::to_string(accuracy.kept()));
  std::printf(
      "truth points %llu, kept %.4f, range RMS %.4f m, Doppler RMS %.4f m/s (moving %.4f m/s over %llu), "
      "unmatched valid %llu, missing by reason:%s\n",
      static_cast<unsigned long long>(accuracy.truth_points), accuracy.kept(), accuracy.range_rms_m(),
      accuracy.doppler_rms_mps(), accuracy.moving_doppler_rms_mps(),
      static_cast<unsigned long long>(accuracy.moving_matched),
      static_cast<unsigned long long>(accuracy.unmatched_valid), missing.c_str());
  for (const auto &[method, m] : accuracy.by_method) {
    std::printf(
        "  combine method %d: %llu points, range RMS %.4f m (worst %.3f), Doppler RMS %.4f m/s (worst %.3f), "
        "moving %llu at %.4f m/s\n",
        method, static_cast<unsigned long long>(m.points), m.range_rms_m(), m.worst_range,
        m.doppler_rms_mps(), m.worst_doppler, static_cast<unsigned long long>(m.moving_points),
        m.moving_doppler_rms_mps());
  }
  EXPECT_GT(accuracy.truth_points, 10000u);
  EXPECT_GE(accuracy.kept(), 0.95);
  // Points paired from their own up and down ramps reproduce the truth; a
  // point whose partner came from a neighbouring ramp (methods 13, 14) can
  // sit on another surface at an object's edge, and is judged by the share
  // it has of the frame.
  std::uint64_t own_pairs = 0;
  std::uint64_t moving_own_pairs = 0;
  for (int method : {10, 11, 12}) {
    auto it = accuracy.by_method.find(method);
    if (it == accuracy.by_method.end()) continue;
    own_pairs += it->second.points;
    moving_own_pairs += it->second.moving_points;
    EXPECT_LE(it->second.range_rms_m(), 0.01) << "combine method " << method;
    EXPECT_LE(it->second.doppler_rms_mps(), 0.01) << "combine method " << method;
    EXPECT_LE(it->second.moving_doppler_rms_mps(), 0.01) << "combine method " << method;
  }
  EXPECT_GE(double(own_pairs) / double(accuracy.matched), 0.99);
  EXPECT_GT(moving_own_pairs, 0u);
  const auto drops = rig.path->receiver_drops();
  EXPECT_EQ(drops.dsp_dropped, 0u);
  EXPECT_EQ(drops.backpressure_dropped, 0u);
}

} // namespace
