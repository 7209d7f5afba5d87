#pragma once
// How the scanning mirror moves, and the Doppler shift its motion puts on
// every return.
//
// One frame is one sweep of `sweep_steps` mirror steps (30 500 steps a
// second): the mirror leaves a standstill beyond the start edge of the field
// of view, reaches the edge at full speed after 153 steps, crosses the field
// at constant speed and decelerates for 153 steps to a standstill beyond the
// far edge, where the next frame starts in the other direction. Scan
// direction 1 moves towards larger positions.
//
// The host removes the mirror's Doppler from each point using a velocity
// table built from the same scan settings, looked up at the reported
// position. The simulated sensor adds exactly what that correction will take
// away, so the table and the correction formula here are the host's, step
// for step and in the same precision; and the mirror's motion follows the
// profile the table describes, so the lookups always find an entry.

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_support/error.hpp"

namespace kestin_sim {

inline constexpr std::uint64_t kTurnaroundSteps = 305;
// Position unit of the encoder: 0.002 degree of optical angle.
inline constexpr float kPositionUnitDeg = 0.002f;

class MirrorProfile {
public:
  // The static line (or any setting the mirror cannot sweep): the mirror
  // stands at `center_position` and the host makes no mirror correction.
  [[nodiscard]] static MirrorProfile standing(std::int32_t center_position);

  // Fails with the reason the host's table would fail to build; the caller
  // decides whether that refuses a command or stops the mirror.
  [[nodiscard]] static ostrel_support::Result<MirrorProfile> sweep(float fps, float hfov_deg,
                                                                   float center_deg);

  [[nodiscard]] bool is_standing() const { return standing_; }
  [[nodiscard]] std::uint64_t sweep_steps() const { return sweep_steps_; }
  [[nodiscard]] std::int32_t lower_edge() const { return lower_edge_; }
  [[nodiscard]] std::int32_t upper_edge() const { return upper_edge_; }
  [[nodiscard]] float linear_velocity() const { return linear_velocity_; } // optical deg/s
  [[nodiscard]] const std::vector<float> &turnaround_table() const { return table_; }

  // Mirror position (encoder units, not rounded) `step` mirror steps into a
  // sweep in `direction`.
  [[nodiscard]] double position_at(double step, std::uint8_t direction) const;

  // The host's table lookup: optical degrees per second at this reported
  // position, signed by direction; none when the table has no entry.
  [[nodiscard]] std::optional<float> velocity_at(std::int32_t position, std::uint8_t direction) const;

private:
  bool standing_ = true;
  std::uint64_t sweep_steps_ = 0;
  std::int32_t lower_edge_ = 0;
  std::int32_t upper_edge_ = 0;
  double speed_ = 0; // position units per step while sweeping
  float linear_velocity_ = 0;
  std::vector<float> table_;
};

// The Doppler calibration pair the host derives from the sensor's mirror
// calibration (physical units, as the sensor state reports them).
struct MirrorDopplerCalibration {
  float mirror_bias = 0;
  float mirror_offset = 0;

  [[nodiscard]] static MirrorDopplerCalibration from_state(float calibration_mirror_bias,
                                                           float calibration_mirror_offset);
};

// The Doppler (m/s) the mirror's motion adds at this position: what the
// host subtracts with a velocity-correction factor of 1. Zero wherever the
// host makes no correction.
[[nodiscard]] float mirror_doppler_mps(std::int16_t position, std::uint8_t direction,
                                       const MirrorProfile &profile,
                                       const MirrorDopplerCalibration &calibration);

} // namespace kestin_sim
