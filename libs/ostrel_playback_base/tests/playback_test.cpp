// Playing recordings back: every kind of frame bit for bit, the files that
// are refused, entries that are skipped, and recordings that are cut short
// or carry corrupt sizes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "logging_utils/capture.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_writer.hpp"
#include "recording_utils/tests/fixtures.hpp"

namespace ostrel_playback_base {
namespace {

using logging_utils::Level;
using ostrel_types::FrameParts;
using ostrel_types::OstrelFrame;
using recording_test::TempDir;
namespace fs = std::filesystem;
namespace rec = recording_utils;

// Every test reaches the shared capture through here and stops the process if it cannot be
// installed. The fixture clears it in SetUp, so any count taken later covers only lines logged
// since the test began.
logging_utils::LogCapture &logs() {
  auto *capture = logging_utils::LogCapture::install();
  if (capture == nullptr) std::abort();
  return *capture;
}

// The exact warning logged when the data stops inside an entry. Tests count it to tell a cut that
// lands on an entry boundary, which logs nothing, from a cut inside an entry, which logs it once.
constexpr std::string_view kMidEntry =
    "Recording ends mid-entry (writer crashed or the disk filled) — playing back the complete entries only";

// Quotes a path the way the playback error messages do, so expected messages can be built from the
// paths a test made.
std::string q(const fs::path &path) { return "\"" + path.string() + "\""; }

// Field-by-field, points as bytes: "equal" means bit-exact.
void expect_same_frame(const FrameParts &got, const FrameParts &want, const std::string &what) {
  EXPECT_EQ(got.timestamp_seconds, want.timestamp_seconds) << what;
  EXPECT_EQ(got.timestamp_nanoseconds, want.timestamp_nanoseconds) << what;
  EXPECT_EQ(got.frame_index, want.frame_index) << what;
  // Sensor state is compared through its serialized bytes, so each field counts and not only those
  // an equality operator might look at.
  EXPECT_EQ(got.sensor_state.to_bytes(), want.sensor_state.to_bytes()) << what;
  EXPECT_EQ(got.host_state.bytes, want.host_state.bytes) << what;
  EXPECT_EQ(got.state_kind, want.state_kind) << what;
  ASSERT_EQ(got.points.size(), want.points.size()) << what;
  // data() of an empty vector may be null, and memcmp must not be handed a null pointer even for a
  // length of zero.
  if (!got.points.empty()) {
    // Points are compared as raw memory for the whole array, so the check does not rest on how the
    // point type's operator== treats them.
    EXPECT_EQ(std::memcmp(got.points.data(), want.points.data(), got.points.size() * 36), 0) << what;
  }
}

// Reads to the end; any error fails the test.
std::vector<FrameParts> read_all(OstrelPlaybackBase &player) {
  // Collects frames until next_frame yields a null pointer, which marks the end of the recording.
  std::vector<FrameParts> frames;
  for (;;) {
    auto frame = player.next_frame();
    EXPECT_TRUE(frame) << frame.error().error.chain();
    // On an error the EXPECT above has already failed the test, and the frames gathered so far are
    // returned.
    if (!frame || *frame == nullptr) return frames;
    // Each frame is copied out, so the vector does not depend on what the player holds after later
    // calls.
    frames.push_back(**frame);
  }
}

class PlaybackTest : public ::testing::Test {
protected:
  // Clearing here gives each test a capture that starts empty. Tests that loop over cases clear it
  // again themselves.
  void SetUp() override { logs().clear(); }

  // A writer for hand-made files.
  rec::LogWriter writer(const std::string &name,
                        rec::ContentProfile profile = rec::ContentProfile::Unspecified) {
    // Truncate lets a test write the same name again in each loop pass, as the mixed.ostl and
    // odd.ostl cases do.
    auto file = file_utils::File::create(dir_ / name, file_utils::File::CreateMode::Truncate);
    EXPECT_TRUE(file);
    auto made = rec::LogWriter::create(std::move(*file), profile, dir_ / name);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // Each test gets its own directory, so file names never clash between tests.
  TempDir dir_;
};

TEST_F(PlaybackTest, EveryKindOfFrameRoundTripsBitExactly) {
  struct Case {
    const char *name;
    // A function rather than a value, so each case builds its frame only when it is sent.
    std::function<FrameParts()> make;
  };
  const std::vector<Case> cases = {
      {"live with state",
       [] { return recording_test::live_frame(1003, recording_test::make_points(500, 7, 5)).parts(); }},
      {"synthetic",
       [] {
         return OstrelFrame::synthetic(1'706'745'599, 5, 77, ostrel_types::ProductId::SoftwareSimulator,
                                       recording_test::make_points(100, 3))
             .value()
             .parts();
       }},
      {"stateless",
       [] {
         return OstrelFrame::stateless(recording_test::make_points(10, 4), ostrel_types::ProductId::Kestin70,
                                       7, 1'706'745'599, 999'999'999, 42)
             .parts();
       }},
      {"empty", [] { return recording_test::live_frame(10, {}).parts(); }},
      {"one point", [] { return recording_test::live_frame(11, recording_test::make_points(1)).parts(); }},
      {"100 000 points",
       [] { return recording_test::live_frame(12, recording_test::make_points(100'000, 9)).parts(); }},
      {"before the epoch",
       [] {
         FrameParts parts = OstrelFrame::stateless({}, ostrel_types::ProductId::Unknown, 0, 0, 0, 9).parts();
         // Negative seconds with nonzero nanoseconds check that a time before the epoch survives
         // the round trip.
         parts.timestamp_seconds = -5;
         parts.timestamp_nanoseconds = 17;
         return parts;
       }},
      {"counter wrapped",
       [] {
         FrameParts parts = recording_test::live_frame(2, recording_test::make_points(2)).parts();
         parts.sensor_state.total_frame_count = 0xFFFF'FFFFull; // state age 3 wraps to frame 2
         return parts;
       }},
  };
  // Only the output path is set. Every other recorder option keeps its default.
  ostrel_recorder::RecorderConfig config;
  config.output_path = (dir_ / "all.ostl").string();
  auto recorder = ostrel_recorder::OstrelRecorder::create(config);
  ASSERT_TRUE(recorder);
  std::vector<FrameParts> sent;
  for (const auto &c : cases) {
    sent.push_back(c.make());
    // The frame as sent is kept in sent, so playback can be compared against it.
    ASSERT_TRUE(recorder->record_frame(OstrelFrame(sent.back()))) << c.name;
  }
  // finalize takes the recorder by rvalue, so it cannot be used after this line.
  ASSERT_TRUE(std::move(*recorder).finalize());

  // true keeps points that carry a drop_reason, so each case's point count comes back unchanged.
  OstrelPlaybackBase player(true);
  ASSERT_TRUE(player.open_file(dir_ / "all.ostl"));
  const auto frames = read_all(player);
  ASSERT_EQ(frames.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) expect_same_frame(frames[i], sent[i], cases[i].name);
  EXPECT_EQ(player.frames_read(), cases.size());
  // A recording made by the recorder from this mix of frame kinds reports the Unspecified profile.
  EXPECT_EQ(player.framing()->header.content_profile,
            static_cast<std::uint8_t>(rec::ContentProfile::Unspecified));
}

TEST_F(PlaybackTest, AFrameWithoutStateKindPlaysBackAsStateless) {
  auto w = writer("none.ostl");
  FrameParts parts = recording_test::live_frame(3, {}).parts();
  // StateKind::None is written through the raw writer, which the recorder's frame type is not used
  // for here.
  parts.state_kind = ostrel_types::StateKind::None;
  ASSERT_TRUE(rec::write_point_frame(w, rec::view_of(parts)));
  ASSERT_TRUE(std::move(w).finalize());
  OstrelPlaybackBase player;
  ASSERT_TRUE(player.open_file(dir_ / "none.ostl"));
  auto frame = player.next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->state_kind, ostrel_types::StateKind::Stateless);
  // The player reports StatelessFrames even though the writer was made with the default
  // Unspecified profile.
  EXPECT_EQ(player.framing()->header.content_profile,
            static_cast<std::uint8_t>(rec::ContentProfile::StatelessFrames));
}

TEST_F(PlaybackTest, InvalidPointsAreLeftOutUnlessKept) {
  std::vector<ostrel_types::PointDataV1> points = recording_test::make_points(3);
  // A nonzero drop_reason marks the middle point as one the default player leaves out.
  points[1].drop_reason = 7;
  auto w = writer("drops.ostl");
  ASSERT_TRUE(rec::write_point_frame(w, rec::view_of(recording_test::live_frame(5, points))));
  ASSERT_TRUE(std::move(w).finalize());

  // The same file is played twice, once leaving such points out and once keeping them.
  for (bool keep : {false, true}) {
    OstrelPlaybackBase player(keep);
    ASSERT_TRUE(player.open_file(dir_ / "drops.ostl"));
    auto frame = player.next_frame();
    ASSERT_TRUE(frame && *frame);
    const auto &got = (*frame)->points;
    if (keep) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[1], points[1]);
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], points[0]);
      // Without keep, the surviving points keep their order: the third point becomes the second.
      EXPECT_EQ(got[1], points[2]);
    }
  }
}

TEST_F(PlaybackTest, RecordingsOfOtherKindsAreRefusedWithWhatTheyAre) {
  const auto other_kind = [&](const std::string &name, rec::ContentProfile profile) {
    // Each such file holds only a prefix and a header with the given profile, and no entries.
    auto w = writer(name, profile);
    EXPECT_TRUE(std::move(w).finalize());
    return dir_ / name;
  };
  const auto legacy = [&](const std::string &name) {
    // The magic is followed by a header size of 28, the size the info log checked below reports
    // back. So these files are refused after their prefix has been parsed.
    std::vector<std::uint8_t> bytes = {'O', 'S', 'T', 'L', 28, 0, 0, 0};
    bytes.resize(8 + 28 + 26 + 40, 0x11); // a header and an old entry
    recording_test::write_bytes(dir_ / name, bytes);
    return dir_ / name;
  };
  const fs::path peaks = other_kind("p.ostl", rec::ContentProfile::Peaks);
  const fs::path state = other_kind("s.ostl", rec::ContentProfile::SensorState);
  const fs::path unassembled = other_kind("u.ostl", rec::ContentProfile::UnassembledPoints);
  const fs::path old_ostl = legacy("a.ostl");
  const fs::path old_dat = legacy("a.dat");

  // Each message is compared whole through chain(), so any change in wording fails the test.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {peaks,
       q(peaks) + " is a Peaks log, not a frame recording — replay a peaks log with ostrel_peaks_playback"},
      {state,
       q(state) +
           " is a SensorState log, not a frame recording — replay a peaks log with ostrel_peaks_playback"},
      {unassembled, q(unassembled) +
                        " is a UnassembledPoints log, not a frame recording — these are points that "
                        "bypassed frame assembly and no tool replays them yet"},
      {old_ostl,
       q(old_ostl) +
           " is a pre-v1.0.0 recording; this API reads only the native .ostl format. Convert it first:\n"
           "    ostrel_recording_migrate --input " +
           q(old_ostl) + " --output " + q(dir_ / "a.migrated.ostl") + "\nThat writes " +
           q(dir_ / "a.migrated.ostl") +
           ". The visualizer also offers to convert a pre-v1.0.0 file when you open it.\nConverted "
           "recordings carry "
           "no sensor or host state — the pre-v1.0.0 format stored none — so their frames report it as "
           "absent."},
      {old_dat, legacy_format_error(old_dat)},
      {dir_ / "missing.ostl",
       "Failed to open " + q(dir_ / "missing.ostl") + ": No such file or directory (os error 2)"},
  };
  for (const auto &[path, message] : cases) {
    OstrelPlaybackBase player;
    auto opened = player.open_file(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().chain(), message);
    // A refused open leaves the player with no file open.
    EXPECT_FALSE(player.is_open());
  }
  // Without the ".ostl" extension the converted file takes it, and the
  // command needs no output name.
  const std::string dat = legacy_format_error(old_dat);
  // a.dat converts to a.ostl, so the line runs from --input straight to "That writes".
  EXPECT_NE(dat.find("    ostrel_recording_migrate --input " + q(old_dat) + "\nThat writes " +
                     q(dir_ / "a.ostl") + "."),
            std::string::npos)
      << dat;
  EXPECT_TRUE(logs().contains(Level::Info,
                              "Found valid Ostrel data log file: DataLogPrefix { magic: \"OSTL\", "
                              "file_header_size: 28 }"));
}

// A FIFO without a writer used to block the open for good.
TEST_F(PlaybackTest, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
  const fs::path fifo = dir_ / "pipe.ostl";
  // The FIFO has no writer attached. The test expects the open to fail with a message rather than
  // wait for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path directory = dir_ / "dir.ostl";
  fs::create_directory(directory);
  // Each message names the kind of path found, so a FIFO and a directory get different texts.
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, q(fifo) + " is not a regular file (a FIFO) — only a recording file can be played back"},
      {directory,
       q(directory) + " is not a regular file (a directory) — only a recording file can be played back"},
  };
  for (const auto &[path, message] : cases) {
    OstrelPlaybackBase player;
    auto opened = player.open_file(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().chain(), message);
    EXPECT_FALSE(player.is_open());
  }
}

// A failed open must not disturb a recording that is already open.
TEST_F(PlaybackTest, AFailedOpenKeepsTheOpenRecordingWhereItWas) {
  auto w = writer("good.ostl");
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(rec::write_point_frame(w, rec::view_of(recording_test::live_frame(i, {}))));
  ASSERT_TRUE(std::move(w).finalize());
  OstrelPlaybackBase player;
  ASSERT_TRUE(player.open_file(dir_ / "good.ostl"));
  // Reads frame 0, so the next read after the failed open should yield frame 1.
  ASSERT_TRUE(player.next_frame());
  ASSERT_FALSE(player.open_file(dir_ / "missing.ostl"));
  auto frame = player.next_frame();
  ASSERT_TRUE(frame && *frame);
  // Frame 1 comes next, which shows the position in the good file survived the failed open.
  EXPECT_EQ((*frame)->frame_index, 1u);
  EXPECT_EQ(*player.path(), dir_ / "good.ostl");
}

TEST_F(PlaybackTest, OpeningLogsTheFileItsCreationTimeAndWriterVersion) {
  auto w = writer("v.ostl");
  // The header is copied before finalize consumes the writer, to rebuild the expected
  // creation-time line.
  const auto header = w.header();
  ASSERT_TRUE(std::move(w).finalize());
  OstrelPlaybackBase player;
  ASSERT_TRUE(player.open_file(dir_ / "v.ostl"));
  // A file made by the current writer reports a header size of 32, where the legacy files above
  // report 28.
  EXPECT_TRUE(logs().contains(Level::Info,
                              "Found valid Ostrel data log file: DataLogPrefix { magic: \"OSTL\", "
                              "file_header_size: 32 }"));
  EXPECT_TRUE(
      logs().contains(Level::Info, fmt::format("Log created at: {}.{:09}", header.created_unix_seconds,
                                               header.created_nanoseconds)));
  EXPECT_TRUE(logs().contains(Level::Info, "Logged using API version: 1.0.1"));
  // The writer version is checked as the raw number the header stores.
  EXPECT_EQ(player.writer_version(), 0x01000152u);
  // Only a prefix and header: the end at once, quietly.
  auto frame = player.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, nullptr);
  // Ending exactly after the header is not a truncation, so no "Recording ends" line appears.
  EXPECT_EQ(logs().count_containing("Recording ends"), 0u);
}

TEST_F(PlaybackTest, EntriesThatAreNotFramesAreSkippedAndUnknownFormatsWarnedOnce) {
  struct Case {
    const char *name;
    std::vector<std::uint16_t> between; // entries between two frames
    std::string warning;                // "" = none
  };
  // In the first case every format is known but none is a frame, so all are skipped without a
  // warning. In "newer kind", 0x0601 appears twice and 0x0102 once, yet only one "Skipping
  // entries" line is expected, naming 0x0601, the first unsupported format met.
  const std::vector<Case> cases = {
      {"state and empty kinds", {0x0501, 0x0000, 0x0301, 0x0401}, ""},
      {"newer kind",
       {0x0601, 0x0501, 0x0601, 0x0102},
       "Skipping entries with format 0x0601 (unknown kind) — written by a newer API"},
      {"newer version",
       {0x0102, 0x0601},
       "Skipping entries with format 0x0102 (kind PointFrame, unsupported version) — written by a newer API"},
      {"newer version of an unknown payload",
       {0x0002},
       "Skipping entries with format 0x0002 (kind Unknown, unsupported version) — written by a newer API"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture clears the capture only once per test, so each case clears it again before
    // counting warnings.
    logs().clear();
    auto w = writer("mixed.ostl");
    ASSERT_TRUE(rec::write_point_frame(
        w, rec::view_of(recording_test::live_frame(1, recording_test::make_points(2)))));
    std::vector<std::uint8_t> payload;
    for (auto format : c.between) {
      // Sized like a frame so that a reader that took one for a frame
      // would show it.
      rec::encode_point_frame(recording_test::live_frame(99, recording_test::make_points(1)), payload);
      // Each skipped entry carries a real encoded frame with index 99. If a reader took it for a
      // frame, a third frame would appear.
      ASSERT_TRUE(w.write_entry(0, 0, format, payload));
    }
    // A frame-format entry too short to hold a state region is skipped too.
    ASSERT_TRUE(w.write_entry(0, 0, 0x0101, std::vector<std::uint8_t>(100, 0)));
    ASSERT_TRUE(rec::write_point_frame(w, rec::view_of(recording_test::live_frame(2, {}))));
    ASSERT_TRUE(std::move(w).finalize());

    OstrelPlaybackBase player;
    ASSERT_TRUE(player.open_file(dir_ / "mixed.ostl"));
    const auto frames = read_all(player);
    // Only frames 1 and 2 appear. No entry in between, of any format, yields a frame.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame_index, 1u);
    EXPECT_EQ(frames[1].frame_index, 2u);
    // At most one skip warning per file, however many unsupported entries it holds.
    EXPECT_EQ(logs().count_containing("Skipping entries"), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs().contains(Level::Warn, c.warning));
    }
  }
}

// Hand-made entries whose data_size a writer would never produce.
std::vector<std::uint8_t> entry_bytes(std::uint32_t data_size, const std::vector<std::uint8_t> &payload,
                                      std::uint16_t format = 0x0101, std::uint32_t index = 0) {
  rec::PayloadHeader header;
  header.data_size = data_size;
  header.format = format;
  header.entry_index = index;
  const auto h = header.to_bytes();
  std::vector<std::uint8_t> bytes(h.begin(), h.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // With data_size 100 MiB and a 252-byte payload, the entry stops at header plus 4348 bytes.
  bytes.resize(h.size() + std::min<std::size_t>(data_size, payload.size() + 4096), 0);
  return bytes;
}

// A file with a prefix and a header but no entries. Hand-made entries are appended to it.
std::vector<std::uint8_t> empty_log() {
  rec::DataLogHeader header;
  // Same value the writer-made file reports through writer_version() above.
  header.writer_version = 0x01000152;
  const auto p = rec::DataLogPrefix{}.to_bytes();
  const auto h = header.to_bytes();
  std::vector<std::uint8_t> bytes(p.begin(), p.end());
  bytes.insert(bytes.end(), h.begin(), h.end());
  return bytes;
}

TEST_F(PlaybackTest, OddSizedFrameEntriesPlayTheirWholePointsAndWarnOnce) {
  std::vector<std::uint8_t> payload;
  rec::encode_point_frame(recording_test::live_frame(7, recording_test::make_points(2)), payload);
  struct Case {
    std::uint32_t data_size;
    std::size_t points;
    bool misaligned;
    bool partial;
  };
  // Sizes 218 and 219 hold one whole point and are misaligned. 220 is aligned but leaves a partial
  // point. 251 is both misaligned and partial. 252 holds two whole points and warns of nothing.
  for (const Case c : {Case{216 + 2, 1, true, false}, Case{216 + 3, 1, true, false},
                       Case{220, 1, false, true}, Case{251, 1, true, true}, Case{252, 2, false, false}}) {
    SCOPED_TRACE(c.data_size);
    logs().clear();
    // Two such entries, then a normal frame: the reader stays in step.
    std::vector<std::uint8_t> file = empty_log();
    for (std::uint32_t i = 0; i < 2; ++i) {
      // The payload is cut to data_size when data_size is shorter. Each entry gets its own index,
      // 0 and then 1.
      auto e = entry_bytes(
          c.data_size,
          std::vector<std::uint8_t>(payload.begin(),
                                    payload.begin() + std::min<std::size_t>(c.data_size, payload.size())),
          0x0101, i);
      file.insert(file.end(), e.begin(), e.end());
    }
    auto last =
        entry_bytes(180, std::vector<std::uint8_t>(payload.begin(), payload.begin() + 180), 0x0101, 2);
    file.insert(file.end(), last.begin(), last.end());
    recording_test::write_bytes(dir_ / "odd.ostl", file);

    OstrelPlaybackBase player(true);
    ASSERT_TRUE(player.open_file(dir_ / "odd.ostl"));
    const auto frames = read_all(player);
    // Three frames show the reader moves past each odd-sized entry by its full data_size and
    // reaches the normal frame in step.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].points.size(), c.points);
    EXPECT_EQ(frames[1].points.size(), c.points);
    EXPECT_EQ(frames[2].points.size(), 0u);
    // The whole point kept from an odd entry is bit-for-bit the first point that was encoded.
    EXPECT_EQ(frames[0].points[0], recording_test::make_points(2)[0]);
    EXPECT_EQ(
        logs().count_containing("(not a multiple of 4) — the file violates the alignment contract and may be "
                                "corrupt"),
        c.misaligned ? 1u : 0u);
    if (c.misaligned) {
      EXPECT_TRUE(logs().contains(Level::Warn,
                                  fmt::format("Entry 0 has a data_size of {} bytes (not a multiple of 4) "
                                              "— the file violates the alignment contract and may be "
                                              "corrupt",
                                              c.data_size)));
    }
    EXPECT_EQ(logs().count_containing("A point-frame entry's data_size leaves a partial trailing point — the "
                                      "recording is likely truncated or corrupt"),
              c.partial ? 1u : 0u);
  }
}

TEST_F(PlaybackTest, ACorruptSizeEndsThePlaybackWithoutAllocatingForIt) {
  std::vector<std::uint8_t> payload;
  rec::encode_point_frame(recording_test::live_frame(7, recording_test::make_points(2)), payload);
  // Each size claims far more bytes than the file holds: near the 32-bit maximum, just over 64
  // MiB, 100 MiB, and 4096.
  for (std::uint32_t bad : {0xFFFF'FFFCu, 0xFFFF'FFFFu, 64u * 1024 * 1024 + 4, 100u * 1024 * 1024, 4096u}) {
    SCOPED_TRACE(bad);
    logs().clear();
    std::vector<std::uint8_t> file = empty_log();
    auto good = entry_bytes(static_cast<std::uint32_t>(payload.size()), payload);
    file.insert(file.end(), good.begin(), good.end());
    auto corrupt = entry_bytes(bad, payload, 0x0101, 1);
    corrupt.resize(24 + payload.size()); // far less than it claims
    file.insert(file.end(), corrupt.begin(), corrupt.end());
    recording_test::write_bytes(dir_ / "corrupt.ostl", file);

    OstrelPlaybackBase player(true);
    ASSERT_TRUE(player.open_file(dir_ / "corrupt.ostl"));
    // Only the good entry before the corrupt one plays.
    EXPECT_EQ(read_all(player).size(), 1u);
    // Asking again stays at the end instead of reading on from inside the
    // entry.
    auto again = player.next_frame();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
    // The cut-off entry is reported with the mid-entry warning exactly once, even after the second
    // read.
    EXPECT_EQ(logs().count_containing(kMidEntry), 1u);
    // The point buffer stays under 1 MiB, so its size was never taken from the claimed data_size.
    EXPECT_LT(player.current_frame().points.capacity() * 36, 1024u * 1024);
  }
}

TEST_F(PlaybackTest, ACutAtAnyByteOffsetPlaysTheCompleteFramesThenEndsAndResumesWhenTheFileGrows) {
  std::vector<FrameParts> sent = {
      recording_test::live_frame(100, recording_test::make_points(3, 1)).parts(),
      recording_test::live_frame(101, {}).parts(),
      OstrelFrame::stateless(recording_test::make_points(2, 2), ostrel_types::ProductId::Tovin, 3, 10, 20,
                             102)
          .parts(),
      recording_test::live_frame(103, recording_test::make_points(1, 3)).parts(),
  };
  auto w = writer("full.ostl");
  std::vector<std::uint64_t> frame_ends; // file offset where each frame entry ends
  // A cut at one of these offsets ends between entries, so no mid-entry warning is expected there.
  std::set<std::uint64_t> boundaries = {rec::kFirstEntryOffset};
  // Records the file's length after each write, which is where that entry ends.
  const auto add = [&](ostrel_support::Result<std::uint64_t> written) {
    ASSERT_TRUE(written);
    boundaries.insert(w.bytes_written());
  };
  add(rec::write_point_frame(w, rec::view_of(sent[0])));
  frame_ends.push_back(w.bytes_written());
  add(rec::write_point_frame(w, rec::view_of(sent[1])));
  frame_ends.push_back(w.bytes_written());
  std::vector<std::uint8_t> state;
  rec::encode_sensor_state(sent[0].sensor_state, state);
  // A sensor-state entry and an unknown-format entry sit between frames, so cuts inside non-frame
  // entries are covered too.
  add(w.write_entry(1, 2, 0x0501, state));
  add(w.write_entry(3, 4, 0x0601, std::vector<std::uint8_t>(10, 0xAB)));
  add(rec::write_point_frame(w, rec::view_of(sent[2])));
  frame_ends.push_back(w.bytes_written());
  add(rec::write_point_frame(w, rec::view_of(sent[3])));
  frame_ends.push_back(w.bytes_written());
  ASSERT_TRUE(std::move(w).finalize());
  const auto whole = recording_test::read_bytes(dir_ / "full.ostl");
  // The finalized file ends exactly where the last frame entry ends.
  ASSERT_EQ(whole.size(), frame_ends.back());

  const fs::path cut_path = dir_ / "cut.ostl";
  // Every length from empty to the whole file is tried, including both ends.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    logs().clear();
    // Writes only the first cut bytes of the full file.
    recording_test::write_bytes(cut_path, whole, cut);
    OstrelPlaybackBase player(true);
    auto opened = player.open_file(cut_path);
    // Below the first entry offset the open is refused. Below the prefix size the message speaks
    // of a short prefix, otherwise of a truncated header.
    if (cut < rec::kFirstEntryOffset) {
      ASSERT_FALSE(opened);
      const std::string expected = cut < rec::kPrefixSize ? "is not a .ostl log (short prefix)"
                                                          : "is truncated inside its file header";
      EXPECT_NE(opened.error().chain().find(expected), std::string::npos) << opened.error().chain();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().chain();

    // Counts frames whose entry ends at or before the cut. For example, a cut exactly at
    // frame_ends[1] gives 2, and one byte before it gives 1.
    const auto complete = static_cast<std::size_t>(
        std::count_if(frame_ends.begin(), frame_ends.end(), [&](std::uint64_t end) { return end <= cut; }));
    auto frames = read_all(player);
    ASSERT_EQ(frames.size(), complete);
    auto again = player.next_frame();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
    // The warning appears only when the cut falls inside an entry.
    EXPECT_EQ(logs().count_containing(kMidEntry), boundaries.contains(cut) ? 0u : 1u);

    // The rest arrives, as when a recording is read while it is written.
    recording_test::write_bytes(cut_path, whole);
    auto rest = read_all(player);
    frames.insert(frames.end(), rest.begin(), rest.end());
    // The frames read before and after the growth add up to every frame sent, each exactly once
    // and in order.
    ASSERT_EQ(frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      expect_same_frame(frames[i], sent[i], "frame " + std::to_string(i));
    if (::testing::Test::HasFailure()) break; // one offset's report is enough
  }
}

TEST_F(PlaybackTest, ResetRewindsToTheFirstFrame) {
  OstrelPlaybackBase player;
  // Before any open, next_frame and reset both fail with the same message.
  auto no_file = player.next_frame();
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().error.chain(), "No file is open");
  auto no_reset = player.reset();
  ASSERT_FALSE(no_reset);
  EXPECT_EQ(no_reset.error().chain(), "No file is open");

  auto w = writer("r.ostl");
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(rec::write_point_frame(
        w, rec::view_of(recording_test::live_frame(i, recording_test::make_points(i)))));
  ASSERT_TRUE(std::move(w).finalize());
  ASSERT_TRUE(player.open_file(dir_ / "r.ostl"));
  EXPECT_EQ(read_all(player).size(), 3u);
  EXPECT_EQ(player.frames_read(), 3u);
  // Gives 2 after three frames. That is both the last frame's frame_index and its zero-based
  // position, so this check does not tell the two apart.
  EXPECT_EQ(player.current_frame_index(), 2u);
  // After reset the counters return to zero and reading starts again at the first frame.
  ASSERT_TRUE(player.reset());
  EXPECT_EQ(player.frames_read(), 0u);
  EXPECT_EQ(player.current_frame_index(), 0u);
  const auto again = read_all(player);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].frame_index, 0u);
  // The third frame was made with make_points(2), and its two points come back after the rewind.
  EXPECT_EQ(again[2].points.size(), 2u);
}

} // namespace
} // namespace ostrel_playback_base
