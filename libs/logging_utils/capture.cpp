/*
 * Implements the in-memory test logger. install registers a private Logger that forwards every
 * record to a single static LogCapture. push appends under the mutex, and each query reads the
 * stored records under that same mutex.
 */
#include "logging_utils/capture.hpp"

#include <cstdio>
#include <memory>

namespace logging_utils {
namespace {

class CaptureLogger final : public Logger {
public:
  explicit CaptureLogger(LogCapture *sink) : sink_(sink) {}
  // Every level except Off passes for any target, so the only filtering left is the facade's
  // maximum level.
  [[nodiscard]] bool enabled(Level level, std::string_view) const override { return level != Level::Off; }
  void log(const Record &record) override { sink_->push(record); }

private:
  LogCapture *sink_;
};

} // namespace

LogCapture *LogCapture::install() {
  // The static capture lives until exit, as the facade's installed logger does, so the logger's
  // pointer to it stays valid.
  static LogCapture capture;
  // The lambda runs once per process. If another logger won the slot, every later call also
  // returns nullptr, and the maximum level is raised to Trace only when this logger was installed.
  static const bool ours = [] {
    const bool installed = set_logger(std::make_unique<CaptureLogger>(&capture));
    if (installed) set_max_level(Level::Trace);
    return installed;
  }();
  return ours ? &capture : nullptr;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool LogCapture::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto &r : records_)
    if (r.level == level && r.message == message) return true;
  return false;
}

std::size_t LogCapture::count_containing(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto &r : records_)
    if (r.message.find(fragment) != std::string::npos) ++n;
  return n;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> LogCapture::scanned_pairs(const char *format) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto &r : records_) {
    unsigned long long first = 0;
    unsigned long long second = 0;
    // sscanf returns the number of conversions that succeeded, so a record that matches only the
    // first number, or none, is skipped.
    if (std::sscanf(r.message.c_str(), format, &first, &second) == 2) pairs.emplace_back(first, second);
  }
  return pairs;
}

void LogCapture::push(const Record &record) {
  std::lock_guard lock(mutex_);
  // Target and message are copied into strings because Record holds only views that are not kept
  // after the logging call.
  records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

} // namespace logging_utils
