/*
 * Tests how OstrelFrame values are built, edited and printed. Frames come from synthetic
 * (simulator or Unknown identity, checked timestamp), stateless (points plus provenance, timestamp
 * clamped), the default constructor, or a FrameParts bundle. with_sdl and with_points return new
 * frames and leave the source as it was. sensor_state and host_state give values only for
 * state-carrying frames, so many tests first fix the state kind. The helpers below share one
 * three-point list with two valid points and one nine-byte PointCloud command image.
 */
#include "ostrel_types/frame.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel_types {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;
using kestin_interface_contract::Timestamp;
namespace {

// Validity depends on drop_reason alone; only reason 1 counts as valid, as
// ValidPointsAreExactlyDropReasonOne shows. Distinct ranges let tests tell points apart after a
// copy.
PointDataV1 point(std::uint8_t drop_reason, float range = 1.0f) {
  PointDataV1 p;
  p.range_m = range;
  p.drop_reason = drop_reason;
  return p;
}

// Three points, two of them valid.
std::vector<PointDataV1> three_points() { return {point(1, 1.0f), point(2, 2.0f), point(1, 3.0f)}; }

// Frame index 42 and time 1'700'000'000 s plus 500'000'000 ns are the values later expectations
// check, e.g. repr's timestamp=1700000000.500000. The streamed error() is only evaluated when the
// expectation fails. On failure a default frame is returned so the calling test still runs and
// reports its own mismatches.
OstrelFrame synthetic_frame(ProductId source = ProductId::SoftwareSimulator) {
  auto frame = OstrelFrame::synthetic(1'700'000'000, 500'000'000, 42, source, three_points());
  EXPECT_TRUE(frame.has_value()) << frame.error().chain();
  return frame ? *frame : OstrelFrame();
}

// A parse failure is recorded and a default command returned, so loops over many images keep
// going.
SdlCommand command_from(std::array<std::uint8_t, 9> image) {
  auto command = SdlCommand::from_bytes(image);
  EXPECT_TRUE(command.has_value());
  return command ? *command : SdlCommand();
}

// PointCloud, 10 fps, 45.0 deg centred on -1.0 deg, 6.0 GHz, 16.384 us ramps.
const std::array<std::uint8_t, 9> kPointCloudImage = {7, 20, 0xC2, 0x01, 0xF6, 0xFF, 60, 2, 1};

// ---------------------------------------------------------------------------
// Synthetic frames
// ---------------------------------------------------------------------------

TEST(SyntheticFrame, IdentityMustBeASimulatorOrUnknown) {
  struct Case {
    ProductId source;
    std::string result; // device id, or the error
    bool ok;
  };
  // The five simulator codes and Unknown are accepted and give their device id. Each hardware
  // product is refused, with its display name in the message, e.g. Kestin70 as "Kestin 70".
  const Case cases[] = {
      {ProductId::Unknown, "Unknown", true},
      {ProductId::VivadoSimulator, "SIM-VIVADO", true},
      {ProductId::VerilatorSimulator, "SIM-VERILATOR", true},
      {ProductId::XceliumSimulator, "SIM-XCELIUM", true},
      {ProductId::IsaacSim, "SIM-ISAAC", true},
      {ProductId::SoftwareSimulator, "SIM-SW", true},
      {ProductId::Tovin, "synthetic frames cannot claim a real sensor identity (Tovin)", false},
      {ProductId::Pelloran, "synthetic frames cannot claim a real sensor identity (Pelloran)", false},
      {ProductId::KestinBenchtop, "synthetic frames cannot claim a real sensor identity (Kestin Benchtop)",
       false},
      {ProductId::Kestin70, "synthetic frames cannot claim a real sensor identity (Kestin 70)", false},
  };
  for (const auto &c : cases) {
    // Timestamp and points are the same in every case, so only the source decides the outcome.
    const auto frame = OstrelFrame::synthetic(10, 0, 1, c.source, three_points());
    ASSERT_EQ(frame.has_value(), c.ok) << c.result;
    EXPECT_EQ(c.ok ? frame->device_id() : frame.error().chain(), c.result);
  }
  // Identity is judged before the timestamp.
  const auto both = OstrelFrame::synthetic(-1, 2'000'000'000, 0, ProductId::Kestin70, {});
  // Seconds -1 and nanos 2'000'000'000 would each fail on their own, yet only the identity message
  // appears: the first failing check ends validation.
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().chain(), "synthetic frames cannot claim a real sensor identity (Kestin 70)");
}

TEST(SyntheticFrame, TimestampMustLieInTheEpochAndTheSecond) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string error; // empty: accepted
  };
  // Seconds may be anything from 0 to int64 max and nanos 0 through 999'999'999. For -1 with nanos
  // out of range, only the seconds error is reported, so seconds are checked first.
  const Case cases[] = {
      {0, 0, ""},
      {5, 999'999'999, ""},
      {std::numeric_limits<std::int64_t>::max(), 0, ""},
      {5, 1'000'000'000, "timestamp_nanoseconds 1000000000 outside 0..=999_999_999"},
      {5, 4'294'967'295u, "timestamp_nanoseconds 4294967295 outside 0..=999_999_999"},
      {-1, 0, "timestamp_seconds -1 is before the Unix epoch"},
      {std::numeric_limits<std::int64_t>::min(), 0,
       "timestamp_seconds -9223372036854775808 is before the Unix epoch"},
      {-1, 1'000'000'000, "timestamp_seconds -1 is before the Unix epoch"},
  };
  for (const auto &c : cases) {
    const auto frame =
        OstrelFrame::synthetic(c.seconds, c.nanos, 0, ProductId::SoftwareSimulator, three_points());
    if (c.error.empty()) {
      // The error chain is streamed only if the assertion fails, so it is never read from a
      // successful result.
      ASSERT_TRUE(frame.has_value()) << c.seconds << "." << c.nanos << ": " << frame.error().chain();
      EXPECT_EQ(frame->timestamp_seconds(), c.seconds);
      EXPECT_EQ(frame->timestamp_nanoseconds(), c.nanos);
    } else {
      ASSERT_FALSE(frame.has_value()) << c.seconds << "." << c.nanos;
      EXPECT_EQ(frame.error().chain(), c.error);
    }
  }
}

TEST(SyntheticFrame, CarriesTheDefaultSnapshotWithItsIdentityAndTime) {
  const OstrelFrame frame = synthetic_frame(ProductId::IsaacSim);
  EXPECT_EQ(frame.state_kind(), StateKind::Carrying);
  EXPECT_TRUE(frame.carries_state());
  EXPECT_EQ(frame.frame_index(), 42u);
  EXPECT_EQ(frame.n_points(), 3u);
  EXPECT_EQ(frame.n_valid_points(), 2u);
  EXPECT_EQ(frame.points()[2].range_m, 3.0f);

  // This is the default snapshot with only identity, counters and time overwritten. Product 253 is
  // IsaacSim, serial stays 0, and index 42 fills both total_frame_count and last_heartbeat_frame.
  SensorStateRawV1 expected = SensorStateRawV1::default_snapshot();
  expected.product_id = 253;
  expected.serial_number = 0;
  expected.total_frame_count = 42;
  expected.last_heartbeat_frame = 42;
  expected.dsp_timestamp = Timestamp(1'700'000'000, 500'000'000);
  EXPECT_TRUE(frame.sensor_state_raw() == expected);
  EXPECT_TRUE(frame.host_state_raw() == HostStateRawV1{});

  // Unauthored fields read as the default snapshot, not as measurements.
  const auto state = frame.sensor_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->device.product_id, ProductId::IsaacSim);
  EXPECT_EQ(state->dsp_header.timestamp_seconds, 1'700'000'000);
  EXPECT_EQ(state->dsp_header.timestamp_nanoseconds, 500'000'000);
  // A zero fpga_temp_code converts to -273.15 degC, so the default reads as absolute zero rather
  // than as a plausible temperature.
  EXPECT_NEAR(state->health.fpga_temp_c, -273.15f, 1e-4f);
  EXPECT_EQ(state->calibration.reflectance_poly_coeffs[2], 1.0f);
  ASSERT_TRUE(frame.host_state().has_value());
  EXPECT_EQ(*frame.host_state(), HostState{});
}

// ---------------------------------------------------------------------------
// Stateless frames and the empty frame
// ---------------------------------------------------------------------------

TEST(StatelessFrame, NeverFailsOnTheTimestampAndDeclaresNoState) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int64_t seconds_out;
    std::uint32_t nanos_out;
  };
  // Stateless clamps instead of failing: negative seconds become 0 and nanos above 999'999'999
  // become 999'999'999. For example, {12, 1'000'000'000} reads as 12 s and 999'999'999 ns.
  const Case cases[] = {
      {-5, 7, 0, 7},
      {std::numeric_limits<std::int64_t>::min(), 0, 0, 0},
      {12, 1'000'000'000, 12, 999'999'999},
      {12, 4'294'967'295u, 12, 999'999'999},
      {1'700'000'000, 999'999'999, 1'700'000'000, 999'999'999},
  };
  for (const auto &c : cases) {
    const OstrelFrame frame =
        OstrelFrame::stateless(three_points(), ProductId::Kestin70, 5, c.seconds, c.nanos, 9);
    EXPECT_EQ(frame.timestamp_seconds(), c.seconds_out) << c.seconds;
    EXPECT_EQ(frame.timestamp_nanoseconds(), c.nanos_out) << c.nanos;
    // The raw DSP timestamp holds the same clamped pair, read as unsigned seconds; clamping keeps
    // the seconds non-negative.
    const Timestamp dsp = frame.sensor_state_raw().dsp_timestamp;
    EXPECT_EQ(dsp.raw_seconds(), static_cast<std::uint64_t>(c.seconds_out));
    EXPECT_EQ(dsp.raw_nanoseconds(), c.nanos_out);
  }

  const OstrelFrame frame = OstrelFrame::stateless(three_points(), ProductId::Kestin70, 5, 100, 0, 9);
  EXPECT_EQ(frame.state_kind(), StateKind::Stateless);
  EXPECT_FALSE(frame.carries_state());
  EXPECT_FALSE(frame.sensor_state().has_value());
  EXPECT_FALSE(frame.host_state().has_value());
  // A real identity is fine here: it records provenance, not state.
  EXPECT_EQ(frame.device_id(), "KST-70-005");
  EXPECT_EQ(frame.n_valid_points(), 2u);

  // Unlike a synthetic frame, last_heartbeat_frame stays 0 while index 9 still goes to
  // total_frame_count. Product 4 is Kestin70 and serial 5 gives KST-70-005.
  SensorStateRawV1 expected = SensorStateRawV1::default_snapshot();
  expected.product_id = 4;
  expected.serial_number = 5;
  expected.total_frame_count = 9;
  expected.dsp_timestamp = Timestamp(100, 0);
  EXPECT_TRUE(frame.sensor_state_raw() == expected);

  // With no identity, serial, time or index given, the raw snapshot is exactly the default one.
  const OstrelFrame bare = OstrelFrame::stateless({});
  EXPECT_EQ(bare.device_id(), "Unknown");
  EXPECT_EQ(bare.frame_index(), 0u);
  EXPECT_TRUE(bare.sensor_state_raw() == SensorStateRawV1::default_snapshot());
}

TEST(StatelessFrame, EmptyFrameDeclaresNoState) {
  const OstrelFrame frame;
  EXPECT_FALSE(frame.carries_state());
  EXPECT_FALSE(frame.sensor_state().has_value());
  EXPECT_FALSE(frame.host_state().has_value());
  EXPECT_EQ(frame.n_points(), 0u);
  EXPECT_EQ(frame.n_valid_points(), 0u);
  EXPECT_EQ(frame.device_id(), "Unknown");
}

TEST(StatelessFrame, KindNoneAlsoHidesTheState) {
  // Kind None behaves like a stateless frame. The raw product_id 254 still gives the SIM-SW device
  // id, but no state views exist and with_sdl refuses with the stateless message.
  FrameParts parts;
  parts.state_kind = StateKind::None;
  parts.sensor_state.product_id = 254;
  const OstrelFrame frame(parts);
  EXPECT_FALSE(frame.sensor_state().has_value());
  EXPECT_FALSE(frame.host_state().has_value());
  EXPECT_EQ(frame.device_id(), "SIM-SW");
  const auto edited = frame.with_sdl(command_from(kPointCloudImage));
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().chain(), "with_sdl needs a state-carrying frame; this one records as stateless");
}

// ---------------------------------------------------------------------------
// with_sdl
// ---------------------------------------------------------------------------

TEST(WithSdl, OnlyStateCarryingFramesAndHostRequestableStates) {
  const OstrelFrame stateless = OstrelFrame::stateless(three_points(), ProductId::SoftwareSimulator);
  const auto refused = stateless.with_sdl(command_from(kPointCloudImage));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "with_sdl needs a state-carrying frame; this one records as stateless");

  const OstrelFrame frame = synthetic_frame();
  // Every possible request byte is tried. Only 4 through 8 are accepted, and each is read back
  // unchanged as device_state.
  for (int state = 0; state < 256; ++state) {
    auto image = kPointCloudImage;
    image[0] = static_cast<std::uint8_t>(state);
    const auto result = frame.with_sdl(command_from(image));
    if (state >= 4 && state <= 8) {
      ASSERT_TRUE(result.has_value()) << state << ": " << result.error().chain();
      EXPECT_EQ(static_cast<int>(result->sensor_state()->sdl.device_state), state);
    } else {
      ASSERT_FALSE(result.has_value()) << state;
    }
  }
  struct Case {
    std::uint8_t state;
    std::string message;
  };
  // Codes that have an SdlState name but are not host-requestable are reported by name (0, 2, 9).
  // Codes with no name, such as 16 and 255, are reported by number.
  const Case cases[] = {
      {2, "req_state Boot is not a valid host-requestable state"},
      {0, "req_state Unknown is not a valid host-requestable state"},
      {9, "req_state DebugCalibration is not a valid host-requestable state"},
      {16, "req_state 16 is not a known SDL state"},
      {255, "req_state 255 is not a known SDL state"},
  };
  for (const auto &c : cases) {
    auto image = kPointCloudImage;
    image[0] = c.state;
    const auto result = frame.with_sdl(command_from(image));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), c.message);
  }
}

TEST(WithSdl, ReadbackReadsAsAppliedAndTheRestCarriesOver) {
  FrameParts parts = synthetic_frame().parts();
  // A non-default host state, error word and status byte let the test show what with_sdl keeps and
  // what it overwrites.
  parts.host_state = HostStateRawV1::from_state({.state_age_frames = -3, .dropped_ramps = 7});
  parts.sensor_state.error_word = 0xABCD;
  parts.sensor_state.sdl.msg_status = 5;
  const OstrelFrame original(parts);
  const auto before = original.sensor_state_raw().to_bytes();

  // Swept, 12.5 fps, 30.0 deg centred on +2.5 deg, 4.0 GHz, 8.192 us ramps,
  // and a status byte the host would never write: it must not leak through.
  const SdlCommand command = command_from({6, 25, 0x2C, 0x01, 25, 0, 40, 1, 9});
  const auto result = original.with_sdl(command);
  ASSERT_TRUE(result.has_value()) << result.error().chain();

  const auto state = result->sensor_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->sdl.sdl_status, SdlStatus::Applied);
  EXPECT_EQ(state->sdl.device_state, SdlState::Idle);
  EXPECT_FLOAT_EQ(state->sdl.frame_rate_fps, 12.5f);
  EXPECT_FLOAT_EQ(state->sdl.hfov_deg, 30.0f);
  EXPECT_FLOAT_EQ(state->sdl.hfov_center_deg, 2.5f);
  EXPECT_FLOAT_EQ(state->sdl.ramp_bandwidth_ghz, 4.0f);
  EXPECT_EQ(state->sdl.ramp_length, SdlRampLength::V8_192us);
  EXPECT_TRUE(result->sensor_state_raw().matches_command(command));
  // msg_status becomes 3 whatever the command's ninth byte is (9 here); 3 is the value that reads
  // as Applied.
  EXPECT_EQ(result->sensor_state_raw().sdl.msg_status, 3);

  // Only the readback (and a simulator's chirp) changed.
  SensorStateRawV1 expected = original.sensor_state_raw();
  expected.sdl = result->sensor_state_raw().sdl;
  // Bandwidth code 40 on a software-simulator source sets the chirp to 40 * 100 = 4000 MHz.
  expected.chirp_bandwidth_mhz = 4000;
  EXPECT_TRUE(result->sensor_state_raw() == expected);
  EXPECT_TRUE(result->host_state_raw() == original.host_state_raw());
  EXPECT_EQ(result->state_kind(), StateKind::Carrying);
  EXPECT_EQ(result->frame_index(), 42u);
  EXPECT_EQ(result->timestamp_seconds(), 1'700'000'000);
  EXPECT_EQ(result->timestamp_nanoseconds(), 500'000'000u);
  ASSERT_EQ(result->n_points(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(result->points()[i], original.points()[i]);
  EXPECT_EQ(result->n_valid_points(), 2u);

  // Frames are values: the source frame is untouched.
  EXPECT_EQ(original.sensor_state_raw().to_bytes(), before);
  // The source frame's status byte 5 still reads as InvalidParameter.
  EXPECT_EQ(original.sensor_state()->sdl.sdl_status, SdlStatus::InvalidParameter);
}

TEST(WithSdl, SkipsSendTimeChecks) {
  // 100 fps over 200 deg centred 90 deg off boresight at 25.5 GHz: a real
  // sensor would refuse it, a scene may declare it.
  const SdlCommand command = command_from({7, 200, 0xD0, 0x07, 0x84, 0x03, 255, 2, 1});
  // Values a sensor would reject are stored as given, and the readback still matches the command
  // byte for byte.
  const auto result = synthetic_frame().with_sdl(command);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(result->sensor_state_raw().matches_command(command));
  EXPECT_FLOAT_EQ(result->sensor_state()->sdl.frame_rate_fps, 100.0f);
  EXPECT_FLOAT_EQ(result->sensor_state()->sdl.hfov_deg, 200.0f);
  EXPECT_FLOAT_EQ(result->sensor_state()->sdl.hfov_center_deg, 90.0f);
}

TEST(WithSdl, SimulatorChirpBandwidthFollowsTheCommand) {
  struct Case {
    ProductId source;
    std::uint8_t bandwidth_code;
    std::uint16_t chirp_mhz;
  };
  // For a simulator source the chirp becomes code * 100 MHz: 60 gives 6000, 255 gives 25500 and 0
  // gives 0. An Unknown source keeps the 1234 MHz set beforehand.
  const Case cases[] = {
      {ProductId::SoftwareSimulator, 60, 6000},
      {ProductId::SoftwareSimulator, 5, 500},
      {ProductId::SoftwareSimulator, 255, 25500},
      {ProductId::SoftwareSimulator, 0, 0},
      {ProductId::IsaacSim, 99, 9900},
      {ProductId::VivadoSimulator, 20, 2000},
      // No simulation, no substitute: the reading stays what it was.
      {ProductId::Unknown, 60, 1234},
  };
  for (const auto &c : cases) {
    FrameParts parts = synthetic_frame(c.source).parts();
    parts.sensor_state.chirp_bandwidth_mhz = 1234;
    auto image = kPointCloudImage;
    image[6] = c.bandwidth_code;
    const auto result = OstrelFrame(parts).with_sdl(command_from(image));
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    const std::uint16_t chirp = result->sensor_state_raw().chirp_bandwidth_mhz;
    EXPECT_EQ(chirp, c.chirp_mhz) << name(c.source) << " code " << int{c.bandwidth_code};
  }

  // A real sensor's measured value is left alone too (live frames carry one).
  FrameParts live;
  // Parts are built by hand because synthetic refuses a hardware identity. The Kestin70 reading of
  // 5987 MHz survives with_sdl and shows as 5.987e9 Hz in the calibration view.
  live.state_kind = StateKind::Carrying;
  live.sensor_state.product_id = static_cast<std::uint8_t>(ProductId::Kestin70);
  live.sensor_state.chirp_bandwidth_mhz = 5987;
  const auto result = OstrelFrame(live).with_sdl(command_from(kPointCloudImage));
  ASSERT_TRUE(result.has_value());
  const std::uint16_t chirp = result->sensor_state_raw().chirp_bandwidth_mhz;
  EXPECT_EQ(chirp, 5987);
  EXPECT_EQ(result->sensor_state()->calibration.chirp_bandwidth_hz, 5.987e9f);
}

// ---------------------------------------------------------------------------
// Points, derived values and text forms
// ---------------------------------------------------------------------------

TEST(FrameValues, WithPointsReplacesOnlyThePoints) {
  FrameParts parts = synthetic_frame().parts();
  parts.host_state = HostStateRawV1::from_state({.sync_valid = true, .sync_offset_ns = -77});
  const OstrelFrame original(parts);

  // Four points with reason 1 and one with reason 0 give 5 points, 4 of them valid. Everything but
  // the points must carry over, and the source keeps its 3 points.
  const OstrelFrame edited = original.with_points({point(1), point(1), point(1), point(1), point(0)});
  EXPECT_EQ(edited.n_points(), 5u);
  EXPECT_EQ(edited.n_valid_points(), 4u);
  EXPECT_TRUE(edited.sensor_state_raw() == original.sensor_state_raw());
  EXPECT_TRUE(edited.host_state_raw() == original.host_state_raw());
  EXPECT_EQ(edited.state_kind(), original.state_kind());
  EXPECT_EQ(edited.frame_index(), original.frame_index());
  EXPECT_EQ(edited.timestamp_seconds(), original.timestamp_seconds());
  EXPECT_EQ(edited.timestamp_nanoseconds(), original.timestamp_nanoseconds());
  EXPECT_EQ(original.n_points(), 3u);

  // with_points keeps the stateless kind; an empty list gives zero valid points.
  const OstrelFrame stateless = OstrelFrame::stateless(three_points()).with_points({});
  EXPECT_EQ(stateless.state_kind(), StateKind::Stateless);
  EXPECT_EQ(stateless.n_valid_points(), 0u);
}

TEST(FrameValues, ValidPointsAreExactlyDropReasonOne) {
  struct Case {
    std::vector<std::uint8_t> drop_reasons;
    std::size_t valid;
  };
  // In {1, 0, 2, 1, 255, 3} only the two 1s are valid. Each case goes through both stateless and
  // FrameParts construction, so the count cannot depend on how the frame was built.
  const Case cases[] = {
      {{}, 0}, {{1}, 1}, {{0}, 0}, {{1, 0, 2, 1, 255, 3}, 2}, {{1, 1, 1, 1}, 4},
  };
  for (const auto &c : cases) {
    std::vector<PointDataV1> points;
    for (auto reason : c.drop_reasons) points.push_back(point(reason));
    EXPECT_EQ(OstrelFrame::stateless(points).n_valid_points(), c.valid);
    FrameParts parts;
    parts.points = points;
    EXPECT_EQ(OstrelFrame(parts).n_valid_points(), c.valid);
  }
}

TEST(FrameValues, TimestampIsSecondsPlusNanosecondsAsADouble) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    double timestamp;
  };
  // The expected double is seconds plus nanoseconds / 1e9, e.g. 1'700'000'000 s and 500'000'000 ns
  // give 1'700'000'000.5.
  const Case cases[] = {
      {0, 0, 0.0},
      {0, 1, 1e-9},
      {1'700'000'000, 500'000'000, 1'700'000'000.5},
      {1, 999'999'999, 1.999999999},
  };
  for (const auto &c : cases) {
    const OstrelFrame frame = OstrelFrame::stateless({}, ProductId::Unknown, 0, c.seconds, c.nanos);
    EXPECT_DOUBLE_EQ(frame.timestamp(), c.timestamp) << c.seconds << "." << c.nanos;
  }
}

TEST(FrameText, ReprNamesIndexCountsTimeAndDevice) {
  EXPECT_EQ(synthetic_frame().repr(), "OstrelFrame(frame_index=42, n_points=3, n_valid_points=2, "
                                      "timestamp=1700000000.500000, device_id=SIM-SW)");
  // Nanos 1'234'567 make 3.001234567 s, printed with six decimals as 3.001235. Tovin with serial
  // 1234 formats as TVN-1234.
  EXPECT_EQ(
      OstrelFrame::stateless({}, ProductId::Tovin, 1234, 3, 1'234'567, 7).repr(),
      "OstrelFrame(frame_index=7, n_points=0, n_valid_points=0, timestamp=3.001235, device_id=TVN-1234)");
}

TEST(FrameText, DescribeWithoutStateSaysNoneWasRecorded) {
  const OstrelFrame frame = OstrelFrame::stateless({}, ProductId::Kestin70, 5, 3, 0, 7);
  EXPECT_EQ(
      frame.describe(),
      "OstrelFrame(frame_index=7, n_points=0, n_valid_points=0, timestamp=3.000000, device_id=KST-70-005)\n"
      "  NO SENSOR STATE — none was recorded for this frame.\n"
      "  Points are real; health, calibration, SDL and time-sync are not\n"
      "  available, and device identity and timestamps may be unset.");
  // rfind from position 0 matches only at the start, so this checks that an empty frame's
  // describe() opens with its repr followed by the no-state banner.
  EXPECT_EQ(OstrelFrame().describe().rfind(OstrelFrame().repr() + "\n  NO SENSOR STATE", 0), 0u);
}

TEST(FrameText, DescribeWithStateListsDeviceSdlAndHostState) {
  FrameParts parts = synthetic_frame().parts();
  // Points are cleared to keep the first line short. The host state is set so the fourth line has
  // non-default values to match.
  parts.points.clear();
  parts.host_state = HostStateRawV1::from_state({.state_age_frames = -3, .dropped_ramps = 7});
  const OstrelFrame base(parts);
  const auto frame = base.with_sdl(command_from(kPointCloudImage));
  ASSERT_TRUE(frame.has_value());

  const std::string text = frame->describe();
  std::vector<std::string> lines;
  // Splits on newlines. The last piece, where end is npos, takes the rest of the string, so text
  // without a trailing newline still yields every line.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A state-carrying frame describes as its repr, then device, SDL and host state, each indented
  // by two spaces.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], frame->repr());
  const SensorState state = *frame->sensor_state();
  EXPECT_EQ(lines[1], "  " + state.device.repr());
  EXPECT_EQ(lines[2], "  " + state.sdl.repr());
  EXPECT_EQ(lines[3], "  " + frame->host_state()->repr());
  EXPECT_EQ(lines[1].rfind("  DeviceInfo(device_id=SIM-SW", 0), 0u);
  EXPECT_EQ(lines[2].rfind("  SdlDeviceState(device_state=PointCloud, sdl_status=Applied", 0), 0u);
  EXPECT_EQ(lines[3].rfind("  HostState(state_age_frames=-3, dropped_ramps=7", 0), 0u);
}

} // namespace
} // namespace ostrel_types
