/*
 * Checks an SDL command against the host's limits before it is sent, in a fixed order where the
 * first failure wins: ramp length, bandwidth, HFOV center, then the pairing of HFOV with frame
 * rate and the rate-dependent HFOV cap. Each refusal logs one warning through refuse and returns
 * its status. Fields stay raw codes throughout and are converted to tenths or halves only for
 * messages.
 */
#include "kestin_sdl/sdl_validation.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_sdl {
namespace {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using ostrel_types::SdlStatus;

constexpr std::string_view kLog = "kestin_sdl::sdl_validation";

// The bandwidth codes (0.1 GHz) the host's processing is calibrated for.
constexpr std::uint8_t kSupportedBandwidths[] = {20, 40, 60, 80, 90};
// Swept-mode frame-rate codes (fps x 2): 1 to 20 fps.
constexpr std::uint8_t kMinSweptRateCode = 2;
constexpr std::uint8_t kMaxSweptRateCode = 40;

// Raw codes to display units for messages only: tenths(45) is 4.5, halves(24) is 12.
float tenths(int code) { return static_cast<float>(code) * 0.1f; }
float halves(int code) { return static_cast<float>(code) * 0.5f; }

std::optional<SdlStatus> refuse(SdlStatus status, const std::string &message) {
  OSTREL_WARN(kLog, "{}", message);
  return status;
}

// A raw code that is no SdlRampLength value shows as None rather than failing.
std::string ramp_length_text(std::uint8_t code) {
  const auto length = kestin_interface_contract::sdl_ramp_length_from_raw(code);
  if (!length) return "None";
  return fmt::format("Some({})", kestin_interface_contract::name(*length));
}

} // namespace

std::optional<SdlStatus> validate_sdl_command(const SdlCommand &command) {
  using ostrel_support::display;
  if (command.req_ramp_length() != static_cast<std::uint8_t>(SdlRampLength::V16_384us)) {
    return refuse(SdlStatus::InvalidParameter,
                  fmt::format("SDL validation failed: ramp_length must be V16_384us, got {}",
                              ramp_length_text(command.req_ramp_length())));
  }
  const std::uint8_t bandwidth = command.req_ramp_bandwidth();
  // Only the exact listed codes pass: 45 (4.5 GHz) is refused although it lies between 40 and 60.
  if (std::find(std::begin(kSupportedBandwidths), std::end(kSupportedBandwidths), bandwidth) ==
      std::end(kSupportedBandwidths)) {
    return refuse(SdlStatus::InvalidParameter,
                  fmt::format("SDL validation failed: ramp_bandwidth {} GHz is not supported",
                              display(tenths(bandwidth))));
  }
  const int hfov = command.req_hfov();
  const int center = command.req_hfov_center();
  const int rate = command.req_frame_rate();
  // Any nonzero center is refused; the hfov check only chooses which message is logged.
  if (center != 0) {
    if (hfov != 0) {
      return refuse(
          SdlStatus::InvalidParameter,
          fmt::format("SDL validation failed: hfov_center {} deg requires hfov == 0 (static-line mode), "
                      "got hfov {} deg",
                      display(tenths(center)), display(tenths(hfov))));
    }
    return refuse(
        SdlStatus::InvalidParameter,
        fmt::format("SDL validation failed: linescan beam steering (hfov_center {} deg) is temporarily "
                    "unsupported by firmware; use a 0° center",
                    display(tenths(center))));
  }
  const bool linescan_rate = rate == SdlCommand::kLinescanFrameRateCode;
  const bool swept_rate = rate >= kMinSweptRateCode && rate <= kMaxSweptRateCode;
  // Linescan: zero HFOV with the sentinel rate passes with no further check.
  if (hfov == 0 && linescan_rate) return std::nullopt;
  if (hfov != 0 && swept_rate) {
    // hfov is in tenths and the cap in whole degrees: at code 40 (20 fps) the cap is (1304 - 400)
    // / 9 = 100, so hfov up to 1000 passes; at code 2 it is 142, limited to 120.
    const unsigned cap = hfov_cap_deg(static_cast<unsigned>(rate));
    if (cap * 10 >= static_cast<unsigned>(hfov)) return std::nullopt;
    return refuse(SdlStatus::FovFpsError,
                  fmt::format("SDL validation failed: hfov {} deg exceeds the {} deg cap at {} fps",
                              display(tenths(hfov)), cap, display(halves(rate))));
  }
  // Nonzero HFOV with a rate that is neither the sentinel nor within 2..40.
  if (hfov != 0 && !linescan_rate) {
    return refuse(SdlStatus::InvalidParameter,
                  fmt::format("SDL validation failed: frame rate {} fps out of supported range [{}, {}]",
                              display(halves(rate)), 1, 20));
  }
  // Reached with zero HFOV and a non-sentinel rate, or with nonzero HFOV and the sentinel rate.
  return refuse(
      SdlStatus::InvalidParameter,
      fmt::format("SDL validation failed: hfov and the linescan frame-rate sentinel ({}) must agree (both "
                  "for linescan, neither for swept); got hfov {} deg, req_frame_rate {}",
                  SdlCommand::kLinescanFrameRateCode, display(tenths(hfov)), rate));
}

} // namespace kestin_sdl
