// C entries of the client and its configuration.
//
// A configuration handed to C is a heap object the caller frees. Setters
// store what they are given without judging it (the client validates the
// whole configuration when it is made), except where a value could not even
// be represented: a text that is missing or not UTF-8, or a transport code
// with no variant. Those change nothing and leave one error line.
#include "ostrel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestin_client/kestin_client_handle.hpp"
#include "kestin_client/kestin_config.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_capi/boundary.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_types/frame_meta.hpp"

namespace {

// Log target shared by every configuration entry. config_call pairs it with the C function's name,
// passed as __func__, so each failure line names the entry that logged it.
constexpr std::string_view kConfigLog = "kestin_client::cbind::config_cpp";

// The handle label "config" keeps these lines apart from the client entries, which build their
// descriptor with client_call and the label "client".
constexpr ostrel_capi::Call config_call(std::string_view function) {
  return {.target = kConfigLog, .function = function, .handle = "config"};
}

// Runs `change` on the configuration behind a non-null handle.
template <class F>
void change_config(std::string_view function, KestinConfig *config, F &&change) noexcept {
  (void)ostrel_capi::with_handle(config_call(function), config, false, [&](KestinConfig &c) {
    // The lambda answers true after any change. change_config discards with_handle's result, so
    // setters built on it report nothing back to C.
    change(c.inner);
    return true;
  });
}

// Stores a copy of a C text through `member_of`, unless the text is missing
// or not UTF-8.
template <class M>
void set_text(std::string_view function, KestinConfig *config, const char *text, M &&member_of) noexcept {
  // The descriptor is built once, so the presence check, the UTF-8 failure and with_handle all log
  // under the same function name.
  const auto call = config_call(function);
  (void)ostrel_capi::with_handle(call, config, false, [&](KestinConfig &c) {
    // A null text returns false before member_of is reached, so the stored string keeps its
    // previous value.
    if (!ostrel_capi::present(call, text, "text")) return false;
    // An empty result means the text could not be taken as UTF-8. Only a present result is moved
    // into the member.
    auto copied = ostrel_support::text_from_c(text);
    if (!copied) {
      ostrel_capi::log_failure(call, "text is not valid UTF-8");
      return false;
    }
    // member_of returns a reference to the target string, which lets one template serve every text
    // field. The assignment replaces the old value whole.
    member_of(c.inner) = std::move(*copied);
    return true;
  });
}

} // namespace

// Hands out a default-constructed configuration. The null given to guarded is the fallback this
// entry answers with when guarded does not use the lambda's result.
extern "C" KestinConfig *kestin_config_new(void) {
  return ostrel_capi::guarded(config_call(__func__), static_cast<KestinConfig *>(nullptr),
                              [] { return new KestinConfig{}; });
}

// Ownership ends here. The pointer must come from kestin_config_new or kestin_config_from_json;
// deleting null does nothing, by the language.
extern "C" void kestin_config_free(KestinConfig *config) { delete config; }

// Builds a configuration from a JSON file path. Every failure answers null, so the caller must
// check the result before setting or using it.
extern "C" KestinConfig *kestin_config_from_json(const char *path) {
  const auto call = config_call(__func__);
  return ostrel_capi::guarded(call, static_cast<KestinConfig *>(nullptr), [&]() -> KestinConfig * {
    if (path == nullptr) {
      ostrel_capi::log_failure(call, "null path pointer");
      return nullptr;
    }
    // The path is copied into a std::string before the loader sees it, so a path that is not UTF-8
    // fails here with its own message.
    auto text = ostrel_support::text_from_c(path);
    if (!text) {
      ostrel_capi::log_failure(call, "path contains invalid UTF-8");
      return nullptr;
    }
    // The loader has logged the whole chain already; one line says which
    // call it belonged to.
    auto loaded = kestin_client::KestinConfig::from_json(*text);
    if (!loaded) {
      // The error is formatted into this one line and then dropped. C sees only the null.
      OSTREL_ERROR(kConfigLog, "kestin_config_from_json failed: {}", loaded.error());
      return nullptr;
    }
    // The loaded configuration moves into a fresh heap wrapper, which the caller frees with
    // kestin_config_free.
    return new KestinConfig{std::move(*loaded)};
  });
}

// Receiver.

extern "C" void kestin_config_set_bind_addr(KestinConfig *config, const char *bind_addr) {
  // Each text setter names its field through a lambda returning a reference. These three target
  // the multicast bind, group and interface addresses.
  set_text(__func__, config, bind_addr,
           [](auto &c) -> std::string & { return c.receiver.multicast.bind_addr; });
}

extern "C" void kestin_config_set_group_addr(KestinConfig *config, const char *group_addr) {
  set_text(__func__, config, group_addr,
           [](auto &c) -> std::string & { return c.receiver.multicast.group_addr; });
}

extern "C" void kestin_config_set_interface_addr(KestinConfig *config, const char *interface_addr) {
  set_text(__func__, config, interface_addr,
           [](auto &c) -> std::string & { return c.receiver.multicast.interface_addr; });
}

extern "C" void kestin_config_set_batch_size(KestinConfig *config, size_t batch_size) {
  // The size is stored as given: zero or a very large value is not refused at this point.
  change_config(__func__, config, [&](auto &c) { c.receiver.batch_size = batch_size; });
}

extern "C" void kestin_config_set_recv_buffer_size(KestinConfig *config, size_t recv_buffer_size) {
  change_config(__func__, config, [&](auto &c) { c.receiver.recv_buffer_size = recv_buffer_size; });
}

extern "C" void kestin_config_set_receiver_channel_capacity(KestinConfig *config, size_t channel_capacity) {
  change_config(__func__, config, [&](auto &c) { c.receiver.channel_capacity = channel_capacity; });
}

extern "C" void kestin_config_set_use_msg_timestamp(KestinConfig *config, bool use_msg_timestamp) {
  change_config(__func__, config, [&](auto &c) { c.receiver.use_msg_timestamp = use_msg_timestamp; });
}

// Point generation.

extern "C" void kestin_config_set_vel_corr_factor(KestinConfig *config, float vel_corr_factor) {
  change_config(__func__, config, [&](auto &c) { c.dsp.vel_corr_factor = vel_corr_factor; });
}

extern "C" void kestin_config_set_bandwidth_hz(KestinConfig *config, float bandwidth_hz) {
  change_config(__func__, config, [&](auto &c) { c.dsp.bandwidth_hz = bandwidth_hz; });
}

extern "C" void kestin_config_set_elevation_fov_deg(KestinConfig *config, float elevation_fov_deg) {
  change_config(__func__, config, [&](auto &c) { c.dsp.elevation_fov_deg = elevation_fov_deg; });
}

extern "C" void kestin_config_set_peak_combine_twin_only(KestinConfig *config, bool twin_only) {
  change_config(__func__, config, [&](auto &c) { c.dsp.peak_combine.twin_only = twin_only; });
}

extern "C" void kestin_config_set_peak_combine_cluster_min_size(KestinConfig *config,
                                                                size_t cluster_min_size) {
  change_config(__func__, config, [&](auto &c) { c.dsp.peak_combine.cluster_min_size = cluster_min_size; });
}

extern "C" void kestin_config_set_peak_combine_beat_thresh_hz(KestinConfig *config, float beat_thresh_hz) {
  // C has no "unset" float; 0 Hz would reject every peak, so it means "use
  // the range-dependent threshold" instead.
  change_config(__func__, config, [&](auto &c) {
    // This is an exact compare, so only zero clears the threshold (negative zero compares equal).
    // Any other value, even 1e-9, and also NaN, which never equals zero, is stored as a fixed
    // threshold.
    if (beat_thresh_hz == 0.0f) {
      // Leaves the optional empty, the state the comment above ties to the range-dependent
      // threshold.
      c.dsp.peak_combine.beat_thresh_hz.reset();
    } else {
      c.dsp.peak_combine.beat_thresh_hz = beat_thresh_hz;
    }
  });
}

extern "C" void kestin_config_set_peak_combine_beat_outlier_removal(KestinConfig *config,
                                                                    bool beat_outlier_removal) {
  change_config(__func__, config,
                [&](auto &c) { c.dsp.peak_combine.beat_outlier_removal = beat_outlier_removal; });
}

extern "C" void kestin_config_set_peak_combine_snr_pre_threshold_enabled(KestinConfig *config, bool enabled) {
  change_config(__func__, config, [&](auto &c) { c.dsp.peak_combine.snr_pre_threshold_enabled = enabled; });
}

extern "C" void kestin_config_set_peak_combine_snr_pre_threshold_max_db(KestinConfig *config, float max_db) {
  // The maximum and minimum dB setters store independently; the two are not compared with each
  // other here.
  change_config(__func__, config, [&](auto &c) { c.dsp.peak_combine.snr_pre_threshold_max_db = max_db; });
}

extern "C" void kestin_config_set_peak_combine_snr_pre_threshold_min_db(KestinConfig *config, float min_db) {
  change_config(__func__, config, [&](auto &c) { c.dsp.peak_combine.snr_pre_threshold_min_db = min_db; });
}

extern "C" void kestin_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(KestinConfig *config,
                                                                                 float slope_db_per_hz) {
  change_config(__func__, config,
                [&](auto &c) { c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = slope_db_per_hz; });
}

extern "C" void kestin_config_set_peak_combine_doppler_consensus(KestinConfig *config,
                                                                 bool doppler_consensus) {
  change_config(__func__, config, [&](auto &c) { c.dsp.peak_combine.doppler_consensus = doppler_consensus; });
}

// Range-Doppler outlier tolerances.

extern "C" void kestin_config_set_rd_outlier_range_thresh_min_m(KestinConfig *config, float value) {
  // Each tolerance is stored as given. Min and max are not ordered against each other at this
  // point.
  change_config(__func__, config, [&](auto &c) { c.rd_outlier.range_thresh_min_m = value; });
}

extern "C" void kestin_config_set_rd_outlier_range_thresh_max_m(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.rd_outlier.range_thresh_max_m = value; });
}

extern "C" void kestin_config_set_rd_outlier_doppler_thresh_min_mps(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.rd_outlier.doppler_thresh_min_mps = value; });
}

extern "C" void kestin_config_set_rd_outlier_doppler_thresh_max_mps(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.rd_outlier.doppler_thresh_max_mps = value; });
}

extern "C" void kestin_config_set_rd_outlier_ref_range_m(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.rd_outlier.ref_range_m = value; });
}

// Geometric bounds: each setter sets its limit; only JSON null unsets one.

extern "C" void kestin_config_set_range_min(KestinConfig *config, float value) {
  // The bound becomes set to whatever float arrives, including NaN. A C caller has no value that
  // clears it again.
  change_config(__func__, config, [&](auto &c) { c.bounds.range_min = value; });
}

extern "C" void kestin_config_set_range_max(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.range_max = value; });
}

extern "C" void kestin_config_set_doppler_min(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.doppler_min = value; });
}

extern "C" void kestin_config_set_doppler_max(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.doppler_max = value; });
}

extern "C" void kestin_config_set_azimuth_deg_min(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.azimuth_deg_min = value; });
}

extern "C" void kestin_config_set_azimuth_deg_max(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.azimuth_deg_max = value; });
}

extern "C" void kestin_config_set_elevation_deg_min(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.elevation_deg_min = value; });
}

extern "C" void kestin_config_set_elevation_deg_max(KestinConfig *config, float value) {
  change_config(__func__, config, [&](auto &c) { c.bounds.elevation_deg_max = value; });
}

// Spatial outlier filter and frame assembly.

extern "C" void kestin_config_set_spatial_filter_enabled(KestinConfig *config, bool enabled) {
  change_config(__func__, config, [&](auto &c) { c.spatial_filter.enabled = enabled; });
}

extern "C" void kestin_config_set_spatial_min_valid_neighbors(KestinConfig *config,
                                                              uint8_t min_valid_neighbors) {
  // The uint8_t parameter caps the neighbour count at 255 by its type alone.
  change_config(__func__, config,
                [&](auto &c) { c.spatial_filter.min_valid_neighbors = min_valid_neighbors; });
}

extern "C" void kestin_config_set_spatial_point_cluster_size(KestinConfig *config,
                                                             uint8_t point_cluster_size) {
  change_config(__func__, config, [&](auto &c) { c.spatial_filter.point_cluster_size = point_cluster_size; });
}

extern "C" void kestin_config_set_spatial_support_threshold(KestinConfig *config, float support_threshold) {
  change_config(__func__, config, [&](auto &c) { c.spatial_filter.support_threshold = support_threshold; });
}

extern "C" void kestin_config_set_diagnostic_mode(KestinConfig *config, bool diagnostic_mode) {
  change_config(__func__, config, [&](auto &c) { c.frame_assembler.diagnostic_mode = diagnostic_mode; });
}

// Evaluation reports.

extern "C" void kestin_config_set_eval_mode(KestinConfig *config, bool enabled) {
  change_config(__func__, config, [&](auto &c) { c.eval.enabled = enabled; });
}

extern "C" void kestin_config_set_report_dir(KestinConfig *config, const char *report_dir) {
  set_text(__func__, config, report_dir, [](auto &c) -> std::string & { return c.eval.report_dir; });
}

// Sensor link and roles.

extern "C" void kestin_config_set_fpga_target_addr(KestinConfig *config, const char *target_addr) {
  set_text(__func__, config, target_addr, [](auto &c) -> std::string & { return c.sdl.target_addr; });
}

extern "C" void kestin_config_set_sdl_timeout_sec(KestinConfig *config, float timeout_sec) {
  // A zero or negative timeout is stored unchanged. Nothing here checks its sign.
  change_config(__func__, config, [&](auto &c) { c.sdl.timeout_sec = timeout_sec; });
}

extern "C" void kestin_config_set_sdl_max_retries(KestinConfig *config, uint8_t max_retries) {
  // The byte limits retries to 0–255. Zero is stored like any other count.
  change_config(__func__, config, [&](auto &c) { c.sdl.max_retries = max_retries; });
}

extern "C" void kestin_config_set_observer_only(KestinConfig *config, bool observer_only) {
  change_config(__func__, config, [&](auto &c) { c.observer_only = observer_only; });
}

extern "C" void kestin_config_set_stream_transport(KestinConfig *config, uint8_t transport) {
  // A byte with no variant would become an enumeration value nothing
  // downstream can act on; it is refused instead of stored.
  const auto call = config_call(__func__);
  (void)ostrel_capi::with_handle(call, config, false, [&](KestinConfig &c) {
    // An empty result leaves the stored transport untouched. For example, code 2 logs "unknown
    // stream transport 2 (expected 0 for unicast or 1 for multicast)" and answers false.
    const auto chosen = kestin_client::stream_transport_from_code(transport);
    if (!chosen) {
      ostrel_capi::log_failure(
          call,
          fmt::format("unknown stream transport {} (expected 0 for unicast or 1 for multicast)", transport));
      return false;
    }
    c.inner.stream_transport = *chosen;
    return true;
  });
}

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------

struct KestinClientFfi {
  // Owns the client handle; kestin_client_free deleting the wrapper destroys it.
  std::unique_ptr<kestin_client::KestinClientHandle> handle;
  // The last frame kestin_client_try_receive_frame took.
  ostrel_types::FramePtr current;
};

namespace {

using ostrel_types::SdlStatus;

// Client log target, kept apart from the configuration target so the two sets of entries can be
// told apart in the log.
constexpr std::string_view kClientLog = "kestin_client::cbind::client_cpp";

constexpr ostrel_capi::Call client_call(std::string_view function) {
  return {.target = kClientLog, .function = function, .handle = "client"};
}

// Statuses cross to C as their underlying byte. Every uint8_t entry below answers through this
// cast.
constexpr auto code(SdlStatus status) { return static_cast<std::uint8_t>(status); }

// The command a C record asks for, or the status that refuses it. No line
// is logged: the status says it all.
std::variant<kestin_interface_contract::SdlCommand, SdlStatus> command_from_c(const KestinSdlCommandC &c) {
  using kestin_interface_contract::SdlState;
  // Raw values of 16 and above are refused as InvalidParameter before decoding. Below 16, a value
  // the decoder does not know, or a state the host may not request, gives InvalidStateTransition.
  if (c.req_state >= 16) return SdlStatus::InvalidParameter;
  const auto state = kestin_interface_contract::sdl_state_from_raw(c.req_state);
  if (!state || !kestin_interface_contract::is_host_requestable(*state))
    return SdlStatus::InvalidStateTransition;
  kestin_interface_contract::SdlCommand command;
  // The ramp length is always V16_384us here. The C record supplies only frame rate, horizontal
  // field of view, its centre and ramp bandwidth. A false from configure becomes
  // CommandBuildFailed.
  if (!command.configure(*state, kestin_interface_contract::SdlRampLength::V16_384us, c.frame_rate_fps,
                         c.hfov_deg, c.hfov_center_deg, c.ramp_bandwidth_ghz)) {
    return SdlStatus::CommandBuildFailed;
  }
  return command;
}

// Sends a C command through `send`; a NULL command or one that cannot be
// built answers its status.
template <class Send>
std::uint8_t send_command(std::string_view function, KestinClientFfi *client,
                          const KestinSdlCommandC *command, Send &&send) noexcept {
  // SendFailed is with_handle's fallback and also the answer to a null command. A caller therefore
  // reads the same byte for either case and for a send that failed.
  const auto failed = code(SdlStatus::SendFailed);
  return ostrel_capi::with_handle(client_call(function), client, failed, [&](KestinClientFfi &c) {
    if (command == nullptr) return failed;
    auto built = command_from_c(*command);
    // A refusal returns before send is called. Past this line the variant holds a command, so
    // std::get cannot throw.
    if (auto *refused = std::get_if<SdlStatus>(&built)) return code(*refused);
    return code(send(*c.handle, std::get<kestin_interface_contract::SdlCommand>(built)));
  });
}

// A blocking handle operation whose error is logged with its whole chain.
template <class Operation>
bool run_logged(std::string_view function, KestinClientFfi *client, Operation &&operation) noexcept {
  const auto call = client_call(function);
  return ostrel_capi::with_handle(call, client, false, [&](KestinClientFfi &c) {
    // Only an error is logged, and the bool answer tells C which case occurred. The error's detail
    // reaches C only through the log.
    const ostrel_support::Status done = operation(*c.handle);
    if (!done) ostrel_capi::log_error(call, done.error());
    return done.has_value();
  });
}

} // namespace

extern "C" KestinClientFfi *kestin_client_new(const KestinConfig *config) {
  const auto call = client_call(__func__);
  return ostrel_capi::guarded(call, static_cast<KestinClientFfi *>(nullptr), [&]() -> KestinClientFfi * {
    if (config == nullptr) {
      ostrel_capi::log_failure(call, "null config");
      return nullptr;
    }
    auto handle = kestin_client::KestinClientHandle::create(config->inner);
    if (!handle) {
      // Only the outermost message of a creation error is logged here, unlike the run_logged
      // entries, which log the whole chain.
      ostrel_capi::log_failure(call, handle.error().outermost());
      return nullptr;
    }
    // current starts null, so frame_meta answers the fallback and frame_points answers -1 until a
    // frame has been received.
    return new KestinClientFfi{.handle = std::move(*handle), .current = nullptr};
  });
}

extern "C" void kestin_client_free(KestinClientFfi *client) {
  (void)ostrel_capi::guarded(client_call(__func__), 0, [&] {
    delete client;
    return 0;
  });
}

extern "C" bool kestin_client_start(KestinClientFfi *client) {
  // The whole chain: the outermost message alone ("starting the data path")
  // would not say which address could not be bound.
  return run_logged(__func__, client, [](auto &handle) { return handle.start(); });
}

extern "C" void kestin_client_stop(KestinClientFfi *client) {
  (void)ostrel_capi::with_handle(client_call(__func__), client, 0, [](KestinClientFfi &c) {
    // The 0 only satisfies with_handle's result type and is discarded.
    c.handle->stop();
    return 0;
  });
}

extern "C" bool kestin_client_is_running(KestinClientFfi *client) {
  return ostrel_capi::with_handle(client_call(__func__), client, false,
                                  [](KestinClientFfi &c) { return c.handle->client().is_running(); });
}

extern "C" bool kestin_client_try_receive_frame(KestinClientFfi *client) {
  return ostrel_capi::with_handle(client_call(__func__), client, false, [](KestinClientFfi &c) {
    auto frame = c.handle->try_receive_frame();
    // When no frame is waiting, the previous frame stays in current. Metadata and points therefore
    // keep describing it.
    if (!frame) return false;
    c.current = std::move(frame);
    return true;
  });
}

extern "C" OstrelFrameMeta kestin_client_frame_meta(KestinClientFfi *client) {
  // A function-local static, built once on first call with initialisation the language makes
  // thread-safe. It is answered both as with_handle's fallback and when no frame has been taken.
  static const OstrelFrameMeta fallback = ostrel_types::default_frame_meta();
  return ostrel_capi::with_handle(client_call(__func__), client, fallback, [](KestinClientFfi &c) {
    return c.current ? ostrel_types::frame_meta(*c.current) : fallback;
  });
}

// Always copies from the first point. For example, capacity 100 with 250 points copies points 0–99
// and returns 100, and a second call copies those same 100 again.
extern "C" int64_t kestin_client_frame_points(KestinClientFfi *client, PointDataV1 *dst, size_t capacity) {
  return ostrel_capi::with_handle(client_call(__func__), client, int64_t{-1},
                                  [&](KestinClientFfi &c) -> int64_t {
                                    if (!c.current) return -1;
                                    // Zero capacity answers 0 before dst is checked, so a null dst
                                    // is accepted only in that case.
                                    if (capacity == 0) return 0;
                                    // A null destination with room asked for counts as failure,
                                    // the same -1 as having no frame.
                                    if (dst == nullptr) return -1;
                                    const auto points = c.current->points();
                                    const std::size_t n = std::min(capacity, points.size());
                                    for (std::size_t i = 0; i < n; ++i)
                                      dst[i] = ostrel_types::to_c(points[i]);
                                    return static_cast<int64_t>(n);
                                  });
}

extern "C" bool kestin_client_get_sensor_state(KestinClientFfi *client, SensorState *out) {
  return ostrel_capi::with_handle(client_call(__func__), client, false, [&](KestinClientFfi &c) {
    if (out == nullptr) return false;
    *out = ostrel_types::to_c(ostrel_types::SensorState::from_raw(c.handle->client().sensor_state_raw()));
    return true;
  });
}

extern "C" bool kestin_client_get_time_sync_state(KestinClientFfi *client, TimeSyncState *out) {
  return ostrel_capi::with_handle(client_call(__func__), client, false, [&](KestinClientFfi &c) {
    if (out == nullptr) return false;
    *out = ostrel_types::to_c(c.handle->client().time_sync_state());
    return true;
  });
}

extern "C" uint8_t kestin_client_send_sdl(KestinClientFfi *client, const KestinSdlCommandC *command) {
  return send_command(__func__, client, command, [](auto &handle, const auto &sdl) {
    return handle.client().send_sdl_orchestrated(sdl);
  });
}

extern "C" uint8_t kestin_client_send_sdl_blocking(KestinClientFfi *client,
                                                   const KestinSdlCommandC *command) {
  return send_command(__func__, client, command,
                      [](auto &handle, const auto &sdl) { return handle.send_sdl_blocking(sdl); });
}

extern "C" uint8_t kestin_client_poll_sdl(KestinClientFfi *client) {
  return ostrel_capi::with_handle(client_call(__func__), client, code(SdlStatus::SendFailed),
                                  [](KestinClientFfi &c) { return code(c.handle->client().poll_sdl()); });
}

extern "C" bool kestin_client_wait_for_heartbeat(KestinClientFfi *client) {
  return run_logged(__func__, client, [](auto &handle) { return handle.wait_for_heartbeat(); });
}

extern "C" bool kestin_client_start_diagnostic_capture(KestinClientFfi *client, const char *path,
                                                       bool overwrite) {
  const auto call = client_call(__func__);
  return ostrel_capi::with_handle(call, client, false, [&](KestinClientFfi &c) {
    // path goes straight to text_from_c with no presence check. An empty result answers false
    // without any log line.
    auto text = ostrel_support::text_from_c(path);
    if (!text) return false;
    auto started = c.handle->client().start_diagnostic_capture(std::filesystem::path(*text), overwrite);
    // A failed start logs its whole error chain under this entry's name, then the bool reports the
    // outcome.
    if (!started) ostrel_capi::log_error(call, started.error());
    return started.has_value();
  });
}

extern "C" void kestin_client_stop_diagnostic_capture(KestinClientFfi *client) {
  (void)ostrel_capi::with_handle(client_call(__func__), client, 0, [](KestinClientFfi &c) {
    // The 0 is a discarded result, as in kestin_client_stop.
    c.handle->client().stop_diagnostic_capture();
    return 0;
  });
}

extern "C" bool kestin_client_is_diagnostic_capturing(KestinClientFfi *client) {
  return ostrel_capi::with_handle(client_call(__func__), client, false, [](KestinClientFfi &c) {
    return c.handle->client().is_diagnostic_capturing();
  });
}

extern "C" size_t kestin_client_diagnostic_capture_error(KestinClientFfi *client, char *buf, size_t len) {
  return ostrel_capi::with_handle(client_call(__func__), client, size_t{0},
                                  [&](KestinClientFfi &c) -> size_t {
                                    // With no stored error the answer is 0 and buf is left as it
                                    // was.
                                    const auto error = c.handle->client().diagnostic_capture_error();
                                    if (!error) return 0;
                                    // The answer is whatever copy_c_text returns for the stored
                                    // text, buffer and length.
                                    return ostrel_support::copy_c_text(*error, buf, len);
                                  });
}

extern "C" bool kestin_client_ensure_idle_for_calibration(KestinClientFfi *client) {
  // Runs through run_logged, so a failure logs its whole chain and answers false.
  return run_logged(__func__, client, [](auto &handle) { return handle.ensure_idle_for_calibration(); });
}

extern "C" bool kestin_client_apply_default_background_noise(KestinClientFfi *client) {
  // Same pattern: the handle's status becomes a bool, with the chain logged on failure.
  return run_logged(__func__, client, [](auto &handle) { return handle.apply_default_background_noise(); });
}

extern "C" bool kestin_client_refine_background_noise(KestinClientFfi *client, uint32_t iterations) {
  // 0 asks for the job's own default.
  const auto count = iterations == 0 ? std::nullopt : std::optional<std::uint32_t>(iterations);
  // count is captured by value, so the lambda carries its own copy into run_logged.
  return run_logged(__func__, client,
                    [count](auto &handle) { return handle.refine_background_noise(count); });
}
