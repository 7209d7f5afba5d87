/*
 * Tests for DspConfig and RdOutlierConfig. They check parsing from JSON objects or positional
 * arrays, where absent or null fields keep their defaults and unknown, duplicate or out-of-range
 * fields fail with a dotted field path. They also check the debug text, and validate(), whose
 * checks run in a fixed order and fail with exact messages. A warning that validate() logs without
 * failing is checked too, as is resolve_into_params(), which validates and then flattens the
 * configuration and a GeometricBounds into DspParams. Each validate table case starts from a
 * default config, applies one change and compares the outermost error; a null error means the
 * change must pass.
 */
#include "kestin_dsp/dsp_config.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"
#include "ostrel_support/json_config.hpp"

namespace kestin_dsp {
namespace {

using ostrel_support::from_json_text;

// Non-finite inputs for the validators; the expected messages print them as NaN and inf, and
// negative infinity as -inf.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A partial nested object is merged into the defaults: peak_combine names three fields, yet
// beat_outlier_removal and the top-level elevation_fov_deg keep their default values.
TEST(DspConfigJson, EmptyObjectsAndMissingSubRecordsTakeTheDefaults) {
  auto dsp = from_json_text<DspConfig>("{}");
  ASSERT_TRUE(dsp) << dsp.error().outermost();
  EXPECT_EQ(*dsp, DspConfig{});
  EXPECT_EQ(dsp->vel_corr_factor, 1.0f);
  EXPECT_FALSE(dsp->bandwidth_hz);
  EXPECT_EQ(dsp->elevation_fov_deg, 30.0f);
  EXPECT_EQ(dsp->peak_combine.cluster_min_size, 1u);
  EXPECT_EQ(dsp->peak_combine.snr_pre_threshold_slope_db_per_hz, 6.0e-7f);

  auto rd = from_json_text<RdOutlierConfig>("{}");
  ASSERT_TRUE(rd);
  EXPECT_EQ(*rd, RdOutlierConfig{});
  EXPECT_EQ(rd->ref_range_m, 150.0f);

  auto nested = from_json_text<DspConfig>(
      R"({"peak_combine": {"twin_only": true, "beat_thresh_hz": 50000, "doppler_consensus": true}})");
  ASSERT_TRUE(nested) << nested.error().outermost();
  EXPECT_TRUE(nested->peak_combine.twin_only);
  EXPECT_EQ(nested->peak_combine.beat_thresh_hz, 50000.0f);
  EXPECT_TRUE(nested->peak_combine.beat_outlier_removal);
  EXPECT_TRUE(nested->peak_combine.doppler_consensus);
  // doppler_consensus defaults to false, so the true value read above can only have come from the
  // JSON.
  EXPECT_FALSE(DspConfig{}.peak_combine.doppler_consensus);
  EXPECT_EQ(nested->elevation_fov_deg, 30.0f);
}

// null is accepted for optional fields at both levels, including peak_combine.beat_thresh_hz, and
// leaves them empty, so the result equals a default DspConfig.
TEST(DspConfigJson, NullBandwidthIsTheSameAsLeavingItOut) {
  auto null_bw =
      from_json_text<DspConfig>(R"({"bandwidth_hz": null, "peak_combine": {"beat_thresh_hz": null}})");
  ASSERT_TRUE(null_bw);
  EXPECT_EQ(*null_bw, DspConfig{});
  auto set_bw = from_json_text<DspConfig>(R"({"bandwidth_hz": 6e9})");
  ASSERT_TRUE(set_bw);
  EXPECT_EQ(set_bw->bandwidth_hz, 6e9f);
}

// An array fills fields by position and a short array leaves the rest at their defaults: three
// values set the first three RdOutlierConfig fields, so doppler_thresh_max_mps stays 0.2 and
// ref_range_m 150. In the DspConfig array, null leaves bandwidth_hz empty and the nested array
// fills peak_combine by position as well.
TEST(DspConfigJson, ArrayFormIsInDeclarationOrder) {
  auto rd = from_json_text<RdOutlierConfig>("[0.2, 0.5, 0.1]");
  ASSERT_TRUE(rd) << rd.error().outermost();
  EXPECT_EQ(rd->range_thresh_min_m, 0.2f);
  EXPECT_EQ(rd->range_thresh_max_m, 0.5f);
  EXPECT_EQ(rd->doppler_thresh_min_mps, 0.1f);
  EXPECT_EQ(rd->doppler_thresh_max_mps, 0.2f);
  EXPECT_EQ(rd->ref_range_m, 150.0f);

  auto dsp = from_json_text<DspConfig>("[2.0, null, 20.0, [true, 3]]");
  ASSERT_TRUE(dsp) << dsp.error().outermost();
  EXPECT_EQ(dsp->vel_corr_factor, 2.0f);
  EXPECT_EQ(dsp->elevation_fov_deg, 20.0f);
  EXPECT_TRUE(dsp->peak_combine.twin_only);
  EXPECT_EQ(dsp->peak_combine.cluster_min_size, 3u);
}

// Errors inside a nested record are prefixed with its path, and an unknown-field error lists every
// accepted key of that record in declaration order.
TEST(DspConfigJson, MisspeltAndRepeatedKeysAreRejected) {
  auto misspelt = from_json_text<DspConfig>(R"({"elevation_fov": 20})");
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error().outermost(), "unknown field `elevation_fov`, expected one of `vel_corr_factor`, "
                                          "`bandwidth_hz`, `elevation_fov_deg`, "
                                          "`peak_combine`");

  auto nested = from_json_text<DspConfig>(R"({"peak_combine": {"snr_threshold_enabled": false}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(
      nested.error().outermost(),
      "peak_combine: unknown field `snr_threshold_enabled`, expected one of `twin_only`, `cluster_min_size`, "
      "`beat_thresh_hz`, `beat_outlier_removal`, `snr_pre_threshold_enabled`, `snr_pre_threshold_max_db`, "
      "`snr_pre_threshold_min_db`, `snr_pre_threshold_slope_db_per_hz`, `doppler_consensus`");

  auto repeated = from_json_text<RdOutlierConfig>(R"({"ref_range_m": 100, "ref_range_m": 200})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().outermost(), "duplicate field `ref_range_m`");

  // cluster_min_size is unsigned, so a negative integer fails at parse time with the full dotted
  // path rather than in validate().
  auto negative = from_json_text<DspConfig>(R"({"peak_combine": {"cluster_min_size": -1}})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().outermost(),
            "peak_combine.cluster_min_size: invalid value: integer `-1`, expected u64");
}

// Whole floats print with a trailing .0, the default slope prints as 6e-7, and an empty optional
// prints as None.
TEST(DspConfigJson, DebugTextNestsThePeakCombineRecord) {
  EXPECT_EQ(debug_text(DspConfig{}),
            "DspConfig { vel_corr_factor: 1.0, bandwidth_hz: None, elevation_fov_deg: 30.0, peak_combine: "
            "PeakCombineConfig { twin_only: false, cluster_min_size: 1, beat_thresh_hz: None, "
            "beat_outlier_removal: true, snr_pre_threshold_enabled: true, snr_pre_threshold_max_db: 13.0, "
            "snr_pre_threshold_min_db: 10.0, snr_pre_threshold_slope_db_per_hz: 6e-7, doppler_consensus: "
            "false } }");
  EXPECT_EQ(
      debug_text(RdOutlierConfig{}),
      "RdOutlierConfig { range_thresh_min_m: 0.1, range_thresh_max_m: 0.4, doppler_thresh_min_mps: 0.08, "
      "doppler_thresh_max_mps: 0.2, ref_range_m: 150.0 }");
}

// One validate() case: a label for failure output, a change applied to a default DspConfig, and
// the exact outermost error expected.
struct DspCase {
  const char *what;
  std::function<void(DspConfig &)> change;
  const char *error; // nullptr: valid
};

// Bandwidth must lie in [5e8, 1e10] Hz inclusive and is checked before the elevation field of
// view, which must lie in the open interval (0, 180). The "bandwidth before fov" case breaks both
// and expects only the bandwidth message. NaN fails every range check. Messages print floats
// without trailing zeros or exponents, so the default slope 6e-7 appears as 0.0000006. The SNR max
// may equal min but not fall below it, and a slope of 0 passes.
TEST(DspConfigValidate, ChecksInOrderWithExactMessages) {
  const DspCase cases[] = {
      {"defaults", [](DspConfig &) {}, nullptr},
      {"bandwidth at 0.5 GHz", [](DspConfig &c) { c.bandwidth_hz = 5.0e8f; }, nullptr},
      {"bandwidth at 10 GHz", [](DspConfig &c) { c.bandwidth_hz = 1.0e10f; }, nullptr},
      {"bandwidth below", [](DspConfig &c) { c.bandwidth_hz = 4.99e8f; },
       "Invalid bandwidth 499000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {"bandwidth above", [](DspConfig &c) { c.bandwidth_hz = 1.5e10f; },
       "Invalid bandwidth 15000000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {"bandwidth NaN", [](DspConfig &c) { c.bandwidth_hz = kNaN; },
       "Invalid bandwidth NaN Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {"bandwidth before fov", [](DspConfig &c) { c.bandwidth_hz = 1.0f, c.elevation_fov_deg = 0; },
       "Invalid bandwidth 1 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {"fov 0", [](DspConfig &c) { c.elevation_fov_deg = 0; },
       "Invalid elevation_fov_deg 0. Must be in range (0, 180)"},
      {"fov 180", [](DspConfig &c) { c.elevation_fov_deg = 180; },
       "Invalid elevation_fov_deg 180. Must be in range (0, 180)"},
      {"fov 179.9", [](DspConfig &c) { c.elevation_fov_deg = 179.9f; }, nullptr},
      {"fov NaN", [](DspConfig &c) { c.elevation_fov_deg = kNaN; },
       "Invalid elevation_fov_deg NaN. Must be in range (0, 180)"},
      {"beat threshold 0", [](DspConfig &c) { c.peak_combine.beat_thresh_hz = 0.0f; },
       "peak_combine.beat_thresh_hz must be finite and > 0, got 0"},
      {"beat threshold inf", [](DspConfig &c) { c.peak_combine.beat_thresh_hz = kInf; },
       "peak_combine.beat_thresh_hz must be finite and > 0, got inf"},
      {"beat threshold 0.5", [](DspConfig &c) { c.peak_combine.beat_thresh_hz = 0.5f; }, nullptr},
      {"snr max NaN", [](DspConfig &c) { c.peak_combine.snr_pre_threshold_max_db = kNaN; },
       "peak_combine.snr_pre_threshold_* fields must all be finite (got max=NaN, min=10, slope=0.0000006)"},
      {"snr slope -inf", [](DspConfig &c) { c.peak_combine.snr_pre_threshold_slope_db_per_hz = -kInf; },
       "peak_combine.snr_pre_threshold_* fields must all be finite (got max=13, min=10, slope=-inf)"},
      {"snr max equal min", [](DspConfig &c) { c.peak_combine.snr_pre_threshold_max_db = 10.0f; }, nullptr},
      {"snr max below min", [](DspConfig &c) { c.peak_combine.snr_pre_threshold_max_db = 9.5f; },
       "peak_combine.snr_pre_threshold_max_db (9.5) must be >= snr_pre_threshold_min_db (10)"},
      {"slope 0", [](DspConfig &c) { c.peak_combine.snr_pre_threshold_slope_db_per_hz = 0.0f; }, nullptr},
      {"slope negative", [](DspConfig &c) { c.peak_combine.snr_pre_threshold_slope_db_per_hz = -1e-7f; },
       "peak_combine.snr_pre_threshold_slope_db_per_hz must be >= 0, got -0.0000001"},
  };
  // A fresh default config per case keeps one case's change from leaking into the next.
  for (const auto &c : cases) {
    DspConfig config;
    c.change(config);
    const auto result = config.validate();
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, that is, only when
      // result actually holds an error.
      EXPECT_TRUE(result) << c.what << ": " << result.error().outermost();
    } else {
      // ASSERT_FALSE ends the test before error() could be read from a successful result.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().outermost(), c.error) << c.what;
    }
  }
}

struct RdCase {
  const char *what;
  std::function<void(RdOutlierConfig &)> change;
  const char *error;
};

// The four tolerances and ref_range_m must each be finite and positive, and each maximum must be
// at least its minimum, with equality allowed. When ref_range_m and range_thresh_max_m are both
// zero, the range_thresh_max_m message is reported, so these checks follow declaration order, in
// which ref_range_m comes last.
TEST(RdOutlierConfigValidate, EveryToleranceMustBeFinitePositiveAndOrdered) {
  const RdCase cases[] = {
      {"defaults", [](RdOutlierConfig &) {}, nullptr},
      {"range min equal max", [](RdOutlierConfig &c) { c.range_thresh_min_m = 0.4f; }, nullptr},
      {"ref range 0", [](RdOutlierConfig &c) { c.ref_range_m = 0; },
       "rd_outlier.ref_range_m must be finite and > 0, got 0"},
      {"range min negative", [](RdOutlierConfig &c) { c.range_thresh_min_m = -0.1f; },
       "rd_outlier.range_thresh_min_m must be finite and > 0, got -0.1"},
      {"range max NaN", [](RdOutlierConfig &c) { c.range_thresh_max_m = kNaN; },
       "rd_outlier.range_thresh_max_m must be finite and > 0, got NaN"},
      {"doppler min inf", [](RdOutlierConfig &c) { c.doppler_thresh_min_mps = kInf; },
       "rd_outlier.doppler_thresh_min_mps must be finite and > 0, got inf"},
      {"doppler max 0", [](RdOutlierConfig &c) { c.doppler_thresh_max_mps = 0; },
       "rd_outlier.doppler_thresh_max_mps must be finite and > 0, got 0"},
      {"first field in declaration order wins",
       [](RdOutlierConfig &c) { c.ref_range_m = 0, c.range_thresh_max_m = 0; },
       "rd_outlier.range_thresh_max_m must be finite and > 0, got 0"},
      {"range max below min", [](RdOutlierConfig &c) { c.range_thresh_max_m = 0.05f; },
       "rd_outlier.range_thresh_max_m (0.05) must be >= range_thresh_min_m (0.1)"},
      {"doppler max below min", [](RdOutlierConfig &c) { c.doppler_thresh_max_mps = 0.07f; },
       "rd_outlier.doppler_thresh_max_mps (0.07) must be >= doppler_thresh_min_mps (0.08)"},
  };
  for (const auto &c : cases) {
    RdOutlierConfig config;
    c.change(config);
    const auto result = config.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().outermost();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().outermost(), c.error) << c.what;
    }
  }
}

// The reachable neighbour count tops out at 14 here: 14 passes silently, while 15 still validates
// but logs exactly one warning under the kestin_dsp::dsp_config target.
TEST(DspConfigValidate, UnreachableClusterSizeIsAcceptedWithAWarning) {
  auto *capture = logging_utils::LogCapture::install();
  ASSERT_NE(capture, nullptr);
  const std::string warning =
      "peak_combine.cluster_min_size=15 exceeds max reachable neighbor count (14); all "
      "channels will fail the inlier threshold with beat_outlier_removal=true";

  DspConfig config;
  config.peak_combine.cluster_min_size = 14;
  // Clearing before each call leaves only the records that this validate() produced.
  capture->clear();
  EXPECT_TRUE(config.validate());
  EXPECT_EQ(capture->count_containing("cluster_min_size"), 0u);

  config.peak_combine.cluster_min_size = 15;
  capture->clear();
  EXPECT_TRUE(config.validate());
  EXPECT_TRUE(capture->contains(logging_utils::Level::Warn, warning));
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kestin_dsp::dsp_config");
}

// resolve_into_params copies the bandwidth and bounds, gathers the four SNR fields into one
// SnrPreThreshold and converts the field of view from degrees to radians.
TEST(DspConfigResolve, FlattensTheConfigurationAndTheBounds) {
  DspConfig config;
  config.vel_corr_factor = 0.5f;
  config.bandwidth_hz = 6.0e9f;
  config.elevation_fov_deg = 45.0f;
  config.peak_combine.snr_pre_threshold_enabled = false;
  config.peak_combine.snr_pre_threshold_max_db = 20.0f;
  config.peak_combine.snr_pre_threshold_min_db = 15.0f;
  config.peak_combine.snr_pre_threshold_slope_db_per_hz = 1e-6f;
  GeometricBounds bounds;
  bounds.range_max_m = 50.0f;
  bounds.azimuth_min_rad = -10.0f * kDegToRad;

  auto params = config.resolve_into_params(bounds);
  ASSERT_TRUE(params) << params.error().outermost();
  EXPECT_EQ(params->bandwidth_hz, 6.0e9f);
  EXPECT_EQ(params->bounds, bounds);
  // The SnrPreThreshold order is max, min, slope, enabled; the disabled flag is carried over too.
  EXPECT_EQ(params->snr, (SnrPreThreshold{20.0f, 15.0f, 1e-6f, false}));
  // The comparison is exact, so the conversion must give precisely the float product of 45 and
  // 0.017453292.
  EXPECT_EQ(params->elevation_fov_rad, 45.0f * 0.017453292f);
  EXPECT_EQ(params->vel_corr_factor, 0.5f);

  // The defaults of DspParams are what a default configuration resolves to.
  EXPECT_EQ(DspConfig{}.resolve_into_params({}), DspParams{});

  // 180 lies outside the open interval, and resolve_into_params must fail with the same message
  // that validate() gives.
  config.elevation_fov_deg = 180;
  auto invalid = config.resolve_into_params(bounds);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().outermost(), config.validate().error().outermost());
}

} // namespace
} // namespace kestin_dsp
