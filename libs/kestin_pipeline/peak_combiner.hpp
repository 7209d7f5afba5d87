#pragma once
// The second pipeline stage: turns each ramp-pair block into the eight
// points of its channels.
//
// In a noisy return the two peaks of one ramp pair do not always belong
// together, so a channel's point is not simply its own up/down twin. A peak
// is trusted when enough spatially neighbouring blocks saw a peak at nearly
// the same beat frequency on the same ramp (beat outlier removal); its
// partner on the other ramp is the median of the partners the trusted
// neighbourhood offers. When the block's own twin agrees with that median
// the twin is the point; otherwise the trusted peak is combined with the
// Doppler of the chosen neighbour's pair. With `twin_only` set all of this
// is skipped and each block's twins are paired directly.
//
// A block is decided when it reaches the centre of a 37-slot window, that is
// 18 blocks after it arrived, so that its later neighbours are known too.
// Gaps and frame ends flush the window: blocks of one frame are never
// neighbours of the next frame's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_dsp/dsp_config.hpp"
#include "kestin_dsp/mirror_velocity.hpp"
#include "kestin_dsp/peak_processing.hpp"
#include "kestin_dsp/point_generation.hpp"
#include "kestin_pipeline/linear_tolerance.hpp"
#include "kestin_pipeline/points_stream.hpp"
#include "kestin_pipeline/sliding_window_buffer.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_pipeline {

// How a point's two frequencies were chosen (its combine_method column).
namespace combine {
inline constexpr std::uint8_t kNone = 0;                        // no pairing made
inline constexpr std::uint8_t kTwin = kestin_dsp::kCombineTwin; // 10: plain twin pairing
inline constexpr std::uint8_t kConfirmedTwinFiltered = 11;      // own twin, beat outlier removal on
inline constexpr std::uint8_t kConfirmedTwin = 12;              // own twin, beat outlier removal off
inline constexpr std::uint8_t kNeighborDopplerHighBeat = 13;    // anchor above 5 MHz + neighbour Doppler
inline constexpr std::uint8_t kNeighborDopplerLowBeat = 14;     // anchor at or below 5 MHz
} // namespace combine

// Drop reasons the combiner decides.
inline constexpr std::uint8_t kDropTooFewInliers = kestin_dsp::drop::kTooFewInliers;
inline constexpr std::uint8_t kDropNoPartner = kestin_dsp::drop::kNoPartner;
inline constexpr std::uint8_t kDropDopplerDisagreement = kestin_dsp::drop::kDopplerDisagreement;

class PeakCombiner {
public:
  // Logs its settings. Expects validated configurations.
  PeakCombiner(const kestin_dsp::PeakCombineConfig &peak_combine,
               const kestin_dsp::RdOutlierConfig &rd_outlier);
  PeakCombiner(const PeakCombiner &) = delete;
  PeakCombiner &operator=(const PeakCombiner &) = delete;

  // One stage message. A ramp-pair block enters the window and the block
  // reaching the centre comes out as points; point blocks pass through; a
  // gap or a frame end comes out after the blocks its flush decided.
  // `params`, `state`, `lut` and `pair` are those in force for this block.
  void process(PointsStreamMessage &&message, const kestin_dsp::DspParams &params,
               const ostrel_types::SensorState &state, const kestin_dsp::MirrorVelocityLut &lut,
               const kestin_dsp::DopplerCalibrationPair &pair, StageOutput &out);

private:
  struct Context;  // what the decision of one centre block reads
  struct Decision; // what all channels of one centre block share

  // A block in the window with what its neighbours read of it, worked out
  // once when it arrives rather than each of the up to fourteen times it is
  // a neighbour.
  struct Slot {
    explicit Slot(kestin_dsp::PeakPairBlock &&arrived);

    kestin_dsp::PeakPairBlock block;
    // Whether its two ramps form a pair its peaks may be partners from.
    bool consistent;
    // Its peak frequencies by channel, NaN where the peak is not usable so
    // that every tolerance test against it fails.
    std::array<float, kestin_dsp::kChannels> up_hz;
    std::array<float, kestin_dsp::kChannels> down_hz;
  };

  // Decides the block that reached the centre, appending its points to
  // `out`.
  void decide_block(const Slot &centre, const Context &ctx, StageOutput &out) const;
  void decide_twin_only(const kestin_dsp::PeakPairBlock &centre, const Context &ctx,
                        PointsBlock &block) const;
  void decide_neighborhood(const Slot &centre, const Context &ctx, PointsBlock &block) const;
  struct Attempt;     // one orientation: which ramp's peak anchors, its inliers and tolerance
  struct Survivor;    // a partner candidate that survived
  struct Partners;    // the survivors of one attempt, in candidate order
  struct ChannelView; // one channel's neighbour frequencies, in neighbour order
  enum class TwinVerdict : std::uint8_t;

  // One attempt at a channel's point with the up-ramp or the down-ramp
  // peak as the anchor.
  [[nodiscard]] ostrel_types::PointDataV1 try_orientation(const Decision &d, std::size_t channel,
                                                          const Attempt &attempt, const Context &ctx) const;
  // The code an attempt fails with before looking for partners, kValid when
  // it gets that far.
  [[nodiscard]] std::uint8_t early_failure(const Decision &d, std::size_t channel,
                                           const Attempt &attempt) const;
  // Whether the block's own twin is the point of an attempt, from the
  // neighbourhood's masks alone where they tell.
  [[nodiscard]] TwinVerdict twin_verdict(const Decision &d, std::size_t channel,
                                         const Attempt &attempt) const;
  [[nodiscard]] Partners gather_partners(const Decision &d, const ChannelView &view, std::size_t channel,
                                         const Attempt &attempt) const;
  // Whether enough neighbours other than `own_block` saw a peak near
  // `partner_hz` on the partner's ramp.
  [[nodiscard]] bool backed(const Decision &d, const std::array<float, kMaxNeighbors> &other_hz,
                            float partner_hz, std::size_t own_block, float tol) const;
  [[nodiscard]] static const Survivor &median_partner(const Partners &partners);
  [[nodiscard]] static float survivor_doppler_mps(const Survivor &s);
  // The block's own twin, confirmed by its neighbourhood.
  [[nodiscard]] ostrel_types::PointDataV1 own_twin_point(const Decision &d, std::size_t channel,
                                                         const Context &ctx) const;
  [[nodiscard]] ostrel_types::PointDataV1 borrowed_doppler_point(const Decision &d, std::size_t channel,
                                                                 bool up_anchor, const Survivor &chosen,
                                                                 std::uint8_t status,
                                                                 const Context &ctx) const;
  // Whether the anchor's own pair (when it has one) and every partner
  // offered agree with the chosen partner's Doppler.
  [[nodiscard]] bool doppler_agrees(const Decision &d, const Partners &partners,
                                    const std::optional<Survivor> &own_pair, const Survivor &chosen,
                                    float anchor_hz) const;
  // The inliers an anchor needs: none without beat outlier removal.
  [[nodiscard]] std::uint64_t min_inliers() const;
  [[nodiscard]] ostrel_types::PointDataV1 failed_point(const Decision &d, std::size_t channel,
                                                       std::uint8_t status, const Context &ctx) const;
  // The beat-frequency inlier tolerance around a peak at `freq_hz`.
  [[nodiscard]] float tolerance(const Decision &d, float freq_hz) const;

  CentredWindow<Slot> window_;

  std::optional<float> beat_thresh_hz_;
  std::uint64_t cluster_min_size_;
  bool twin_only_;
  bool beat_outlier_removal_;
  bool doppler_consensus_;
  bool snr_pre_threshold_enabled_;
  float snr_pre_threshold_max_db_;
  float snr_pre_threshold_min_db_;
  float snr_pre_threshold_slope_db_per_hz_;
  kestin_dsp::RdOutlierConfig rd_outlier_;
};

} // namespace kestin_pipeline
