#pragma once
// The data stream of one frame: its ramp window and timing, the peaks of
// every ramp pair synthesized from the scene, the ground truth of every point
// the host should recover, and the datagrams that carry them.
//
// A frame is one mirror sweep. Its ramps (16.384 us each, `peaks_per_frame`
// of them for the commanded rate) sit in the middle of the sweep period. Ramp
// 2k is an up-ramp and 2k + 1 its down-ramp; both carry the mirror position
// at the middle of the pair, and elevation group k mod 16, so that 32 ramps
// make one column of 16 elevation groups x 8 channels. The heartbeat that
// opens the frame carries ramp 0; every other ramp is its own datagram.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_sim/background_noise.hpp"
#include "kestin_sim/faults.hpp"
#include "kestin_sim/mirror_profile.hpp"
#include "kestin_sim/peak_synth.hpp"
#include "kestin_sim/scene.hpp"
#include "kestin_sim/sensor_model.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_sim {

inline constexpr std::int64_t kRampNs = 16'384;
inline constexpr std::uint32_t kRampsPerColumn = 32;
inline constexpr std::uint32_t kElevationGroups = 16;

// The point the host should make of one channel of one ramp pair.
struct TruthPoint {
  std::uint16_t azimuth_idx = 0;
  std::uint8_t elevation_idx = 0; // row: 2 x group + 32 x channel
  std::uint8_t channel = 0;
  std::uint16_t ramp_count = 0; // of the up-ramp
  float range_m = 0;
  float doppler_mps = 0; // range rate, positive receding
  float azimuth_rad = 0;
  float elevation_rad = 0;
  float reflectivity = 0;   // the surface's, times the cosine of incidence
  std::uint16_t object = 0; // index into the scene's objects
  bool moving = false;
};

struct FrameTruth {
  std::uint64_t frame_count = 0; // total_frame_count of the frame's heartbeat
  std::uint8_t scan_direction = 0;
  std::uint32_t peaks_per_frame = 0;
  std::int64_t stream_time_ns = 0; // sweep start in stream time
  // Every point the sensor reported a return for, ordered by
  // (azimuth_idx, elevation_idx).
  std::vector<TruthPoint> points;

  [[nodiscard]] const TruthPoint *find(std::uint16_t azimuth_idx, std::uint8_t elevation_idx) const;
};

// Column of a ramp within its frame, as the host numbers them: reverse
// sweeps count down from the last column.
[[nodiscard]] std::uint16_t azimuth_index(std::uint16_t ramp_count, std::uint8_t scan_direction,
                                          std::uint32_t peaks_per_frame);

// Timing and mirror motion of frames under one scan configuration.
struct FramePlan {
  SdlSettings settings;
  std::uint32_t peaks_per_frame = 0;
  std::int64_t period_ns = 0;        // one sweep
  std::int64_t window_offset_ns = 0; // sweep start to the start of ramp 0
  std::shared_ptr<const MirrorProfile> mirror;

  [[nodiscard]] static FramePlan make(const SdlSettings &settings);
  [[nodiscard]] std::int64_t ramp_start_ns(std::uint32_t ramp) const {
    return window_offset_ns + static_cast<std::int64_t>(ramp) * kRampNs;
  }
  // Encoder position reported with ramp pair `pair` (ramps 2 pair, 2 pair + 1).
  [[nodiscard]] std::int16_t mirror_position(std::uint32_t pair, std::uint8_t direction) const;
};

// Ramp pairs of one frame after another.
class FrameSynthesizer {
public:
  FrameSynthesizer(const Scene &scene, const SynthConfig &config) : scene_(scene), config_(config) {}

  // `state` is the sensor as its heartbeat describes it (the host's view):
  // calibration and chirp bandwidth come from there. `stamp_ns` is the FPGA
  // time of ramp 0, `scene_time_ns` the stream time of the sweep start.
  void begin_frame(const FramePlan &plan, std::uint8_t direction, const ostrel_types::SensorState &state,
                   std::int64_t stamp_ns, std::int64_t scene_time_ns, std::uint64_t frame_count,
                   bool collect_truth);

  // Fills both ramps of pair `pair` of the current frame.
  void pair(std::uint32_t pair, kestin_interface_contract::PeaksMessage &up,
            kestin_interface_contract::PeaksMessage &down, Rng &rng);

  // Covers the window from the next pair on: every channel reports
  // `noise` as filtered by `weights` instead of the scene (and the frame
  // has no ground truth). Null uncovers it. Both must outlive their use.
  void cover_window(const BackgroundNoise *noise, const WhiteningWeights *weights) {
    noise_ = noise;
    weights_ = weights;
  }

  // The frame's ground truth (empty when not collected).
  [[nodiscard]] FrameTruth finish_frame();

private:
  const Scene &scene_;
  SynthConfig config_;
  const FramePlan *plan_ = nullptr;
  std::optional<PeakSynthesizer> synth_;
  MirrorDopplerCalibration mirror_calibration_;
  std::uint8_t direction_ = 0;
  std::int64_t stamp_ns_ = 0;
  std::int64_t scene_time_ns_ = 0;
  bool collect_truth_ = false;
  FrameTruth truth_;
  const BackgroundNoise *noise_ = nullptr;
  const WhiteningWeights *weights_ = nullptr;
  std::uint64_t covered_ramps_ = 0;
};

// A peaks message for a ramp of a sensor that is not streaming: no returns.
[[nodiscard]] kestin_interface_contract::PeaksMessage idle_ramp(const SdlSettings &settings,
                                                                std::uint8_t direction, std::int64_t stamp_ns,
                                                                std::uint16_t noise_raw);

// One stream datagram: header with the kind's sequence number (other header
// fields zero), the record, the CRC.
void encode_datagram(OutDatagram &out, const kestin_interface_contract::PeaksMessage &peaks,
                     std::uint16_t sequence);
void encode_datagram(OutDatagram &out, const kestin_interface_contract::HeartbeatMessage &heartbeat,
                     std::uint16_t sequence);

} // namespace kestin_sim
