#pragma once
// The sensor's state as one heartbeat reported it: the raw 154-byte snapshot
// stored in frames, log files and C records, and its physical-unit view.
//
// The raw layout is a file format: change nothing in it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_support/error.hpp"

namespace ostrel_types {

// ---------------------------------------------------------------------------
// Product identity and SDL outcome
// ---------------------------------------------------------------------------

enum class ProductId : std::uint8_t {
  Unknown = 0,
  Tovin = 1,
  Pelloran = 2,
  KestinBenchtop = 3,
  Kestin70 = 4,
  VivadoSimulator = 250,
  VerilatorSimulator = 251,
  XceliumSimulator = 252,
  IsaacSim = 253,
  SoftwareSimulator = 254,
};

// nullopt for a wire value outside the table (255 included).
[[nodiscard]] std::optional<ProductId> product_id_from_raw(std::uint8_t raw);
// Decoding that never fails: values outside the table read as Unknown.
[[nodiscard]] ProductId product_id_or_unknown(std::uint8_t raw);
[[nodiscard]] std::string_view name(ProductId product);         // "Kestin70"
[[nodiscard]] std::string_view display_name(ProductId product); // "Kestin 70"
[[nodiscard]] constexpr bool is_simulator(ProductId product) {
  return static_cast<std::uint8_t>(product) >= 250 && static_cast<std::uint8_t>(product) <= 254;
}
// "KST-70-005" for hardware, the bare code for simulators, "Unknown".
[[nodiscard]] std::string device_id_string(ProductId product, std::uint32_t serial_number);

// Outcome of an SDL command as the client reports it; contiguous values,
// unrelated to the wire msg_status codes.
enum class SdlStatus : std::uint8_t {
  Unknown = 0,
  Idle = 1,
  Pending = 2,
  Applied = 3,
  BadFovCenterCombo = 4,
  InvalidParameter = 5,
  InvalidStateTransition = 6,
  MissingCalibration = 7,
  UnableToCalibrate = 8,
  ParseError = 9,
  ApplicationError = 10,
  FovFpsError = 11,
  CommandBuildFailed = 12,
  PreviousCommandPending = 13,
  SendFailed = 14,
  Timeout = 15,
  MaxRetriesExceeded = 16,
  StreamReset = 17,
  MessageReadyForMcu = 18,
  ValidMessageParsed = 19,
  ObserverOnly = 20,
};

[[nodiscard]] std::string_view name(SdlStatus status);         // "Applied"
[[nodiscard]] std::string_view display_text(SdlStatus status); // "Rejected — invalid parameter"
[[nodiscard]] SdlStatus sdl_status_from_msg_status(std::uint8_t msg_status);

// ---------------------------------------------------------------------------
// Raw snapshot
// ---------------------------------------------------------------------------

#pragma pack(push, 1)

// The sensor's SDL readback. Bytes 1..8 mirror the first eight bytes of the
// wire SDL command, so confirmation is a plain byte comparison.
struct SdlStateRawV1 {
  std::uint8_t msg_status = 0;
  std::uint8_t sdl_state = 0;
  std::uint8_t frame_rate_half_fps = 0; // 170 with HFOV 0: static line
  std::uint16_t hfov_decideg = 0;
  std::int16_t hfov_center_decideg = 0;
  std::uint8_t ramp_bandwidth_decighz = 0;
  std::uint8_t ramp_length = 0;

  [[nodiscard]] bool is_streaming() const {
    return sdl_state == static_cast<std::uint8_t>(kestin_interface_contract::SdlState::PointCloud);
  }
  // "SdlDeviceState { state: ..., ... }"
  [[nodiscard]] std::string to_string() const;
};

struct SensorStateRawV1 {
  static constexpr std::size_t kSize = 154;

  SdlStateRawV1 sdl;
  std::uint64_t error_word = 0;
  std::uint32_t hardware_health = 0;
  std::uint8_t power_health = 0;
  std::int16_t lumis_board_temp_raw = 0; // 1/16 degC
  std::int16_t dorvan_board_temp_raw = 0;
  std::int16_t pic_temp_raw = 0;
  std::int16_t soa_temp_raw = 0;
  std::int16_t adc_temp_raw = 0;
  std::uint16_t ll_fom_raw = 0; // 1/1000
  std::uint16_t ll_fom_smoothed_raw = 0;
  std::uint16_t lo_power_mon = 0;
  std::uint16_t fpga_temp_code = 0;
  std::uint64_t total_frame_count = 0;
  std::uint64_t total_ramp_count = 0;
  std::uint32_t total_drops_count = 0;
  std::uint8_t any_drops_sticky = 0;
  std::uint32_t mcu_cycles_counter = 0;
  std::uint32_t serial_number = 0;
  std::uint8_t product_id = 0;
  std::uint8_t fpga_version[3] = {}; // major, minor, patch
  std::uint8_t mcu_version[3] = {};
  std::int16_t encoder_azimuth_offset = 0;
  std::int16_t mirror_bias_raw = 0;   // 1e-6
  std::int16_t mirror_offset_raw = 0; // 1e-6
  std::uint16_t chirp_bandwidth_mhz = 0;
  std::int8_t datum_delta_x_mm = 0;
  std::int8_t datum_delta_y_mm = 0;
  std::int8_t datum_delta_z_mm = 0;
  float encoder_eccentricity_coeffs[6] = {};           // constant term first
  std::int16_t reflectance_poly_raw[4] = {};           // 1/1000
  std::int16_t reflectance_channel_scales_raw[7] = {}; // 1/1000, channels 1..7 relative to 0
  kestin_interface_contract::Timestamp dsp_timestamp;
  std::uint8_t frame_start_toggle = 0;    // 1 = counter-clockwise start
  std::uint64_t last_heartbeat_frame = 0; // host side

  // All zero but a unit reflectance polynomial [0, 0, 1, 0] and unit
  // channel scales: the base of every snapshot.
  [[nodiscard]] static SensorStateRawV1 default_snapshot();

  [[nodiscard]] static SensorStateRawV1 from_bytes(std::span<const std::uint8_t, kSize> bytes);
  [[nodiscard]] std::array<std::uint8_t, kSize> to_bytes() const;

  // Overwrites every sensor field from the heartbeat and records the
  // caller's frame number as the heartbeat frame.
  void update_from_heartbeat(const kestin_interface_contract::HeartbeatMessage &heartbeat,
                             std::uint64_t last_heartbeat_frame_value);

  // True when the readback (state, frame-rate code, HFOV, centre, bandwidth,
  // ramp length) equals the command's first eight bytes.
  [[nodiscard]] bool matches_command(const kestin_interface_contract::SdlCommand &command) const;

  friend bool operator==(const SensorStateRawV1 &a, const SensorStateRawV1 &b);
};

#pragma pack(pop)

static_assert(sizeof(SdlStateRawV1) == 9);
static_assert(sizeof(SensorStateRawV1) == 154);
static_assert(std::is_trivially_copyable_v<SensorStateRawV1>);
static_assert(offsetof(SensorStateRawV1, error_word) == 9);
static_assert(offsetof(SensorStateRawV1, hardware_health) == 17);
static_assert(offsetof(SensorStateRawV1, power_health) == 21);
static_assert(offsetof(SensorStateRawV1, lumis_board_temp_raw) == 22);
static_assert(offsetof(SensorStateRawV1, adc_temp_raw) == 30);
static_assert(offsetof(SensorStateRawV1, ll_fom_raw) == 32);
static_assert(offsetof(SensorStateRawV1, ll_fom_smoothed_raw) == 34);
static_assert(offsetof(SensorStateRawV1, lo_power_mon) == 36);
static_assert(offsetof(SensorStateRawV1, fpga_temp_code) == 38);
static_assert(offsetof(SensorStateRawV1, total_frame_count) == 40);
static_assert(offsetof(SensorStateRawV1, total_ramp_count) == 48);
static_assert(offsetof(SensorStateRawV1, total_drops_count) == 56);
static_assert(offsetof(SensorStateRawV1, any_drops_sticky) == 60);
static_assert(offsetof(SensorStateRawV1, mcu_cycles_counter) == 61);
static_assert(offsetof(SensorStateRawV1, serial_number) == 65);
static_assert(offsetof(SensorStateRawV1, product_id) == 69);
static_assert(offsetof(SensorStateRawV1, fpga_version) == 70);
static_assert(offsetof(SensorStateRawV1, mcu_version) == 73);
static_assert(offsetof(SensorStateRawV1, encoder_azimuth_offset) == 76);
static_assert(offsetof(SensorStateRawV1, mirror_bias_raw) == 78);
static_assert(offsetof(SensorStateRawV1, mirror_offset_raw) == 80);
static_assert(offsetof(SensorStateRawV1, chirp_bandwidth_mhz) == 82);
static_assert(offsetof(SensorStateRawV1, datum_delta_x_mm) == 84);
static_assert(offsetof(SensorStateRawV1, datum_delta_z_mm) == 86);
static_assert(offsetof(SensorStateRawV1, encoder_eccentricity_coeffs) == 87);
static_assert(offsetof(SensorStateRawV1, reflectance_poly_raw) == 111);
static_assert(offsetof(SensorStateRawV1, reflectance_channel_scales_raw) == 119);
static_assert(offsetof(SensorStateRawV1, dsp_timestamp) == 133);
static_assert(offsetof(SensorStateRawV1, frame_start_toggle) == 145);
static_assert(offsetof(SensorStateRawV1, last_heartbeat_frame) == 146);

// ---------------------------------------------------------------------------
// Physical view (C-visible, natural alignment; mirrored in ostrel.h)
// ---------------------------------------------------------------------------

// SDL configuration confirmed by the sensor, in physical units.
struct SdlDeviceState {
  kestin_interface_contract::SdlState device_state = kestin_interface_contract::SdlState::Unknown;
  SdlStatus sdl_status = SdlStatus::Unknown;
  float frame_rate_fps = 0;
  float hfov_deg = 0;
  float hfov_center_deg = 0;
  float ramp_bandwidth_ghz = 0;
  kestin_interface_contract::SdlRampLength ramp_length = kestin_interface_contract::SdlRampLength::Unknown;

  [[nodiscard]] static SdlDeviceState from_raw(const SdlStateRawV1 &raw);
  // "SdlDeviceState { state: PointCloud, frame_rate: 10 fps, ... }"
  [[nodiscard]] std::string to_string() const;
  // "SdlDeviceState(device_state=PointCloud, sdl_status=Applied, ...)"
  [[nodiscard]] std::string repr() const;
};

// Sensor health in physical units.
struct HealthState {
  std::uint64_t error_word = 0;
  std::uint32_t hardware_health = 0;
  std::uint8_t power_health = 0;
  float lumis_board_temp_c = 0;
  float dorvan_board_temp_c = 0;
  float pic_temp_c = 0;
  float soa_temp_c = 0;
  float adc_temp_c = 0;
  float fpga_temp_c = 0;
  float ll_fom = 0;
  float ll_fom_smoothed = 0;
  std::uint16_t lo_power_mon = 0;
  [[nodiscard]] std::string repr() const;
};

// Frame and ramp counters.
struct CounterState {
  std::uint64_t total_frame_count = 0;
  std::uint64_t total_ramp_count = 0;
  std::uint32_t total_drops_count = 0;
  bool any_drops_sticky = false; // any drops since sensor boot
  std::uint32_t mcu_cycles_counter = 0;
  [[nodiscard]] std::string repr() const;
};

// Device identity and firmware versions.
struct DeviceInfo {
  std::uint32_t serial_number = 0;
  ProductId product_id = ProductId::Unknown;
  std::uint8_t fpga_version_major = 0;
  std::uint8_t fpga_version_minor = 0;
  std::uint8_t fpga_version_patch = 0;
  std::uint8_t mcu_version_major = 0;
  std::uint8_t mcu_version_minor = 0;
  std::uint8_t mcu_version_patch = 0;

  [[nodiscard]] std::string device_id_string() const {
    return ostrel_types::device_id_string(product_id, serial_number);
  }
  [[nodiscard]] std::string fpga_version() const; // "v1.2.3"
  [[nodiscard]] std::string mcu_version() const;
  [[nodiscard]] std::string repr() const;
};

// Calibration data in physical units.
struct CalibrationState {
  std::int16_t encoder_azimuth_offset = 0;
  float doppler_calibration_mirror_bias = 0;
  float doppler_calibration_mirror_offset = 0;
  float chirp_bandwidth_hz = 0;
  float datum_delta_x_m = 0;
  float datum_delta_y_m = 0;
  float datum_delta_z_m = 0;
  float encoder_eccentricity_coeffs[6] = {};
  float reflectance_poly_coeffs[4] = {};
  float reflectance_channel_scales[7] = {};
  [[nodiscard]] std::string repr() const;
};

// DSP header fields.
struct DspHeaderState {
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanoseconds = 0;
  kestin_interface_contract::DspFrameStartToggle frame_start_toggle =
      kestin_interface_contract::DspFrameStartToggle::CW;
  [[nodiscard]] std::string repr() const;
};

struct SensorState {
  SdlDeviceState sdl;
  HealthState health;
  CounterState counters;
  DeviceInfo device;
  CalibrationState calibration;
  DspHeaderState dsp_header;
  std::uint32_t peaks_per_frame = 0;
  std::uint64_t last_heartbeat_frame = 0;

  // Total: unknown codes read as Unknown (logged at error level).
  [[nodiscard]] static SensorState from_raw(const SensorStateRawV1 &raw);

  // The command that would produce the confirmed configuration.
  [[nodiscard]] ostrel_support::Result<kestin_interface_contract::SdlCommand> to_sdl_command() const;

  // Whether laser linearization is still converging after a change.
  [[nodiscard]] bool is_linearization_settling() const;

  [[nodiscard]] std::string repr() const;
};

// The scanning mirror advances this many encoder steps per second. A frame
// period is a whole number of steps, which quantises the frame rate.
inline constexpr double kMirrorStepsPerSecond = 30'500.0;

// Whole mirror steps in one frame at `fps` (the configured rate, > 0).
[[nodiscard]] float mirror_steps_per_frame(float fps);

// The static line: the linescan line rate with no horizontal field of view.
[[nodiscard]] constexpr bool is_static_line(float frame_rate_fps, float hfov_deg) {
  return frame_rate_fps == kestin_interface_contract::SdlCommand::kLinescanLineRateFps && hfov_deg == 0.0f;
}

// Peak records one sweep frame carries: 32 per whole 524.288 us of the
// quantised frame period less 5 ms; 0 when the rate gives none.
[[nodiscard]] std::uint32_t sweep_peaks_per_frame(std::uint8_t frame_rate_half_fps);

// Peak records one frame of this configuration carries: 64 for the static
// line, else those of a sweep frame.
[[nodiscard]] std::uint32_t peaks_per_frame(std::uint8_t frame_rate_half_fps, float frame_rate_fps,
                                            float hfov_deg);

} // namespace ostrel_types

template <>
struct fmt::formatter<ostrel_types::ProductId> : fmt::formatter<std::string_view> {
  auto format(ostrel_types::ProductId p, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel_types::display_name(p), ctx);
  }
};

template <>
struct fmt::formatter<ostrel_types::SdlStatus> : fmt::formatter<std::string_view> {
  auto format(ostrel_types::SdlStatus s, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel_types::display_text(s), ctx);
  }
};
