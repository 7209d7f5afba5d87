// The configuration's C entries, checked against the configuration they
// change: each setter must reach exactly its own member.
#include "ostrel.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestin_client/kestin_config.hpp"
#include "logging_utils/capture.hpp"

namespace {

using kestin_client::debug_text;
using kestin_client::StreamTransport;
using logging_utils::Level;
using logging_utils::LogCapture;
using Inner = kestin_client::KestinConfig;

// Log target of the C binding's own lines; errors_at_target counts only Error records with exactly
// this target, so lines the JSON loader writes under its own target are not counted against the
// binding.
constexpr std::string_view kTarget = "kestin_client::cbind::config_cpp";

// Deleter that hands each handle back through kestin_config_free, so a config made in a test is
// released through the C entry even when an ASSERT leaves the test body early.
struct ConfigFree {
  void operator()(KestinConfig *config) const { kestin_config_free(config); }
};
using ConfigPtr = std::unique_ptr<KestinConfig, ConfigFree>;

// One row per C setter. call applies the setter to a handle and expect applies the same change to
// a default-built Inner, so the two results can be compared as whole debug texts rather than
// member by member.
struct SetterCase {
  // Only used to label failures through SCOPED_TRACE.
  const char *name;
  std::function<void(KestinConfig *)> call; // the C setter with a value unlike the default
  std::function<void(Inner &)> expect;      // what it must change
};

// clang-format off
const SetterCase kSetters[] = {
    {"bind_addr",          [](KestinConfig *c) { kestin_config_set_bind_addr(c, "127.0.0.1:0"); },        [](Inner &e) { e.receiver.multicast.bind_addr = "127.0.0.1:0"; }},
    {"group_addr",         [](KestinConfig *c) { kestin_config_set_group_addr(c, "239.1.1.1"); },         [](Inner &e) { e.receiver.multicast.group_addr = "239.1.1.1"; }},
    {"interface_addr",     [](KestinConfig *c) { kestin_config_set_interface_addr(c, "10.1.1.1"); },      [](Inner &e) { e.receiver.multicast.interface_addr = "10.1.1.1"; }},
    {"batch_size",         [](KestinConfig *c) { kestin_config_set_batch_size(c, 7); },                   [](Inner &e) { e.receiver.batch_size = 7; }},
    {"recv_buffer_size",   [](KestinConfig *c) { kestin_config_set_recv_buffer_size(c, 65536); },         [](Inner &e) { e.receiver.recv_buffer_size = 65536; }},
    {"channel_capacity",   [](KestinConfig *c) { kestin_config_set_receiver_channel_capacity(c, 99); },   [](Inner &e) { e.receiver.channel_capacity = 99; }},
    {"use_msg_timestamp",  [](KestinConfig *c) { kestin_config_set_use_msg_timestamp(c, false); },        [](Inner &e) { e.receiver.use_msg_timestamp = false; }},
    {"vel_corr_factor",    [](KestinConfig *c) { kestin_config_set_vel_corr_factor(c, 0.25f); },          [](Inner &e) { e.dsp.vel_corr_factor = 0.25f; }},
    {"bandwidth_hz",       [](KestinConfig *c) { kestin_config_set_bandwidth_hz(c, 2.5e9f); },            [](Inner &e) { e.dsp.bandwidth_hz = 2.5e9f; }},
    {"elevation_fov_deg",  [](KestinConfig *c) { kestin_config_set_elevation_fov_deg(c, 12.5f); },        [](Inner &e) { e.dsp.elevation_fov_deg = 12.5f; }},
    {"twin_only",          [](KestinConfig *c) { kestin_config_set_peak_combine_twin_only(c, true); },    [](Inner &e) { e.dsp.peak_combine.twin_only = true; }},
    {"cluster_min_size",   [](KestinConfig *c) { kestin_config_set_peak_combine_cluster_min_size(c, 5); },[](Inner &e) { e.dsp.peak_combine.cluster_min_size = 5; }},
    {"beat_thresh_hz",     [](KestinConfig *c) { kestin_config_set_peak_combine_beat_thresh_hz(c, 4.5e4f); }, [](Inner &e) { e.dsp.peak_combine.beat_thresh_hz = 4.5e4f; }},
    {"beat_outlier_removal", [](KestinConfig *c) { kestin_config_set_peak_combine_beat_outlier_removal(c, false); }, [](Inner &e) { e.dsp.peak_combine.beat_outlier_removal = false; }},
    {"doppler_consensus",  [](KestinConfig *c) { kestin_config_set_peak_combine_doppler_consensus(c, true); }, [](Inner &e) { e.dsp.peak_combine.doppler_consensus = true; }},
    {"snr_enabled",        [](KestinConfig *c) { kestin_config_set_peak_combine_snr_pre_threshold_enabled(c, false); }, [](Inner &e) { e.dsp.peak_combine.snr_pre_threshold_enabled = false; }},
    {"snr_max_db",         [](KestinConfig *c) { kestin_config_set_peak_combine_snr_pre_threshold_max_db(c, 21.0f); }, [](Inner &e) { e.dsp.peak_combine.snr_pre_threshold_max_db = 21.0f; }},
    {"snr_min_db",         [](KestinConfig *c) { kestin_config_set_peak_combine_snr_pre_threshold_min_db(c, 3.0f); },  [](Inner &e) { e.dsp.peak_combine.snr_pre_threshold_min_db = 3.0f; }},
    {"snr_slope",          [](KestinConfig *c) { kestin_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(c, 1e-6f); }, [](Inner &e) { e.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = 1e-6f; }},
    {"rd_range_min",       [](KestinConfig *c) { kestin_config_set_rd_outlier_range_thresh_min_m(c, 0.2f); },    [](Inner &e) { e.rd_outlier.range_thresh_min_m = 0.2f; }},
    {"rd_range_max",       [](KestinConfig *c) { kestin_config_set_rd_outlier_range_thresh_max_m(c, 0.9f); },    [](Inner &e) { e.rd_outlier.range_thresh_max_m = 0.9f; }},
    {"rd_doppler_min",     [](KestinConfig *c) { kestin_config_set_rd_outlier_doppler_thresh_min_mps(c, 0.01f); }, [](Inner &e) { e.rd_outlier.doppler_thresh_min_mps = 0.01f; }},
    {"rd_doppler_max",     [](KestinConfig *c) { kestin_config_set_rd_outlier_doppler_thresh_max_mps(c, 0.7f); },  [](Inner &e) { e.rd_outlier.doppler_thresh_max_mps = 0.7f; }},
    {"rd_ref_range",       [](KestinConfig *c) { kestin_config_set_rd_outlier_ref_range_m(c, 75.0f); },          [](Inner &e) { e.rd_outlier.ref_range_m = 75.0f; }},
    {"range_min",          [](KestinConfig *c) { kestin_config_set_range_min(c, 0.5f); },           [](Inner &e) { e.bounds.range_min = 0.5f; }},
    {"range_max",          [](KestinConfig *c) { kestin_config_set_range_max(c, 50.0f); },          [](Inner &e) { e.bounds.range_max = 50.0f; }},
    {"doppler_min",        [](KestinConfig *c) { kestin_config_set_doppler_min(c, -4.0f); },        [](Inner &e) { e.bounds.doppler_min = -4.0f; }},
    {"doppler_max",        [](KestinConfig *c) { kestin_config_set_doppler_max(c, 4.0f); },         [](Inner &e) { e.bounds.doppler_max = 4.0f; }},
    {"azimuth_deg_min",    [](KestinConfig *c) { kestin_config_set_azimuth_deg_min(c, -30.0f); },   [](Inner &e) { e.bounds.azimuth_deg_min = -30.0f; }},
    {"azimuth_deg_max",    [](KestinConfig *c) { kestin_config_set_azimuth_deg_max(c, 30.0f); },    [](Inner &e) { e.bounds.azimuth_deg_max = 30.0f; }},
    {"elevation_deg_min",  [](KestinConfig *c) { kestin_config_set_elevation_deg_min(c, -8.0f); },  [](Inner &e) { e.bounds.elevation_deg_min = -8.0f; }},
    {"elevation_deg_max",  [](KestinConfig *c) { kestin_config_set_elevation_deg_max(c, 8.0f); },   [](Inner &e) { e.bounds.elevation_deg_max = 8.0f; }},
    {"spatial_enabled",    [](KestinConfig *c) { kestin_config_set_spatial_filter_enabled(c, false); },     [](Inner &e) { e.spatial_filter.enabled = false; }},
    {"spatial_neighbors",  [](KestinConfig *c) { kestin_config_set_spatial_min_valid_neighbors(c, 3); },    [](Inner &e) { e.spatial_filter.min_valid_neighbors = 3; }},
    {"spatial_cluster",    [](KestinConfig *c) { kestin_config_set_spatial_point_cluster_size(c, 4); },     [](Inner &e) { e.spatial_filter.point_cluster_size = 4; }},
    {"spatial_support",    [](KestinConfig *c) { kestin_config_set_spatial_support_threshold(c, 2.5f); },   [](Inner &e) { e.spatial_filter.support_threshold = 2.5f; }},
    {"diagnostic_mode",    [](KestinConfig *c) { kestin_config_set_diagnostic_mode(c, true); },             [](Inner &e) { e.frame_assembler.diagnostic_mode = true; }},
    {"eval_mode",          [](KestinConfig *c) { kestin_config_set_eval_mode(c, true); },                   [](Inner &e) { e.eval.enabled = true; }},
    {"report_dir",         [](KestinConfig *c) { kestin_config_set_report_dir(c, "/var/reports"); },        [](Inner &e) { e.eval.report_dir = "/var/reports"; }},
    {"fpga_target_addr",   [](KestinConfig *c) { kestin_config_set_fpga_target_addr(c, "10.0.0.9:4000"); }, [](Inner &e) { e.sdl.target_addr = "10.0.0.9:4000"; }},
    {"sdl_timeout_sec",    [](KestinConfig *c) { kestin_config_set_sdl_timeout_sec(c, 2.5f); },             [](Inner &e) { e.sdl.timeout_sec = 2.5f; }},
    {"sdl_max_retries",    [](KestinConfig *c) { kestin_config_set_sdl_max_retries(c, 9); },                [](Inner &e) { e.sdl.max_retries = 9; }},
    {"observer_only",      [](KestinConfig *c) { kestin_config_set_observer_only(c, true); },               [](Inner &e) { e.observer_only = true; }},
    {"stream_transport",   [](KestinConfig *c) { kestin_config_set_stream_transport(c, 1); },               [](Inner &e) { e.stream_transport = StreamTransport::Multicast; }},
};
// clang-format on

class ConfigCApi : public ::testing::Test {
protected:
  // The capture is cleared so records left by earlier tests in the same process do not count here;
  // if installing fails, the ASSERT stops setup and the test body never runs with a null capture_.
  void SetUp() override {
    capture_ = LogCapture::install();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }

  // Counts only Error records at kTarget; lines at other levels or under other targets are
  // skipped, so the loader's own error lines never raise this count.
  std::size_t errors_at_target() const {
    std::size_t n = 0;
    for (const auto &r : capture_->records())
      if (r.level == Level::Error && r.target == kTarget) ++n;
    return n;
  }

  // Set in SetUp and read by every test body and by errors_at_target.
  LogCapture *capture_ = nullptr;
};

// For each row, a fresh handle must start at the defaults, take the setter's value and then print
// exactly like a default Inner changed only by that row's expect. A setter that writes the wrong
// member, or also touches a second one, leaves a different text.
TEST_F(ConfigCApi, EverySetterChangesExactlyItsMember) {
  // Adding or dropping a row means changing this count with it.
  EXPECT_EQ(std::size(kSetters), 44u); // every kestin_config_set_* function
  const std::string defaults = debug_text(Inner{});
  for (const auto &s : kSetters) {
    SCOPED_TRACE(s.name);
    // A new handle per row, so one setter's change cannot carry into the next row's comparison.
    ConfigPtr config(kestin_config_new());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(debug_text(config->inner), defaults);
    s.call(config.get());
    Inner expected;
    s.expect(expected);
    // Without this guard, a row whose value equals the default would pass even if the setter did
    // nothing; twin_only, for example, defaults to false, so its row sets true.
    ASSERT_NE(debug_text(expected), defaults) << "the case must use a value unlike the default";
    EXPECT_EQ(debug_text(config->inner), debug_text(expected));
  }
  // Valid calls log nothing at all, at any level or target.
  EXPECT_TRUE(capture_->records().empty());
}

// The setters store values that validate later rejects: a zero timeout, a zero channel capacity
// and a host name where an ip:port is expected are all kept as given.
TEST_F(ConfigCApi, SettersStoreValuesWithoutJudgingThem) {
  ConfigPtr config(kestin_config_new());
  kestin_config_set_sdl_timeout_sec(config.get(), 0.0f);
  kestin_config_set_receiver_channel_capacity(config.get(), 0);
  kestin_config_set_fpga_target_addr(config.get(), "sensor.local:1234");
  EXPECT_EQ(config->inner.sdl.timeout_sec, 0.0f);
  EXPECT_EQ(config->inner.receiver.channel_capacity, 0u);
  EXPECT_EQ(config->inner.sdl.target_addr, "sensor.local:1234");
  // Judging is left to validate, which fails on this config.
  EXPECT_FALSE(config->inner.validate());
}

// Each of the 44 setters, called with a null handle, returns without touching anything and writes
// exactly one error line at kTarget, named after the C function.
TEST_F(ConfigCApi, NullConfigIsIgnoredWithOneErrorLinePerCall) {
  for (const auto &s : kSetters) s.call(nullptr);
  EXPECT_EQ(errors_at_target(), std::size(kSetters));
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_set_batch_size: config is null"));
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_set_report_dir: config is null"));
  // Freeing a null handle logs nothing, so the count stays at one line per setter.
  kestin_config_free(nullptr);
  EXPECT_EQ(errors_at_target(), std::size(kSetters));
}

// Every text setter rejects a null pointer and each malformed sequence, logs why and leaves the
// config as it was.
TEST_F(ConfigCApi, MissingOrNonUtf8TextChangesNothing) {
  using TextSetter = void (*)(KestinConfig *, const char *);
  // The five setters that take text; the others take numbers or flags.
  const TextSetter setters[] = {kestin_config_set_bind_addr, kestin_config_set_group_addr,
                                kestin_config_set_interface_addr, kestin_config_set_report_dir,
                                kestin_config_set_fpga_target_addr};
  // A lone continuation byte, an overlong '/', and an encoded surrogate.
  const char *const bad[] = {nullptr, "10.0.0.1:\x80", "\xc0\xaf", "\xed\xa0\x80"};
  ConfigPtr config(kestin_config_new());
  const std::string defaults = debug_text(config->inner);
  for (auto setter : setters) {
    for (const char *text : bad) setter(config.get(), text);
  }
  EXPECT_EQ(debug_text(config->inner), defaults);
  // One error line per call: 5 setters × 4 bad inputs = 20.
  EXPECT_EQ(errors_at_target(), std::size(setters) * std::size(bad));
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_set_bind_addr: text is null"));
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_set_report_dir: text is not valid UTF-8"));

  // Multi-byte UTF-8 is text like any other.
  kestin_config_set_report_dir(config.get(), "/tmp/r\xc3\xa9sultats");
  // The bytes are stored unchanged.
  EXPECT_EQ(config->inner.eval.report_dir, "/tmp/r\xc3\xa9sultats");
}

// The handle is first set to multicast, so staying multicast after the bad codes shows they
// changed nothing; a reset to the default, unicast, would fail the check.
TEST_F(ConfigCApi, AnUnknownTransportCodeChangesNothing) {
  ConfigPtr config(kestin_config_new());
  kestin_config_set_stream_transport(config.get(), 1);
  for (int code : {2, 3, 255}) kestin_config_set_stream_transport(config.get(), static_cast<uint8_t>(code));
  EXPECT_EQ(config->inner.stream_transport, StreamTransport::Multicast);
  EXPECT_EQ(errors_at_target(), 3u);
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_set_stream_transport: unknown stream transport "
                                               "2 (expected 0 for unicast or 1 for multicast)"));
  // A valid code still takes effect after rejected ones.
  kestin_config_set_stream_transport(config.get(), 0);
  EXPECT_EQ(config->inner.stream_transport, StreamTransport::Unicast);
}

// The beat threshold is optional with None as default; setting zero through the C entry clears it
// back to None instead of storing 0.
TEST_F(ConfigCApi, ZeroBeatThresholdUnsetsTheOverride) {
  ConfigPtr config(kestin_config_new());
  kestin_config_set_peak_combine_beat_thresh_hz(config.get(), 3e4f);
  EXPECT_EQ(config->inner.dsp.peak_combine.beat_thresh_hz, 3e4f);
  kestin_config_set_peak_combine_beat_thresh_hz(config.get(), 0.0f);
  EXPECT_EQ(config->inner.dsp.peak_combine.beat_thresh_hz, std::nullopt);
  // A bound has no such special value: zero is a limit like any other.
  kestin_config_set_range_min(config.get(), 0.0f);
  EXPECT_EQ(config->inner.bounds.range_min, 0.0f);
}

// Each failure returns a null handle and names its cause: a null path, a path whose bytes are not
// UTF-8, and a missing file.
TEST_F(ConfigCApi, FromJsonAnswersNullWithTheReason) {
  EXPECT_EQ(kestin_config_from_json(nullptr), nullptr);
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_from_json: null path pointer"));
  EXPECT_EQ(kestin_config_from_json("/tmp/\xff.json"), nullptr);
  EXPECT_TRUE(capture_->contains(Level::Error, "kestin_config_from_json: path contains invalid UTF-8"));

  // A missing file yields two lines: the binding's line carries only the outer message, and the
  // loader's line adds the OS cause.
  const std::string absent = "/nonexistent-dir/config.json";
  EXPECT_EQ(kestin_config_from_json(absent.c_str()), nullptr);
  EXPECT_TRUE(capture_->contains(
      Level::Error, "kestin_config_from_json failed: Failed to read config file: \"" + absent + "\""));
  // The loader's own line carries the cause.
  EXPECT_TRUE(capture_->contains(Level::Error, "Failed to read config file: \"" + absent +
                                                   "\": No such file or directory (os error 2)"));
}

// The file name carries the process id and a counter, so concurrent test processes and repeated
// runs never write the same file.
TEST_F(ConfigCApi, FromJsonLoadsAFile) {
  static std::atomic<int> counter{0};
  const auto path =
      std::filesystem::temp_directory_path() /
      ("kestin_config_cbind_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".json");
  // The temporary ofstream is closed at the end of this statement, so the text is on disk before
  // from_json reads it.
  std::ofstream(path) << R"({"sdl": {"max_retries": 2}, "stream_transport": "multicast"})";
  ConfigPtr config(kestin_config_from_json(path.c_str()));
  // The file is removed before any assertion, so a failing check does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->inner.sdl.max_retries, 2);
  // target_addr is absent from the file and keeps its default.
  EXPECT_EQ(config->inner.sdl.target_addr, "192.168.1.128:1234");
  EXPECT_EQ(config->inner.stream_transport, StreamTransport::Multicast);
  // A successful load writes no error line at kTarget.
  EXPECT_EQ(errors_at_target(), 0u);
}

} // namespace
