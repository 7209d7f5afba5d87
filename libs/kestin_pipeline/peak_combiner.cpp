#include "kestin_pipeline/peak_combiner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kestin_dsp/drop_reason.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_pipeline {

using kestin_dsp::BlockGeometry;
using kestin_dsp::kChannels;
using kestin_dsp::PeakPairBlock;
using kestin_dsp::PeaksMessage;
using kestin_dsp::ProcessedPeak;
using ostrel_types::PointDataV1;

namespace {

constexpr std::string_view kLog = "kestin_pipeline::peak_combiner";

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Blocks the flush at a gap or frame end pushes to bring every waiting
// block to the centre.
constexpr std::size_t kFlushPushes = kWindowLength - kCentreSlot - 1;

// An anchor combined with a neighbour's Doppler is method 13 above this
// beat frequency. At or below it the borrowed Doppler makes up most of the
// beat, and the point (method 14) is trusted less downstream.
constexpr float kHighBeatHz = 5.0e6f;

// Results worth a second attempt with the other ramp as the anchor: the
// other side may hold a usable peak, a partner, or give a range inside the
// bounds. Results that depend only on the block (bandwidth, direction,
// azimuth, elevation, a stage's mark) would come out the same. The list
// takes in the unassigned codes 10 and 85-89 beside the peak-level and
// range/Doppler-bounds codes.
constexpr bool worth_second_attempt(std::uint8_t code) {
  return (code >= 10 && code <= 16) || code == kDropTooFewInliers || code == kDropNoPartner ||
         code == kestin_dsp::drop::kRangeZero || code == kestin_dsp::drop::kRangeNegative ||
         code == kestin_dsp::drop::kRangeBounds || code == kestin_dsp::drop::kDopplerBounds ||
         (code >= 85 && code <= 89);
}

// Peak-level codes are the ones peak processing decides from the raw peak;
// anything else on a processed peak was set by a pipeline stage
// (mark_all_dropped) and has to survive pairing.
bool is_stage_mark(std::uint8_t status) {
  return status != kestin_dsp::drop::kValid && (status < 11 || status > 16);
}

// The header rules of twin pairing hold for the block's own ramps.
bool consistent_pair(const PeakPairBlock &block) {
  return block.raw_up && block.raw_down && kestin_dsp::pair_header_code(*block.raw_up, *block.raw_down) == 0;
}

// The Doppler of an up/down frequency pair given in either order.
float pair_doppler_mps(float a_hz, float b_hz) { return kestin_dsp::beat_doppler_mps(a_hz, b_hz); }

// Two decimals in scientific notation with a bare exponent ("6.00e-7",
// "1.50e3"), the form the settings line uses; fmt alone would write
// "6.00e-07".
std::string short_exponent(float value) {
  if (!std::isfinite(value)) return ostrel_support::display(value);
  std::string text = fmt::format("{:.2e}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  const auto digit = exponent.find_first_not_of('0');
  exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

} // namespace

struct PeakCombiner::Context {
  const kestin_dsp::DspParams &params;
  const ostrel_types::SensorState &state;
  const kestin_dsp::MirrorVelocityLut &lut;
  const kestin_dsp::DopplerCalibrationPair &pair;
};

struct PeakCombiner::Decision {
  const PeakPairBlock &centre;
  bool centre_consistent;
  BlockGeometry geometry;
  float bandwidth_hz; // possibly unusable; finalize_point rejects it
  float thr_min_hz;
  float thr_max_hz;
  float f_ref_hz;
  std::size_t neighbor_count = 0;
  // Whether each neighbour's two ramps form a pair its peaks may be
  // partners from.
  std::array<bool, kMaxNeighbors> consistent{};
  // The neighbours' peak frequencies by channel, NaN where the peak is not
  // usable so that every tolerance test against it fails. Laid out flat so
  // the per-channel loops run over a few contiguous floats instead of
  // chasing fourteen blocks.
  std::array<std::array<float, kMaxNeighbors>, kChannels> up_hz{};
  std::array<std::array<float, kMaxNeighbors>, kChannels> down_hz{};
};

PeakCombiner::PeakCombiner(const kestin_dsp::PeakCombineConfig &peak_combine,
                           const kestin_dsp::RdOutlierConfig &rd_outlier)
    : beat_thresh_hz_(peak_combine.beat_thresh_hz), cluster_min_size_(peak_combine.cluster_min_size),
      twin_only_(peak_combine.twin_only), beat_outlier_removal_(peak_combine.beat_outlier_removal),
      snr_pre_threshold_enabled_(peak_combine.snr_pre_threshold_enabled),
      snr_pre_threshold_max_db_(peak_combine.snr_pre_threshold_max_db),
      snr_pre_threshold_min_db_(peak_combine.snr_pre_threshold_min_db),
      snr_pre_threshold_slope_db_per_hz_(peak_combine.snr_pre_threshold_slope_db_per_hz),
      range_thresh_min_m_(rd_outlier.range_thresh_min_m), range_thresh_max_m_(rd_outlier.range_thresh_max_m),
      doppler_thresh_min_mps_(rd_outlier.doppler_thresh_min_mps),
      doppler_thresh_max_mps_(rd_outlier.doppler_thresh_max_mps), ref_range_m_(rd_outlier.ref_range_m) {
  const std::string beat_thresh = beat_thresh_hz_
                                      ? fmt::format("{:.1f}Hz (static override)", *beat_thresh_hz_)
                                      : std::string("range-dependent (derived from rd_outlier)");
  const std::string snr =
      snr_pre_threshold_enabled_
          ? fmt::format("enabled (max={:.1f}dB, min={:.1f}dB, slope={} dB/Hz)", snr_pre_threshold_max_db_,
                        snr_pre_threshold_min_db_, short_exponent(snr_pre_threshold_slope_db_per_hz_))
          : std::string("disabled");
  OSTREL_INFO(kLog,
              "PeakCombiner: twin_only={}, beat_outlier_removal={}, cluster_min_size={}, rd_outlier=(range "
              "[{:.3f}, {:.3f}]m, doppler [{:.3f}, {:.3f}]m/s, ref_range {:.1f}m), beat_thresh={}, "
              "snr_pre_threshold={}",
              twin_only_, beat_outlier_removal_, cluster_min_size_, range_thresh_min_m_, range_thresh_max_m_,
              doppler_thresh_min_mps_, doppler_thresh_max_mps_, ref_range_m_, beat_thresh, snr);
}

void PeakCombiner::process(PointsStreamMessage &&message, const kestin_dsp::DspParams &params,
                           const ostrel_types::SensorState &state, const kestin_dsp::MirrorVelocityLut &lut,
                           const kestin_dsp::DopplerCalibrationPair &pair, StageOutput &out) {
  const Context ctx{params, state, lut, pair};
  if (auto *block = std::get_if<PeakPairBlock>(&message)) {
    push_and_process(std::move(*block), ctx, out);
  } else if (std::holds_alternative<PointsBlock>(message)) {
    out.emplace_back(std::move(message));
  } else if (const auto *gap = std::get_if<Gap>(&message)) {
    // Decide every waiting block with what is known, then move the old
    // blocks on by the lost positions so they sit where they would have.
    for (std::size_t i = 0; i < kFlushPushes; ++i) push_and_process(std::nullopt, ctx, out);
    const std::size_t lost = std::min<std::size_t>(gap->pairs, kWindowLength);
    for (std::size_t i = 0; i < lost; ++i) window_.push_empty();
    out.emplace_back(*gap);
  } else if (const auto *end = std::get_if<EndOfFrame>(&message)) {
    for (std::size_t i = 0; i < kFlushPushes && window_.any_from(kCentreSlot); ++i)
      push_and_process(std::nullopt, ctx, out);
    window_.clear();
    out.emplace_back(*end);
  }
}

void PeakCombiner::push_and_process(std::optional<PeakPairBlock> &&item, const Context &ctx,
                                    StageOutput &out) {
  if (item) {
    window_.push(std::move(*item));
  } else {
    window_.push_empty();
  }
  const PeakPairBlock *centre = *window_.get(kCentreSlot);
  if (centre == nullptr) return;

  // Built in place: the output list keeps its first messages inline.
  auto &block = std::get<PointsBlock>(out.emplace_back(std::in_place_type<PointsBlock>));
  block.timestamp_secs = centre->timestamp_secs;
  block.timestamp_nanos = centre->timestamp_nanos;
  block.ramp_count = centre->ramp_count;
  block.scan_direction = centre->scan_direction;
  if (twin_only_) {
    decide_twin_only(*centre, ctx, block);
  } else {
    decide_neighborhood(*centre, ctx, block);
  }
}

void PeakCombiner::decide_twin_only(const PeakPairBlock &centre, const Context &ctx,
                                    PointsBlock &block) const {
  if (centre.raw_up && centre.raw_down) {
    block.points = kestin_dsp::process_peak_pair(*centre.raw_up, *centre.raw_down, ctx.params, ctx.state,
                                                 ctx.lut, ctx.pair);
    // Twin pairing works from the raw peaks; a block an earlier stage
    // marked as dropped (the lead ramps of a static line) stays dropped.
    for (std::size_t c = 0; c < kChannels; ++c) {
      if (is_stage_mark(centre.up[c].status)) {
        block.points[c].drop_reason = centre.up[c].status;
      } else if (is_stage_mark(centre.down[c].status)) {
        block.points[c].drop_reason = centre.down[c].status;
      }
    }
    return;
  }
  const BlockGeometry geometry = BlockGeometry::create(centre, ctx.params, ctx.state, ctx.lut, ctx.pair);
  for (std::size_t c = 0; c < kChannels; ++c) {
    const ProcessedPeak &up = centre.up[c];
    const ProcessedPeak &down = centre.down[c];
    const std::uint8_t status = up.usable() ? down.status : up.status;
    block.points[c] = kestin_dsp::finalize_point(c, centre.azimuth_idx, centre.elevation_idx, geometry,
                                                 combine::kNone, status, ctx.params, up.amplitude, up.noise,
                                                 down.amplitude, down.noise, 0.0f, 0.0f, ctx.state);
  }
}

float PeakCombiner::tolerance(const Decision &d, float freq_hz) const {
  if (beat_thresh_hz_) return *beat_thresh_hz_;
  if (d.f_ref_hz > 0.0f && std::isfinite(d.f_ref_hz))
    return d.thr_min_hz + std::fabs(freq_hz) * (d.thr_max_hz - d.thr_min_hz) / d.f_ref_hz;
  return d.thr_min_hz;
}

void PeakCombiner::decide_neighborhood(const PeakPairBlock &centre, const Context &ctx,
                                       PointsBlock &block) const {
  const float b =
      ctx.params.bandwidth_hz ? *ctx.params.bandwidth_hz : ctx.state.calibration.chirp_bandwidth_hz;
  Decision d{
      .centre = centre,
      .centre_consistent = consistent_pair(centre),
      .geometry = BlockGeometry::create(centre, ctx.params, ctx.state, ctx.lut, ctx.pair),
      .bandwidth_hz = b,
      // A tolerance in range and one in Doppler, both as beat frequencies.
      .thr_min_hz = 2.0f * b * range_thresh_min_m_ / kestin_dsp::kRangeScale +
                    doppler_thresh_min_mps_ * kestin_dsp::kInverseHalfWavelength,
      .thr_max_hz = 2.0f * b * range_thresh_max_m_ / kestin_dsp::kRangeScale +
                    doppler_thresh_max_mps_ * kestin_dsp::kInverseHalfWavelength,
      .f_ref_hz = 2.0f * b * ref_range_m_ / kestin_dsp::kRangeScale,
  };

  const auto gathered = window_.neighbors(kNeighborSlots, [&](const PeakPairBlock &n) {
    if (std::abs(static_cast<int>(n.azimuth_idx) - static_cast<int>(centre.azimuth_idx)) > 1) return;
    if (std::abs(static_cast<int>(n.elevation_idx) - static_cast<int>(centre.elevation_idx)) > 4) return;
    const std::size_t i = d.neighbor_count++;
    d.consistent[i] = consistent_pair(n);
    for (std::size_t c = 0; c < kChannels; ++c) {
      d.up_hz[c][i] = n.up[c].usable() ? n.up[c].freq_hz : kNaN;
      d.down_hz[c][i] = n.down[c].usable() ? n.down[c].freq_hz : kNaN;
    }
  });
  if (!gathered) OSTREL_ERROR(kLog, "PeakCombiner neighbour look-up failed: {}", gathered.error());

  for (std::size_t c = 0; c < kChannels; ++c) {
    const auto inliers = [&](const ProcessedPeak &own, const std::array<float, kMaxNeighbors> &hz,
                             float tol) {
      std::uint64_t n = 0;
      if (!own.usable()) return n;
      for (std::size_t i = 0; i < d.neighbor_count; ++i) n += std::fabs(own.freq_hz - hz[i]) <= tol;
      return n;
    };
    const float up_tol = tolerance(d, centre.up[c].freq_hz);
    const float down_tol = tolerance(d, centre.down[c].freq_hz);
    const std::uint64_t n_up = inliers(centre.up[c], d.up_hz[c], up_tol);
    const std::uint64_t n_down = inliers(centre.down[c], d.down_hz[c], down_tol);

    // The ramp whose peak more neighbours agree with anchors the first
    // attempt; a tie goes to the down-ramp.
    const bool up_first = n_up > n_down;
    PointDataV1 point = up_first ? try_orientation(d, c, true, n_up, up_tol, ctx)
                                 : try_orientation(d, c, false, n_down, down_tol, ctx);
    if (worth_second_attempt(point.drop_reason)) {
      point = up_first ? try_orientation(d, c, false, n_down, down_tol, ctx)
                       : try_orientation(d, c, true, n_up, up_tol, ctx);
    }
    block.points[c] = point;
  }
}

PointDataV1 PeakCombiner::failed_point(const Decision &d, std::size_t channel, std::uint8_t status,
                                       const Context &ctx) const {
  const ProcessedPeak &up = d.centre.up[channel];
  const ProcessedPeak &down = d.centre.down[channel];
  return kestin_dsp::finalize_point(channel, d.centre.azimuth_idx, d.centre.elevation_idx, d.geometry,
                                    combine::kNone, status, ctx.params, up.amplitude, up.noise,
                                    down.amplitude, down.noise, 0.0f, 0.0f, ctx.state);
}

PointDataV1 PeakCombiner::try_orientation(const Decision &d, std::size_t channel, bool up_anchor,
                                          std::uint64_t inliers, float tol, const Context &ctx) const {
  const ProcessedPeak &anchor = up_anchor ? d.centre.up[channel] : d.centre.down[channel];
  const ProcessedPeak &own = up_anchor ? d.centre.down[channel] : d.centre.up[channel];
  // The neighbours' peaks on the anchor's ramp and on the other one.
  const std::array<float, kMaxNeighbors> &near_hz = up_anchor ? d.up_hz[channel] : d.down_hz[channel];
  const std::array<float, kMaxNeighbors> &other_hz = up_anchor ? d.down_hz[channel] : d.up_hz[channel];
  const std::uint64_t min_inliers = beat_outlier_removal_ ? cluster_min_size_ : 0;

  if (!anchor.usable()) return failed_point(d, channel, anchor.status, ctx);
  if (inliers < min_inliers) return failed_point(d, channel, kDropTooFewInliers, ctx);

  // Partner candidates, in order: the block's own twin, then the other-ramp
  // peaks of the neighbours whose anchor-ramp peak agrees with the anchor.
  // A candidate survives when its pair is well formed and gives a positive
  // range, and, with outlier removal on, when enough other neighbours saw a
  // peak near it on its ramp.
  const auto positive_range = [up_anchor](float anchor_side_hz, float partner_hz) {
    return up_anchor ? anchor_side_hz > partner_hz : partner_hz > anchor_side_hz;
  };
  const auto backed = [&](float partner_hz, std::size_t own_block) {
    if (min_inliers == 0) return true;
    std::uint64_t support = 0;
    for (std::size_t i = 0; i < d.neighbor_count; ++i) {
      if (i == own_block || !(std::fabs(partner_hz - other_hz[i]) <= tol)) continue;
      if (++support >= min_inliers) return true;
    }
    return false;
  };
  // A survivor: its frequency and its own pair's peak on the anchor's ramp.
  struct Survivor {
    float freq_hz;
    float anchor_side_hz;
  };
  std::array<Survivor, kMaxNeighbors + 1> survivors;
  std::size_t count = 0;
  if (own.usable() && d.centre_consistent && positive_range(anchor.freq_hz, own.freq_hz) &&
      backed(own.freq_hz, kMaxNeighbors))
    survivors[count++] = {own.freq_hz, anchor.freq_hz};
  for (std::size_t i = 0; i < d.neighbor_count; ++i) {
    const float near = near_hz[i];
    const float partner = other_hz[i];
    // An unusable peak is NaN here and fails every comparison, on either
    // ramp.
    if (!(std::fabs(anchor.freq_hz - near) <= tol)) continue;
    if (d.consistent[i] && positive_range(near, partner) && backed(partner, i))
      survivors[count++] = {partner, near};
  }
  if (count == 0) return failed_point(d, channel, kDropNoPartner, ctx);

  const ProcessedPeak &up = d.centre.up[channel];
  const ProcessedPeak &down = d.centre.down[channel];
  const auto own_twin = [&] {
    const float range = kestin_dsp::beat_range_m(up.freq_hz, down.freq_hz, d.bandwidth_hz);
    const float doppler = kestin_dsp::beat_doppler_mps(up.freq_hz, down.freq_hz);
    const std::uint8_t method =
        beat_outlier_removal_ ? combine::kConfirmedTwinFiltered : combine::kConfirmedTwin;
    return kestin_dsp::finalize_point(channel, d.centre.azimuth_idx, d.centre.elevation_idx, d.geometry,
                                      method, kestin_dsp::drop::kValid, ctx.params, up.amplitude, up.noise,
                                      down.amplitude, down.noise, range, doppler, ctx.state);
  };
  // The block's own twin is the point when the neighbourhood's median
  // partner confirms it. A block whose two ramps do not belong together has
  // no twin to confirm.
  const bool twin_possible = d.centre_consistent && own.usable();
  if (twin_possible) {
    // On a surface every partner agrees with the own twin, and then so
    // does the median, whichever it is: no need to find it.
    bool all_agree = true;
    for (std::size_t k = 0; k < count; ++k) all_agree &= std::fabs(own.freq_hz - survivors[k].freq_hz) <= tol;
    if (all_agree) return own_twin();
  }

  // The median partner in frequency order, equal frequencies in candidate
  // order (so the own twin and the nearest neighbours come first). Found by
  // rank rather than by sorting: the frequencies arrive in no particular
  // order, and a sort's data-dependent branches cost more than counting.
  const auto rank_of = [&](std::size_t k) {
    const float f = survivors[k].freq_hz;
    std::size_t rank = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const float g = survivors[j].freq_hz;
      rank += static_cast<std::size_t>((g < f) | ((g == f) & (j < k))); // no branches to mispredict
    }
    return rank;
  };
  const Survivor *upper = nullptr; // rank count / 2
  const Survivor *lower = nullptr; // rank count / 2 - 1, for an even count
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t rank = rank_of(k);
    if (rank == count / 2) upper = &survivors[k];
    if (rank + 1 == count / 2) lower = &survivors[k];
  }
  const auto doppler_of = [](const Survivor &s) { return pair_doppler_mps(s.anchor_side_hz, s.freq_hz); };
  const Survivor *chosen = upper;
  if (count % 2 == 0) {
    // Of the two middle partners the one whose own pair is slower: a
    // stationary scene is the likelier explanation.
    chosen = std::fabs(doppler_of(*upper)) < std::fabs(doppler_of(*lower)) ? upper : lower;
  }
  if (twin_possible && std::fabs(own.freq_hz - chosen->freq_hz) <= tol) return own_twin();

  // Otherwise the anchor alone, with the chosen partner's pair supplying
  // the Doppler part of its beat frequency.
  const float doppler = doppler_of(*chosen);
  const float doppler_beat = doppler * kestin_dsp::kInverseHalfWavelength;
  const float range_beat = up_anchor ? anchor.freq_hz - doppler_beat : doppler_beat - anchor.freq_hz;
  const float range = range_beat * kestin_dsp::kRangeScale / (2.0f * d.bandwidth_hz);
  const std::uint8_t method = std::fabs(anchor.freq_hz) > kHighBeatHz ? combine::kNeighborDopplerHighBeat
                                                                      : combine::kNeighborDopplerLowBeat;
  return kestin_dsp::finalize_point(channel, d.centre.azimuth_idx, d.centre.elevation_idx, d.geometry, method,
                                    kestin_dsp::drop::kValid, ctx.params, anchor.amplitude, anchor.noise,
                                    anchor.amplitude, anchor.noise, range, doppler, ctx.state);
}

} // namespace kestin_pipeline
