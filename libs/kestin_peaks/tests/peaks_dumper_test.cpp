// The writer fed by hand: what reaches the file, what the completeness
// report counts, and how every way of ending leaves the session.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dump_file.hpp"
#include "kestin_peaks/peak_dump_session.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::PeaksMessage;
using kestin_peaks::DumperOptions;
using kestin_peaks::PeakDumpSession;
using kestin_peaks::test::read_dump;
using kestin_receiver::Batch;
using ostrel_types::SensorStateRawV1;
using recording_utils::kFormatPeaks;
using recording_utils::kFormatSensorState;

// A heartbeat of a 10 fps scan: 5792 ramps a frame.
SensorStateRawV1 heartbeat(std::uint64_t frame = 1) {
  // Frame defaults to 1; the counter value matters only where a test sends several heartbeats.
  auto raw = SensorStateRawV1::default_snapshot();
  raw.sdl.frame_rate_half_fps = 20;
  raw.total_frame_count = frame;
  return raw;
}

PeaksMessage ramp(std::uint16_t count) {
  PeaksMessage m;
  m.ramp_count = count;
  m.ramp_type = count % 2;
  m.peaks[3].bin = count; // tells records apart in the file
  return m;
}

// One batch holding the ramps in the given order.
Batch ramps(std::initializer_list<std::uint16_t> counts) {
  Batch b;
  for (const auto c : counts) b.emplace_back(ramp(c));
  return b;
}

class PeaksDumperTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    dir_ = std::filesystem::temp_directory_path() /
           ("kestin_peaks_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<PeakDumpSession> start(DumperOptions options = {}) {
    // An empty path falls back to dump.ostl in the test directory; on failure the expectation is
    // marked failed and nullptr is returned.
    if (options.path.empty()) options.path = dir_ / "dump.ostl";
    auto session = PeakDumpSession::start(std::move(options));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().chain());
    return session ? std::move(*session) : nullptr;
  }
  static void send(PeakDumpSession &s, Batch batch) {
    // The queue holds 2048 batches; these tests never fill it.
    ASSERT_EQ(s.sink()->try_send(std::move(batch)), ostrel_runtime::Offer::Accepted);
  }
  static bool wait_finished(const PeakDumpSession &s, std::chrono::milliseconds limit = 5s) {
    // Polls every 2 ms up to the limit and returns the final state, so a session that never
    // finishes fails the caller's ASSERT instead of blocking the run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return s.is_finished();
  }
  bool logged(logging_utils::Level level, std::string_view text) const {
    return logs_->contains(level, text);
  }

  logging_utils::LogCapture *logs_ = nullptr;
  std::filesystem::path dir_;
};

using logging_utils::Level;

TEST_F(PeaksDumperTest, ZeroLimitIsRefused) {
  // Unary + turns each captureless lambda into a plain function pointer, giving both elements one
  // type for the initializer list.
  for (const auto edit :
       {+[](DumperOptions &o) { o.max_peaks = 0; }, +[](DumperOptions &o) { o.max_frames = 0; }}) {
    DumperOptions options;
    options.path = dir_ / "zero.ostl";
    edit(options);
    auto session = PeakDumpSession::start(options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().chain(),
              "peak dump limits must be positive — use no limit for an unbounded dump");
    // A refused start leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(options.path));
  }
}

TEST_F(PeaksDumperTest, StopBeforeAnyHeartbeatWritesNoEntry) {
  auto session = start();
  send(*session, ramps({5, 6, 7})); // mid-frame: ignored while waiting to align
  std::this_thread::sleep_for(20ms);
  session->request_stop();
  // The sink still accepts a batch after the stop request.
  send(*session, ramps({8}));
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_EQ(session->error(), "no peaks captured — the capture ended before its first frame-start heartbeat");
  EXPECT_TRUE(logged(Level::Info, "Stop requested before the first frame boundary — ending peak dump"));
  EXPECT_TRUE(logged(Level::Warn,
                     "Peak dump wrote NOTHING: it waits for a frame-start heartbeat to align the "
                     "file, and none arrived. Check the sensor is streaming, or pass "
                     "--no-frame-align to start mid-frame."));
  // The file is still finalised as a Peaks log, just with no entries.
  const auto file = read_dump(dir_ / "dump.ostl");
  EXPECT_TRUE(file.entries.empty());
  EXPECT_EQ(file.header.content_profile, static_cast<std::uint8_t>(recording_utils::ContentProfile::Peaks));
}

TEST_F(PeaksDumperTest, StopWithNoDataFlowingFinishesWithinTheIdleWait) {
  auto session = start();
  // A heartbeat batch and a ramp batch make one state entry and one peaks entry: header count 2,
  // two peaks records.
  send(*session, {heartbeat()});
  send(*session, ramps({0, 1}));
  std::this_thread::sleep_for(50ms);
  // Nothing follows the stop, so the session has to end by noticing the idle input rather than a
  // frame boundary.
  session->request_stop();
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_TRUE(logged(Level::Info, "Stop requested with no data flowing — finalizing peak dump"));
  EXPECT_EQ(session->error(), std::nullopt);
  const auto file = read_dump(dir_ / "dump.ostl");
  EXPECT_EQ(file.header.entry_count, 2u);
  EXPECT_EQ(file.peaks().size(), 2u);
}

TEST_F(PeaksDumperTest, InputClosingFirstIsReported) {
  auto session = start();
  send(*session, {heartbeat(), ramp(0), ramp(1)});
  // Closing the input without a stop request is reported as an error, although everything that
  // arrived is written.
  session->sink()->close_sending();
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_TRUE(logged(Level::Info, "Channel closed, finishing up..."));
  EXPECT_EQ(session->error(), "the capture ended on its own — its input closed before the recording did");
  // peaks_written counts peaks, not messages: two messages × 8 = 16.
  EXPECT_EQ(session->counters().peaks_written, 16u);
}

TEST_F(PeaksDumperTest, GapsAndRepeatsAreCounted) {
  auto session = start();
  // 10, 11, 15: one gap of three. 15 again: a duplicate. After the next
  // heartbeat continuity starts afresh.
  send(*session, {heartbeat(1), ramp(10), ramp(11), ramp(15), ramp(15), heartbeat(2), ramp(0), ramp(1)});
  session->sink()->close_sending();
  ASSERT_TRUE(wait_finished(*session));
  const auto c = session->counters();
  EXPECT_EQ(c.discontinuities, 1u);
  // The gap size is 15 − 11 − 1 = 3.
  EXPECT_EQ(c.missing_ramps, 3u);
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.state_entries, 2u);
  // All six ramp messages are written, the duplicate included: 6 × 8 peaks.
  EXPECT_EQ(c.peaks_written, 6u * 8);
  EXPECT_TRUE(logged(Level::Warn, "Peak dump gap: ramp 11 -> 15 (at least 3 ramp(s) missing)"));
  EXPECT_TRUE(logged(Level::Warn, "Peak dump duplicate: ramp 15 written twice in a row"));
  EXPECT_TRUE(logged(Level::Warn,
                     "Peak dump completeness: 1 ramp discontinuities, at least 3 ramps MISSING from "
                     "the file"));
  EXPECT_TRUE(
      logged(Level::Warn, "Peak dump completeness: 1 ramp(s) written more than once (duplicate delivery)"));
}

TEST_F(PeaksDumperTest, StopWhileDataFlowsEndsAtTheNextFrameBoundary) {
  auto session = start();
  send(*session, {heartbeat(1), ramp(0), ramp(1)});
  std::this_thread::sleep_for(20ms);
  session->request_stop();
  // The pending ramps of the unfinished frame are kept; the heartbeat that
  // ends it is not written, nor anything after it.
  send(*session, {ramp(2), ramp(3), heartbeat(2), ramp(0)});
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_TRUE(logged(Level::Info, "Stop requested — ending peak dump at frame boundary"));
  EXPECT_EQ(session->error(), std::nullopt);
  const auto file = read_dump(dir_ / "dump.ostl");
  // Only heartbeat 1 is in the file; heartbeat 2 ended the capture.
  EXPECT_EQ(file.count(kFormatSensorState), 1u);
  const auto peaks = file.peaks();
  ASSERT_EQ(peaks.size(), 4u);
  // Ramps 0 and 1 from before the stop and 2 and 3 after it, in order.
  for (std::uint16_t i = 0; i < 4; ++i) EXPECT_EQ(peaks[i], ramp(i));
}

TEST_F(PeaksDumperTest, ARampWrapIsAFrameBoundary) {
  DumperOptions options;
  options.max_frames = 2;
  auto session = start(options);
  // The second frame's heartbeat is lost: the counter going back marks the
  // boundary; the third frame is past the limit.
  send(*session, {heartbeat(1), ramp(0), ramp(1), ramp(0), ramp(1), ramp(0)});
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_TRUE(logged(Level::Info, "Reached max frames target 2"));
  // Ramps go 0,1 then 0,1 then 0: the second drop back to 0 starts frame 3, which is counted but
  // not written, leaving 4 messages × 8 peaks.
  EXPECT_EQ(session->counters().frames, 3u);
  EXPECT_EQ(session->counters().peaks_written, 4u * 8);
}

TEST_F(PeaksDumperTest, MaxPeaksEndsAfterTheMessageThatReachesIt) {
  DumperOptions options;
  options.max_peaks = 20; // reached by the third message
  auto session = start(options);
  send(*session, {heartbeat(1), ramp(0), ramp(1), ramp(2), ramp(3)});
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_TRUE(logged(Level::Info, "Reached max peaks target 20"));
  // After two messages 16 peaks are below 20; the third brings 24, so it is kept and the fourth is
  // not.
  EXPECT_EQ(read_dump(dir_ / "dump.ostl").peaks().size(), 3u);
}

TEST_F(PeaksDumperTest, UnalignedDumpStartsAtOnce) {
  DumperOptions options;
  options.frame_align = false;
  auto session = start(options);
  // With no alignment, ramps before any heartbeat are written.
  send(*session, ramps({7, 8}));
  session->sink()->close_sending();
  ASSERT_TRUE(wait_finished(*session));
  const auto file = read_dump(dir_ / "dump.ostl");
  EXPECT_EQ(file.peaks().size(), 2u);
  // Not aligned on a frame: not a "Peaks" file.
  EXPECT_EQ(file.header.content_profile,
            static_cast<std::uint8_t>(recording_utils::ContentProfile::Unspecified));
}

TEST_F(PeaksDumperTest, EntryCapRollsIntoANumberedFileAndKeepsTheFirst) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "exclusive");
    // Each pass starts from an empty directory, so the second pass reads only its own files.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DumperOptions options;
    options.overwrite = overwrite;
    options.caps = {.soft = 3, .hard = 100};
    auto session = start(options);
    // Frame 1: state + one peaks entry per batch; the cap is reached in
    // frame 2, and the roll happens at frame 3's heartbeat.
    send(*session, {heartbeat(1), ramp(0), ramp(1)});
    send(*session, {heartbeat(2), ramp(0)});
    send(*session, ramps({1}));
    // Entries so far: state 1, peaks, state 2, peaks, peaks, five in the first file; heartbeat 3
    // triggers the roll, so its state and peaks entry open dump.001.
    send(*session, {heartbeat(3), ramp(0), ramp(1)});
    session->sink()->close_sending();
    ASSERT_TRUE(wait_finished(*session));
    EXPECT_TRUE(logged(Level::Info, "Peak dump entry cap reached — continuing in \"" +
                                        (dir_ / "dump.001.ostl").string() + "\""));

    const auto first = read_dump(dir_ / "dump.ostl");
    // The soft cap of 3 was passed in frame 2, but the file grows to 5 because the roll waits for
    // a heartbeat.
    EXPECT_EQ(first.header.entry_count, 5u);
    EXPECT_EQ(first.count(kFormatSensorState), 2u);
    EXPECT_EQ(first.peaks().size(), 4u);
    const auto second = read_dump(dir_ / "dump.001.ostl");
    EXPECT_EQ(second.header.entry_count, 2u);
    EXPECT_EQ(second.count(kFormatSensorState), 1u);
    EXPECT_EQ(second.peaks().size(), 2u);
    // Numbering of rolled files starts at 001.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dump.000.ostl"));
  }
}

TEST_F(PeaksDumperTest, HardCapRollsBeforeTheEntry) {
  DumperOptions options;
  // With a hard cap of 2, the heartbeat and ramp 0 fill the first file, and the ramp 1 entry rolls
  // before it is written.
  options.caps = {.soft = 100, .hard = 2};
  auto session = start(options);
  send(*session, {heartbeat(1), ramp(0)});
  send(*session, ramps({1}));
  send(*session, ramps({2}));
  session->sink()->close_sending();
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_EQ(read_dump(dir_ / "dump.ostl").entries.size(), 2u);
  // A file cut at the hard cap may start mid-frame: not a "Peaks" file.
  const auto second = read_dump(dir_ / "dump.001.ostl");
  EXPECT_EQ(second.entries.size(), 2u);
  // The second file holds just the two peaks entries, with no heartbeat at its start.
  EXPECT_EQ(second.peaks(), (std::vector{ramp(1), ramp(2)}));
  EXPECT_EQ(second.header.content_profile,
            static_cast<std::uint8_t>(recording_utils::ContentProfile::Unspecified));
}

TEST_F(PeaksDumperTest, FailedRollEndsTheDumpWithAnError) {
  DumperOptions options;
  options.caps = {.soft = 1, .hard = 100};
  // The numbered file exists and overwrite is off: the roll cannot create it.
  { std::ofstream(dir_ / "dump.001.ostl") << "x"; }
  auto session = start(options);
  send(*session, {heartbeat(1), ramp(0)});
  // The soft cap is passed after the first entry, so the roll is tried at heartbeat 2 and fails.
  send(*session, {heartbeat(2), ramp(0)});
  ASSERT_TRUE(wait_finished(*session));
  EXPECT_EQ(session->error(),
            "Peak dump writer failed: peak dump writer unavailable after a failed file roll");
  EXPECT_EQ(logs_->count_containing("Peak dump could not continue in a new file"), 1u);
  // The first file keeps what was written before the failed roll: one state entry.
  EXPECT_EQ(read_dump(dir_ / "dump.ostl").count(kFormatSensorState), 1u);
}

TEST_F(PeaksDumperTest, ExistingFileIsRefusedWithoutOverwrite) {
  { std::ofstream(dir_ / "dump.ostl") << "keep me"; }
  // Starts by path with overwrite off; the existing file keeps its 7 bytes unchanged.
  auto session = PeakDumpSession::start(dir_ / "dump.ostl", false);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().chain(), "output file \"" + (dir_ / "dump.ostl").string() +
                                         "\" already exists — refusing to overwrite it");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "dump.ostl"), 7u);
}

TEST_F(PeaksDumperTest, EveryEndingLetsTheTeeGo) {
  // However the writer ends, the sink's senders see Closed, so the tee
  // drops it instead of copying into a queue nobody reads.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    std::filesystem::remove(dir_ / "dump.ostl");
    auto session = start();
    // The sink handle is kept past session.reset() so its state after the session ends can be
    // checked.
    auto sink = session->sink();
    if (way == 0) session->request_stop();                // stopped before aligning
    // This way waits for nothing: the session is destroyed while the writer may still be running.
    if (way == 1) send(*session, {heartbeat(), ramp(0)}); // then the session goes away
    if (way == 2) sink->close_sending();                  // input closed
    if (way != 1) {
      ASSERT_TRUE(wait_finished(*session));
    }
    session.reset();
    // In all three ways, a send after the session is gone is refused as Closed.
    EXPECT_EQ(sink->try_send(Batch{}), ostrel_runtime::Offer::Closed);
  }
}

} // namespace
