#pragma once
// Host-to-FPGA clock agreement: the quality scale and the published state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include <fmt/core.h>

namespace ostrel_types {

// Worst to best, so "at least Good" is a plain comparison.
enum class SyncQuality : std::uint8_t { Unsynced = 0, Poor = 1, Fair = 2, Good = 3, Excellent = 4 };

[[nodiscard]] std::string_view to_string(SyncQuality quality);

// The verdict for a fresh measurement with this host - FPGA offset.
[[nodiscard]] SyncQuality classify_offset(std::int64_t offset_ns);

inline constexpr std::uint64_t kAgeNeverMeasured = std::numeric_limits<std::uint64_t>::max();

// C-visible (natural alignment); the record applications receive.
struct TimeSyncState {
  SyncQuality quality = SyncQuality::Unsynced;
  bool valid = false;
  std::int64_t offset_ns = 0;     // host - FPGA; > 0 means the FPGA clock is behind
  std::int64_t round_trip_ns = 0; // of the kept read
  std::int64_t jitter_ns = 0;     // population standard deviation over the window
  std::uint32_t sample_count = 0;
  std::uint64_t age_ms = kAgeNeverMeasured;
  friend bool operator==(const TimeSyncState &, const TimeSyncState &) = default;
};

static_assert(sizeof(TimeSyncState) == 48);
static_assert(offsetof(TimeSyncState, offset_ns) == 8);
static_assert(offsetof(TimeSyncState, sample_count) == 32);
static_assert(offsetof(TimeSyncState, age_ms) == 40);

struct SyncMeasurement {
  std::int64_t offset_ns = 0;
  std::int64_t round_trip_ns = 0;
};

// Derives the published state from a measurement window.
//   latest      the most recent measurement, if any
//   age         time since it was taken; nullopt when unknown (counts as infinite)
//   window      the offsets currently in the rolling window
//   stale_after how old a measurement may be and still count as fresh
[[nodiscard]] TimeSyncState derive_time_sync_state(std::optional<SyncMeasurement> latest,
                                                   std::optional<std::chrono::nanoseconds> age,
                                                   std::span<const std::int64_t> window,
                                                   std::chrono::nanoseconds stale_after);

// The published time-sync state: one writer (the time-sync task), readers
// take copies under the read lock and never see a half-written record.
class SharedTimeSyncState {
public:
  [[nodiscard]] TimeSyncState read() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  void write(const TimeSyncState &state) {
    std::unique_lock lock(mutex_);
    state_ = state;
  }

private:
  mutable std::shared_mutex mutex_;
  TimeSyncState state_;
};

} // namespace ostrel_types

template <>
struct fmt::formatter<ostrel_types::SyncQuality> : fmt::formatter<std::string_view> {
  auto format(ostrel_types::SyncQuality q, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel_types::to_string(q), ctx);
  }
};
