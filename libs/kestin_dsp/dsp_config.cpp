/*
 * Validates the point-generation configuration records and resolves DspConfig into the flat
 * DspParams that point generation reads. Each record's JSON reader and its debug text share one
 * field table, so a table's order fixes both the array form and the printed order. Validation
 * returns the first failing check as an InvalidInput error. DspConfig::validate ends by delegating
 * to its nested PeakCombineConfig.
 */
#include "kestin_dsp/dsp_config.hpp"

#include <cmath>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_support/json_config.hpp"

namespace kestin_dsp {
namespace {

constexpr std::string_view kLog = "kestin_dsp::dsp_config";

using ostrel_support::display;
using ostrel_support::failf;
using ostrel_support::Json;
using ostrel_support::json_field;
using ostrel_support::JsonField;
using ostrel_support::Status;

// Declaration order: the order of the array form and of the debug text.
constexpr JsonField<PeakCombineConfig> kPeakCombineFields[] = {
    json_field<&PeakCombineConfig::twin_only>("twin_only"),
    json_field<&PeakCombineConfig::cluster_min_size>("cluster_min_size"),
    json_field<&PeakCombineConfig::beat_thresh_hz>("beat_thresh_hz"),
    json_field<&PeakCombineConfig::beat_outlier_removal>("beat_outlier_removal"),
    json_field<&PeakCombineConfig::snr_pre_threshold_enabled>("snr_pre_threshold_enabled"),
    json_field<&PeakCombineConfig::snr_pre_threshold_max_db>("snr_pre_threshold_max_db"),
    json_field<&PeakCombineConfig::snr_pre_threshold_min_db>("snr_pre_threshold_min_db"),
    json_field<&PeakCombineConfig::snr_pre_threshold_slope_db_per_hz>("snr_pre_threshold_slope_db_per_hz"),
    json_field<&PeakCombineConfig::doppler_consensus>("doppler_consensus"),
};

// This order (vel_corr_factor, bandwidth_hz, elevation_fov_deg, peak_combine) is also the element
// order of DspConfig's array form.
constexpr JsonField<DspConfig> kDspFields[] = {
    json_field<&DspConfig::vel_corr_factor>("vel_corr_factor"),
    json_field<&DspConfig::bandwidth_hz>("bandwidth_hz"),
    json_field<&DspConfig::elevation_fov_deg>("elevation_fov_deg"),
    json_field<&DspConfig::peak_combine>("peak_combine"),
};

constexpr JsonField<RdOutlierConfig> kRdOutlierFields[] = {
    json_field<&RdOutlierConfig::range_thresh_min_m>("range_thresh_min_m"),
    json_field<&RdOutlierConfig::range_thresh_max_m>("range_thresh_max_m"),
    json_field<&RdOutlierConfig::doppler_thresh_min_mps>("doppler_thresh_min_mps"),
    json_field<&RdOutlierConfig::doppler_thresh_max_mps>("doppler_thresh_max_mps"),
    json_field<&RdOutlierConfig::ref_range_m>("ref_range_m"),
};

} // namespace

// Checks run in a fixed order and the first failure is returned. Comparisons are negated so that
// NaN fails them: beat_thresh_hz = NaN is rejected, while an unset beat_thresh_hz skips the check.
Status PeakCombineConfig::validate() const {
  if (beat_thresh_hz) {
    const float v = *beat_thresh_hz;
    if (!(std::isfinite(v) && v > 0)) {
      return failf(ostrel_support::ErrorKind::InvalidInput,
                   "peak_combine.beat_thresh_hz must be finite and > 0, got {}", display(v));
    }
  }
  // Finiteness is checked on its own because an infinite max_db with a finite min_db would still
  // pass the ordering check below.
  if (!std::isfinite(snr_pre_threshold_max_db) || !std::isfinite(snr_pre_threshold_min_db) ||
      !std::isfinite(snr_pre_threshold_slope_db_per_hz)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "peak_combine.snr_pre_threshold_* fields must all be finite (got max={}, min={}, slope={})",
                 display(snr_pre_threshold_max_db), display(snr_pre_threshold_min_db),
                 display(snr_pre_threshold_slope_db_per_hz));
  }
  // Equal values are allowed. With max = min the threshold max(max_db - |f|*slope, min_db) is the
  // same at every frequency.
  if (!(snr_pre_threshold_max_db >= snr_pre_threshold_min_db)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "peak_combine.snr_pre_threshold_max_db ({}) must be >= snr_pre_threshold_min_db ({})",
                 display(snr_pre_threshold_max_db), display(snr_pre_threshold_min_db));
  }
  // A zero slope is allowed and keeps the threshold at max_db. With the defaults the threshold
  // falls from 13 dB to the 10 dB floor at |f| = 3 / 6e-7 Hz = 5 MHz.
  if (!(snr_pre_threshold_slope_db_per_hz >= 0)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "peak_combine.snr_pre_threshold_slope_db_per_hz must be >= 0, got {}",
                 display(snr_pre_threshold_slope_db_per_hz));
  }
  // This is only a warning and validation still succeeds. For example, cluster_min_size = 15
  // against a limit of 14 is accepted.
  if (cluster_min_size > kMaxReachableNeighbors) {
    OSTREL_WARN(
        kLog,
        "peak_combine.cluster_min_size={} exceeds max reachable neighbor count ({}); all channels will fail "
        "the inlier threshold with beat_outlier_removal=true",
        cluster_min_size, kMaxReachableNeighbors);
  }
  return {};
}

// When set, bandwidth_hz must lie in [5e8, 1e10] Hz, with both ends included. elevation_fov_deg
// must lie strictly between 0 and 180, so 0 and 180 fail and the default 30 passes. NaN fails both
// checks.
Status DspConfig::validate() const {
  if (bandwidth_hz) {
    const float v = *bandwidth_hz;
    if (!(v >= 5.0e8f && v <= 1.0e10f)) {
      return failf(ostrel_support::ErrorKind::InvalidInput,
                   "Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]", display(v));
    }
  }
  if (!(elevation_fov_deg > 0 && elevation_fov_deg < 180)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "Invalid elevation_fov_deg {}. Must be in range (0, 180)", display(elevation_fov_deg));
  }
  return peak_combine.validate();
}

// Validation runs first, and its error is moved out unchanged. The bounds are copied as given,
// with no check here.
ostrel_support::Result<DspParams> DspConfig::resolve_into_params(const GeometricBounds &bounds) const {
  if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
  DspParams params;
  params.bandwidth_hz = bandwidth_hz;
  params.bounds = bounds;
  params.snr = SnrPreThreshold{
      .max_db = peak_combine.snr_pre_threshold_max_db,
      .min_db = peak_combine.snr_pre_threshold_min_db,
      .slope_db_per_hz = peak_combine.snr_pre_threshold_slope_db_per_hz,
      .enabled = peak_combine.snr_pre_threshold_enabled,
  };
  // The default 30 deg becomes 30 × 0.017453292 ≈ 0.5236 rad, the DspParams default.
  params.elevation_fov_rad = elevation_fov_deg * kDegToRad;
  params.vel_corr_factor = vel_corr_factor * 1.0f;
  return params;
}

// All five fields must be finite and positive; they are checked in the listed order and the first
// failure is reported by name. Only after that are the two max/min pairs compared. ref_range_m is
// never compared with the others. The defaults pass: 0.4 ≥ 0.1 and 0.2 ≥ 0.08.
Status RdOutlierConfig::validate() const {
  const std::pair<std::string_view, float> fields[] = {
      {"range_thresh_min_m", range_thresh_min_m},
      {"range_thresh_max_m", range_thresh_max_m},
      {"doppler_thresh_min_mps", doppler_thresh_min_mps},
      {"doppler_thresh_max_mps", doppler_thresh_max_mps},
      {"ref_range_m", ref_range_m},
  };
  for (const auto &[name, value] : fields) {
    if (!(std::isfinite(value) && value > 0)) {
      return failf(ostrel_support::ErrorKind::InvalidInput, "rd_outlier.{} must be finite and > 0, got {}",
                   name, display(value));
    }
  }
  if (!(range_thresh_max_m >= range_thresh_min_m)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "rd_outlier.range_thresh_max_m ({}) must be >= range_thresh_min_m ({})",
                 display(range_thresh_max_m), display(range_thresh_min_m));
  }
  if (!(doppler_thresh_max_mps >= doppler_thresh_min_mps)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "rd_outlier.doppler_thresh_max_mps ({}) must be >= doppler_thresh_min_mps ({})",
                 display(doppler_thresh_max_mps), display(doppler_thresh_min_mps));
  }
  return {};
}

// Each reader passes its field table, record name and path to the shared record reader. debug_text
// below walks the same tables.
Status read_json(const Json &value, PeakCombineConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "PeakCombineConfig", kPeakCombineFields, path);
}
Status read_json(const Json &value, DspConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "DspConfig", kDspFields, path);
}
Status read_json(const Json &value, RdOutlierConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "RdOutlierConfig", kRdOutlierFields, path);
}

std::string debug_text(const PeakCombineConfig &config) {
  return ostrel_support::debug_record(config, "PeakCombineConfig", kPeakCombineFields);
}
std::string debug_text(const DspConfig &config) {
  return ostrel_support::debug_record(config, "DspConfig", kDspFields);
}
std::string debug_text(const RdOutlierConfig &config) {
  return ostrel_support::debug_record(config, "RdOutlierConfig", kRdOutlierFields);
}

} // namespace kestin_dsp
