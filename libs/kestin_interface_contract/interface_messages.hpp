#pragma once
// Payloads of the sensor datagrams and the enumerations that name sensor
// register values.
//
// Every fixed-size payload is a packed record whose in-memory image is its
// little-endian wire image: decoding is a size check and a memcpy, encoding
// the reverse. Never reinterpret a receive buffer as one of these records;
// go through from_bytes().
//
// Packed fields cannot bind to references. Copy a field before handing it to
// anything that takes `const T &` (fmt, GoogleTest macros, std::min):
// `fmt::format("{}", +msg.ramp_count)` or `auto count = msg.ramp_count;`.
// Arrays of multi-byte values are plain arrays rather than std::array for the
// same reason: indexing a plain array is a packed access, calling
// std::array::operator[] would go through a misaligned `this`.

#include <array>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h> // formatter<string_view>::format is defined here, not in core.h

#include "ostrel_support/error.hpp"

namespace kestin_interface_contract {

static_assert(std::endian::native == std::endian::little,
              "wire records are copied byte for byte and the wire is little-endian");

inline constexpr std::size_t kLaserChannels = 8;

// ---------------------------------------------------------------------------
// Register enumerations
// ---------------------------------------------------------------------------

// Enum for `sdl::set_state` register.
enum class SdlState : std::uint8_t {
  Unknown = 0,
  ErrorFault = 1,
  Boot = 2,
  Initialization = 3,
  Standby = 4,
  WarmUp = 5,
  Idle = 6,
  PointCloud = 7,
  CoolDown = 8,
  DebugCalibration = 9,
  Reserved = 10,
  ReservedV11 = 11,
  ReservedV12 = 12,
  ReservedV13 = 13,
  ReservedV14 = 14,
  FirmwareUpdate = 15,
};

// Enum for `sdl::set_ramp_length` register.
enum class SdlRampLength : std::uint8_t {
  Unknown = 0,
  V8_192us = 1,
  V16_384us = 2,
};

// Enum for `dsp::frame_start_toggle` register.
enum class DspFrameStartToggle : std::uint8_t {
  CW = 0,
  CCW = 1,
};

// Status of an SDL message as the sensor reports it in `msg_status`.
// 9..13 are unassigned.
enum class SdlMsgStatus : std::uint8_t {
  UnknownStateInitialStateAfterReset = 0,
  MessageReadyForMCU = 1,
  ValidSDLMessageParsed = 2,
  SDLSuccessfullyApplied = 3,
  BadFOVCenterCombo = 4,
  InvalidParameterSupplied = 5,
  InvalidStateTransitionRequested = 6,
  MissingCalibration = 7,
  UnableToCalibrate = 8,
  OtherSDLParsingError = 14,
  OtherSDLApplicationError = 15,
};

// Variant names ("PointCloud", "V16_384us", "MessageReadyForMCU"). A value
// outside the table (only reachable through a cast) gives an empty view.
[[nodiscard]] std::string_view name(SdlState value);
[[nodiscard]] std::string_view name(SdlRampLength value);
[[nodiscard]] std::string_view name(DspFrameStartToggle value);
[[nodiscard]] std::string_view name(SdlMsgStatus value);

// The variant name, or the decimal number for a value outside the table.
[[nodiscard]] std::string to_string(SdlState value);
[[nodiscard]] std::string to_string(SdlRampLength value);
[[nodiscard]] std::string to_string(DspFrameStartToggle value);
[[nodiscard]] std::string to_string(SdlMsgStatus value);

// What a reader sees for a ramp length: "Unknown", "8.192 μs", "16.384 μs";
// empty outside the table.
[[nodiscard]] std::string_view display_text(SdlRampLength value);

// Checked conversions from the register byte; nullopt for unassigned values.
[[nodiscard]] std::optional<SdlState> sdl_state_from_raw(std::uint8_t raw);
[[nodiscard]] std::optional<SdlRampLength> sdl_ramp_length_from_raw(std::uint8_t raw);
[[nodiscard]] std::optional<DspFrameStartToggle> dsp_frame_start_toggle_from_raw(std::uint8_t raw);
[[nodiscard]] std::optional<SdlMsgStatus> sdl_msg_status_from_raw(std::uint8_t raw);

// The states a host may ask for: Standby, WarmUp, Idle, PointCloud, CoolDown.
[[nodiscard]] constexpr bool is_host_requestable(SdlState state) {
  return state >= SdlState::Standby && state <= SdlState::CoolDown;
}

// ---------------------------------------------------------------------------
// Fixed-size records
// ---------------------------------------------------------------------------

// A fixed-size payload: trivially copyable, its object image is its wire image.
template <class R>
concept WireRecord = std::is_trivially_copyable_v<R> && requires {
  { R::kWireSize } -> std::convertible_to<std::size_t>;
  { R::kTypeName } -> std::convertible_to<std::string_view>;
} && sizeof(R) == R::kWireSize;

// Decodes a record from exactly kWireSize bytes; any other length fails with
// the size-mismatch message that datagram parsing reports.
template <class R>
[[nodiscard]] ostrel_support::Result<R> decode_record(std::span<const std::uint8_t> bytes) {
  static_assert(WireRecord<R>);
  if (bytes.size() != R::kWireSize) {
    return ostrel_support::failf("Payload size mismatch for {}: expected {} bytes, got {}", R::kTypeName,
                                 R::kWireSize, bytes.size());
  }
  R record;
  std::memcpy(&record, bytes.data(), R::kWireSize);
  return record;
}

template <class R>
[[nodiscard]] std::array<std::uint8_t, R::kWireSize> encode_record(const R &record) {
  static_assert(WireRecord<R>);
  std::array<std::uint8_t, R::kWireSize> bytes;
  std::memcpy(bytes.data(), &record, R::kWireSize);
  return bytes;
}

// Records compare by wire image: two heartbeats are equal when the sensor
// sent the same bytes, whatever their float fields hold.
template <class R>
[[nodiscard]] bool same_wire_image(const R &a, const R &b) {
  static_assert(WireRecord<R>);
  return std::memcmp(&a, &b, R::kWireSize) == 0;
}

#pragma pack(push, 1)

// Seconds since the Unix epoch and nanoseconds, on the clock that produced it
// (the sensor's FPGA clock for message timestamps). The same 96-bit image as
// the FPGA time registers.
class Timestamp {
public:
  constexpr Timestamp() = default;
  constexpr Timestamp(std::uint64_t seconds, std::uint32_t nanoseconds)
      : nanoseconds_(nanoseconds), seconds_(seconds) {}

  // Zero for a time before the epoch.
  [[nodiscard]] static Timestamp from_systemtime(std::chrono::system_clock::time_point time);
  void set_from_systemtime(std::chrono::system_clock::time_point time);

  // Saturated views for arithmetic: a seconds field at or above 2^63 reads as
  // INT64_MAX, a nanoseconds field above 999 999 999 as 999 999 999. A sensor
  // should never send either, but a corrupt one must not wrap.
  [[nodiscard]] constexpr std::int64_t seconds() const {
    const std::uint64_t raw = seconds_;
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    return static_cast<std::int64_t>(raw > max ? max : raw);
  }
  [[nodiscard]] constexpr std::uint32_t nanoseconds() const {
    const std::uint32_t raw = nanoseconds_;
    return raw > 999'999'999u ? 999'999'999u : raw;
  }
  [[nodiscard]] constexpr std::uint64_t raw_seconds() const { return seconds_; }
  [[nodiscard]] constexpr std::uint32_t raw_nanoseconds() const { return nanoseconds_; }

  friend constexpr bool operator==(const Timestamp &a, const Timestamp &b) {
    return a.raw_seconds() == b.raw_seconds() && a.raw_nanoseconds() == b.raw_nanoseconds();
  }

private:
  std::uint32_t nanoseconds_ = 0;
  std::uint64_t seconds_ = 0;

  static void assert_wire_layout();
};

// The spectral peak one laser channel found in one ramp.
struct PeakRecord {
  static constexpr std::size_t kWireSize = 16;
  static constexpr std::string_view kTypeName = "PeakRecord";

  std::uint16_t noise = 0;     // noise floor; value / 768 is the noise
  std::uint16_t bin = 0;       // FFT bin of the peak; bins >= 2048 are negative frequencies
  std::uint32_t mag_left = 0;  // magnitude at bin - 1
  std::uint32_t mag_peak = 0;  // magnitude at the peak bin; 0 = no peak
  std::uint32_t mag_right = 0; // magnitude at bin + 1

  friend bool operator==(const PeakRecord &a, const PeakRecord &b) { return same_wire_image(a, b); }
};

// Which half of a chirp pair a ramp is (PeaksMessage::ramp_type). The wire
// field stays a byte: any other value arrives too and is not a valid ramp.
enum class RampType : std::uint8_t { Up = 0, Down = 1 };

// One ramp of one sweep: its time, where the mirror was, and a peak per channel.
struct PeaksMessage {
  static constexpr std::size_t kWireSize = 147;
  static constexpr std::string_view kTypeName = "PeaksMessage";

  Timestamp timestamp;                            // FPGA time of the ramp
  std::uint16_t ramp_count = 0;                   // a down-ramp carries its up-ramp's count + 1
  std::uint8_t ramp_type = 0;                     // a RampType: 0 up, 1 down
  std::int16_t mirror_position = 0;               // encoder position in 0.002 deg (optical)
  std::uint8_t elevation_group = 0;               // channel c sits at elevation index 2 * group + 32 * c
  std::uint8_t scan_direction = 0;                // 0 forward, 1 reverse, other invalid
  std::array<PeakRecord, kLaserChannels> peaks{}; // channel 0 first

  [[nodiscard]] static ostrel_support::Result<PeaksMessage> from_bytes(std::span<const std::uint8_t> bytes) {
    return decode_record<PeaksMessage>(bytes);
  }
  [[nodiscard]] std::array<std::uint8_t, kWireSize> to_bytes() const { return encode_record(*this); }

  [[nodiscard]] constexpr bool is(RampType type) const {
    return ramp_type == static_cast<std::uint8_t>(type);
  }

  friend bool operator==(const PeaksMessage &a, const PeaksMessage &b) { return same_wire_image(a, b); }
};

class SdlCommand;

// The sensor's whole raw state followed by the peaks of one ramp. Field names
// are those of the raw state snapshot that copies these bytes.
struct HeartbeatMessage {
  static constexpr std::size_t kWireSize = 280;
  static constexpr std::string_view kTypeName = "HeartbeatMessage";

  std::uint32_t serial_number = 0;
  std::uint8_t product_id = 0;
  std::array<std::uint8_t, 3> fpga_version{}; // major, minor, patch
  std::array<std::uint8_t, 3> mcu_version{};  // major, minor, patch
  std::uint64_t error_word = 0;
  std::uint32_t hardware_health = 0;
  std::uint8_t power_health = 0;
  std::int16_t lumis_board_temp_raw = 0;
  std::int16_t dorvan_board_temp_raw = 0;
  std::int16_t pic_temp_raw = 0;
  std::int16_t soa_temp_raw = 0;
  std::int16_t adc_temp_raw = 0;
  std::uint16_t ll_fom_raw = 0;
  std::uint16_t ll_fom_smoothed_raw = 0;
  std::uint16_t lo_power_mon = 0;
  std::uint16_t fpga_temp_code = 0;
  // SDL readback: the same nine-byte layout as SdlCommand (see sdl_readback()).
  std::uint8_t sdl_state = 0; // SdlState code
  std::uint8_t frame_rate_half_fps = 0;
  std::uint16_t hfov_decideg = 0;
  std::int16_t hfov_center_decideg = 0;
  std::uint8_t ramp_bandwidth_decighz = 0;
  std::uint8_t ramp_length = 0; // SdlRampLength code
  std::uint8_t msg_status = 0;  // SdlMsgStatus code
  std::int16_t encoder_azimuth_offset = 0;
  std::int16_t mirror_bias_raw = 0;
  std::int16_t mirror_offset_raw = 0;
  std::uint16_t chirp_bandwidth_mhz = 0;
  std::int8_t datum_delta_x_mm = 0;
  std::int8_t datum_delta_y_mm = 0;
  std::int8_t datum_delta_z_mm = 0;
  float encoder_eccentricity_coeffs[6] = {};
  std::int16_t reflectance_poly_raw[4] = {};
  std::int16_t reflectance_channel_scales_raw[7] = {};
  std::uint64_t total_frame_count = 0;
  std::uint64_t total_ramp_count = 0;
  std::uint32_t total_drops_count = 0;
  std::uint8_t any_drops_sticky = 0;
  std::uint32_t mcu_cycles_counter = 0;
  // A complete ramp record: the frame's DSP timestamp, and its scan_direction
  // byte is the frame-start toggle.
  PeaksMessage embedded_peaks;

  [[nodiscard]] static ostrel_support::Result<HeartbeatMessage>
  from_bytes(std::span<const std::uint8_t> bytes) {
    return decode_record<HeartbeatMessage>(bytes);
  }
  [[nodiscard]] std::array<std::uint8_t, kWireSize> to_bytes() const { return encode_record(*this); }

  // The readback bytes (sdl_state .. msg_status) as the command image they
  // mirror; a command is confirmed when its first eight bytes match.
  [[nodiscard]] SdlCommand sdl_readback() const;

  friend bool operator==(const HeartbeatMessage &a, const HeartbeatMessage &b) {
    return same_wire_image(a, b);
  }
};

// The SDL command the host writes: requested state and scan configuration.
//
// Fields are reached through accessors and changed only through the
// validating setters, so a command the host builds is always one it may send.
// An arbitrary image (a readback, a test case) comes in through from_bytes().
class SdlCommand {
public:
  static constexpr std::size_t kWireSize = 9;
  static constexpr std::string_view kTypeName = "SdlCommand";
  // HFOV code 0 together with this frame-rate code is linescan mode; the
  // line rate itself is fixed by the firmware.
  static constexpr std::uint8_t kLinescanFrameRateCode = 170;
  static constexpr float kLinescanLineRateFps = 900.0f;

  // The power-on default: state Unknown, 10 fps, 45 deg HFOV centred on 0,
  // 6 GHz, 16.384 μs ramps, MessageReadyForMCU.
  constexpr SdlCommand() = default;

  [[nodiscard]] static ostrel_support::Result<SdlCommand> from_bytes(std::span<const std::uint8_t> bytes) {
    return decode_record<SdlCommand>(bytes);
  }
  [[nodiscard]] std::array<std::uint8_t, kWireSize> to_bytes() const { return encode_record(*this); }

  // A default command configured for linescan (HFOV 0).
  [[nodiscard]] static ostrel_support::Result<SdlCommand>
  linescan(SdlState req_state, SdlRampLength ramp_length, float hfov_center_deg, float ramp_bandwidth_ghz);

  // nullopt when the state byte holds no SdlState (above 15).
  [[nodiscard]] std::optional<SdlState> req_state() const { return sdl_state_from_raw(req_state_); }
  [[nodiscard]] std::uint8_t req_state_code() const { return req_state_; }
  [[nodiscard]] std::uint8_t req_frame_rate() const { return req_frame_rate_; }         // fps x 2
  [[nodiscard]] std::uint16_t req_hfov() const { return req_hfov_; }                    // 0.1 deg
  [[nodiscard]] std::int16_t req_hfov_center() const { return req_hfov_center_; }       // 0.1 deg
  [[nodiscard]] std::uint8_t req_ramp_bandwidth() const { return req_ramp_bandwidth_; } // 0.1 GHz
  [[nodiscard]] std::uint8_t req_ramp_length() const { return req_ramp_length_; }       // SdlRampLength code
  [[nodiscard]] std::uint8_t msg_status() const { return msg_status_; }                 // SdlMsgStatus code
  [[nodiscard]] bool is_linescan() const {
    return req_hfov() == 0 && req_frame_rate() == kLinescanFrameRateCode;
  }

  // Each setter validates first and writes only on success: a failed call
  // leaves the command exactly as it was.
  [[nodiscard]] ostrel_support::Status set_req_state(SdlState state);
  [[nodiscard]] ostrel_support::Status set_hfov_deg(float deg);
  [[nodiscard]] ostrel_support::Status set_frame_rate_fps(float fps);
  [[nodiscard]] ostrel_support::Status set_hfov_center_deg(float deg);
  [[nodiscard]] ostrel_support::Status set_ramp_bandwidth_ghz(float ghz);

  // Sets every requested field at once; the only way between swept and
  // linescan mode. With an HFOV that quantises to 0 the frame rate is ignored.
  [[nodiscard]] ostrel_support::Status configure(SdlState req_state, SdlRampLength ramp_length,
                                                 float frame_rate_fps, float hfov_deg, float hfov_center_deg,
                                                 float ramp_bandwidth_ghz);

  // "SdlCommand { req_state: PointCloud, req_frame_rate: 10 fps, ... }"
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SdlCommand &a, const SdlCommand &b) { return same_wire_image(a, b); }

private:
  std::uint8_t req_state_ = 0;
  std::uint8_t req_frame_rate_ = 20;
  std::uint16_t req_hfov_ = 450;
  std::int16_t req_hfov_center_ = 0;
  std::uint8_t req_ramp_bandwidth_ = 60;
  std::uint8_t req_ramp_length_ = 2;
  std::uint8_t msg_status_ = 1;

  static void assert_wire_layout();
};

#pragma pack(pop)

// Payloads the host carries without interpreting them.
struct McuBootimageWrite {
  static constexpr std::size_t kWireSize = 27;
  static constexpr std::string_view kTypeName = "McuBootimageWrite";
  std::array<std::uint8_t, kWireSize> bytes{};
  friend bool operator==(const McuBootimageWrite &, const McuBootimageWrite &) = default;
};

struct McuBootimageHostread {
  static constexpr std::size_t kWireSize = 27;
  static constexpr std::string_view kTypeName = "McuBootimageHostread";
  std::array<std::uint8_t, kWireSize> bytes{};
  friend bool operator==(const McuBootimageHostread &, const McuBootimageHostread &) = default;
};

struct QspiMailboxWrite {
  static constexpr std::size_t kWireSize = 69;
  static constexpr std::string_view kTypeName = "QspiMailboxWrite";
  std::array<std::uint8_t, kWireSize> bytes{};
  friend bool operator==(const QspiMailboxWrite &, const QspiMailboxWrite &) = default;
};

struct DebugConfigMailboxWrite {
  static constexpr std::size_t kWireSize = 39;
  static constexpr std::string_view kTypeName = "DebugConfigMailboxWrite";
  std::array<std::uint8_t, kWireSize> bytes{};
  friend bool operator==(const DebugConfigMailboxWrite &, const DebugConfigMailboxWrite &) = default;
};

struct KestinWhoami {
  static constexpr std::size_t kWireSize = 22;
  static constexpr std::string_view kTypeName = "KestinWhoami";
  std::array<std::uint8_t, kWireSize> bytes{};
  friend bool operator==(const KestinWhoami &, const KestinWhoami &) = default;
};

// ---------------------------------------------------------------------------
// Variable-length payloads and the payload variant
// ---------------------------------------------------------------------------

// Register or RAM read request, host to sensor.
struct ReadMessage {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ReadMessage &, const ReadMessage &) = default;
};

// Register or RAM write request, host to sensor: the words written.
struct WriteMessage {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const WriteMessage &, const WriteMessage &) = default;
};

// Sensor response: the words read, each ceil(width_bits / 8) bytes.
struct ResponseMessage {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ResponseMessage &, const ResponseMessage &) = default;
};

// Defined with the datagram framing (kestin_udp_packet.hpp); declared here so
// payload decoding can take it without the framing depending back on us.
enum class Opcode : std::uint8_t;

// An accepted opcode whose payload the host does not decode.
struct Unrecognized {
  Opcode opcode{};
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Unrecognized &, const Unrecognized &) = default;
};

using MessagePayload = std::variant<ReadMessage, WriteMessage, ResponseMessage, PeaksMessage,
                                    HeartbeatMessage, SdlCommand, McuBootimageWrite, McuBootimageHostread,
                                    QspiMailboxWrite, DebugConfigMailboxWrite, KestinWhoami, Unrecognized>;

// Decodes the payload an opcode selects. Fixed-size payloads must have their
// exact size; raw and undecoded payloads take any length.
[[nodiscard]] ostrel_support::Result<MessagePayload>
parse_message_payload(Opcode opcode, std::span<const std::uint8_t> payload);

// The payload's wire image, appended to `out`.
void append_payload_bytes(std::vector<std::uint8_t> &out, const MessagePayload &payload);
[[nodiscard]] std::size_t payload_wire_size(const MessagePayload &payload);
// The payload type's name ("HeartbeatMessage", "Unrecognized", ...), for logs.
[[nodiscard]] std::string_view payload_type_name(const MessagePayload &payload);

// ---------------------------------------------------------------------------
// Layout checks: the object image is the wire image.
// ---------------------------------------------------------------------------

static_assert(std::is_trivially_copyable_v<Timestamp> && sizeof(Timestamp) == 12);
static_assert(WireRecord<PeakRecord> && WireRecord<PeaksMessage> && WireRecord<HeartbeatMessage> &&
              WireRecord<SdlCommand>);
static_assert(WireRecord<McuBootimageWrite> && WireRecord<McuBootimageHostread> &&
              WireRecord<QspiMailboxWrite> && WireRecord<DebugConfigMailboxWrite> &&
              WireRecord<KestinWhoami>);

inline void Timestamp::assert_wire_layout() {
  static_assert(offsetof(Timestamp, nanoseconds_) == 0);
  static_assert(offsetof(Timestamp, seconds_) == 4);
}

static_assert(offsetof(PeakRecord, noise) == 0);
static_assert(offsetof(PeakRecord, bin) == 2);
static_assert(offsetof(PeakRecord, mag_left) == 4);
static_assert(offsetof(PeakRecord, mag_peak) == 8);
static_assert(offsetof(PeakRecord, mag_right) == 12);

static_assert(offsetof(PeaksMessage, timestamp) == 0);
static_assert(offsetof(PeaksMessage, ramp_count) == 12);
static_assert(offsetof(PeaksMessage, ramp_type) == 14);
static_assert(offsetof(PeaksMessage, mirror_position) == 15);
static_assert(offsetof(PeaksMessage, elevation_group) == 17);
static_assert(offsetof(PeaksMessage, scan_direction) == 18);
static_assert(offsetof(PeaksMessage, peaks) == 19);
static_assert(sizeof(PeaksMessage::peaks) == 128);

static_assert(offsetof(HeartbeatMessage, serial_number) == 0);
static_assert(offsetof(HeartbeatMessage, product_id) == 4);
static_assert(offsetof(HeartbeatMessage, fpga_version) == 5);
static_assert(offsetof(HeartbeatMessage, mcu_version) == 8);
static_assert(offsetof(HeartbeatMessage, error_word) == 11);
static_assert(offsetof(HeartbeatMessage, hardware_health) == 19);
static_assert(offsetof(HeartbeatMessage, power_health) == 23);
static_assert(offsetof(HeartbeatMessage, lumis_board_temp_raw) == 24);
static_assert(offsetof(HeartbeatMessage, dorvan_board_temp_raw) == 26);
static_assert(offsetof(HeartbeatMessage, pic_temp_raw) == 28);
static_assert(offsetof(HeartbeatMessage, soa_temp_raw) == 30);
static_assert(offsetof(HeartbeatMessage, adc_temp_raw) == 32);
static_assert(offsetof(HeartbeatMessage, ll_fom_raw) == 34);
static_assert(offsetof(HeartbeatMessage, ll_fom_smoothed_raw) == 36);
static_assert(offsetof(HeartbeatMessage, lo_power_mon) == 38);
static_assert(offsetof(HeartbeatMessage, fpga_temp_code) == 40);
static_assert(offsetof(HeartbeatMessage, sdl_state) == 42);
static_assert(offsetof(HeartbeatMessage, frame_rate_half_fps) == 43);
static_assert(offsetof(HeartbeatMessage, hfov_decideg) == 44);
static_assert(offsetof(HeartbeatMessage, hfov_center_decideg) == 46);
static_assert(offsetof(HeartbeatMessage, ramp_bandwidth_decighz) == 48);
static_assert(offsetof(HeartbeatMessage, ramp_length) == 49);
static_assert(offsetof(HeartbeatMessage, msg_status) == 50);
static_assert(offsetof(HeartbeatMessage, encoder_azimuth_offset) == 51);
static_assert(offsetof(HeartbeatMessage, mirror_bias_raw) == 53);
static_assert(offsetof(HeartbeatMessage, mirror_offset_raw) == 55);
static_assert(offsetof(HeartbeatMessage, chirp_bandwidth_mhz) == 57);
static_assert(offsetof(HeartbeatMessage, datum_delta_x_mm) == 59);
static_assert(offsetof(HeartbeatMessage, datum_delta_y_mm) == 60);
static_assert(offsetof(HeartbeatMessage, datum_delta_z_mm) == 61);
static_assert(offsetof(HeartbeatMessage, encoder_eccentricity_coeffs) == 62);
static_assert(sizeof(HeartbeatMessage::encoder_eccentricity_coeffs) == 24);
static_assert(offsetof(HeartbeatMessage, reflectance_poly_raw) == 86);
static_assert(sizeof(HeartbeatMessage::reflectance_poly_raw) == 8);
static_assert(offsetof(HeartbeatMessage, reflectance_channel_scales_raw) == 94);
static_assert(sizeof(HeartbeatMessage::reflectance_channel_scales_raw) == 14);
static_assert(offsetof(HeartbeatMessage, total_frame_count) == 108);
static_assert(offsetof(HeartbeatMessage, total_ramp_count) == 116);
static_assert(offsetof(HeartbeatMessage, total_drops_count) == 124);
static_assert(offsetof(HeartbeatMessage, any_drops_sticky) == 128);
static_assert(offsetof(HeartbeatMessage, mcu_cycles_counter) == 129);
static_assert(offsetof(HeartbeatMessage, embedded_peaks) == 133);

inline void SdlCommand::assert_wire_layout() {
  static_assert(offsetof(SdlCommand, req_state_) == 0);
  static_assert(offsetof(SdlCommand, req_frame_rate_) == 1);
  static_assert(offsetof(SdlCommand, req_hfov_) == 2);
  static_assert(offsetof(SdlCommand, req_hfov_center_) == 4);
  static_assert(offsetof(SdlCommand, req_ramp_bandwidth_) == 6);
  static_assert(offsetof(SdlCommand, req_ramp_length_) == 7);
  static_assert(offsetof(SdlCommand, msg_status_) == 8);
  // The heartbeat's readback mirrors the command byte for byte.
  static_assert(offsetof(HeartbeatMessage, msg_status) - offsetof(HeartbeatMessage, sdl_state) ==
                offsetof(SdlCommand, msg_status_));
}

} // namespace kestin_interface_contract

namespace kestin_interface_contract::detail {

// `{}` prints the variant name, or the number for a value outside the table.
template <class E>
struct EnumFormatter : fmt::formatter<std::string_view> {
  auto format(E value, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(kestin_interface_contract::to_string(value), ctx);
  }
};

} // namespace kestin_interface_contract::detail

template <>
struct fmt::formatter<kestin_interface_contract::SdlState>
    : kestin_interface_contract::detail::EnumFormatter<kestin_interface_contract::SdlState> {};
template <>
struct fmt::formatter<kestin_interface_contract::SdlRampLength>
    : kestin_interface_contract::detail::EnumFormatter<kestin_interface_contract::SdlRampLength> {};
template <>
struct fmt::formatter<kestin_interface_contract::DspFrameStartToggle>
    : kestin_interface_contract::detail::EnumFormatter<kestin_interface_contract::DspFrameStartToggle> {};
template <>
struct fmt::formatter<kestin_interface_contract::SdlMsgStatus>
    : kestin_interface_contract::detail::EnumFormatter<kestin_interface_contract::SdlMsgStatus> {};

template <>
struct fmt::formatter<kestin_interface_contract::SdlCommand> : fmt::formatter<std::string_view> {
  auto format(const kestin_interface_contract::SdlCommand &command, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(command.to_string(), ctx);
  }
};
