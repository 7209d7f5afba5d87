#pragma once
// What a recording may grow to: where it goes, when it splits into a new
// file and when it stops.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel_support/error.hpp"

namespace ostrel_recorder {

inline constexpr std::uint64_t kBytesPerMb = 1024 * 1024;

// Absent limits are unlimited.
struct RecorderConfig {
  std::optional<std::uint64_t> duration_per_file;  // seconds
  std::optional<std::uint64_t> size_per_file;      // bytes
  std::optional<std::uint64_t> max_total_duration; // seconds
  std::optional<std::uint64_t> max_total_size;     // bytes
  std::string output_path;                         // must end in ".ostl"
  std::optional<std::uint32_t> frames_per_file;
  std::optional<std::uint32_t> max_total_frames;
  bool timestamp_filename = false; // append the recording's local start time
  bool overwrite = false;          // replace existing files instead of refusing

  [[nodiscard]] bool has_per_file_limit() const {
    return frames_per_file.has_value() || duration_per_file.has_value() || size_per_file.has_value();
  }

  // Every problem, in a fixed order; empty when the configuration is usable.
  [[nodiscard]] std::vector<std::string> problems() const;
  // Logs and returns one error that lists every problem.
  [[nodiscard]] ostrel_support::Status validate() const;

  // The multi-line "RecorderConfig { ... }" block.
  [[nodiscard]] std::string to_string() const;
};

// "512 B", "1.5 KB", ... up to TB.
[[nodiscard]] std::string size_text(std::uint64_t bytes);
// "45s", "2m 5s", "1h 0m 5s".
[[nodiscard]] std::string duration_text(std::uint64_t seconds);
// Megabytes as the user interfaces take them, saturating instead of wrapping.
[[nodiscard]] std::uint64_t mb_to_bytes(std::uint64_t megabytes);

} // namespace ostrel_recorder

template <>
struct fmt::formatter<ostrel_recorder::RecorderConfig> : fmt::formatter<std::string_view> {
  auto format(const ostrel_recorder::RecorderConfig &config, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(config.to_string(), ctx);
  }
};
