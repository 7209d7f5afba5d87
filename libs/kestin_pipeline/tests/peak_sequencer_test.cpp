/*
 * Drives PeakSequencer through scripted streams of heartbeats and ramps and checks what it emits,
 * counts and logs. Script keeps one SensorState, one SNR pre-threshold and one sequencer for its
 * whole life, so successive run calls continue the same stream. Each step either writes heartbeat
 * fields into that state or builds a PeaksMessage, then calls process and turns the produced
 * messages into short text such as "B10 G2 B16". The fixture installs a log capture before each
 * test. Sequencers log their summaries when destroyed, so several tests close a scope before
 * reading the logs.
 */
#include "kestin_pipeline/peak_sequencer.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace kestin_pipeline {
namespace {

using kestin_interface_contract::PeaksMessage;
using kestin_interface_contract::SdlState;
using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_types::SensorState;
using ostrel_types::SensorStateRawV1;

// One step of a scripted stream: a heartbeat (frame counter, window) or a
// ramp (count; even counts are up-ramps, odd ones down-ramps, unless the
// type is given).
struct Step {
  // Heartbeat steps read value as the frame counter and ramp steps as the ramp count. The default
  // window of 5792 peaks gives the max ramp count 5791 that the frame-end cases rely on.
  enum Kind { Heartbeat, Ramp } kind;
  std::uint64_t value;
  std::uint32_t peaks_per_frame = 5792;
  // A negative ramp_type means the type comes from the parity of the count.
  int ramp_type = -1;
  SdlState state = SdlState::PointCloud;
};
Step hb(std::uint64_t frame, std::uint32_t ppf = 5792, SdlState s = SdlState::PointCloud) {
  return {Step::Heartbeat, frame, ppf, -1, s};
}
// Ramp steps carry no window, so peaks_per_frame is zero; only the count and type come from the
// arguments.
Step ramp(std::uint16_t r, int type = -1) { return {Step::Ramp, r, 0, type}; }

// Feeds the steps and describes the output: "B10" a block of ramp 10 with
// both ramps, "B10u" up only, "B11d" down only (named by the up count it
// stands for), "G2" a gap of two pairs, "E5/3" the end of frame 5 with three
// ramps lost.
class Script {
public:
  std::string run(const std::vector<Step> &steps) {
    std::string out;
    for (const auto &step : steps) {
      StageOutput produced;
      if (step.kind == Step::Heartbeat) {
        // Only these three state fields change per heartbeat. Anything else a test needs, such as
        // the line-scan settings, it writes into state_ before running.
        state_.counters.total_frame_count = step.value;
        state_.peaks_per_frame = step.peaks_per_frame;
        state_.sdl.device_state = step.state;
        // The raw snapshot passed is the default one; the frame counter, window and device state
        // reach the sequencer through state_.
        sequencer_.process(SensorStateRawV1::default_snapshot(), state_, snr_, produced);
      } else {
        PeaksMessage p;
        p.ramp_count = static_cast<std::uint16_t>(step.value);
        // With no type given, ramp 11 becomes type 1 and ramp 10 type 0.
        p.ramp_type = static_cast<std::uint8_t>(step.ramp_type >= 0 ? step.ramp_type : step.value % 2);
        // The elevation group follows the pair index: ramp 10 gives 5, and ramp 40 gives 20 % 16 =
        // 4.
        p.elevation_group = static_cast<std::uint8_t>((step.value / 2) % 16);
        sequencer_.process(p, state_, snr_, produced);
      }
      produced.for_each([&](PointsStreamMessage &m) {
        if (!out.empty()) out += ' ';
        if (auto *b = std::get_if<kestin_dsp::PeakPairBlock>(&m)) {
          // A block missing its down-ramp gets "u", one missing its up-ramp gets "d", and a whole
          // pair gets no suffix.
          out += fmt::format("B{}{}", b->ramp_count, !b->raw_down ? "u" : !b->raw_up ? "d" : "");
          // Blocks are kept so tests can check per-channel statuses after the run.
          blocks.push_back(std::move(*b));
        } else if (auto *g = std::get_if<Gap>(&m)) {
          out += fmt::format("G{}", g->pairs);
        } else if (auto *e = std::get_if<EndOfFrame>(&m)) {
          out += fmt::format("E{}/{}", e->frame_index, e->dropped_ramps);
        }
      });
    }
    return out;
  }

  // These members are public so tests can set state before a run and read the sequencer's counters
  // afterwards.
  SensorState state_{};
  kestin_dsp::SnrPreThreshold snr_{};
  PeakSequencer sequencer_;
  std::vector<kestin_dsp::PeakPairBlock> blocks;
};

// Both ends are inclusive; the 32-bit counter keeps the loop from wrapping when to is 65535.
std::vector<Step> ramps(std::uint16_t from, std::uint16_t to) {
  std::vector<Step> s;
  for (std::uint32_t r = from; r <= to; ++r) s.push_back(ramp(static_cast<std::uint16_t>(r)));
  return s;
}

// a is taken by value, so the left operand is copied and then extended.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PeakSequencerTest : public ::testing::Test {
protected:
  // Clearing removes lines left by earlier tests, so contains and count_containing see only this
  // test's output.
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  LogCapture *logs_ = nullptr;
};

TEST_F(PeakSequencerTest, ScriptedStreams) {
  // Worked case for "a lost pair before a down-ramp": ramps 12 to 14 are missing, so 12-13 is one
  // lost pair (G1). Down-ramp 15 arrives without up-ramp 14 and comes out as B14d. Up-ramp 16 is
  // still waiting when the script ends, so it adds nothing.
  struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *expected;
  };
  // clang-format off
  const Case cases[] = {
      {"frame ends at the max ramp count, once", {hb(5), ramp(5790), ramp(5791), ramp(0), ramp(1)}, "B5790 E5/0 B0"},
      {"without a usable window frames end by rollover", {hb(5, 1), ramp(4000), ramp(4001), ramp(0), ramp(1)}, "B4000 E5/0 B0"},
      {"four lost ramps after a complete pair", {hb(5), ramp(10), ramp(11), ramp(16), ramp(17)}, "B10 G2 B16"},
      {"a lost down-ramp flushes the waiting up-ramp", {hb(5), ramp(10), ramp(12), ramp(13)}, "B10u B12"},
      {"a lost up-ramp leaves the down-ramp alone", {hb(5), ramp(10), ramp(11), ramp(13), ramp(14)}, "B10 B12d"},
      {"a lost pair before a down-ramp", {hb(5), ramp(10), ramp(11), ramp(15), ramp(16)}, "B10 G1 B14d"},
      {"a hole after an up-ramp before a down-ramp", {hb(5), ramp(10), ramp(17), ramp(18)}, "B10u G2 B16d"},
      {"lost ramps are counted in the frame end", {hb(5), ramp(5786), ramp(5787), ramp(5790), ramp(5791)}, "B5786 G1 B5790 E5/2"},
      {"the frame's last down-ramp alone still ends it", {hb(5), ramp(5788), ramp(5789), ramp(5791)}, "B5788 B5790d E5/1"},
      {"a down-ramp without an up-ramp makes no block", {hb(5), ramp(11), ramp(12), ramp(13)}, "B12"},
      {"a heartbeat that goes backwards resyncs and forgets the waiting up-ramp", {hb(50), ramp(100), hb(20), ramp(101), ramp(102), ramp(103)}, "B102"},
      {"ramp count 65535 is discarded", {hb(5, 1), ramp(65535, 0), ramp(65535, 1), ramp(0), ramp(1)}, "B0"},
      {"an unknown ramp type pairs nothing", {hb(5), ramp(10), ramp(11, 7), ramp(11)}, "B10"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Each case gets a fresh Script, so no waiting up-ramp, window or frame index carries over
    // from the case before.
    Script s;
    EXPECT_EQ(s.run(c.steps), c.expected) << c.name;
  }
}

TEST_F(PeakSequencerTest, OutOfWindowRampStartsAReconfigurationThatEndsAtTheNewWrap) {
  Script s;
  // Ramp 6000 lies past max ramp count 5791 of the 5792-peak window, so frame 5 closes at once
  // with nothing lost.
  EXPECT_EQ(s.run({hb(5), ramp(100), ramp(101), ramp(6000)}), "B100 E5/0");
  EXPECT_TRUE(logs_->contains(Level::Info,
                              "Out-of-window ramp count (101 -> 6000, max=5791): current value 6000 "
                              "exceeds max 5791 - likely an SDL reconfig ahead of its heartbeat; "
                              "discarding ramps until the stream conforms"));
  // Everything up to the window's wrap is discarded ...
  EXPECT_EQ(s.run(ramps(6001, 6003) + ramps(0, 5791)), "");
  // ... and the first frame after it is paired again.
  EXPECT_EQ(s.run(ramps(0, 1)), "B0");
  // The discard count is 6000 itself, plus 6001 to 6003, plus the 5792 ramps 0 to 5791: 1 + 3 +
  // 5792 = 5796.
  EXPECT_TRUE(logs_->contains(Level::Info,
                              "SDL reconfig complete: discarded 5796 ramps waiting for max ramp count 5791"));
  EXPECT_EQ(s.sequencer_.drops_report().reconfig_discarded, 5796u);
}

TEST_F(PeakSequencerTest, ReconfigurationGivesUpWhenTheStreamNeverReachesTheWindow) {
  Script s;
  (void)s.run({hb(5), ramp(100), ramp(101), ramp(6000)});
  // The window says 5792 ramps but frames keep ending at 999: after
  // 8 x 6000 + 8 discarded ramps pairing resumes without accounting.
  std::vector<Step> cycle = ramps(0, 999);
  // Output from all 50 cycles is gathered, since pairing resumes partway through.
  std::string out;
  // Fifty cycles of 1000 ramps feed 50000 ramps, more than the 48008 the sequencer discards before
  // giving up.
  for (int i = 0; i < 50; ++i) out += s.run(cycle);
  EXPECT_TRUE(logs_->contains(Level::Warn,
                              "SDL reconfig gave up after 48008 ramps: no frame ended at the reported max "
                              "ramp count 5791 (highest ramp seen: 6000) - the reported window disagrees "
                              "with the stream; pairing resumes without ramp accounting until the window "
                              "changes"));
  EXPECT_EQ(s.sequencer_.drops_report().reconfig_discarded, 48008u);
  EXPECT_NE(out.find("B"), std::string::npos);    // blocks flow again
  EXPECT_NE(out.find("E6/0"), std::string::npos); // frames end by rollover
}

TEST_F(PeakSequencerTest, ChangedWindowAtAHeartbeatClosesTheFrame) {
  Script s;
  // The heartbeat's window of 2880 peaks moves the max ramp count to 2879, which closes frame 5
  // before any ramp of the new window arrives.
  EXPECT_EQ(s.run({hb(5), ramp(0), ramp(1), hb(6, 2880)}), "B0 E5/0");
  EXPECT_TRUE(logs_->contains(Level::Info,
                              "SDL reconfig: max ramp count Some(5791) -> 2879; discarding ramps until "
                              "the stream conforms"));
  // Ramps of the old window are discarded until the new one wraps.
  EXPECT_EQ(s.run(ramps(2, 2879)), "");
  // Ramp 2879 completed the new window in the previous run, so these ramps start a frame that is
  // paired normally.
  EXPECT_EQ(s.run(ramps(0, 1)), "B0");
}

TEST_F(PeakSequencerTest, RepeatedRampAfterARepeatedHeartbeatIsALivenessRepeat) {
  Script s;
  (void)s.run({hb(5, 5792, SdlState::Idle), ramp(10), hb(5, 5792, SdlState::Idle), ramp(10)});
  // Both heartbeats carry frame 5 and the Idle state, so ramp 10 after the repeated heartbeat
  // counts as a liveness repeat rather than a duplicate.
  auto report = s.sequencer_.drops_report();
  EXPECT_EQ(report.liveness_repeats, 1u);
  EXPECT_EQ(report.duplicate_ramps, 0u);
  (void)s.run({ramp(10)});
  // The third ramp 10 has no heartbeat before it, so it counts as a duplicate.
  report = s.sequencer_.drops_report();
  EXPECT_EQ(report.duplicate_ramps, 1u);
  EXPECT_TRUE(logs_->contains(Level::Warn, "Duplicate ramp count: 10 -> 10"));
}

TEST_F(PeakSequencerTest, ManyRepeatedRampsLogAFewLinesAndACount) {
  // There are enough repeats that the sequencer stops logging each one and holds the rest back for
  // a summary.
  constexpr std::uint64_t kRepeats = 200;
  {
    Script s;
    (void)s.run({hb(5), ramp(10)});
    for (std::uint64_t i = 0; i < kRepeats; ++i) (void)s.run({ramp(10)});
    EXPECT_EQ(s.sequencer_.drops_report().duplicate_ramps, kRepeats);
  } // the sequencer goes, with the summary of what it held back
  // Each repeat is either logged in full or counted in a summary line; the sum check below shows
  // none is lost or told twice.
  const std::size_t full = logs_->count_containing("Duplicate ramp count: 10 -> 10");
  EXPECT_GE(full, 1u);
  EXPECT_LE(full, 20u);
  std::uint64_t summarised = 0;
  // scanned_pairs parses both numbers of each summary line, but only the first, the held-back
  // count, is summed.
  for (const auto &[held, total] : logs_->scanned_pairs(
           "Duplicate ramp counts: %llu more without a line each (%llu duplicate ramps in total)"))
    summarised += held;
  EXPECT_EQ(full + summarised, kRepeats);
}

TEST_F(PeakSequencerTest, StaticLineLeadRampsAreDropped) {
  Script s;
  // hb writes only the counters, window and device state, so the line-scan rate and zero field of
  // view set here survive the heartbeat.
  s.state_.sdl.frame_rate_fps = kestin_interface_contract::SdlCommand::kLinescanLineRateFps;
  s.state_.sdl.hfov_deg = 0.0f;
  (void)s.run(std::vector<Step>{hb(5, 64)} + ramps(0, 63));
  // The 64 ramps of the 64-peak window pair into 32 blocks, named 0, 2, ..., 62.
  ASSERT_EQ(s.blocks.size(), 32u);
  for (const auto &b : s.blocks) {
    // Blocks named 0 to 30, the first 16, are the lead and must carry kDropStaticLineLead on all
    // eight channels of both ramps; the rest must not.
    const bool lead = b.ramp_count <= 31;
    for (std::size_t c = 0; c < 8; ++c) {
      EXPECT_EQ(b.up[c].status == kDropStaticLineLead, lead) << b.ramp_count;
      EXPECT_EQ(b.down[c].status == kDropStaticLineLead, lead) << b.ramp_count;
    }
  }
}

TEST_F(PeakSequencerTest, ReportsCountsAndLogsThemOnShutdown) {
  {
    Script s;
    (void)s.run({hb(5), ramp(0), ramp(1), ramp(4), ramp(5)});
    const auto r = s.sequencer_.drops_report();
    EXPECT_EQ(r.received_ramps, 3u); // the first ramp after the heartbeat is not counted
    // Ramps 2 and 3 are missing between 1 and 4.
    EXPECT_EQ(r.dropped_ramps, 2u);
    // 2 dropped against 3 received plus 2 dropped gives 2 / 5 = 0.4, the same ratio the shutdown
    // log prints.
    EXPECT_FLOAT_EQ(r.drop_ratio, 0.4f);
  }
  // These lines exist only because the sequencer was destroyed at the end of the scope above.
  EXPECT_TRUE(logs_->contains(Level::Info, "PeakSequencer shutting down"));
  EXPECT_TRUE(logs_->contains(Level::Warn, "Dropped ramps detected: 2 / 5 [40.000000000%]"));
  EXPECT_TRUE(logs_->contains(Level::Info, "No duplicate ramps"));
}

TEST_F(PeakSequencerTest, HeartbeatChecksWhileStreaming) {
  Script s;
  (void)s.run(std::vector<Step>{hb(5)} + ramps(0, 9) + std::vector<Step>{hb(8)} + ramps(10, 11));
  // Heartbeat 8 after 5 skips 6 and 7. The sequencer's frame index is still 5, since ramp 9 does
  // not end frame 5.
  EXPECT_TRUE(logs_->contains(Level::Warn, "Missed 2 heartbeat(s): expected frame 6, got 8"));
  EXPECT_TRUE(
      logs_->contains(Level::Warn, "Frame count mismatch in latest heartbeat: frame_index=5, hb_frame=8"));
  // A streaming spell followed by heartbeats without ramps: said once.
  Script idle;
  (void)idle.run(std::vector<Step>{hb(5)} + ramps(0, 9) + std::vector<Step>{hb(6), hb(7), hb(8)});
  // Three heartbeats with no ramps after a spell of streaming are reported once, not once per
  // heartbeat.
  EXPECT_EQ(logs_->count_containing("Stream idle while SDL state reads PointCloud"), 1u);
}

// Only the frame ends of whole frames, so the scripts stay readable.
std::string frame_ends(const std::string &out) {
  // Only frame-end tokens start with 'E' (blocks use B and gaps G), so each 'E' begins a token
  // that runs to the next space.
  std::string ends;
  std::size_t pos = 0;
  while ((pos = out.find('E', pos)) != std::string::npos) {
    const auto end = out.find(' ', pos);
    if (!ends.empty()) ends += ' ';
    ends += out.substr(pos, end - pos);
    // When the last token has no space after it, substr with npos takes the rest and pos jumps to
    // the end to stop the loop.
    pos = end == std::string::npos ? out.size() : end;
  }
  return ends;
}

TEST_F(PeakSequencerTest, FrameIndexFollowsTheHeartbeatCounter) {
  // Ramps 0 to 5791 make one whole frame of the default window.
  const auto frame = ramps(0, 5791);
  Script s;
  // Steady streaming: heartbeats only check.
  std::string out = s.run(std::vector<Step>{hb(100)} + frame + std::vector<Step>{hb(101)} + frame);
  // Heartbeat 101 arrives after frame 100 has ended, so the counter and the frame index already
  // agree.
  EXPECT_EQ(frame_ends(out), "E100/0 E101/0");
  // A sensor restart (counter back to 3) resyncs at once.
  out = s.run(std::vector<Step>{hb(3)} + frame);
  // After frame 101 the sequencer expects 102. Heartbeat 3 goes backwards, so the next frame takes
  // index 3.
  EXPECT_EQ(frame_ends(out), "E3/0");
  EXPECT_TRUE(logs_->contains(Level::Warn, "Heartbeat went backwards. Resyncing frame_index 102 -> 3"));
  // Leaving PointCloud and coming back resyncs to the heartbeat's counter.
  out = s.run({hb(4, 5792, SdlState::Idle), hb(40)});
  // The Idle heartbeat leaves PointCloud and heartbeat 40 returns to it, so the next frame is
  // numbered 40, not 4.
  out = s.run(frame);
  EXPECT_EQ(frame_ends(out), "E40/0");
}

TEST_F(PeakSequencerTest, RampsLostAcrossAFrameEndCountInTheFrameTheyBelongTo) {
  // 5790 and 5791 would have ended frame 5 and 0 started frame 6: all lost.
  Script s;
  // Ramp 1 comes right after 5789, so 5790 and 5791 of frame 5 and ramp 0 of frame 6 are all lost.
  const std::string out = s.run(std::vector<Step>{hb(5), ramp(5788), ramp(5789), ramp(1)} + ramps(2, 5791));
  // Frame 5 ends with 2 lost and frame 6 with 1, making the 3 in the report.
  EXPECT_EQ(frame_ends(out), "E5/2 E6/1");
  EXPECT_EQ(s.sequencer_.drops_report().dropped_ramps, 3u);
}

TEST_F(PeakSequencerTest, ARepeatOfTheLastRampEndsNoFurtherFrame) {
  Script s;
  const std::string out = s.run(std::vector<Step>{hb(5)} + ramps(5788, 5791) +
                                std::vector<Step>{ramp(5791), hb(6)} + ramps(0, 5791));
  // The repeated 5791 counts as a duplicate and ends no frame, so frame 6 is still closed by its
  // own 5791.
  EXPECT_EQ(frame_ends(out), "E5/0 E6/0");
  // Frames 5 and 6 have ended, leaving the index at the next one, 7.
  EXPECT_EQ(s.sequencer_.frame_index(), 7u);
  EXPECT_EQ(s.sequencer_.drops_report().duplicate_ramps, 1u);
}

} // namespace
} // namespace kestin_pipeline
