/*
 * Tests the sensor-state snapshot SensorStateRawV1, its copy from a heartbeat, and the physical
 * SensorState that SensorState::from_raw builds from it. The raw snapshot is a fixed byte image
 * with named fields. from_raw scales those fields into units, decodes enumerations through tables
 * and logs one error for each unknown state or ramp-length code. The snapshot's SDL readback can
 * be compared with an SdlCommand and turned back into one by to_sdl_command, which fails with a
 * message when the readback cannot form a valid command.
 */
#include "ostrel_types/sensor_state.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace ostrel_types {

using kestin_interface_contract::DspFrameStartToggle;
using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;
using kestin_interface_contract::Timestamp;
namespace {

using logging_utils::Level;
using logging_utils::LogCapture;

// Every error these conversions log is expected to carry exactly this target.
constexpr std::string_view kLogTarget = "ostrel_types::sensor_state::sensor_state";

// A readback with every field set; tests change what they look at.
SdlStateRawV1 readback(std::uint8_t state, std::uint8_t frame_rate_code, std::uint16_t hfov_decideg,
                       std::int16_t center_decideg, std::uint8_t bandwidth_code, std::uint8_t ramp_length,
                       std::uint8_t msg_status = 3) {
  // msg_status defaults to 3, which the status table decodes as Applied.
  SdlStateRawV1 sdl;
  sdl.msg_status = msg_status;
  sdl.sdl_state = state;
  sdl.frame_rate_half_fps = frame_rate_code;
  sdl.hfov_decideg = hfov_decideg;
  sdl.hfov_center_decideg = center_decideg;
  sdl.ramp_bandwidth_decighz = bandwidth_code;
  sdl.ramp_length = ramp_length;
  return sdl;
}

SensorStateRawV1 with_readback(const SdlStateRawV1 &sdl) {
  // Starting from the default snapshot keeps the calibration at unit reflectance, so only the
  // readback differs between cases.
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  raw.sdl = sdl;
  return raw;
}

LogCapture &capture() {
  // Clearing drops whatever was logged earlier, so each caller sees only its own records.
  LogCapture *capture = LogCapture::install();
  EXPECT_NE(capture, nullptr);
  capture->clear();
  return *capture;
}

// ---------------------------------------------------------------------------
// Snapshot layout and heartbeat copy
// ---------------------------------------------------------------------------

TEST(SensorStateRaw, DefaultSnapshotIsZeroButUnitReflectanceCalibration) {
  // The default snapshot is all zero except for the third reflectance coefficient and all seven
  // channel scales. Each of these holds 1000, stored little-endian as E8 03, which from_raw
  // divides by 1000 to give 1.0.
  const auto bytes = SensorStateRawV1::default_snapshot().to_bytes();
  std::array<std::uint8_t, SensorStateRawV1::kSize> expected{};
  expected[111 + 4] = 0xE8; // reflectance_poly_raw[2] = 1000
  expected[111 + 5] = 0x03;
  for (std::size_t i = 0; i < 7; ++i) {
    expected[119 + 2 * i] = 0xE8; // every channel scale 1000
    expected[119 + 2 * i + 1] = 0x03;
  }
  EXPECT_EQ(bytes, expected);

  const SensorState state = SensorState::from_raw(SensorStateRawV1::default_snapshot());
  const float poly[4] = {0, 0, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(state.calibration.reflectance_poly_coeffs[i], poly[i]) << i;
  for (float scale : state.calibration.reflectance_channel_scales) EXPECT_EQ(scale, 1.0f);
}

TEST(SensorStateRaw, HeartbeatOverwritesEveryField) {
  // Every heartbeat byte distinct (the first 255 are 1..255 and the copy only
  // reads the first 152), so any field copied from the wrong place, with the
  // wrong width or not at all shows up as a wrong byte.
  std::array<std::uint8_t, HeartbeatMessage::kWireSize> hb_bytes{};
  for (std::size_t i = 0; i < hb_bytes.size(); ++i) hb_bytes[i] = static_cast<std::uint8_t>(i + 1);
  const auto hb = HeartbeatMessage::from_bytes(hb_bytes);
  ASSERT_TRUE(hb.has_value());

  // Every byte starts as 0xEE, so a field the copy skips keeps garbage instead of the expected
  // heartbeat bytes.
  std::array<std::uint8_t, SensorStateRawV1::kSize> garbage;
  garbage.fill(0xEE);
  SensorStateRawV1 raw = SensorStateRawV1::from_bytes(garbage);
  // Distinct bytes 0x11 to 0x18 show whether the frame number is written whole and in the right
  // order.
  const std::uint64_t frame = 0x1817'1615'1413'1211ull;
  raw.update_from_heartbeat(*hb, frame);

  // Where each snapshot byte range comes from in the heartbeat image.
  struct Span {
    std::size_t raw_offset;
    std::size_t hb_offset;
    std::size_t width;
    const char *what;
  };
  // The spans run in snapshot order and cover offsets 0 to 145 with no gaps. The heartbeat's
  // embedded ramp timestamp and scan direction land in the DSP header fields.
  const Span spans[] = {
      {0, 50, 1, "msg_status"},
      {1, 42, 8, "sdl readback (state .. ramp_length)"},
      {9, 11, 8, "error_word"},
      {17, 19, 4, "hardware_health"},
      {21, 23, 1, "power_health"},
      {22, 24, 18, "temperatures, figures of merit, lo_power_mon, fpga_temp_code"},
      {40, 108, 8, "total_frame_count"},
      {48, 116, 8, "total_ramp_count"},
      {56, 124, 4, "total_drops_count"},
      {60, 128, 1, "any_drops_sticky"},
      {61, 129, 4, "mcu_cycles_counter"},
      {65, 0, 4, "serial_number"},
      {69, 4, 1, "product_id"},
      {70, 5, 3, "fpga_version"},
      {73, 8, 3, "mcu_version"},
      {76, 51, 57, "calibration (encoder offset .. channel scales)"},
      {133, 133, 12, "dsp_timestamp (embedded ramp timestamp)"},
      {145, 151, 1, "frame_start_toggle (embedded scan_direction)"},
  };
  std::array<std::uint8_t, SensorStateRawV1::kSize> expected{};
  std::size_t covered = 0;
  for (const Span &s : spans) {
    std::memcpy(expected.data() + s.raw_offset, hb_bytes.data() + s.hb_offset, s.width);
    covered += s.width;
  }
  // The frame number fills the last eight bytes from offset 146, laid out as memcpy copies it.
  // Together with the spans this must add up to the snapshot size: 146 + 8 = 154.
  std::memcpy(expected.data() + 146, &frame, 8);
  covered += 8;
  ASSERT_EQ(covered, SensorStateRawV1::kSize);

  const auto bytes = raw.to_bytes();
  // Checking span by span first names the field that went wrong before the whole-image comparison.
  for (const Span &s : spans) {
    for (std::size_t i = 0; i < s.width; ++i) {
      EXPECT_EQ(bytes[s.raw_offset + i], expected[s.raw_offset + i]) << s.what << " byte " << i;
    }
  }
  EXPECT_EQ(bytes, expected);
  const std::uint64_t last = raw.last_heartbeat_frame;
  EXPECT_EQ(last, frame);
}

// matches_command compares only the readback's request bytes with the command, so a readback the
// sensor has confirmed matches the command that asked for it.
TEST(SensorStateRaw, MatchesCommandComparesTheEightRequestBytesOnly) {
  // Nine bytes: state 7, rate code 20, HFOV 450 and centre -10 as little-endian int16, bandwidth
  // 60, ramp length 2, then a status byte of 1.
  const std::array<std::uint8_t, 9> image = {7, 20, 0xC2, 0x01, 0xF6, 0xFF, 60, 2, 1};
  const auto command = SdlCommand::from_bytes(image);
  ASSERT_TRUE(command.has_value());

  SensorStateRawV1 raw = with_readback(readback(7, 20, 450, -10, 60, 2, /*msg_status=*/3));
  EXPECT_TRUE(raw.matches_command(*command));

  // The status byte is the sensor's verdict, not part of the request.
  for (std::uint8_t status : {0, 1, 14, 255}) {
    raw.sdl.msg_status = status;
    EXPECT_TRUE(raw.matches_command(*command)) << int{status};
  }

  // Any one request byte differing breaks the match.
  for (std::size_t i = 0; i < 8; ++i) {
    auto bytes = raw.to_bytes();
    // Snapshot offset 0 is msg_status, so 1 + i walks the eight readback bytes, and XOR with 0x10
    // changes each one in turn.
    bytes[1 + i] ^= 0x10;
    EXPECT_FALSE(SensorStateRawV1::from_bytes(bytes).matches_command(*command)) << "byte " << i;
  }
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

TEST(ProductIdTable, DecodesNamesAndDeviceIds) {
  struct Case {
    std::uint8_t value;
    ProductId id;
    std::string_view display;
    std::string id_serial_5;
    std::string id_serial_1234;
  };
  // Real products print a prefix and the serial padded to at least three digits. Simulators print
  // a fixed id whatever the serial, and Unknown prints just Unknown.
  const Case cases[] = {
      {0, ProductId::Unknown, "Unknown", "Unknown", "Unknown"},
      {1, ProductId::Tovin, "Tovin", "TVN-005", "TVN-1234"},
      {2, ProductId::Pelloran, "Pelloran", "PLN-005", "PLN-1234"},
      {3, ProductId::KestinBenchtop, "Kestin Benchtop", "KST-BT-005", "KST-BT-1234"},
      {4, ProductId::Kestin70, "Kestin 70", "KST-70-005", "KST-70-1234"},
      {250, ProductId::VivadoSimulator, "Vivado Simulator", "SIM-VIVADO", "SIM-VIVADO"},
      {251, ProductId::VerilatorSimulator, "Verilator Simulator", "SIM-VERILATOR", "SIM-VERILATOR"},
      {252, ProductId::XceliumSimulator, "Xcelium Simulator", "SIM-XCELIUM", "SIM-XCELIUM"},
      {253, ProductId::IsaacSim, "Isaac Sim", "SIM-ISAAC", "SIM-ISAAC"},
      {254, ProductId::SoftwareSimulator, "Software Simulator", "SIM-SW", "SIM-SW"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(product_id_from_raw(c.value), c.id) << int{c.value};
    EXPECT_EQ(display_name(c.id), c.display);
    EXPECT_EQ(fmt::format("{}", c.id), c.display);
    EXPECT_EQ(device_id_string(c.id, 5), c.id_serial_5);
    EXPECT_EQ(device_id_string(c.id, 1234), c.id_serial_1234);
    // In this table the simulator codes are exactly those from 250 up.
    EXPECT_EQ(is_simulator(c.id), c.value >= 250);
  }
  // The serial is padded to three digits, never truncated.
  EXPECT_EQ(device_id_string(ProductId::Tovin, 0), "TVN-000");
  EXPECT_EQ(device_id_string(ProductId::Kestin70, 4'294'967'295u), "KST-70-4294967295");

  // Everything outside the table reads as Unknown, 255 included.
  std::size_t known = 0;
  // Every byte value is decoded. Only the table's codes give a value equal to their enum integer,
  // and product_id_or_unknown falls back to Unknown for the rest.
  for (int v = 0; v < 256; ++v) {
    const auto raw = static_cast<std::uint8_t>(v);
    const auto decoded = product_id_from_raw(raw);
    if (decoded) {
      ++known;
      EXPECT_EQ(static_cast<int>(*decoded), v);
      EXPECT_EQ(product_id_or_unknown(raw), *decoded);
    } else {
      EXPECT_EQ(product_id_or_unknown(raw), ProductId::Unknown) << v;
    }
  }
  EXPECT_EQ(known, std::size(cases));
  EXPECT_FALSE(product_id_from_raw(255).has_value());

  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  raw.serial_number = 77;
  raw.product_id = 253;
  // A simulator id ignores the serial 77.
  EXPECT_EQ(SensorState::from_raw(raw).device.device_id_string(), "SIM-ISAAC");
  raw.product_id = 255;
  EXPECT_EQ(SensorState::from_raw(raw).device.product_id, ProductId::Unknown);
  EXPECT_EQ(SensorState::from_raw(raw).device.device_id_string(), "Unknown");
  raw.product_id = 4;
  raw.serial_number = 5;
  EXPECT_EQ(SensorState::from_raw(raw).device.device_id_string(), "KST-70-005");
}

TEST(SdlStatusTable, WireStatusMapsForEveryByte) {
  // The wire byte and the SdlStatus value differ. Byte 2 decodes to ValidMessageParsed, whose enum
  // value is 19, and byte 14 to ParseError, enum value 9. Bytes 0, 9 to 13 and everything above 15
  // decode as Unknown.
  for (int v = 0; v < 256; ++v) {
    SdlStatus expected = SdlStatus::Unknown;
    switch (v) {
    case 1: expected = SdlStatus::MessageReadyForMcu; break;
    case 2: expected = SdlStatus::ValidMessageParsed; break;
    case 3: expected = SdlStatus::Applied; break;
    case 4: expected = SdlStatus::BadFovCenterCombo; break;
    case 5: expected = SdlStatus::InvalidParameter; break;
    case 6: expected = SdlStatus::InvalidStateTransition; break;
    case 7: expected = SdlStatus::MissingCalibration; break;
    case 8: expected = SdlStatus::UnableToCalibrate; break;
    case 14: expected = SdlStatus::ParseError; break;
    case 15: expected = SdlStatus::ApplicationError; break;
    default: break; // 0, 9..13 and above 15
    }
    EXPECT_EQ(sdl_status_from_msg_status(static_cast<std::uint8_t>(v)), expected) << v;
    // The same mapping reaches the physical readback.
    SdlStateRawV1 sdl = readback(7, 20, 450, 0, 60, 2, static_cast<std::uint8_t>(v));
    EXPECT_EQ(SdlDeviceState::from_raw(sdl).sdl_status, expected) << v;
  }
}

TEST(SdlStatusTable, ValuesAndTextsAreFixed) {
  struct Case {
    SdlStatus status;
    int value;
    std::string_view name;
    std::string_view text;
  };
  // Pending, FovFpsError, PreviousCommandPending, StreamReset and ObserverOnly have no wire byte
  // in the table above that decodes to them. Formatting with fmt prints the display text, not the
  // name.
  const Case cases[] = {
      {SdlStatus::Unknown, 0, "Unknown", "Unknown"},
      {SdlStatus::Pending, 2, "Pending", "Sending..."},
      {SdlStatus::Applied, 3, "Applied", "Applied"},
      {SdlStatus::BadFovCenterCombo, 4, "BadFovCenterCombo", "Rejected — bad FOV/center combination"},
      {SdlStatus::ParseError, 9, "ParseError", "Rejected — SDL parse error"},
      {SdlStatus::FovFpsError, 11, "FovFpsError", "FOV/FPS combination out of range"},
      {SdlStatus::PreviousCommandPending, 13, "PreviousCommandPending",
       "Busy — previous command still pending confirmation"},
      {SdlStatus::StreamReset, 17, "StreamReset", "Stream reset — confirmation invalidated"},
      {SdlStatus::ValidMessageParsed, 19, "ValidMessageParsed",
       "Not applied — valid message, requested change not applied"},
      {SdlStatus::ObserverOnly, 20, "ObserverOnly", "Unavailable — client is in observer-only mode"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.value) << c.name;
    EXPECT_EQ(name(c.status), c.name);
    EXPECT_EQ(display_text(c.status), c.text);
    EXPECT_EQ(fmt::format("{}", c.status), c.text);
  }
}

// ---------------------------------------------------------------------------
// Physical view
// ---------------------------------------------------------------------------

TEST(SensorStateConversion, AllZeroSnapshotReadsAsNothingKnown) {
  LogCapture &log = capture();
  // The snapshot is value-initialised rather than the default one, so the calibration scales are
  // zero as well.
  const SensorState s = SensorState::from_raw(SensorStateRawV1{});
  EXPECT_EQ(s.sdl.device_state, SdlState::Unknown);
  EXPECT_EQ(s.sdl.sdl_status, SdlStatus::Unknown);
  EXPECT_EQ(s.sdl.ramp_length, SdlRampLength::Unknown);
  EXPECT_EQ(s.sdl.frame_rate_fps, 0.0f);
  EXPECT_EQ(s.peaks_per_frame, 0u);
  EXPECT_EQ(s.device.product_id, ProductId::Unknown);
  EXPECT_EQ(s.device.device_id_string(), "Unknown");
  EXPECT_EQ(s.device.fpga_version(), "v0.0.0");
  for (float t : {s.health.lumis_board_temp_c, s.health.dorvan_board_temp_c, s.health.pic_temp_c,
                  s.health.soa_temp_c, s.health.adc_temp_c})
    EXPECT_EQ(t, 0.0f);
  // The FPGA temperature is code × 0.0077 − 273.15, so code 0 reads as absolute zero rather than 0
  // °C.
  EXPECT_NEAR(s.health.fpga_temp_c, -273.15f, 1e-4f);
  EXPECT_EQ(s.calibration.reflectance_poly_coeffs[2], 0.0f);
  EXPECT_FALSE(s.counters.any_drops_sticky);
  // Frame-start toggle byte 0 decodes as CW.
  EXPECT_EQ(s.dsp_header.frame_start_toggle, DspFrameStartToggle::CW);
  // Code 0 is a known value (Unknown) for both state and ramp length: no
  // complaint in the log.
  EXPECT_TRUE(log.records().empty());
}

TEST(SensorStateConversion, HealthCountersAndIdentityScaleAsDocumented) {
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  raw.error_word = 0x0123'4567'89AB'CDEFull;
  raw.hardware_health = 0xDEAD'BEEF;
  raw.power_health = 0xA5;
  // Distinct values per sensor so a swapped pair shows.
  raw.lumis_board_temp_raw = 1234;
  raw.dorvan_board_temp_raw = -400;
  raw.pic_temp_raw = 1;
  raw.soa_temp_raw = 32767;
  raw.adc_temp_raw = -32768;
  // Both figures of merit are raw / 1000, so 1234 gives 1.234 and 56 gives 0.056.
  raw.ll_fom_raw = 1234;
  raw.ll_fom_smoothed_raw = 56;
  raw.lo_power_mon = 0xBEEF;
  raw.total_frame_count = (1ull << 40) + 3;
  raw.total_ramp_count = (1ull << 50) + 7;
  raw.total_drops_count = 123'456;
  raw.mcu_cycles_counter = 0xCAFE'BABE;
  raw.serial_number = 42;
  raw.product_id = 3;
  raw.fpga_version[0] = 1;
  raw.fpga_version[1] = 2;
  raw.fpga_version[2] = 3;
  raw.mcu_version[0] = 4;
  raw.mcu_version[1] = 15;
  raw.mcu_version[2] = 255;
  raw.last_heartbeat_frame = 987'654'321'000ull;

  const SensorState s = SensorState::from_raw(raw);
  // Health words and counters pass through unscaled, the 64-bit counters beyond 2^32 included.
  EXPECT_EQ(s.health.error_word, 0x0123'4567'89AB'CDEFull);
  EXPECT_EQ(s.health.hardware_health, 0xDEAD'BEEFu);
  EXPECT_EQ(s.health.power_health, 0xA5);
  EXPECT_EQ(s.health.lumis_board_temp_c, 77.125f);
  EXPECT_EQ(s.health.dorvan_board_temp_c, -25.0f);
  EXPECT_EQ(s.health.pic_temp_c, 0.0625f);
  EXPECT_EQ(s.health.soa_temp_c, 2047.9375f);
  EXPECT_EQ(s.health.adc_temp_c, -2048.0f);
  EXPECT_NEAR(s.health.ll_fom, 1.234f, 1e-6f);
  EXPECT_NEAR(s.health.ll_fom_smoothed, 0.056f, 1e-7f);
  EXPECT_EQ(s.health.lo_power_mon, 0xBEEF);
  EXPECT_EQ(s.counters.total_frame_count, (1ull << 40) + 3);
  EXPECT_EQ(s.counters.total_ramp_count, (1ull << 50) + 7);
  EXPECT_EQ(s.counters.total_drops_count, 123'456u);
  EXPECT_EQ(s.counters.mcu_cycles_counter, 0xCAFE'BABEu);
  EXPECT_EQ(s.device.serial_number, 42u);
  EXPECT_EQ(s.device.product_id, ProductId::KestinBenchtop);
  // Product 3 gives the KST-BT prefix, and serial 42 pads to 042. Versions print as v and three
  // decimal parts.
  EXPECT_EQ(s.device.device_id_string(), "KST-BT-042");
  EXPECT_EQ(s.device.fpga_version(), "v1.2.3");
  EXPECT_EQ(s.device.mcu_version(), "v4.15.255");
  EXPECT_EQ(s.last_heartbeat_frame, 987'654'321'000ull);

  // FPGA temperature code: code x 0.0077 - 273.15.
  const std::pair<std::uint16_t, float> fpga[] = {
      {0, -273.15f}, {35'474, -0.0002f}, {40'000, 34.85f}, {65'535, 231.4695f}};
  for (const auto &[code, celsius] : fpga) {
    raw.fpga_temp_code = code;
    EXPECT_NEAR(SensorState::from_raw(raw).health.fpga_temp_c, celsius, 1e-3f) << code;
  }
  // Any non-zero sticky byte means a drop happened.
  const std::pair<std::uint8_t, bool> sticky[] = {{0, false}, {1, true}, {2, true}, {255, true}};
  for (const auto &[byte, set] : sticky) {
    raw.any_drops_sticky = byte;
    EXPECT_EQ(SensorState::from_raw(raw).counters.any_drops_sticky, set) << int{byte};
  }
}

TEST(SensorStateConversion, CalibrationScalesToPhysicalUnits) {
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  raw.encoder_azimuth_offset = -1234;
  // Mirror bias and offset are raw / 1e6, the datum deltas are millimetres / 1000, and the chirp
  // bandwidth is MHz × 1e6. The eccentricity coefficients are floats copied unchanged.
  raw.mirror_bias_raw = -1500;
  raw.mirror_offset_raw = 250;
  raw.chirp_bandwidth_mhz = 6000;
  raw.datum_delta_x_mm = -5;
  raw.datum_delta_y_mm = 127;
  raw.datum_delta_z_mm = -128;
  const float ecc[6] = {1.5f, -2.25f, 1e-7f, 0.0f, -3e5f, 7.0f};
  for (std::size_t i = 0; i < 6; ++i) raw.encoder_eccentricity_coeffs[i] = ecc[i];
  const std::int16_t poly[4] = {-1000, 500, 1000, 2};
  for (std::size_t i = 0; i < 4; ++i) raw.reflectance_poly_raw[i] = poly[i];
  // Polynomial coefficients and channel scales are raw / 1000 with the sign kept, including 0 and
  // both int16 extremes.
  const std::int16_t scales[7] = {1000, 999, 1001, 0, -1, 32767, -32768};
  for (std::size_t i = 0; i < 7; ++i) raw.reflectance_channel_scales_raw[i] = scales[i];

  const CalibrationState c = SensorState::from_raw(raw).calibration;
  EXPECT_EQ(c.encoder_azimuth_offset, -1234);
  EXPECT_NEAR(c.doppler_calibration_mirror_bias, -0.0015f, 1e-9f);
  EXPECT_NEAR(c.doppler_calibration_mirror_offset, 0.00025f, 1e-9f);
  EXPECT_EQ(c.chirp_bandwidth_hz, 6e9f);
  EXPECT_NEAR(c.datum_delta_x_m, -0.005f, 1e-7f);
  EXPECT_NEAR(c.datum_delta_y_m, 0.127f, 1e-7f);
  EXPECT_NEAR(c.datum_delta_z_m, -0.128f, 1e-7f);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(c.encoder_eccentricity_coeffs[i], ecc[i]) << i;
  const float poly_out[4] = {-1.0f, 0.5f, 1.0f, 0.002f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(c.reflectance_poly_coeffs[i], poly_out[i], 1e-7f) << i;
  const float scales_out[7] = {1.0f, 0.999f, 1.001f, 0.0f, -0.001f, 32.767f, -32.768f};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(c.reflectance_channel_scales[i], scales_out[i], 1e-5f) << i;

  raw.chirp_bandwidth_mhz = 65535;
  // Near 6.55e10, adjacent floats are 4096 apart, so the tolerance allows for float rounding of
  // 65535 × 1e6.
  EXPECT_NEAR(SensorState::from_raw(raw).calibration.chirp_bandwidth_hz, 65.535e9f, 1e4f);
}

// The DSP timestamp is unsigned seconds and nanoseconds, while the physical header holds signed
// fields. Values that do not fit are saturated rather than wrapped.
TEST(SensorStateConversion, DspHeaderSaturatesCorruptTimestamps) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::int64_t seconds_out;
    std::int32_t nanos_out;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Nanoseconds above 999999999 clamp to it, and seconds past the int64 maximum, from 2^63 up,
  // saturate to that maximum.
  const Case cases[] = {
      {1'700'000'000, 123'456'789, 1'700'000'000, 123'456'789},
      {5, 999'999'999, 5, 999'999'999},
      {5, 1'000'000'000, 5, 999'999'999},
      {5, 4'294'967'295u, 5, 999'999'999},
      {1ull << 63, 0, kMax, 0},
      {std::numeric_limits<std::uint64_t>::max(), 7, kMax, 7},
  };
  for (const auto &c : cases) {
    SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
    raw.dsp_timestamp = Timestamp(c.seconds, c.nanos);
    const DspHeaderState d = SensorState::from_raw(raw).dsp_header;
    EXPECT_EQ(d.timestamp_seconds, c.seconds_out) << c.seconds << "." << c.nanos;
    EXPECT_EQ(d.timestamp_nanoseconds, c.nanos_out) << c.seconds << "." << c.nanos;
  }
  // Only 1 marks a counter-clockwise start.
  const std::pair<std::uint8_t, DspFrameStartToggle> toggles[] = {{0, DspFrameStartToggle::CW},
                                                                  {1, DspFrameStartToggle::CCW},
                                                                  {2, DspFrameStartToggle::CW},
                                                                  {255, DspFrameStartToggle::CW}};
  for (const auto &[byte, toggle] : toggles) {
    SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
    raw.frame_start_toggle = byte;
    EXPECT_EQ(SensorState::from_raw(raw).dsp_header.frame_start_toggle, toggle) << int{byte};
  }
}

TEST(SensorStateConversion, ReadbackScalesAndStaticLineReadsAsLineRate) {
  struct Case {
    std::uint8_t frame_rate_code;
    std::uint16_t hfov_decideg;
    std::int16_t center_decideg;
    std::uint8_t bandwidth_code;
    float fps;
    float hfov;
    float center;
    float ghz;
  };
  // Frame rate is code / 2 fps, HFOV and centre are decidegrees / 10, and bandwidth is code / 10
  // GHz. For example, 25 gives 12.5 fps, 453 gives 45.3°, -123 gives -12.3° and 5 gives 0.5 GHz.
  const Case cases[] = {
      {20, 450, 0, 60, 10.0f, 45.0f, 0.0f, 6.0f},
      {25, 453, -123, 5, 12.5f, 45.3f, -12.3f, 0.5f},
      {255, 65'535, -32'768, 255, 127.5f, 6553.5f, -3276.8f, 25.5f},
      // The static line: frame-rate code 170 with HFOV 0 is the line rate.
      {170, 0, 15, 40, 900.0f, 0.0f, 1.5f, 4.0f},
      // Code 170 with a swept HFOV is an ordinary 85 fps.
      {170, 1, 0, 60, 85.0f, 0.1f, 0.0f, 6.0f},
      // HFOV 0 without the sentinel keeps the coded rate.
      {20, 0, 0, 60, 10.0f, 0.0f, 0.0f, 6.0f},
  };
  for (const auto &c : cases) {
    const SdlDeviceState s = SdlDeviceState::from_raw(
        readback(7, c.frame_rate_code, c.hfov_decideg, c.center_decideg, c.bandwidth_code, 1));
    // State 7 and ramp-length code 1 decode as PointCloud and V8_192us.
    EXPECT_EQ(s.device_state, SdlState::PointCloud);
    EXPECT_EQ(s.ramp_length, SdlRampLength::V8_192us);
    EXPECT_FLOAT_EQ(s.frame_rate_fps, c.fps) << int{c.frame_rate_code} << "/" << c.hfov_decideg;
    EXPECT_FLOAT_EQ(s.hfov_deg, c.hfov) << c.hfov_decideg;
    EXPECT_FLOAT_EQ(s.hfov_center_deg, c.center) << c.center_decideg;
    EXPECT_FLOAT_EQ(s.ramp_bandwidth_ghz, c.ghz) << int{c.bandwidth_code};
  }
}

TEST(SensorStateConversion, UnknownStateOrRampLengthCodeLogsOnce) {
  struct Case {
    std::uint8_t state;
    std::uint8_t ramp_length;
    SdlState state_out;
    SdlRampLength ramp_out;
    std::vector<std::string> lines;
  };
  // State 15 decodes but 16 and above do not, and ramp-length code 3 does not either. With both
  // codes unknown, the state error is logged before the ramp-length error.
  const Case cases[] = {
      {15, 2, SdlState::FirmwareUpdate, SdlRampLength::V16_384us, {}},
      {16, 2, SdlState::Unknown, SdlRampLength::V16_384us, {"Failed to parse SdlState from raw value: 16"}},
      {255, 1, SdlState::Unknown, SdlRampLength::V8_192us, {"Failed to parse SdlState from raw value: 255"}},
      {7,
       3,
       SdlState::PointCloud,
       SdlRampLength::Unknown,
       {"Failed to parse SdlRampLength from raw value: 3"}},
      {200,
       200,
       SdlState::Unknown,
       SdlRampLength::Unknown,
       {"Failed to parse SdlState from raw value: 200", "Failed to parse SdlRampLength from raw value: 200"}},
  };
  for (const auto &c : cases) {
    LogCapture &log = capture();
    const SensorState s =
        SensorState::from_raw(with_readback(readback(c.state, 20, 450, 0, 60, c.ramp_length)));
    EXPECT_EQ(s.sdl.device_state, c.state_out) << int{c.state};
    EXPECT_EQ(s.sdl.ramp_length, c.ramp_out) << int{c.ramp_length};
    // The rest of the readback still converts.
    EXPECT_EQ(s.sdl.frame_rate_fps, 10.0f);
    const auto records = log.records();
    // Each unknown code gives exactly one Error record, so a different count means a missing or
    // repeated message.
    ASSERT_EQ(records.size(), c.lines.size()) << int{c.state} << "/" << int{c.ramp_length};
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, Level::Error);
      EXPECT_EQ(records[i].target, kLogTarget);
      EXPECT_EQ(records[i].message, c.lines[i]);
    }
  }
}

TEST(SensorStateConversion, PeaksPerFrameFollowsTheQuantisedFramePeriod) {
  // Worked through the formula for code 20: 10 fps gives q = 30500 / 3050 = 10 and t = 0.1 − 0.005
  // = 0.095 s. Then 0.095 s / 524.288 µs = 181.2, floored to 181, and 181 × 32 = 5792.
  struct Case {
    std::uint8_t frame_rate_code;
    std::uint16_t hfov_decideg;
    std::uint32_t peaks;
  };
  // 32 x floor((1/q - 0.005) / 524.288 us), q = 30500 / round(30500 / f).
  const Case cases[] = {
      {0, 450, 0},       // no rate
      {0, 0, 0},         // all-zero readback
      {1, 450, 121'760}, // 0.5 fps: t = 1.995 s -> 3805 x 32
      {2, 450, 60'704},  // 1 fps: t = 0.995 s -> 1897 x 32
      {10, 450, 11'872}, // 5 fps: t = 0.195 s -> 371 x 32
      {15, 450, 7'808},  // 7.5 fps: q = 30500/4067, t = 0.128344 s -> 244 x 32
      {20, 450, 5'792},  // 10 fps: t = 0.095 s -> 181 x 32
      {25, 450, 4'576},  // 12.5 fps: t = 0.075 s -> 143 x 32
      {40, 450, 2'720},  // 20 fps: t = 0.045 s -> 85 x 32
      {60, 450, 1'728},  // 30 fps: round(1016.67) = 1017, t = 0.0283443 s -> 54 x 32
      {170, 450, 384},   // 85 fps: q = 30500/359, t = 0.0067705 s -> 12 x 32
      {255, 450, 160},   // 127.5 fps: q = 30500/239, t = 0.0028361 s -> 5 x 32
      {170, 0, 64},      // static line at 900 fps
      {20, 0, 5'792},    // HFOV 0 without the sentinel is not the static line
  };
  for (const auto &c : cases) {
    const SensorState s =
        SensorState::from_raw(with_readback(readback(7, c.frame_rate_code, c.hfov_decideg, 0, 60, 2)));
    EXPECT_EQ(s.peaks_per_frame, c.peaks) << "code " << int{c.frame_rate_code} << " hfov " << c.hfov_decideg;
  }
  // peaks_per_frame takes the rate code, the fps and the HFOV. For the static line it gives 64,
  // since the formula's 0.005 s would exceed a period of about 1.1 ms.
  EXPECT_EQ(peaks_per_frame(170, 900.0f, 0.0f), 64u);
}

TEST(SensorStateConversion, LinearizationSettlingThresholdsByBandwidth) {
  struct Case {
    std::uint8_t state;
    std::uint8_t bandwidth_code;
    std::uint16_t smoothed_milli;
    bool settling;
  };
  // The smoothed figure is stored in thousandths, so 60 means 0.06. Only state 7 can be settling.
  // There the figure must exceed its bandwidth's threshold, or be 0 because nothing has been
  // measured yet.
  const Case cases[] = {
      {7, 60, 60, true},    {7, 60, 40, false},  {7, 60, 50, false},  // 6 GHz: 0.05, equal is settled
      {7, 60, 51, true},    {7, 80, 40, false},  {7, 80, 60, true},   // 8 GHz: 0.05
      {7, 90, 60, true},    {7, 90, 50, false},                       // 9 GHz: 0.05
      {7, 20, 31, true},    {7, 20, 30, false},  {7, 40, 40, true},   // 2, 4 GHz: 0.03
      {7, 50, 100, false},  {7, 50, 126, true},                       // 5 GHz: 0.125
      {7, 100, 100, false}, {7, 5, 130, true},   {7, 30, 40, false},  // 10, 0.5, 3 GHz: 0.125
      {7, 60, 0, true},     {7, 50, 0, true},                         // no figure yet: still settling
      {6, 60, 0, false},    {6, 60, 500, false}, {8, 20, 999, false}, // not streaming
      {0, 60, 0, false},
  };
  // Rate code 20, HFOV 450 and ramp length 2 stay fixed, so only the state, the bandwidth and the
  // smoothed figure vary.
  for (const auto &c : cases) {
    SensorStateRawV1 raw = with_readback(readback(c.state, 20, 450, 0, c.bandwidth_code, 2));
    raw.ll_fom_smoothed_raw = c.smoothed_milli;
    raw.ll_fom_raw = 999; // the unsmoothed figure plays no part
    EXPECT_EQ(SensorState::from_raw(raw).is_linearization_settling(), c.settling)
        << "state " << int{c.state} << " bw " << int{c.bandwidth_code} << " fom " << c.smoothed_milli;
  }
}

TEST(SensorStateConversion, SdlDeviceStateText) {
  // The raw readback prints through its decoded form, so both texts are identical.
  const SdlStateRawV1 raw = readback(7, 20, 453, -123, 60, 2, 3);
  const std::string text =
      "SdlDeviceState { state: PointCloud, frame_rate: 10 fps, hfov: 45.3 deg, hfov_center: -12.3 "
      "deg, ramp_bandwidth: 6 GHz, ramp_length: V16_384us, sdl_status: Applied }";
  EXPECT_EQ(SdlDeviceState::from_raw(raw).to_string(), text);
  EXPECT_EQ(raw.to_string(), text);

  // Code 170 with HFOV 0 prints as 900 fps, and status byte 14 prints as ParseError.
  EXPECT_EQ(readback(6, 170, 0, 0, 5, 1, 14).to_string(),
            "SdlDeviceState { state: Idle, frame_rate: 900 fps, hfov: 0 deg, hfov_center: 0 deg, "
            "ramp_bandwidth: 0.5 "
            "GHz, ramp_length: V8_192us, sdl_status: ParseError }");
  // A default SdlDeviceState prints zeros and Unknown for every enumeration.
  EXPECT_EQ(SdlDeviceState{}.to_string(), "SdlDeviceState { state: Unknown, frame_rate: 0 fps, hfov: 0 deg, "
                                          "hfov_center: 0 deg, ramp_bandwidth: 0 GHz, ramp_length: Unknown, "
                                          "sdl_status: Unknown }");
}

// ---------------------------------------------------------------------------
// Command from snapshot
// ---------------------------------------------------------------------------

TEST(SensorStateCommand, ConfirmedReadbackRebuildsTheSameCommand) {
  // Each readback must rebuild into a command that matches_command accepts against the same
  // snapshot, across idle, streaming and other host-requestable states.
  const SdlStateRawV1 cases[] = {
      readback(7, 20, 450, 0, 60, 2),    readback(6, 25, 453, -123, 5, 1),
      readback(4, 2, 1200, 600, 100, 1), // every range at its edge
      readback(8, 40, 1, -600, 60, 2),   readback(5, 3, 999, 1, 99, 2),
  };
  for (const auto &sdl : cases) {
    const SensorStateRawV1 raw = with_readback(sdl);
    const auto command = SensorState::from_raw(raw).to_sdl_command();
    ASSERT_TRUE(command.has_value()) << sdl.to_string() << ": " << command.error().chain();
    EXPECT_TRUE(raw.matches_command(*command)) << sdl.to_string() << " -> " << command->to_string();
    EXPECT_EQ(command->msg_status(), 1); // what a host writes
  }
}

TEST(SensorStateCommand, StaticLineBuildsALinescanCommand) {
  // Rate code 170 with HFOV 0 is the static line at 900 fps. The rebuilt command keeps code 170
  // and HFOV 0 and reports itself as a linescan.
  const SensorStateRawV1 raw = with_readback(readback(7, 170, 0, 15, 40, 2));
  const SensorState s = SensorState::from_raw(raw);
  ASSERT_EQ(s.sdl.frame_rate_fps, 900.0f);
  const auto command = s.to_sdl_command();
  ASSERT_TRUE(command.has_value()) << command.error().chain();
  EXPECT_TRUE(command->is_linescan());
  // Centre 15 and bandwidth 40 pass through as stored, and status 1 comes last.
  const std::array<std::uint8_t, 9> expected = {7, 170, 0, 0, 15, 0, 40, 2, 1};
  EXPECT_EQ(command->to_bytes(), expected);
  EXPECT_TRUE(raw.matches_command(*command));
}

TEST(SensorStateCommand, UnbuildableReadbackGivesTheReason) {
  struct Case {
    SdlStateRawV1 sdl;
    std::string message;
  };
  // The half-formed check runs before the command's own validation. So an all-zero readback
  // reports HFOV 0 rather than the Unknown state, while code 170 with HFOV 0 passes it and fails
  // on state Boot. Swept scans accept 1 to 20 fps, so code 41, which is 20.5 fps, is rejected.
  const Case cases[] = {
      {readback(7, 20, 0, 0, 60, 2),
       "half-formed SDL readback: HFOV 0° without the linescan line rate (10 fps) is not a valid command"},
      {readback(7, 171, 0, 0, 60, 2),
       "half-formed SDL readback: HFOV 0° without the linescan line rate (85.5 fps) is not a valid command"},
      {readback(0, 0, 0, 0, 0, 0),
       "half-formed SDL readback: HFOV 0° without the linescan line rate (0 fps) is not a valid command"},
      // Otherwise the command's own validation speaks.
      {readback(2, 20, 450, 0, 60, 2), "req_state Boot is not a valid host-requestable state"},
      {readback(0, 20, 450, 0, 60, 2), "req_state Unknown is not a valid host-requestable state"},
      {readback(2, 170, 0, 0, 60, 2), "req_state Boot is not a valid host-requestable state"},
      {readback(7, 20, 1300, 0, 60, 2), "hfov 130 deg out of valid range [0, 120]"},
      {readback(7, 20, 450, -700, 60, 2), "hfov_center -70 deg out of valid range [-60, 60]"},
      {readback(7, 20, 450, 0, 4, 2), "ramp_bandwidth 0.4 GHz out of valid range [0.5, 10]"},
      {readback(7, 20, 450, 0, 60, 0), "ramp_length Unknown is not valid, must be V8_192us or V16_384us"},
      {readback(7, 0, 450, 0, 60, 2), "frame_rate 0 fps out of valid range [1, 20]"},
      {readback(7, 41, 450, 0, 60, 2), "frame_rate 20.5 fps out of valid range [1, 20]"},
  };
  for (const auto &c : cases) {
    const auto command = SensorState::from_raw(with_readback(c.sdl)).to_sdl_command();
    ASSERT_FALSE(command.has_value()) << c.sdl.to_string();
    // The whole error text is compared, so any change to the wording fails here.
    EXPECT_EQ(command.error().chain(), c.message);
  }
}

} // namespace
} // namespace ostrel_types
