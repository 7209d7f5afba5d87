/*
 * Builds the mirror's sweep profile, the motion it implies, and the Doppler it adds. `sweep`
 * checks the scan settings and derives the edges and linear speed. It samples the turnaround curve
 * and resamples it into a velocity table indexed by distance beyond an edge. `position_at` traces
 * the motion through a frame from the same curve. `velocity_at` reads the table, which
 * `mirror_doppler_mps` turns into a Doppler shift using the calibration pair. A standing profile
 * has no table, so its lookups and its Doppler are empty or zero.
 */
#include "kestin_sim/mirror_profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <utility>

#include "ostrel_types/sensor_state.hpp"

namespace kestin_sim {

using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;

namespace {

constexpr float kMaxOpticalDeg = 60.0f;
// Half of the 305-step turnaround, as sampled: velocity reaches zero at 152.
constexpr int kHalfTurnaround = 152;
// Distance travelled beyond an edge until standstill, per unit of speed.
constexpr double kOvershootPerSpeed = 83.22627737226277;

// Distance beyond the edge `i` steps into the deceleration (fractional steps
// allowed), for sweep speed `e` and deceleration rate `f`.
double overshoot(double i, double e, double f) {
  // The distance grows as a cubic for the first 30 steps and as a quadratic after that. Both
  // pieces give 30e + 4500f at i = 30, so the curve is continuous.
  if (i <= 29) return e * i + (f / 6.0) * i * i * i;
  const double k = i - 30;
  return (30 * e + 4500 * f) + (e + 450 * f) * k + 15 * f * k * k;
}

double turnaround_velocity(double i, double e, double f) {
  // This is the derivative of the curve above. Both pieces give e + 450f at step 30, and with f =
  // e/-4110 the value reaches e + 4110f = 0 at step 152.
  if (i <= 29) return e + 0.5 * f * i * i;
  return e + 30 * f * i - 450 * f;
}

} // namespace

MirrorProfile MirrorProfile::standing(std::int32_t center_position) {
  // Both edges sit at the centre, which makes position_at return the centre and velocity_at return
  // none.
  MirrorProfile profile;
  profile.lower_edge_ = center_position;
  profile.upper_edge_ = center_position;
  return profile;
}

Result<MirrorProfile> MirrorProfile::sweep(float fps, float hfov_deg, float center_deg) {
  if (hfov_deg <= 0.0f) return failf("hfov_deg must be positive, got {}", hfov_deg);
  const float half = hfov_deg * 0.5f;
  const float lo = center_deg - half;
  const float hi = center_deg + half;
  if (lo < -kMaxOpticalDeg || hi > kMaxOpticalDeg) {
    return failf("FOV [{:.2f}, {:.2f}] deg optical is beyond the mirror's +-{} deg", lo, hi, kMaxOpticalDeg);
  }
  // sweep_steps must leave at least 2 linear steps beyond the 305 turnaround steps, so the divisor
  // sweep_steps - 306 below is at least 1.
  if (fps <= 0.0f) return failf("fps must be positive, got {}", fps);
  const auto sweep_steps = static_cast<std::uint64_t>(ostrel_types::mirror_steps_per_frame(fps));
  if (sweep_steps < kTurnaroundSteps) return fail("fps too high for the turnaround time");
  if (sweep_steps - kTurnaroundSteps < 2) return fail("fps too high: fewer than 2 linear steps");

  MirrorProfile profile;
  profile.standing_ = false;
  profile.sweep_steps_ = sweep_steps;
  // Half-width and centre are truncated to encoder units separately, so the edges stay symmetric
  // about g.
  const auto d = static_cast<std::int32_t>(half / kPositionUnitDeg);
  const auto g = static_cast<std::int32_t>(center_deg / kPositionUnitDeg);
  profile.lower_edge_ = g - d;
  profile.upper_edge_ = g + d;
  // e is the speed that covers 2d in the linear steps of the frame.
  const double e = 2.0 * d / static_cast<double>(sweep_steps - 306);
  profile.speed_ = e;
  // Converts units per step to optical degrees per second: 0.002 degrees per unit times steps per
  // second.
  profile.linear_velocity_ = static_cast<float>(e * 0.002 * ostrel_types::kMirrorStepsPerSecond);

  // The host samples the half turnaround at whole steps and resamples it onto
  // whole positions beyond the edge; do the same so that both sides read the
  // same velocity at every position.
  const double f = e / -4110.0;
  std::array<std::pair<double, float>, kHalfTurnaround + 1> samples{};
  for (int i = 0; i <= kHalfTurnaround; ++i) {
    // Each sample pairs a distance beyond the edge with the velocity at that step, so the table
    // can be indexed by position rather than by step.
    samples[i] = {std::abs(overshoot(i, e, f)), static_cast<float>(turnaround_velocity(i, e, f) * 0.002 *
                                                                   ostrel_types::kMirrorStepsPerSecond)};
  }
  // strong_order gives a total order even for NaN. std::abs leaves any NaN positive, which sorts
  // last, so the check below sees it at the back.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto &a, const auto &b) { return std::strong_order(a.first, b.first) < 0; });
  if (std::isnan(samples.back().first)) return fail("degenerate waveform configuration");

  // The table covers whole positions 0 to n beyond the edge. Positions further out have no entry.
  const auto n = static_cast<std::uint64_t>(std::ceil(e * kOvershootPerSpeed));
  profile.table_.resize(n + 1);
  for (std::uint64_t u = 0; u <= n; ++u) {
    const double position = static_cast<double>(u);
    // lower_bound finds the first sample at or beyond this position. The velocity is interpolated
    // linearly between that sample and the one before.
    const auto w = static_cast<std::size_t>(
        std::lower_bound(samples.begin(), samples.end(), position,
                         [](const auto &sample, double value) { return sample.first < value; }) -
        samples.begin());
    if (w == 0 || w == samples.size()) {
      // Before the first sample or past the last: hold its velocity.
      profile.table_[u] = samples[w == 0 ? 0 : w - 1].second;
    } else {
      const auto &[x0, v0] = samples[w - 1];
      const auto &[x1, v1] = samples[w];
      const double t = std::clamp((position - x0) / (x1 - x0), 0.0, 1.0);
      profile.table_[u] = v0 + (v1 - v0) * static_cast<float>(t);
    }
  }
  // Entry 0 is the edge itself, so it takes the linear velocity, where the sweep part of the
  // profile ends.
  profile.table_[0] = profile.linear_velocity_;
  return profile;
}

double MirrorProfile::position_at(double step, std::uint8_t direction) const {
  if (standing_) return lower_edge_;
  const double e = speed_;
  const double f = e / -4110.0;
  const double linear_steps = static_cast<double>(sweep_steps_ - 306);
  // Steps outside the frame are clamped to its start or end.
  const double s = std::clamp(step, 0.0, static_cast<double>(sweep_steps_));
  const bool up = direction == 1;
  const double start = up ? lower_edge_ : upper_edge_;
  const double end = up ? upper_edge_ : lower_edge_;
  const double sign = up ? 1.0 : -1.0;
  // The frame has three phases. For the first 152 steps the mirror accelerates from beyond the
  // start edge; then it moves linearly from the start edge; then it overshoots beyond the far
  // edge. With direction 1, the first phase lies below lower_edge_.
  if (s < kHalfTurnaround) return start - sign * overshoot(kHalfTurnaround - s, e, f);
  if (s < kHalfTurnaround + linear_steps) return start + sign * e * (s - kHalfTurnaround);
  // Caps the overshoot at step 152, the standstill point.
  const double i = std::min(s - kHalfTurnaround - linear_steps, static_cast<double>(kHalfTurnaround));
  return end + sign * overshoot(i, e, f);
}

std::optional<float> MirrorProfile::velocity_at(std::int32_t position, std::uint8_t direction) const {
  if (standing_) return std::nullopt;
  const float sign = direction == 1 ? 1.0f : -1.0f;
  std::uint64_t index = 0;
  // Inside the edges the velocity is the linear one. Beyond an edge, the index is the distance
  // from that edge: three units below lower_edge_ reads table_[3].
  if (position < lower_edge_) {
    index = static_cast<std::uint64_t>(lower_edge_ - position);
  } else if (position > upper_edge_) {
    index = static_cast<std::uint64_t>(position - upper_edge_);
  } else {
    return sign * linear_velocity_;
  }
  if (index >= table_.size()) return std::nullopt;
  return sign * table_[index];
}

MirrorDopplerCalibration MirrorDopplerCalibration::from_state(float calibration_mirror_bias,
                                                              float calibration_mirror_offset) {
  // An offset within 1e-9 of zero counts as unset and takes the fixed value; any other offset is
  // subtracted from the other constant.
  return {.mirror_bias = calibration_mirror_bias,
          .mirror_offset = std::abs(calibration_mirror_offset) > 1e-9f
                               ? -0.011384419f - calibration_mirror_offset
                               : -0.01488442f};
}

float mirror_doppler_mps(std::int16_t position, std::uint8_t direction, const MirrorProfile &profile,
                         const MirrorDopplerCalibration &calibration) {
  // The shift is zero for a standing mirror, at angles where n is near zero (which would divide by
  // zero), and where the table has no entry.
  if (profile.is_standing()) return 0.0f;
  constexpr float kInvSqrt2 = 0.70710677f;
  constexpr float kGeometry = 0.011384419f;
  constexpr float kHalfDegToRad = 0.008726646f;
  // Converts the position to optical degrees, then to half that angle in radians.
  const float theta = static_cast<float>(position) * 0.002f * kHalfDegToRad;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float n = -kInvSqrt2 * c - kInvSqrt2 * s;
  if (std::abs(n) < 1e-6f) return 0.0f;
  const auto q = profile.velocity_at(position, direction);
  if (!q) return 0.0f;
  const float u = kInvSqrt2 * c - kInvSqrt2 * s;
  const float p = kGeometry * c - kGeometry * s;
  const float bracket =
      (-kGeometry * c - kGeometry * s) * (u / n) - p + (p + calibration.mirror_offset) / (n * n);
  // 1 + 2sc equals 1 + sin(2θ). The table's velocity in degrees per second is converted to
  // half-angle radians per second, and the bias is added unscaled.
  return calibration.mirror_bias + (1.0f + 2.0f * s * c) * bracket * (*q * kHalfDegToRad);
}

} // namespace kestin_sim
