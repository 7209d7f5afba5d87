#pragma once
// Keeps a warning that can repeat once per datagram from flooding the log:
// the first few occurrences are logged in full, later ones only counted, and
// the count goes out as a summary at most once a period. No occurrence is
// lost from the counts: every one is either logged or in a summary.
//
//   RepeatLimiter limiter;
//   const auto say = limiter.note(now);
//   if (say.full) OSTREL_WARN(kLog, "Dropping packet ...");
//   if (say.summary) OSTREL_WARN(kLog, "{} more ...", say.summary);

#include <chrono>
#include <cstdint>

namespace logging_utils {

class RepeatLimiter {
public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLimiter(std::uint32_t burst = 5, Clock::duration period = std::chrono::seconds(1))
      : burst_(burst), period_(period) {}

  struct Say {
    bool full = false;         // log this occurrence in full
    std::uint64_t summary = 0; // occurrences not logged since the last summary (0: no summary now)
  };

  // One occurrence at `now`.
  Say note(Clock::time_point now) {
    ++total_;
    // A quiet period with nothing held back starts a fresh burst.
    if (held_ == 0 && now - last_ >= period_) in_burst_ = 0;
    last_ = now;
    if (in_burst_ < burst_) {
      ++in_burst_;
      return {.full = true, .summary = 0};
    }
    if (held_ == 0) summary_at_ = now; // the first held back starts the period
    ++held_;
    return {.full = false, .summary = due(now)};
  }

  // Held-back occurrences whose summary is due at `now` (0: none due); the
  // caller logs them. Call it now and then when occurrences may have
  // stopped, so that the last of them are reported within about a period.
  std::uint64_t due(Clock::time_point now) {
    if (held_ == 0 || now - summary_at_ < period_) return 0;
    return take();
  }

  // Every held-back occurrence, due or not (for a summary when the source
  // goes away).
  std::uint64_t take() {
    const std::uint64_t n = held_;
    held_ = 0;
    summary_at_ = last_;
    return n;
  }

  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] std::uint64_t held() const { return held_; }

private:
  std::uint32_t burst_;
  Clock::duration period_;
  std::uint32_t in_burst_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t total_ = 0;
  Clock::time_point last_{};
  Clock::time_point summary_at_{};
};

} // namespace logging_utils
