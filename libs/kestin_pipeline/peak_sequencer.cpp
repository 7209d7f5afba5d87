#include "kestin_pipeline/peak_sequencer.hpp"

#include <algorithm>
#include <limits>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_pipeline {

using kestin_dsp::PeaksMessage;
using kestin_interface_contract::SdlState;
using ostrel_types::SensorState;

namespace {

constexpr std::string_view kLog = "kestin_pipeline::peak_sequencer";

// The last ramp count of a frame, when the window is usable.
std::optional<std::uint16_t> max_ramp_count(std::uint32_t peaks_per_frame) {
  if (peaks_per_frame < 2 || peaks_per_frame > 65536) return std::nullopt;
  return static_cast<std::uint16_t>(peaks_per_frame - 1);
}

bool is_static_line(const SensorState &state) {
  return state.sdl.frame_rate_fps == 900.0f && state.sdl.hfov_deg == 0.0f;
}

std::uint16_t saturating_add(std::uint16_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 0xFFFF));
}

} // namespace

PeakSequencer::~PeakSequencer() {
  OSTREL_INFO(kLog, "PeakSequencer shutting down");
  drops_report().log_summary();
}

PeakSequencerDropsReport PeakSequencer::drops_report() const {
  PeakSequencerDropsReport r;
  r.received_ramps = received_ramps_;
  r.dropped_ramps = dropped_ramps_;
  r.duplicate_ramps = duplicate_ramps_;
  r.liveness_repeats = liveness_repeats_;
  r.reconfig_discarded = reconfig_discarded_;
  const std::uint64_t total = received_ramps_ + dropped_ramps_;
  r.drop_ratio = total == 0
                     ? 0.0f
                     : static_cast<float>(static_cast<double>(dropped_ramps_) / static_cast<double>(total));
  return r;
}

void PeakSequencerDropsReport::log_summary() const {
  OSTREL_INFO(kLog, "Total received ramps: {}", received_ramps);
  if (dropped_ramps > 0) {
    OSTREL_WARN(kLog, "Dropped ramps detected: {} / {} [{:.9f}%]", dropped_ramps,
                dropped_ramps + received_ramps, drop_ratio * 100.0f);
  } else {
    OSTREL_INFO(kLog, "No dropped ramps detected");
  }
  if (duplicate_ramps > 0) {
    OSTREL_WARN(kLog, "Duplicate ramps: {}", duplicate_ramps);
  } else {
    OSTREL_INFO(kLog, "No duplicate ramps");
  }
  if (liveness_repeats > 0)
    OSTREL_INFO(kLog, "Ramp repeats from liveness heartbeats (benign): {}", liveness_repeats);
  if (reconfig_discarded > 0)
    OSTREL_INFO(kLog, "Ramps discarded during SDL reconfig: {}", reconfig_discarded);
}

void PeakSequencer::process(const kestin_receiver::ReceiverMessage &message, const SensorState &state,
                            const kestin_dsp::SnrPreThreshold &snr, StageOutput &out) {
  if (const auto *peaks = std::get_if<PeaksMessage>(&message)) {
    on_peaks(*peaks, state, snr, out);
  } else {
    on_heartbeat(state, out);
  }
}

void PeakSequencer::emit_end_of_frame(StageOutput &out) {
  out.emplace_back(EndOfFrame{frame_index_, frame_drops_});
  frame_index_ += 1;
  frame_drops_ = 0;
  pending_up_.reset();
}

void PeakSequencer::arm_reconfig(std::uint16_t target, std::uint64_t limit) {
  reconfig_mode_ = ReconfigMode::Armed;
  reconfig_target_max_ = target;
  reconfig_highest_ = 0;
  reconfig_count_ = 0;
  reconfig_limit_ = limit;
}

void PeakSequencer::reconfigure(std::optional<std::uint16_t> new_max, StageOutput &out) {
  if (!eof_at_max_ && have_last_ramp_) {
    out.emplace_back(EndOfFrame{frame_index_, frame_drops_});
    frame_index_ += 1;
    frame_drops_ = 0;
  }
  have_last_ramp_ = false;
  pending_up_.reset();
  accounting_suspended_ = false;
  if (new_max) {
    const std::optional<std::uint16_t> old = max_known_ ? std::optional(reported_max_) : std::nullopt;
    OSTREL_INFO(kLog, "SDL reconfig: max ramp count {} -> {}; discarding ramps until the stream conforms",
                ostrel_support::debug_optional(old), *new_max);
    const std::uint64_t larger = old ? std::max(*old, *new_max) : *new_max;
    arm_reconfig(*new_max, 8 * larger + 8);
    max_known_ = true;
    reported_max_ = *new_max;
  } else {
    reconfig_mode_ = ReconfigMode::Inactive;
    max_known_ = false;
  }
}

void PeakSequencer::resync(std::uint64_t frame) {
  have_last_ramp_ = false;
  pending_up_.reset();
  frame_index_ = static_cast<std::uint32_t>(frame);
  frame_drops_ = 0;
}

void PeakSequencer::on_heartbeat(const SensorState &state, StageOutput &out) {
  const std::uint64_t frame = state.counters.total_frame_count;
  const SdlState sdl_state = state.sdl.device_state;
  const bool streaming = sdl_state == SdlState::PointCloud;
  const std::uint32_t since = peaks_since_hb_;

  // 1-2. The ramp window, and a reconfiguration when it changed.
  if (const auto m = max_ramp_count(state.peaks_per_frame)) {
    if (started_ && (!max_known_ || reported_max_ != *m)) {
      reconfigure(*m, out);
    } else {
      max_known_ = true;
      reported_max_ = *m;
    }
  } else if (started_ && max_known_) {
    reconfigure(std::nullopt, out);
  } else {
    max_known_ = false;
  }

  auto log_heartbeat = [&] {
    OSTREL_DEBUG(kLog, "Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}", frame,
                 state.counters.total_ramp_count, state.counters.total_drops_count,
                 state.dsp_header.frame_start_toggle);
  };

  // 3. A heartbeat with (almost) no ramps since the last one while the
  // sensor claims to stream.
  bool skip_to_counter_check = false;
  if (started_ && since <= 1 && streaming && !idle_logged_) {
    OSTREL_INFO(kLog, "Stream idle while SDL state reads PointCloud (SDL transition or stall)");
    idle_logged_ = true;
    peaks_since_hb_ = 0;
    skip_to_counter_check = true;
  } else {
    peaks_since_hb_ = 0;
    idle_logged_ = since < 2;
  }

  // 4. The first heartbeat starts everything.
  if (!started_ && !skip_to_counter_check) {
    OSTREL_INFO(kLog, "Received first heartbeat - starting point processing");
    frame_index_ = static_cast<std::uint32_t>(frame);
    was_streaming_ = streaming;
    started_ = true;
    last_hb_frame_ = frame;
    log_heartbeat();
    return;
  }

  // 5. The frame counter against the previous heartbeat.
  const std::uint64_t previous = last_hb_frame_;
  repeated_hb_ = frame == previous;
  if (frame == previous) {
    OSTREL_DEBUG(kLog, "Repeated heartbeat for frame {} in {} (liveness re-emission)", frame, sdl_state);
    return;
  }
  if (frame < previous) {
    OSTREL_WARN(kLog, "Heartbeat went backwards. Resyncing frame_index {} -> {}", frame_index_, frame);
    frame_index_ = static_cast<std::uint32_t>(frame);
    last_hb_frame_ = frame;
    was_streaming_ = false;
    have_last_ramp_ = false;
    pending_up_.reset();
    frame_drops_ = 0;
    return;
  }
  if (frame > previous + 1) {
    OSTREL_WARN(kLog, "Missed {} heartbeat(s): expected frame {}, got {}", frame - previous - 1, previous + 1,
                frame);
  }
  if (streaming) {
    if (was_streaming_ && since > 1 && reconfig_mode_ == ReconfigMode::Inactive) {
      if (frame_index_ != static_cast<std::uint32_t>(frame)) {
        OSTREL_WARN(kLog, "Frame count mismatch in latest heartbeat: frame_index={}, hb_frame={}",
                    frame_index_, frame);
      }
    } else {
      resync(frame);
    }
  } else {
    resync(frame);
  }
  // The heartbeat's state is the baseline for the next one.
  was_streaming_ = streaming;
  last_hb_frame_ = frame;
  started_ = true;
  log_heartbeat();
}

bool PeakSequencer::handle_reconfig_ramp(std::uint16_t ramp) {
  if (reconfig_mode_ == ReconfigMode::Inactive) return false;
  if (reconfig_mode_ == ReconfigMode::Discarding && ramp < reconfig_last_ramp_ &&
      reconfig_last_ramp_ == reconfig_target_max_) {
    OSTREL_INFO(kLog, "SDL reconfig complete: discarded {} ramps waiting for max ramp count {}",
                reconfig_count_, reconfig_target_max_);
    reconfig_mode_ = ReconfigMode::Inactive;
    return false;
  }
  reconfig_mode_ = ReconfigMode::Discarding;
  reconfig_last_ramp_ = ramp;
  reconfig_count_ += 1;
  reconfig_highest_ = std::max(reconfig_highest_, ramp);
  if (reconfig_count_ >= reconfig_limit_) {
    OSTREL_WARN(
        kLog,
        "SDL reconfig gave up after {} ramps: no frame ended at the reported max ramp count {} (highest ramp "
        "seen: {}) - the reported window disagrees with the stream; pairing resumes without ramp accounting "
        "until the window changes",
        reconfig_count_, reconfig_target_max_, reconfig_highest_);
    reconfig_mode_ = ReconfigMode::Inactive;
    accounting_suspended_ = true;
  }
  reconfig_discarded_ += 1;
  return true;
}

void PeakSequencer::emit_block(const std::optional<PeaksMessage> &up, const std::optional<PeaksMessage> &down,
                               const SensorState &state, const kestin_dsp::SnrPreThreshold &snr,
                               StageOutput &out) {
  auto block = kestin_dsp::PeakPairBlock::create(up, down, state.peaks_per_frame, snr);
  if (is_static_line(state) && block.ramp_count <= 31) block.mark_all_dropped(kDropStaticLineLead);
  out.emplace_back(std::move(block));
}

void PeakSequencer::handle_drops(std::uint16_t lost, const PeaksMessage &current, const SensorState &state,
                                 const kestin_dsp::SnrPreThreshold &snr, StageOutput &out) {
  const bool current_is_down = current.ramp_type == 1;
  std::optional<PeaksMessage> up = std::exchange(pending_up_, std::nullopt);
  const auto pairs = static_cast<std::uint16_t>(lost / 2);
  if (up) {
    emit_block(up, std::nullopt, state, snr, out);
    if (!current_is_down) {
      if (lost > 1) out.emplace_back(Gap{pairs});
      pending_up_ = current;
      return;
    }
    if (lost > 3) out.emplace_back(Gap{static_cast<std::uint16_t>(pairs - 1)});
  } else {
    if (lost > 1) out.emplace_back(Gap{pairs});
    if (!current_is_down) {
      pending_up_ = current;
      return;
    }
  }
  emit_block(std::nullopt, current, state, snr, out);
  const std::uint16_t ramp = current.ramp_count;
  if (const auto m = max_ramp_count(state.peaks_per_frame); m && ramp == *m) {
    OSTREL_DEBUG(kLog, "EOF emitted at max ramp count: {}", ramp);
    eof_at_max_ = true;
    emit_end_of_frame(out);
  }
}

void PeakSequencer::on_peaks(const PeaksMessage &peaks, const SensorState &state,
                             const kestin_dsp::SnrPreThreshold &snr, StageOutput &out) {
  const std::uint16_t r = peaks.ramp_count;
  const std::uint8_t type = peaks.ramp_type;

  // 1.
  if (peaks_since_hb_ < std::numeric_limits<std::uint32_t>::max()) peaks_since_hb_ += 1;
  const bool after_repeated_hb = std::exchange(repeated_hb_, false);

  // 2.
  if (r == 0xFFFF) {
    OSTREL_WARN(kLog, "Ramp count hit u16::MAX - discarding message");
    return;
  }

  // 3.
  if (handle_reconfig_ramp(r)) return;

  // 4. Whether ramps are counted against the window.
  const std::optional<std::uint16_t> max = max_ramp_count(state.peaks_per_frame);
  bool accounting = false;
  if (accounting_suspended_) {
    if (max && have_last_ramp_ && last_ramp_ == *max && r < last_ramp_) {
      OSTREL_INFO(
          kLog, "Stream now ends frames at the reported max ramp count {} - restoring ramp accounting", *max);
      accounting_suspended_ = false;
      accounting = true;
    }
  } else {
    accounting = max.has_value();
  }

  // 5.
  bool repeated = false;
  if (have_last_ramp_) {
    const std::uint16_t p = last_ramp_;
    bool boundary_emitted = false;
    if (r < p && !eof_at_max_) {
      OSTREL_DEBUG(kLog, "Frame boundary detected (rollover fallback): ramp {} -> {}", p, r);
      // Ramps lost after p up to the window's end belong to the frame that
      // ends here; only those before r belong to the next one.
      if (accounting && p <= *max) frame_drops_ = saturating_add(frame_drops_, *max - p);
      emit_end_of_frame(out);
      boundary_emitted = true;
    }
    if (accounting) {
      const auto counted = kestin_receiver::count_drops_with_max(p, r, *max);
      if (!counted) {
        OSTREL_INFO(kLog,
                    "Out-of-window ramp count ({} -> {}, max={}): {} - likely an SDL reconfig ahead of its "
                    "heartbeat; "
                    "discarding ramps until the stream conforms",
                    p, r, *max, counted.error());
        if (!boundary_emitted && !eof_at_max_) emit_end_of_frame(out);
        have_last_ramp_ = false;
        pending_up_.reset();
        arm_reconfig(*max, 8 * static_cast<std::uint64_t>(std::max(*max, r)) + 8);
        (void)handle_reconfig_ramp(r);
        return;
      }
      if (!counted->has_value()) {
        // A repeated ramp count: still used.
        repeated = true;
        if (after_repeated_hb) {
          liveness_repeats_ += 1;
          OSTREL_DEBUG(kLog, "Duplicate ramp count: {} -> {} (liveness heartbeat re-emission)", p, r);
        } else {
          duplicate_ramps_ += 1;
          const auto s = state.sdl.device_state;
          if (s >= SdlState::WarmUp && s <= SdlState::CoolDown) {
            OSTREL_WARN(kLog, "Duplicate ramp count: {} -> {}", p, r);
          } else {
            OSTREL_DEBUG(kLog, "Duplicate ramp count: {} -> {} in {} (frame counter not running - expected)",
                         p, r, s);
          }
        }
      } else if (const std::uint16_t lost = **counted; lost > 0) {
        dropped_ramps_ += lost;
        frame_drops_ = saturating_add(frame_drops_, boundary_emitted ? r : lost);
        received_ramps_ += 1;
        OSTREL_DEBUG(kLog, "Ramp drop detected: {} -> {} ({} dropped)", p, r, lost);
        handle_drops(lost, peaks, state, snr, out);
        // handle_drops may have ended the frame at the max ramp count.
        if (!(type == 1 && r == *max && eof_at_max_)) eof_at_max_ = false;
        have_last_ramp_ = true;
        last_ramp_ = r;
        return;
      } else {
        received_ramps_ += 1;
      }
    }
  }

  // 6. A repeat of the frame's last ramp leaves the frame ended: the next
  // rollover is not another frame end.
  if (!repeated) eof_at_max_ = false;
  have_last_ramp_ = true;
  last_ramp_ = r;

  // 7.
  if (type == 0) {
    pending_up_ = peaks;
  } else if (type == 1) {
    auto up = std::exchange(pending_up_, std::nullopt);
    if (!up) return; // a down-ramp without its up-ramp makes no block
    emit_block(up, peaks, state, snr, out);
    if (accounting && r == *max) {
      OSTREL_DEBUG(kLog, "EOF emitted at max ramp count: {}", r);
      eof_at_max_ = true;
      emit_end_of_frame(out);
    }
  } else {
    OSTREL_WARN(kLog, "Received peak - not identified as valid up or down ramp");
  }
}

} // namespace kestin_pipeline
