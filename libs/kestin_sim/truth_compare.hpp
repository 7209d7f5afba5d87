#pragma once
// Compares frames from the data path with the simulator's ground truth: how
// many of the returns the simulator reported came out as valid points, and
// how far their range and Doppler are from the truth.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "kestin_sim/stream.hpp"
#include "ostrel_types/frame.hpp"

namespace kestin_sim {

struct TruthComparison {
  std::uint64_t truth_points = 0;    // returns the simulator reported
  std::uint64_t matched = 0;         // of those, present as valid points
  std::uint64_t unmatched_valid = 0; // valid points with no return behind them
  double range_sq_sum = 0;
  double doppler_sq_sum = 0;
  double moving_doppler_sq_sum = 0;
  std::uint64_t moving_matched = 0;
  std::map<int, std::uint64_t> missing_by_reason; // truth points that came out invalid, by drop reason
  // Matched points and squared errors by combine method.
  struct MethodErrors {
    std::uint64_t points = 0;
    double range_sq_sum = 0;
    double doppler_sq_sum = 0;
    double worst_range = 0;
    double worst_doppler = 0;
    std::uint64_t moving_points = 0;
    double moving_doppler_sq_sum = 0;

    [[nodiscard]] double range_rms_m() const { return points ? std::sqrt(range_sq_sum / double(points)) : 0; }
    [[nodiscard]] double doppler_rms_mps() const {
      return points ? std::sqrt(doppler_sq_sum / double(points)) : 0;
    }
    [[nodiscard]] double moving_doppler_rms_mps() const {
      return moving_points ? std::sqrt(moving_doppler_sq_sum / double(moving_points)) : 0;
    }
  };
  std::map<int, MethodErrors> by_method;

  // The errors of the points made by any of `methods`, together.
  [[nodiscard]] MethodErrors for_methods(std::initializer_list<int> methods) const {
    MethodErrors sum;
    for (int method : methods) {
      auto it = by_method.find(method);
      if (it == by_method.end()) continue;
      const MethodErrors &m = it->second;
      sum.points += m.points;
      sum.range_sq_sum += m.range_sq_sum;
      sum.doppler_sq_sum += m.doppler_sq_sum;
      sum.worst_range = std::max(sum.worst_range, m.worst_range);
      sum.worst_doppler = std::max(sum.worst_doppler, m.worst_doppler);
      sum.moving_points += m.moving_points;
      sum.moving_doppler_sq_sum += m.moving_doppler_sq_sum;
    }
    return sum;
  }

  [[nodiscard]] double kept() const { return truth_points ? double(matched) / double(truth_points) : 0; }
  [[nodiscard]] double range_rms_m() const { return matched ? std::sqrt(range_sq_sum / double(matched)) : 0; }
  [[nodiscard]] double doppler_rms_mps() const {
    return matched ? std::sqrt(doppler_sq_sum / double(matched)) : 0;
  }
  [[nodiscard]] double moving_doppler_rms_mps() const {
    return moving_matched ? std::sqrt(moving_doppler_sq_sum / double(moving_matched)) : 0;
  }

  // `frame` is the data path's frame (normal or diagnostic) of the truth's
  // frame; points are matched by their scan-grid cell.
  void add(const ostrel_types::OstrelFrame &frame, const kestin_sim::FrameTruth &truth) {
    std::map<std::pair<std::uint16_t, std::uint16_t>, const ostrel_types::PointDataV1 *> points;
    for (const auto &p : frame.points()) points[{p.azimuth_idx, p.elevation_idx}] = &p;
    std::uint64_t valid_in_frame = 0;
    for (const auto &p : frame.points()) valid_in_frame += p.is_valid() ? 1 : 0;
    std::uint64_t matched_in_frame = 0;
    for (const auto &t : truth.points) {
      truth_points += 1;
      auto it = points.find({t.azimuth_idx, t.elevation_idx});
      if (it == points.end()) {
        missing_by_reason[-1] += 1;
        continue;
      }
      const auto &p = *it->second;
      if (!p.is_valid()) {
        missing_by_reason[p.drop_reason] += 1;
        continue;
      }
      matched += 1;
      matched_in_frame += 1;
      const double dr = double(p.range_m) - double(t.range_m);
      const double dv = double(p.doppler_mps) - double(t.doppler_mps);
      range_sq_sum += dr * dr;
      doppler_sq_sum += dv * dv;
      auto &m = by_method[p.combine_method];
      m.points += 1;
      m.range_sq_sum += dr * dr;
      m.doppler_sq_sum += dv * dv;
      m.worst_range = std::max(m.worst_range, std::fabs(dr));
      m.worst_doppler = std::max(m.worst_doppler, std::fabs(dv));
      if (t.moving) {
        m.moving_points += 1;
        m.moving_doppler_sq_sum += dv * dv;
      }
      if (t.moving) {
        moving_matched += 1;
        moving_doppler_sq_sum += dv * dv;
      }
    }
    unmatched_valid += valid_in_frame - matched_in_frame;
  }
};

} // namespace kestin_sim
