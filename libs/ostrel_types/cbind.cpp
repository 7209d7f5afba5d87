// C entries for frames, points and sensor state.
#include "ostrel.h"

#include <cmath>
#include <cstring>

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_capi/boundary.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_types/frame.hpp"
#include "ostrel_types/frame_meta.hpp"

namespace {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;

// The record a function reads or fills stands where a handle would: a null
// one is logged under its argument name.
constexpr ostrel_capi::Call call(std::string_view function, std::string_view argument) {
  return {.target = "ostrel_types::cbind", .function = function, .handle = argument};
}

} // namespace

// The device id is built from the product and serial decoded out of the meta's sensor-state bytes,
// then copied into buf by copy_c_text. An unrecognised product code goes through
// product_id_or_unknown instead of causing a failure.
extern "C" size_t ostrel_frame_device_id(const OstrelFrameMeta *meta, char *buf, size_t len) {
  return ostrel_capi::with_handle(call(__func__, "meta"), meta, size_t{0}, [&](const OstrelFrameMeta &m) {
    const auto raw = ostrel_types::meta_sensor_state(m);
    const std::string id = ostrel_types::device_id_string(ostrel_types::product_id_or_unknown(raw.product_id),
                                                          raw.serial_number);
    return ostrel_support::copy_c_text(id, buf, len);
  });
}

extern "C" SensorState ostrel_frame_sensor_state(const OstrelFrameMeta *meta) {
  // The default snapshot is converted to the C layout once, on first call, and passed to
  // with_handle as the value for a null meta.
  static const SensorState fallback = ostrel_types::to_c(
      ostrel_types::SensorState::from_raw(ostrel_types::SensorStateRawV1::default_snapshot()));
  return ostrel_capi::with_handle(call(__func__, "meta"), meta, fallback, [](const OstrelFrameMeta &m) {
    return ostrel_types::to_c(ostrel_types::SensorState::from_raw(ostrel_types::meta_sensor_state(m)));
  });
}

extern "C" OstrelHostStateC ostrel_frame_host_state(const OstrelFrameMeta *meta) {
  // The host-state bytes are read out of the meta, and the derived HostState is converted to the C
  // struct. A zeroed OstrelHostStateC is the fallback value.
  return ostrel_capi::with_handle(
      call(__func__, "meta"), meta, OstrelHostStateC{},
      [](const OstrelFrameMeta &m) { return ostrel_types::to_c(ostrel_types::meta_host_state(m).state()); });
}

extern "C" bool ostrel_frame_meta_with_sdl(OstrelFrameMeta *meta, uint8_t req_state, float frame_rate_fps,
                                           float hfov_deg, float hfov_center_deg, float ramp_bandwidth_ghz) {
  return ostrel_capi::with_handle(call(__func__, "meta"), meta, false, [&](OstrelFrameMeta &m) {
    const auto state = kestin_interface_contract::sdl_state_from_raw(req_state);
    // Only a meta of kind Carrying may take an SDL readback. An unknown req_state code, or a
    // Stateless or None meta, returns false before any byte of meta is written.
    if (!state || m.state_kind != static_cast<std::uint8_t>(ostrel_types::StateKind::Carrying)) return false;
    SdlCommand command;
    // The ramp length is fixed here rather than taken from the caller. If configure reports
    // failure, meta is still untouched.
    if (!command.configure(*state, SdlRampLength::V16_384us, frame_rate_fps, hfov_deg, hfov_center_deg,
                           ramp_bandwidth_ghz)) {
      return false;
    }
    // The sensor state lives as raw bytes in the meta, so the readback is applied to a decoded
    // copy and then written back whole.
    auto raw = ostrel_types::meta_sensor_state(m);
    ostrel_types::apply_sdl_readback(raw, command);
    ostrel_types::set_meta_sensor_state(m, raw);
    return true;
  });
}

extern "C" bool ostrel_stateless_frame_meta(uint8_t source, uint32_t serial_number, int64_t timestamp_seconds,
                                            uint32_t timestamp_nanoseconds, uint32_t frame_index,
                                            OstrelFrameMeta *out) {
  // A meta built from an empty point list, so its n_points is 0. Out-of-range times are clamped by
  // OstrelFrame::stateless, so only an unknown source code returns false.
  return ostrel_capi::with_handle(call(__func__, "out"), out, false, [&](OstrelFrameMeta &o) {
    const auto product = ostrel_types::product_id_from_raw(source);
    if (!product) return false;
    o = ostrel_types::frame_meta(ostrel_types::OstrelFrame::stateless(
        {}, *product, serial_number, timestamp_seconds, timestamp_nanoseconds, frame_index));
    return true;
  });
}

extern "C" bool ostrel_synthetic_frame_meta(uint8_t source, int64_t timestamp_seconds,
                                            uint32_t timestamp_nanoseconds, uint32_t frame_index,
                                            OstrelFrameMeta *out) {
  return ostrel_capi::with_handle(call(__func__, "out"), out, false, [&](OstrelFrameMeta &o) {
    const auto product = ostrel_types::product_id_from_raw(source);
    if (!product) return false;
    // Unlike the stateless entry, this can refuse its input: a non-simulator product, negative
    // seconds or nanoseconds past 999999999 return false with out unwritten.
    auto frame = ostrel_types::OstrelFrame::synthetic(timestamp_seconds, timestamp_nanoseconds, frame_index,
                                                      *product, {});
    if (!frame) return false;
    o = ostrel_types::frame_meta(*frame);
    return true;
  });
}

extern "C" bool ostrel_points_xyz(const PointDataV1 *points, size_t count, float *xyz_out) {
  const auto c = call(__func__, "points");
  return ostrel_capi::guarded(c, false, [&] {
    // xyz_out must hold 3 * count floats, written as x, y, z per point. The two pointers are
    // checked separately so a null one is reported under its own name, and a count of 0 writes
    // nothing.
    if (!ostrel_capi::present(c, points, "points") || !ostrel_capi::present(c, xyz_out, "xyz_out"))
      return false;
    // One converter is constructed and reused for every point in the loop.
    ostrel_types::CartesianConverter to_xyz;
    for (size_t i = 0; i < count; ++i) {
      const auto p = to_xyz(ostrel_types::from_c(points[i]));
      xyz_out[3 * i] = p.x;
      xyz_out[3 * i + 1] = p.y;
      xyz_out[3 * i + 2] = p.z;
    }
    return true;
  });
}

extern "C" bool ostrel_points_set_xyz(PointDataV1 *points, size_t count, const float *xyz) {
  const auto c = call(__func__, "points");
  return ostrel_capi::guarded(c, false, [&] {
    // Reads three floats per point and writes each point back in place. Any field that
    // set_cartesian leaves alone keeps its value.
    if (!ostrel_capi::present(c, points, "points") || !ostrel_capi::present(c, xyz, "xyz")) return false;
    for (size_t i = 0; i < count; ++i) {
      auto p = ostrel_types::from_c(points[i]);
      ostrel_types::set_cartesian(p, {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
      points[i] = ostrel_types::to_c(p);
    }
    return true;
  });
}

extern "C" bool ostrel_sensor_state_is_linearization_settling(const SensorState *state) {
  return ostrel_capi::with_handle(call(__func__, "state"), state, false, [](const SensorState &s) {
    return ostrel_types::from_c(s).is_linearization_settling();
  });
}

extern "C" int sensor_state_to_sdl_command(const SensorState *state, KestinSdlCommandC *out) {
  const auto c = call(__func__, "state");
  return ostrel_capi::with_handle(c, state, 1, [&](const SensorState &s) {
    // Returns 0 on success and 1 on every failure: a null state or out, or a state that yields no
    // SDL command.
    if (!ostrel_capi::present(c, out, "out")) return 1;
    const auto command = ostrel_types::from_c(s).to_sdl_command();
    if (!command) return 1;
    KestinSdlCommandC result{};
    result.req_state = command->req_state_code();
    // Decoded fields are scaled back to physical units: an hfov of 1200 decidegrees gives 120.0
    // deg, and a frame-rate code of 20 half-fps gives 10 fps. A linescan command reports the fixed
    // line rate instead.
    result.hfov_deg = static_cast<float>(command->req_hfov()) * 0.1f;
    result.hfov_center_deg = static_cast<float>(command->req_hfov_center()) * 0.1f;
    result.frame_rate_fps = command->is_linescan() ? SdlCommand::kLinescanLineRateFps
                                                   : static_cast<float>(command->req_frame_rate()) * 0.5f;
    result.ramp_bandwidth_ghz = static_cast<float>(command->req_ramp_bandwidth()) * 0.1f;
    result.ramp_length = command->req_ramp_length();
    *out = result;
    return 0;
  });
}
