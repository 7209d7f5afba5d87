/*
 * Checks the fixed 21-byte host-state record and the time-sync figures that feed it.
 * HostStateRawV1 packs a HostState into bytes and unpacks it with state(). Its setters take wide
 * values and narrow them on the way in, and state_age computes a signed frame difference. The
 * TimeSync tests drive derive_time_sync_state with an optional latest measurement, an optional
 * age, a window of offset samples and a stale limit, while classify_offset grades an offset into a
 * SyncQuality.
 */
#include "ostrel_types/host_state.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "ostrel_types/time_sync.hpp"

namespace ostrel_types {
namespace {

TEST(HostState, StateAgeIsTheWrappingDifferenceClampedToI16) {
  struct Case {
    std::uint32_t frame;
    std::uint32_t snapshot;
    std::int16_t age;
  };
  // The difference is taken modulo 2^32 and then saturated to int16. For example, 100010 - 10 =
  // 100000 is too large and becomes 32767, while 2 - 0xFFFFFFFE wraps round to 4.
  const Case cases[] = {
      {10, 10, 0},          {12, 10, 2},           {5, 10, -5},
      {100'010, 10, 32767}, {10, 100'010, -32768}, {2, 0xFFFF'FFFE, 4}, // across the 32-bit rollover
      {0xFFFF'FFFE, 2, -4}, {32'767, 0, 32767},    {0, 32'768, -32768},
  };
  for (const auto &c : cases) EXPECT_EQ(HostStateRawV1::state_age(c.frame, c.snapshot), c.age) << c.frame;
}

TEST(HostState, TimeSyncStampClampsJitterAndRoundTrip) {
  struct Case {
    std::int64_t jitter;
    std::int64_t round_trip;
    std::uint32_t jitter_out;
    std::uint32_t round_trip_out;
  };
  // Jitter and round trip are narrowed to uint32 by clamping. Negatives become 0 and anything
  // above 4294967295 becomes that maximum, so both 2^40 and 2^32 saturate.
  const Case cases[] = {
      {5, 70'000, 5, 70'000},
      {-1, -100, 0, 0},
      {std::int64_t{1} << 40, 4'294'967'295, 4'294'967'295, 4'294'967'295},
      {4'294'967'296, std::numeric_limits<std::int64_t>::min(), 4'294'967'295, 0},
  };
  for (const auto &c : cases) {
    HostStateRawV1 raw;
    raw.set_state_age_frames(-3);
    raw.set_dropped_ramps(7);
    TimeSyncState sync;
    sync.valid = true;
    // The offset keeps its full signed 64-bit value, well outside the uint32 range the other two
    // figures are clamped to.
    sync.offset_ns = -123'456'789'012;
    sync.jitter_ns = c.jitter;
    sync.round_trip_ns = c.round_trip;
    raw.set_time_sync(sync);
    const HostState s = raw.state();
    EXPECT_EQ(s.state_age_frames, -3);
    EXPECT_EQ(s.dropped_ramps, 7);
    EXPECT_TRUE(s.sync_valid);
    EXPECT_EQ(s.sync_offset_ns, -123'456'789'012);
    EXPECT_EQ(s.sync_jitter_ns, c.jitter_out);
    EXPECT_EQ(s.sync_round_trip_ns, c.round_trip_out);
  }
}

TEST(HostState, PackedImageHasTheFixedLayout) {
  HostState s{-2, 0x0102, true, 0x0807060504030201, 0x0C0B0A09, 0x100F0E0D};
  const auto raw = HostStateRawV1::from_state(s);
  // Fields sit back to back, little-endian, with no padding: -2 as int16 is FE FF, 0x0102 is 02 01
  // and the flag is 01. Then come the eight offset bytes and the two four-byte figures, 2 + 2 + 1
  // + 8 + 4 + 4 = 21 bytes.
  const std::array<std::uint8_t, 21> expected = {0xFE, 0xFF, 0x02, 0x01, 0x01, 0x01, 0x02,
                                                 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                                 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  EXPECT_EQ(raw.bytes, expected);
  EXPECT_EQ(raw.state(), s);
}

TEST(TimeSync, OffsetsClassifyOnTheQualityScale) {
  struct Case {
    std::int64_t offset;
    SyncQuality quality;
  };
  // Grading uses the absolute offset: up to 1000 is Excellent, up to 100000 Good, up to 1000000
  // Fair and beyond that Poor. The int64 minimum, whose absolute value does not fit in int64,
  // still grades Poor.
  const Case cases[] = {
      {0, SyncQuality::Excellent},      {1'000, SyncQuality::Excellent},
      {-1'000, SyncQuality::Excellent}, {1'001, SyncQuality::Good},
      {100'000, SyncQuality::Good},     {-100'001, SyncQuality::Fair},
      {1'000'000, SyncQuality::Fair},   {1'000'001, SyncQuality::Poor},
      {-1'000'001, SyncQuality::Poor},  {std::numeric_limits<std::int64_t>::min(), SyncQuality::Poor},
  };
  for (const auto &c : cases) EXPECT_EQ(classify_offset(c.offset), c.quality) << c.offset;
  // The enumeration is ordered so that a larger value means better sync, from Unsynced up to
  // Excellent.
  EXPECT_LT(SyncQuality::Unsynced, SyncQuality::Poor);
  EXPECT_LT(SyncQuality::Good, SyncQuality::Excellent);
}

TEST(TimeSync, StateDerivesFromTheWindow) {
  using namespace std::chrono_literals;
  const auto stale = std::chrono::nanoseconds(5s);

  // With no measurement the result equals a default TimeSyncState, whose age_ms is the uint64
  // maximum.
  const TimeSyncState never = derive_time_sync_state(std::nullopt, std::nullopt, {}, stale);
  EXPECT_EQ(never, TimeSyncState{});
  EXPECT_EQ(never.age_ms, 18446744073709551615u);

  const std::int64_t one[] = {40'000};
  // A single sample gives zero jitter, the 40000 ns offset grades Good, and the 1500 ms age is
  // carried in milliseconds.
  const auto single = derive_time_sync_state(SyncMeasurement{40'000, 90'000}, 1500ms, one, stale);
  EXPECT_TRUE(single.valid);
  EXPECT_EQ(single.quality, SyncQuality::Good);
  EXPECT_EQ(single.jitter_ns, 0);
  EXPECT_EQ(single.sample_count, 1u);
  EXPECT_EQ(single.age_ms, 1500u);
  EXPECT_EQ(single.round_trip_ns, 90'000);

  const std::int64_t two[] = {0, 10};
  // Jitter is the population standard deviation of the window: {0, 10} has mean 5, each sample
  // deviates by 5, and the deviation is 5.
  EXPECT_EQ(derive_time_sync_state(SyncMeasurement{10, 1}, 0ns, two, stale).jitter_ns, 5);
  // Population deviation of {1, 2} is 0.5: rounds half away from zero.
  const std::int64_t halves[] = {1, 2};
  EXPECT_EQ(derive_time_sync_state(SyncMeasurement{2, 1}, 0ns, halves, stale).jitter_ns, 1);

  // Exactly at the stale window is still fresh; past it keeps the figures
  // but loses the verdict. An unknown age is stale.
  EXPECT_TRUE(derive_time_sync_state(SyncMeasurement{500, 1}, stale, one, stale).valid);
  // 5 s plus 1 ns truncates to 5000 ms but is past the limit, so valid drops and quality becomes
  // Unsynced while the measured offset is kept.
  const auto old = derive_time_sync_state(SyncMeasurement{500, 1}, stale + 1ns, one, stale);
  EXPECT_FALSE(old.valid);
  EXPECT_EQ(old.quality, SyncQuality::Unsynced);
  EXPECT_EQ(old.offset_ns, 500);
  EXPECT_EQ(old.age_ms, 5000u);
  const auto unknown = derive_time_sync_state(SyncMeasurement{500, 1}, std::nullopt, one, stale);
  EXPECT_FALSE(unknown.valid);
  EXPECT_EQ(unknown.age_ms, 18446744073709551615u);
}

} // namespace
} // namespace ostrel_types
