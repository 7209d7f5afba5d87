/*
 * Turns the sensor's heartbeat into a packed raw snapshot, and that snapshot into a read-only
 * state in physical units, and supplies names and text for product identities and SDL statuses.
 * update_from_heartbeat copies heartbeat fields unchanged into SensorStateRawV1. That struct
 * round-trips through bytes with memcpy and compares byte for byte. SensorState::from_raw then
 * scales each raw code into floats (sixteenths of a degree, tenths, thousandths, millimetres,
 * micro-units) and derives how many peaks a frame carries. to_sdl_command turns the confirmed SDL
 * settings back into a command, and is_linearization_settling compares the smoothed linearization
 * figure against a threshold that depends on bandwidth. The name and text functions read from the
 * kProducts and kStatuses tables, and an unknown value falls back to the first row.
 */
#include "ostrel_types/sensor_state.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace ostrel_types {

using kestin_interface_contract::DspFrameStartToggle;
using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::sdl_ramp_length_from_raw;
using kestin_interface_contract::sdl_state_from_raw;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlState;
using ostrel_support::display;

namespace {

// Tag passed to OSTREL_ERROR when SdlDeviceState::from_raw cannot parse a raw code.
constexpr std::string_view kLog = "ostrel_types::sensor_state::sensor_state";

// The f32 nearest 0.1: every 0.1-unit code converts with this factor.
constexpr float kTenth = 0.1f;

// One known product: name is its identifier text, display is the spaced form shown to people, and
// code is the prefix of the device id.
struct ProductRow {
  ProductId id;
  std::string_view name;
  std::string_view display;
  std::string_view code; // empty: no device-id code
};

// product_id_from_raw accepts only the ids listed here, so a new product needs a row. The Unknown
// row must stay first, because product_row falls back to kProducts[0].
constexpr ProductRow kProducts[] = {
    {ProductId::Unknown, "Unknown", "Unknown", ""},
    {ProductId::Tovin, "Tovin", "Tovin", "TVN"},
    {ProductId::Pelloran, "Pelloran", "Pelloran", "PLN"},
    {ProductId::KestinBenchtop, "KestinBenchtop", "Kestin Benchtop", "KST-BT"},
    {ProductId::Kestin70, "Kestin70", "Kestin 70", "KST-70"},
    {ProductId::VivadoSimulator, "VivadoSimulator", "Vivado Simulator", "SIM-VIVADO"},
    {ProductId::VerilatorSimulator, "VerilatorSimulator", "Verilator Simulator", "SIM-VERILATOR"},
    {ProductId::XceliumSimulator, "XceliumSimulator", "Xcelium Simulator", "SIM-XCELIUM"},
    {ProductId::IsaacSim, "IsaacSim", "Isaac Sim", "SIM-ISAAC"},
    {ProductId::SoftwareSimulator, "SoftwareSimulator", "Software Simulator", "SIM-SW"},
};

// Linear search over the table. An id without a row returns the Unknown row, so name and
// display_name always return text.
const ProductRow &product_row(ProductId id) {
  for (const auto &row : kProducts)
    if (row.id == id) return row;
  return kProducts[0];
}

// One SDL status: name is its identifier, text is the message shown to a user.
struct StatusRow {
  std::string_view name;
  std::string_view text;
};

// status_row indexes this table directly by the numeric SdlStatus value. Row order must therefore
// follow the enum's values, and bind_enums' range 0..20 relies on these 21 rows.
constexpr StatusRow kStatuses[] = {
    {"Unknown", "Unknown"},
    {"Idle", "Idle"},
    {"Pending", "Sending..."},
    {"Applied", "Applied"},
    {"BadFovCenterCombo", "Rejected — bad FOV/center combination"},
    {"InvalidParameter", "Rejected — invalid parameter"},
    {"InvalidStateTransition", "Rejected — invalid state transition"},
    {"MissingCalibration", "Rejected — missing calibration"},
    {"UnableToCalibrate", "Rejected — unable to calibrate"},
    {"ParseError", "Rejected — SDL parse error"},
    {"ApplicationError", "Rejected — SDL application error"},
    {"FovFpsError", "FOV/FPS combination out of range"},
    {"CommandBuildFailed", "Failed — could not build command"},
    {"PreviousCommandPending", "Busy — previous command still pending confirmation"},
    {"SendFailed", "Send failed — check logs"},
    {"Timeout", "Timed out — no heartbeat response"},
    {"MaxRetriesExceeded", "Failed — could not confirm after max retries"},
    {"StreamReset", "Stream reset — confirmation invalidated"},
    {"MessageReadyForMcu", "Ready — message queued for MCU"},
    {"ValidMessageParsed", "Not applied — valid message, requested change not applied"},
    {"ObserverOnly", "Unavailable — client is in observer-only mode"},
};

// A value at or beyond the table's end gives row 0, "Unknown", and never reads past the array.
const StatusRow &status_row(SdlStatus status) {
  const auto i = static_cast<std::size_t>(status);
  return i < std::size(kStatuses) ? kStatuses[i] : kStatuses[0];
}

// Renders each element through display as a float, joined by ", " inside brackets. A zero-length
// array cannot occur because N is at least 1.
template <class T, std::size_t N>
std::string float_list(const T (&values)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += display(static_cast<float>(values[i]));
  }
  return out + "]";
}

// Lower-case text used for the any_drops_sticky flag in CounterState::repr.
std::string_view bool_text(bool b) { return b ? "true" : "false"; }

} // namespace

// ---------------------------------------------------------------------------
// ProductId, SdlStatus
// ---------------------------------------------------------------------------

std::optional<ProductId> product_id_from_raw(std::uint8_t raw) {
  // Only a raw byte equal to a kProducts row's value is recognised. The Unknown row's own value is
  // also returned as ProductId::Unknown, not as nullopt.
  for (const auto &row : kProducts)
    if (static_cast<std::uint8_t>(row.id) == raw) return row.id;
  return std::nullopt;
}

// Turns every unrecognised code into Unknown, so SensorState::from_raw never stores an unlisted
// product.
ProductId product_id_or_unknown(std::uint8_t raw) {
  return product_id_from_raw(raw).value_or(ProductId::Unknown);
}

std::string_view name(ProductId product) { return product_row(product).name; }
std::string_view display_name(ProductId product) { return product_row(product).display; }

// Builds the device identifier. For Kestin70 with serial 5, {:03} gives "KST-70-005". Wider
// serials are not cut, so serial 1234 gives "KST-70-1234".
std::string device_id_string(ProductId product, std::uint32_t serial_number) {
  const ProductRow &row = product_row(product);
  // The Unknown product carries no code, so it returns a fixed word instead of a bare "-005".
  if (row.id == ProductId::Unknown) return "Unknown";
  // Products that is_simulator accepts return their code alone, without the serial number.
  if (is_simulator(row.id)) return std::string(row.code);
  return fmt::format("{}-{:03}", row.code, serial_number);
}

std::string_view name(SdlStatus status) { return status_row(status).name; }
std::string_view display_text(SdlStatus status) { return status_row(status).text; }

// Maps the heartbeat's message-status byte to an SdlStatus. Bytes 0, 9 to 13 and anything above 15
// all become Unknown.
SdlStatus sdl_status_from_msg_status(std::uint8_t msg_status) {
  switch (msg_status) {
  case 1: return SdlStatus::MessageReadyForMcu;
  case 2: return SdlStatus::ValidMessageParsed;
  case 3: return SdlStatus::Applied;
  case 4: return SdlStatus::BadFovCenterCombo;
  case 5: return SdlStatus::InvalidParameter;
  case 6: return SdlStatus::InvalidStateTransition;
  case 7: return SdlStatus::MissingCalibration;
  case 8: return SdlStatus::UnableToCalibrate;
  case 14: return SdlStatus::ParseError;
  case 15: return SdlStatus::ApplicationError;
  default: return SdlStatus::Unknown;
  }
}

// ---------------------------------------------------------------------------
// Raw snapshot
// ---------------------------------------------------------------------------

SensorStateRawV1 SensorStateRawV1::default_snapshot() {
  // Only the reflectance values differ from the defaults. from_raw multiplies them by 0.001, so a
  // default snapshot has polynomial coefficient 2 equal to 1.0 and every channel scale equal to
  // 1.0.
  SensorStateRawV1 raw;
  raw.reflectance_poly_raw[2] = 1000;
  // Indexed: a reference into a packed array would be misaligned.
  for (std::size_t i = 0; i < 7; ++i) raw.reflectance_channel_scales_raw[i] = 1000;
  return raw;
}

// Copies exactly kSize bytes into the struct. The span's extent is fixed at compile time, so a
// buffer of any other size does not compile.
SensorStateRawV1 SensorStateRawV1::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  SensorStateRawV1 raw;
  std::memcpy(&raw, bytes.data(), kSize);
  return raw;
}

// The inverse of from_bytes: the struct's kSize bytes, in memory order.
std::array<std::uint8_t, SensorStateRawV1::kSize> SensorStateRawV1::to_bytes() const {
  std::array<std::uint8_t, kSize> bytes;
  std::memcpy(bytes.data(), this, kSize);
  return bytes;
}

// Two snapshots are equal only when all kSize bytes match.
bool operator==(const SensorStateRawV1 &a, const SensorStateRawV1 &b) {
  return std::memcmp(&a, &b, SensorStateRawV1::kSize) == 0;
}

// Copies each heartbeat field one to one with no scaling; the unit conversions happen later in
// SensorState::from_raw. The caller supplies the host frame number at which this heartbeat
// arrived.
void SensorStateRawV1::update_from_heartbeat(const HeartbeatMessage &hb,
                                             std::uint64_t last_heartbeat_frame_value) {
  sdl.msg_status = hb.msg_status;
  sdl.sdl_state = hb.sdl_state;
  sdl.frame_rate_half_fps = hb.frame_rate_half_fps;
  sdl.hfov_decideg = hb.hfov_decideg;
  sdl.hfov_center_decideg = hb.hfov_center_decideg;
  sdl.ramp_bandwidth_decighz = hb.ramp_bandwidth_decighz;
  sdl.ramp_length = hb.ramp_length;
  error_word = hb.error_word;
  hardware_health = hb.hardware_health;
  power_health = hb.power_health;
  lumis_board_temp_raw = hb.lumis_board_temp_raw;
  dorvan_board_temp_raw = hb.dorvan_board_temp_raw;
  pic_temp_raw = hb.pic_temp_raw;
  soa_temp_raw = hb.soa_temp_raw;
  adc_temp_raw = hb.adc_temp_raw;
  ll_fom_raw = hb.ll_fom_raw;
  ll_fom_smoothed_raw = hb.ll_fom_smoothed_raw;
  lo_power_mon = hb.lo_power_mon;
  fpga_temp_code = hb.fpga_temp_code;
  total_frame_count = hb.total_frame_count;
  total_ramp_count = hb.total_ramp_count;
  total_drops_count = hb.total_drops_count;
  any_drops_sticky = hb.any_drops_sticky;
  mcu_cycles_counter = hb.mcu_cycles_counter;
  serial_number = hb.serial_number;
  product_id = hb.product_id;
  // Three entries each: major, minor and patch, the order SensorState::from_raw reads them in.
  for (std::size_t i = 0; i < 3; ++i) {
    fpga_version[i] = hb.fpga_version[i];
    mcu_version[i] = hb.mcu_version[i];
  }
  encoder_azimuth_offset = hb.encoder_azimuth_offset;
  mirror_bias_raw = hb.mirror_bias_raw;
  mirror_offset_raw = hb.mirror_offset_raw;
  chirp_bandwidth_mhz = hb.chirp_bandwidth_mhz;
  datum_delta_x_mm = hb.datum_delta_x_mm;
  datum_delta_y_mm = hb.datum_delta_y_mm;
  datum_delta_z_mm = hb.datum_delta_z_mm;
  for (std::size_t i = 0; i < 6; ++i) encoder_eccentricity_coeffs[i] = hb.encoder_eccentricity_coeffs[i];
  for (std::size_t i = 0; i < 4; ++i) reflectance_poly_raw[i] = hb.reflectance_poly_raw[i];
  for (std::size_t i = 0; i < 7; ++i)
    reflectance_channel_scales_raw[i] = hb.reflectance_channel_scales_raw[i];
  // The DSP timestamp and scan direction come from the heartbeat's embedded peaks block, not from
  // its top-level fields.
  dsp_timestamp = hb.embedded_peaks.timestamp;
  frame_start_toggle = hb.embedded_peaks.scan_direction;
  last_heartbeat_frame = last_heartbeat_frame_value;
}

// Compares 8 bytes of the SDL block, starting after its first byte, with the first 8 bytes of the
// command's wire image. It is true only when the sensor echoes exactly the commanded settings.
bool SensorStateRawV1::matches_command(const SdlCommand &command) const {
  const auto image = command.to_bytes();
  return std::memcmp(reinterpret_cast<const std::uint8_t *>(&sdl) + 1, image.data(), 8) == 0;
}

// ---------------------------------------------------------------------------
// Physical view
// ---------------------------------------------------------------------------

SdlDeviceState SdlDeviceState::from_raw(const SdlStateRawV1 &raw) {
  // Fields whose raw code fails to parse keep their default-constructed value after the error is
  // logged.
  SdlDeviceState s;
  // An unrecognised state code is logged, and device_state keeps its default.
  if (auto state = sdl_state_from_raw(raw.sdl_state)) {
    s.device_state = *state;
  } else {
    OSTREL_ERROR(kLog, "Failed to parse SdlState from raw value: {}", raw.sdl_state);
  }
  s.sdl_status = sdl_status_from_msg_status(raw.msg_status);
  const std::uint16_t hfov = raw.hfov_decideg;
  // A static line is recognised only when the rate code equals the linescan code and the HFOV is
  // 0. It then reports the fixed line rate. Otherwise the code counts half-fps: 20 gives 10.0 fps.
  s.frame_rate_fps = raw.frame_rate_half_fps == SdlCommand::kLinescanFrameRateCode && hfov == 0
                         ? SdlCommand::kLinescanLineRateFps
                         : static_cast<float>(raw.frame_rate_half_fps) * 0.5f;
  s.hfov_deg = static_cast<float>(hfov) * kTenth;
  // The centre is signed: raw 65526 read as int16 is -10, which gives -1.0 degrees.
  s.hfov_center_deg = static_cast<float>(static_cast<std::int16_t>(raw.hfov_center_decideg)) * kTenth;
  s.ramp_bandwidth_ghz = static_cast<float>(raw.ramp_bandwidth_decighz) * kTenth;
  // An unrecognised ramp-length code is logged, and ramp_length keeps its default.
  if (auto length = sdl_ramp_length_from_raw(raw.ramp_length)) {
    s.ramp_length = *length;
  } else {
    OSTREL_ERROR(kLog, "Failed to parse SdlRampLength from raw value: {}", raw.ramp_length);
  }
  return s;
}

std::string SdlDeviceState::to_string() const {
  return fmt::format("SdlDeviceState {{ state: {}, frame_rate: {} fps, hfov: {} deg, hfov_center: {} deg, "
                     "ramp_bandwidth: {} GHz, ramp_length: {}, sdl_status: {} }}",
                     device_state, display(frame_rate_fps), display(hfov_deg), display(hfov_center_deg),
                     display(ramp_bandwidth_ghz), ramp_length, name(sdl_status));
}

// The raw SDL block is printed through the physical view, so both forms read the same.
std::string SdlStateRawV1::to_string() const { return SdlDeviceState::from_raw(*this).to_string(); }

std::string SdlDeviceState::repr() const {
  return fmt::format("SdlDeviceState(device_state={}, sdl_status={}, frame_rate_fps={}, hfov_deg={}, "
                     "hfov_center_deg={}, ramp_bandwidth_ghz={}, ramp_length={})",
                     device_state, name(sdl_status), display(frame_rate_fps), display(hfov_deg),
                     display(hfov_center_deg), display(ramp_bandwidth_ghz), ramp_length);
}

// Flag words print in hex with a 0x prefix, temperatures to one decimal and the figures of merit
// to three.
std::string HealthState::repr() const {
  return fmt::format(
      "HealthState(error_word={:#x}, hardware_health={:#x}, power_health={:#x}, "
      "lumis_board_temp_c={:.1f}, dorvan_board_temp_c={:.1f}, pic_temp_c={:.1f}, soa_temp_c={:.1f}, "
      "adc_temp_c={:.1f}, fpga_temp_c={:.1f}, ll_fom={:.3f}, ll_fom_smoothed={:.3f}, "
      "lo_power_mon={})",
      error_word, hardware_health, power_health, lumis_board_temp_c, dorvan_board_temp_c, pic_temp_c,
      soa_temp_c, adc_temp_c, fpga_temp_c, ll_fom, ll_fom_smoothed, lo_power_mon);
}

std::string CounterState::repr() const {
  return fmt::format("CounterState(total_frame_count={}, total_ramp_count={}, total_drops_count={}, "
                     "any_drops_sticky={}, mcu_cycles_counter={})",
                     total_frame_count, total_ramp_count, total_drops_count, bool_text(any_drops_sticky),
                     mcu_cycles_counter);
}

std::string DeviceInfo::fpga_version() const {
  return fmt::format("v{}.{}.{}", fpga_version_major, fpga_version_minor, fpga_version_patch);
}

std::string DeviceInfo::mcu_version() const {
  return fmt::format("v{}.{}.{}", mcu_version_major, mcu_version_minor, mcu_version_patch);
}

std::string DeviceInfo::repr() const {
  return fmt::format("DeviceInfo(device_id={}, serial_number={}, fpga_version={}, mcu_version={})",
                     device_id_string(), serial_number, fpga_version(), mcu_version());
}

std::string CalibrationState::repr() const {
  return fmt::format("CalibrationState(encoder_azimuth_offset={}, doppler_calibration_mirror_bias={}, "
                     "doppler_calibration_mirror_offset={}, chirp_bandwidth_hz={:.0f}, datum_delta_x_m={}, "
                     "datum_delta_y_m={}, datum_delta_z_m={}, encoder_eccentricity_coeffs={}, "
                     "reflectance_poly_coeffs={}, reflectance_channel_scales={})",
                     encoder_azimuth_offset, display(doppler_calibration_mirror_bias),
                     display(doppler_calibration_mirror_offset), chirp_bandwidth_hz, display(datum_delta_x_m),
                     display(datum_delta_y_m), display(datum_delta_z_m),
                     float_list(encoder_eccentricity_coeffs), float_list(reflectance_poly_coeffs),
                     float_list(reflectance_channel_scales));
}

std::string DspHeaderState::repr() const {
  return fmt::format("DspHeaderState(timestamp_seconds={}, timestamp_nanoseconds={}, frame_start_toggle={})",
                     timestamp_seconds, timestamp_nanoseconds, frame_start_toggle);
}

std::string SensorState::repr() const {
  return fmt::format("SensorState(device={}, sdl={}, health={}, counters={}, calibration={}, dsp_header={}, "
                     "peaks_per_frame={}, last_heartbeat_frame={})",
                     device.repr(), sdl.repr(), health.repr(), counters.repr(), calibration.repr(),
                     dsp_header.repr(), peaks_per_frame, last_heartbeat_frame);
}

// Rounds the mirror's steps per frame to a whole number, so sweep_peaks_per_frame works from the
// frame rate the mirror can actually run, not the requested one.
float mirror_steps_per_frame(float fps) {
  return std::round(static_cast<float>(kMirrorStepsPerSecond) / fps);
}

// The half-fps code gives f. q is the achievable frame rate, and t is its period less 5 ms. The
// result is 32 times the number of whole 0.000524288 s intervals in t. If q came out at exactly 10
// fps, t is 0.095 s, giving floor(181.2) = 181 and 5792 peaks.
std::uint32_t sweep_peaks_per_frame(std::uint8_t frame_rate_half_fps) {
  const float f = static_cast<float>(frame_rate_half_fps) * 0.5f;
  // A zero code returns 0 here, before any division by zero.
  if (f <= 0.0f) return 0;
  const float q = static_cast<float>(kMirrorStepsPerSecond) / mirror_steps_per_frame(f);
  const float t = 1.0f / q - 0.005f;
  // A period of 5 ms or less returns 0, so the unsigned cast never sees a negative value.
  if (t <= 0.0f) return 0;
  return 32u * static_cast<std::uint32_t>(std::floor(t / 0.000524288f));
}

// A static line always carries 64 peaks, whatever its rate code. Swept frames use the sweep
// calculation.
std::uint32_t peaks_per_frame(std::uint8_t frame_rate_half_fps, float frame_rate_fps, float hfov_deg) {
  if (is_static_line(frame_rate_fps, hfov_deg)) return 64;
  return sweep_peaks_per_frame(frame_rate_half_fps);
}

// Builds the physical view from a raw snapshot. The SDL block is converted first, because
// peaks_per_frame at the end reads its converted rate and HFOV.
SensorState SensorState::from_raw(const SensorStateRawV1 &raw) {
  SensorState s;
  s.sdl = SdlDeviceState::from_raw(raw.sdl);

  HealthState &h = s.health;
  h.error_word = raw.error_word;
  h.hardware_health = raw.hardware_health;
  h.power_health = raw.power_health;
  // Board temperatures are sixteenths of a degree: raw 400 gives 25.0 C.
  h.lumis_board_temp_c = static_cast<float>(raw.lumis_board_temp_raw) / 16.0f;
  h.dorvan_board_temp_c = static_cast<float>(raw.dorvan_board_temp_raw) / 16.0f;
  h.pic_temp_c = static_cast<float>(raw.pic_temp_raw) / 16.0f;
  h.soa_temp_c = static_cast<float>(raw.soa_temp_raw) / 16.0f;
  h.adc_temp_c = static_cast<float>(raw.adc_temp_raw) / 16.0f;
  // The FPGA code scales linearly from kelvin: code 40000 gives 308.0 - 273.15 = 34.85 C.
  h.fpga_temp_c = static_cast<float>(raw.fpga_temp_code) * 0.0077f - 273.15f;
  // Figures of merit are thousandths: raw 30 gives 0.03.
  h.ll_fom = static_cast<float>(raw.ll_fom_raw) / 1000.0f;
  h.ll_fom_smoothed = static_cast<float>(raw.ll_fom_smoothed_raw) / 1000.0f;
  h.lo_power_mon = raw.lo_power_mon;

  CounterState &c = s.counters;
  c.total_frame_count = raw.total_frame_count;
  c.total_ramp_count = raw.total_ramp_count;
  c.total_drops_count = raw.total_drops_count;
  // Any non-zero raw byte counts as true.
  c.any_drops_sticky = raw.any_drops_sticky != 0;
  c.mcu_cycles_counter = raw.mcu_cycles_counter;

  DeviceInfo &d = s.device;
  d.serial_number = raw.serial_number;
  // An unrecognised product byte becomes Unknown instead of failing.
  d.product_id = product_id_or_unknown(raw.product_id);
  d.fpga_version_major = raw.fpga_version[0];
  d.fpga_version_minor = raw.fpga_version[1];
  d.fpga_version_patch = raw.fpga_version[2];
  d.mcu_version_major = raw.mcu_version[0];
  d.mcu_version_minor = raw.mcu_version[1];
  d.mcu_version_patch = raw.mcu_version[2];

  CalibrationState &k = s.calibration;
  k.encoder_azimuth_offset = raw.encoder_azimuth_offset;
  // Mirror bias and offset are stored in millionths.
  k.doppler_calibration_mirror_bias = static_cast<float>(raw.mirror_bias_raw) * 1e-6f;
  k.doppler_calibration_mirror_offset = static_cast<float>(raw.mirror_offset_raw) * 1e-6f;
  // Chirp bandwidth is stored in MHz: raw 6000 gives 6e9 Hz.
  k.chirp_bandwidth_hz = static_cast<float>(raw.chirp_bandwidth_mhz) * 1e6f;
  // Datum offsets are stored in millimetres: raw 25 gives 0.025 m.
  k.datum_delta_x_m = static_cast<float>(raw.datum_delta_x_mm) * 0.001f;
  k.datum_delta_y_m = static_cast<float>(raw.datum_delta_y_mm) * 0.001f;
  k.datum_delta_z_m = static_cast<float>(raw.datum_delta_z_mm) * 0.001f;
  for (std::size_t i = 0; i < 6; ++i) k.encoder_eccentricity_coeffs[i] = raw.encoder_eccentricity_coeffs[i];
  // Reflectance coefficients and channel scales are thousandths, so raw 1000 gives 1.0.
  for (std::size_t i = 0; i < 4; ++i)
    k.reflectance_poly_coeffs[i] = static_cast<float>(raw.reflectance_poly_raw[i]) * 0.001f;
  for (std::size_t i = 0; i < 7; ++i)
    k.reflectance_channel_scales[i] = static_cast<float>(raw.reflectance_channel_scales_raw[i]) * 0.001f;

  DspHeaderState &dsp = s.dsp_header;
  dsp.timestamp_seconds = raw.dsp_timestamp.seconds();
  // The nanosecond part is narrowed to int32 for the physical view.
  dsp.timestamp_nanoseconds = static_cast<std::int32_t>(raw.dsp_timestamp.nanoseconds());
  // Only a raw 1 means CCW; every other value, including garbage, reads as CW.
  dsp.frame_start_toggle = raw.frame_start_toggle == 1 ? DspFrameStartToggle::CCW : DspFrameStartToggle::CW;

  s.last_heartbeat_frame = raw.last_heartbeat_frame;
  // Uses the raw rate code together with the converted rate and HFOV, so it must run after the SDL
  // conversion above.
  s.peaks_per_frame =
      ostrel_types::peaks_per_frame(raw.sdl.frame_rate_half_fps, s.sdl.frame_rate_fps, s.sdl.hfov_deg);
  return s;
}

// Rejects an HFOV of 0 reported without the line rate, before calling configure. configure treats
// HFOV 0 as a static line and ignores the rate, so it would otherwise hide a half-formed readback.
ostrel_support::Result<SdlCommand> SensorState::to_sdl_command() const {
  if (sdl.hfov_deg == 0.0f && sdl.frame_rate_fps != SdlCommand::kLinescanLineRateFps) {
    return ostrel_support::failf(
        ostrel_support::ErrorKind::InvalidInput,
        "half-formed SDL readback: HFOV 0° without the linescan line rate ({} fps) is not a valid command",
        display(sdl.frame_rate_fps));
  }
  SdlCommand command;
  // configure checks every field together. A readback outside its limits returns configure's error
  // unchanged, and no partly set command is returned.
  if (auto configured = command.configure(sdl.device_state, sdl.ramp_length, sdl.frame_rate_fps, sdl.hfov_deg,
                                          sdl.hfov_center_deg, sdl.ramp_bandwidth_ghz);
      !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return command;
}

// Linearization can only be settling in PointCloud state. A smoothed figure that is zero, negative
// or NaN counts as settling, because the negated comparison is true for NaN.
bool SensorState::is_linearization_settling() const {
  if (sdl.device_state != SdlState::PointCloud) return false;
  if (!(health.ll_fom_smoothed > 0.0f)) return true;
  // Bandwidth in tenths of a GHz, rounded so that a float like 5.9999 still matches 60.
  const float b = std::round(sdl.ramp_bandwidth_ghz * 10.0f);
  float threshold = 0.125f;
  // 2 and 4 GHz use 0.03; 6, 8 and 9 GHz use 0.05; every other bandwidth uses 0.125. For example,
  // 6 GHz with a smoothed figure of 0.07 is still settling.
  if (b == 20.0f || b == 40.0f) {
    threshold = 0.03f;
  } else if (b == 60.0f || b == 80.0f || b == 90.0f) {
    threshold = 0.05f;
  }
  return health.ll_fom_smoothed > threshold;
}

} // namespace ostrel_types
