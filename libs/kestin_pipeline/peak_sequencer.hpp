#pragma once
// The first pipeline stage: turns the stream of ramps into ordered ramp-pair
// blocks, gaps where ramps were lost, and frame ends.
//
// Frame boundaries come from the ramp counter: a frame ends at the last ramp
// of the configured window, or, as a fallback, when the counter rolls over.
// The frame index follows the heartbeat's frame counter. During an SDL
// reconfiguration the window may change before the heartbeat says so; the
// sequencer discards ramps until the stream conforms again.

#include <cstdint>
#include <optional>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_dsp/peak_processing.hpp"
#include "kestin_pipeline/points_stream.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_pipeline {

struct PeakSequencerDropsReport {
  std::uint64_t received_ramps = 0;
  std::uint64_t dropped_ramps = 0;
  std::uint64_t duplicate_ramps = 0;
  std::uint64_t liveness_repeats = 0;
  std::uint64_t reconfig_discarded = 0;
  float drop_ratio = 0; // dropped / (received + dropped)

  void log_summary() const;
};

class PeakSequencer {
public:
  PeakSequencer() = default;
  PeakSequencer(const PeakSequencer &) = delete;
  PeakSequencer &operator=(const PeakSequencer &) = delete;
  // Logs "PeakSequencer shutting down" and the drops summary.
  ~PeakSequencer();

  // One receiver message; `state` is the physical view of the latest
  // heartbeat (for a heartbeat message: of this one).
  void process(const kestin_receiver::ReceiverMessage &message, const ostrel_types::SensorState &state,
               const kestin_dsp::SnrPreThreshold &snr, StageOutput &out);

  [[nodiscard]] PeakSequencerDropsReport drops_report() const;
  [[nodiscard]] std::uint32_t frame_index() const { return frame_index_; }

private:
  enum class ReconfigMode { Inactive, Armed, Discarding };

  void on_heartbeat(const ostrel_types::SensorState &state, StageOutput &out);
  void on_peaks(const kestin_dsp::PeaksMessage &peaks, const ostrel_types::SensorState &state,
                const kestin_dsp::SnrPreThreshold &snr, StageOutput &out);
  void reconfigure(std::optional<std::uint16_t> new_max, StageOutput &out);
  void arm_reconfig(std::uint16_t target, std::uint64_t limit);
  // True when the ramp is to be discarded.
  bool handle_reconfig_ramp(std::uint16_t ramp);
  void handle_drops(std::uint16_t lost, const kestin_dsp::PeaksMessage &current,
                    const ostrel_types::SensorState &state, const kestin_dsp::SnrPreThreshold &snr,
                    StageOutput &out);
  void emit_block(const std::optional<kestin_dsp::PeaksMessage> &up,
                  const std::optional<kestin_dsp::PeaksMessage> &down, const ostrel_types::SensorState &state,
                  const kestin_dsp::SnrPreThreshold &snr, StageOutput &out);
  void emit_end_of_frame(StageOutput &out);
  void resync(std::uint64_t frame);

  bool started_ = false;
  std::uint64_t last_hb_frame_ = 0;
  std::uint32_t frame_index_ = 0;
  std::uint16_t frame_drops_ = 0;
  bool have_last_ramp_ = false;
  std::uint16_t last_ramp_ = 0;
  bool max_known_ = false;
  std::uint16_t reported_max_ = 0;
  std::optional<kestin_dsp::PeaksMessage> pending_up_;
  std::uint32_t peaks_since_hb_ = 0;
  bool eof_at_max_ = false;
  bool was_streaming_ = false;
  bool repeated_hb_ = false;
  bool idle_logged_ = false;
  bool accounting_suspended_ = false;

  ReconfigMode reconfig_mode_ = ReconfigMode::Inactive;
  std::uint16_t reconfig_target_max_ = 0;
  std::uint16_t reconfig_highest_ = 0;
  std::uint16_t reconfig_last_ramp_ = 0;
  std::uint64_t reconfig_count_ = 0;
  std::uint64_t reconfig_limit_ = 0;

  std::uint64_t received_ramps_ = 0;
  std::uint64_t dropped_ramps_ = 0;
  std::uint64_t duplicate_ramps_ = 0;
  std::uint64_t liveness_repeats_ = 0;
  std::uint64_t reconfig_discarded_ = 0;
};

} // namespace kestin_pipeline
