/*
 * Converts between the physical HostState and its packed 21-byte image, copying each field with
 * memcpy at the fixed offsets the header lists, so the image has no padding and no alignment
 * needs. from_state and state() mirror each other field for field. state_age, set_time_sync and
 * the two setters fill an image piece by piece while a frame is assembled, and they narrow wider
 * values by clamping rather than wrapping.
 */
#include "ostrel_types/host_state.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace ostrel_types {
namespace {

// Saturates rather than wraps: negatives become 0 and anything above 4294967295 becomes
// 4294967295, so 5000000000 stores 4294967295.
std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

std::string HostState::repr() const {
  return fmt::format("HostState(state_age_frames={}, dropped_ramps={}, sync_valid={}, sync_offset_ns={}, "
                     "sync_jitter_ns={}, sync_round_trip_ns={})",
                     state_age_frames, dropped_ramps, sync_valid ? "true" : "false", sync_offset_ns,
                     sync_jitter_ns, sync_round_trip_ns);
}

HostStateRawV1 HostStateRawV1::from_state(const HostState &s) {
  HostStateRawV1 raw;
  raw.put(0, s.state_age_frames);
  raw.put(2, s.dropped_ramps);
  // The byte is written as exactly 0 or 1, while state() reads any nonzero byte as true.
  raw.put(4, std::uint8_t{s.sync_valid ? std::uint8_t{1} : std::uint8_t{0}});
  raw.put(5, s.sync_offset_ns);
  raw.put(13, s.sync_jitter_ns);
  raw.put(17, s.sync_round_trip_ns);
  return raw;
}

HostState HostStateRawV1::state() const {
  HostState s;
  s.state_age_frames = get<std::int16_t>(0);
  s.dropped_ramps = get<std::uint16_t>(2);
  s.sync_valid = get<std::uint8_t>(4) != 0;
  s.sync_offset_ns = get<std::int64_t>(5);
  s.sync_jitter_ns = get<std::uint32_t>(13);
  s.sync_round_trip_ns = get<std::uint32_t>(17);
  return s;
}

std::int16_t HostStateRawV1::state_age(std::uint32_t frame_index, std::uint32_t snapshot_frame) {
  // Unsigned subtraction wraps, so the cast to i32 gives the signed distance across a counter
  // rollover: frame 2 against snapshot 0xFFFFFFFE gives 4, and a snapshot ahead of the frame gives
  // a negative age.
  const auto diff = static_cast<std::int32_t>(frame_index - snapshot_frame);
  // A difference of 40000 clamps to 32767, and -40000 clamps to -32768.
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(diff, std::numeric_limits<std::int16_t>::min(),
                                                            std::numeric_limits<std::int16_t>::max()));
}

// Writes only bytes 4 to 20, so state age and dropped ramps keep whatever was stored before.
void HostStateRawV1::set_time_sync(const TimeSyncState &sync) {
  put(4, std::uint8_t{sync.valid ? std::uint8_t{1} : std::uint8_t{0}});
  put(5, sync.offset_ns);
  put(13, clamp_u32(sync.jitter_ns));
  put(17, clamp_u32(sync.round_trip_ns));
}

} // namespace ostrel_types
