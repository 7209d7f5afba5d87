#include "kestin_pipeline/spatial_outlier_filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_pipeline {

using ostrel_support::display;
using ostrel_support::failf;
using ostrel_support::json_field;
using ostrel_support::JsonField;
using ostrel_support::Status;
using ostrel_types::PointDataV1;

namespace {

constexpr std::string_view kLog = "kestin_pipeline::spatial_outlier_filter";

// Rows within this distance of a point count as its neighbourhood.
constexpr int kMaxRowDistance = 4;

// Declaration order: the order of the array form and of the debug text.
constexpr JsonField<SpatialOutlierConfig> kFields[] = {
    json_field<&SpatialOutlierConfig::enabled>("enabled"),
    json_field<&SpatialOutlierConfig::min_valid_neighbors>("min_valid_neighbors"),
    json_field<&SpatialOutlierConfig::point_cluster_size>("point_cluster_size"),
    json_field<&SpatialOutlierConfig::support_threshold>("support_threshold"),
};

// What one centre point collects from its neighbourhood.
struct CentrePoint {
  bool valid = false;
  int row = 0;
  float range_m = 0;
  float doppler_mps = 0;
  float range_tol = 0;
  float doppler_tol = 0;
  std::uint64_t valid_neighbors = 0; // valid samples within four rows
  std::uint64_t close_neighbors = 0; // of those, close in range and Doppler
  float support = 0;                 // confidence of the Doppler-close ones
};

// Row slots of a block: one per channel, 32 rows apart.
constexpr int kSlots = 8;
static_assert(kestin_dsp::kChannels == kSlots);

// Four slots' values side by side, added and compared lane by lane (the
// compiler's vector types: SIMD registers where the target has them).
// Comparisons give all-ones lanes where they hold.
using Lanes = float __attribute__((vector_size(16)));
using Masks = std::int32_t __attribute__((vector_size(16)));

Lanes load_lanes(const float *p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
Masks load_masks(const std::int32_t *p) {
  Masks v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// |v| by clearing the sign bits, as std::fabs does.
Lanes abs_lanes(Lanes v) { return std::bit_cast<Lanes>(std::bit_cast<Masks>(v) & 0x7fffffff); }

// Rows a row-lookup table covers; the combiner's rows are 0-255.
constexpr int kTableRows = 256;

} // namespace

Status SpatialOutlierConfig::validate() const {
  if (!(std::isfinite(support_threshold) && support_threshold >= 0.0f)) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "spatial_filter.support_threshold must be finite and >= 0, got {}",
                 display(support_threshold));
  }
  if (!enabled) return {};
  if (min_valid_neighbors > kMaxNeighbors) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "spatial_filter.min_valid_neighbors ({}) exceeds the maximum reachable neighbor count ({}); "
                 "every point would be rejected",
                 min_valid_neighbors, kMaxNeighbors);
  }
  if (point_cluster_size > kMaxNeighbors) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "spatial_filter.point_cluster_size ({}) exceeds the maximum reachable neighbor count ({}); "
                 "every point would be rejected",
                 point_cluster_size, kMaxNeighbors);
  }
  return {};
}

Status read_json(const ostrel_support::Json &value, SpatialOutlierConfig &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "SpatialOutlierConfig", kFields, path);
}

std::string debug_text(const SpatialOutlierConfig &config) {
  return ostrel_support::debug_record(config, "SpatialOutlierConfig", kFields);
}

namespace {

// By table: the filter looks one up for every neighbour sample.
constexpr std::array<float, 256> kConfidence = [] {
  std::array<float, 256> t{};
  t[10] = 1.0f;
  t[11] = 0.5f;
  t[12] = 1.0f;
  t[13] = 0.25f;
  t[14] = 0.0625f;
  return t;
}();

} // namespace

float pairing_confidence(std::uint8_t combine_method) { return kConfidence[combine_method]; }

SpatialOutlierFilter::SpatialOutlierFilter(const SpatialOutlierConfig &config,
                                           const kestin_dsp::RdOutlierConfig &rd_outlier)
    : config_(config), rd_outlier_(rd_outlier), range_tol_(LinearTolerance::range_m(rd_outlier)),
      doppler_tol_(LinearTolerance::doppler_mps(rd_outlier)) {
  OSTREL_INFO(
      kLog,
      "SpatialOutlierFilter: enabled={}, rd_outlier=(range [{:.2f}, {:.2f}]m, doppler [{:.2f}, {:.2f}]m/s, "
      "ref_range {:.1f}m), min_valid_neighbors={}, point_cluster_size={}, support_threshold={:.3f}",
      config_.enabled, rd_outlier_.range_thresh_min_m, rd_outlier_.range_thresh_max_m,
      rd_outlier_.doppler_thresh_min_mps, rd_outlier_.doppler_thresh_max_mps, rd_outlier_.ref_range_m,
      config_.min_valid_neighbors, config_.point_cluster_size, config_.support_threshold);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
  OSTREL_INFO(kLog, "SpatialOutlierFilter shutting down");
  const SpatialOutlierCounters &c = counters_;
  const std::uint64_t rejected = c.rejected_cluster + c.rejected_support;
  const std::uint64_t decided = rejected + c.points_validated;
  const double percent =
      decided == 0 ? 0.0 : static_cast<double>(rejected) * 100.0 / static_cast<double>(decided);
  OSTREL_INFO(kLog, "  Points validated: {}, rejected: {} (cluster: {}, support: {}) [{:.2f}%]",
              c.points_validated, rejected, c.rejected_cluster, c.rejected_support, percent);
  if (c.dropped_blocks > 0) {
    OSTREL_WARN(kLog, "  Dropped blocks (from upstream): {}", c.dropped_blocks);
  } else {
    OSTREL_INFO(kLog, "  No dropped blocks from upstream");
  }
}

SpatialOutlierFilter::WindowBlock::WindowBlock(PointsBlock &&points) : block(std::move(points)) {
  column = block.points[0].azimuth_idx;
  doppler_mps.fill(std::numeric_limits<float>::quiet_NaN());
  channel.fill(-1);
  for (std::size_t c = 0; c < block.points.size(); ++c) {
    const PointDataV1 &p = block.points[c];
    if (p.drop_reason != kestin_dsp::drop::kValid) continue;
    const int row = p.elevation_idx;
    const int q = row / 32;
    if (q >= kSlots || (!empty && row % 32 != base) || channel[q] >= 0) {
      empty = false;
      base = kIrregular;
      return;
    }
    base = row % 32;
    empty = false;
    channel[q] = static_cast<std::int8_t>(c);
    range_m[q + 1] = p.range_m;
    doppler_mps[q + 1] = p.doppler_mps;
    confidence[q + 1] = kConfidence[p.combine_method];
    valid[q + 1] = 1;
  }
}

void SpatialOutlierFilter::process(PointsStreamMessage &&message, StageOutput &out) {
  const auto decide = [&](const WindowBlock &centre) { decide_block(centre, out); };
  if (auto *block = std::get_if<PointsBlock>(&message)) {
    // Made in place: a window block is large, and copied once more on its way in.
    if (const WindowBlock *centre =
            window_.push(std::optional<WindowBlock>(std::in_place, std::move(*block))))
      decide(*centre);
  } else if (std::holds_alternative<kestin_dsp::PeakPairBlock>(message)) {
    OSTREL_ERROR(
        kLog, "SpatialOutlierFilter received unexpected PeakPairBlock — should have been converted upstream");
  } else if (const auto *gap = std::get_if<Gap>(&message)) {
    // The lost positions pass through the window as empty slots, so blocks
    // on either side of the hole keep their true distance.
    const std::size_t lost = std::min<std::size_t>(gap->pairs, kWindowLength);
    for (std::size_t i = 0; i < lost; ++i)
      if (const WindowBlock *centre = window_.push(std::nullopt)) decide(*centre);
    counters_.dropped_blocks += gap->pairs;
  } else if (const auto *end = std::get_if<EndOfFrame>(&message)) {
    window_.finish_frame(decide);
    out.emplace_back(*end);
  }
}

void SpatialOutlierFilter::judge(PointDataV1 &p, std::uint64_t valid_neighbors, std::uint64_t close_neighbors,
                                 float support) {
  if (valid_neighbors < config_.min_valid_neighbors || close_neighbors < config_.point_cluster_size) {
    p.drop_reason = kDropIsolated;
    ++counters_.rejected_cluster;
  } else if (support < std::max(config_.support_threshold - pairing_confidence(p.combine_method), 0.0f)) {
    p.drop_reason = kDropInsufficientSupport;
    ++counters_.rejected_support;
  } else {
    ++counters_.points_validated;
  }
}

void SpatialOutlierFilter::decide_block(const WindowBlock &centre, StageOutput &out) {
  // The window keeps the combiner's points; the decided copy goes on.
  auto &decided = std::get<PointsBlock>(out.emplace_back(centre.block));
  if (!config_.enabled) {
    for (const PointDataV1 &p : decided.points)
      if (p.drop_reason == kestin_dsp::drop::kValid) ++counters_.points_validated;
    return;
  }
  if (centre.empty) return;
  if (centre.base == WindowBlock::kIrregular) {
    decide_any_rows(centre, decided);
    return;
  }

  // The centre's points by row slot q (see WindowBlock), with their
  // tolerances, and what each collects from its neighbourhood, four slots
  // to a vector. Rows of one block lie 32 apart, so a neighbour sample is
  // within four rows of at most one centre point.
  std::array<float, kSlots> tol{};
  Lanes range_m[2], doppler_mps[2], range_tol[2], doppler_tol[2];
  for (int h = 0; h < 2; ++h) {
    range_m[h] = load_lanes(centre.range_m.data() + 1 + 4 * h);
    doppler_mps[h] = load_lanes(centre.doppler_mps.data() + 1 + 4 * h);
  }
  for (int q = 0; q < kSlots; ++q) tol[q] = range_tol_.at(centre.range_m[q + 1]);
  for (int h = 0; h < 2; ++h) range_tol[h] = load_lanes(tol.data() + 4 * h);
  for (int q = 0; q < kSlots; ++q) tol[q] = doppler_tol_.at(centre.range_m[q + 1]);
  for (int h = 0; h < 2; ++h) doppler_tol[h] = load_lanes(tol.data() + 4 * h);
  Masks valid_neighbors[2] = {}, close_neighbors[2] = {};
  Lanes support[2] = {};

  // Takes the samples lined up with the centre's slots (slot q at index q).
  // Without branches: whether a sample is close varies from one to the next
  // and would keep the branch predictor guessing. A slot without a valid
  // sample adds nothing: its NaN Doppler is close to nothing, and adding 0
  // leaves a sum exactly as it was.
  const auto take = [&](const float *n_range, const float *n_doppler, const float *n_confidence,
                        const std::int32_t *n_valid) {
    for (int h = 0; h < 2; ++h) {
      const Masks doppler_close = abs_lanes(load_lanes(n_doppler + 4 * h) - doppler_mps[h]) <= doppler_tol[h];
      const Masks range_close = abs_lanes(load_lanes(n_range + 4 * h) - range_m[h]) <= range_tol[h];
      valid_neighbors[h] += load_masks(n_valid + 4 * h);
      support[h] +=
          std::bit_cast<Lanes>(doppler_close & std::bit_cast<Masks>(load_lanes(n_confidence + 4 * h)));
      close_neighbors[h] -= doppler_close & range_close;
    }
  };
  // Every valid point of a neighbour block in the same or an adjacent
  // column is a sample; each centre point takes those within four rows.
  const auto gathered = window_.neighbors(kNeighborSlots, [&](const WindowBlock &n) {
    if (n.empty || std::abs(n.column - centre.column) > 1) return;
    if (n.base == WindowBlock::kIrregular) {
      // One sample at a time, in channel order, in the slot of the centre
      // point it is near.
      for (const PointDataV1 &sample : n.block.points) {
        if (sample.drop_reason != kestin_dsp::drop::kValid) continue;
        const int from_first = static_cast<int>(sample.elevation_idx) - centre.base + kMaxRowDistance;
        if (from_first < 0) continue;
        const int q = from_first / 32;
        if (q >= kSlots || from_first % 32 > 2 * kMaxRowDistance) continue;
        std::array<float, kSlots> range{};
        std::array<float, kSlots> doppler;
        doppler.fill(std::numeric_limits<float>::quiet_NaN());
        std::array<float, kSlots> confidence{};
        std::array<std::int32_t, kSlots> valid{};
        range[q] = sample.range_m;
        doppler[q] = sample.doppler_mps;
        confidence[q] = kConfidence[sample.combine_method];
        valid[q] = 1;
        take(range.data(), doppler.data(), confidence.data(), valid.data());
      }
      return;
    }
    // Both blocks sit on the usual rows: the sample in slot s is within
    // four rows of the centre point in slot s + shift, for one shift per
    // block, or of none.
    const int apart = n.base - centre.base;
    int shift = 0;
    if (apart >= 32 - kMaxRowDistance) {
      shift = 1;
    } else if (apart <= kMaxRowDistance - 32) {
      shift = -1;
    } else if (std::abs(apart) > kMaxRowDistance) {
      return;
    }
    const int first = 1 - shift;
    take(n.range_m.data() + first, n.doppler_mps.data() + first, n.confidence.data() + first,
         n.valid.data() + first);
  });
  if (!gathered) OSTREL_ERROR(kLog, "SpatialOutlierFilter neighbour look-up failed: {}", gathered.error());

  for (int q = 0; q < kSlots; ++q) {
    const int c = centre.channel[q];
    if (c < 0) continue;
    const int h = q / 4;
    const int l = q % 4;
    judge(decided.points[c], static_cast<std::uint64_t>(valid_neighbors[h][l]),
          static_cast<std::uint64_t>(close_neighbors[h][l]), support[h][l]);
  }
}

void SpatialOutlierFilter::decide_any_rows(const WindowBlock &centre, PointsBlock &decided) {
  // Per centre point: its tolerances at its range.
  std::array<CentrePoint, kestin_dsp::kChannels> centres;
  // Which centre point each row belongs to, while the four-row
  // neighbourhoods do not overlap (or lie beyond the table); otherwise
  // neighbour samples are matched point by point.
  std::array<std::int8_t, kTableRows> owner;
  owner.fill(-1);
  bool by_table = true;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    const PointDataV1 &p = decided.points[c];
    if (p.drop_reason != kestin_dsp::drop::kValid) continue;
    CentrePoint &cp = centres[c];
    cp.valid = true;
    cp.row = p.elevation_idx;
    cp.range_m = p.range_m;
    cp.doppler_mps = p.doppler_mps;
    cp.range_tol = range_tol_.at(p.range_m);
    cp.doppler_tol = doppler_tol_.at(p.range_m);
    for (int r = std::max(cp.row - kMaxRowDistance, 0);
         r <= std::min(cp.row + kMaxRowDistance, kTableRows - 1); ++r) {
      if (owner[r] >= 0) by_table = false;
      owner[r] = static_cast<std::int8_t>(c);
    }
  }

  const auto take = [](CentrePoint &cp, const PointDataV1 &sample) {
    const bool doppler_close = std::fabs(sample.doppler_mps - cp.doppler_mps) <= cp.doppler_tol;
    const bool range_close = std::fabs(sample.range_m - cp.range_m) <= cp.range_tol;
    cp.valid_neighbors += 1;
    cp.support += doppler_close ? kConfidence[sample.combine_method] : 0.0f;
    cp.close_neighbors += static_cast<std::uint64_t>(doppler_close & range_close);
  };
  const auto gathered = window_.neighbors(kNeighborSlots, [&](const WindowBlock &n) {
    if (std::abs(n.column - centre.column) > 1) return;
    for (const PointDataV1 &sample : n.block.points) {
      if (sample.drop_reason != kestin_dsp::drop::kValid) continue;
      const int row = sample.elevation_idx;
      if (by_table && row < kTableRows) {
        if (const int c = owner[row]; c >= 0) take(centres[c], sample);
        continue;
      }
      for (CentrePoint &cp : centres)
        if (cp.valid && std::abs(row - cp.row) <= kMaxRowDistance) take(cp, sample);
    }
  });
  if (!gathered) OSTREL_ERROR(kLog, "SpatialOutlierFilter neighbour look-up failed: {}", gathered.error());

  for (std::size_t c = 0; c < centres.size(); ++c) {
    const CentrePoint &cp = centres[c];
    if (cp.valid) judge(decided.points[c], cp.valid_neighbors, cp.close_neighbors, cp.support);
  }
}

} // namespace kestin_pipeline
