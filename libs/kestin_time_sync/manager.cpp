/*
 * Sets the sensor's FPGA clock from the host clock and then measures the offset that remains.
 * sync_once clears the offset register, writes the host time into the set-time register, takes
 * settings_.samples timed reads of the internal time, keeps the read with the shortest round trip
 * and writes its offset back; the result is recorded only after that write succeeds. Each
 * measurement is the midpoint of the host send and receive times minus the FPGA time. state()
 * reports the latest measurement, its age and a window of recent offsets, all saturated to 64
 * bits.
 */
#include "kestin_time_sync/manager.hpp"

#include <algorithm>
#include <vector>

#include "kestin_interface_contract/sensor_registers.hpp"

namespace kestin_time_sync {
namespace {

namespace registers = kestin_interface_contract::registers;
using ostrel_support::failf;
using ostrel_support::Result;
using ostrel_support::Status;

constexpr std::size_t width_bytes(const kestin_interface_contract::RegisterDescriptor &reg) {
  // Bits are rounded up to whole bytes: 96 bits give 12 bytes, and 97 give 13.
  return (std::size_t{reg.width_bits} + 7) / 8;
}

constexpr std::size_t kTimeImageBytes = width_bytes(registers::kInternalSysTime);
constexpr std::size_t kSetTimeBytes = width_bytes(registers::kSetSysTime);
constexpr std::size_t kOffsetBytes = width_bytes(registers::kOffset);

} // namespace

// Example: sent at 1,000 ns, received at 1,100 ns, FPGA time 900 ns; the midpoint is 1,050, so the
// offset is +150 and the round trip is 100. A positive offset means the host is ahead of the FPGA.
Result<Measurement> offset_from_timed_read(const kestin_register_io::TimedRead &read) {
  // An acknowledgement without data would read as the epoch and give an
  // offset of the whole date, which would then be written to the sensor.
  if (read.data.size() != kTimeImageBytes) {
    return failf("internal_sys_time response is {} bytes, expected {}", read.data.size(), kTimeImageBytes);
  }
  if (read.host_send_ns == 0 || read.host_recv_ns == 0) {
    return failf("host clock unavailable during timed read (pre-epoch)");
  }
  const i128 send = static_cast<i128>(read.host_send_ns);
  const i128 recv = static_cast<i128>(read.host_recv_ns);
  const i128 round_trip = recv - send;
  if (round_trip < 0) {
    return failf("non-monotonic host clock during timed read (round-trip {} ns)", saturate_i64(round_trip));
  }
  const i128 fpga_ns = fpga_time_to_unix_ns(le_bytes_to_u128(read.data));
  // Both host times are positive, so halving the sum floors it.
  const i128 midpoint = (send + recv) / 2;
  return Measurement{.offset_ns = midpoint - fpga_ns, .round_trip_ns = round_trip};
}

std::optional<Measurement> keep_fastest(std::span<const Measurement> samples) {
  // On ties the earliest sample is kept; an empty span yields nullopt.
  const auto fastest = std::ranges::min_element(samples, {}, &Measurement::round_trip_ns);
  if (fastest == samples.end()) return std::nullopt;
  return *fastest;
}

TimeSyncManager::TimeSyncManager(kestin_register_io::RegisterIoHandle handle, TimeSyncSettings settings)
    : handle_(std::move(handle)), settings_(settings) {}

asio::awaitable<Result<Measurement>> TimeSyncManager::bracketed_offset() const {
  auto read = co_await handle_.read_timed(registers::kInternalSysTime, kTimedReadAttempts);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return offset_from_timed_read(*read);
}

asio::awaitable<Status> TimeSyncManager::write_offset(i128 offset_ns) const {
  co_return co_await handle_.write(registers::kOffset, offset_ns_to_le_bytes(offset_ns, kOffsetBytes));
}

asio::awaitable<Status> TimeSyncManager::sync_once() {
  // The old offset would otherwise be added on top of the fresh host time.
  if (auto cleared = co_await write_offset(0); !cleared) co_return cleared;
  const Bytes now_image =
      u128_to_le_bytes(unix_ns_to_fpga_time(static_cast<i128>(host_now_ns())), kSetTimeBytes);
  if (auto set = co_await handle_.write(registers::kSetSysTime, now_image); !set) co_return set;

  std::vector<Measurement> samples;
  // A samples setting of 0 still takes one sample, so keep_fastest below never sees an empty
  // vector and the dereference on its result holds.
  const std::uint64_t count = std::max<std::uint64_t>(settings_.samples, 1);
  // The reservation is capped at 64, while the loop still runs count times.
  samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64)));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto sample = co_await bracketed_offset();
    // A failed sample ends the sync with the offset register still holding the 0 written first.
    if (!sample) co_return std::unexpected(std::move(sample.error()));
    samples.push_back(*sample);
  }
  const Measurement kept = *keep_fastest(samples);
  if (auto written = co_await write_offset(kept.offset_ns); !written) co_return written;
  record(kept.offset_ns, kept.round_trip_ns);
  co_return Status{};
}

// The window keeps the newest window_len offsets and drops the oldest first; a window_len of 0
// leaves it empty.
void TimeSyncManager::record(i128 offset_ns, i128 round_trip_ns, Clock::time_point at) {
  latest_ = Measurement{.offset_ns = offset_ns, .round_trip_ns = round_trip_ns};
  measured_at_ = at;
  window_.push_back(offset_ns);
  while (window_.size() > settings_.window_len) window_.pop_front();
}

ostrel_types::TimeSyncState TimeSyncManager::state(Clock::time_point now) const {
  std::optional<ostrel_types::SyncMeasurement> latest;
  if (latest_) {
    latest = ostrel_types::SyncMeasurement{.offset_ns = saturate_i64(latest_->offset_ns),
                                           .round_trip_ns = saturate_i64(latest_->round_trip_ns)};
  }
  std::optional<std::chrono::nanoseconds> age;
  // Age stays absent until the first record.
  if (measured_at_) age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *measured_at_);
  std::vector<std::int64_t> offsets;
  offsets.reserve(window_.size());
  for (const i128 offset : window_) offsets.push_back(saturate_i64(offset));
  return ostrel_types::derive_time_sync_state(latest, age, offsets, settings_.stale_after);
}

} // namespace kestin_time_sync
