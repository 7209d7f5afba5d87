// The recorder end to end: statuses at every limit, the files it names and
// creates, and what reaches the disk when creation or writing fails. Files
// are checked by playing them back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "logging_utils/capture.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "recording_utils/tests/fixtures.hpp"

namespace ostrel_recorder {
namespace {

using logging_utils::Level;
using recording_test::TempDir;
namespace fs = std::filesystem;

// 2^20 bytes, the per-file and total size limit in the two size cases below.
constexpr std::uint64_t MB = 1048576;

// The capture is obtained through install() on every call. A null result aborts the whole binary
// rather than letting a test dereference it. SetUp clears the capture, so each test sees only its
// own log lines.
logging_utils::LogCapture &logs() {
  auto *capture = logging_utils::LogCapture::install();
  if (capture == nullptr) std::abort();
  return *capture;
}

// A clock that only moves when told to, at 2024-01-31 23:59:59 UTC.
struct FakeClock {
  // The time point is held through a shared_ptr, so a RecorderClock made by clock() sees every
  // later advance(). It starts at the steady clock's default time point.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  void advance(std::chrono::seconds s) { *now += s; }
  RecorderClock clock() const {
    RecorderClock c;
    // Capturing the shared_ptr by value keeps the time point alive even if this FakeClock is
    // destroyed before the recorder. The current value is read on each call.
    c.monotonic = [now = now] { return *now; };
    // The wall clock never moves, so any timestamp taken from it is the same whenever it is read.
    c.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'706'745'599)); };
    return c;
  }
};

class RecorderTest : public ::testing::Test {
protected:
  // Setting TZ to UTC before any test runs makes local-time formatting of the fixed wall clock
  // match the UTC stamps expected in file names.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override { logs().clear(); }

  // Only the output path is set, under this test's temporary directory, and the name may contain
  // subdirectories. Every other field keeps its default.
  RecorderConfig config(const std::string &name = "run.ostl") const {
    RecorderConfig c;
    c.output_path = (dir_ / name).string();
    return c;
  }

  TempDir dir_;
};

// Every frame of a file, invalid points included.
std::vector<ostrel_types::FrameParts> play(const fs::path &path) {
  ostrel_playback_base::OstrelPlaybackBase player(true);
  auto opened = player.open_file(path);
  EXPECT_TRUE(opened) << opened.error().chain();
  std::vector<ostrel_types::FrameParts> frames;
  if (!opened) return frames;
  // A null frame pointer marks the end of the file. An error records a failure and also ends the
  // loop, so the frames read so far are still returned.
  for (;;) {
    auto frame = player.next_frame();
    EXPECT_TRUE(frame) << frame.error().error.chain();
    if (!frame || *frame == nullptr) break;
    frames.push_back(**frame);
  }
  return frames;
}

// Only regular files are listed, as paths relative to `dir`, and they are sorted so that
// comparisons do not depend on directory iteration order.
std::vector<std::string> file_names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RecorderTest, StatusesFollowThePerFileAndTotalLimits) {
  using S = RecordStatus;
  using R = StopReason;
  struct Case {
    const char *name;
    std::function<void(RecorderConfig &)> limits;
    std::size_t points; // per frame
    int step_seconds;   // the clock moves this much before each frame
    std::vector<RecordOutcome> outcomes;
    std::vector<std::size_t> frames_per_file;
  };
  // With the per-entry size given, two entries come to 720408 bytes, under MB, and three come to
  // 1080612, over it. So the size cases split or stop after the third frame.
  const std::size_t big = 10'000; // 360 204 bytes per entry
  const std::vector<Case> cases = {
      {"frames per file",
       [](RecorderConfig &c) { c.frames_per_file = 2; },
       3,
       0,
       {{S::Ok, {}}, {S::Ok, {}}, {S::Split, R::FrameLimit}, {S::Ok, {}}, {S::Split, R::FrameLimit}},
       {2, 2, 1}},
      {"total frames",
       [](RecorderConfig &c) { c.max_total_frames = 3; },
       3,
       0,
       {{S::Ok, {}}, {S::Ok, {}}, {S::Stop, R::FrameLimit}, {S::Stop, R::FrameLimit}},
       {3}},
      {"stop wins over split",
       [](RecorderConfig &c) {
         c.frames_per_file = 2;
         c.max_total_frames = 3;
       },
       0,
       0,
       {{S::Ok, {}}, {S::Ok, {}}, {S::Stop, R::FrameLimit}, {S::Stop, R::FrameLimit}},
       {2, 1}},
      {"duration per file",
       [](RecorderConfig &c) { c.duration_per_file = 10; },
       1,
       4,
       {{S::Ok, {}},
        {S::Ok, {}},
        {S::Split, R::DurationLimit},
        {S::Ok, {}},
        {S::Ok, {}},
        {S::Split, R::DurationLimit}},
       {2, 3, 1}},
      {"total duration",
       [](RecorderConfig &c) { c.max_total_duration = 10; },
       1,
       4,
       {{S::Ok, {}}, {S::Ok, {}}, {S::Stop, R::DurationLimit}, {S::Stop, R::DurationLimit}},
       {2}},
      {"size per file",
       [](RecorderConfig &c) { c.size_per_file = MB; },
       big,
       0,
       {{S::Ok, {}}, {S::Ok, {}}, {S::Ok, {}}, {S::Split, R::SizeLimit}, {S::Ok, {}}},
       {3, 2}},
      {"total size",
       [](RecorderConfig &c) { c.max_total_size = MB; },
       big,
       0,
       {{S::Ok, {}}, {S::Ok, {}}, {S::Stop, R::SizeLimit}, {S::Stop, R::SizeLimit}},
       {3}},
  };
  // Each case writes under its own name, built from the case name, so the cases do not collide in
  // the shared directory.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".ostl";
    RecorderConfig cfg = config(name);
    c.limits(cfg);
    FakeClock clock;
    auto recorder = OstrelRecorder::create(cfg, clock.clock());
    ASSERT_TRUE(recorder) << recorder.error().chain();

    std::vector<std::uint32_t> written;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      // The clock moves before each frame, so a step of 4 puts the frames at 4, 8, 12, 16…
      // seconds. In "duration per file" the frame at 12 is 12 s past create() and splits. The next
      // file starts at 12, so the frame at 24 splits again, which gives files of 2, 3 and 1
      // frames. In "total duration" the frame at 12 is refused, leaving 2 frames.
      clock.advance(std::chrono::seconds(c.step_seconds));
      // Indices start at 100 so they cannot be confused with call positions.
      const auto index = static_cast<std::uint32_t>(100 + i);
      const auto before = recorder->frames_recorded();
      auto outcome =
          recorder->record_frame(recording_test::live_frame(index, recording_test::make_points(c.points)));
      ASSERT_TRUE(outcome) << outcome.error().chain();
      EXPECT_EQ(*outcome, c.outcomes[i]) << "call " << i + 1;
      // A frame counts as written only if it raised frames_recorded. A Stop status can come with a
      // written frame, as the third frame in "total frames" is, or with a refused one, as the
      // fourth is.
      if (recorder->frames_recorded() > before) written.push_back(index);
    }
    EXPECT_EQ(recorder->files_opened(), c.frames_per_file.size());
    ASSERT_TRUE(std::move(*recorder).finalize());

    // The files hold the recorded frames, in order, split as expected.
    std::vector<std::uint32_t> played;
    for (std::size_t f = 0; f < c.frames_per_file.size(); ++f) {
      // With a per-file limit, files are named stem.NNN.ostl, with a three-digit index starting at
      // 000. Otherwise the output name is used unchanged. "stop wins over split" is numbered
      // because it sets frames_per_file, and its third frame opens file 001 even though the status
      // is Stop.
      const fs::path file = cfg.has_per_file_limit()
                                ? dir_ / fmt::format("{}.{:03}.ostl", fs::path(name).stem().string(), f)
                                : dir_ / name;
      const auto frames = play(file);
      EXPECT_EQ(frames.size(), c.frames_per_file[f]) << file;
      for (const auto &frame : frames) played.push_back(frame.frame_index);
    }
    // Concatenating the files must give exactly the written indices, in order, with nothing lost
    // or repeated across splits.
    EXPECT_EQ(played, written);
  }
}

TEST_F(RecorderTest, TheSplitExampleLogsEachFileAndTheSummary) {
  RecorderConfig cfg = config();
  cfg.frames_per_file = 2;
  auto recorder = OstrelRecorder::create(cfg);
  ASSERT_TRUE(recorder);
  for (std::uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(recorder->record_frame(recording_test::live_frame(i + 10, {})));
  // Five frames at two per file fill 000 and 001 and leave one frame in 002.
  EXPECT_EQ(recorder->current_file_path(), dir_ / "run.002.ostl");
  ASSERT_TRUE(std::move(*recorder).finalize());

  // Paths appear in the log quoted, in the same form as the directory path joined with the file
  // name.
  const auto q = [&](const char *name) { return "\"" + (dir_ / name).string() + "\""; };
  auto &log = logs();
  EXPECT_TRUE(log.contains(Level::Info, "Starting new file: " + q("run.000.ostl")));
  EXPECT_TRUE(log.contains(Level::Info, "Starting new file: " + q("run.002.ostl")));
  EXPECT_TRUE(log.contains(Level::Debug, "Splitting file due to: frame limit reached"));
  // The frames carry no points, so the size reported for the file rounds to 0 MB.
  EXPECT_TRUE(log.contains(Level::Debug, "Closed file: " + q("run.000.ostl") + " (2 frames, 0 MB)"));
  EXPECT_TRUE(log.contains(Level::Info, "Final file: " + q("run.002.ostl") + " (1 frames, 0 MB)"));
  EXPECT_TRUE(log.contains(Level::Info, "Recording complete: 5 total frames in 3 files"));
}

TEST_F(RecorderTest, FilesAreNamedFromTheOutputPathTheStartTimeAndTheFileIndex) {
  struct Case {
    const char *output;
    bool timestamp;
    bool per_file_limit;
    std::vector<std::string> files; // after three frames, one per file when split
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"plain/run.ostl", false, false, {"plain/run.ostl"}},
      {"stamped/run.ostl", true, false, {"stamped/run_20240131_235959.ostl"}},
      {"split/run.ostl", false, true, {"split/run.000.ostl", "split/run.001.ostl", "split/run.002.ostl"}},
      {"both/deeper/run.x.ostl", true, true, {"both/deeper/run.x_20240131_235959.000.ostl", "both/deeper/run.x_20240131_235959.001.ostl", "both/deeper/run.x_20240131_235959.002.ostl"}},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.output);
    RecorderConfig cfg = config(c.output);
    cfg.timestamp_filename = c.timestamp;
    // A limit of one frame per file gives each of the three frames its own file.
    if (c.per_file_limit) cfg.frames_per_file = 1;
    FakeClock clock;
    auto recorder = OstrelRecorder::create(cfg, clock.clock());
    ASSERT_TRUE(recorder) << recorder.error().chain();
    for (std::uint32_t i = 0; i < 3; ++i) {
      clock.advance(std::chrono::seconds(2)); // the stamp stays the recording's start
      ASSERT_TRUE(recorder->record_frame(recording_test::live_frame(i, {})));
    }
    ASSERT_TRUE(std::move(*recorder).finalize());
    // Only the subtree of the case's first path component is listed. The names are re-prefixed
    // with that component so they compare directly with the expected relative paths.
    const fs::path top = dir_ / fs::path(c.output).begin()->string();
    std::vector<std::string> names;
    for (const auto &name : file_names(top))
      names.push_back((fs::path(c.output).begin()->string()) + "/" + name);
    EXPECT_EQ(names, c.files);
  }
  // The missing directories were created, with a warning.
  EXPECT_EQ(logs().count_containing("Output directory does not exist. Creating: \"" +
                                    (dir_ / "both/deeper").string() + "\""),
            1u);
}

TEST_F(RecorderTest, AnExistingFileIsReplacedOnlyWithOverwrite) {
  RecorderConfig cfg = config();
  {
    auto first = OstrelRecorder::create(cfg);
    ASSERT_TRUE(first);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(first->record_frame(recording_test::live_frame(i, {})));
    ASSERT_TRUE(std::move(*first).finalize());
  }
  // Without overwrite, a second create() on the same path fails, and the three-frame file from the
  // first recorder still plays back whole.
  auto refused = OstrelRecorder::create(cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "output file \"" + (dir_ / "run.ostl").string() + "\" already exists — refusing to overwrite it");
  EXPECT_EQ(play(dir_ / "run.ostl").size(), 3u);

  // With overwrite set, the old content is replaced rather than appended to, so only frame 77
  // remains.
  cfg.overwrite = true;
  auto second = OstrelRecorder::create(cfg);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->record_frame(recording_test::live_frame(77, {})));
  ASSERT_TRUE(std::move(*second).finalize());
  const auto frames = play(dir_ / "run.ostl");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_index, 77u);
}

TEST_F(RecorderTest, CreationFailuresNameThePathAndTheCause) {
  // A regular file stands where a directory is needed, so creating "plain-file/sub" must fail with
  // an OS error.
  recording_test::write_bytes(dir_ / "plain-file", {1, 2, 3});
  const fs::path under_file = dir_ / "plain-file" / "sub" / "run.ostl";
  auto no_dir = OstrelRecorder::create(config((fs::path("plain-file") / "sub" / "run.ostl").string()));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().outermost(),
            "Failed to create output directory: \"" + under_file.parent_path().string() + "\"");
  EXPECT_NE(no_dir.error().root_cause().find("(os error "), std::string::npos) << no_dir.error().chain();

  // If the tmpfs cannot be mounted, the rest of the test is skipped, but the directory checks
  // above have already run. The expected error text requires this mount to be read-only.
  recording_test::SmallTmpfs read_only(64 * 1024, true);
  if (!read_only.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  RecorderConfig cfg;
  cfg.output_path = (read_only.path() / "run.ostl").string();
  auto no_file = OstrelRecorder::create(cfg);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().chain(),
            "Failed to create output file: \"" + cfg.output_path + "\": Read-only file system (os error 30)");
}

TEST_F(RecorderTest, AFailedSplitIsReportedAndNothingIsCountedOrLost) {
  RecorderConfig cfg = config();
  cfg.frames_per_file = 1;
  // Pre-creating the second numbered file makes the split on the second frame fail, because
  // overwrite is off.
  recording_test::write_bytes(dir_ / "run.001.ostl", {0});
  auto recorder = OstrelRecorder::create(cfg);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->record_frame(recording_test::live_frame(1, {})));
  // The failure repeats on a second attempt: the recorder is still on file 000 and retries the
  // split each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = recorder->record_frame(recording_test::live_frame(2, {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "output file \"" + (dir_ / "run.001.ostl").string() +
                                          "\" already exists — refusing to overwrite it");
  }
  // Neither failed frame is counted, and no second file is opened.
  EXPECT_EQ(recorder->frames_recorded(), 1u);
  EXPECT_EQ(recorder->files_opened(), 1u);
  ASSERT_TRUE(std::move(*recorder).finalize());
  EXPECT_EQ(play(dir_ / "run.000.ostl").size(), 1u);
  // With one file the summary uses the singular "file".
  EXPECT_TRUE(logs().contains(Level::Info, "Recording complete: 1 total frames in 1 file"));
}

TEST_F(RecorderTest, WithoutAFileWriterAFrameIsRefusedAndLogged) {
  RecorderConfig cfg = config();
  auto recorder = OstrelRecorder::create(cfg);
  ASSERT_TRUE(recorder);
  // Without per-file limits the next file has the same name, which exists.
  ASSERT_FALSE(recorder->start_new_file());
  auto refused = recorder->record_frame(recording_test::live_frame(5, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "Cannot record frame 5: no active file writer");
  EXPECT_TRUE(logs().contains(Level::Error, "Cannot record frame 5: no active file writer"));
  EXPECT_EQ(recorder->frames_recorded(), 0u);
}

TEST_F(RecorderTest, AFullDiskFailsTheFrameAndEveryCountedFramePlaysBack) {
  // The loop stops at the first failing frame. Each frame has 2000 points, and at most 50 are sent
  // before the 512 KiB disk is expected to fill.
  recording_test::SmallTmpfs disk(512 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  RecorderConfig cfg;
  cfg.output_path = (disk.path() / "run.ostl").string();
  auto recorder = OstrelRecorder::create(cfg);
  ASSERT_TRUE(recorder);
  std::vector<ostrel_types::OstrelFrame> sent;
  std::optional<ostrel_support::Error> failure;
  for (std::uint32_t i = 0; i < 50 && !failure; ++i) {
    sent.push_back(recording_test::live_frame(i, recording_test::make_points(2000, i)));
    auto outcome = recorder->record_frame(sent.back());
    if (!outcome) failure = outcome.error();
  }
  ASSERT_TRUE(failure.has_value()) << "the disk never filled";
  EXPECT_EQ(failure->chain(),
            "failed to write to \"" + cfg.output_path + "\": No space left on device (os error 28)");
  const std::uint32_t recorded = recorder->frames_recorded();
  // Only the last frame sent failed, and every frame before it was counted.
  EXPECT_EQ(recorded, sent.size() - 1);
  // Trying again fails the same way and still counts nothing.
  EXPECT_FALSE(recorder->record_frame(sent.back()));
  EXPECT_EQ(recorder->frames_recorded(), recorded);
  ASSERT_TRUE(std::move(*recorder).finalize());

  // Every counted frame plays back with its own index and points. The absence of a "mid-entry"
  // message shows the failed write left no partial entry that playback reported.
  const auto frames = play(cfg.output_path);
  ASSERT_EQ(frames.size(), recorded);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame_index, sent[i].frame_index());
    EXPECT_TRUE(std::equal(frames[i].points.begin(), frames[i].points.end(), sent[i].points().begin(),
                           sent[i].points().end()));
  }
  EXPECT_EQ(logs().count_containing("Recording ends mid-entry"), 0u);
}

TEST_F(RecorderTest, WritingToDevFullFailsTheFrameAndTheFinalisation) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  // The output path is a symlink to /dev/full, where every write fails with ENOSPC. overwrite is
  // needed because the path already exists.
  fs::create_symlink("/dev/full", dir_ / "full.ostl");
  RecorderConfig cfg = config("full.ostl");
  cfg.overwrite = true;
  auto recorder = OstrelRecorder::create(cfg);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  auto failed = recorder->record_frame(recording_test::live_frame(1, recording_test::make_points(10)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("No space left on device (os error 28)"), std::string::npos);
  EXPECT_EQ(recorder->frames_recorded(), 0u);
  // finalize() fails with the same ENOSPC error, so the failure is reported at the end as well as
  // for the frame.
  auto finalized = std::move(*recorder).finalize();
  ASSERT_FALSE(finalized);
  EXPECT_NE(finalized.error().chain().find("No space left on device (os error 28)"), std::string::npos);
}

TEST_F(RecorderTest, AFrameWhoseIndexCannotBeRebuiltIsRecordedWithOneWarning) {
  auto recorder = OstrelRecorder::create(config());
  ASSERT_TRUE(recorder);
  ostrel_types::FrameParts parts = recording_test::live_frame(1003, {}).parts();
  parts.frame_index = 5000; // the snapshot and state age say 1003
  // The same mismatched frame is recorded twice.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(recorder->record_frame(ostrel_types::OstrelFrame(parts)));
  ASSERT_TRUE(recorder->record_frame(recording_test::live_frame(1004, {})));
  ASSERT_TRUE(std::move(*recorder).finalize());
  // The warning is logged once, although two frames carried the mismatched index.
  EXPECT_EQ(logs().count_containing("Frame 5000 will play back as frame 1003"), 1u);
  const auto frames = play(dir_ / "run.ostl");
  ASSERT_EQ(frames.size(), 3u);
  // The frame sent as 5000 plays back under the index rebuilt from its snapshot, 1003, and the
  // following frame keeps 1004.
  EXPECT_EQ(frames[0].frame_index, 1003u);
  EXPECT_EQ(frames[2].frame_index, 1004u);
}

} // namespace
} // namespace ostrel_recorder
