#pragma once
// Angular velocity of the scanning mirror as a function of its encoder
// position, for removing the mirror's own Doppler shift.
//
// The mirror sweeps the field of view at constant speed and turns around
// beyond each edge: it decelerates (first with a linear rise of the
// deceleration, then at a constant rate) to a standstill and comes back.
// Inside the linear range the velocity is a constant; beyond either edge it
// is tabulated by distance from the edge in whole position units.
//
// Positions are mirror_position units (0.002 degree of optical angle),
// velocities optical degrees per second.

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_dsp {

// The scan settings the table depends on.
struct ScanSettings {
  float fps = 0;
  float hfov_deg = 0;   // optical degrees
  float center_deg = 0; // optical degrees

  [[nodiscard]] static ScanSettings from_state(const ostrel_types::SensorState &state) {
    return {state.sdl.frame_rate_fps, state.sdl.hfov_deg, state.sdl.hfov_center_deg};
  }
};

struct MirrorVelocityLut {
  // A turnaround takes 305 mirror steps.
  static constexpr double kStepsPerSecond = ostrel_types::kMirrorStepsPerSecond;
  static constexpr std::uint64_t kTurnaroundSteps = 305;
  // The physical limit of the mirror on either side of the centre.
  static constexpr float kMaxOpticalDeg = 60.0f;

  std::vector<float> pos_below; // direction 1, below lower_edge, by distance from the edge
  std::vector<float> pos_above; // direction 1, above upper_edge
  std::vector<float> neg_below; // other directions: the negated table
  std::vector<float> neg_above;
  std::uint64_t table_len = 0;
  std::int32_t lower_edge = 0;
  std::int32_t upper_edge = 0;
  float linear_velocity = 0;
  float linear_velocity_neg = 0;
  bool is_zero = true; // a default table is the zero table

  // The table that never answers: no mirror-motion correction.
  [[nodiscard]] static MirrorVelocityLut zero() { return {}; }

  // Never fails: a static line (hfov exactly 0 at exactly 900 fps) gets the
  // zero table silently; settings that give no valid profile log a warning
  // and get the zero table too.
  [[nodiscard]] static MirrorVelocityLut build(const ScanSettings &scan);
  [[nodiscard]] static MirrorVelocityLut build(const ostrel_types::SensorState &state) {
    return build(ScanSettings::from_state(state));
  }

  [[nodiscard]] static ostrel_support::Result<MirrorVelocityLut> build_from_params(float fps, float hfov_deg,
                                                                                   float center_deg);

  // The velocity at `position` for `scan_direction` (1 positive, anything
  // else negative); nullopt beyond the table or for the zero table.
  [[nodiscard]] std::optional<float> lookup(std::int32_t position, std::uint8_t scan_direction) const {
    if (is_zero) return std::nullopt;
    const bool positive = scan_direction == 1;
    if (position < lower_edge) {
      const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(lower_edge) - position);
      return entry(positive ? pos_below : neg_below, index);
    }
    if (position > upper_edge) {
      const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(position) - upper_edge);
      return entry(positive ? pos_above : neg_above, index);
    }
    return positive ? linear_velocity : linear_velocity_neg;
  }

private:
  [[nodiscard]] std::optional<float> entry(const std::vector<float> &table, std::uint64_t index) const {
    if (index >= table_len || index >= table.size()) return std::nullopt;
    return table[index];
  }
};

} // namespace kestin_dsp
