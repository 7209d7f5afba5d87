#include "kestin_pipeline/peak_combiner.hpp"

#include <algorithm>
#include <bit>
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
using kestin_dsp::ProcessedPeak;
using ostrel_types::PointDataV1;

namespace {

constexpr std::string_view kLog = "kestin_pipeline::peak_combiner";

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An anchor combined with a neighbour's Doppler is method 13 above this
// beat frequency. At or below it the borrowed Doppler makes up most of the
// beat, and the point (method 14) is trusted less downstream.
constexpr float kHighBeatHz = 5.0e6f;

// Codes no stage assigns, on either side of the peak-level and the
// geometric-bounds codes. A point carrying one comes from an upstream this
// build does not know; it gets the second attempt like a peak-level code.
constexpr std::uint8_t kUnassignedBeforePeakLevel = 10;
constexpr std::uint8_t kFirstUnassignedAfterBounds = 85;
constexpr std::uint8_t kLastUnassignedAfterBounds = 89;

// Results worth a second attempt with the other ramp as the anchor: the
// other side may hold a usable peak, a partner, or give a range inside the
// bounds. Results that depend only on the block (bandwidth, direction,
// azimuth, elevation, a stage's mark) would come out the same.
constexpr bool worth_second_attempt(std::uint8_t code) {
  namespace drop = kestin_dsp::drop;
  return code == kUnassignedBeforePeakLevel || drop::is_peak_level(code) || code == kDropTooFewInliers ||
         code == kDropNoPartner || code == kDropDopplerDisagreement || code == drop::kRangeZero ||
         code == drop::kRangeNegative || code == drop::kRangeBounds || code == drop::kDopplerBounds ||
         (code >= kFirstUnassignedAfterBounds && code <= kLastUnassignedAfterBounds);
}

// Peak-level codes are the ones peak processing decides from the raw peak;
// anything else on a processed peak was set by a pipeline stage
// (mark_all_dropped) and has to survive pairing.
bool is_stage_mark(std::uint8_t status) {
  return status != kestin_dsp::drop::kValid && !kestin_dsp::drop::is_peak_level(status);
}

// The header rules of twin pairing hold for the block's own ramps.
bool consistent_pair(const PeakPairBlock &block) {
  return block.raw_up && block.raw_down && kestin_dsp::pair_header_code(*block.raw_up, *block.raw_down) == 0;
}

// The rd_outlier tolerances as one in beat frequency: a range tolerance and
// a Doppler tolerance, each as the beat frequency it shifts, over the beat
// frequency of the reference range.
LinearTolerance beat_tolerance(const kestin_dsp::RdOutlierConfig &rd, float bandwidth_hz) {
  const auto beat_hz = [bandwidth_hz](float range_m, float doppler_mps) {
    return 2.0f * bandwidth_hz * range_m / kestin_dsp::kRangeScale +
           doppler_mps * kestin_dsp::kInverseHalfWavelength;
  };
  return {.min = beat_hz(rd.range_thresh_min_m, rd.doppler_thresh_min_mps),
          .max = beat_hz(rd.range_thresh_max_m, rd.doppler_thresh_max_mps),
          .reference = 2.0f * bandwidth_hz * rd.ref_range_m / kestin_dsp::kRangeScale};
}

// What every point of a channel of the centre block starts from: its place
// and its two peaks' levels, no pairing made yet.
kestin_dsp::PointInputs centre_point_inputs(const PeakPairBlock &centre, std::size_t channel) {
  return {.channel = channel,
          .azimuth_idx = centre.azimuth_idx,
          .elevation_idx = centre.elevation_idx,
          .combine_method = combine::kNone,
          .status = kestin_dsp::drop::kValid,
          .up = centre.up[channel].level(),
          .down = centre.down[channel].level()};
}

// The neighbours a mask holds. Counted by hand: without a population count
// instruction in the target, std::popcount is a library call.
std::uint64_t count_of(std::uint32_t mask) {
  mask -= (mask >> 1) & 0x55555555u;
  mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
  return (((mask + (mask >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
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

// A set of neighbours: bit i stands for neighbour i.
using NeighborMask = std::uint32_t;

// The neighbourhood as seen from one anchor ramp, per channel.
struct AnchorSide {
  std::array<float, kChannels> tol; // the beat tolerance around the centre's peak on this ramp
  // Neighbours whose peak on this ramp agrees with the centre's: the
  // anchor's inliers, and the neighbours whose pairs offer partners.
  std::array<NeighborMask, kChannels> near{};
  // Neighbours whose peak on the other ramp agrees, within this ramp's
  // tolerance, with the centre's own peak there: the partners that confirm
  // the own twin, and the neighbours that back it.
  std::array<NeighborMask, kChannels> twin_near{};
};

// Built by a constructor, not as an aggregate, so that only the masks are
// zeroed: the neighbour list and the tolerances are filled before use.
struct PeakCombiner::Decision {
  Decision(const PeakPairBlock &centre_block, bool consistent, const BlockGeometry &block_geometry,
           float bandwidth, const LinearTolerance &tolerance, bool usable)
      : centre(centre_block), centre_consistent(consistent), geometry(block_geometry),
        bandwidth_hz(bandwidth), beat_tol(tolerance), bandwidth_usable(usable) {}

  const PeakPairBlock &centre;
  bool centre_consistent;
  BlockGeometry geometry;
  float bandwidth_hz;       // possibly unusable; finalize_point rejects it
  LinearTolerance beat_tol; // the rd_outlier tolerances as beat frequencies
  bool bandwidth_usable;    // else finalize_point drops every point of the block for it
  std::size_t neighbor_count = 0;
  std::array<const Slot *, kMaxNeighbors> neighbors; // the first neighbor_count are set
  AnchorSide up;
  AnchorSide down;
  // Neighbours whose pair is consistent and gives a positive range (up peak
  // above down peak): whichever ramp anchors, their pair may offer a partner.
  std::array<NeighborMask, kChannels> positive{};
};

// One channel's neighbour frequencies, in neighbour order, for the cases
// the masks do not settle.
struct PeakCombiner::ChannelView {
  std::array<float, kMaxNeighbors> up_hz{};
  std::array<float, kMaxNeighbors> down_hz{};

  ChannelView(const Decision &d, std::size_t channel) {
    for (std::size_t i = 0; i < d.neighbor_count; ++i) {
      up_hz[i] = d.neighbors[i]->up_hz[channel];
      down_hz[i] = d.neighbors[i]->down_hz[channel];
    }
  }
};

enum class PeakCombiner::TwinVerdict : std::uint8_t {
  kConfirmed, // partners survive and all of them agree with the own twin
  kNoPartner, // no partner survives
  kUndecided, // a surviving partner disagrees: the median decides
};

struct PeakCombiner::Attempt {
  bool up_anchor;        // the up-ramp's peak anchors, else the down-ramp's
  std::uint64_t inliers; // neighbours whose peak on the anchor's ramp agrees with the anchor
  float tol;             // the beat tolerance around the anchor
};

// A partner candidate that survived: its frequency and its own pair's peak
// on the anchor's ramp.
struct PeakCombiner::Survivor {
  float freq_hz;
  float anchor_side_hz;
};

struct PeakCombiner::Partners {
  std::array<Survivor, kMaxNeighbors + 1> survivors;
  std::size_t count = 0;
};

// Every member is set here: the window holds a slot per ramp pair, and
// value-initialising one first would write it twice.
PeakCombiner::Slot::Slot(PeakPairBlock &&arrived)
    : block(std::move(arrived)), consistent(consistent_pair(block)) {
  for (std::size_t c = 0; c < kChannels; ++c) {
    up_hz[c] = block.up[c].usable() ? block.up[c].freq_hz : kNaN;
    down_hz[c] = block.down[c].usable() ? block.down[c].freq_hz : kNaN;
  }
}

PeakCombiner::PeakCombiner(const kestin_dsp::PeakCombineConfig &peak_combine,
                           const kestin_dsp::RdOutlierConfig &rd_outlier)
    : beat_thresh_hz_(peak_combine.beat_thresh_hz), cluster_min_size_(peak_combine.cluster_min_size),
      twin_only_(peak_combine.twin_only), beat_outlier_removal_(peak_combine.beat_outlier_removal),
      doppler_consensus_(peak_combine.doppler_consensus),
      snr_pre_threshold_enabled_(peak_combine.snr_pre_threshold_enabled),
      snr_pre_threshold_max_db_(peak_combine.snr_pre_threshold_max_db),
      snr_pre_threshold_min_db_(peak_combine.snr_pre_threshold_min_db),
      snr_pre_threshold_slope_db_per_hz_(peak_combine.snr_pre_threshold_slope_db_per_hz),
      rd_outlier_(rd_outlier) {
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
              twin_only_, beat_outlier_removal_, cluster_min_size_, rd_outlier_.range_thresh_min_m,
              rd_outlier_.range_thresh_max_m, rd_outlier_.doppler_thresh_min_mps,
              rd_outlier_.doppler_thresh_max_mps, rd_outlier_.ref_range_m, beat_thresh, snr);
  if (doppler_consensus_) {
    OSTREL_INFO(kLog, "PeakCombiner: doppler_consensus=true (a borrowed Doppler the anchor's neighbourhood "
                      "disagrees on is dropped)");
  }
}

void PeakCombiner::process(PointsStreamMessage &&message, const kestin_dsp::DspParams &params,
                           const ostrel_types::SensorState &state, const kestin_dsp::MirrorVelocityLut &lut,
                           const kestin_dsp::DopplerCalibrationPair &pair, StageOutput &out) {
  const Context ctx{params, state, lut, pair};
  const auto decide = [&](const Slot &centre) { decide_block(centre, ctx, out); };
  if (auto *block = std::get_if<PeakPairBlock>(&message)) {
    if (const Slot *centre = window_.push(std::optional<Slot>(std::in_place, std::move(*block))))
      decide(*centre);
  } else if (std::holds_alternative<PointsBlock>(message)) {
    out.emplace_back(std::move(message));
  } else if (const auto *gap = std::get_if<Gap>(&message)) {
    // Decide every waiting block with what is known, then move the old
    // blocks on by the lost positions so they sit where they would have.
    window_.flush(decide);
    window_.skip(std::min<std::size_t>(gap->pairs, kWindowLength));
    out.emplace_back(*gap);
  } else if (const auto *end = std::get_if<EndOfFrame>(&message)) {
    window_.finish_frame(decide);
    out.emplace_back(*end);
  }
}

void PeakCombiner::decide_block(const Slot &slot, const Context &ctx, StageOutput &out) const {
  const PeakPairBlock &centre = slot.block;
  // Built in place: the output list keeps its first messages inline.
  auto &block = std::get<PointsBlock>(out.emplace_back(std::in_place_type<PointsBlock>));
  block.timestamp_secs = centre.timestamp_secs;
  block.timestamp_nanos = centre.timestamp_nanos;
  block.ramp_count = centre.ramp_count;
  block.scan_direction = centre.scan_direction;
  if (twin_only_) {
    decide_twin_only(centre, ctx, block);
  } else {
    decide_neighborhood(slot, ctx, block);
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
    kestin_dsp::PointInputs in = centre_point_inputs(centre, c);
    in.status = up.usable() ? down.status : up.status;
    block.points[c] = kestin_dsp::finalize_point(in, geometry, ctx.params, ctx.state);
  }
}

float PeakCombiner::tolerance(const Decision &d, float freq_hz) const {
  if (beat_thresh_hz_) return *beat_thresh_hz_;
  return d.beat_tol.at(std::fabs(freq_hz));
}

void PeakCombiner::decide_neighborhood(const Slot &slot, const Context &ctx, PointsBlock &block) const {
  const PeakPairBlock &centre = slot.block;
  const float b =
      ctx.params.bandwidth_hz ? *ctx.params.bandwidth_hz : ctx.state.calibration.chirp_bandwidth_hz;
  Decision d(centre, slot.consistent, BlockGeometry::create(centre, ctx.params, ctx.state, ctx.lut, ctx.pair),
             b, beat_tolerance(rd_outlier_, b),
             kestin_dsp::effective_bandwidth(ctx.params, ctx.state).has_value());
  // The centre's own frequencies side by side, so that each neighbour is
  // compared with all eight channels at once.
  std::array<float, kChannels> own_up{};
  std::array<float, kChannels> own_down{};
  for (std::size_t c = 0; c < kChannels; ++c) {
    own_up[c] = centre.up[c].freq_hz;
    own_down[c] = centre.down[c].freq_hz;
  }
  for (std::size_t c = 0; c < kChannels; ++c) {
    d.up.tol[c] = tolerance(d, own_up[c]);
    d.down.tol[c] = tolerance(d, own_down[c]);
  }

  // Each neighbour is compared with all eight channels at once.
  const auto gathered = window_.neighbors(kNeighborSlots, [&](const Slot &n) {
    if (std::abs(static_cast<int>(n.block.azimuth_idx) - static_cast<int>(centre.azimuth_idx)) > 1) return;
    if (std::abs(static_cast<int>(n.block.elevation_idx) - static_cast<int>(centre.elevation_idx)) > 4)
      return;
    const std::size_t i = d.neighbor_count++;
    d.neighbors[i] = &n;
    const NeighborMask bit = NeighborMask{1} << i;
    const NeighborMask consistent = n.consistent ? bit : NeighborMask{0};
    for (std::size_t c = 0; c < kChannels; ++c) {
      const float up = n.up_hz[c];
      const float down = n.down_hz[c];
      d.up.near[c] |= std::fabs(own_up[c] - up) <= d.up.tol[c] ? bit : NeighborMask{0};
      d.up.twin_near[c] |= std::fabs(own_down[c] - down) <= d.up.tol[c] ? bit : NeighborMask{0};
      d.down.near[c] |= std::fabs(own_down[c] - down) <= d.down.tol[c] ? bit : NeighborMask{0};
      d.down.twin_near[c] |= std::fabs(own_up[c] - up) <= d.down.tol[c] ? bit : NeighborMask{0};
      d.positive[c] |= up > down ? consistent : NeighborMask{0};
    }
  });
  if (!gathered) OSTREL_ERROR(kLog, "PeakCombiner neighbour look-up failed: {}", gathered.error());

  for (std::size_t c = 0; c < kChannels; ++c) {
    const std::uint64_t n_up = centre.up[c].usable() ? count_of(d.up.near[c]) : 0;
    const std::uint64_t n_down = centre.down[c].usable() ? count_of(d.down.near[c]) : 0;

    // The ramp whose peak more neighbours agree with anchors the first
    // attempt; a tie goes to the down-ramp.
    const Attempt up{.up_anchor = true, .inliers = n_up, .tol = d.up.tol[c]};
    const Attempt down{.up_anchor = false, .inliers = n_down, .tol = d.down.tol[c]};
    const bool up_first = n_up > n_down;
    const Attempt &first = up_first ? up : down;
    const Attempt &other = up_first ? down : up;
    // A first attempt that fails before looking for partners gives a point
    // dropped with that code (finalize_point keeps it unless the bandwidth
    // is unusable); when the code is worth a second attempt, the second
    // attempt's point replaces it, so it need not be made.
    const std::uint8_t early = early_failure(d, c, first);
    if (early != kestin_dsp::drop::kValid && d.bandwidth_usable && early != kDropDopplerDisagreement &&
        worth_second_attempt(early)) {
      block.points[c] = try_orientation(d, c, other, ctx);
      continue;
    }
    PointDataV1 &point = block.points[c];
    point = try_orientation(d, c, first, ctx);
    if (worth_second_attempt(point.drop_reason)) {
      const PointDataV1 second = try_orientation(d, c, other, ctx);
      // A point dropped for a borrowed Doppler its neighbourhood disagrees
      // on keeps that code unless the other ramp's anchor makes a valid
      // point: it says what was there and why it went.
      if (point.drop_reason != kDropDopplerDisagreement || second.is_valid()) point = second;
    }
  }
}

PointDataV1 PeakCombiner::failed_point(const Decision &d, std::size_t channel, std::uint8_t status,
                                       const Context &ctx) const {
  kestin_dsp::PointInputs in = centre_point_inputs(d.centre, channel);
  in.status = status;
  return kestin_dsp::finalize_point(in, d.geometry, ctx.params, ctx.state);
}

std::uint64_t PeakCombiner::min_inliers() const { return beat_outlier_removal_ ? cluster_min_size_ : 0; }

std::uint8_t PeakCombiner::early_failure(const Decision &d, std::size_t channel,
                                         const Attempt &attempt) const {
  const ProcessedPeak &anchor = attempt.up_anchor ? d.centre.up[channel] : d.centre.down[channel];
  if (!anchor.usable()) return anchor.status;
  if (attempt.inliers < min_inliers()) return kDropTooFewInliers;
  return kestin_dsp::drop::kValid;
}

PointDataV1 PeakCombiner::try_orientation(const Decision &d, std::size_t channel, const Attempt &attempt,
                                          const Context &ctx) const {
  const ProcessedPeak &anchor = attempt.up_anchor ? d.centre.up[channel] : d.centre.down[channel];
  const ProcessedPeak &own = attempt.up_anchor ? d.centre.down[channel] : d.centre.up[channel];
  if (const std::uint8_t early = early_failure(d, channel, attempt); early != kestin_dsp::drop::kValid)
    return failed_point(d, channel, early, ctx);

  // The block's own twin is the point when the neighbourhood's median
  // partner confirms it. A block whose two ramps do not belong together has
  // no twin to confirm.
  const bool twin_possible = d.centre_consistent && own.usable();
  // On a surface every partner agrees with the own twin, and then so does
  // the median, whichever it is: no need to find it, nor even every
  // partner.
  if (twin_possible) {
    switch (twin_verdict(d, channel, attempt)) {
    case TwinVerdict::kConfirmed: return own_twin_point(d, channel, ctx);
    case TwinVerdict::kNoPartner: return failed_point(d, channel, kDropNoPartner, ctx);
    case TwinVerdict::kUndecided: break;
    }
  }

  const ChannelView view(d, channel);
  const Partners partners = gather_partners(d, view, channel, attempt);
  if (partners.count == 0) return failed_point(d, channel, kDropNoPartner, ctx);
  const auto confirms_twin = [&](const Survivor &s) {
    return std::fabs(own.freq_hz - s.freq_hz) <= attempt.tol;
  };
  const Survivor &chosen = median_partner(partners);
  if (twin_possible && confirms_twin(chosen)) return own_twin_point(d, channel, ctx);
  // At an object's outline the anchor's neighbourhood can span two
  // surfaces whose peaks on the anchor's ramp happen to agree; the median
  // partner may then be the other surface's, and with its Doppler goes the
  // range. The anchor's own twin speaks for its surface even when no
  // neighbour backs its partner: at an outline the anchor's surface may
  // have no other pixel nearby.
  std::uint8_t status = kestin_dsp::drop::kValid;
  if (doppler_consensus_) {
    const bool own_positive = attempt.up_anchor ? anchor.freq_hz > own.freq_hz : own.freq_hz > anchor.freq_hz;
    const std::optional<Survivor> own_pair =
        twin_possible && own_positive ? std::optional<Survivor>({own.freq_hz, anchor.freq_hz}) : std::nullopt;
    if (!doppler_agrees(d, partners, own_pair, chosen, anchor.freq_hz)) status = kDropDopplerDisagreement;
  }
  return borrowed_doppler_point(d, channel, attempt.up_anchor, chosen, status, ctx);
}

// The partners gather_partners would find, judged from the masks: the own
// twin survives when its pair gives a positive range and enough neighbours
// back it (those are the ones that confirm it), a neighbour's partner
// confirms the twin when its bit is in twin_near. Only partners that
// disagree with the twin, and, when the twin itself does not survive, the
// agreeing ones until one survives, need their backing counted.
PeakCombiner::TwinVerdict PeakCombiner::twin_verdict(const Decision &d, std::size_t channel,
                                                     const Attempt &attempt) const {
  const bool up_anchor = attempt.up_anchor;
  const float tol = attempt.tol;
  const ProcessedPeak &anchor = up_anchor ? d.centre.up[channel] : d.centre.down[channel];
  const ProcessedPeak &own = up_anchor ? d.centre.down[channel] : d.centre.up[channel];
  const AnchorSide &side = up_anchor ? d.up : d.down;
  const NeighborMask twin_near = side.twin_near[channel];
  const NeighborMask candidates = side.near[channel] & d.positive[channel];
  const std::uint64_t needed = min_inliers();

  const bool own_positive = up_anchor ? anchor.freq_hz > own.freq_hz : own.freq_hz > anchor.freq_hz;
  bool any_survivor = own_positive && (needed == 0 || count_of(twin_near) >= needed);
  // The own twin, as a partner, confirms itself unless the tolerance is
  // NaN; then nothing confirms it and the median decides, as it would have.
  if (any_survivor && !(std::fabs(own.freq_hz - own.freq_hz) <= tol)) return TwinVerdict::kUndecided;

  const NeighborMask disagreeing = candidates & ~twin_near;
  const NeighborMask agreeing = any_survivor ? NeighborMask{0} : candidates & twin_near;
  if (disagreeing != 0 || agreeing != 0) {
    const ChannelView view(d, channel);
    const std::array<float, kMaxNeighbors> &other_hz = up_anchor ? view.down_hz : view.up_hz;
    for (NeighborMask m = disagreeing; m != 0; m &= m - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      if (backed(d, other_hz, other_hz[i], i, tol)) return TwinVerdict::kUndecided;
    }
    for (NeighborMask m = agreeing; m != 0 && !any_survivor; m &= m - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      any_survivor = backed(d, other_hz, other_hz[i], i, tol);
    }
  }
  return any_survivor ? TwinVerdict::kConfirmed : TwinVerdict::kNoPartner;
}

bool PeakCombiner::doppler_agrees(const Decision &d, const Partners &partners,
                                  const std::optional<Survivor> &own_pair, const Survivor &chosen,
                                  float anchor_hz) const {
  // The rd_outlier Doppler tolerance, grown over beat frequency like the
  // beat tolerance.
  const LinearTolerance doppler_tol{.min = rd_outlier_.doppler_thresh_min_mps,
                                    .max = rd_outlier_.doppler_thresh_max_mps,
                                    .reference = d.beat_tol.reference};
  const float tol = doppler_tol.at(std::fabs(anchor_hz));
  const float doppler = survivor_doppler_mps(chosen);
  const auto agrees = [&](const Survivor &s) { return std::fabs(survivor_doppler_mps(s) - doppler) <= tol; };
  if (own_pair && !agrees(*own_pair)) return false;
  for (std::size_t k = 0; k < partners.count; ++k) {
    if (!agrees(partners.survivors[k])) return false;
  }
  return true;
}

// Partner candidates, in order: the block's own twin, then the other-ramp
// peaks of the neighbours whose anchor-ramp peak agrees with the anchor. A
// candidate survives when its pair is well formed and gives a positive
// range, and, with outlier removal on, when enough other neighbours saw a
// peak near it on its ramp.
PeakCombiner::Partners PeakCombiner::gather_partners(const Decision &d, const ChannelView &view,
                                                     std::size_t channel, const Attempt &attempt) const {
  const bool up_anchor = attempt.up_anchor;
  const float tol = attempt.tol;
  const ProcessedPeak &anchor = up_anchor ? d.centre.up[channel] : d.centre.down[channel];
  const ProcessedPeak &own = up_anchor ? d.centre.down[channel] : d.centre.up[channel];
  // The neighbours' peaks on the anchor's ramp and on the other one.
  const std::array<float, kMaxNeighbors> &near_hz = up_anchor ? view.up_hz : view.down_hz;
  const std::array<float, kMaxNeighbors> &other_hz = up_anchor ? view.down_hz : view.up_hz;

  const auto positive_range = [up_anchor](float anchor_side_hz, float partner_hz) {
    return up_anchor ? anchor_side_hz > partner_hz : partner_hz > anchor_side_hz;
  };
  Partners partners;
  if (own.usable() && d.centre_consistent && positive_range(anchor.freq_hz, own.freq_hz) &&
      backed(d, other_hz, own.freq_hz, kMaxNeighbors, tol))
    partners.survivors[partners.count++] = {own.freq_hz, anchor.freq_hz};
  for (std::size_t i = 0; i < d.neighbor_count; ++i) {
    const float near = near_hz[i];
    const float partner = other_hz[i];
    // An unusable peak is NaN here and fails every comparison, on either
    // ramp.
    if (!(std::fabs(anchor.freq_hz - near) <= tol)) continue;
    if (d.neighbors[i]->consistent && positive_range(near, partner) && backed(d, other_hz, partner, i, tol))
      partners.survivors[partners.count++] = {partner, near};
  }
  return partners;
}

bool PeakCombiner::backed(const Decision &d, const std::array<float, kMaxNeighbors> &other_hz,
                          float partner_hz, std::size_t own_block, float tol) const {
  const std::uint64_t needed = min_inliers();
  if (needed == 0) return true;
  std::uint64_t support = 0;
  for (std::size_t i = 0; i < d.neighbor_count; ++i) {
    if (i == own_block || !(std::fabs(partner_hz - other_hz[i]) <= tol)) continue;
    if (++support >= needed) return true;
  }
  return false;
}

// The median partner in frequency order, equal frequencies in candidate
// order (so the own twin and the nearest neighbours come first). Found by
// rank rather than by sorting: the frequencies arrive in no particular
// order, and a sort's data-dependent branches cost more than counting.
const PeakCombiner::Survivor &PeakCombiner::median_partner(const Partners &partners) {
  const std::size_t count = partners.count;
  const auto &survivors = partners.survivors;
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
  if (count % 2 != 0) return *upper;
  // Of the two middle partners the one whose own pair is slower: a
  // stationary scene is the likelier explanation.
  return std::fabs(survivor_doppler_mps(*upper)) < std::fabs(survivor_doppler_mps(*lower)) ? *upper : *lower;
}

float PeakCombiner::survivor_doppler_mps(const Survivor &s) {
  return pair_doppler_mps(s.anchor_side_hz, s.freq_hz);
}

PointDataV1 PeakCombiner::own_twin_point(const Decision &d, std::size_t channel, const Context &ctx) const {
  const ProcessedPeak &up = d.centre.up[channel];
  const ProcessedPeak &down = d.centre.down[channel];
  kestin_dsp::PointInputs in = centre_point_inputs(d.centre, channel);
  in.combine_method = beat_outlier_removal_ ? combine::kConfirmedTwinFiltered : combine::kConfirmedTwin;
  in.range_m = kestin_dsp::beat_range_m(up.freq_hz, down.freq_hz, d.bandwidth_hz);
  in.doppler_mps = kestin_dsp::beat_doppler_mps(up.freq_hz, down.freq_hz);
  return kestin_dsp::finalize_point(in, d.geometry, ctx.params, ctx.state);
}

// The anchor alone, with the chosen partner's pair supplying the Doppler
// part of its beat frequency.
PointDataV1 PeakCombiner::borrowed_doppler_point(const Decision &d, std::size_t channel, bool up_anchor,
                                                 const Survivor &chosen, std::uint8_t status,
                                                 const Context &ctx) const {
  const ProcessedPeak &anchor = up_anchor ? d.centre.up[channel] : d.centre.down[channel];
  const float doppler = survivor_doppler_mps(chosen);
  const float doppler_beat = doppler * kestin_dsp::kInverseHalfWavelength;
  const float range_beat = up_anchor ? anchor.freq_hz - doppler_beat : doppler_beat - anchor.freq_hz;
  const float range = range_beat * kestin_dsp::kRangeScale / (2.0f * d.bandwidth_hz);
  kestin_dsp::PointInputs in = centre_point_inputs(d.centre, channel);
  in.combine_method = std::fabs(anchor.freq_hz) > kHighBeatHz ? combine::kNeighborDopplerHighBeat
                                                              : combine::kNeighborDopplerLowBeat;
  in.up = in.down = anchor.level(); // the anchor stands for both ramps in the SNR
  in.status = status;
  in.range_m = range;
  in.doppler_mps = doppler;
  return kestin_dsp::finalize_point(in, d.geometry, ctx.params, ctx.state);
}

} // namespace kestin_pipeline
