#pragma once
// Measures how far the sensor's FPGA clock is from the host's, keeps a
// rolling window of the measurements and derives the published verdict.
//
// A sync cycle puts the host time into the FPGA clock, measures what
// difference remains with bracketed timed reads of the running clock, and
// writes that difference into the sensor's offset register, which the FPGA
// adds to every timestamp it sends. Only a cycle that succeeds in full is
// recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "kestin_register_io/actor.hpp"
#include "kestin_time_sync/convert.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/time_sync.hpp"

namespace kestin_time_sync {

// Attempts of each timed read of the running clock.
inline constexpr std::uint64_t kTimedReadAttempts = 10;

struct TimeSyncSettings {
  std::size_t window_len = 32; // offsets kept for the jitter
  std::uint64_t samples = 5;   // timed reads per measurement; below 1 counts as 1
  std::chrono::nanoseconds stale_after = std::chrono::seconds(5); // older measurements are stale
};

// One measurement: host - FPGA, and the round trip of the read it came from.
struct Measurement {
  i128 offset_ns = 0;
  i128 round_trip_ns = 0;
  friend bool operator==(const Measurement &, const Measurement &) = default;
};

// The offset one timed read of the running clock gives: the midpoint of the
// host times around the read minus the FPGA time it returned. Fails on a
// response that is not one whole time image, on a host clock before the
// epoch and on one that stepped backwards during the read.
[[nodiscard]] ostrel_support::Result<Measurement>
offset_from_timed_read(const kestin_register_io::TimedRead &read);

// The sample with the smallest round trip, the earliest of equals: the read
// that spent least time in transit says most about the clock.
[[nodiscard]] std::optional<Measurement> keep_fastest(std::span<const Measurement> samples);

class TimeSyncManager {
public:
  using Clock = std::chrono::steady_clock;

  explicit TimeSyncManager(kestin_register_io::RegisterIoHandle handle, TimeSyncSettings settings = {});

  [[nodiscard]] asio::awaitable<ostrel_support::Result<Measurement>> bracketed_offset() const;
  [[nodiscard]] asio::awaitable<ostrel_support::Status> write_offset(i128 offset_ns) const;
  // One cycle; the first failing step ends it, and nothing is recorded then
  // (steps already done stay done).
  [[nodiscard]] asio::awaitable<ostrel_support::Status> sync_once();

  void record(i128 offset_ns, i128 round_trip_ns, Clock::time_point at = Clock::now());
  [[nodiscard]] ostrel_types::TimeSyncState state(Clock::time_point now = Clock::now()) const;

  [[nodiscard]] const TimeSyncSettings &settings() const { return settings_; }

private:
  kestin_register_io::RegisterIoHandle handle_;
  TimeSyncSettings settings_;
  std::optional<Measurement> latest_;
  std::optional<Clock::time_point> measured_at_;
  std::deque<i128> window_; // oldest first
};

} // namespace kestin_time_sync
