// Point generation on one core against the sensor's own ramp-pair rate.
//
// Every ramp pair of the stream goes through point generation: twin pairing
// (process_peak_pair), or peak processing into a block and then the
// combiner's per-block geometry plus one finalize_point per channel. The
// yardstick is the real-time pair rate at 10 fps, measured in the same run
// from the sensor's frame geometry; "realtime_ratio" is pairs per second
// over that rate. A counting operator new checks that the per-pair path
// stays free of heap allocation ("allocs_per_pair").

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestin_dsp/point_generation.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
} // namespace

// g++ cannot see that these replace the global pair and warns that free()
// meets a pointer from operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestin_dsp;
using kestin_interface_contract::PeakRecord;
using kestin_interface_contract::PeaksMessage;
using ostrel_types::PointDataV1;

constexpr float kFps = 10.0f;

// Ramp pairs per second the sensor produces at 10 fps: half the peak
// records of a frame, times the frame rate.
double realtime_pairs_per_second() {
  const std::uint32_t peaks = ostrel_types::peaks_per_frame(20, kFps, 60.0f);
  return static_cast<double>(peaks) / 2.0 * kFps;
}

// A scene of returns at 1-150 m moving at up to 10 m/s, turned into the
// peaks the sensor would report, with the mirror sweeping the field of view.
struct Scene {
  ostrel_types::SensorState state;
  DspParams params;
  MirrorVelocityLut lut;
  DopplerCalibrationPair pair;
  std::vector<PeaksMessage> ups;
  std::vector<PeaksMessage> downs;
  std::vector<PeakPairBlock> blocks;

  Scene() {
    ostrel_types::SensorStateRawV1 raw;
    raw.reflectance_poly_raw[2] = 1000; // unit reflectance polynomial and channel scales
    for (std::size_t i = 0; i < 7; ++i) raw.reflectance_channel_scales_raw[i] = 1000;
    raw.sdl.frame_rate_half_fps = 20;
    raw.sdl.hfov_decideg = 600;
    raw.chirp_bandwidth_mhz = 1000; // keeps 150 m inside the FFT
    raw.datum_delta_x_mm = 20;
    raw.mirror_bias_raw = 150;
    raw.mirror_offset_raw = -2000;
    raw.encoder_azimuth_offset = 35;
    raw.encoder_eccentricity_coeffs[1] = 0.002f;
    raw.encoder_eccentricity_coeffs[2] = -0.0001f;
    state = ostrel_types::SensorState::from_raw(raw);
    lut = MirrorVelocityLut::build(state);
    pair = DopplerCalibrationPair::from_calibration(state.calibration);
    params.bounds.range_max_m = 120.0f;

    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> range(1.0f, 150.0f);
    std::uniform_real_distribution<float> speed(-10.0f, 10.0f);
    std::uniform_real_distribution<float> strength(2.0e4f, 5.0e6f);
    const float bandwidth = state.calibration.chirp_bandwidth_hz;
    constexpr std::size_t kPairs = 4096;
    for (std::size_t i = 0; i < kPairs; ++i) {
      PeaksMessage up;
      up.ramp_count = static_cast<std::uint16_t>(2 * i);
      up.ramp_type = 0;
      // A triangle sweep that runs a little past both edges into the turnaround.
      const double phase = static_cast<double>(i % 512) / 512.0;
      up.mirror_position =
          static_cast<std::int16_t>(std::lround(15400.0 * (phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase)));
      up.elevation_group = static_cast<std::uint8_t>(i % 16);
      up.scan_direction = static_cast<std::uint8_t>((i / 256) % 2);
      PeaksMessage down = up;
      down.ramp_count = static_cast<std::uint16_t>(2 * i + 1);
      down.ramp_type = 1;
      for (std::size_t c = 0; c < kChannels; ++c) {
        const float r = range(rng);
        const float v = speed(rng);
        const float difference = r * 4.0f * bandwidth / kRangeScale; // f_up - f_down
        const float sum = 2.0f * v / kHalfWavelength;                // f_up + f_down
        up.peaks[c] = peak_at(0.5f * (sum + difference), strength(rng));
        down.peaks[c] = peak_at(0.5f * (sum - difference), strength(rng));
      }
      ups.push_back(up);
      downs.push_back(down);
      blocks.push_back(PeakPairBlock::create(up, down, state.peaks_per_frame, params.snr));
    }
  }

  // A Gaussian peak centred on the frequency, sampled at three bins.
  static PeakRecord peak_at(float freq_hz, float amplitude) {
    double position = freq_hz / 61035.15625;
    if (position < 0) position += 4096;
    const double bin = std::round(position);
    const double offset = position - bin;
    auto mag = [&](double k) {
      return static_cast<std::uint32_t>(amplitude * std::exp(-(k - offset) * (k - offset) / 1.28));
    };
    PeakRecord p;
    p.noise = 900;
    p.bin = static_cast<std::uint16_t>(static_cast<int>(bin) & 4095);
    p.mag_left = mag(-1);
    p.mag_peak = mag(0);
    p.mag_right = mag(1);
    return p;
  }
};

const Scene &scene() {
  static const Scene s;
  return s;
}

void report(benchmark::State &state, std::uint64_t pairs, std::uint64_t allocations) {
  const auto n = static_cast<double>(pairs);
  state.SetItemsProcessed(static_cast<std::int64_t>(pairs));
  state.counters["realtime_ratio"] =
      benchmark::Counter(n / realtime_pairs_per_second(), benchmark::Counter::kIsRate);
  state.counters["allocs_per_pair"] = benchmark::Counter(static_cast<double>(allocations) / n);
}

void BM_ProcessPeakPair(benchmark::State &state) {
  const Scene &s = scene();
  const std::size_t count = s.ups.size();
  std::uint64_t pairs = 0;
  std::size_t valid = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const std::size_t i = pairs % count;
    const auto points = process_peak_pair(s.ups[i], s.downs[i], s.params, s.state, s.lut, s.pair);
    benchmark::DoNotOptimize(points);
    valid += points[0].drop_reason == drop::kValid;
    ++pairs;
  }
  report(state, pairs, g_allocations.load() - before);
  state.counters["valid_share"] = benchmark::Counter(static_cast<double>(valid) / static_cast<double>(pairs));
}

// The combiner's path for a block whose own twin is confirmed: the geometry
// once per block, then one finalize_point per channel.
void BM_GeometryAndFinalize(benchmark::State &state) {
  const Scene &s = scene();
  const std::size_t count = s.blocks.size();
  const float bandwidth = s.state.calibration.chirp_bandwidth_hz;
  std::uint64_t pairs = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const PeakPairBlock &block = s.blocks[pairs % count];
    const BlockGeometry geometry = BlockGeometry::create(block, s.params, s.state, s.lut, s.pair);
    for (std::size_t c = 0; c < kChannels; ++c) {
      const ProcessedPeak &u = block.up[c];
      const ProcessedPeak &d = block.down[c];
      const std::uint8_t status = u.status != drop::kValid ? u.status : d.status;
      const PointDataV1 point = finalize_point({.channel = c,
                                                .azimuth_idx = block.azimuth_idx,
                                                .elevation_idx = block.elevation_idx,
                                                .combine_method = 11,
                                                .status = status,
                                                .up = u.level(),
                                                .down = d.level(),
                                                .range_m = beat_range_m(u.freq_hz, d.freq_hz, bandwidth),
                                                .doppler_mps = beat_doppler_mps(u.freq_hz, d.freq_hz)},
                                               geometry, s.params, s.state);
      benchmark::DoNotOptimize(point);
    }
    ++pairs;
  }
  report(state, pairs, g_allocations.load() - before);
}

// Peak processing of both ramps into a block, which the combiner's path
// needs before the geometry (the sequencer does it once per pair).
void BM_PeakPairBlock(benchmark::State &state) {
  const Scene &s = scene();
  const std::size_t count = s.ups.size();
  std::uint64_t pairs = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const std::size_t i = pairs % count;
    auto block = PeakPairBlock::create(s.ups[i], s.downs[i], s.state.peaks_per_frame, s.params.snr);
    benchmark::DoNotOptimize(block);
    ++pairs;
  }
  report(state, pairs, g_allocations.load() - before);
}

BENCHMARK(BM_ProcessPeakPair)->Name("PointGeneration/process_peak_pair");
BENCHMARK(BM_GeometryAndFinalize)->Name("PointGeneration/geometry_finalize");
BENCHMARK(BM_PeakPairBlock)->Name("PointGeneration/peak_pair_block");

} // namespace

BENCHMARK_MAIN();
