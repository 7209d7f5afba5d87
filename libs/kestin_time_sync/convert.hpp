#pragma once
// The FPGA clock's register images and the host clock they are compared with.
//
// An FPGA time is 96 bits, little-endian: nanoseconds (0..999 999 999) in
// bits 0..31, seconds since the Unix epoch in bits 32..95. Arithmetic on it
// is done in 128 bits so that no intermediate value overflows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestin_time_sync {

// g++ accepts the 128-bit types under -Wpedantic only through __extension__.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Host wall clock in nanoseconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] u128 host_now_ns();

// Seconds in the high part, nanoseconds (always 0..999 999 999, also for
// times before the epoch) in the low 32 bits; two's complement, of which only
// the low 96 bits are ever written.
[[nodiscard]] u128 unix_ns_to_fpga_time(i128 ns);
// The nanoseconds since the epoch an FPGA time stands for.
[[nodiscard]] i128 fpga_time_to_unix_ns(u128 fpga_time);

// `len` bytes: the value little-endian, zero beyond its 16 bytes.
[[nodiscard]] Bytes u128_to_le_bytes(u128 value, std::size_t len);
// The first (up to) 16 bytes, little-endian, zero-extended.
[[nodiscard]] u128 le_bytes_to_u128(std::span<const std::uint8_t> bytes);
// `len` bytes of the two's-complement offset, sign-extended.
[[nodiscard]] Bytes offset_ns_to_le_bytes(i128 offset, std::size_t len);

// Saturates to the signed 64-bit range.
[[nodiscard]] std::int64_t saturate_i64(i128 value);

} // namespace kestin_time_sync
