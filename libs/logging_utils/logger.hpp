#pragma once
// The library's own logger: one line per record on standard error.
//
//   [2026-01-05T09:30:12Z INFO  kestin_client::kestin_client] KestinClient started
//
// Filtered by the OSTREL_LOG environment variable (see filter.hpp), info by
// default; OSTREL_LOG_STYLE = auto | always | never decides whether level
// names are coloured (auto: only when standard error is a terminal).

#include <chrono>
#include <string>

#include "logging_utils/filter.hpp"
#include "logging_utils/log.hpp"

namespace logging_utils {

inline constexpr const char *kFilterVariable = "OSTREL_LOG";
inline constexpr const char *kStyleVariable = "OSTREL_LOG_STYLE";

// The text of one record, line feed included; continuation lines of the
// message are indented by four spaces.
[[nodiscard]] std::string format_record(const Record &record, std::chrono::system_clock::time_point time,
                                        bool colour);

class StderrLogger final : public Logger {
public:
  StderrLogger(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void log(const Record &record) override;
  [[nodiscard]] const LogFilter &filter() const { return filter_; }

private:
  LogFilter filter_;
  bool colour_;
};

// Installs the standard-error logger configured from the environment.
// Returns false, leaving everything as it was, when a logger is already
// installed in this process (by an earlier call or by the application).
bool ostrel_log_init();

} // namespace logging_utils
