#pragma once
// What the host knew when it published a frame: how stale the sensor-state
// snapshot was, how many ramps went missing, and the clock agreement.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "ostrel_types/time_sync.hpp"

namespace ostrel_types {

// Physical view; zero fields mean "nothing to report".
struct HostState {
  std::int16_t state_age_frames = 0;
  std::uint16_t dropped_ramps = 0;
  bool sync_valid = false;
  std::int64_t sync_offset_ns = 0;
  std::uint32_t sync_jitter_ns = 0;
  std::uint32_t sync_round_trip_ns = 0;
  // "HostState(state_age_frames=..., ...)"
  [[nodiscard]] std::string repr() const;
  friend bool operator==(const HostState &, const HostState &) = default;
};

// The packed 21-byte image stored in frames, log files and C records.
//   0 i16 state_age_frames   2 u16 dropped_ramps   4 u8 sync_valid
//   5 i64 sync_offset_ns    13 u32 sync_jitter_ns 17 u32 sync_round_trip_ns
struct HostStateRawV1 {
  static constexpr std::size_t kSize = 21;
  std::array<std::uint8_t, kSize> bytes{};

  [[nodiscard]] static HostStateRawV1 from_state(const HostState &state);
  [[nodiscard]] HostState state() const;

  // Signed frames the snapshot lags this frame: the wrapping 32-bit
  // difference, clamped to the i16 range.
  [[nodiscard]] static std::int16_t state_age(std::uint32_t frame_index, std::uint32_t snapshot_frame);

  // Stamps a time-sync verdict; jitter and round trip clamp to 0..u32 max.
  void set_time_sync(const TimeSyncState &sync);

  void set_state_age_frames(std::int16_t v) { put(0, v); }
  void set_dropped_ramps(std::uint16_t v) { put(2, v); }

  friend bool operator==(const HostStateRawV1 &, const HostStateRawV1 &) = default;

private:
  template <class T>
  void put(std::size_t offset, T v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
  }
  template <class T>
  [[nodiscard]] T get(std::size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
};

static_assert(sizeof(HostStateRawV1) == 21);

} // namespace ostrel_types
