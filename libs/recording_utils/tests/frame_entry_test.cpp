// Frame and sensor-state payloads: the state region layout, decoding of
// every payload length, and the rebuilt frame index.
#include <gtest/gtest.h>

#include <cstring>

#include "recording_utils/frame_entry.hpp"
#include "recording_utils/tests/fixtures.hpp"

namespace recording_utils {
namespace {

using ostrel_types::FrameParts;
using ostrel_types::HostState;
using ostrel_types::HostStateRawV1;
using ostrel_types::SensorStateRawV1;

// Layout checked here: the 154-byte sensor snapshot, two zero bytes up to 156, the 21-byte host
// state at 156, three zero bytes up to 180, then 36 bytes per point; three points give 180 + 108 =
// 288 bytes.
TEST(FrameEntry, PayloadIsTheSnapshotTheHostStateAndThePointsAtFixedOffsets) {
  const auto frame = recording_test::live_frame(1003, recording_test::make_points(3));
  // Seven 0xAA bytes beforehand show that encoding replaces the buffer's contents instead of
  // appending, and that the padding bytes are written as zeros.
  std::vector<std::uint8_t> payload(7, 0xAA); // cleared first
  encode_point_frame(frame, payload);
  ASSERT_EQ(payload.size(), 180u + 3 * 36);
  const auto snapshot = frame.sensor_state_raw().to_bytes();
  EXPECT_EQ(std::memcmp(payload.data(), snapshot.data(), 154), 0);
  EXPECT_EQ(payload[154], 0);
  EXPECT_EQ(payload[155], 0);
  EXPECT_EQ(std::memcmp(payload.data() + 156, frame.host_state_raw().bytes.data(), 21), 0);
  EXPECT_EQ(payload[177] | payload[178] | payload[179], 0);
  EXPECT_EQ(std::memcmp(payload.data() + 180, frame.points().data(), 3 * 36), 0);

  // A default frame encodes to the bare 180-byte state region, shrinking the same buffer from 288.
  encode_point_frame(ostrel_types::OstrelFrame(), payload);
  EXPECT_EQ(payload.size(), 180u);
}

TEST(FrameEntry, DecodingTakesWholePointsAndRefusesAPayloadWithoutStateRegion) {
  const auto frame = recording_test::live_frame(1003, recording_test::make_points(2));
  std::vector<std::uint8_t> payload;
  encode_point_frame(frame, payload);
  // Two points plus 35 trailing zeros: one byte short of a third point.
  payload.resize(180 + 2 * 36 + 35, 0);

  struct Case {
    std::size_t length;
    std::size_t points;
  };
  // Each length keeps only whole points: 215 = 180 + 35 still decodes none, 216 = 180 + 36 decodes
  // one, and 287 decodes two.
  for (const Case c : {Case{180, 0}, Case{215, 0}, Case{216, 1}, Case{251, 1}, Case{252, 2}, Case{287, 2}}) {
    FrameParts decoded;
    // The timestamps come from the arguments (5 and 6), not from the payload, as the checks below
    // show.
    ASSERT_TRUE(decode_point_frame_into(decoded, std::span(payload).first(c.length), 5, 6)) << c.length;
    ASSERT_EQ(decoded.points.size(), c.points) << c.length;
    for (std::size_t i = 0; i < c.points; ++i) EXPECT_EQ(decoded.points[i], frame.points()[i]);
    EXPECT_EQ(decoded.sensor_state, frame.sensor_state_raw());
    EXPECT_EQ(decoded.host_state, frame.host_state_raw());
    EXPECT_EQ(decoded.timestamp_seconds, 5);
    EXPECT_EQ(decoded.timestamp_nanoseconds, 6u);
  }
  FrameParts decoded;
  // 179 bytes is one short of the state region, so decoding fails rather than yielding an empty
  // frame.
  auto refused = decode_point_frame_into(decoded, std::span(payload).first(179), 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "PointFrame payload is 179 bytes, need at least 180");
}

TEST(FrameEntry, DecodingReusesThePointStorage) {
  std::vector<std::uint8_t> big, small;
  encode_point_frame(recording_test::live_frame(1, recording_test::make_points(1000)), big);
  encode_point_frame(recording_test::live_frame(2, recording_test::make_points(10)), small);
  FrameParts frame;
  ASSERT_TRUE(decode_point_frame_into(frame, big, 0, 0));
  // Decoding 10 points after 1000 must keep the same allocation, so the point vector is resized in
  // place rather than replaced.
  const auto *storage = frame.points.data();
  ASSERT_TRUE(decode_point_frame_into(frame, small, 0, 0));
  EXPECT_EQ(frame.points.data(), storage);
  EXPECT_EQ(frame.points.size(), 10u);
}

TEST(FrameEntry, FrameIndexIsTheCounterPlusTheStateAgeWrappingAt32Bits) {
  struct Case {
    std::uint64_t total_frame_count;
    std::int16_t state_age;
    std::uint32_t expected;
  };
  // The index is the low 32 bits of total_frame_count plus the signed state age, modulo 2^32:
  // 0xFFFFFFFF + 2 wraps to 1, 3 - 5 wraps to 0xFFFFFFFE, 0x7'00000005 drops its high bits to give
  // 5, and 100000 - 32768 gives 67232.
  const Case cases[] = {
      {42, 0, 42},           {1000, 3, 1003},          {1000, -5, 995},     {0xFFFF'FFFFull, 2, 1},
      {3, -5, 0xFFFF'FFFEu}, {0x7'0000'0005ull, 0, 5}, {100, 32767, 32867}, {100000, -32768, 67232},
  };
  for (const auto &c : cases) {
    SensorStateRawV1 snapshot = SensorStateRawV1::default_snapshot();
    snapshot.total_frame_count = c.total_frame_count;
    HostState host;
    host.state_age_frames = c.state_age;
    EXPECT_EQ(reconstructed_frame_index(snapshot, HostStateRawV1::from_state(host)), c.expected)
        << c.total_frame_count << " " << c.state_age;

    // And through a whole payload.
    FrameView view;
    // A view carrying only the two state regions checks that the decoder applies the same rule as
    // reconstructed_frame_index.
    view.sensor_state = snapshot;
    view.host_state = HostStateRawV1::from_state(host);
    std::vector<std::uint8_t> payload;
    encode_point_frame(view, payload);
    FrameParts decoded;
    ASSERT_TRUE(decode_point_frame_into(decoded, payload, 0, 0));
    EXPECT_EQ(decoded.frame_index, c.expected);
  }
  // The stateless frame built with 42 must still decode to index 42.
  const auto stateless =
      ostrel_types::OstrelFrame::stateless({}, ostrel_types::ProductId::Kestin70, 7, 1, 2, 42);
  std::vector<std::uint8_t> payload;
  encode_point_frame(stateless, payload);
  FrameParts decoded;
  ASSERT_TRUE(decode_point_frame_into(decoded, payload, 1, 2));
  EXPECT_EQ(decoded.frame_index, 42u);
}

TEST(FrameEntry, SensorStateDecodesFromTheBarePaddedOrRegionPayload) {
  SensorStateRawV1 raw = recording_test::live_frame(1003, {}).sensor_state_raw();
  std::vector<std::uint8_t> payload;
  encode_sensor_state(raw, payload);
  // A sensor-state payload is the 154-byte snapshot padded with two zero bytes to 156.
  ASSERT_EQ(payload.size(), 156u);
  EXPECT_EQ(payload[154] | payload[155], 0);

  std::vector<std::uint8_t> region;
  encode_point_frame(recording_test::live_frame(1003, {}), region);
  const auto expected = ostrel_types::SensorState::from_raw(raw);
  // Three accepted forms: the padded 156 bytes, the bare 154 bytes, and a whole frame payload
  // whose first 154 bytes are the snapshot.
  for (std::span<const std::uint8_t> bytes :
       {std::span<const std::uint8_t>(payload), std::span<const std::uint8_t>(payload).first(154),
        std::span<const std::uint8_t>(region)}) {
    auto state = decode_sensor_state(bytes);
    ASSERT_TRUE(state) << bytes.size();
    EXPECT_EQ(std::memcmp(&*state, &expected, sizeof expected), 0) << bytes.size();
  }
  // 153 bytes is one short of the snapshot and is refused.
  auto refused = decode_sensor_state(std::span<const std::uint8_t>(payload).first(153));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "SensorState payload is 153 bytes, need at least 154");
}

} // namespace
} // namespace recording_utils
