// The combiner at the outlines of objects, against the simulator's ground
// truth: one stream of the default scene, captured once over loopback and
// replayed through the points pipeline with each setting, so the settings
// are compared on exactly the same ramps.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_pipeline/peak_combiner.hpp"
#include "kestin_pipeline/peak_replay.hpp"
#include "kestin_pipeline/spatial_outlier_filter.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "kestin_sim/truth_compare.hpp"
#include "logging_utils/capture.hpp"

namespace {

using namespace std::chrono_literals;
using kestin_receiver::Batch;
using ostrel_types::FramePtr;

// Enough frames for the car's outline to give some hundred borrowed
// Dopplers, few enough to replay in well under a second.
constexpr std::uint64_t kFrames = 10;

struct Capture {
  std::vector<kestin_sim::test::Frame> frames;
  std::map<std::uint64_t, kestin_sim::FrameTruth> truth; // by frame count
};

// The default scene's stream at the sensor's own rate, read whole.
Capture capture_default_scene() {
  Capture c;
  kestin_sim::test::StreamCapture stream;
  kestin_sim::SimConfig config = kestin_sim::test::loopback_config(stream.port());
  config.max_frames = kFrames;
  config.truth_frames = kFrames;
  auto sim = kestin_sim::test::start_or_fail(config);
  if (!sim) return c;
  EXPECT_TRUE(sim->wait_for_frames(kFrames, 30s));
  kestin_sim::test::stop_and_drain(*sim, stream);
  c.frames = kestin_sim::test::complete_frames(
      kestin_sim::test::split_frames(kestin_sim::test::decode(stream.snapshot())));
  for (const auto &f : c.frames) {
    if (auto t = sim->ground_truth(f.heartbeat.total_frame_count)) c.truth.emplace(t->frame_count, *t);
  }
  return c;
}

// The frames the pipeline makes of the capture with `peak_combine`, every
// point kept in its slot.
std::vector<FramePtr> replay(const Capture &c, const kestin_dsp::PeakCombineConfig &peak_combine) {
  kestin_pipeline::PipelineConfig config;
  config.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  config.peak_combine = peak_combine;
  config.frame_assembler.diagnostic_mode = true;
  kestin_pipeline::PeakReplay pipeline(config);
  std::vector<FramePtr> frames;
  const auto take = [&](Batch &&batch) {
    for (auto &f : pipeline.process(std::move(batch))) {
      if (f->n_points() != 0) frames.push_back(std::move(f));
    }
  };
  for (const auto &frame : c.frames) {
    // As the receiver hands them on: the heartbeat with its embedded ramp,
    // then the other ramps 32 to a batch.
    take(Batch{kestin_sim::test::raw_of(frame.heartbeat), frame.ramps.front()});
    Batch peaks;
    for (std::size_t r = 1; r < frame.ramps.size(); ++r) {
      peaks.emplace_back(frame.ramps[r]);
      if (peaks.size() == 32) take(std::exchange(peaks, {}));
    }
    if (!peaks.empty()) take(std::move(peaks));
  }
  return frames;
}

kestin_sim::TruthComparison compare(const Capture &c, const std::vector<FramePtr> &frames) {
  kestin_sim::TruthComparison accuracy;
  for (const auto &f : frames) {
    auto t = c.truth.find(f->frame_index());
    if (t != c.truth.end()) accuracy.add(*f, t->second);
  }
  return accuracy;
}

void print(const char *what, const kestin_sim::TruthComparison &a) {
  std::printf("%s: truth points %llu, kept %.5f, range RMS %.5f m, Doppler RMS %.5f m/s (moving %.5f m/s), "
              "unmatched valid %llu\n",
              what, static_cast<unsigned long long>(a.truth_points), a.kept(), a.range_rms_m(),
              a.doppler_rms_mps(), a.moving_doppler_rms_mps(),
              static_cast<unsigned long long>(a.unmatched_valid));
  for (const auto &[method, m] : a.by_method) {
    std::printf("  combine method %d: %llu points, range RMS %.4f m (worst %.3f), Doppler RMS %.4f m/s "
                "(worst %.3f)\n",
                method, static_cast<unsigned long long>(m.points), m.range_rms_m(), m.worst_range,
                m.doppler_rms_mps(), m.worst_doppler);
  }
  for (const auto &[reason, n] : a.missing_by_reason)
    std::printf("  missing, drop reason %d: %llu\n", reason, static_cast<unsigned long long>(n));
}

bool borrowed(const ostrel_types::PointDataV1 &p) {
  return p.combine_method == kestin_pipeline::combine::kNeighborDopplerHighBeat ||
         p.combine_method == kestin_pipeline::combine::kNeighborDopplerLowBeat;
}

bool own_ramps(const ostrel_types::PointDataV1 &p) {
  return p.combine_method == kestin_pipeline::combine::kTwin ||
         p.combine_method == kestin_pipeline::combine::kConfirmedTwinFiltered ||
         p.combine_method == kestin_pipeline::combine::kConfirmedTwin;
}

kestin_dsp::PeakCombineConfig doppler_consensus() {
  kestin_dsp::PeakCombineConfig config;
  config.doppler_consensus = true;
  return config;
}

class CombinerEdges : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)logging_utils::LogCapture::install(); // keep the suite's output readable
    capture_ = std::make_unique<Capture>(capture_default_scene());
  }
  static void TearDownTestSuite() { capture_.reset(); }
  void SetUp() override {
    ASSERT_EQ(capture_->frames.size(), kFrames) << "the capture lost datagrams";
    ASSERT_EQ(capture_->truth.size(), kFrames);
  }
  static std::unique_ptr<Capture> capture_;
};
std::unique_ptr<Capture> CombinerEdges::capture_;

// The whole frame, moving car included, matches the truth once the
// borrowed Dopplers the outlines mix up are dropped, and hardly a return is
// lost for it.
TEST_F(CombinerEdges, DopplerConsensusBringsTheWholeFrameToTheTruth) {
  const auto off = compare(*capture_, replay(*capture_, {}));
  const auto on = compare(*capture_, replay(*capture_, doppler_consensus()));
  print("default", off);
  print("doppler_consensus", on);

  // The scene has the fault: points at the car's outline that took the
  // other surface's Doppler, decimetres off.
  EXPECT_GT(off.for_methods({13, 14}).worst_range, 0.1);
  EXPECT_GT(off.for_methods({13, 14}).worst_doppler, 0.5);

  EXPECT_GT(on.truth_points, 100000u);
  EXPECT_LE(on.range_rms_m(), 0.01);
  EXPECT_LE(on.doppler_rms_mps(), 0.01);
  EXPECT_GT(on.moving_matched, 1000u);
  EXPECT_LE(on.moving_doppler_rms_mps(), 0.01);
  EXPECT_GE(on.kept(), 0.999);
  EXPECT_EQ(on.unmatched_valid, 0u);
}

// Slot by slot: the option touches the points made with a borrowed Doppler
// (and, through the spatial filter, a neighbour that leaned on one); every
// point paired from its own ramps stays as it was.
TEST_F(CombinerEdges, DopplerConsensusChangesOnlyBorrowedDopplerPoints) {
  const auto off = replay(*capture_, {});
  const auto on = replay(*capture_, doppler_consensus());
  ASSERT_EQ(off.size(), on.size());
  std::uint64_t own = 0;
  std::uint64_t own_kept = 0;
  // What the option made of the points that borrowed a Doppler without it,
  // by drop reason and combine method.
  std::map<std::pair<int, int>, std::uint64_t> borrowed_became;
  for (std::size_t f = 0; f < off.size(); ++f) {
    const auto a = off[f]->points();
    const auto b = on[f]->points();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_valid() && own_ramps(a[i])) {
        ++own;
        own_kept += b[i].is_valid() ? 1 : 0;
      }
      if (borrowed(a[i])) ++borrowed_became[{b[i].drop_reason, b[i].combine_method}];
      if (std::memcmp(&a[i], &b[i], sizeof a[i]) == 0) continue;
      // The spatial filter judges a point by its neighbours: one that lost
      // (or gained) a valid neighbour may go (or stay), its values unchanged.
      const auto spatial_code = [](const ostrel_types::PointDataV1 &p) {
        return p.drop_reason == kestin_pipeline::kDropIsolated ||
               p.drop_reason == kestin_pipeline::kDropInsufficientSupport;
      };
      auto same_but_reason = b[i];
      same_but_reason.drop_reason = a[i].drop_reason;
      const bool spatial = (spatial_code(a[i]) || spatial_code(b[i])) &&
                           std::memcmp(&a[i], &same_but_reason, sizeof a[i]) == 0;
      EXPECT_TRUE(borrowed(a[i]) || spatial)
          << "frame " << f << " column " << +a[i].azimuth_idx << " row " << +a[i].elevation_idx
          << ": drop reason " << +a[i].drop_reason << " -> " << +b[i].drop_reason << ", method "
          << +a[i].combine_method << " -> " << +b[i].combine_method;
      // A rejected point keeps its slot, its values and its method.
      if (b[i].drop_reason == kestin_dsp::drop::kDopplerDisagreement) {
        EXPECT_EQ(b[i].range_m, a[i].range_m);
        EXPECT_EQ(b[i].combine_method, a[i].combine_method);
      }
    }
  }
  std::uint64_t rejected = 0;
  for (const auto &[what, n] : borrowed_became) {
    std::printf("borrowed-Doppler points without the option: %llu with drop reason %d, method %d with it\n",
                static_cast<unsigned long long>(n), what.first, what.second);
    const bool kept_as_is = what.first == kestin_dsp::drop::kValid &&
                            (what.second == kestin_pipeline::combine::kNeighborDopplerHighBeat ||
                             what.second == kestin_pipeline::combine::kNeighborDopplerLowBeat);
    rejected += kept_as_is ? 0 : n;
  }
  ASSERT_GT(own, 100000u);
  EXPECT_GE(double(own_kept) / double(own), 0.999);
  // The outlines' borrowed Dopplers do get rejected (and mostly replaced by
  // the other ramp's confirmed twin).
  EXPECT_GT(rejected, 0u);
}

} // namespace
