// The data stream as the host receives it over loopback, decoded with the
// protocol's own parsers.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestin_sim/tests/sim_test_support.hpp"

namespace kestin_sim::test {

using kestin_interface_contract::SdlState;
namespace {

using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::Opcode;
using kestin_interface_contract::PeaksMessage;

// Flattens a timestamp to nanoseconds; for example, 2 s and 500 ns give 2,000,000,500.
std::int64_t ns_of(const kestin_interface_contract::Timestamp &t) {
  return t.seconds() * 1'000'000'000LL + t.nanoseconds();
}

// One scan configuration and what its stream must show: the ramps each frame carries (the
// heartbeat's embedded ramp included), the spacing of consecutive heartbeats, and how many frames
// to run.
struct ScanCase {
  const char *name;
  SdlSettings settings;
  std::uint32_t expected_peaks_per_frame;
  std::int64_t expected_period_ns;
  std::size_t frames;
};

class StreamStructure : public ::testing::TestWithParam<ScanCase> {};

// Runs the simulator for the case's frame count into a capture, then checks the raw bytes, the
// per-kind sequence numbers and every frame's heartbeat and ramps against the case.
TEST_P(StreamStructure, EveryDatagramFramesAndSequencesAsTheHostExpects) {
  const ScanCase &scan = GetParam();
  StreamCapture capture;
  ASSERT_TRUE(capture.bound());
  SimConfig config = loopback_config(capture.port());
  config.sensor.boot = scan.settings;
  config.sensor.identity.serial_number = 4242;
  config.max_frames = scan.frames;
  config.truth_frames = 0;
  auto sim = start_or_fail(config);
  ASSERT_TRUE(sim);
  // The capture is drained only after the simulator has produced every frame, so the snapshot
  // holds the whole run.
  ASSERT_TRUE(sim->wait_for_frames(scan.frames, 20s));
  stop_and_drain(*sim, capture);
  const SimCounters counters = sim->counters();
  const auto datagrams = capture.snapshot();

  // Framing: sizes, zeroed header fields, a CRC over everything before it.
  for (const Bytes &d : datagrams) {
    // Every datagram must be at least 13 bytes before any fixed offset is read; a heartbeat must
    // be 293 bytes and a ramp 160.
    ASSERT_GE(d.size(), 13u);
    const bool heartbeat = d[0] == static_cast<std::uint8_t>(Opcode::Heartbeat);
    ASSERT_TRUE(heartbeat || d[0] == static_cast<std::uint8_t>(Opcode::Peaks)) << int{d[0]};
    EXPECT_EQ(d.size(), heartbeat ? 293u : 160u);
    // Bytes 3 through 10 are zero in both kinds.
    EXPECT_TRUE(std::all_of(d.begin() + 3, d.begin() + 11, [](std::uint8_t b) { return b == 0; }));
    const std::uint16_t crc = kestin_interface_contract::crc16_xmodem(std::span(d).first(d.size() - 2));
    // The CRC sits little-endian in the last two bytes, low byte first, and covers everything
    // before them.
    EXPECT_EQ(d[d.size() - 2] | (d[d.size() - 1] << 8), crc);
  }

  // Per-kind sequence numbers count without gaps.
  const auto messages = decode(datagrams);
  // Holds the next sequence expected for each opcode; the first message of a kind only sets it,
  // and the cast makes 65535 roll over to 0.
  std::map<Opcode, std::uint16_t> next;
  for (const auto &m : messages) {
    if (next.contains(m.opcode)) {
      EXPECT_EQ(m.sequence, next[m.opcode]) << name(m.opcode);
    }
    next[m.opcode] = static_cast<std::uint16_t>(m.sequence + 1);
  }

  const auto frames = split_frames(messages);
  // A missing or extra heartbeat stops the test here, before any frame is examined.
  ASSERT_EQ(frames.size(), scan.frames);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(fmt::format("frame {}", f));
    const Frame &frame = frames[f];
    const HeartbeatMessage &hb = frame.heartbeat;
    const auto state = state_of(hb);
    EXPECT_EQ(state.peaks_per_frame, scan.expected_peaks_per_frame);
    // Fatal on mismatch, because the ramp loop below reads ramps[0] and ramps[r - 1].
    ASSERT_EQ(frame.ramps.size(), scan.expected_peaks_per_frame);

    // Heartbeat: identity, the running configuration, counters that agree.
    EXPECT_EQ(+hb.product_id, 254);
    EXPECT_EQ(+state.device.serial_number, 4242u);
    EXPECT_EQ(state.device.device_id_string(), "SIM-SW");
    EXPECT_EQ(state.sdl.device_state, SdlState::PointCloud);
    EXPECT_EQ(+hb.frame_rate_half_fps, scan.settings.frame_rate_code);
    EXPECT_EQ(+hb.hfov_decideg, scan.settings.hfov_decideg);
    EXPECT_EQ(+hb.chirp_bandwidth_mhz, 6000);
    EXPECT_EQ(hb.msg_status, 0) << "no command was ever sent";
    // The frame count is 1-based, and the ramp count before frame f is f full frames; for example,
    // f = 2 with 5792 ramps per frame gives 11,584.
    EXPECT_EQ(+hb.total_frame_count, f + 1);
    EXPECT_EQ(+hb.total_ramp_count, f * scan.expected_peaks_per_frame);
    // Frame 0 sweeps in direction 0, frame 1 in direction 1, and so on.
    EXPECT_EQ(hb.embedded_peaks.scan_direction, f % 2) << "the sweep alternates from frame to frame";

    // Ramps: counts, types, pairs, columns of 16 elevation groups.
    const std::uint8_t direction = hb.embedded_peaks.scan_direction;
    const std::int64_t t0 = ns_of(frame.ramps[0].timestamp);
    for (std::size_t r = 0; r < frame.ramps.size(); ++r) {
      const PeaksMessage &ramp = frame.ramps[r];
      // Ramps alternate between type 0 and type 1, each pair shares one elevation group, and the
      // group wraps after 16 pairs; ramp 33 is type 1 in group (33 / 2) % 16 = 0.
      ASSERT_EQ(+ramp.ramp_count, r);
      ASSERT_EQ(ramp.ramp_type, r % 2);
      ASSERT_EQ(ramp.elevation_group, (r / 2) % 16);
      ASSERT_EQ(ramp.scan_direction, direction);
      // Each ramp's timestamp lies exactly r times 16,384 ns after ramp 0's.
      ASSERT_EQ(ns_of(ramp.timestamp) - t0, static_cast<std::int64_t>(r) * 16'384);
      if (r % 2 == 1) {
        // The second ramp of a pair keeps the mirror position of the first.
        ASSERT_EQ(+ramp.mirror_position, +frame.ramps[r - 1].mirror_position);
      }
    }

    // The mirror: still for the static line, otherwise across the whole
    // field in the frame's direction.
    std::vector<int> positions;
    for (const auto &ramp : frame.ramps) positions.push_back(ramp.mirror_position);
    // On the static line every ramp has ramp 0's mirror position; otherwise positions never
    // decrease in direction 1 and never increase in direction 0.
    if (scan.settings.is_static_line()) {
      EXPECT_TRUE(std::all_of(positions.begin(), positions.end(), [&](int p) { return p == positions[0]; }));
    } else {
      if (direction == 1) {
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
      } else {
        EXPECT_TRUE(std::is_sorted(positions.rbegin(), positions.rend()));
      }
      // For 1000 decidegrees, half is 1000 * 50 / 2 = 25,000, so the sweep must reach below
      // -25,000 and above 25,000.
      const int half = scan.settings.hfov_decideg * 50 / 2; // 0.1 deg -> 0.002 deg units, halved
      EXPECT_LT(*std::min_element(positions.begin(), positions.end()), -half);
      EXPECT_GT(*std::max_element(positions.begin(), positions.end()), half);
    }

    // The spacing between embedded heartbeat timestamps is checked, to within 1 µs, only when the
    // simulator counted no schedule reset during the run.
    if (f > 0 && counters.schedule_resets == 0) {
      EXPECT_NEAR(ns_of(hb.embedded_peaks.timestamp) -
                      ns_of(frames[f - 1].heartbeat.embedded_peaks.timestamp),
                  scan.expected_period_ns, 1000);
    }
  }
}

// Each case's name field becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Scans, StreamStructure,
    ::testing::Values(ScanCase{"tenFps45deg", SdlSettings{}, 5792, 100'000'000, 3},
                      ScanCase{"twentyFps100deg", SdlSettings{.frame_rate_code = 40, .hfov_decideg = 1000},
                               2720, 50'000'000, 4},
                      ScanCase{
                          "staticLine",
                          SdlSettings{.frame_rate_code = 170, .hfov_decideg = 0, .hfov_center_decideg = 100},
                          64, 1'111'111, 12}),
    [](const auto &p) { return std::string(p.param.name); });

// With the boot state Idle and a 10 ms liveness period, the test waits for six datagrams and
// checks that only heartbeats arrive, with an unchanging frame count, an embedded ramp of count 0
// whose peak magnitudes are all zero, and consecutive sequence numbers.
TEST(Liveness, OutsidePointCloudOnlyHeartbeatsFlowAndTheFrameCounterStands) {
  StreamCapture capture;
  SimConfig config = loopback_config(capture.port());
  config.sensor.boot.state = SdlState::Idle;
  config.liveness_period = 10ms;
  auto sim = start_or_fail(config);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(capture.wait_until([](const auto &d) { return d.size() >= 6; }, 5s));
  stop_and_drain(*sim, capture);
  const auto messages = decode(capture.snapshot());
  std::optional<std::uint16_t> last_sequence;
  for (const auto &m : messages) {
    ASSERT_TRUE(m.heartbeat) << "no ramps outside PointCloud";
    EXPECT_EQ(m.heartbeat->sdl_state, static_cast<std::uint8_t>(SdlState::Idle));
    EXPECT_EQ(+m.heartbeat->total_frame_count, +messages.front().heartbeat->total_frame_count);
    EXPECT_EQ(+m.heartbeat->embedded_peaks.ramp_count, 0);
    for (const auto &peak : m.heartbeat->embedded_peaks.peaks) EXPECT_EQ(+peak.mag_peak, 0u);
    if (last_sequence) {
      EXPECT_EQ(m.sequence, static_cast<std::uint16_t>(*last_sequence + 1));
    }
    last_sequence = m.sequence;
  }
}

// Loss, duplication and reordering as the host's sequence checks see them.
TEST(StreamFaults, LossDuplicationAndReorderingShowInTheSequenceNumbers) {
  StreamCapture capture;
  SimConfig config = loopback_config(capture.port());
  config.sensor.boot = SdlSettings{.frame_rate_code = 40, .hfov_decideg = 1000};
  // Small fault rates over 9 frames with a fixed seed; the EXPECT_GT checks below need each fault
  // to occur at least once in the run.
  config.faults.peaks_loss = 0.003;
  config.faults.duplicate = 0.003;
  config.faults.reorder = 0.003;
  config.faults.reorder_window = 4;
  config.faults.lose_every_nth_heartbeat = 3;
  config.max_frames = 9;
  config.truth_frames = 0;
  config.seed = 7;
  auto sim = start_or_fail(config);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->wait_for_frames(config.max_frames, 20s));
  stop_and_drain(*sim, capture);
  const SimCounters counters = sim->counters();
  const auto messages = decode(capture.snapshot());

  std::vector<std::uint16_t> peaks;
  std::vector<std::uint16_t> heartbeats;
  // Sequence numbers are split by kind and kept in arrival order.
  for (const auto &m : messages) (m.heartbeat ? heartbeats : peaks).push_back(m.sequence);

  // Duplicates arrive right behind their original.
  std::size_t duplicates = 0;
  // A duplicate is counted as a sequence number equal to the one just before it of the same kind,
  // which holds only if copies arrive back to back.
  for (std::size_t i = 1; i < peaks.size(); ++i) duplicates += peaks[i] == peaks[i - 1];
  for (std::size_t i = 1; i < heartbeats.size(); ++i) duplicates += heartbeats[i] == heartbeats[i - 1];
  EXPECT_EQ(duplicates, counters.stream_faults.duplicated);
  EXPECT_GT(duplicates, 0u);

  // Every sequence number not lost arrives, some of them late.
  const std::set<std::uint16_t> distinct(peaks.begin(), peaks.end());
  const std::uint16_t highest = *distinct.rbegin();
  // Peaks numbering starts at 0 and stays below 65,536 over 9 frames, so every number up to the
  // highest that never arrived counts as lost; a highest of 100 with 98 distinct numbers gives 3.
  EXPECT_EQ(highest + 1u - distinct.size(), counters.stream_faults.lost_peaks);
  EXPECT_GT(counters.stream_faults.lost_peaks, 0u);
  std::size_t late = 0;
  std::uint16_t seen = 0;
  for (const std::uint16_t s : peaks) {
    // A peaks datagram is late when its number is below the highest seen before it; this count may
    // not exceed the simulator's reorder counter.
    if (s < seen) ++late;
    seen = std::max(seen, s);
  }
  EXPECT_GT(late, 0u);
  EXPECT_LE(late, counters.stream_faults.reordered);

  // Every third heartbeat is lost: its sequence number and frame are skipped.
  const std::set<std::uint16_t> beats(heartbeats.begin(), heartbeats.end());
  // Of 9 heartbeats, every third is dropped, so numbers 2, 5 and 8 never appear; the 6 received
  // and the 3 lost add up to all the frames.
  EXPECT_EQ(beats.size() + counters.stream_faults.lost_heartbeats, config.max_frames);
  EXPECT_EQ(counters.stream_faults.lost_heartbeats, config.max_frames / 3);
  for (const std::uint16_t lost : {2, 5, 8}) EXPECT_FALSE(beats.contains(lost)) << lost;
}

// With a restart every second frame, the frame counter and the heartbeat sequence both go back to
// their start, while peaks sequences run on across the frames between restarts, so each frame's
// first peaks number is 0 or 2719.
TEST(StreamFaults, ARestartSendsTheFrameCounterAndSequencesBackToTheStart) {
  StreamCapture capture;
  SimConfig config = loopback_config(capture.port());
  config.sensor.boot = SdlSettings{.frame_rate_code = 40, .hfov_decideg = 1000};
  config.faults.restart_every_frames = 2;
  config.max_frames = 5;
  config.truth_frames = 0;
  auto sim = start_or_fail(config);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->wait_for_frames(config.max_frames, 20s));
  stop_and_drain(*sim, capture);
  const SimCounters counters = sim->counters();
  // Five frames with a restart every two frames give restarts after frames 2 and 4.
  EXPECT_EQ(counters.restarts, 2u);

  std::vector<std::uint64_t> frame_counts;
  std::vector<std::uint16_t> heartbeat_sequences;
  std::vector<std::uint16_t> first_peaks_sequence;
  const auto messages = decode(capture.snapshot());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].heartbeat) continue;
    frame_counts.push_back(messages[i].heartbeat->total_frame_count);
    heartbeat_sequences.push_back(messages[i].sequence);
    // The message right after each heartbeat is taken as that frame's first peaks datagram; a
    // heartbeat with nothing after it adds no entry.
    if (i + 1 < messages.size()) first_peaks_sequence.push_back(messages[i + 1].sequence);
  }
  EXPECT_EQ(frame_counts, (std::vector<std::uint64_t>{1, 2, 1, 2, 1}));
  EXPECT_EQ(heartbeat_sequences, (std::vector<std::uint16_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(first_peaks_sequence, (std::vector<std::uint16_t>{0, 2719, 0, 2719, 0}));
}

} // namespace
} // namespace kestin_sim::test
