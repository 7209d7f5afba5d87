/*
 * Drives RepeatLimiter with synthetic time points. note() decides for each occurrence whether to
 * log it in full or release a summary count. due() reports held-back counts once their period
 * ends, and take() and total() account for the rest.
 */
#include "logging_utils/repeat_limit.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace logging_utils {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

// Occurrences arrive 100 us apart after the one-hour mark. The first five log in full, then one
// summary comes per elapsed period, three in 3.5 s. take() returns what is still held, so full
// plus summarised equals every occurrence.
TEST(RepeatLimiter, AFloodLogsAFewThenOneSummaryAPeriodAndCountsEveryOccurrence) {
  RepeatLimiter limiter(5, 1s);
  const Clock::time_point start{};
  std::uint64_t full = 0;
  std::uint64_t summarised = 0;
  std::uint64_t summaries = 0;
  // 10 000 occurrences a second for 3.5 s.
  for (int i = 0; i < 35'000; ++i) {
    const auto say = limiter.note(start + 1h + i * 100us);
    full += say.full ? 1 : 0;
    if (say.summary > 0) {
      ++summaries;
      summarised += say.summary;
    }
  }
  EXPECT_EQ(full, 5u);
  EXPECT_EQ(summaries, 3u);
  summarised += limiter.take();
  EXPECT_EQ(full + summarised, 35'000u);
  EXPECT_EQ(limiter.total(), 35'000u);
}

TEST(RepeatLimiter, HeldBackOccurrencesAreReportedOnceTheirPeriodIsOver) {
  // Only one full line per period: the two later notes are held back, and due reports them only
  // after the 1 s period has passed, then nothing more.
  RepeatLimiter limiter(1, 1s);
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(limiter.note(t0).full);
  EXPECT_FALSE(limiter.note(t0 + 10ms).full);
  EXPECT_FALSE(limiter.note(t0 + 20ms).full);
  EXPECT_EQ(limiter.due(t0 + 500ms), 0u);
  EXPECT_EQ(limiter.due(t0 + 1010ms), 2u);
  EXPECT_EQ(limiter.due(t0 + 5s), 0u);
  // After a quiet period the next occurrence is logged in full again.
  EXPECT_TRUE(limiter.note(t0 + 10s).full);
}

} // namespace
} // namespace logging_utils
