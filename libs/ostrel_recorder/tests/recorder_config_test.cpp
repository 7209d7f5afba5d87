// Configuration checks, the texts a recording's limits print as, and the
// configuration block.
#include <gtest/gtest.h>

#include <functional>

#include "logging_utils/capture.hpp"
#include "ostrel_recorder/recorder_config.hpp"

namespace ostrel_recorder {
namespace {

// Spelled out, so the tests do not depend on the library's own constant.
constexpr std::uint64_t MB = 1048576;

// The smallest configuration that passes: only the path is set and every limit is absent.
RecorderConfig valid() {
  RecorderConfig config;
  config.output_path = "out.ostl";
  return config;
}

// Each case changes one aspect of valid() and lists the exact problems, in problems()' order.
TEST(RecorderConfig, ValidationCollectsEveryProblemInOrder) {
  struct Case {
    const char *name;
    std::function<void(RecorderConfig &)> change;
    std::vector<std::string> problems;
  };
  // Expected lists follow the order in which problems() checks the rules, not the order in which a
  // case sets fields.
  const std::vector<Case> cases = {
      {"valid", [](RecorderConfig &) {}, {}},
      {"bin",
       [](RecorderConfig &c) { c.output_path = "out.bin"; },
       {"'.bin' output is no longer supported — record to a '.ostl' file (convert old '.bin' recordings with "
        "ostrel_recording_migrate)"}},
      {"txt",
       [](RecorderConfig &c) { c.output_path = "out.txt"; },
       {"Invalid file extension '.txt'. Only '.ostl' is supported"}},
      {"upper case",
       [](RecorderConfig &c) { c.output_path = "dir/out.OSTL"; },
       {"Invalid file extension '.OSTL'. Only '.ostl' is supported"}},
      {"none",
       [](RecorderConfig &c) { c.output_path = "out"; },
       {"Output path must have a .ostl file extension"}},
      {"dot file",
       [](RecorderConfig &c) { c.output_path = "dir/.ostl"; },
       {"Output path must have a .ostl file extension"}},
      {"empty",
       [](RecorderConfig &c) { c.output_path = ""; },
       {"Output path cannot be empty", "Output path must have a .ostl file extension"}},
      {"zeros",
       [](RecorderConfig &c) {
         // Assigned out of order on purpose: the messages still come out frames, duration, frames,
         // duration.
         c.max_total_duration = 0;
         c.frames_per_file = 0;
         c.max_total_frames = 0;
         c.duration_per_file = 0;
       },
       {"frames_per_file must be greater than 0", "duration_per_file must be greater than 0",
        "max_total_frames must be greater than 0", "max_total_duration must be greater than 0"}},
      {"half a megabyte",
       [](RecorderConfig &c) { c.size_per_file = 524288; },
       {"size_per_file must not be less than 1 MB"}},
      {"small sizes",
       [](RecorderConfig &c) {
         // Zero bytes is reported under the 1 MB rule.
         c.size_per_file = 0;
         // One byte under the limit is enough to fail.
         c.max_total_size = MB - 1;
       },
       {"size_per_file must not be less than 1 MB", "max_total_size must not be less than 1 MB"}},
      {"one megabyte", [](RecorderConfig &c) { c.size_per_file = c.max_total_size = MB; }, {}},
      {"per file above total",
       [](RecorderConfig &c) {
         // 10 and 5 MB print as raw bytes (10485760 and 5242880) in the messages.
         c.size_per_file = 10 * MB;
         c.max_total_size = 5 * MB;
         c.duration_per_file = 61;
         c.max_total_duration = 60;
         c.frames_per_file = 10;
         c.max_total_frames = 5;
       },
       {"frames_per_file (10) cannot be greater than max_total_frames (5)",
        "duration_per_file (61) cannot be greater than max_total_duration (60)",
        "size_per_file (10485760) cannot be greater than max_total_size (5242880)"}},
      {"equal per file and total",
       [](RecorderConfig &c) {
         // A per-file limit equal to its total is allowed.
         c.frames_per_file = 5;
         c.max_total_frames = 5;
       },
       {}},
      {"everything at once",
       [](RecorderConfig &c) {
         // Problems from different rule groups combine, each in its own place in the order.
         c.output_path = "out.txt";
         c.frames_per_file = 0;
         c.size_per_file = 1;
       },
       {"Invalid file extension '.txt'. Only '.ostl' is supported", "frames_per_file must be greater than 0",
        "size_per_file must not be less than 1 MB"}},
  };
  // Each case starts from a fresh valid() configuration, so changes do not carry over between
  // cases.
  for (const auto &c : cases) {
    RecorderConfig config = valid();
    c.change(config);
    EXPECT_EQ(config.problems(), c.problems) << c.name;
    // validate() succeeds exactly when problems() is empty.
    EXPECT_EQ(config.validate().has_value(), c.problems.empty()) << c.name;
  }
}

// clear() drops messages logged by earlier tests, so the checks below see only this validation.
TEST(RecorderConfig, AFailedValidationLogsTheConfigurationAndReturnsOneErrorListingEachProblem) {
  auto *capture = logging_utils::LogCapture::install();
  ASSERT_NE(capture, nullptr);
  capture->clear();
  RecorderConfig config = valid();
  config.output_path = "";
  auto status = config.validate();
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().chain(),
      "RecorderConfig validation failed:\nOutput path cannot be empty\nOutput path must have a .ostl file "
      "extension");
  using logging_utils::Level;
  EXPECT_TRUE(capture->contains(Level::Error, "RecorderConfig validation failed"));
  // The whole multi-line configuration block is expected as a single logged message.
  EXPECT_TRUE(capture->contains(Level::Error, config.to_string()));
  EXPECT_TRUE(capture->contains(Level::Error, " - Output path cannot be empty"));
  EXPECT_TRUE(capture->contains(Level::Error, " - Output path must have a .ostl file extension"));
}

TEST(RecorderConfig, DisplayBlockShowsEveryLimitInItsUnit) {
  RecorderConfig config;
  config.output_path = "rec/run.ostl";
  config.timestamp_filename = true;
  config.frames_per_file = 100;
  // 3725 seconds is 1 h, 2 min and 5 s.
  config.duration_per_file = 3725;
  // 1572864 bytes is 1.5 × 1048576, so it prints as "1.5 MB".
  config.size_per_file = 1536 * 1024;
  config.max_total_frames = 1000;
  config.overwrite = true;
  EXPECT_EQ(config.to_string(), "RecorderConfig {\n"
                                "  Output: rec/run.ostl (with timestamp)\n"
                                "  Per-file limits:\n"
                                "    Frames: 100\n"
                                "    Duration: 1h 2m 5s\n"
                                "    Size: 1.5 MB\n"
                                "  Total limits:\n"
                                "    Frames: 1000\n"
                                "    Duration: unlimited\n"
                                "    Size: unlimited\n"
                                "  Overwrite existing: true\n"
                                "}");
  // Goes through the fmt::formatter specialisation. Without a timestamp the suffix is empty, which
  // leaves a trailing space after the path.
  EXPECT_EQ(fmt::format("{}", valid()), "RecorderConfig {\n"
                                        "  Output: out.ostl \n"
                                        "  Per-file limits:\n"
                                        "    Frames: unlimited\n"
                                        "    Duration: unlimited\n"
                                        "    Size: unlimited\n"
                                        "  Total limits:\n"
                                        "    Frames: unlimited\n"
                                        "    Duration: unlimited\n"
                                        "    Size: unlimited\n"
                                        "  Overwrite existing: false\n"
                                        "}");
}

// Checks the boundary of each unit and the TB cap.
TEST(RecorderConfig, SizeAndDurationTexts) {
  const std::pair<std::uint64_t, const char *> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5ull << 30, "5.0 GB"},
      {3ull << 40, "3.0 TB"},
      {2048ull << 40, "2048.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  // The byte count is streamed with each failure to identify the case.
  for (const auto &[bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  const std::pair<std::uint64_t, const char *> durations[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {90061, "25h 1m 1s"},
  };
  for (const auto &[seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

// The boundary case 2^44 - 1 is the largest count that converts exactly.
TEST(RecorderConfig, MegabytesSaturateInsteadOfWrapping) {
  EXPECT_EQ(mb_to_bytes(1), 1048576u);
  // (2^44 - 1) × 2^20 = 2^64 - 2^20, which equals UINT64_MAX - 1048575.
  EXPECT_EQ(mb_to_bytes((1ull << 44) - 1), UINT64_MAX - 1048575u);
  EXPECT_EQ(mb_to_bytes(1ull << 44), UINT64_MAX);
  EXPECT_EQ(mb_to_bytes(UINT64_MAX), UINT64_MAX);
}

} // namespace
} // namespace ostrel_recorder
