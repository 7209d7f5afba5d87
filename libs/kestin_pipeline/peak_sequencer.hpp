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
#include "logging_utils/repeat_limit.hpp"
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

  // A reconfiguration in progress: ramps are discarded until a frame ends
  // at the target max ramp count, or until `limit` ramps have gone by.
  struct Reconfig {
    ReconfigMode mode = ReconfigMode::Inactive;
    std::uint16_t target_max = 0;
    std::uint16_t highest = 0;   // the highest ramp count discarded
    std::uint16_t last_ramp = 0; // the last ramp count discarded
    std::uint64_t count = 0;     // ramps discarded so far
    std::uint64_t limit = 0;     // give up after this many
  };

  // The latest heartbeat, and what has come since it.
  struct HeartbeatTrack {
    bool started = false;          // the first heartbeat has arrived
    std::uint64_t frame = 0;       // its frame counter
    bool streaming = false;        // its SDL state read PointCloud
    bool repeated = false;         // it repeated the one before (liveness re-emission)
    bool idle_logged = false;      // the current idle spell has been reported
    std::uint32_t peaks_since = 0; // ramps since it arrived
  };

  // One ramp being sequenced and what it is read against.
  struct Ramp;
  // What counting a ramp against the previous one left to do.
  enum class Counted { Next, Repeat, Consumed };

  void on_heartbeat(const ostrel_types::SensorState &state, StageOutput &out);
  void follow_window(const ostrel_types::SensorState &state, StageOutput &out);
  void note_idle_stream(std::uint32_t since, bool streaming);
  void follow_frame_counter(const ostrel_types::SensorState &state, std::uint32_t since);
  void on_peaks(const kestin_interface_contract::PeaksMessage &peaks, const ostrel_types::SensorState &state,
                const kestin_dsp::SnrPreThreshold &snr, StageOutput &out);
  [[nodiscard]] bool ramp_accounting(std::optional<std::uint16_t> max, std::uint16_t ramp);
  bool end_frame_at_rollover(const Ramp &ramp, std::uint16_t previous, StageOutput &out);
  Counted count_ramp(const Ramp &ramp, std::uint16_t previous, bool after_repeated_hb, StageOutput &out);
  void count_repeat(std::uint16_t previous, std::uint16_t ramp, bool after_repeated_hb,
                    const ostrel_types::SensorState &state);
  void pair_ramp(const Ramp &ramp, StageOutput &out);
  void reconfigure(std::optional<std::uint16_t> new_max, StageOutput &out);
  void arm_reconfig(std::uint16_t target, std::uint64_t limit);
  // True when the ramp is to be discarded.
  bool handle_reconfig_ramp(std::uint16_t ramp);
  void handle_drops(std::uint16_t lost, const Ramp &ramp, StageOutput &out);
  void emit_block(const std::optional<kestin_interface_contract::PeaksMessage> &up,
                  const std::optional<kestin_interface_contract::PeaksMessage> &down,
                  const ostrel_types::SensorState &state, const kestin_dsp::SnrPreThreshold &snr,
                  StageOutput &out);
  void emit_end_of_frame(StageOutput &out);
  // Summaries of repeated warnings whose second is up (all of them when
  // `all`).
  void report_held_lines(bool all);
  void resync(std::uint64_t frame);

  HeartbeatTrack hb_;
  Reconfig reconfig_;
  std::uint32_t frame_index_ = 0;
  std::uint16_t frame_drops_ = 0;
  std::optional<std::uint16_t> last_ramp_;    // the previous ramp's count, once there is one to follow
  std::optional<std::uint16_t> reported_max_; // the window's last ramp count, when the heartbeat gives one
  std::optional<kestin_interface_contract::PeaksMessage> pending_up_;
  // A link that repeats datagrams repeats ramps; past the first few in a
  // second they are counted, and the count is logged once a second.
  logging_utils::RepeatLimiter duplicate_lines_;
  logging_utils::RepeatLimiter unidentified_lines_;
  bool eof_at_max_ = false;           // the frame ended at the max ramp count, not yet at a rollover
  bool accounting_suspended_ = false; // a reconfiguration gave up: ramps are paired but not counted

  std::uint64_t received_ramps_ = 0;
  std::uint64_t dropped_ramps_ = 0;
  std::uint64_t duplicate_ramps_ = 0;
  std::uint64_t liveness_repeats_ = 0;
  std::uint64_t reconfig_discarded_ = 0;
};

} // namespace kestin_pipeline
