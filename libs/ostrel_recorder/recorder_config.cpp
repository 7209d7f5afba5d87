/*
 * Checks and describes a RecorderConfig. problems() collects every rule the configuration breaks,
 * in a fixed order: the path, then zero counts, then sizes below 1 MB, then per-file limits above
 * totals. validate() logs the configuration and those problems and folds them into one
 * InvalidInput error. to_string() prints each limit with size_text and duration_text, or as
 * "unlimited". mb_to_bytes converts megabytes to bytes, saturating instead of wrapping.
 */
#include "ostrel_recorder/recorder_config.hpp"

#include <array>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "logging_utils/log.hpp"

namespace ostrel_recorder {
namespace {

constexpr std::string_view kLog = "ostrel_recorder::recorder_config";

// An absent limit prints "unlimited"; a null formatter prints the raw number, as for frame counts.
template <class T>
std::string limit_text(const std::optional<T> &value, std::string (*text)(std::uint64_t)) {
  if (!value) return "unlimited";
  return text != nullptr ? text(*value) : fmt::format("{}", *value);
}

// Applies only when both limits are set, and equal values pass. The message prints raw values, so
// sizes appear in bytes.
template <class T>
void check_per_file_above_total(std::vector<std::string> &problems, std::string_view what,
                                const std::optional<T> &per_file, const std::optional<T> &total) {
  if (per_file && total && *per_file > *total) {
    problems.push_back(fmt::format("{}_per_file ({}) cannot be greater than max_total_{} ({})", what,
                                   *per_file, what, *total));
  }
}

} // namespace

std::vector<std::string> RecorderConfig::problems() const {
  std::vector<std::string> problems;
  // An empty path also has no extension, so it yields two problems.
  if (output_path.empty()) problems.emplace_back("Output path cannot be empty");

  const std::filesystem::path path(output_path);
  // A name such as "dir/.ostl" counts as having no extension. substr(1) drops the dot, and the
  // comparison is case-sensitive, so ".OSTL" is rejected.
  if (path.has_extension()) {
    const std::string extension = path.extension().string().substr(1);
    if (extension == "bin") {
      problems.emplace_back(
          "'.bin' output is no longer supported — record to a '.ostl' file (convert old '.bin' "
          "recordings with ostrel_recording_migrate)");
    } else if (extension != "ostl") {
      problems.push_back(fmt::format("Invalid file extension '.{}'. Only '.ostl' is supported", extension));
    }
  } else {
    problems.emplace_back("Output path must have a .ostl file extension");
  }

  // Comparing the optional with 0u is true only when the value is present and zero; an absent
  // limit passes.
  if (frames_per_file == 0u) problems.emplace_back("frames_per_file must be greater than 0");
  if (duration_per_file == 0u) problems.emplace_back("duration_per_file must be greater than 0");
  if (max_total_frames == 0u) problems.emplace_back("max_total_frames must be greater than 0");
  if (max_total_duration == 0u) problems.emplace_back("max_total_duration must be greater than 0");

  // Zero bytes fails here under the 1 MB rule, not under a "greater than 0" message.
  if (size_per_file && *size_per_file < kBytesPerMb)
    problems.emplace_back("size_per_file must not be less than 1 MB");
  if (max_total_size && *max_total_size < kBytesPerMb) {
    problems.emplace_back("max_total_size must not be less than 1 MB");
  }

  check_per_file_above_total(problems, "frames", frames_per_file, max_total_frames);
  check_per_file_above_total(problems, "duration", duration_per_file, max_total_duration);
  check_per_file_above_total(problems, "size", size_per_file, max_total_size);
  return problems;
}

// One log line holds the whole configuration block, and each problem gets its own " - " line.
ostrel_support::Status RecorderConfig::validate() const {
  const auto found = problems();
  if (found.empty()) return {};
  OSTREL_ERROR(kLog, "RecorderConfig validation failed");
  OSTREL_ERROR(kLog, "{}", to_string());
  for (const auto &problem : found) OSTREL_ERROR(kLog, " - {}", problem);
  return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                               "RecorderConfig validation failed:\n{}", fmt::join(found, "\n"));
}

std::string RecorderConfig::to_string() const {
  return fmt::format("RecorderConfig {{\n"
                     "  Output: {} {}\n"
                     "  Per-file limits:\n"
                     "    Frames: {}\n"
                     "    Duration: {}\n"
                     "    Size: {}\n"
                     "  Total limits:\n"
                     "    Frames: {}\n"
                     "    Duration: {}\n"
                     "    Size: {}\n"
                     "  Overwrite existing: {}\n"
                     "}}",
                     output_path, timestamp_filename ? "(with timestamp)" : "",
                     limit_text(frames_per_file, nullptr), limit_text(duration_per_file, &duration_text),
                     limit_text(size_per_file, &size_text), limit_text(max_total_frames, nullptr),
                     limit_text(max_total_duration, &duration_text), limit_text(max_total_size, &size_text),
                     overwrite);
}

// Sizes below 1024 print whole bytes. Otherwise the value is divided into KB and then further
// while it stays at 1024 or more, stopping at TB. For example, 1536 becomes "1.5 KB", 1048575
// rounds to "1024.0 KB", and UINT64_MAX prints as "16777216.0 TB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// For example, 3725 becomes "1h 2m 5s". Hours are not folded into days, so 90061 becomes "25h 1m
// 1s".
std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m {}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

// kMax / kBytesPerMb is 2^44 - 1, the largest count that still fits: it gives UINT64_MAX -
// 1048575, and anything above it gives UINT64_MAX.
std::uint64_t mb_to_bytes(std::uint64_t megabytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return megabytes > kMax / kBytesPerMb ? kMax : megabytes * kBytesPerMb;
}

} // namespace ostrel_recorder
