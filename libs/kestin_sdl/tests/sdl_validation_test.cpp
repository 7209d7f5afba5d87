/*
 * Checks the SDL command validator against wire-format command images. A local builder packs rate,
 * field of view, centre, bandwidth and ramp length into the 9-byte image that
 * `SdlCommand::from_bytes` parses. A table of cases then checks two things for each command: the
 * status `validate_sdl_command` returns, and the warning it logs under the
 * `kestin_sdl::sdl_validation` target. A second test pins the field-of-view cap that
 * `hfov_cap_deg` derives from the rate byte. Going by the expected messages, rate counts half
 * frames per second, so 40 is 20 fps; hfov and centre count tenths of a degree, and bandwidth
 * tenths of a GHz.
 */
#include "kestin_sdl/sdl_validation.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace kestin_sdl {
namespace {

using kestin_interface_contract::SdlCommand;
using logging_utils::Level;
using ostrel_types::SdlStatus;

// A command image as the wire carries it.
SdlCommand command(std::uint8_t rate, std::uint16_t hfov, std::int16_t center, std::uint8_t bandwidth = 60,
                   std::uint8_t ramp_length = 2) {
  // Reinterprets the signed centre as its two's-complement bit pattern so it can be split into
  // bytes. For example, -15 becomes 0xFFF1 and goes out as 0xF1, 0xFF.
  const auto h = static_cast<std::uint16_t>(center);
  // The 16-bit fields go low byte first. A hfov of 1120 (0x0460) is written as 0x60, 0x04.
  const std::array<std::uint8_t, 9> bytes{7,
                                          rate,
                                          static_cast<std::uint8_t>(hfov & 0xFF),
                                          static_cast<std::uint8_t>(hfov >> 8),
                                          static_cast<std::uint8_t>(h & 0xFF),
                                          static_cast<std::uint8_t>(h >> 8),
                                          bandwidth,
                                          ramp_length,
                                          1};
  // Dereferences the parse result without checking it, so every image built here must parse.
  return *SdlCommand::from_bytes(bytes);
}

// Each row gives a command, the expected status, and either no warning (the command is accepted,
// nothing is logged) or the one refusal warning.
TEST(SdlValidation, RefusesWhatTheHostCannotRunWithItsReason) {
  auto *logs = logging_utils::LogCapture::install();
  // Every case reads the captured logs, so a missing capture stops the test here rather than
  // crashing later.
  ASSERT_NE(logs, nullptr);
  struct Case {
    SdlCommand command;
    std::optional<SdlStatus> status;
    std::string warning;
  };
  // Prefix shared by every expected refusal warning.
  const std::string p = "SDL validation failed: ";
  // clang-format off
  const Case cases[] = {
      {.command = command(20, 450, 0),         .status = std::nullopt, .warning = ""},
      {.command = command(170, 0, 0),          .status = std::nullopt, .warning = ""},
      {.command = command(30, 1100, 0),        .status = std::nullopt, .warning = ""},
      {.command = command(30, 1110, 0),        .status = std::nullopt, .warning = ""},
      {.command = command(22, 1200, 0),        .status = std::nullopt, .warning = ""},
      {.command = command(40, 1000, 0),        .status = std::nullopt, .warning = ""},
      {.command = command(20, 450, 0, 60, 1),  .status = SdlStatus::InvalidParameter, .warning = p + "ramp_length must be V16_384us, got Some(V8_192us)"},
      {.command = command(20, 450, 0, 60, 0),  .status = SdlStatus::InvalidParameter, .warning = p + "ramp_length must be V16_384us, got Some(Unknown)"},
      {.command = command(20, 450, 0, 60, 9),  .status = SdlStatus::InvalidParameter, .warning = p + "ramp_length must be V16_384us, got None"},
      {.command = command(20, 450, 0, 25),     .status = SdlStatus::InvalidParameter, .warning = p + "ramp_bandwidth 2.5 GHz is not supported"},
      {.command = command(20, 450, 50),        .status = SdlStatus::InvalidParameter, .warning = p + "hfov_center 5 deg requires hfov == 0 (static-line mode), got hfov 45 deg"},
      {.command = command(170, 0, -15),        .status = SdlStatus::InvalidParameter, .warning = p + "linescan beam steering (hfov_center -1.5 deg) is temporarily unsupported by firmware; use a 0° center"},
      {.command = command(30, 1120, 0),        .status = SdlStatus::FovFpsError,      .warning = p + "hfov 112 deg exceeds the 111 deg cap at 15 fps"},
      {.command = command(40, 1001, 0),        .status = SdlStatus::FovFpsError,      .warning = p + "hfov 100.1 deg exceeds the 100 deg cap at 20 fps"},
      {.command = command(60, 450, 0),         .status = SdlStatus::InvalidParameter, .warning = p + "frame rate 30 fps out of supported range [1, 20]"},
      {.command = command(1, 450, 0),          .status = SdlStatus::InvalidParameter, .warning = p + "frame rate 0.5 fps out of supported range [1, 20]"},
      {.command = command(20, 0, 0),           .status = SdlStatus::InvalidParameter, .warning = p + "hfov and the linescan frame-rate sentinel (170) must agree (both for linescan, neither for swept); got hfov 0 deg, req_frame_rate 20"},
      {.command = command(170, 450, 0),        .status = SdlStatus::InvalidParameter, .warning = p + "hfov and the linescan frame-rate sentinel (170) must agree (both for linescan, neither for swept); got hfov 45 deg, req_frame_rate 170"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Clears earlier records so the record count below covers only this case.
    logs->clear();
    // The streamed command text identifies which row failed.
    EXPECT_EQ(validate_sdl_command(c.command), c.status) << c.command.to_string();
    if (c.warning.empty()) {
      EXPECT_TRUE(logs->records().empty());
    } else {
      EXPECT_TRUE(logs->contains(Level::Warn, c.warning)) << c.warning;
      // A refusal logs exactly one record; a second warning from the same command fails here.
      ASSERT_EQ(logs->records().size(), 1u);
      EXPECT_EQ(logs->records()[0].target, "kestin_sdl::sdl_validation");
    }
  }
}

// The cap in whole degrees falls as the rate rises, and it is inclusive. At rate 30 (15 fps), hfov
// 1110 passes in the table above while 1120 is refused; at rate 40, 1000 passes and 1001 does not.
TEST(SdlValidation, TheFieldOfViewCapFollowsTheFrameRate) {
  EXPECT_EQ(hfov_cap_deg(2), 120u);
  EXPECT_EQ(hfov_cap_deg(22), 120u); // 11 fps
  EXPECT_EQ(hfov_cap_deg(24), 118u);
  EXPECT_EQ(hfov_cap_deg(30), 111u);
  EXPECT_EQ(hfov_cap_deg(40), 100u);
}

} // namespace
} // namespace kestin_sdl
