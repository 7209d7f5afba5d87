/*
 * Converts between signed Unix nanoseconds and the FPGA's seconds/nanoseconds time image, and
 * packs 128-bit values into little-endian register bytes of any requested length, sign-extending
 * offsets.
 */
#include "kestin_time_sync/convert.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kestin_time_sync {

namespace {
constexpr std::size_t kU128Bytes = 16;
} // namespace

u128 host_now_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A host clock before the epoch gives 0, which the sync code rejects as an unavailable host
  // clock.
  return ns > 0 ? static_cast<u128>(ns) : 0;
}

u128 unix_ns_to_fpga_time(i128 ns) {
  // Floor division, so the nanoseconds part is never negative.
  i128 seconds = ns / kNanosPerSecond;
  // Integer division truncates toward zero; for ns = -1 it gives 0 seconds with remainder -1, so
  // seconds drops to -1 and nanos becomes -1 + 1,000,000,000 = 999,999,999.
  if (ns % kNanosPerSecond < 0) --seconds;
  const i128 nanos = ns - seconds * kNanosPerSecond;
  return (static_cast<u128>(seconds) << 32) + static_cast<u128>(nanos);
}

i128 fpga_time_to_unix_ns(u128 fpga_time) {
  const auto seconds = static_cast<std::uint64_t>(fpga_time >> 32);
  const auto nanos = static_cast<std::uint32_t>(fpga_time);
  return static_cast<i128>(seconds) * kNanosPerSecond + nanos;
}

Bytes u128_to_le_bytes(u128 value, std::size_t len) {
  Bytes out(len, 0);
  // Bytes past the 16 a u128 holds stay zero; a shorter len keeps only the low bytes.
  for (std::size_t i = 0; i < std::min(len, kU128Bytes); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

u128 le_bytes_to_u128(std::span<const std::uint8_t> bytes) {
  u128 value = 0;
  const std::size_t n = std::min(bytes.size(), kU128Bytes);
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<u128>(bytes[i]) << (8 * i);
  return value;
}

Bytes offset_ns_to_le_bytes(i128 offset, std::size_t len) {
  Bytes out = u128_to_le_bytes(static_cast<u128>(offset), len);
  // Only bytes beyond the 16th need 0xFF; for len up to 16 the cast already carries the
  // two's-complement pattern, e.g. -1 with len 20 comes out as 20 bytes of 0xFF.
  if (offset < 0)
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(len, kU128Bytes)), out.end(), 0xFF);
  return out;
}

std::int64_t saturate_i64(i128 value) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (value < lo) return lo;
  if (value > hi) return hi;
  return static_cast<std::int64_t>(value);
}

} // namespace kestin_time_sync
