/*
 * Implements the standard-error logger and its set-up from the environment. ostrel_log_init parses
 * OSTREL_LOG into a LogFilter, installs a StderrLogger holding it, and sets the facade's maximum
 * level to the filter's most verbose directive. Records that no directive could pass are therefore
 * dropped before formatting. A record that passes both the level and regex checks is formatted by
 * format_record and written with one write loop.
 */
#include "logging_utils/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace logging_utils {
namespace {

std::string_view colour_code(Level level) {
  switch (level) {
  case Level::Error: return "\x1b[31m";
  case Level::Warn: return "\x1b[33m";
  case Level::Info: return "\x1b[32m";
  case Level::Debug: return "\x1b[34m";
  case Level::Trace: return "\x1b[36m";
  // Off has no escape sequence, so it prints uncoloured.
  case Level::Off: break;
  }
  return "";
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may accept only part of the text, so the loop continues with the remainder and retries
    // when interrupted by EINTR.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return; // nowhere left to report a failing stderr
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool colour_from_environment() {
  const char *style = std::getenv(kStyleVariable);
  // An unset variable, or any value other than always or never, behaves as auto.
  const std::string_view value = style != nullptr ? style : "auto";
  if (value == "always") return true;
  if (value == "never") return false;
  return ::isatty(STDERR_FILENO) == 1;
}

} // namespace

std::string format_record(const Record &record, std::chrono::system_clock::time_point time, bool colour) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  // The stamp is UTC with whole-second precision.
  const std::size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  std::string out;
  out.reserve(48 + record.target.size() + record.message.size());
  out += '[';
  out.append(stamp, stamp_len);
  out += ' ';
  // The name is padded to five characters so that "INFO" and "WARN" take the width of "ERROR" and
  // the targets line up.
  const std::string level = fmt::format("{:<5}", level_name(record.level));
  if (colour) {
    out += colour_code(record.level);
    out += level;
    // The reset sequence right after the level keeps the colour from spilling into the target and
    // message.
    out += "\x1b[0m";
  } else {
    out += level;
  }
  out += ' ';
  out += record.target;
  out += "] ";
  for (char c : record.message) {
    out += c;
    // Each line feed is followed by a four-space indent, so a message that ends in a line feed
    // also ends with four spaces before the final one.
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

bool StderrLogger::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void StderrLogger::log(const Record &record) {
  // dispatch asks only enabled(), so the regex is applied here, after the message has already been
  // formatted.
  if (!filter_.enabled(record.level, record.target) || !filter_.matches(record.message)) return;
  // One write per record so lines from different threads never interleave.
  write_all(STDERR_FILENO, format_record(record, std::chrono::system_clock::now(), colour_));
}

bool ostrel_log_init() {
  // Serialised so that concurrent first calls parse and report the
  // environment once; the facade itself guarantees a single installation.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (logger_installed()) return false;

  const char *spec = std::getenv(kFilterVariable);
  std::vector<std::string> problems;
  LogFilter filter = spec != nullptr ? LogFilter::parse(spec, &problems) : LogFilter();
  // Problems are printed straight to standard error, since no logger is installed yet to carry
  // them.
  for (const auto &problem : problems) write_all(STDERR_FILENO, "warning: " + problem + ", ignoring it\n");

  const Level most = filter.max_level();
  if (!set_logger(std::make_unique<StderrLogger>(std::move(filter), colour_from_environment()))) return false;
  // The maximum level is set only after installation succeeds, so a refused install leaves the
  // facade's level unchanged.
  set_max_level(most);
  return true;
}

} // namespace logging_utils
