/*
 * Maps a host-minus-FPGA clock offset onto the SyncQuality scale and builds the published
 * TimeSyncState from the latest measurement, its age and the rolling window of offsets. A
 * measurement that is stale or has an unknown age still gets its offset and round trip copied, but
 * it is marked invalid and Unsynced.
 */
#include "ostrel_types/time_sync.hpp"

#include <cmath>

namespace ostrel_types {

std::string_view to_string(SyncQuality quality) {
  switch (quality) {
  case SyncQuality::Unsynced: return "Unsynced";
  case SyncQuality::Poor: return "Poor";
  case SyncQuality::Fair: return "Fair";
  case SyncQuality::Good: return "Good";
  case SyncQuality::Excellent: return "Excellent";
  }
  // Reached only for a value outside the named enumerators, which then prints as Unsynced.
  return "Unsynced";
}

SyncQuality classify_offset(std::int64_t offset_ns) {
  // |INT64_MIN| does not fit an i64; it is Poor either way.
  const std::uint64_t magnitude = offset_ns < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(offset_ns)
                                                : static_cast<std::uint64_t>(offset_ns);
  // Bounds are inclusive: an offset of -50,000 ns has magnitude 50,000 and is Good, and 1,000,001
  // ns is Poor.
  if (magnitude <= 1'000) return SyncQuality::Excellent;
  if (magnitude <= 100'000) return SyncQuality::Good;
  if (magnitude <= 1'000'000) return SyncQuality::Fair;
  return SyncQuality::Poor;
}

TimeSyncState derive_time_sync_state(std::optional<SyncMeasurement> latest,
                                     std::optional<std::chrono::nanoseconds> age,
                                     std::span<const std::int64_t> window,
                                     std::chrono::nanoseconds stale_after) {
  TimeSyncState state;
  // With no measurement, the state keeps its defaults: invalid, Unsynced, zero counts and age
  // kAgeNeverMeasured.
  if (!latest) return state;

  // A missing age never counts as fresh, however large stale_after is.
  const bool fresh = age.has_value() && *age <= stale_after;
  state.valid = fresh;
  state.quality = fresh ? classify_offset(latest->offset_ns) : SyncQuality::Unsynced;
  state.offset_ns = latest->offset_ns;
  state.round_trip_ns = latest->round_trip_ns;
  state.sample_count = static_cast<std::uint32_t>(window.size());
  // Jitter needs at least two samples and otherwise stays 0. For example, a window {10, 30} has
  // mean 20 and squared deviations summing to 200, so sqrt(200 / 2) gives 10.
  if (window.size() >= 2) {
    double mean = 0;
    for (auto v : window) mean += static_cast<double>(v);
    mean /= static_cast<double>(window.size());
    double sum_sq = 0;
    for (auto v : window) {
      const double d = static_cast<double>(v) - mean;
      sum_sq += d * d;
    }
    state.jitter_ns =
        static_cast<std::int64_t>(std::round(std::sqrt(sum_sq / static_cast<double>(window.size()))));
  }
  // A negative age is clamped to 0 ms, while a missing age gets the never-measured sentinel.
  if (!age || age->count() < 0) {
    state.age_ms = age ? 0 : kAgeNeverMeasured;
  } else {
    // Integer division truncates, so 2,999,999 ns reports as 2 ms.
    state.age_ms = static_cast<std::uint64_t>(age->count()) / 1'000'000u;
  }
  return state;
}

} // namespace ostrel_types
