#pragma once
// A logger for tests: keeps every record in memory so a test can assert that
// a message was (or was not) logged. Installing it takes the process-wide
// logger slot, so it is meant for test programs only.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging_utils/log.hpp"

namespace logging_utils {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
public:
  // The process's capture, installed on first use with every level enabled.
  // Returns nullptr when another logger was installed first.
  static LogCapture *install();

  void clear();
  [[nodiscard]] std::vector<CapturedRecord> records() const;
  // True when a record at `level` has exactly this message.
  [[nodiscard]] bool contains(Level level, std::string_view message) const;
  // Number of records whose message contains `fragment`.
  [[nodiscard]] std::size_t count_containing(std::string_view fragment) const;
  // The two numbers of every record whose message matches `format`, a
  // scanf format with exactly two %llu conversions (a summary line's "N
  // more ... (M in total)"), in logging order.
  [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> scanned_pairs(const char *format) const;

  void push(const Record &record);

private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

} // namespace logging_utils
