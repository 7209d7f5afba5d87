/*
 * Tests the client configuration's C++ side: the default values and their debug text, loading from
 * a JSON file through from_json, validate, and the mapping from transport codes. A fixture gives
 * each test a cleared log capture and its own temporary directory; write puts JSON text there and
 * load reads it back, so each case checks both the returned Result and the logged lines. Reader
 * rejections must carry an outer parse message naming the path with the reader's reason as root
 * cause, while read failures carry the OS error. Validation is checked for its messages, for the
 * order in which sections are checked, and for the observer warning it logs each time it runs.
 */
#include "kestin_client/kestin_config.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace {

using kestin_client::debug_text;
using kestin_client::StreamTransport;
using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_support::ErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Config = kestin_client::KestinConfig;

// clang-format off
constexpr std::string_view kObserverWarning =
    "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the FPGA clock, "
    "which is only host-aligned while a primary (non-observer) client runs time-sync. "
    "Run a primary client alongside, or turn off use_msg_timestamp to stamp on the host.";

// The whole default configuration as the client logs it when it is made,
// one section a line.
constexpr std::string_view kDefaultDebugText =
    "KestinConfig { "
    "receiver: ReceiverConfig { multicast: MulticastReceiverConfig { bind_addr: \"0.0.0.0:5678\", group_addr: \"239.255.48.84\", interface_addr: \"192.168.1.100\" }, batch_size: 32, recv_buffer_size: 4096, channel_capacity: 256, use_msg_timestamp: true }, "
    "dsp: DspConfig { vel_corr_factor: 1.0, bandwidth_hz: None, elevation_fov_deg: 30.0, peak_combine: PeakCombineConfig { twin_only: false, cluster_min_size: 1, beat_thresh_hz: None, beat_outlier_removal: true, snr_pre_threshold_enabled: true, snr_pre_threshold_max_db: 13.0, snr_pre_threshold_min_db: 10.0, snr_pre_threshold_slope_db_per_hz: 6e-7 } }, "
    "rd_outlier: RdOutlierConfig { range_thresh_min_m: 0.1, range_thresh_max_m: 0.4, doppler_thresh_min_mps: 0.08, doppler_thresh_max_mps: 0.2, ref_range_m: 150.0 }, "
    "bounds: BoundsConfig { range_min: None, range_max: None, doppler_min: None, doppler_max: None, azimuth_deg_min: None, azimuth_deg_max: None, elevation_deg_min: None, elevation_deg_max: None }, "
    "spatial_filter: SpatialOutlierConfig { enabled: true, min_valid_neighbors: 1, point_cluster_size: 1, support_threshold: 1.0 }, "
    "frame_assembler: FrameAssemblerConfig { diagnostic_mode: false }, "
    "eval: EvalConfig { enabled: false, report_dir: \"./reports\" }, "
    "sdl: SdlConfig { target_addr: \"192.168.1.128:1234\", timeout_sec: 5.0, max_retries: 5 }, "
    "observer_only: false, "
    "stream_transport: Unicast }";
// clang-format on

class KestinConfigTest : public ::testing::Test {
protected:
  // The directory name carries the process id and a counter, so parallel test processes and
  // successive tests never share files; TearDown removes the whole tree.
  void SetUp() override {
    capture_ = LogCapture::install();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kestin_config_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode writes the bytes exactly as given, so the non-UTF-8 byte and the newlines that set
  // the reported line and column reach the reader unchanged. Writing the same name again
  // overwrites the file.
  std::filesystem::path write(std::string_view text, std::string_view name = "config.json") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Writes the text to the default file name, then loads that path.
  ostrel_support::Result<Config> load(std::string_view text) { return Config::from_json(write(text)); }

  LogCapture *capture_ = nullptr;
  std::filesystem::path dir_;
};

// The exact text pins every default, the order of the members and how each value prints; the
// defaults must also pass validate.
TEST_F(KestinConfigTest, DefaultDebugTextShowsEveryMemberInOrder) {
  EXPECT_EQ(debug_text(Config{}), kDefaultDebugText);
  EXPECT_TRUE(Config{}.validate());
}

// An empty object fills every member from the defaults and logs nothing.
TEST_F(KestinConfigTest, EmptyObjectLoadsAsTheDefaults) {
  auto loaded = load("{}");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(debug_text(*loaded), kDefaultDebugText);
  EXPECT_TRUE(capture_->records().empty());
}

// Only the members named in the file change, at any depth. An explicit null for the optional
// range_min gives None, the same as leaving it out.
TEST_F(KestinConfigTest, AMissingMemberTakesItsDefaultAtEveryLevel) {
  auto loaded = load(R"({"sdl": {"max_retries": 2}, "bounds": {"range_max": 50.0, "range_min": null},
                         "dsp": {"peak_combine": {"beat_thresh_hz": 12000}}, "eval": {"report_dir": "/r"},
                         "stream_transport": "multicast", "receiver": {"multicast": {"group_addr": "239.1.2.3"}}})");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  Config expected;
  expected.sdl.max_retries = 2;
  expected.bounds.range_max = 50.0f;
  expected.dsp.peak_combine.beat_thresh_hz = 12000.0f;
  expected.eval.report_dir = "/r";
  expected.stream_transport = StreamTransport::Multicast;
  expected.receiver.multicast.group_addr = "239.1.2.3";
  EXPECT_EQ(debug_text(*loaded), debug_text(expected));
  // Comparing the whole sdl section shows that the members not given keep their defaults beside
  // the one that was.
  EXPECT_EQ(loaded->sdl, (kestin_client::SdlConfig{
                             .target_addr = "192.168.1.128:1234", .timeout_sec = 5.0f, .max_retries = 2}));
  // Only range_max is set; every other bound stays None.
  kestin_client::BoundsConfig only_range_max;
  only_range_max.range_max = 50.0f;
  EXPECT_EQ(loaded->bounds, only_range_max);
}

TEST_F(KestinConfigTest, AWholeFileWithEverySectionLoads) {
  auto loaded = load(R"({
    "receiver": {"multicast": {"bind_addr": "127.0.0.1:0", "group_addr": "239.255.48.84", "interface_addr": "0.0.0.0"},
                 "batch_size": 64, "recv_buffer_size": 9000, "channel_capacity": 3, "use_msg_timestamp": false},
    "dsp": {"vel_corr_factor": 0.5, "bandwidth_hz": 1e9, "elevation_fov_deg": 20},
    "rd_outlier": {"ref_range_m": 100},
    "bounds": {"azimuth_deg_min": -10, "azimuth_deg_max": 10, "elevation_deg_min": -5, "elevation_deg_max": 5,
               "doppler_min": -3, "doppler_max": 3},
    "spatial_filter": {"enabled": false},
    "frame_assembler": {"diagnostic_mode": true},
    "eval": {"enabled": true},
    "sdl": {"target_addr": "[::1]:1234", "timeout_sec": 30},
    "observer_only": true,
    "stream_transport": "unicast"
  })");
  // With use_msg_timestamp set to false, observer_only produces no warning.
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->receiver.channel_capacity, 3u);
  EXPECT_EQ(loaded->dsp.bandwidth_hz, 1e9f);
  EXPECT_EQ(loaded->bounds.doppler_min, -3.0f);
  EXPECT_TRUE(loaded->frame_assembler.diagnostic_mode);
  EXPECT_EQ(loaded->sdl.target_addr, "[::1]:1234");
  EXPECT_TRUE(loaded->observer_only);
  // Observer-only with host stamps: nothing to warn about.
  EXPECT_EQ(capture_->count_containing("observer_only"), 0u);
}

// A file the reader must refuse, and a substring of the root cause it must report.
struct Rejected {
  const char *name;
  const char *json;
  const char *reason; // the reader's message, below the outer one
};

// clang-format off
const Rejected kRejected[] = {
    {"unknown top-level key",  R"({"sdl_timeout": 5})",                   "unknown field `sdl_timeout`, expected one of `receiver`, `dsp`, `rd_outlier`, `bounds`, `spatial_filter`, `frame_assembler`, `eval`, `sdl`, `observer_only`, `stream_transport`"},
    {"unknown key in bounds",  R"({"bounds": {"range": 1}})",             "bounds: unknown field `range`, expected one of `range_min`, `range_max`, `doppler_min`, `doppler_max`, `azimuth_deg_min`, `azimuth_deg_max`, `elevation_deg_min`, `elevation_deg_max`"},
    {"unknown key in eval",    R"({"eval": {"dir": "x"}})",               "eval: unknown field `dir`, expected `enabled` or `report_dir`"},
    {"unknown key in sdl",     R"({"sdl": {"retries": 1}})",              "sdl: unknown field `retries`, expected one of `target_addr`, `timeout_sec`, `max_retries`"},
    {"unknown key in section", R"({"receiver": {"multicast": {"port": 1}}})", "receiver.multicast: unknown field `port`"},
    {"repeated top-level key", R"({"observer_only": true, "observer_only": false})", "duplicate field `observer_only`"},
    {"repeated nested key",    R"({"sdl": {"max_retries": 1, "max_retries": 2}})", "sdl: duplicate field `max_retries`"},
    {"capitalised transport",  R"({"stream_transport": "Multicast"})",    "stream_transport: unknown variant `Multicast`, expected `unicast` or `multicast`"},
    {"numeric transport",      R"({"stream_transport": 1})",              "stream_transport: invalid type: integer `1`, expected `unicast` or `multicast`"},
    {"wrong type",             R"({"observer_only": "yes"})",             "observer_only: invalid type: string \"yes\", expected a boolean"},
    {"retries beyond u8",      R"({"sdl": {"max_retries": 256}})",        "sdl.max_retries: invalid value: integer `256`, expected u8"},
    {"text as a bound",        R"({"bounds": {"range_min": "1"}})",       "bounds.range_min: invalid type: string \"1\", expected f32"},
    {"section not an object",  R"({"sdl": 5})",                           "sdl: invalid type: integer `5`, expected struct SdlConfig"},
    {"text after the value",   R"({} {})",                                "syntax error"},
    {"unclosed object",        "{\n  \"eval\": {\"enabled\": true}\n",    "line 3, column 1"},
    {"not JSON",               "observer_only = true",                    "line 1, column 1"},
};
// clang-format on

TEST_F(KestinConfigTest, ReaderRejectionsCarryTheOuterMessageAndTheReason) {
  for (const auto &c : kRejected) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    const auto path = write(c.json);
    auto loaded = Config::from_json(path);
    ASSERT_FALSE(loaded);
    // The outer message is the same for every rejection, syntax errors included: the parse message
    // with the quoted path. The reason beneath it names the section path, such as sdl.max_retries.
    EXPECT_EQ(loaded.error().outermost(), "Failed to parse config file: \"" + path.string() + "\"");
    EXPECT_THAT(loaded.error().root_cause(), HasSubstr(c.reason));
    EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidInput);
    // The full chain, outer message and reason together, is logged at Error.
    EXPECT_TRUE(capture_->contains(Level::Error, loaded.error().chain()));
  }
}

// A missing file is an Io error, not a parse error; the chain is the outer read message followed
// by the OS message.
TEST_F(KestinConfigTest, AMissingFileGivesTheReadMessageWithTheOsError) {
  const auto path = dir_ / "absent.json";
  auto loaded = Config::from_json(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().outermost(), "Failed to read config file: \"" + path.string() + "\"");
  EXPECT_EQ(loaded.error().chain(), loaded.error().outermost() + ": No such file or directory (os error 2)");
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(capture_->contains(Level::Error, loaded.error().chain()));
}

// Reading a directory, and reading a file whose bytes are not valid UTF-8, both fail as reads
// before any parsing starts.
TEST_F(KestinConfigTest, UnreadableTextIsAReadFailure) {
  auto directory = Config::from_json(dir_);
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().chain(), StartsWith("Failed to read config file: "));
  EXPECT_THAT(directory.error().chain(), HasSubstr("(os error 21)"));

  // The file's text holds a byte that is not valid UTF-8, so the root cause is the stream's
  // message rather than a parse position.
  auto latin1 = load("{\"eval\": {\"report_dir\": \"caf\xe9\"}}");
  ASSERT_FALSE(latin1);
  EXPECT_THAT(latin1.error().outermost(), StartsWith("Failed to read config file: "));
  EXPECT_EQ(latin1.error().root_cause(), "stream did not contain valid UTF-8");
}

// A value check fails after a good parse, and its chain is the validation message alone, with no
// read or parse message wrapped around it.
TEST_F(KestinConfigTest, AnInvalidValueInAFileFailsWithTheValidationMessageAlone) {
  auto loaded = load(R"({"sdl": {"timeout_sec": 0}})");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain(), "invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)");
  EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(capture_->contains(Level::Error, loaded.error().chain()));
}

// One address and timeout pair with the exact message it must fail with.
struct SdlCase {
  std::string target_addr;
  float timeout_sec;
  const char *message; // nullptr: valid
};

// Each case runs through both the whole config's validate and sdl.validate; a rejection must give
// the same error from both.
TEST_F(KestinConfigTest, SdlLinkChecks) {
  // NaN and infinity fail the finite check, and display prints them as "NaN" and "inf" in the
  // message.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // clang-format off
  const SdlCase cases[] = {
      {"192.168.1.128:1234", 5.0f,  nullptr},
      {"[fe80::1]:1234",     5.0f,  nullptr},
      {"10.0.0.1:1",         30.0f, nullptr},
      {"10.0.0.1:1",         1e-6f, nullptr},
      {"sensor.local:1234",  5.0f,  "invalid fpga.target_addr: 'sensor.local:1234' (expected ip:port format)"},
      {"localhost:1234",     5.0f,  "invalid fpga.target_addr: 'localhost:1234' (expected ip:port format)"},
      {"192.168.1.128",      5.0f,  "invalid fpga.target_addr: '192.168.1.128' (expected ip:port format)"},
      {"",                   5.0f,  "invalid fpga.target_addr: '' (expected ip:port format)"},
      {"192.168.1.128:1234", 0.0f,  "invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)"},
      {"192.168.1.128:1234", -1.0f, "invalid sdl.timeout_sec: -1 (must be finite, > 0, and <= 30)"},
      {"192.168.1.128:1234", 30.5f, "invalid sdl.timeout_sec: 30.5 (must be finite, > 0, and <= 30)"},
      {"192.168.1.128:1234", nan,   "invalid sdl.timeout_sec: NaN (must be finite, > 0, and <= 30)"},
      {"192.168.1.128:1234", inf,   "invalid sdl.timeout_sec: inf (must be finite, > 0, and <= 30)"},
      // The address is checked first.
      {"nowhere",            0.0f,  "invalid fpga.target_addr: 'nowhere' (expected ip:port format)"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // display gives the same text for the timeout as the expected messages use.
    SCOPED_TRACE(c.target_addr + " / " + ostrel_support::display(c.timeout_sec));
    Config config;
    config.sdl.target_addr = c.target_addr;
    config.sdl.timeout_sec = c.timeout_sec;
    const auto whole = config.validate();
    const auto sdl = config.sdl.validate();
    // A null message means both checks must pass.
    if (c.message == nullptr) {
      EXPECT_TRUE(whole) << whole.error().chain();
      EXPECT_TRUE(sdl);
    } else {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().chain(), c.message);
      EXPECT_EQ(whole.error().kind(), ErrorKind::InvalidInput);
      ASSERT_FALSE(sdl);
      // The whole config returns the section's error unchanged, without a wrapper.
      EXPECT_EQ(sdl.error(), whole.error());
    }
  }
}

// For each index first, break that section alone, then break it together with every later one; the
// error must match the one found alone. With first = 2, for example, rd_outlier, spatial_filter
// and sdl are all broken, yet the rd_outlier message must be reported.
TEST_F(KestinConfigTest, ValidationStopsAtTheFirstBrokenSectionInOrder) {
  // One way to break each checked section, in the order they are checked.
  const std::function<void(Config &)> breaks[] = {
      [](Config &c) { c.receiver.channel_capacity = 0; },
      [](Config &c) { c.dsp.elevation_fov_deg = 0.0f; },
      [](Config &c) { c.rd_outlier.ref_range_m = -1.0f; },
      [](Config &c) { c.spatial_filter.support_threshold = -1.0f; },
      [](Config &c) { c.sdl.timeout_sec = 0.0f; },
  };
  for (std::size_t first = 0; first < std::size(breaks); ++first) {
    SCOPED_TRACE(first);
    Config alone;
    breaks[first](alone);
    const auto expected = alone.validate();
    ASSERT_FALSE(expected);
    Config all_later;
    for (std::size_t i = first; i < std::size(breaks); ++i) breaks[i](all_later);
    const auto got = all_later.validate();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), expected.error().chain());
  }
  // What is not checked stays accepted however odd.
  Config unchecked;
  unchecked.bounds.range_min = 100.0f;
  unchecked.bounds.range_max = 1.0f;
  unchecked.eval.report_dir = "";
  unchecked.stream_transport = StreamTransport::Multicast;
  EXPECT_TRUE(unchecked.validate());
}

// from_json validates while loading, so the warning is logged once at load and once more on each
// later validate call: the count goes from 1 to 2.
TEST_F(KestinConfigTest, ObserverWithSensorTimestampsWarnsOnEveryValidation) {
  auto loaded = load(R"({"observer_only": true})");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(capture_->count_containing(kObserverWarning), 1u);
  EXPECT_TRUE(capture_->contains(Level::Warn, kObserverWarning));
  EXPECT_TRUE(loaded->validate());
  EXPECT_EQ(capture_->count_containing(kObserverWarning), 2u);
  const auto records = capture_->records();
  ASSERT_FALSE(records.empty());
  // The newest record is the warning from the validate call, logged under the config's own target.
  EXPECT_EQ(records.back().target, "kestin_client::kestin_config");
}

// Only codes 0 and 1 map to a variant, and every code from 2 to 255 maps to none. The loop counts
// with an int, because a uint8_t counter would wrap from 255 back to 0 and the loop would never
// end.
TEST_F(KestinConfigTest, TransportCodesMapOnlyTheTwoVariants) {
  EXPECT_EQ(kestin_client::stream_transport_from_code(0), StreamTransport::Unicast);
  EXPECT_EQ(kestin_client::stream_transport_from_code(1), StreamTransport::Multicast);
  for (int code = 2; code <= 255; ++code) {
    EXPECT_EQ(kestin_client::stream_transport_from_code(static_cast<std::uint8_t>(code)), std::nullopt);
  }
}

} // namespace
