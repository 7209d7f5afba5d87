// The covered window: the noise model's spectrum walk and whitening, and the
// stream of a covered sensor following its whitening RAMs.

#include "kestin_sim/background_noise.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "kestin_sim/tests/sim_test_support.hpp"

namespace kestin_sim::test {
namespace {

using kestin_interface_contract::build_ram_write;
using kestin_interface_contract::registers::whitening_ram;

TEST(BackgroundNoiseModel, APeakWalksThroughEveryBinUnderItsWeight) {
  const BackgroundNoise noise(BackgroundNoiseConfig{});
  std::array<std::uint8_t, kNoiseBins> weights{};
  // The cast wraps k modulo 256, so the weights cycle through 0..255 across the 4096 bins.
  for (std::size_t k = 0; k < kNoiseBins; ++k) weights[k] = static_cast<std::uint8_t>(k);
  for (std::size_t channel = 0; channel < kNoiseChannels; ++channel) {
    std::set<std::uint16_t> seen;
    for (std::uint64_t ramp = 0; ramp < kNoiseBins; ++ramp) {
      // Across kNoiseBins consecutive ramps, each channel's peak must visit every bin once. Its
      // magnitude must be level × weight / 255 with integer division.
      const auto peak = noise.peak(channel, weights, ramp, 15'360);
      seen.insert(peak.bin);
      ASSERT_EQ(peak.noise, 15'360);
      ASSERT_EQ(peak.mag_peak, noise.level(channel, peak.bin) * weights[peak.bin] / 255) << peak.bin;
    }
    EXPECT_EQ(seen.size(), kNoiseBins) << "channel " << channel;
  }
  // The default spectrum: floor, a band three times and a bin six times
  // as loud, per channel.
  EXPECT_EQ(noise.level(2, 0), 256u);
  // The band 900..915 is three times the floor of 256; bin 916 is back at the floor.
  EXPECT_EQ(noise.level(2, 900), 768u);
  EXPECT_EQ(noise.level(2, 915), 768u);
  EXPECT_EQ(noise.level(2, 916), 256u);
  EXPECT_EQ(noise.level(2, 3194), 1536u);
  // 1536 × 41 = 62 976, and 62 976 / 255 = 246.96, which truncates to 246.
  EXPECT_EQ(BackgroundNoise::whitened(1536, 41), 246u);
}

TEST(BackgroundNoiseModel, SpursOutsideTheSpectrumAreRefused) {
  struct Case {
    NoiseSpur spur;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {.spur = {.channel = 8, .first_bin = 0, .bins = 1, .magnitude = 1}, .message = "background noise spur on channel 8: channels are 0..7"},
      {.spur = {.channel = 0, .first_bin = 4090, .bins = 7, .magnitude = 1}, .message = "background noise spur of 7 bin(s) from bin 4090 does not fit the 4096 bins of a channel"},
      {.spur = {.channel = 0, .first_bin = 5, .bins = 0, .magnitude = 1}, .message = "background noise spur of 0 bin(s) from bin 5 does not fit the 4096 bins of a channel"},
      {.spur = {.channel = 0, .first_bin = 5, .bins = 1, .magnitude = 1u << 25}, .message = "background noise spur magnitude must be at most 16777216, got 33554432"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Each bad spur must make validate fail with exactly that outermost message. The cases are
    // channel 8, 4090 + 7 > 4096 bins, zero bins, and a magnitude of 2^25 over the 2^24 limit.
    SimConfig config;
    config.background_noise.spurs = {c.spur};
    const auto valid = config.validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().outermost(), c.message);
  }
}

// Every peak record of the channel in `frames` shows the model's noise
// under `weights`.
::testing::AssertionResult shows_noise(const std::vector<Frame> &frames, const BackgroundNoise &noise,
                                       std::size_t channel,
                                       std::span<const std::uint8_t, kNoiseBins> weights) {
  std::size_t records = 0;
  for (const Frame &frame : frames) {
    for (const auto &ramp : frame.ramps) {
      // Copied field by field: the records are packed.
      const std::uint16_t bin = ramp.peaks[channel].bin;
      const std::uint32_t magnitude = ramp.peaks[channel].mag_peak;
      const auto expected = BackgroundNoise::whitened(noise.level(channel, bin), weights[bin]);
      // Stops at the first mismatch and names its frame, channel and bin.
      if (magnitude != expected) {
        const std::uint64_t frame_count = frame.heartbeat.total_frame_count;
        return ::testing::AssertionFailure()
               << "frame " << frame_count << " channel " << channel << " bin " << bin << ": magnitude "
               << magnitude << ", expected " << expected;
      }
      ++records;
    }
  }
  // An empty capture fails, so a test cannot pass without seeing any records.
  if (records == 0) return ::testing::AssertionFailure() << "no records";
  return ::testing::AssertionSuccess();
}

TEST(CoveredWindow, TheStreamFollowsTheWhiteningRams) {
  StreamCapture capture;
  ASSERT_TRUE(capture.bound());
  auto config = loopback_config(capture.port());
  config.window_covered = true;
  auto sim = start_or_fail(config);
  ASSERT_NE(sim, nullptr);
  const BackgroundNoise noise(config.background_noise);
  // Weights of 255 make whitened(level, 255) equal the level itself.
  const std::array<std::uint8_t, kNoiseBins> unity = [] {
    std::array<std::uint8_t, kNoiseBins> w{};
    w.fill(255);
    return w;
  }();

  ASSERT_TRUE(sim->wait_for_frames(2, 5s));
  auto frames = complete_frames(split_frames(decode(capture.snapshot())));
  ASSERT_FALSE(frames.empty());
  for (std::size_t c = 0; c < kNoiseChannels; ++c) EXPECT_TRUE(shows_noise(frames, noise, c, unity));

  // Halve every weight of channel 3 through the register port.
  std::array<std::uint8_t, kNoiseBins> halved{};
  halved.fill(128);
  LoopbackSocket host;
  host.set_receive_timeout(1s);
  std::uint16_t sequence = 0;
  // The RAM is written in chunks of at most kMaxResponsePayload bytes, and each write's
  // acknowledgement is awaited before the next. So all 4096 weights are in place when whitening(3)
  // is read.
  for (std::size_t offset = 0; offset < kNoiseBins; offset += kMaxResponsePayload) {
    const std::size_t n = std::min(kMaxResponsePayload, kNoiseBins - offset);
    auto request = build_ram_write(whitening_ram(3), static_cast<std::uint16_t>(offset),
                                   std::span(halved).subspan(offset, n), ++sequence);
    ASSERT_TRUE(request);
    host.send_to(*request, sim->register_endpoint());
    ASSERT_TRUE(host.receive()) << "write acknowledged";
  }
  ASSERT_EQ(sim->whitening(3), halved);
  // The frame in flight keeps the weights it began with.
  const auto written_at = sim->counters().frames;
  capture.clear();
  ASSERT_TRUE(sim->wait_for_frames(written_at + 3, 5s));
  frames = complete_frames(split_frames(decode(capture.snapshot())));
  // Drops frames counted up to written_at + 1, so the frame in flight when the weights were
  // written is not checked.
  std::erase_if(frames, [&](const Frame &f) { return f.heartbeat.total_frame_count <= written_at + 1; });
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(shows_noise(frames, noise, 3, halved));
  // Channel 2 keeping its unity weights shows that the write reached only RAM 3.
  EXPECT_TRUE(shows_noise(frames, noise, 2, unity));

  // Uncovered, the scene is back: returns no noise spectrum would give.
  sim->set_window_covered(false);
  const auto uncovered_at = sim->counters().frames;
  capture.clear();
  ASSERT_TRUE(sim->wait_for_frames(uncovered_at + 3, 5s));
  frames = complete_frames(split_frames(decode(capture.snapshot())));
  std::erase_if(frames, [&](const Frame &f) { return f.heartbeat.total_frame_count <= uncovered_at + 1; });
  ASSERT_FALSE(frames.empty());
  // Uncovered, channel 0's magnitudes must no longer match the noise model.
  EXPECT_FALSE(shows_noise(frames, noise, 0, unity));
  // Covered frames carry no truth points, so a non-empty latest truth shows that scene frames are
  // streaming again.
  EXPECT_FALSE(sim->recent_ground_truth().back().points.empty());
}

} // namespace
} // namespace kestin_sim::test
