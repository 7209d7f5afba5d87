// C entries of the client configuration.
//
// A configuration handed to C is a heap object the caller frees. Setters
// store what they are given without judging it (the client validates the
// whole configuration when it is made), except where a value could not even
// be represented: a text that is missing or not UTF-8, or a transport code
// with no variant. Those change nothing and leave one error line.
#include "ostrel.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestin_client/kestin_config.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_capi/boundary.hpp"
#include "ostrel_support/c_text.hpp"

namespace {

constexpr std::string_view kConfigLog = "kestin_client::cbind::config_cpp";

constexpr ostrel_capi::Call config_call(std::string_view function) {
  return {.target = kConfigLog, .function = function, .handle = "config"};
}

// Runs `change` on the configuration behind a non-null handle.
template <class F>
void change_config(std::string_view function, KestinConfig *config, F &&change) noexcept {
  (void)ostrel_capi::with_handle(config_call(function), config, false, [&](KestinConfig &c) {
    change(c.inner);
    return true;
  });
}

// Stores a copy of a C text through `member_of`, unless the text is missing
// or not UTF-8.
template <class M>
void set_text(std::string_view function, KestinConfig *config, const char *text, M &&member_of) noexcept {
  const auto call = config_call(function);
  (void)ostrel_capi::with_handle(call, config, false, [&](KestinConfig &c) {
    if (!ostrel_capi::present(call, text, "text")) return false;
    auto copied = ostrel_support::text_from_c(text);
    if (!copied) {
      ostrel_capi::log_failure(call, "text is not valid UTF-8");
      return false;
    }
    member_of(c.inner) = std::move(*copied);
    return true;
  });
}

} // namespace

extern "C" KestinConfig *kestin_config_new(void) {
  return ostrel_capi::guarded(config_call(__func__), static_cast<KestinConfig *>(nullptr),
                              [] { return new KestinConfig{}; });
}

extern "C" void kestin_config_free(KestinConfig *config) { delete config; }

extern "C" KestinConfig *kestin_config_from_json(const char *path) {
  const auto call = config_call(__func__);
  return ostrel_capi::guarded(call, static_cast<KestinConfig *>(nullptr), [&]() -> KestinConfig * {
    if (path == nullptr) {
      ostrel_capi::log_failure(call, "null path pointer");
      return nullptr;
    }
    auto text = ostrel_support::text_from_c(path);
    if (!text) {
      ostrel_capi::log_failure(call, "path contains invalid UTF-8");
      return nullptr;
    }
    // The loader has logged the whole chain already; one line says which
    // call it belonged to.
    auto loaded = kestin_client::KestinConfig::from_json(*text);
    if (!loaded) {
      OSTREL_ERROR(kConfigLog, "kestin_config_from_json failed: {}", loaded.error());
      return nullptr;
    }
    return new KestinConfig{std::move(*loaded)};
  });
}

// Receiver.

extern "C" void kestin_config_set_bind_addr(KestinConfig *config, const char *bind_addr) {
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
    if (beat_thresh_hz == 0.0f) {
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

// Range-Doppler outlier tolerances.

extern "C" void kestin_config_set_rd_outlier_range_thresh_min_m(KestinConfig *config, float value) {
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
  change_config(__func__, config, [&](auto &c) { c.sdl.timeout_sec = timeout_sec; });
}

extern "C" void kestin_config_set_sdl_max_retries(KestinConfig *config, uint8_t max_retries) {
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
