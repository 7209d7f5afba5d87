/*
 * Bridges the C record types and the C++ types that share their byte layout, and converts between
 * OstrelFrame and the fixed 200-byte OstrelFrameMeta. Compile-time asserts pin the sizes,
 * alignments and field offsets of each C/C++ pair, and copy_as relies on that to move a record by
 * memcpy. The meta stores sensor and host state as raw byte arrays, so accessors decode and encode
 * through SensorStateRawV1 and HostStateRawV1 bytes. frame_meta and frame_from_meta copy every
 * frame field across in each direction, with the points held outside the meta. from_c for
 * SensorState also normalises one bool byte a C caller may have set to any value.
 */
#include "ostrel_types/frame_meta.hpp"

#include <cstring>
#include <type_traits>

namespace ostrel_types {
namespace {

// The C header and these definitions describe the same bytes: same size and
// every field at the same offset.
#define OSTREL_SAME_LAYOUT(C, Cpp) static_assert(sizeof(C) == sizeof(Cpp) && alignof(C) == alignof(Cpp))
// Each field is checked separately, so a reorder that keeps the total size still fails the build.
#define OSTREL_SAME_FIELD(C, Cpp, field) static_assert(offsetof(C, field) == offsetof(Cpp, field))

// Points cross by from_c/to_c and by the bulk memcpy in frame_from_meta, both of which depend on
// these checks passing.
OSTREL_SAME_LAYOUT(::PointDataV1, PointDataV1);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, range_m);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, azimuth_rad);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, elevation_rad);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, doppler_mps);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, snr);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, calibrated_reflectance);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, timestamp_nanosecs);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, azimuth_idx);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, elevation_idx);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, drop_reason);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, combine_method);
OSTREL_SAME_FIELD(::PointDataV1, PointDataV1, user_data);

OSTREL_SAME_LAYOUT(::SdlDeviceState, SdlDeviceState);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, device_state);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, sdl_status);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, frame_rate_fps);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, hfov_deg);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, hfov_center_deg);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, ramp_bandwidth_ghz);
OSTREL_SAME_FIELD(::SdlDeviceState, SdlDeviceState, ramp_length);

OSTREL_SAME_LAYOUT(::HealthState, HealthState);
OSTREL_SAME_FIELD(::HealthState, HealthState, error_word);
OSTREL_SAME_FIELD(::HealthState, HealthState, hardware_health);
OSTREL_SAME_FIELD(::HealthState, HealthState, power_health);
OSTREL_SAME_FIELD(::HealthState, HealthState, lumis_board_temp_c);
OSTREL_SAME_FIELD(::HealthState, HealthState, dorvan_board_temp_c);
OSTREL_SAME_FIELD(::HealthState, HealthState, pic_temp_c);
OSTREL_SAME_FIELD(::HealthState, HealthState, soa_temp_c);
OSTREL_SAME_FIELD(::HealthState, HealthState, adc_temp_c);
OSTREL_SAME_FIELD(::HealthState, HealthState, fpga_temp_c);
OSTREL_SAME_FIELD(::HealthState, HealthState, ll_fom);
OSTREL_SAME_FIELD(::HealthState, HealthState, ll_fom_smoothed);
OSTREL_SAME_FIELD(::HealthState, HealthState, lo_power_mon);

OSTREL_SAME_LAYOUT(::CounterState, CounterState);
OSTREL_SAME_FIELD(::CounterState, CounterState, total_frame_count);
OSTREL_SAME_FIELD(::CounterState, CounterState, total_ramp_count);
OSTREL_SAME_FIELD(::CounterState, CounterState, total_drops_count);
OSTREL_SAME_FIELD(::CounterState, CounterState, any_drops_sticky);
OSTREL_SAME_FIELD(::CounterState, CounterState, mcu_cycles_counter);

OSTREL_SAME_LAYOUT(::DeviceInfo, DeviceInfo);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, serial_number);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, product_id);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, fpga_version_major);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, fpga_version_minor);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, fpga_version_patch);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, mcu_version_major);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, mcu_version_minor);
OSTREL_SAME_FIELD(::DeviceInfo, DeviceInfo, mcu_version_patch);

OSTREL_SAME_LAYOUT(::CalibrationState, CalibrationState);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, encoder_azimuth_offset);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, doppler_calibration_mirror_bias);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, doppler_calibration_mirror_offset);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, chirp_bandwidth_hz);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, datum_delta_x_m);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, datum_delta_y_m);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, datum_delta_z_m);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, encoder_eccentricity_coeffs);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, reflectance_poly_coeffs);
OSTREL_SAME_FIELD(::CalibrationState, CalibrationState, reflectance_channel_scales);

OSTREL_SAME_LAYOUT(::DspHeaderState, DspHeaderState);
OSTREL_SAME_FIELD(::DspHeaderState, DspHeaderState, timestamp_seconds);
OSTREL_SAME_FIELD(::DspHeaderState, DspHeaderState, timestamp_nanoseconds);
OSTREL_SAME_FIELD(::DspHeaderState, DspHeaderState, frame_start_toggle);

OSTREL_SAME_LAYOUT(::SensorState, SensorState);
// The nested group offsets are checked here, and each group's own fields are checked above, so
// every byte of a sensor state lines up.
OSTREL_SAME_FIELD(::SensorState, SensorState, sdl);
OSTREL_SAME_FIELD(::SensorState, SensorState, health);
OSTREL_SAME_FIELD(::SensorState, SensorState, counters);
OSTREL_SAME_FIELD(::SensorState, SensorState, device);
OSTREL_SAME_FIELD(::SensorState, SensorState, calibration);
OSTREL_SAME_FIELD(::SensorState, SensorState, dsp_header);
OSTREL_SAME_FIELD(::SensorState, SensorState, peaks_per_frame);
OSTREL_SAME_FIELD(::SensorState, SensorState, last_heartbeat_frame);
// With the layout check above, this fixes the C++ SensorState at 256 bytes as well.
static_assert(sizeof(::SensorState) == 256);

OSTREL_SAME_LAYOUT(::TimeSyncState, TimeSyncState);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, quality);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, valid);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, offset_ns);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, round_trip_ns);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, jitter_ns);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, sample_count);
OSTREL_SAME_FIELD(::TimeSyncState, TimeSyncState, age_ms);

// The frame meta record is a fixed byte image.
static_assert(sizeof(OstrelFrameMeta) == 200);
// The offsets are fixed literals, not derived from the struct, so the C header and anything
// reading the byte image agree on them. state_kind is a single byte at 175, directly before the
// 8-byte seconds field at 176.
static_assert(offsetof(OstrelFrameMeta, sensor_state) == 0);
static_assert(offsetof(OstrelFrameMeta, host_state) == 154);
static_assert(offsetof(OstrelFrameMeta, state_kind) == 175);
static_assert(offsetof(OstrelFrameMeta, timestamp_seconds) == 176);
static_assert(offsetof(OstrelFrameMeta, timestamp_nanoseconds) == 184);
static_assert(offsetof(OstrelFrameMeta, frame_index) == 188);
static_assert(offsetof(OstrelFrameMeta, n_points) == 192);
// The raw arrays must match the serialised sizes exactly, because meta_sensor_state builds a
// fixed-extent span over the whole array and set_meta_sensor_state copies bytes.size() bytes into
// it.
static_assert(sizeof(OstrelFrameMeta::sensor_state) == SensorStateRawV1::kSize);
static_assert(sizeof(OstrelFrameMeta::host_state) == HostStateRawV1::kSize);

// These C structs are filled field by field rather than copied, but their sizes and the
// sync_offset_ns offset are still pinned for C callers.
static_assert(sizeof(OstrelHostStateC) == 24);
static_assert(offsetof(OstrelHostStateC, sync_offset_ns) == 8);
static_assert(sizeof(KestinSdlCommandC) == 24);

#undef OSTREL_SAME_FIELD
#undef OSTREL_SAME_LAYOUT

// Same-layout records cross the boundary as bytes.
template <class To, class From>
To copy_as(const From &from) {
  // Only same-size, trivially copyable types qualify. The memcpy reproduces every bit of the
  // source, padding included, in a default-constructed destination.
  static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<From> &&
                std::is_trivially_copyable_v<To>);
  To to;
  std::memcpy(static_cast<void *>(&to), &from, sizeof to);
  return to;
}

} // namespace

// Zero-initialises the record, then overwrites only the sensor bytes, so state_kind reads 0 (None)
// and the host state, timestamps, index and count all stay 0.
OstrelFrameMeta default_frame_meta() {
  OstrelFrameMeta meta{};
  set_meta_sensor_state(meta, SensorStateRawV1::default_snapshot());
  return meta;
}

SensorStateRawV1 meta_sensor_state(const OstrelFrameMeta &meta) {
  // The span covers exactly kSize bytes of the meta array, and the decoding itself is done by
  // SensorStateRawV1::from_bytes.
  return SensorStateRawV1::from_bytes(
      std::span<const std::uint8_t, SensorStateRawV1::kSize>(meta.sensor_state));
}

void set_meta_sensor_state(OstrelFrameMeta &meta, const SensorStateRawV1 &raw) {
  const auto bytes = raw.to_bytes();
  std::memcpy(meta.sensor_state, bytes.data(), bytes.size());
}

HostStateRawV1 meta_host_state(const OstrelFrameMeta &meta) {
  HostStateRawV1 raw;
  // The host state is taken bytewise with no decoding; interpreting it is left to
  // HostStateRawV1::state().
  std::memcpy(raw.bytes.data(), meta.host_state, HostStateRawV1::kSize);
  return raw;
}

// Every meta field is written from the frame, but the points themselves are not stored, only their
// count; callers pass points separately to frame_from_meta.
OstrelFrameMeta frame_meta(const OstrelFrame &frame) {
  OstrelFrameMeta meta{};
  set_meta_sensor_state(meta, frame.sensor_state_raw());
  std::memcpy(meta.host_state, frame.host_state_raw().bytes.data(), HostStateRawV1::kSize);
  meta.state_kind = static_cast<std::uint8_t>(frame.state_kind());
  meta.timestamp_seconds = frame.timestamp_seconds();
  meta.timestamp_nanoseconds = frame.timestamp_nanoseconds();
  meta.frame_index = frame.frame_index();
  meta.n_points = frame.n_points();
  return meta;
}

OstrelFrame frame_from_meta(const OstrelFrameMeta &meta, std::span<const ::PointDataV1> points) {
  FrameParts parts;
  // Points are copied bytewise into a fresh vector, relying on the PointDataV1 layout checks. The
  // memcpy is skipped for an empty span, so a possibly null data pointer is never passed to it.
  parts.points.resize(points.size());
  if (!points.empty())
    std::memcpy(static_cast<void *>(parts.points.data()), points.data(), points.size_bytes());
  parts.timestamp_seconds = meta.timestamp_seconds;
  parts.timestamp_nanoseconds = meta.timestamp_nanoseconds;
  parts.frame_index = meta.frame_index;
  parts.sensor_state = meta_sensor_state(meta);
  // Any state_kind byte other than 1 or 2 maps to None, including 0 from a zeroed meta and stray
  // values. Such a frame then reports no state.
  parts.state_kind = meta.state_kind == 1   ? StateKind::Carrying
                     : meta.state_kind == 2 ? StateKind::Stateless
                                            : StateKind::None;
  parts.host_state = meta_host_state(meta);
  // The constructor recounts valid points, so a stale n_points in the meta is ignored.
  return OstrelFrame(std::move(parts));
}

::SensorState to_c(const SensorState &state) { return copy_as<::SensorState>(state); }
SensorState from_c(const ::SensorState &state) {
  // A C caller may leave any byte in its bool; normalise it before C++
  // reads it as one.
  unsigned char bytes[sizeof state];
  std::memcpy(bytes, &state, sizeof state);
  // Byte position of any_drops_sticky in the whole record: the counters group offset plus the
  // field's offset within it. A stored 0xFF becomes 1, and 0 stays 0.
  constexpr std::size_t sticky =
      offsetof(::SensorState, counters) + offsetof(::CounterState, any_drops_sticky);
  bytes[sticky] = bytes[sticky] != 0 ? 1 : 0;
  SensorState out;
  // Only that one byte differs from the caller's record; every other field is copied bit for bit.
  std::memcpy(static_cast<void *>(&out), bytes, sizeof out);
  return out;
}
::TimeSyncState to_c(const TimeSyncState &state) { return copy_as<::TimeSyncState>(state); }
PointDataV1 from_c(const ::PointDataV1 &point) { return copy_as<PointDataV1>(point); }
::PointDataV1 to_c(const PointDataV1 &point) { return copy_as<::PointDataV1>(point); }

::OstrelHostStateC to_c(const HostState &s) {
  ::OstrelHostStateC c{};
  // The fields are copied by name rather than by copy_as, since no layout check ties HostState to
  // OstrelHostStateC. Bytes not written here stay zero from the value initialisation.
  c.state_age_frames = s.state_age_frames;
  c.dropped_ramps = s.dropped_ramps;
  c.sync_valid = s.sync_valid;
  c.sync_offset_ns = s.sync_offset_ns;
  c.sync_jitter_ns = s.sync_jitter_ns;
  c.sync_round_trip_ns = s.sync_round_trip_ns;
  return c;
}

} // namespace ostrel_types
