/*
 * Tests for process_peak and PeakPairBlock. process_peak turns one channel's PeakRecord (a bin,
 * three magnitudes and a noise value) into a ProcessedPeak with a signed beat frequency, an
 * amplitude, a scaled noise and a drop status. PeakPairBlock pairs an up-ramp and a down-ramp
 * PeaksMessage into one block. Frequencies use a bin width of 2.5e8 / 4096 = 61035.15625 Hz: bins
 * from 2048 up map to negative frequencies and bins from 4096 up are rejected. A log-parabola fit
 * through the three magnitudes refines position and amplitude. The status tests fix which code
 * wins when several apply, and the block tests fix how the header, the azimuth column and missing
 * ramps are handled.
 */
#include "kestin_dsp/peak_processing.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace kestin_dsp {

using kestin_interface_contract::PeakRecord;
using kestin_interface_contract::PeaksMessage;
namespace {

// Builds a record with noise 768 by default, which process_peak scales to a noise of 1.0.
PeakRecord peak(std::uint16_t bin, std::uint32_t left, std::uint32_t mag, std::uint32_t right,
                std::uint16_t noise = 768) {
  PeakRecord p;
  p.noise = noise;
  p.bin = bin;
  p.mag_left = left;
  p.mag_peak = mag;
  p.mag_right = right;
  return p;
}

// Equal neighbours put the peak exactly on its bin.
PeakRecord centred(std::uint16_t bin, std::uint32_t mag = 1024, std::uint16_t noise = 768) {
  return peak(bin, mag / 2, mag, mag / 2, noise);
}

// The default pre-threshold is enabled; kNoSnr switches it off so that only conversion and fit
// statuses can appear.
const SnrPreThreshold kDefaultSnr{};
const SnrPreThreshold kNoSnr{.enabled = false};

struct ConversionCase {
  std::uint16_t bin;
  float freq_hz;
  std::uint8_t status;
};

// Frequencies are formed in float. Bin 4095 gives 4095 × 61035.15625 = 249938964.8, which rounds
// to 249938960 at the float spacing of 16 near 2.5e8, so subtracting 2.5e8 yields -61040 rather
// than -61035.16. Beyond the FFT the frequency is 0 with status kFrequencyConversion, while
// amplitude and noise are still filled in.
TEST(ProcessPeak, ConvertsBinsToSignedFrequencies) {
  const ConversionCase cases[] = {
      {2, 122070.3125f, drop::kValid},
      {1000, 61035156.0f, drop::kValid},
      {2047, 124938968.0f, drop::kValid}, // last positive bin
      {2048, -1.25e8f, drop::kValid},     // first negative bin: 2048 * width - 2.5e8
      {4095, -61040.0f, drop::kValid},
      {4096, 0.0f, drop::kFrequencyConversion},
      {65535, 0.0f, drop::kFrequencyConversion},
  };
  for (const auto &c : cases) {
    const ProcessedPeak p = process_peak(centred(c.bin), kNoSnr);
    EXPECT_EQ(p.freq_hz, c.freq_hz) << "bin " << c.bin;
    EXPECT_EQ(p.status, c.status) << "bin " << c.bin;
    // With equal neighbours the fitted vertex sits on the bin and its height equals mag_peak.
    EXPECT_EQ(p.amplitude, 1024.0f) << "bin " << c.bin;
    EXPECT_EQ(p.noise, 1.0f);
  }
}

TEST(ProcessPeak, InterpolationFindsTheCentreOfAGaussianPeak) {
  // Magnitudes sampled from a Gaussian centred a fraction of a bin away:
  // the log-parabola through three samples is exact for it.
  const double amplitude = 5.0e6;
  const double sigma = 0.8;
  for (double offset : {-0.4, -0.25, 0.0, 0.1, 0.3, 0.45}) {
    auto mag = [&](double k) {
      return static_cast<std::uint32_t>(
          std::lround(amplitude * std::exp(-(k - offset) * (k - offset) / (2 * sigma * sigma))));
    };
    // Bin 3000 lies in the negative half, at 3000 − 4096 = −1096 bins, so both signs of the
    // mapping are tested.
    for (std::uint16_t bin : {std::uint16_t{300}, std::uint16_t{3000}}) {
      const ProcessedPeak p = process_peak(peak(bin, mag(-1), mag(0), mag(1)), kNoSnr);
      ASSERT_EQ(p.status, drop::kValid) << offset;
      const double position = bin + offset;
      const double expected = (position >= 2048 ? position - 4096 : position) * 61035.15625;
      // The fit must land within a thousandth of a bin; the amplitude tolerance covers rounding
      // the samples to integers.
      EXPECT_NEAR(p.freq_hz, expected, 0.001 * 61035.15625) << "bin " << bin << " offset " << offset;
      EXPECT_NEAR(p.amplitude, amplitude, amplitude * 1e-5) << offset;
    }
  }
}

// A vertex half a bin or more from the centre is rejected. The amplitude then falls back to the
// raw mag_peak, and the frequency to the unrefined bin frequency, or 0 beyond the FFT. In logs,
// left = peak = 500 and right = 100 put the vertex at (ln 500 − ln 100) / (2(ln 100 − ln 500)) =
// −0.5.
TEST(ProcessPeak, RejectsOffsetsOfHalfABinOrMore) {
  struct Case {
    PeakRecord record;
    const char *what;
  };
  // left == peak puts the vertex exactly half a bin down, right == peak half
  // a bin up; a zero neighbour makes the fit NaN.
  const Case cases[] = {
      {peak(100, 500, 500, 100), "offset -0.5"},
      {peak(100, 100, 500, 500), "offset +0.5"},
      {peak(100, 900, 500, 100), "left above peak"},
      {peak(100, 0, 500, 100), "zero left"},
      {peak(100, 0, 500, 0), "both zero"},
      {peak(5000, 500, 500, 100), "rejected and beyond the FFT"},
  };
  for (const auto &c : cases) {
    const ProcessedPeak p = process_peak(c.record, kDefaultSnr);
    EXPECT_EQ(p.status, drop::kInterpolationRejected) << c.what;
    EXPECT_EQ(p.amplitude, 500.0f) << c.what; // raw mag_peak
    const std::uint16_t bin = c.record.bin;
    EXPECT_EQ(p.freq_hz, bin < 4096 ? static_cast<float>(bin) * 61035.15625f : 0.0f) << c.what;
  }
}

struct StatusCase {
  const char *what;
  PeakRecord record;
  SnrPreThreshold snr;
  std::uint8_t status;
};

// The precedence is no peak, then zero noise, then near DC (bins 0 and 1). A DC or no-peak code
// survives a failed fit or a bin beyond the FFT, and a rejected fit is never SNR-tested. At bin 10
// a centred magnitude of 16 gives 12.04 dB, under the 12.63 dB threshold. Noise 65535 scales to
// about 85.3, so magnitude 1024 gives only 10.8 dB.
TEST(ProcessPeak, StatusCodes) {
  // noise 768 is 1.0, so 10*log10(mag) is the SNR of a centred peak; at
  // bin 10 (610 kHz) the threshold is 12.6 dB.
  const StatusCase cases[] = {
      {"usable", centred(100, 1024), kDefaultSnr, drop::kValid},
      {"no peak", peak(100, 5, 0, 5), kDefaultSnr, drop::kNoPeak},
      {"no peak wins over zero noise", peak(100, 5, 0, 5, 0), kDefaultSnr, drop::kNoPeak},
      {"zero noise", centred(100, 1024, 0), kDefaultSnr, drop::kZeroNoise},
      {"zero noise wins over DC", centred(1, 1024, 0), kDefaultSnr, drop::kZeroNoise},
      {"bin 0", centred(0), kDefaultSnr, drop::kNearDc},
      {"bin 1", centred(1), kDefaultSnr, drop::kNearDc},
      {"DC keeps its code when interpolation fails", peak(1, 500, 500, 100), kDefaultSnr, drop::kNearDc},
      {"no peak keeps its code beyond the FFT", peak(5000, 5, 0, 5), kDefaultSnr, drop::kNoPeak},
      {"beyond the FFT", centred(4096), kDefaultSnr, drop::kFrequencyConversion},
      {"rejected interpolation is not SNR-tested", peak(100, 3, 3, 1), kDefaultSnr,
       drop::kInterpolationRejected},
      {"below the pre-threshold", centred(10, 16), kDefaultSnr, drop::kBelowSnrThreshold},
      {"pre-threshold disabled", centred(10, 16), kNoSnr, drop::kValid},
      {"huge noise", centred(10, 1024, 65535), kDefaultSnr, drop::kBelowSnrThreshold},
      {"extreme magnitudes", centred(100, 0xFFFFFFFFu), kDefaultSnr, drop::kValid},
  };
  for (const auto &c : cases) {
    const ProcessedPeak p = process_peak(c.record, c.snr);
    EXPECT_EQ(p.status, c.status) << c.what;
    // Every case, including magnitude 0xFFFFFFFF, must leave all three outputs finite.
    EXPECT_TRUE(std::isfinite(p.freq_hz) && std::isfinite(p.amplitude) && std::isfinite(p.noise)) << c.what;
  }
}

// A zero magnitude keeps the unfitted bin frequency, wrapped at 2048 and 0 from 4096, with
// amplitude 0 and noise 384 / 768 = 0.5, for every neighbour pair.
TEST(ProcessPeak, ANoPeakChannelKeepsItsBinAndAZeroAmplitudeWhateverItsNeighbours) {
  // Dropped points still carry these values (SNR, frequency), so they must
  // not depend on how the fit of a zero magnitude is skipped.
  const std::uint32_t neighbours[] = {0, 1, 5, 1u << 20, 0xFFFFFFFFu};
  const std::uint16_t bins[] = {0, 2, 1000, 2048, 4095, 4096};
  for (const std::uint32_t left : neighbours) {
    for (const std::uint32_t right : neighbours) {
      for (const std::uint16_t bin : bins) {
        const ProcessedPeak p = process_peak(peak(bin, left, 0, right, 384), kDefaultSnr);
        const float expected_hz = bin >= 4096   ? 0.0f
                                  : bin >= 2048 ? static_cast<float>(bin) * 61035.15625f - 2.5e8f
                                                : static_cast<float>(bin) * 61035.15625f;
        EXPECT_EQ(p, (ProcessedPeak{expected_hz, 0.0f, 0.5f, drop::kNoPeak}))
            << "left " << left << " right " << right << " bin " << bin;
      }
    }
  }
}

// At bin 41 the frequency is about 2502441 Hz, and 2502441 × 6e-7 ≈ 1.50 dB lowers the threshold
// to 11.50 dB. At bin 2048, −125 MHz would lower it by 75 dB, so the 10 dB floor applies. The
// comparison is strict, so magnitude 10, exactly 10 dB, fails.
TEST(ProcessPeak, PreThresholdFallsWithBeatFrequencyOnBothSignsAndStopsAtTheFloor) {
  // 2 502 441 Hz (bin 41) lowers the 13 dB threshold by 1.5 dB; the negative
  // frequency of bin 4055 must lower it just the same.
  const SnrPreThreshold snr{.max_db = 13.0f, .min_db = 10.0f, .slope_db_per_hz = 6.0e-7f, .enabled = true};
  struct Case {
    std::uint16_t bin;
    std::uint32_t mag; // 10*log10(mag) dB with noise 1
    std::uint8_t status;
  };
  const Case cases[] = {
      {41, 18, drop::kValid},               // 12.55 dB > 11.50
      {4055, 18, drop::kValid},             // -2 502 441 Hz
      {41, 14, drop::kBelowSnrThreshold},   // 11.46 dB
      {2048, 11, drop::kValid},             // -125 MHz: floor of 10 dB
      {2048, 10, drop::kBelowSnrThreshold}, // exactly at the floor does not pass
      {2048, 9, drop::kBelowSnrThreshold},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(process_peak(centred(c.bin, c.mag), snr).status, c.status) << c.bin << " " << c.mag;
  }

  // A NaN slope leaves the floor in force instead of passing everything.
  const SnrPreThreshold broken{.max_db = 13.0f,
                               .min_db = 10.0f,
                               .slope_db_per_hz = std::numeric_limits<float>::quiet_NaN(),
                               .enabled = true};
  // Magnitude 11 is 10.41 dB, above the floor, and 9 is 9.54 dB, below it.
  EXPECT_EQ(process_peak(centred(100, 11), broken).status, drop::kValid);
  EXPECT_EQ(process_peak(centred(100, 9), broken).status, drop::kBelowSnrThreshold);
}

TEST(ProcessPeak, PreThresholdDecisionEqualsTheDecibelComparison) {
  // Sweeps amplitude-to-noise ratios across many octaves and thresholds,
  // densely around each threshold, against the comparison written out.
  const SnrPreThreshold base{.max_db = 13.0f, .min_db = 10.0f, .slope_db_per_hz = 6.0e-7f, .enabled = true};
  int compared = 0;
  // Setting max equal to min makes the threshold the floor itself at any frequency, across
  // negative, zero and high floors.
  for (float floor_db : {-5.0f, 0.0f, 3.0103f, 6.0206f, 10.0f, 12.5f, 30.0f, 60.0f}) {
    SnrPreThreshold snr = base;
    snr.min_db = floor_db;
    snr.max_db = floor_db;
    for (std::uint16_t noise :
         {std::uint16_t{1}, std::uint16_t{768}, std::uint16_t{1000}, std::uint16_t{65535}}) {
      // Each step grows the magnitude by one plus about 1.6 percent, so the sweep covers several
      // octaves in a few hundred steps per noise value.
      for (std::uint32_t mag = 1; mag < 4'000'000; mag = mag + 1 + mag / 64) {
        const PeakRecord record = centred(100, mag, noise);
        const ProcessedPeak p = process_peak(record, snr);
        // Small magnitudes halve to zero neighbours (magnitude 1 gives 0), which fails the fit;
        // only records that reached the SNR test are compared.
        if (p.status != drop::kValid && p.status != drop::kBelowSnrThreshold) continue;
        const float threshold =
            std::fmax(snr.max_db - std::fabs(p.freq_hz) * snr.slope_db_per_hz, snr.min_db);
        // The reference uses the same strict greater-than comparison in decibels as the
        // pre-threshold.
        const bool above = 10.0f * std::log10(p.amplitude / p.noise) > threshold;
        ASSERT_EQ(p.status, above ? drop::kValid : drop::kBelowSnrThreshold)
            << "mag " << mag << " noise " << noise << " floor " << floor_db;
        ++compared;
      }
    }
  }
  // Guards against a sweep in which nearly every record was skipped.
  EXPECT_GT(compared, 10000);
}

// Builds a message whose timestamp encodes ramp_count and ramp_type (seconds 1000 + ramp_count,
// nanoseconds 500 + ramp_type), so tests can tell which ramp supplied a block header. Each channel
// holds a centred peak at bin 100 + 10 × channel.
PeaksMessage message(std::uint16_t ramp_count, std::uint8_t ramp_type, std::uint8_t group = 3,
                     std::uint8_t direction = 0) {
  PeaksMessage m;
  m.timestamp = kestin_interface_contract::Timestamp(1000u + ramp_count, 500u + ramp_type);
  m.ramp_count = ramp_count;
  m.ramp_type = ramp_type;
  m.mirror_position = -1234;
  m.elevation_group = group;
  m.scan_direction = direction;
  for (std::size_t c = 0; c < kChannels; ++c) m.peaks[c] = centred(static_cast<std::uint16_t>(100 + 10 * c));
  return m;
}

// With both ramps present the header comes from the up ramp. elevation_idx is twice the group in
// eight bits: 200 × 2 = 400 wraps to 144, and 201 × 2 = 402 to 146.
TEST(PeakPairBlock, TakesItsHeaderFromTheUpRampElseTheDownRamp) {
  const PeaksMessage up = message(64, 0, 200, 1);
  const PeaksMessage down = message(65, 1, 201, 0);

  const auto both = PeakPairBlock::create(up, down, 0, kNoSnr);
  EXPECT_EQ(both.ramp_count, 64);
  EXPECT_EQ(both.elevation_idx, 144); // 200 * 2 wraps in eight bits
  EXPECT_EQ(both.scan_direction, 1);
  EXPECT_EQ(both.timestamp_secs, 1064u);
  EXPECT_EQ(both.timestamp_nanos, 500u);
  EXPECT_EQ(both.raw_up, up);
  EXPECT_EQ(both.raw_down, down);
  for (std::size_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(both.up[c], process_peak(up.peaks[c], kNoSnr));
    EXPECT_EQ(both.down[c], process_peak(down.peaks[c], kNoSnr));
  }

  // From the down ramp alone, ramp_count is one less than its own (65 gives 64, 100 gives 99, 0
  // stays 0) and the timestamp is the down ramp's. The missing ramp's channels are all zero with
  // kNoPeak.
  const auto down_only = PeakPairBlock::create(std::nullopt, down, 0, kNoSnr);
  EXPECT_EQ(down_only.ramp_count, 64);
  EXPECT_EQ(down_only.elevation_idx, 146);
  EXPECT_EQ(down_only.timestamp_secs, 1065u);
  EXPECT_EQ(down_only.timestamp_nanos, 501u);
  EXPECT_FALSE(down_only.raw_up);
  for (const auto &p : down_only.up) EXPECT_EQ(p, (ProcessedPeak{0, 0, 0, drop::kNoPeak}));
  EXPECT_EQ(down_only.down[0].status, drop::kValid);

  EXPECT_EQ(PeakPairBlock::create(std::nullopt, message(0, 1), 0, kNoSnr).ramp_count, 0);
  EXPECT_EQ(PeakPairBlock::create(std::nullopt, message(100, 1), 0, kNoSnr).ramp_count, 99);

  // Without either ramp the header is zero and every channel is kNoPeak.
  const auto neither = PeakPairBlock::create(std::nullopt, std::nullopt, 1024, kNoSnr);
  EXPECT_EQ(neither.ramp_count, 0);
  EXPECT_EQ(neither.timestamp_secs, 0u);
  EXPECT_EQ(neither.azimuth_idx, 0);
  for (std::size_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(neither.up[c].status, drop::kNoPeak);
    EXPECT_EQ(neither.down[c].status, drop::kNoPeak);
  }
}

// Columns are 32 ramps wide. The forward rule gives ramp_count / 32 and applies for direction 0,
// for an unknown frame size (0, or 65536 and up) and for an invalid direction. A reverse sweep
// with a known size counts down from max_ramp_count / 32 − 1 and stops at 0. Ramp 32 with size
// 1024 gives 32 − 1 − 1 = 30, and size 65535 gives 2047 columns, so ramp 100 lands in 2047 − 1 − 3
// = 2043.
TEST(PeakPairBlock, ColumnsCountDownOnReverseSweepsWhenTheFrameSizeIsKnown) {
  struct Case {
    std::uint16_t ramp_count;
    std::uint8_t direction;
    std::uint32_t max_ramp_count;
    std::uint16_t column;
  };
  const Case cases[] = {
      {0, 0, 1024, 0},       {31, 0, 1024, 0},   {32, 0, 1024, 1},  {1023, 0, 1024, 31},
      {0, 1, 1024, 31},      {1023, 1, 1024, 0}, {32, 1, 1024, 30}, {2000, 1, 1024, 0}, // past the frame
      {100, 1, 0, 3},        // frame size unknown: forward rule
      {100, 1, 65536, 3},    // too large to be a frame size
      {100, 1, 65535, 2043}, // 65535 / 32 - 1 - 3
      {100, 1, 20, 0},       // smaller than one column
      {100, 2, 1024, 3},     // invalid direction keeps the forward column
  };
  for (const auto &c : cases) {
    EXPECT_EQ(azimuth_column(c.ramp_count, c.direction, c.max_ramp_count), c.column)
        << c.ramp_count << " dir " << +c.direction << " max " << c.max_ramp_count;
    // The block takes its column from the up message's ramp count and direction.
    const auto block = PeakPairBlock::create(message(c.ramp_count, 0, 0, c.direction), std::nullopt,
                                             c.max_ramp_count, kNoSnr);
    EXPECT_EQ(block.azimuth_idx, c.column);
  }
}

// mark_all_dropped overwrites the status of every channel of both ramps and leaves the other
// fields untouched.
TEST(PeakPairBlock, MarkAllDroppedCoversBothRamps) {
  auto block = PeakPairBlock::create(message(10, 0), message(11, 1), 0, kNoSnr);
  block.mark_all_dropped(71);
  for (std::size_t c = 0; c < kChannels; ++c) {
    EXPECT_EQ(block.up[c].status, 71);
    EXPECT_EQ(block.down[c].status, 71);
  }
  EXPECT_NE(block.up[0].freq_hz, 0.0f); // only the codes change
}

} // namespace
} // namespace kestin_dsp
