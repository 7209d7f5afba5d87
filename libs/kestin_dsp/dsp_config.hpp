#pragma once
// Configuration of point generation and the flat parameter record resolved
// from it at client start.
//
// The client configuration embeds DspConfig under "dsp" and RdOutlierConfig
// under "rd_outlier". All three records read from JSON with the shared rules
// of ostrel_support/json_config.hpp: every member optional with the default
// below, null for an optional number, unknown and repeated keys rejected,
// and the array form in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kestin_dsp/geometric_bounds.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_dsp {

// The degree-to-radian factor of the sensor's conversions (the f32 nearest
// pi/180).
inline constexpr float kDegToRad = 0.017453292f;

// The per-peak SNR pre-threshold: max(max_db - |f| * slope, min_db).
struct SnrPreThreshold {
  float max_db = 13.0f;
  float min_db = 10.0f;
  float slope_db_per_hz = 6.0e-7f;
  bool enabled = true;

  friend bool operator==(const SnrPreThreshold &, const SnrPreThreshold &) = default;
};

// Resolved constants read by point generation on every ramp pair. The
// defaults are those resolved from a default DspConfig with no bounds.
struct DspParams {
  std::optional<float> bandwidth_hz;
  GeometricBounds bounds;
  SnrPreThreshold snr;
  float elevation_fov_rad = 30.0f * kDegToRad;
  float vel_corr_factor = 1.0f;

  friend bool operator==(const DspParams &, const DspParams &) = default;
};

// How the peak combiner pairs and pre-filters peaks.
struct PeakCombineConfig {
  bool twin_only = false;              // plain up/down twins, no neighbourhood
  std::uint64_t cluster_min_size = 1;  // inliers a peak needs
  std::optional<float> beat_thresh_hz; // static inlier threshold; unset: range-dependent
  bool beat_outlier_removal = true;
  bool snr_pre_threshold_enabled = true;
  float snr_pre_threshold_max_db = 13.0f;            // at zero beat frequency
  float snr_pre_threshold_min_db = 10.0f;            // floor for high beat frequencies
  float snr_pre_threshold_slope_db_per_hz = 6.0e-7f; // 0.6 dB per MHz
  // A point whose partner frequency comes from a neighbour's pair takes
  // that pair's Doppler. At an object's outline the neighbourhood spans two
  // surfaces, and the borrowed Doppler (and the range made with it) may be
  // the other surface's. On: such a point is dropped (drop::kDopplerDisagreement)
  // unless the anchor's own pair and every partner its neighbourhood offered
  // agree with the borrowed Doppler within the rd_outlier Doppler tolerance;
  // the other ramp's anchor then still gets its attempt.
  bool doppler_consensus = false;

  // The largest neighbour set the combiner ever gathers; a larger
  // cluster_min_size is accepted but can never be met.
  static constexpr std::uint64_t kMaxReachableNeighbors = 14;

  // First failing check as an error; a cluster_min_size above
  // kMaxReachableNeighbors only logs a warning.
  [[nodiscard]] ostrel_support::Status validate() const;

  friend bool operator==(const PeakCombineConfig &, const PeakCombineConfig &) = default;
};

// Conversion constants of point generation.
struct DspConfig {
  float vel_corr_factor = 1.0f;      // multiplier of the mirror-motion Doppler correction
  std::optional<float> bandwidth_hz; // chirp bandwidth override; unset: the sensor's calibration
  float elevation_fov_deg = 30.0f;   // row 0 is +half, row 254 is -half
  PeakCombineConfig peak_combine;

  [[nodiscard]] ostrel_support::Status validate() const;

  // Validates, then flattens this configuration and the bounds (angles
  // already in radians) into the record point generation reads.
  [[nodiscard]] ostrel_support::Result<DspParams> resolve_into_params(const GeometricBounds &bounds) const;

  friend bool operator==(const DspConfig &, const DspConfig &) = default;
};

// Range and Doppler tolerances from which the combiner derives its
// beat-frequency inlier threshold; both grow linearly from the "min" value
// at the origin to the "max" value at ref_range_m.
struct RdOutlierConfig {
  float range_thresh_min_m = 0.1f;
  float range_thresh_max_m = 0.4f;
  float doppler_thresh_min_mps = 0.08f;
  float doppler_thresh_max_mps = 0.2f;
  float ref_range_m = 150.0f;

  [[nodiscard]] ostrel_support::Status validate() const;

  friend bool operator==(const RdOutlierConfig &, const RdOutlierConfig &) = default;
};

// JSON reading and the debug text ("DspConfig { vel_corr_factor: 1.0, ... }"),
// found by argument-dependent lookup from the generic readers.
ostrel_support::Status read_json(const nlohmann::ordered_json &value, PeakCombineConfig &out,
                                 std::string_view path);
ostrel_support::Status read_json(const nlohmann::ordered_json &value, DspConfig &out, std::string_view path);
ostrel_support::Status read_json(const nlohmann::ordered_json &value, RdOutlierConfig &out,
                                 std::string_view path);
[[nodiscard]] std::string debug_text(const PeakCombineConfig &config);
[[nodiscard]] std::string debug_text(const DspConfig &config);
[[nodiscard]] std::string debug_text(const RdOutlierConfig &config);

} // namespace kestin_dsp
