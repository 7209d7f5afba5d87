// ostrel-demo: the SDK's main job on the built-in simulator.
//
// Starts a simulated sensor on loopback, turns its stream into point-cloud
// frames through the data path, records them to an .ostl file, plays the
// file back, and compares what came out with the simulator's ground truth.
// A second, shorter pass runs the same scene with the combiner's Doppler
// consensus on, to show what it does at the outlines of the moving car.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "kestin_sim/truth_compare.hpp"
#include "logging_utils/logger.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_support/error.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel_support::fail;
using ostrel_support::propagate;
using ostrel_support::Result;
using ostrel_support::Status;

struct Options {
  int frames = 50;
  std::filesystem::path output = "ostrel-demo.ostl";
};

// The options, or nullopt when the command line asks for the usage text.
std::optional<Options> parse_options(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      options.frames = std::atoi(argv[++i]);
      if (options.frames <= 0) return std::nullopt;
    } else if (arg == "--output" && i + 1 < argc) {
      options.output = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int usage(const char *program) {
  fmt::print("usage: {} [--frames N] [--output FILE.ostl]\n"
             "Runs the simulator on loopback, receives N frames (default 50) through the data path,\n"
             "records them, plays the recording back, receives N frames again with the combiner's\n"
             "Doppler consensus on, and prints a summary.\n",
             program);
  return 2;
}

// A data path receiving on loopback with the default point generation but
// for the combiner settings.
Result<std::unique_ptr<kestin_pipeline::DataPath>>
start_data_path(ostrel_runtime::Runtime &runtime, const kestin_dsp::PeakCombineConfig &peak_combine) {
  kestin_pipeline::DataPathConfig config;
  config.pipeline.peak_combine = peak_combine;
  config.receiver.multicast =
      udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.48.84", "127.0.0.1");
  auto params = kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  if (!params) return std::unexpected(params.error());
  config.pipeline.params = *params;
  auto path = kestin_pipeline::DataPath::start(config, runtime);
  if (!path) return propagate(path, "cannot start the data path");
  return path;
}

// A simulator streaming to the data path, keeping enough ground truth to
// compare every received frame.
Result<std::unique_ptr<kestin_sim::Simulator>> start_simulator(const kestin_pipeline::DataPath &path) {
  kestin_sim::SimConfig config;
  config.register_bind = "127.0.0.1:0";
  config.data_bind = "127.0.0.1:0";
  config.data_dest = fmt::format("127.0.0.1:{}", path.data_endpoint()->port());
  config.truth_frames = 128;
  auto sim = kestin_sim::Simulator::start(config);
  if (!sim) return propagate(sim, "cannot start the simulator");
  return sim;
}

// What receiving and recording the frames gave.
struct Received {
  int frames = 0;
  double seconds = 0;
  std::uint64_t points = 0;
  std::uint64_t dropped_ramps = 0;
  kestin_sim::TruthComparison accuracy;
  // Points the combiner's Doppler consensus dropped (normal frames leave
  // them out, so only the comparison with the truth sees them as missing).
  [[nodiscard]] std::uint64_t doppler_disagreements() const {
    auto it = accuracy.missing_by_reason.find(kestin_dsp::drop::kDopplerDisagreement);
    return it == accuracy.missing_by_reason.end() ? 0 : it->second;
  }
};

// Receives `frames` frames, records each (when there is a recorder) and
// compares it with the simulator's ground truth.
Result<Received> receive_and_record(int frames, kestin_pipeline::FrameSubscription &subscription,
                                    kestin_sim::Simulator &sim, ostrel_recorder::OstrelRecorder *recorder) {
  Received got;
  bool first = true;
  const auto started = std::chrono::steady_clock::now();
  while (got.frames < frames) {
    auto frame = subscription.recv_for(5s);
    if (!frame) return fail("no frame within 5 s");
    // The first frame may have begun before we listened, and state-only
    // frames carry no points.
    if (std::exchange(first, false) || frame->n_points() == 0) continue;
    if (recorder != nullptr) {
      if (auto recorded = recorder->record_frame(*frame); !recorded)
        return propagate(recorded, "recording failed");
    }
    for (int i = 0; i < 100; ++i) {
      if (auto truth = sim.ground_truth(frame->frame_index())) {
        got.accuracy.add(*frame, *truth);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    got.points += frame->n_points();
    got.dropped_ramps += frame->host_state() ? frame->host_state()->dropped_ramps : 0;
    ++got.frames;
  }
  got.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return got;
}

struct PlayedBack {
  std::uint64_t frames = 0;
  std::uint64_t points = 0;
};

Result<PlayedBack> play_back(const std::filesystem::path &file) {
  ostrel_playback_base::OstrelPlaybackBase playback;
  if (auto opened = playback.open_file(file); !opened) return propagate(opened, "cannot open the recording");
  PlayedBack played;
  for (;;) {
    auto next = playback.next_frame();
    if (!next) return fail("playback failed");
    if (*next == nullptr) return played;
    played.frames += 1;
    played.points += (*next)->points.size();
  }
}

void print_summary(const Options &options, const Received &got,
                   const kestin_receiver::KestinReceiverDropsReport &drops, const PlayedBack &played,
                   const Received &consensus) {
  const kestin_sim::TruthComparison &accuracy = got.accuracy;
  fmt::print("\nFrames received      {} in {:.1f} s ({:.1f} fps)\n", got.frames, got.seconds,
             got.frames / got.seconds);
  fmt::print("Points per frame     {:.0f} on average\n",
             got.frames ? static_cast<double>(got.points) / got.frames : 0.0);
  fmt::print(
      "Drops                {} ramps lost in frames; receiver: {} DSP, {} heartbeat, {} backpressure, {} "
      "kernel, {} undecodable, {} over-long\n",
      got.dropped_ramps, drops.dsp_dropped, drops.heartbeat_dropped, drops.backpressure_dropped,
      drops.kernel_dropped, drops.undecodable_dropped, drops.truncated_dropped);
  fmt::print("Recording            {}: {} frames, {} points played back\n", options.output.string(),
             played.frames, played.points);
  fmt::print(
      "Accuracy vs truth    {:.2f} % of the simulator's returns kept; range RMS {:.2f} cm; Doppler RMS "
      "{:.2f} cm/s (moving target {:.2f} cm/s)\n",
      100.0 * accuracy.kept(), 100.0 * accuracy.range_rms_m(), 100.0 * accuracy.doppler_rms_mps(),
      100.0 * accuracy.moving_doppler_rms_mps());
  // Points paired from their own up and down ramps, and points whose partner
  // frequency came from a neighbouring ramp: at the edge of a moving object
  // that neighbour can lie on the surface behind it.
  const auto own = accuracy.for_methods({10, 11, 12});
  const auto borrowed = accuracy.for_methods({13, 14});
  fmt::print(
      "  own-ramp pairs     {:.2f} % of kept points; range RMS {:.2f} cm; Doppler RMS {:.2f} cm/s (moving "
      "target {:.2f} cm/s)\n",
      accuracy.matched ? 100.0 * static_cast<double>(own.points) / static_cast<double>(accuracy.matched)
                       : 0.0,
      100.0 * own.range_rms_m(), 100.0 * own.doppler_rms_mps(), 100.0 * own.moving_doppler_rms_mps());
  fmt::print(
      "  neighbour pairs    {} points; range RMS {:.2f} cm (worst {:.2f} m); Doppler RMS {:.2f} cm/s (worst "
      "{:.2f} m/s)\n",
      borrowed.points, 100.0 * borrowed.range_rms_m(), borrowed.worst_range,
      100.0 * borrowed.doppler_rms_mps(), borrowed.worst_doppler);
  // The same scene with the Doppler consensus on: a point at an outline
  // whose borrowed Doppler its neighbourhood disagrees on is dropped (or
  // made from its other ramp's confirmed twin instead).
  const kestin_sim::TruthComparison &on = consensus.accuracy;
  const auto on_borrowed = on.for_methods({13, 14});
  fmt::print(
      "With Doppler consensus {} frames: {:.2f} % kept; range RMS {:.2f} cm; Doppler RMS {:.2f} cm/s (moving "
      "target {:.2f} cm/s); {} neighbour pairs left, {} points dropped (drop reason 33)\n",
      consensus.frames, 100.0 * on.kept(), 100.0 * on.range_rms_m(), 100.0 * on.doppler_rms_mps(),
      100.0 * on.moving_doppler_rms_mps(), on_borrowed.points, consensus.doppler_disagreements());
}

// The scene again with the combiner's Doppler consensus on: frames compared
// with the truth, nothing recorded.
Result<Received> run_with_doppler_consensus(int frames) {
  ostrel_runtime::Runtime runtime(2);
  kestin_dsp::PeakCombineConfig peak_combine;
  peak_combine.doppler_consensus = true;
  auto path = start_data_path(runtime, peak_combine);
  if (!path) return std::unexpected(path.error());
  auto subscription = (*path)->subscribe_buffered(64);
  if (!subscription) return std::unexpected(subscription.error());
  auto sim = start_simulator(**path);
  if (!sim) return std::unexpected(sim.error());
  auto got = receive_and_record(frames, *subscription, **sim, nullptr);
  (*sim)->stop();
  (void)(*path)->stop();
  return got;
}

// The whole run: stream, receive, record, play back, compare.
Status run(const Options &options) {
  ostrel_runtime::Runtime runtime(2);
  auto path = start_data_path(runtime, {});
  if (!path) return std::unexpected(path.error());
  auto subscription = (*path)->subscribe_buffered(64);
  if (!subscription) return std::unexpected(subscription.error());
  auto sim = start_simulator(**path);
  if (!sim) return std::unexpected(sim.error());
  fmt::print("Simulator streaming to 127.0.0.1:{} at 10 fps; receiving {} frames...\n",
             (*path)->data_endpoint()->port(), options.frames);

  ostrel_recorder::RecorderConfig recorder_config;
  recorder_config.output_path = options.output.string();
  recorder_config.overwrite = true;
  auto recorder = ostrel_recorder::OstrelRecorder::create(recorder_config);
  if (!recorder) return propagate(recorder, "cannot create the recorder");

  auto got = receive_and_record(options.frames, *subscription, **sim, &*recorder);
  if (!got) return std::unexpected(got.error());
  (*sim)->stop();
  const auto drops = (*path)->receiver_drops();
  (void)(*path)->stop();
  if (auto done = std::move(*recorder).finalize(); !done) return propagate(done, "finalize failed");

  auto played = play_back(options.output);
  if (!played) return std::unexpected(played.error());
  fmt::print("Receiving {} frames again with the combiner's Doppler consensus on...\n", options.frames);
  auto consensus = run_with_doppler_consensus(options.frames);
  if (!consensus) return propagate(consensus, "the run with Doppler consensus failed");
  print_summary(options, *got, drops, *played, *consensus);
  if (played->frames != static_cast<std::uint64_t>(got->frames) || played->points != got->points)
    return fail("the recording does not hold what was recorded");
  return {};
}

} // namespace

int main(int argc, char **argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage(argv[0]);
  (void)logging_utils::ostrel_log_init();
  if (auto done = run(*options); !done) {
    fmt::print(stderr, "ostrel-demo: {}\n", done.error().chain());
    return 1;
  }
  return 0;
}
