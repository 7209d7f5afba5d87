#include "kestin_pipeline/peak_sequencer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_pipeline {

using kestin_interface_contract::PeaksMessage;
using kestin_interface_contract::RampType;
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
  return ostrel_types::is_static_line(state.sdl.frame_rate_fps, state.sdl.hfov_deg);
}

// The last block of a static line's lead-in: the blocks up to it (the
// frame's first 32 ramps) are marked dropped.
constexpr std::uint16_t kStaticLineLastLeadRamp = 31;

// No window ends at this count: a message carrying it is discarded.
constexpr std::uint16_t kInvalidRampCount = 0xFFFF;

// How many ramps a reconfiguration discards before it gives up: eight
// frames of the larger window and a little more.
std::uint64_t reconfig_limit(std::uint16_t larger_max) {
  return 8 * static_cast<std::uint64_t>(larger_max) + 8;
}

void log_heartbeat(const SensorState &state) {
  OSTREL_DEBUG(kLog, "Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}",
               state.counters.total_frame_count, state.counters.total_ramp_count,
               state.counters.total_drops_count, state.dsp_header.frame_start_toggle);
}

std::uint16_t saturating_add(std::uint16_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 0xFFFF));
}

// The counts of repeated warnings that were not logged one by one.
void warn_duplicate_summary(std::uint64_t held, std::uint64_t total) {
  OSTREL_WARN(kLog, "Duplicate ramp counts: {} more without a line each ({} duplicate ramps in total)", held,
              total);
}

void warn_unidentified_summary(std::uint64_t held) {
  OSTREL_WARN(kLog, "Received {} more peaks not identified as valid up or down ramps without a line each",
              held);
}

} // namespace

PeakSequencer::~PeakSequencer() {
  report_held_lines(true);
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

struct PeakSequencer::Ramp {
  const PeaksMessage &peaks;
  const SensorState &state;
  const kestin_dsp::SnrPreThreshold &snr;
  std::optional<std::uint16_t> max; // the window's last ramp count, when usable
  bool accounting;                  // whether the ramp is counted against the window
};

void PeakSequencer::emit_end_of_frame(StageOutput &out) {
  report_held_lines(false);
  out.emplace_back(EndOfFrame{frame_index_, frame_drops_});
  frame_index_ += 1;
  frame_drops_ = 0;
  pending_up_.reset();
}

void PeakSequencer::arm_reconfig(std::uint16_t target, std::uint64_t limit) {
  reconfig_ = Reconfig{.mode = ReconfigMode::Armed, .target_max = target, .limit = limit};
}

void PeakSequencer::reconfigure(std::optional<std::uint16_t> new_max, StageOutput &out) {
  if (!eof_at_max_ && last_ramp_) {
    out.emplace_back(EndOfFrame{frame_index_, frame_drops_});
    frame_index_ += 1;
    frame_drops_ = 0;
  }
  last_ramp_.reset();
  pending_up_.reset();
  accounting_suspended_ = false;
  if (new_max) {
    const std::optional<std::uint16_t> old = reported_max_;
    OSTREL_INFO(kLog, "SDL reconfig: max ramp count {} -> {}; discarding ramps until the stream conforms",
                ostrel_support::debug_optional(old), *new_max);
    arm_reconfig(*new_max, reconfig_limit(old ? std::max(*old, *new_max) : *new_max));
  } else {
    reconfig_.mode = ReconfigMode::Inactive;
  }
  reported_max_ = new_max;
}

void PeakSequencer::resync(std::uint64_t frame) {
  last_ramp_.reset();
  pending_up_.reset();
  frame_index_ = static_cast<std::uint32_t>(frame);
  frame_drops_ = 0;
}

void PeakSequencer::on_heartbeat(const SensorState &state, StageOutput &out) {
  const std::uint32_t since = hb_.peaks_since;
  follow_window(state, out);
  note_idle_stream(since, state.sdl.device_state == SdlState::PointCloud);
  if (!hb_.started) {
    OSTREL_INFO(kLog, "Received first heartbeat - starting point processing");
    frame_index_ = static_cast<std::uint32_t>(state.counters.total_frame_count);
    hb_.streaming = state.sdl.device_state == SdlState::PointCloud;
    hb_.started = true;
    hb_.frame = state.counters.total_frame_count;
    log_heartbeat(state);
  } else {
    follow_frame_counter(state, since);
  }
}

// A changed ramp window (once started) reconfigures the sequencer.
void PeakSequencer::follow_window(const SensorState &state, StageOutput &out) {
  const std::optional<std::uint16_t> max = max_ramp_count(state.peaks_per_frame);
  if (hb_.started && max != reported_max_ && (max || reported_max_)) {
    reconfigure(max, out);
  } else {
    reported_max_ = max;
  }
}

// A heartbeat with (almost) no ramps since the last one while the sensor
// claims to stream is an SDL transition or a stall; said once per idle
// spell.
void PeakSequencer::note_idle_stream(std::uint32_t since, bool streaming) {
  if (hb_.started && since <= 1 && streaming && !hb_.idle_logged) {
    OSTREL_INFO(kLog, "Stream idle while SDL state reads PointCloud (SDL transition or stall)");
    hb_.idle_logged = true;
  } else {
    hb_.idle_logged = since < 2;
  }
  hb_.peaks_since = 0;
}

// The frame index follows the heartbeat's frame counter: a repeat changes
// nothing, a step back or out of streaming resynchronises, and a mismatch
// while streaming steadily is only reported.
void PeakSequencer::follow_frame_counter(const SensorState &state, std::uint32_t since) {
  const std::uint64_t frame = state.counters.total_frame_count;
  const SdlState sdl_state = state.sdl.device_state;
  const bool streaming = sdl_state == SdlState::PointCloud;
  const std::uint64_t previous = hb_.frame;
  hb_.repeated = frame == previous;
  if (frame == previous) {
    OSTREL_DEBUG(kLog, "Repeated heartbeat for frame {} in {} (liveness re-emission)", frame, sdl_state);
    return;
  }
  if (frame < previous) {
    OSTREL_WARN(kLog, "Heartbeat went backwards. Resyncing frame_index {} -> {}", frame_index_, frame);
    resync(frame);
    hb_.frame = frame;
    hb_.streaming = false;
    return;
  }
  if (frame > previous + 1) {
    OSTREL_WARN(kLog, "Missed {} heartbeat(s): expected frame {}, got {}", frame - previous - 1, previous + 1,
                frame);
  }
  if (streaming && hb_.streaming && since > 1 && reconfig_.mode == ReconfigMode::Inactive) {
    if (frame_index_ != static_cast<std::uint32_t>(frame)) {
      OSTREL_WARN(kLog, "Frame count mismatch in latest heartbeat: frame_index={}, hb_frame={}", frame_index_,
                  frame);
    }
  } else {
    resync(frame);
  }
  // The heartbeat's state is the baseline for the next one.
  hb_.streaming = streaming;
  hb_.frame = frame;
  log_heartbeat(state);
}

bool PeakSequencer::handle_reconfig_ramp(std::uint16_t ramp) {
  Reconfig &rc = reconfig_;
  if (rc.mode == ReconfigMode::Inactive) return false;
  if (rc.mode == ReconfigMode::Discarding && ramp < rc.last_ramp && rc.last_ramp == rc.target_max) {
    OSTREL_INFO(kLog, "SDL reconfig complete: discarded {} ramps waiting for max ramp count {}", rc.count,
                rc.target_max);
    rc.mode = ReconfigMode::Inactive;
    return false;
  }
  rc.mode = ReconfigMode::Discarding;
  rc.last_ramp = ramp;
  rc.count += 1;
  rc.highest = std::max(rc.highest, ramp);
  if (rc.count >= rc.limit) {
    OSTREL_WARN(
        kLog,
        "SDL reconfig gave up after {} ramps: no frame ended at the reported max ramp count {} (highest ramp "
        "seen: {}) - the reported window disagrees with the stream; pairing resumes without ramp accounting "
        "until the window changes",
        rc.count, rc.target_max, rc.highest);
    rc.mode = ReconfigMode::Inactive;
    accounting_suspended_ = true;
  }
  reconfig_discarded_ += 1;
  return true;
}

void PeakSequencer::emit_block(const std::optional<PeaksMessage> &up, const std::optional<PeaksMessage> &down,
                               const SensorState &state, const kestin_dsp::SnrPreThreshold &snr,
                               StageOutput &out) {
  auto block = kestin_dsp::PeakPairBlock::create(up, down, state.peaks_per_frame, snr);
  if (is_static_line(state) && block.ramp_count <= kStaticLineLastLeadRamp)
    block.mark_all_dropped(kDropStaticLineLead);
  out.emplace_back(std::move(block));
}

void PeakSequencer::handle_drops(std::uint16_t lost, const Ramp &ramp, StageOutput &out) {
  const PeaksMessage &current = ramp.peaks;
  const bool current_is_down = current.is(RampType::Down);
  std::optional<PeaksMessage> up = std::exchange(pending_up_, std::nullopt);
  const auto pairs = static_cast<std::uint16_t>(lost / 2);
  if (up) {
    emit_block(up, std::nullopt, ramp.state, ramp.snr, out);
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
  emit_block(std::nullopt, current, ramp.state, ramp.snr, out);
  if (ramp.max && current.ramp_count == *ramp.max) {
    OSTREL_DEBUG(kLog, "EOF emitted at max ramp count: {}", +current.ramp_count);
    eof_at_max_ = true;
    emit_end_of_frame(out);
  }
}

void PeakSequencer::on_peaks(const PeaksMessage &peaks, const SensorState &state,
                             const kestin_dsp::SnrPreThreshold &snr, StageOutput &out) {
  const std::uint16_t r = peaks.ramp_count;
  if (hb_.peaks_since < std::numeric_limits<std::uint32_t>::max()) hb_.peaks_since += 1;
  const bool after_repeated_hb = std::exchange(hb_.repeated, false);

  if (r == kInvalidRampCount) {
    OSTREL_WARN(kLog, "Ramp count hit u16::MAX - discarding message");
    return;
  }
  if (handle_reconfig_ramp(r)) return;

  const std::optional<std::uint16_t> max = max_ramp_count(state.peaks_per_frame);
  const Ramp ramp{
      .peaks = peaks, .state = state, .snr = snr, .max = max, .accounting = ramp_accounting(max, r)};
  Counted counted = Counted::Next;
  if (last_ramp_) {
    counted = count_ramp(ramp, *last_ramp_, after_repeated_hb, out);
    if (counted == Counted::Consumed) return;
  }
  // A repeat of the frame's last ramp leaves the frame ended: the next
  // rollover is not another frame end.
  if (counted != Counted::Repeat) eof_at_max_ = false;
  last_ramp_ = r;
  pair_ramp(ramp, out);
}

// Whether the ramp is counted against the window. After a reconfiguration
// gave up, counting resumes once the stream ends a frame at the reported
// max ramp count.
bool PeakSequencer::ramp_accounting(std::optional<std::uint16_t> max, std::uint16_t ramp) {
  if (!accounting_suspended_) return max.has_value();
  if (max && last_ramp_ == max && ramp < *last_ramp_) {
    OSTREL_INFO(kLog, "Stream now ends frames at the reported max ramp count {} - restoring ramp accounting",
                *max);
    accounting_suspended_ = false;
    return true;
  }
  return false;
}

// A rollover the max ramp count did not already end is a frame boundary.
// True when it ended the frame.
bool PeakSequencer::end_frame_at_rollover(const Ramp &ramp, std::uint16_t previous, StageOutput &out) {
  const std::uint16_t p = previous;
  const std::uint16_t r = ramp.peaks.ramp_count;
  if (r >= p || eof_at_max_) return false;
  OSTREL_DEBUG(kLog, "Frame boundary detected (rollover fallback): ramp {} -> {}", p, r);
  // Ramps lost after p up to the window's end belong to the frame that
  // ends here; only those before r belong to the next one.
  if (ramp.accounting && p <= *ramp.max) frame_drops_ = saturating_add(frame_drops_, *ramp.max - p);
  emit_end_of_frame(out);
  return true;
}

// Counts the ramps lost since the previous one. A ramp outside the window
// starts a reconfiguration; lost ramps are paired around here. Either
// consumes the ramp.
PeakSequencer::Counted PeakSequencer::count_ramp(const Ramp &ramp, std::uint16_t previous,
                                                 bool after_repeated_hb, StageOutput &out) {
  const std::uint16_t p = previous;
  const std::uint16_t r = ramp.peaks.ramp_count;
  const bool boundary_emitted = end_frame_at_rollover(ramp, p, out);
  if (!ramp.accounting) return Counted::Next;

  const std::uint16_t max = *ramp.max;
  const auto counted = kestin_receiver::count_drops_with_max(p, r, max);
  if (!counted) {
    OSTREL_INFO(kLog,
                "Out-of-window ramp count ({} -> {}, max={}): {} - likely an SDL reconfig ahead of its "
                "heartbeat; "
                "discarding ramps until the stream conforms",
                p, r, max, counted.error());
    if (!boundary_emitted && !eof_at_max_) emit_end_of_frame(out);
    last_ramp_.reset();
    pending_up_.reset();
    arm_reconfig(max, reconfig_limit(std::max(max, r)));
    (void)handle_reconfig_ramp(r);
    return Counted::Consumed;
  }
  if (!counted->has_value()) {
    count_repeat(p, r, after_repeated_hb, ramp.state);
    return Counted::Repeat;
  }
  const std::uint16_t lost = **counted;
  received_ramps_ += 1;
  if (lost == 0) return Counted::Next;

  dropped_ramps_ += lost;
  frame_drops_ = saturating_add(frame_drops_, boundary_emitted ? r : lost);
  OSTREL_DEBUG(kLog, "Ramp drop detected: {} -> {} ({} dropped)", p, r, lost);
  handle_drops(lost, ramp, out);
  // handle_drops may have ended the frame at the max ramp count.
  if (!(ramp.peaks.is(RampType::Down) && r == max && eof_at_max_)) eof_at_max_ = false;
  last_ramp_ = r;
  return Counted::Consumed;
}

// A repeated ramp count is still paired. Right after a repeated heartbeat
// it is the sensor's liveness re-emission; otherwise it is a duplicate,
// expected only while the frame counter is not running.
void PeakSequencer::count_repeat(std::uint16_t previous, std::uint16_t ramp, bool after_repeated_hb,
                                 const SensorState &state) {
  if (after_repeated_hb) {
    liveness_repeats_ += 1;
    OSTREL_DEBUG(kLog, "Duplicate ramp count: {} -> {} (liveness heartbeat re-emission)", previous, ramp);
    return;
  }
  duplicate_ramps_ += 1;
  const auto s = state.sdl.device_state;
  if (s >= SdlState::WarmUp && s <= SdlState::CoolDown) {
    const auto say = duplicate_lines_.note(std::chrono::steady_clock::now());
    if (say.full) OSTREL_WARN(kLog, "Duplicate ramp count: {} -> {}", previous, ramp);
    if (say.summary > 0) warn_duplicate_summary(say.summary, duplicate_ramps_);
  } else {
    OSTREL_DEBUG(kLog, "Duplicate ramp count: {} -> {} in {} (frame counter not running - expected)",
                 previous, ramp, s);
  }
}

// An up-ramp waits for its down-ramp; the down-ramp makes the block and,
// at the window's last ramp count, ends the frame.
void PeakSequencer::pair_ramp(const Ramp &ramp, StageOutput &out) {
  if (ramp.peaks.is(RampType::Up)) {
    pending_up_ = ramp.peaks;
  } else if (ramp.peaks.is(RampType::Down)) {
    auto up = std::exchange(pending_up_, std::nullopt);
    if (!up) return; // a down-ramp without its up-ramp makes no block
    emit_block(up, ramp.peaks, ramp.state, ramp.snr, out);
    if (ramp.accounting && ramp.peaks.ramp_count == *ramp.max) {
      OSTREL_DEBUG(kLog, "EOF emitted at max ramp count: {}", +ramp.peaks.ramp_count);
      eof_at_max_ = true;
      emit_end_of_frame(out);
    }
  } else {
    const auto say = unidentified_lines_.note(std::chrono::steady_clock::now());
    if (say.full) OSTREL_WARN(kLog, "Received peak - not identified as valid up or down ramp");
    if (say.summary > 0) warn_unidentified_summary(say.summary);
  }
}

void PeakSequencer::report_held_lines(bool all) {
  if (duplicate_lines_.held() == 0 && unidentified_lines_.held() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (const auto held = all ? duplicate_lines_.take() : duplicate_lines_.due(now); held > 0)
    warn_duplicate_summary(held, duplicate_ramps_);
  if (const auto held = all ? unidentified_lines_.take() : unidentified_lines_.due(now); held > 0)
    warn_unidentified_summary(held);
}

} // namespace kestin_pipeline
