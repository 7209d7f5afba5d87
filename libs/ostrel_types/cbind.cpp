// C entries for frames, points and sensor state.
#include "ostrel.h"

#include <cmath>
#include <cstring>

#include "kestin_interface_contract/interface_messages.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_types/frame.hpp"
#include "ostrel_types/frame_meta.hpp"

namespace {

using namespace std::string_view_literals;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;

constexpr std::string_view kLog = "ostrel_types::cbind";

void null_argument(std::string_view function, std::string_view argument) {
  OSTREL_ERROR(kLog, "{}: {} is null", function, argument);
}

} // namespace

extern "C" size_t ostrel_frame_device_id(const OstrelFrameMeta *meta, char *buf, size_t len) {
  return ostrel_support::c_guarded<size_t>(0, [&]() -> size_t {
    if (meta == nullptr) {
      null_argument("ostrel_frame_device_id", "meta");
      return 0;
    }
    const auto raw = ostrel_types::meta_sensor_state(*meta);
    const std::string id = ostrel_types::device_id_string(ostrel_types::product_id_or_unknown(raw.product_id),
                                                          raw.serial_number);
    return ostrel_support::copy_c_text(id, buf, len);
  });
}

extern "C" SensorState ostrel_frame_sensor_state(const OstrelFrameMeta *meta) {
  static const SensorState fallback = ostrel_types::to_c(
      ostrel_types::SensorState::from_raw(ostrel_types::SensorStateRawV1::default_snapshot()));
  return ostrel_support::c_guarded<SensorState>(fallback, [&] {
    if (meta == nullptr) {
      null_argument("ostrel_frame_sensor_state", "meta");
      return fallback;
    }
    return ostrel_types::to_c(ostrel_types::SensorState::from_raw(ostrel_types::meta_sensor_state(*meta)));
  });
}

extern "C" OstrelHostStateC ostrel_frame_host_state(const OstrelFrameMeta *meta) {
  return ostrel_support::c_guarded<OstrelHostStateC>({}, [&]() -> OstrelHostStateC {
    if (meta == nullptr) {
      null_argument("ostrel_frame_host_state", "meta");
      return {};
    }
    return ostrel_types::to_c(ostrel_types::meta_host_state(*meta).state());
  });
}

extern "C" bool ostrel_frame_meta_with_sdl(OstrelFrameMeta *meta, uint8_t req_state, float frame_rate_fps,
                                           float hfov_deg, float hfov_center_deg, float ramp_bandwidth_ghz) {
  return ostrel_support::c_guarded(false, [&] {
    if (meta == nullptr) {
      null_argument("ostrel_frame_meta_with_sdl", "meta");
      return false;
    }
    const auto state = kestin_interface_contract::sdl_state_from_raw(req_state);
    if (!state || meta->state_kind != static_cast<std::uint8_t>(ostrel_types::StateKind::Carrying))
      return false;
    SdlCommand command;
    if (!command.configure(*state, SdlRampLength::V16_384us, frame_rate_fps, hfov_deg, hfov_center_deg,
                           ramp_bandwidth_ghz)) {
      return false;
    }
    auto raw = ostrel_types::meta_sensor_state(*meta);
    ostrel_types::apply_sdl_readback(raw, command);
    ostrel_types::set_meta_sensor_state(*meta, raw);
    return true;
  });
}

extern "C" bool ostrel_stateless_frame_meta(uint8_t source, uint32_t serial_number, int64_t timestamp_seconds,
                                            uint32_t timestamp_nanoseconds, uint32_t frame_index,
                                            OstrelFrameMeta *out) {
  return ostrel_support::c_guarded(false, [&] {
    if (out == nullptr) {
      null_argument("ostrel_stateless_frame_meta", "out");
      return false;
    }
    const auto product = ostrel_types::product_id_from_raw(source);
    if (!product) return false;
    *out = ostrel_types::frame_meta(ostrel_types::OstrelFrame::stateless(
        {}, *product, serial_number, timestamp_seconds, timestamp_nanoseconds, frame_index));
    return true;
  });
}

extern "C" bool ostrel_synthetic_frame_meta(uint8_t source, int64_t timestamp_seconds,
                                            uint32_t timestamp_nanoseconds, uint32_t frame_index,
                                            OstrelFrameMeta *out) {
  return ostrel_support::c_guarded(false, [&] {
    if (out == nullptr) {
      null_argument("ostrel_synthetic_frame_meta", "out");
      return false;
    }
    const auto product = ostrel_types::product_id_from_raw(source);
    if (!product) return false;
    auto frame = ostrel_types::OstrelFrame::synthetic(timestamp_seconds, timestamp_nanoseconds, frame_index,
                                                      *product, {});
    if (!frame) return false;
    *out = ostrel_types::frame_meta(*frame);
    return true;
  });
}

extern "C" bool ostrel_points_xyz(const PointDataV1 *points, size_t count, float *xyz_out) {
  return ostrel_support::c_guarded(false, [&] {
    if (points == nullptr || xyz_out == nullptr) {
      null_argument("ostrel_points_xyz", points == nullptr ? "points"sv : "xyz_out"sv);
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      const auto c = ostrel_types::to_cartesian(ostrel_types::from_c(points[i]));
      xyz_out[3 * i] = c.x;
      xyz_out[3 * i + 1] = c.y;
      xyz_out[3 * i + 2] = c.z;
    }
    return true;
  });
}

extern "C" bool ostrel_points_set_xyz(PointDataV1 *points, size_t count, const float *xyz) {
  return ostrel_support::c_guarded(false, [&] {
    if (points == nullptr || xyz == nullptr) {
      null_argument("ostrel_points_set_xyz", points == nullptr ? "points"sv : "xyz"sv);
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      auto p = ostrel_types::from_c(points[i]);
      ostrel_types::set_cartesian(p, {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
      points[i] = ostrel_types::to_c(p);
    }
    return true;
  });
}

extern "C" bool ostrel_sensor_state_is_linearization_settling(const SensorState *state) {
  return ostrel_support::c_guarded(false, [&] {
    if (state == nullptr) {
      null_argument("ostrel_sensor_state_is_linearization_settling", "state");
      return false;
    }
    return ostrel_types::from_c(*state).is_linearization_settling();
  });
}

extern "C" int sensor_state_to_sdl_command(const SensorState *state, KestinSdlCommandC *out) {
  return ostrel_support::c_guarded(1, [&] {
    if (state == nullptr || out == nullptr) {
      null_argument("sensor_state_to_sdl_command", state == nullptr ? "state"sv : "out"sv);
      return 1;
    }
    const auto command = ostrel_types::from_c(*state).to_sdl_command();
    if (!command) return 1;
    KestinSdlCommandC c{};
    c.req_state = command->req_state_code();
    c.hfov_deg = static_cast<float>(command->req_hfov()) * 0.1f;
    c.hfov_center_deg = static_cast<float>(command->req_hfov_center()) * 0.1f;
    c.frame_rate_fps = command->is_linescan() ? SdlCommand::kLinescanLineRateFps
                                              : static_cast<float>(command->req_frame_rate()) * 0.5f;
    c.ramp_bandwidth_ghz = static_cast<float>(command->req_ramp_bandwidth()) * 0.1f;
    c.ramp_length = command->req_ramp_length();
    *out = c;
    return 0;
  });
}
