#pragma once
// The range-dependent tolerance both point stages test neighbours with: it
// grows linearly from its "min" value at the sensor to its "max" value at
// the reference range (and on beyond it), so that far points, whose
// neighbours lie further apart, are held to a looser match.

#include <cmath>

#include "kestin_dsp/dsp_config.hpp"

namespace kestin_pipeline {

struct LinearTolerance {
  float min = 0;
  float max = 0;
  float reference = 0; // where the tolerance reaches `max`; not positive and finite: `min` everywhere

  // The range and Doppler tolerances of the rd_outlier settings, over range.
  [[nodiscard]] static LinearTolerance range_m(const kestin_dsp::RdOutlierConfig &rd) {
    return {rd.range_thresh_min_m, rd.range_thresh_max_m, rd.ref_range_m};
  }
  [[nodiscard]] static LinearTolerance doppler_mps(const kestin_dsp::RdOutlierConfig &rd) {
    return {rd.doppler_thresh_min_mps, rd.doppler_thresh_max_mps, rd.ref_range_m};
  }

  // The tolerance at `x`, in the reference's unit.
  [[nodiscard]] float at(float x) const {
    if (!(reference > 0.0f && std::isfinite(reference))) return min;
    return min + (max - min) * x / reference;
  }
};

} // namespace kestin_pipeline
