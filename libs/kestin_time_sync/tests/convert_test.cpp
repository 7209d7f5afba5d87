/*
 * Checks the conversions between signed Unix nanoseconds, the FPGA time value (whole seconds above
 * a 32-bit nanosecond field) and little-endian register images of a given width. The cases cover
 * negative times, truncation, sign and zero fill, and round trips through the 12-byte image.
 */
#include "kestin_time_sync/convert.hpp"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace kestin_time_sync {
namespace {

// Builds the expected FPGA value; for example (1, 500'000'000) gives 2^32 + 500'000'000.
u128 seconds_and_nanos(std::uint64_t seconds, std::uint32_t nanos) {
  return (static_cast<u128>(seconds) << 32) + nanos;
}

// Prints each byte as two uppercase hex digits, separated by spaces, so an image can be compared
// as text.
std::string hex(const Bytes &bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

TEST(Convert, UnixNanosecondsToFpgaTime) {
  struct Case {
    i128 ns;
    u128 expected;
  };
  // clang-format off
  const Case cases[] = {
      {.ns = 1'500'000'000,                 .expected = seconds_and_nanos(1, 500'000'000)},
      {.ns = 0,                             .expected = 0},
      {.ns = 999'999'999,                   .expected = seconds_and_nanos(0, 999'999'999)},
      {.ns = 1'700'000'000'123'456'789,     .expected = seconds_and_nanos(1'700'000'000, 123'456'789)},
      // Before the epoch the nanoseconds still count forward from a whole second.
      {.ns = -1,                            .expected = (static_cast<u128>(-1) << 32) + 999'999'999},
      {.ns = -1'000'000'000,                .expected = static_cast<u128>(-1) << 32},
  };
  // clang-format on
  for (const auto &c : cases) {
    // The failure message prints the i128 through a long long cast, which is exact here because
    // every case lies within 64-bit range.
    EXPECT_TRUE(unix_ns_to_fpga_time(c.ns) == c.expected) << static_cast<long long>(c.ns);
  }
  // The low four bytes hold 500'000'000 ns, the next four hold 1 s, and the last four are zero.
  EXPECT_EQ(hex(u128_to_le_bytes(unix_ns_to_fpga_time(1'500'000'000), 12)),
            "00 65 CD 1D 01 00 00 00 00 00 00 00");
}

TEST(Convert, ByteImages) {
  // Two's complement: -2 is FE followed by all FF bytes across the whole width.
  EXPECT_EQ(hex(offset_ns_to_le_bytes(-2, 12)), "FE FF FF FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(hex(offset_ns_to_le_bytes(1, 12)), "01 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(offset_ns_to_le_bytes(0, 12)), "00 00 00 00 00 00 00 00 00 00 00 00");
  // Wider than the 128-bit value: zero fill, or sign fill for a negative offset.
  EXPECT_EQ(hex(u128_to_le_bytes(0x0102, 18)), "02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(offset_ns_to_le_bytes(-1, 18)), "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  // A width below 16 keeps only the low bytes, so 0x0102 at width 1 is just 02.
  EXPECT_EQ(hex(u128_to_le_bytes(0x0102, 1)), "02");
  EXPECT_TRUE(u128_to_le_bytes(0x0102, 0).empty());

  // The image from the first test, read back to the same FPGA value and then to the same
  // nanoseconds.
  const Bytes image{0x00, 0x65, 0xCD, 0x1D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(le_bytes_to_u128(image) == seconds_and_nanos(1, 500'000'000));
  EXPECT_TRUE(fpga_time_to_unix_ns(le_bytes_to_u128(image)) == 1'500'000'000);
  EXPECT_TRUE(le_bytes_to_u128({}) == 0);
  // Only the first 16 bytes count.
  Bytes long_image(20, 0xFF);
  // Twenty FF bytes read as the all-ones u128, since the four extra bytes are ignored.
  EXPECT_TRUE(le_bytes_to_u128(long_image) == ~u128{0});
}

TEST(Convert, RoundTripsThroughTheRegisterImage) {
  for (const i128 ns :
       {i128{0}, i128{1}, i128{1'700'000'000'999'999'999}, i128{4'000'000'000} * 1'000'000'000}) {
    // The last value, 4'000'000'000 seconds, does not fit a signed 32-bit count, and it still
    // survives the 12-byte image.
    const Bytes image = u128_to_le_bytes(unix_ns_to_fpga_time(ns), 12);
    EXPECT_TRUE(fpga_time_to_unix_ns(le_bytes_to_u128(image)) == ns) << static_cast<long long>(ns);
  }
}

TEST(Convert, HostClockIsAfterTheEpoch) {
  const u128 now = host_now_ns();
  // A lower bound of 1'600'000'000 s only checks that the host clock reads as a time well past the
  // epoch.
  EXPECT_GT(now, static_cast<u128>(1'600'000'000) * 1'000'000'000u);
  // Values beyond the int64 range clamp to its bounds, and values inside it pass through
  // unchanged.
  EXPECT_EQ(saturate_i64(static_cast<i128>(INT64_MAX) + 5), INT64_MAX);
  EXPECT_EQ(saturate_i64(static_cast<i128>(INT64_MIN) - 5), INT64_MIN);
  EXPECT_EQ(saturate_i64(-7), -7);
}

} // namespace
} // namespace kestin_time_sync
