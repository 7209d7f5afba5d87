/*
 * Checks the decoded record types and the SDL command against hand-built little-endian byte
 * images. Each record test fills a zeroed buffer at known offsets, decodes it with from_bytes and
 * checks the fields, then re-encodes with to_bytes and expects the same bytes back. The
 * enumeration test walks all 256 raw byte values through each from_raw function and the formatter.
 * Timestamp tests pin saturation and the conversion from the system clock. The SdlCommand tests
 * drive the setters and configure() from table rows, and on every failing row they require the
 * 9-byte image to be unchanged, so a rejected call never leaves a half-applied command.
 */
#include "kestin_interface_contract/interface_messages.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

namespace kic = kestin_interface_contract;
using kic::SdlCommand;
using kic::SdlMsgStatus;
using kic::SdlRampLength;
using kic::SdlState;
using Bytes = std::vector<std::uint8_t>;
using Image = std::array<std::uint8_t, SdlCommand::kWireSize>;

// NaN and infinity are fed to the range checks; the expected errors show them rejected and printed
// as "NaN" and "inf".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Overwrites bytes starting at offset; std::copy does no bounds check, so the caller must size the
// buffer so that offset plus the list length fits.
void put(Bytes &bytes, std::size_t offset, std::initializer_list<std::uint8_t> values) {
  std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// ---------------------------------------------------------------------------
// Record images
// ---------------------------------------------------------------------------

TEST(PeaksMessage, DecodesTheLittleEndianImage) {
  // 147 bytes is the whole peaks record: a 19-byte header (4 nanoseconds, 8 seconds, 2 ramp_count,
  // then type, a two-byte mirror position, group and direction) followed by eight 16-byte peak
  // entries, 19 + 8 × 16 = 147.
  Bytes bytes(147, 0);
  put(bytes, 0, {0x04, 0x03, 0x02, 0x01});                         // nanoseconds
  put(bytes, 4, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}); // seconds
  put(bytes, 12, {0xEF, 0xBE});                                    // ramp_count
  // The mirror position is signed 16-bit little-endian: 0xFE 0xFF is 0xFFFE, which reads back as
  // -2.
  put(bytes, 14, {0x01, 0xFE, 0xFF, 0x07, 0x01});                  // type, mirror -2, group, direction
  // Within a peak entry, noise sits at +0 and bin at +2; 0xFF 0x07 is 0x07FF = 2047.
  put(bytes, 19, {0x00, 0x03, 0xFF, 0x07});                        // channel 0 noise, bin
  // Entry 7 starts at 19 + 112 = 131, and its 32-bit magnitudes left, peak and right sit at +4, +8
  // and +12, so this writes from byte 135 up to the record's last byte, 146.
  put(bytes, 19 + 16 * 7 + 4, {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE});

  const auto peaks = kic::PeaksMessage::from_bytes(bytes);
  ASSERT_TRUE(peaks) << peaks.error().chain();
  EXPECT_EQ(peaks->timestamp, kic::Timestamp(0x1122334455667788, 0x01020304));
  EXPECT_EQ(+peaks->ramp_count, 0xBEEF);
  EXPECT_EQ(+peaks->ramp_type, 1);
  EXPECT_EQ(+peaks->mirror_position, -2);
  EXPECT_EQ(+peaks->elevation_group, 7);
  EXPECT_EQ(+peaks->scan_direction, 1);
  EXPECT_EQ(+peaks->peaks[0].noise, 0x0300);
  EXPECT_EQ(+peaks->peaks[0].bin, 2047);
  EXPECT_EQ(+peaks->peaks[7].mag_left, 1u);
  EXPECT_EQ(+peaks->peaks[7].mag_peak, 2u);
  EXPECT_EQ(+peaks->peaks[7].mag_right, 0xDEADBEEFu);

  // Every byte not written above stays zero, so equality here shows to_bytes puts each field back
  // at the offset it was read from and leaves the untouched bytes zero.
  const auto image = peaks->to_bytes();
  EXPECT_EQ(Bytes(image.begin(), image.end()), bytes);
}

TEST(HeartbeatMessage, DecodesFieldsAtTheirOffsets) {
  // 280 bytes: the heartbeat's own fields take bytes 0 to 132, and an embedded 147-byte peaks
  // record fills bytes 133 to 279.
  Bytes bytes(280, 0);
  put(bytes, 0, {0x39, 0x30, 0x00, 0x00});                           // serial 12345
  // Byte 4 is left zero; the two three-byte versions follow at 5 and 8.
  put(bytes, 5, {1, 5, 6, 2, 3, 4});                                 // fpga and mcu versions
  put(bytes, 11, {0x01, 0, 0, 0, 0, 0, 0, 0x80});                    // error_word
  put(bytes, 24, {0xF0, 0xFF});                                      // lumis temp -16
  // This 9-byte block is an SDL command image: state 7, frame-rate code 20, HFOV 0x01C2 = 450,
  // centre 0xFF9C = -100, bandwidth 60, ramp length 2 and msg_status 3.
  put(bytes, 42, {7, 20, 0xC2, 0x01, 0x9C, 0xFF, 60, 2, 3});         // SDL readback
  // These are signed bytes: 0xFF is -1 for x and 0x80 is -128 for z; the middle byte is not
  // checked.
  put(bytes, 59, {0xFF, 0x02, 0x80});                                // datum deltas
  // Six floats start at 62, so index 5 lies at 62 + 20; 0x3FC00000 is the IEEE-754 bit pattern of
  // 1.5.
  put(bytes, 62 + 4 * 5, {0x00, 0x00, 0xC0, 0x3F});                  // last eccentricity coeff 1.5f
  // Seven signed 16-bit scales start at 94, so index 6 is at 106; 0xFC18 is -1000.
  put(bytes, 94 + 2 * 6, {0x18, 0xFC});                              // last channel scale -1000
  put(bytes, 116, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}); // total_ramp_count 2^32
  put(bytes, 128, {0x01, 0x78, 0x56, 0x34, 0x12});                   // sticky, mcu cycles
  // ramp_count lies 12 bytes into the embedded record, after its nanoseconds and seconds.
  put(bytes, 133 + 12, {0x1F, 0x00});                                // embedded ramp_count 31
  // Byte 279 is the high byte of entry 7's little-endian mag_right, so it reads back as
  // 0xAB000000.
  put(bytes, 279, {0xAB});                                           // last byte of the last peak

  const auto heartbeat = kic::HeartbeatMessage::from_bytes(bytes);
  ASSERT_TRUE(heartbeat) << heartbeat.error().chain();
  EXPECT_EQ(+heartbeat->serial_number, 12345u);
  EXPECT_EQ(heartbeat->fpga_version, (std::array<std::uint8_t, 3>{1, 5, 6}));
  EXPECT_EQ(heartbeat->mcu_version, (std::array<std::uint8_t, 3>{2, 3, 4}));
  EXPECT_EQ(+heartbeat->error_word, 0x8000000000000001u);
  EXPECT_EQ(+heartbeat->lumis_board_temp_raw, -16);
  EXPECT_EQ(+heartbeat->sdl_state, 7);
  EXPECT_EQ(+heartbeat->hfov_center_decideg, -100);
  EXPECT_EQ(+heartbeat->msg_status, 3);
  EXPECT_EQ(+heartbeat->datum_delta_x_mm, -1);
  EXPECT_EQ(+heartbeat->datum_delta_z_mm, -128);
  EXPECT_EQ(+heartbeat->encoder_eccentricity_coeffs[5], 1.5f);
  EXPECT_EQ(+heartbeat->reflectance_channel_scales_raw[6], -1000);
  EXPECT_EQ(+heartbeat->total_ramp_count, 0x100000000u);
  EXPECT_EQ(+heartbeat->any_drops_sticky, 1);
  EXPECT_EQ(+heartbeat->mcu_cycles_counter, 0x12345678u);
  EXPECT_EQ(+heartbeat->embedded_peaks.ramp_count, 31);
  EXPECT_EQ(+heartbeat->embedded_peaks.peaks[7].mag_right, 0xAB000000u);

  // sdl_readback() must rebuild exactly the nine bytes at offset 42, which ties the heartbeat's
  // readback fields to SdlCommand's wire layout.
  const auto readback = heartbeat->sdl_readback().to_bytes();
  EXPECT_EQ(Bytes(readback.begin(), readback.end()), Bytes(bytes.begin() + 42, bytes.begin() + 51));

  const auto image = heartbeat->to_bytes();
  EXPECT_EQ(Bytes(image.begin(), image.end()), bytes);
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// Names are part of the contract: they appear in logs, messages and the
// Python classes, so every one is pinned here.
TEST(RegisterEnumerations, NameEveryAssignedValueAndRejectTheRest) {
  const std::vector<std::string_view> states{
      "Unknown",     "ErrorFault",  "Boot",        "Initialization",   "Standby",  "WarmUp",
      "Idle",        "PointCloud",  "CoolDown",    "DebugCalibration", "Reserved", "ReservedV11",
      "ReservedV12", "ReservedV13", "ReservedV14", "FirmwareUpdate"};
  const std::vector<std::pair<int, std::string_view>> statuses{{0, "UnknownStateInitialStateAfterReset"},
                                                               {1, "MessageReadyForMCU"},
                                                               {2, "ValidSDLMessageParsed"},
                                                               {3, "SDLSuccessfullyApplied"},
                                                               {4, "BadFOVCenterCombo"},
                                                               {5, "InvalidParameterSupplied"},
                                                               {6, "InvalidStateTransitionRequested"},
                                                               {7, "MissingCalibration"},
                                                               {8, "UnableToCalibrate"},
                                                               {14, "OtherSDLParsingError"},
                                                               {15, "OtherSDLApplicationError"}};

  // Every possible byte is tried, so both the named values and the gaps between them (9 to 13 for
  // msg_status, 16 and up for state) are pinned.
  for (int raw = 0; raw < 256; ++raw) {
    SCOPED_TRACE(fmt::format("raw {}", raw));
    const auto byte = static_cast<std::uint8_t>(raw);

    const auto state = kic::sdl_state_from_raw(byte);
    ASSERT_EQ(state.has_value(), raw < 16);
    if (state) {
      // The state names are listed in code order, so the raw byte indexes them directly.
      EXPECT_EQ(fmt::format("{}", *state), states[byte]);
    }

    const auto status = kic::sdl_msg_status_from_raw(byte);
    const auto named =
        std::find_if(statuses.begin(), statuses.end(), [&](const auto &s) { return s.first == raw; });
    ASSERT_EQ(status.has_value(), named != statuses.end());
    if (status) {
      EXPECT_EQ(fmt::format("{}", *status), named->second);
    }

    // Ramp length has codes 0 to 2 and the frame start toggle has 0 and 1; any higher byte yields
    // no value.
    EXPECT_EQ(kic::sdl_ramp_length_from_raw(byte).has_value(), raw < 3);
    EXPECT_EQ(kic::dsp_frame_start_toggle_from_raw(byte).has_value(), raw < 2);
  }

  EXPECT_EQ(
      fmt::format("{} {} {}", SdlRampLength::Unknown, SdlRampLength::V8_192us, SdlRampLength::V16_384us),
      "Unknown V8_192us V16_384us");
  // display_text gives the physical duration for display, while the formatter prints the
  // enumerator name.
  EXPECT_EQ(kic::display_text(SdlRampLength::Unknown), "Unknown");
  EXPECT_EQ(kic::display_text(SdlRampLength::V8_192us), "8.192 μs");
  EXPECT_EQ(kic::display_text(SdlRampLength::V16_384us), "16.384 μs");
  EXPECT_EQ(fmt::format("{} {}", kic::DspFrameStartToggle::CW, kic::DspFrameStartToggle::CCW), "CW CCW");
  // A value smuggled in by a cast has no name and prints as its number.
  EXPECT_EQ(fmt::format("{}", static_cast<SdlState>(16)), "16");
  // 10 falls in msg_status's gap between 8 and 14, so it also prints as a bare number.
  EXPECT_EQ(fmt::format("{}", static_cast<SdlMsgStatus>(10)), "10");
}

// ---------------------------------------------------------------------------
// Timestamp
// ---------------------------------------------------------------------------

TEST(Timestamp, SaturatesOutOfRangeFields) {
  // 2^63 is one past the largest int64, the first seconds value that the signed seconds() result
  // cannot hold.
  constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    std::int64_t want_seconds;
    std::uint32_t want_nanoseconds;
  };
  // Each row gives the raw seconds and nanoseconds, then the clamped pair expected: seconds above
  // INT64_MAX clamp to it, and nanoseconds above 999,999,999 clamp to that.
  const Case cases[] = {
      {0, 0, 0, 0},
      {kTwoTo63 - 1, 999'999'999, kMax, 999'999'999},
      {kTwoTo63, 1'000'000'000, kMax, 999'999'999},
      {std::numeric_limits<std::uint64_t>::max(), 1'500'000'000, kMax, 999'999'999},
      {1'700'000'000, std::numeric_limits<std::uint32_t>::max(), 1'700'000'000, 999'999'999},
  };
  for (const Case &c : cases) {
    // The constructor keeps the raw fields; clamping happens only in the seconds() and
    // nanoseconds() accessors, as the raw_ checks below show.
    const kic::Timestamp stamp(c.seconds, c.nanoseconds);
    EXPECT_EQ(stamp.seconds(), c.want_seconds) << c.seconds;
    EXPECT_EQ(stamp.nanoseconds(), c.want_nanoseconds) << c.nanoseconds;
    // The stored image is never altered by reading it.
    EXPECT_EQ(stamp.raw_seconds(), c.seconds);
    EXPECT_EQ(stamp.raw_nanoseconds(), c.nanoseconds);
  }
}

TEST(Timestamp, FromSystemTimeSplitsTheOffsetAndClampsTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point time;
    kic::Timestamp want;
  };
  // Any time before the epoch, even by 1 ns, becomes (0, 0) rather than a negative value or a
  // borrowed second.
  const Case cases[] = {
      {epoch + seconds(1'700'000'000) + nanoseconds(123'456'789), kic::Timestamp(1'700'000'000, 123'456'789)},
      {epoch + nanoseconds(999'999'999), kic::Timestamp(0, 999'999'999)},
      {epoch, kic::Timestamp(0, 0)},
      {epoch - nanoseconds(1), kic::Timestamp(0, 0)},
      {epoch - milliseconds(1500), kic::Timestamp(0, 0)},
  };
  for (const Case &c : cases) {
    kic::Timestamp stamp(77, 77); // every field is overwritten, even for a time before the epoch
    stamp.set_from_systemtime(c.time);
    EXPECT_EQ(stamp, c.want) << c.time.time_since_epoch().count();
    // The static factory must agree with the member setter on every row.
    EXPECT_EQ(kic::Timestamp::from_systemtime(c.time), c.want);
  }
}

// ---------------------------------------------------------------------------
// SdlCommand
// ---------------------------------------------------------------------------

Image image_of(const SdlCommand &command) { return command.to_bytes(); }

// Dereferences without a check, so only images that from_bytes accepts may be passed in.
SdlCommand from_image(const Image &image) { return *SdlCommand::from_bytes(image); }

// A linescan command with centre 0 and 6 GHz bandwidth; its image has state 7, frame-rate byte 170
// and HFOV 0.
SdlCommand linescan_command() {
  return *SdlCommand::linescan(SdlState::PointCloud, SdlRampLength::V16_384us, 0, 6);
}

TEST(SdlCommand, DefaultsToThePowerOnCommand) {
  // The default image decodes as: Unknown state, frame-rate code 20 at two codes per fps = 10 fps,
  // HFOV 450 tenths = 45°, centre 0, bandwidth 60 tenths = 6 GHz, ramp length 2 (16.384 μs) and
  // msg_status 1 (MessageReadyForMCU).
  EXPECT_EQ(image_of(SdlCommand{}), (Image{0, 20, 0xC2, 0x01, 0x00, 0x00, 60, 2, 1}));
  EXPECT_EQ(SdlCommand{}.req_state(), SdlState::Unknown);
  EXPECT_FALSE(SdlCommand{}.is_linescan());
}

// from_bytes takes any state byte, but req_state() returns nullopt above 15, since only codes 0 to
// 15 have SdlState names.
TEST(SdlCommand, ReqStateIsNoneForBytesAboveFifteen) {
  for (const std::uint8_t raw : {std::uint8_t{16}, std::uint8_t{255}}) {
    EXPECT_EQ(from_image({raw, 20, 0xC2, 0x01, 0, 0, 60, 2, 1}).req_state(), std::nullopt);
  }
  EXPECT_EQ(from_image({15, 20, 0xC2, 0x01, 0, 0, 60, 2, 1}).req_state(), SdlState::FirmwareUpdate);
}

enum class Field { State, FrameRate, Hfov, HfovCenter, Bandwidth };

// Reads a field's stored integer code for comparison; the trailing -1 is reached only for a Field
// value outside the enumeration.
int field_value(const SdlCommand &command, Field field) {
  switch (field) {
  case Field::State: return command.req_state_code();
  case Field::FrameRate: return command.req_frame_rate();
  case Field::Hfov: return command.req_hfov();
  case Field::HfovCenter: return command.req_hfov_center();
  case Field::Bandwidth: return command.req_ramp_bandwidth();
  }
  return -1;
}

// One row per setter call: error holds the expected outermost message, and on success field and
// stored give the code the setter must leave.
struct SetterCase {
  std::string label;
  SdlCommand start;
  std::function<ostrel_support::Status(SdlCommand &)> call;
  std::string error; // empty: the call succeeds
  Field field = Field::State;
  int stored = 0; // the field's code after a successful call
};

// Codes follow fixed scales: centre and HFOV are in tenths of a degree (12.34° → 123.4 → 123),
// frame rate is in half frames per second (1.25 fps → 2.5 → 3, rounding half away from zero), and
// bandwidth is in tenths of a GHz (0.5 → 5).
std::vector<SetterCase> setter_cases() {
  const SdlCommand swept;
  const SdlCommand line = linescan_command();
  const auto center = [](float deg) { return [deg](SdlCommand &c) { return c.set_hfov_center_deg(deg); }; };
  const auto rate = [](float fps) { return [fps](SdlCommand &c) { return c.set_frame_rate_fps(fps); }; };
  const auto hfov = [](float deg) { return [deg](SdlCommand &c) { return c.set_hfov_deg(deg); }; };
  const auto bandwidth = [](float ghz) {
    return [ghz](SdlCommand &c) { return c.set_ramp_bandwidth_ghz(ghz); };
  };
  const auto state = [](SdlState s) { return [s](SdlCommand &c) { return c.set_req_state(s); }; };
  // The shared tail of the two mode-change errors; each row's prefix supplies "would enter" or
  // "would leave".
  const std::string leave_or_enter = " linescan mode (HFOV = 0°); HFOV and the frame-rate sentinel must "
                                     "change together — use configure() to "
                                     "switch modes";

  // HFOV 0 means linescan. In swept mode any HFOV that quantises to 0 is refused, such as 0.04° →
  // 0.4 → 0; in linescan any nonzero HFOV is refused, and set_frame_rate_fps is refused outright.
  return {
      {"center -60", swept, center(-60.0f), "", Field::HfovCenter, -600},
      {"center 60", swept, center(60.0f), "", Field::HfovCenter, 600},
      {"center 12.34", swept, center(12.34f), "", Field::HfovCenter, 123},
      {"center 60.01", swept, center(60.01f), "hfov_center 60.01 deg out of valid range [-60, 60]"},
      {"center -60.01", swept, center(-60.01f), "hfov_center -60.01 deg out of valid range [-60, 60]"},
      {"center NaN", swept, center(kNaN), "hfov_center NaN deg out of valid range [-60, 60]"},

      {"rate 20", swept, rate(20.0f), "", Field::FrameRate, 40},
      {"rate 1", swept, rate(1.0f), "", Field::FrameRate, 2},
      {"rate 1.25 rounds half away from zero", swept, rate(1.25f), "", Field::FrameRate, 3},
      {"rate 19.75", swept, rate(19.75f), "", Field::FrameRate, 40},
      {"rate 0.5", swept, rate(0.5f), "frame_rate 0.5 fps out of valid range [1, 20]"},
      {"rate 20.01", swept, rate(20.01f), "frame_rate 20.01 fps out of valid range [1, 20]"},
      {"rate NaN", swept, rate(kNaN), "frame_rate NaN fps out of valid range [1, 20]"},
      {"rate inf", swept, rate(kInf), "frame_rate inf fps out of valid range [1, 20]"},
      {"rate in linescan", line, rate(10.0f),
       "set_frame_rate_fps(10) is invalid in linescan mode (HFOV = 0°): the line rate is firmware-fixed at "
       "900 fps "
       "— use configure() to leave linescan"},

      {"hfov 120", swept, hfov(120.0f), "", Field::Hfov, 1200},
      {"hfov 30", swept, hfov(30.0f), "", Field::Hfov, 300},
      {"hfov 0 in linescan", line, hfov(0.0f), "", Field::Hfov, 0},
      {"hfov 120.01", swept, hfov(120.01f), "hfov 120.01 deg out of valid range [0, 120]"},
      {"hfov -1", swept, hfov(-1.0f), "hfov -1 deg out of valid range [0, 120]"},
      {"hfov NaN", line, hfov(kNaN), "hfov NaN deg out of valid range [0, 120]"},
      {"hfov 0 in swept", swept, hfov(0.0f), "set_hfov_deg(0) would enter" + leave_or_enter},
      {"hfov rounding to 0 in swept", swept, hfov(0.04f), "set_hfov_deg(0.04) would enter" + leave_or_enter},
      {"hfov 30 in linescan", line, hfov(30.0f), "set_hfov_deg(30) would leave" + leave_or_enter},

      {"bandwidth 0.5", swept, bandwidth(0.5f), "", Field::Bandwidth, 5},
      {"bandwidth 10", swept, bandwidth(10.0f), "", Field::Bandwidth, 100},
      {"bandwidth 0.49", swept, bandwidth(0.49f), "ramp_bandwidth 0.49 GHz out of valid range [0.5, 10]"},
      {"bandwidth 10.01", swept, bandwidth(10.01f), "ramp_bandwidth 10.01 GHz out of valid range [0.5, 10]"},
      {"bandwidth NaN", swept, bandwidth(kNaN), "ramp_bandwidth NaN GHz out of valid range [0.5, 10]"},

      {"state Standby", swept, state(SdlState::Standby), "", Field::State, 4},
      {"state CoolDown", swept, state(SdlState::CoolDown), "", Field::State, 8},
      {"state Initialization", swept, state(SdlState::Initialization),
       "req_state Initialization is not a valid host-requestable state"},
      {"state DebugCalibration", swept, state(SdlState::DebugCalibration),
       "req_state DebugCalibration is not a valid host-requestable state"},
      {"state Unknown", swept, state(SdlState::Unknown),
       "req_state Unknown is not a valid host-requestable state"},
      {"state 200", swept, state(static_cast<SdlState>(200)),
       "req_state 200 is not a valid host-requestable state"},
  };
}

// A failed call must leave the whole 9-byte image equal to its start, which is checked by
// comparing to_bytes of both.
TEST(SdlCommand, SettersValidateQuantiseAndNeverHalfApply) {
  for (SetterCase &c : setter_cases()) {
    SCOPED_TRACE(c.label);
    // Each row works on a copy of its start command, so the calls never affect one another.
    SdlCommand command = c.start;
    const auto result = c.call(command);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(field_value(command, c.field), c.stored);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().outermost(), c.error);
      EXPECT_EQ(image_of(command), image_of(c.start));
    }
  }
}

// One configure() call: the requested state, ramp length, fps, hfov, centre and ghz, and either an
// expected error or the full 9-byte image expected after success.
struct ConfigureCase {
  std::string label;
  SdlCommand start;
  SdlState state;
  SdlRampLength ramp;
  float fps, hfov, center, ghz;
  std::string error; // empty: succeeds with `after`
  Image after{};
};

// In the "every field" row, Idle is 6, 12.5 fps → 25, 30° → 300 = 0x012C, -12.3° → -123 = 0xFF85,
// 0.5 GHz → 5 and V8_192us → 1. The linescan rows show that an HFOV rounding to 0 skips the
// frame-rate check entirely, even for NaN, and writes the sentinel 170.
TEST(SdlCommand, ConfigureChecksEverythingInOrderBeforeWriting) {
  const SdlCommand swept;
  const SdlCommand line = linescan_command();
  // `applied` carries msg_status 3 and `undefined_status` carries 10. configure() checks the
  // command's current msg_status and refuses both, naming MessageReadyForMCU as the allowed value;
  // the failing rows rely on this.
  const SdlCommand applied = from_image({7, 20, 0xC2, 0x01, 0, 0, 60, 2, 3});
  const SdlCommand undefined_status = from_image({7, 20, 0xC2, 0x01, 0, 0, 60, 2, 10});
  constexpr auto kPc = SdlState::PointCloud;
  constexpr auto kL16 = SdlRampLength::V16_384us;
  constexpr auto kL8 = SdlRampLength::V8_192us;
  constexpr auto kUnk = SdlRampLength::Unknown;
  constexpr auto kBoot = SdlState::Boot;

  // clang-format off
  const ConfigureCase cases[] = {
      {"linescan ignores the frame rate", swept, kPc, kL16, 25, 0, 0, 6, "", {7, 170, 0, 0, 0, 0, 60, 2, 1}},
      {"linescan ignores even NaN", swept, kPc, kL16, kNaN, 0.04f, 0, 6, "", {7, 170, 0, 0, 0, 0, 60, 2, 1}},
      {"swept checks the frame rate", swept, kPc, kL16, 25, 60, 0, 6, "frame_rate 25 fps out of valid range [1, 20]"},
      {"swept with a NaN frame rate", swept, kPc, kL16, kNaN, 60, 0, 6, "frame_rate NaN fps out of valid range [1, 20]"},
      {"every field", swept, SdlState::Idle, kL8, 12.5f, 30, -12.3f, 0.5f, "", {6, 25, 0x2C, 0x01, 0x85, 0xFF, 5, 1, 1}},
      {"linescan back to swept", line, SdlState::Standby, kL16, 10, 45, 0, 6, "", {4, 20, 0xC2, 0x01, 0, 0, 60, 2, 1}},

      // First failure wins, in the order hfov, centre, bandwidth, ramp
      // length, msg_status, state, frame rate.
      {"hfov first", applied, kBoot, kUnk, 0, 200, 99, 99, "hfov 200 deg out of valid range [0, 120]"},
      {"then centre", applied, kBoot, kUnk, 0, 45, 99, 99, "hfov_center 99 deg out of valid range [-60, 60]"},
      {"then bandwidth", applied, kBoot, kUnk, 0, 45, 0, 99, "ramp_bandwidth 99 GHz out of valid range [0.5, 10]"},
      {"then ramp length", applied, kBoot, kUnk, 0, 45, 0, 6, "ramp_length Unknown is not valid, must be V8_192us or V16_384us"},
      {"then msg_status", applied, kBoot, kL16, 0, 45, 0, 6, "msg_status SDLSuccessfullyApplied is not a valid host-writable value, must be MessageReadyForMCU"},
      {"undefined msg_status", undefined_status, kBoot, kL16, 0, 45, 0, 6, "msg_status 10 is not a recognized value"},
      {"then state", swept, kBoot, kL16, 0, 45, 0, 6, "req_state Boot is not a valid host-requestable state"},
      {"then frame rate", swept, kPc, kL16, 0, 45, 0, 6, "frame_rate 0 fps out of valid range [1, 20]"},
      {"ramp length outside the enumeration", swept, kPc, static_cast<SdlRampLength>(3), 10, 45, 0, 6, "ramp_length 3 is not valid, must be V8_192us or V16_384us"},
  };
  // clang-format on
  for (const ConfigureCase &c : cases) {
    SCOPED_TRACE(c.label);
    SdlCommand command = c.start;
    // Arguments go state, ramp, fps, hfov, centre, ghz, in the same order as the row fields.
    const auto result = command.configure(c.state, c.ramp, c.fps, c.hfov, c.center, c.ghz);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(image_of(command), c.after);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().outermost(), c.error);
      EXPECT_EQ(image_of(command), image_of(c.start));
    }
  }
}

TEST(SdlCommand, LinescanBuildsALinescanCommandOrFails) {
  // Centre -10° → -100 = 0xFF9C, 2 GHz → 20 and V8_192us → 1; the frame-rate byte is the linescan
  // sentinel 170.
  const auto command = SdlCommand::linescan(SdlState::PointCloud, SdlRampLength::V8_192us, -10.0f, 2.0f);
  ASSERT_TRUE(command) << command.error().chain();
  EXPECT_EQ(image_of(*command), (Image{7, 170, 0, 0, 0x9C, 0xFF, 20, 1, 1}));
  EXPECT_TRUE(command->is_linescan());

  // The centre is range-checked as in the setter, so 61° yields no command.
  const auto off_centre = SdlCommand::linescan(SdlState::PointCloud, SdlRampLength::V16_384us, 61.0f, 6.0f);
  ASSERT_FALSE(off_centre);
  EXPECT_EQ(off_centre.error().outermost(), "hfov_center 61 deg out of valid range [-60, 60]");
}

TEST(SdlCommand, DisplaysPhysicalValuesAndNames) {
  SdlCommand configured;
  // 30.5° is stored as 305, which the display shows back as 30.5 deg.
  ASSERT_TRUE(configured.configure(SdlState::Idle, SdlRampLength::V8_192us, 12.5f, 30.5f, -12.3f, 0.5f));

  // Physical values are the codes divided by their scales: frame rate 3 → 1.5 fps, HFOV 1 → 0.1
  // deg, centre 0xFFFF = -1 → -0.1 deg and bandwidth 255 → 25.5 GHz.
  const std::vector<std::pair<SdlCommand, std::string>> cases{
      {SdlCommand{},
       "SdlCommand { req_state: Unknown, req_frame_rate: 10 fps, req_hfov: 45 deg, req_hfov_center: 0 deg, "
       "req_ramp_bandwidth: 6 GHz, req_ramp_length: 16.384 μs, msg_status: MessageReadyForMCU }"},
      {configured,
       "SdlCommand { req_state: Idle, req_frame_rate: 12.5 fps, req_hfov: 30.5 deg, req_hfov_center: -12.3 "
       "deg, "
       "req_ramp_bandwidth: 0.5 GHz, req_ramp_length: 8.192 μs, msg_status: MessageReadyForMCU }"},
      // The frame-rate byte of a linescan command is a sentinel; the line rate is shown.
      {linescan_command(),
       "SdlCommand { req_state: PointCloud, req_frame_rate: 900 fps, req_hfov: 0 deg, req_hfov_center: 0 "
       "deg, "
       "req_ramp_bandwidth: 6 GHz, req_ramp_length: 16.384 μs, msg_status: MessageReadyForMCU }"},
      // Codes without a name print as numbers.
      {from_image({16, 3, 0x01, 0x00, 0xFF, 0xFF, 255, 3, 10}),
       "SdlCommand { req_state: 16, req_frame_rate: 1.5 fps, req_hfov: 0.1 deg, req_hfov_center: -0.1 deg, "
       "req_ramp_bandwidth: 25.5 GHz, req_ramp_length: 3, msg_status: 10 }"},
  };
  // to_string and the fmt formatter must produce the same text.
  for (const auto &[command, text] : cases) {
    EXPECT_EQ(command.to_string(), text);
    EXPECT_EQ(fmt::format("{}", command), text);
  }
}

} // namespace
