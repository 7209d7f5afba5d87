#pragma once
// Frames as ".ostl" entries.
//
// Point-frame payload (format 0x0101 state-carrying, 0x0201 otherwise):
//     0  154  the raw sensor-state snapshot
//   154    2  zero
//   156   21  the host-state record
//   177    3  zero
//   180  36n  the point records, in frame order
// The first 180 bytes are the state region. The frame index is not stored:
// it is rebuilt from the snapshot's frame counter and the state age.
//
// Sensor-state payload (format 0x0501): the snapshot and 2 zero bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"
#include "recording_utils/log_writer.hpp"

namespace recording_utils {

inline constexpr std::size_t kStateRegionSize = 180;
inline constexpr std::size_t kPointStride = sizeof(ostrel_types::PointDataV1);
inline constexpr std::size_t kSensorStatePayloadSize = 156;
inline constexpr std::size_t kHostStateOffset = 156;
// The most points one entry can carry under the entry cap.
inline constexpr std::size_t kMaxPointsPerEntry = (kMaxEntryPayload - kStateRegionSize) / kPointStride;

static_assert(kPointStride == 36);
static_assert(kStateRegionSize % kEntryAlignment == 0 && kPointStride % kEntryAlignment == 0,
              "point frames never need padding");

using StateRegion = std::array<std::uint8_t, kStateRegionSize>;

// Everything an entry stores of a frame, without owning the points: the
// recorder writes frames from C records and from frame objects alike.
struct FrameView {
  std::span<const ostrel_types::PointDataV1> points;
  std::int64_t timestamp_seconds = 0;
  std::uint32_t timestamp_nanoseconds = 0;
  std::uint32_t frame_index = 0;
  ostrel_types::SensorStateRawV1 sensor_state = ostrel_types::SensorStateRawV1::default_snapshot();
  ostrel_types::StateKind state_kind = ostrel_types::StateKind::Stateless;
  ostrel_types::HostStateRawV1 host_state;
};

[[nodiscard]] FrameView view_of(const ostrel_types::OstrelFrame &frame);
[[nodiscard]] FrameView view_of(const ostrel_types::FrameParts &frame);

// 0x0101 for a state-carrying frame, 0x0201 for every other kind.
[[nodiscard]] std::uint16_t point_frame_format(ostrel_types::StateKind kind);
// State-carrying for 0x0101, stateless for anything else.
[[nodiscard]] ostrel_types::StateKind state_kind_of_format(std::uint16_t format);

// The frame index a reader rebuilds: the low 32 bits of the snapshot's frame
// counter plus the state age, wrapping.
[[nodiscard]] std::uint32_t reconstructed_frame_index(const ostrel_types::SensorStateRawV1 &snapshot,
                                                      const ostrel_types::HostStateRawV1 &host);

[[nodiscard]] StateRegion encode_state_region(const FrameView &frame);
// Clears `buffer` and fills it with the whole point-frame payload.
void encode_point_frame(const FrameView &frame, std::vector<std::uint8_t> &buffer);
void encode_point_frame(const ostrel_types::OstrelFrame &frame, std::vector<std::uint8_t> &buffer);

// Writes one frame entry: the state region and the point array go out as
// they are, without building the payload in between.
[[nodiscard]] ostrel_support::Result<std::uint64_t> write_point_frame(LogWriter &writer,
                                                                      const FrameView &frame);

// Fills every field of `frame` but the points and state_kind (the caller
// knows the entry's format) from a state region and the entry timestamp.
void decode_state_region_into(ostrel_types::FrameParts &frame,
                              std::span<const std::uint8_t, kStateRegionSize> region,
                              std::uint64_t timestamp_seconds, std::uint32_t timestamp_nanoseconds);

// Overwrites `frame` from a point-frame payload, reusing its point storage.
// A trailing remainder shorter than one point is ignored; state_kind is left
// to the caller. Fails for a payload shorter than the state region.
[[nodiscard]] ostrel_support::Status decode_point_frame_into(ostrel_types::FrameParts &frame,
                                                             std::span<const std::uint8_t> payload,
                                                             std::uint64_t timestamp_seconds,
                                                             std::uint32_t timestamp_nanoseconds);

// Clears `buffer` and fills it with the 156-byte sensor-state payload.
void encode_sensor_state(const ostrel_types::SensorStateRawV1 &raw, std::vector<std::uint8_t> &buffer);
// Reads the first 154 bytes; the padding, or the rest of a state region,
// is ignored.
[[nodiscard]] ostrel_support::Result<ostrel_types::SensorState>
decode_sensor_state(std::span<const std::uint8_t> payload);

} // namespace recording_utils
