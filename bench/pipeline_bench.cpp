// The points pipeline on one thread against the sensor's real-time ramp
// rate.
//
// A few frames of the simulator's default scene are captured once over
// loopback and decoded into receiver batches (a heartbeat batch per frame,
// peaks in batches of 32). Each iteration drives all of them through a
// fresh pipeline: sequencer, combiner, spatial filter, frame assembler. "realtime_ratio" is ramps per second
// over the sensor's ramp rate at 10 fps, computed in the same run from the captured frame geometry.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_pipeline/points_pipeline.hpp"
#include "kestin_sim/simulator.hpp"
#include "udp_base/udp_receiver.hpp"

namespace {

using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::PeaksMessage;
using kestin_receiver::Batch;

struct Capture {
  std::vector<Batch> batches;
  std::uint64_t ramps = 0;
  std::uint32_t peaks_per_frame = 0;
  double fps = 0;
};

// Captures `frames` whole frames of the default scene.
Capture capture(int frames) {
  Capture c;
  auto receiver = udp_base::UdpReceiver::create(udp_base::UnicastReceiverConfig{"127.0.0.1:0"});
  if (!receiver) return c;
  const int fd = receiver->native_handle();
  const int buffer = 64 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval timeout{0, 300000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  kestin_sim::SimConfig config;
  config.register_bind = "127.0.0.1:0";
  config.data_bind = "127.0.0.1:0";
  config.data_dest = fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port());
  config.max_frames = static_cast<std::uint64_t>(frames) + 1;
  config.truth_frames = 0;
  auto sim = kestin_sim::Simulator::start(config);
  if (!sim) return c;

  std::vector<std::uint8_t> datagram(4096);
  Batch peaks;
  bool started = false;
  for (;;) {
    auto n = receiver->receive(datagram);
    if (!n) break; // quiet for 300 ms: the stream is over
    auto packet = KestinUdpPacket::parse(std::span(datagram.data(), *n));
    if (!packet) continue;
    if (auto *hb = std::get_if<HeartbeatMessage>(&packet->payload)) {
      if (!peaks.empty()) c.batches.push_back(std::exchange(peaks, {}));
      auto raw = ostrel_types::SensorStateRawV1::default_snapshot();
      raw.update_from_heartbeat(*hb, hb->total_frame_count);
      const auto state = ostrel_types::SensorState::from_raw(raw);
      c.peaks_per_frame = state.peaks_per_frame;
      c.fps = state.sdl.frame_rate_fps;
      c.batches.push_back(Batch{raw, hb->embedded_peaks});
      c.ramps += 1;
      started = true;
    } else if (auto *p = std::get_if<PeaksMessage>(&packet->payload); p && started) {
      peaks.emplace_back(*p);
      c.ramps += 1;
      if (peaks.size() == 32) c.batches.push_back(std::exchange(peaks, {}));
    }
  }
  if (!peaks.empty()) c.batches.push_back(std::move(peaks));
  (*sim)->stop();
  return c;
}

const Capture &captured() {
  static const Capture c = capture(4);
  return c;
}

// A digest of every point (dropped ones included) the captured frames make,
// with the combiner's Doppler consensus off and on: a change meant to make
// the pipeline faster must leave it as it was. Printed once per run.
void print_output_digest() {
  const Capture &c = captured();
  std::uint64_t digest = 1469598103934665603ull; // FNV-1a over the points' bytes
  std::uint64_t points = 0;
  for (const bool consensus : {false, true}) {
    kestin_pipeline::PipelineConfig config;
    config.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
    config.peak_combine.doppler_consensus = consensus;
    config.frame_assembler.diagnostic_mode = true;
    kestin_pipeline::PipelineShared shared;
    auto subscription = kestin_pipeline::SubscriberSender::new_buffered(1024);
    if (!subscription) return;
    shared.inbox->deposit(std::move(subscription->first));
    kestin_pipeline::PointsPipeline pipeline(config, shared);
    std::vector<Batch> batches = c.batches;
    for (auto &batch : batches) pipeline.process_batch(std::move(batch));
    while (auto frame = subscription->second.try_recv()) {
      for (const ostrel_types::PointDataV1 &p : frame->points()) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(&p);
        for (std::size_t i = 0; i < sizeof p; ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
        ++points;
      }
    }
  }
  std::fprintf(stderr, "pipeline output digest: %016llx over %llu points\n",
               static_cast<unsigned long long>(digest), static_cast<unsigned long long>(points));
}

// The captured frames through a fresh pipeline with `peak_combine` per
// iteration.
void process_batches(benchmark::State &state, const kestin_dsp::PeakCombineConfig &peak_combine) {
  const Capture &c = captured();
  if (c.batches.empty() || c.peaks_per_frame == 0) {
    state.SkipWithError("could not capture the simulator's stream");
    return;
  }
  kestin_pipeline::PipelineConfig config;
  config.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  config.peak_combine = peak_combine;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Batch> batches = c.batches; // the pipeline consumes them
    kestin_pipeline::PipelineShared shared;
    auto pipeline = std::make_unique<kestin_pipeline::PointsPipeline>(config, shared);
    state.ResumeTiming();
    for (auto &batch : batches) pipeline->process_batch(std::move(batch));
    state.PauseTiming();
    frames += pipeline->assembler().frames_published();
    pipeline.reset(); // the stages log their summaries: not part of the work
    state.ResumeTiming();
  }
  const double realtime_ramps_per_second = static_cast<double>(c.peaks_per_frame) * c.fps;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.ramps));
  state.counters["realtime_ratio"] =
      benchmark::Counter(static_cast<double>(c.ramps) / realtime_ramps_per_second,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames_per_iteration"] =
      static_cast<double>(frames) / static_cast<double>(state.iterations());
}

void Pipeline_process_batches(benchmark::State &state) { process_batches(state, {}); }

// What the combiner's Doppler consensus costs: the same frames with it off
// (the baseline) and on, so the report prints their ratio.
void PipelineDopplerConsensus_baseline(benchmark::State &state) { process_batches(state, {}); }
void PipelineDopplerConsensus_on(benchmark::State &state) {
  kestin_dsp::PeakCombineConfig peak_combine;
  peak_combine.doppler_consensus = true;
  process_batches(state, peak_combine);
}

} // namespace

BENCHMARK(Pipeline_process_batches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PipelineDopplerConsensus_baseline)
    ->Name("PipelineDopplerConsensus/baseline")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PipelineDopplerConsensus_on)
    ->Name("PipelineDopplerConsensus/on")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_output_digest();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
