#pragma once
// The host's own limits on SDL commands, applied before anything reaches the
// sensor: the ramp length and bandwidths the host can process, and the field
// of view the mirror can sweep at a given frame rate.

#include <optional>

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_sdl {

// Nothing when the command may be sent; otherwise the status that refuses
// it, with one warning saying why.
[[nodiscard]] std::optional<ostrel_types::SdlStatus>
validate_sdl_command(const kestin_interface_contract::SdlCommand &command);

// The widest HFOV, in whole degrees, the mirror sweeps at a swept-mode
// frame-rate code (fps x 2, 2..40): 120 deg up to 11 fps, 100 deg at 20 fps.
[[nodiscard]] constexpr unsigned hfov_cap_deg(unsigned frame_rate_code) {
  const unsigned by_rate = (1304 - 10 * frame_rate_code) / 9;
  return by_rate < 120 ? by_rate : 120;
}

} // namespace kestin_sdl
