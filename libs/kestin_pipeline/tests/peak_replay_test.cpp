// The stages driven batch by batch from the caller's thread: each frame
// comes back from the batch that completed it.
#include "kestin_pipeline/peak_replay.hpp"

#include <gtest/gtest.h>

namespace kestin_pipeline {
namespace {

using kestin_receiver::Batch;
using ostrel_types::SensorStateRawV1;

// A 20 fps heartbeat: 2720 ramps a frame.
SensorStateRawV1 heartbeat(std::uint64_t frame) {
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  raw.total_frame_count = frame;
  raw.sdl.sdl_state = 6; // PointCloud
  raw.sdl.frame_rate_half_fps = 40;
  raw.sdl.hfov_decideg = 450;
  raw.sdl.ramp_bandwidth_decighz = 60;
  raw.sdl.ramp_length = 2;
  raw.chirp_bandwidth_mhz = 6000;
  raw.dsp_timestamp = kestin_interface_contract::Timestamp(1700000000 + frame, 0);
  return raw;
}

kestin_interface_contract::PeaksMessage ramp(std::uint16_t count) {
  kestin_interface_contract::PeaksMessage p;
  p.ramp_count = count;
  p.ramp_type = count % 2;
  return p;
}

TEST(PeakReplay, EachFrameComesBackFromTheBatchThatEndedIt) {
  PipelineConfig config;
  config.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  config.frame_assembler.diagnostic_mode = true;
  PeakReplay replay(config);

  const std::uint32_t per_frame = ostrel_types::SensorState::from_raw(heartbeat(5)).peaks_per_frame;
  ASSERT_GT(per_frame, 100u);
  // Peaks before the first heartbeat are ignored, as live.
  EXPECT_TRUE(replay.process(Batch{ramp(0), ramp(1)}).empty());
  for (std::uint64_t frame : {5, 6}) {
    EXPECT_TRUE(replay.process(Batch{heartbeat(frame), ramp(0)}).empty());
    Batch rest;
    for (std::uint32_t r = 1; r + 1 < per_frame; ++r) rest.emplace_back(ramp(static_cast<std::uint16_t>(r)));
    EXPECT_TRUE(replay.process(std::move(rest)).empty());
    EXPECT_TRUE(replay.frame_open());
    // The window's last ramp ends the frame.
    const auto frames = replay.process(Batch{ramp(static_cast<std::uint16_t>(per_frame - 1))});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->frame_index(), frame);
    EXPECT_EQ(frames[0]->n_points(), per_frame / 2 * kestin_dsp::kChannels);
    EXPECT_EQ(frames[0]->sensor_state_raw().total_frame_count, frame);
    EXPECT_FALSE(replay.frame_open());
  }
  EXPECT_EQ(replay.frames(), 2u);
  EXPECT_EQ(replay.drops_report().dropped_ramps, 0u);
}

} // namespace
} // namespace kestin_pipeline
