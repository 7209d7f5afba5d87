#include "kestin_dsp/mirror_velocity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_dsp {
namespace {

constexpr std::string_view kLog = "kestin_dsp::mirror_velocity";

using ostrel_support::display;
using ostrel_support::fail;
using ostrel_support::failf;

constexpr float kPositionUnitDeg = 0.002f;
constexpr double kPositionUnitDegD = 0.002;
// Half of the turnaround: 153 samples, the velocity reaching zero at the last.
constexpr int kProfileSamples = 153;
// Samples of rising deceleration before it becomes constant.
constexpr int kJerkSamples = 30;
// Deceleration rate as a fraction of the linear speed, per step squared.
constexpr double kDecelerationDivisor = -4110.0;
// Distance travelled from the edge to the standstill, in units of the
// linear speed per step.
constexpr double kOvershootPerSpeed = 83.22627737226277;

// round() of a positive f32 into an unsigned 64-bit count, saturating where
// a plain conversion would be undefined.
std::uint64_t round_to_u64(float value) {
  const float rounded = std::round(value);
  if (!(rounded >= 0.0f)) return 0;
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t ceil_to_u64(double value) {
  const double up = std::ceil(value);
  if (!(up >= 0.0)) return 0;
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

// IEEE total order for the non-negative positions of the profile: NaN last.
bool position_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

} // namespace

ostrel_support::Result<MirrorVelocityLut> MirrorVelocityLut::build_from_params(float fps, float hfov_deg,
                                                                               float center_deg) {
  // Written as negated comparisons so that NaN settings fail instead of
  // flowing into the integer conversions below.
  if (!(hfov_deg > 0.0f)) return failf("hfov_deg must be positive, got {}", display(hfov_deg));
  const float half = hfov_deg * 0.5f;
  const float lo = center_deg - half;
  const float hi = center_deg + half;
  if (!(lo >= -kMaxOpticalDeg) || !(hi <= kMaxOpticalDeg)) {
    return failf(
        "FOV out of physical mirror range: [{:.2f}, {:.2f}] deg optical (center={:.2f}, hfov={:.2f}) — "
        "both edges must be within ±{} deg",
        lo, hi, center_deg, hfov_deg, display(kMaxOpticalDeg));
  }
  if (!(fps > 0.0f)) return failf("fps must be positive, got {}", display(fps));

  const std::uint64_t sweep_steps = round_to_u64(static_cast<float>(kStepsPerSecond) / fps);
  // A turnaround that uses up the whole sweep leaves no linear part at all.
  if (sweep_steps <= kTurnaroundSteps) {
    return fail("turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time");
  }
  const std::uint64_t linear_steps = sweep_steps - kTurnaroundSteps;
  if (linear_steps < 2) {
    return failf("linear_steps ({}) must be ≥ 2 — fps too high or turnaround too long", linear_steps);
  }

  // |half| and |center| are at most 60 here, so both fit an i32 with room.
  const auto d = static_cast<std::int32_t>(half / kPositionUnitDeg);
  const auto g = static_cast<std::int32_t>(center_deg / kPositionUnitDeg);

  MirrorVelocityLut lut;
  lut.lower_edge = g - d;
  lut.upper_edge = g + d;

  // Linear speed in position units per step.
  const double e = 2.0 * static_cast<double>(d) / static_cast<double>(sweep_steps - (kTurnaroundSteps + 1));
  lut.linear_velocity = static_cast<float>(e * kPositionUnitDegD * kStepsPerSecond);
  lut.linear_velocity_neg = -lut.linear_velocity;

  // Half-profile of the turnaround, sample i being step i past the edge.
  const double f = e / kDecelerationDivisor;
  struct Sample {
    double position;
    float velocity;
  };
  std::array<Sample, kProfileSamples> profile;
  for (int i = 0; i < kProfileSamples; ++i) {
    const double di = i;
    double v = 0;
    double x = 0;
    if (i < kJerkSamples) {
      v = e + 0.5 * f * (di * di);
      x = e * di + (f / 6.0) * (di * di * di);
    } else {
      const double k = di - kJerkSamples;
      v = e + 30.0 * f * di - 450.0 * f;
      x = (30.0 * e + 4500.0 * f) + (e + 450.0 * f) * k + 15.0 * f * (k * k);
    }
    profile[static_cast<std::size_t>(i)] = {std::fabs(x),
                                            static_cast<float>(v * kPositionUnitDegD * kStepsPerSecond)};
  }
  std::stable_sort(profile.begin(), profile.end(),
                   [](const Sample &a, const Sample &b) { return position_less(a.position, b.position); });
  if (std::isnan(profile.back().position)) {
    return fail("NaN in ramp pos_offsets — degenerate waveform configuration");
  }

  // Resample onto whole position units, out to the standstill.
  const std::uint64_t n = ceil_to_u64(e * kOvershootPerSpeed);
  std::vector<float> table;
  table.reserve(static_cast<std::size_t>(n) + 1);
  for (std::uint64_t u = 0; u <= n; ++u) {
    const double at = static_cast<double>(u);
    const auto first_not_below = std::lower_bound(
        profile.begin(), profile.end(), at, [](const Sample &s, double value) { return s.position < value; });
    const auto w = static_cast<std::size_t>(first_not_below - profile.begin());
    if (w == 0) {
      table.push_back(profile.front().velocity);
    } else if (w == profile.size()) {
      table.push_back(profile.back().velocity);
    } else {
      const Sample &a = profile[w - 1];
      const Sample &b = profile[w];
      double t = (at - a.position) / (b.position - a.position);
      t = t > 0.0 ? std::min(t, 1.0) : 0.0; // also maps a NaN fraction to 0
      table.push_back(a.velocity + (b.velocity - a.velocity) * static_cast<float>(t));
    }
  }
  table[0] = lut.linear_velocity;

  lut.table_len = table.size();
  lut.pos_below = table;
  lut.pos_above = table;
  for (float &v : table) v = -v;
  lut.neg_below = table;
  lut.neg_above = std::move(table);
  lut.is_zero = false;
  return lut;
}

MirrorVelocityLut MirrorVelocityLut::build(const ScanSettings &scan) {
  // The static line has no sweep: nothing to correct, nothing to warn about.
  if (ostrel_types::is_static_line(scan.fps, scan.hfov_deg)) return zero();
  auto lut = build_from_params(scan.fps, scan.hfov_deg, scan.center_deg);
  if (!lut) {
    OSTREL_WARN(kLog,
                "MirrorVelocityLut::build failed, using a zero-velocity LUT (no mirror-motion Doppler "
                "correction): {}",
                lut.error().outermost());
    return zero();
  }
  return std::move(*lut);
}

} // namespace kestin_dsp
