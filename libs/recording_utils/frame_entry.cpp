/*
 * Converts frames to and from the PointFrame entry payload, which is a fixed-size state region
 * followed by the raw point array. The state region holds the sensor snapshot, then the host state
 * at kHostStateOffset. Each view_of overload reduces one of the two frame types to a FrameView,
 * and the encode and write paths consume that view. Decoding fills a FrameParts and recomputes
 * frame_index from the snapshot's frame counter plus the host state's age instead of reading it
 * from the payload. The entry's format code records whether the frame carries state. Separate
 * helpers encode and decode a payload that holds only a sensor state.
 */
#include "recording_utils/frame_entry.hpp"

#include <cstring>

namespace recording_utils {

using file_utils::Bytes;
using ostrel_types::FrameParts;
using ostrel_types::HostStateRawV1;
using ostrel_types::PointDataV1;
using ostrel_types::SensorStateRawV1;
using ostrel_types::StateKind;

// These fix the region layout: two unused bytes between the snapshot and the host state and three
// after it. A change to either raw size then fails to compile instead of silently shifting the
// format.
static_assert(SensorStateRawV1::kSize + 2 == kHostStateOffset);
static_assert(kHostStateOffset + HostStateRawV1::kSize + 3 == kStateRegionSize);
// Points are copied in and out with memcpy, which needs this guarantee.
static_assert(std::is_trivially_copyable_v<PointDataV1>);

FrameView view_of(const ostrel_types::OstrelFrame &frame) {
  return FrameView{frame.points(),        frame.timestamp_seconds(), frame.timestamp_nanoseconds(),
                   frame.frame_index(),   frame.sensor_state_raw(),  frame.state_kind(),
                   frame.host_state_raw()};
}

FrameView view_of(const FrameParts &frame) {
  return FrameView{frame.points,      frame.timestamp_seconds, frame.timestamp_nanoseconds,
                   frame.frame_index, frame.sensor_state,      frame.state_kind,
                   frame.host_state};
}

// Every kind other than Carrying is written with the stateless format code.
std::uint16_t point_frame_format(StateKind kind) {
  return kind == StateKind::Carrying ? kFormatPointFrame : kFormatStatelessPointFrame;
}

// Every format other than kFormatPointFrame reads back as Stateless.
StateKind state_kind_of_format(std::uint16_t format) {
  return format == kFormatPointFrame ? StateKind::Carrying : StateKind::Stateless;
}

// The counter keeps only its low 32 bits. For example, counter 100 with age -3 gives 97, and
// counter 2 with age -5 wraps to 0xFFFFFFFD.
std::uint32_t reconstructed_frame_index(const SensorStateRawV1 &snapshot, const HostStateRawV1 &host) {
  const auto counter = static_cast<std::uint32_t>(snapshot.total_frame_count);
  const std::int16_t age = host.state().state_age_frames;
  // Adding the sign-extended age modulo 2^32 is the wrapping signed sum.
  return counter + static_cast<std::uint32_t>(static_cast<std::int32_t>(age));
}

StateRegion encode_state_region(const FrameView &frame) {
  // Value-initialised, so the unused bytes between and after the copied parts are always zero.
  StateRegion region{};
  const auto snapshot = frame.sensor_state.to_bytes();
  std::memcpy(region.data(), snapshot.data(), snapshot.size());
  std::memcpy(region.data() + kHostStateOffset, frame.host_state.bytes.data(), HostStateRawV1::kSize);
  return region;
}

void encode_point_frame(const FrameView &frame, std::vector<std::uint8_t> &buffer) {
  // Clearing first makes the resize produce a buffer of exactly the region plus the points,
  // reusing the existing capacity.
  buffer.clear();
  const std::size_t points_bytes = frame.points.size_bytes();
  buffer.resize(kStateRegionSize + points_bytes);
  const StateRegion region = encode_state_region(frame);
  std::memcpy(buffer.data(), region.data(), region.size());
  // Skipped when there are no points, so memcpy is never handed the data pointer of an empty span.
  if (points_bytes > 0) std::memcpy(buffer.data() + kStateRegionSize, frame.points.data(), points_bytes);
}

void encode_point_frame(const ostrel_types::OstrelFrame &frame, std::vector<std::uint8_t> &buffer) {
  encode_point_frame(view_of(frame), buffer);
}

ostrel_support::Result<std::uint64_t> write_point_frame(LogWriter &writer, const FrameView &frame) {
  // Checked before the points are touched, so a caller's wrong count is
  // refused without reading past its array.
  if (frame.points.size() > kMaxPointsPerEntry) {
    return ostrel_support::failf(
        "entry payload of {} points exceeds the {}-byte .ostl entry cap — split it across entries",
        frame.points.size(), kMaxEntryPayload);
  }
  // The pieces go out in the order decode_point_frame_into expects: the state region first, then
  // the points.
  const StateRegion region = encode_state_region(frame);
  const Bytes pieces[] = {
      Bytes(region),
      Bytes(reinterpret_cast<const std::uint8_t *>(frame.points.data()), frame.points.size_bytes()),
  };
  // The file stores seconds unsigned; a negative value keeps its bit image
  // and reads back as the same signed number.
  return writer.write_entry(static_cast<std::uint64_t>(frame.timestamp_seconds), frame.timestamp_nanoseconds,
                            point_frame_format(frame.state_kind), pieces);
}

void decode_state_region_into(FrameParts &frame, std::span<const std::uint8_t, kStateRegionSize> region,
                              std::uint64_t timestamp_seconds, std::uint32_t timestamp_nanoseconds) {
  // The offsets used here must mirror encode_state_region.
  frame.sensor_state = SensorStateRawV1::from_bytes(region.first<SensorStateRawV1::kSize>());
  std::memcpy(frame.host_state.bytes.data(), region.data() + kHostStateOffset, HostStateRawV1::kSize);
  // Casting back restores any negative seconds written through the unsigned field.
  frame.timestamp_seconds = static_cast<std::int64_t>(timestamp_seconds);
  frame.timestamp_nanoseconds = timestamp_nanoseconds;
  // The frame index is derived, not stored, so it depends on both parts decoded just above.
  frame.frame_index = reconstructed_frame_index(frame.sensor_state, frame.host_state);
}

ostrel_support::Status decode_point_frame_into(FrameParts &frame, std::span<const std::uint8_t> payload,
                                               std::uint64_t timestamp_seconds,
                                               std::uint32_t timestamp_nanoseconds) {
  // A short payload fails before any field of frame is changed.
  if (payload.size() < kStateRegionSize) {
    return ostrel_support::failf("PointFrame payload is {} bytes, need at least {}", payload.size(),
                                 kStateRegionSize);
  }
  decode_state_region_into(frame, payload.first<kStateRegionSize>(), timestamp_seconds,
                           timestamp_nanoseconds);
  // Trailing bytes that do not fill a whole point are ignored. For example, a payload of
  // kStateRegionSize + 2.5 × kPointStride bytes yields 2 points.
  const std::size_t n = (payload.size() - kStateRegionSize) / kPointStride;
  frame.points.resize(n);
  if (n > 0)
    std::memcpy(static_cast<void *>(frame.points.data()), payload.data() + kStateRegionSize,
                n * kPointStride);
  return {};
}

void encode_sensor_state(const SensorStateRawV1 &raw, std::vector<std::uint8_t> &buffer) {
  // The buffer is zero-filled to the full payload size, and the snapshot then overwrites its
  // front, so any remaining tail stays zero.
  buffer.assign(kSensorStatePayloadSize, 0);
  const auto bytes = raw.to_bytes();
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
}

ostrel_support::Result<ostrel_types::SensorState> decode_sensor_state(std::span<const std::uint8_t> payload) {
  // Longer payloads are accepted, and only the first SensorStateRawV1::kSize bytes are read.
  if (payload.size() < SensorStateRawV1::kSize) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "SensorState payload is {} bytes, need at least {}", payload.size(),
                                 SensorStateRawV1::kSize);
  }
  return ostrel_types::SensorState::from_raw(
      SensorStateRawV1::from_bytes(payload.first<SensorStateRawV1::kSize>()));
}

} // namespace recording_utils
