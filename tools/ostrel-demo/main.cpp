// ostrel-demo: the SDK's main job on the built-in simulator.
//
// Starts a simulated sensor on loopback, turns its stream into point-cloud
// frames through the data path, records them to an .ostl file, plays the
// file back, and compares what came out with the simulator's ground truth.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "kestin_sim/truth_compare.hpp"
#include "logging_utils/logger.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;

struct Options {
  int frames = 50;
  std::filesystem::path output = "ostrel-demo.ostl";
};

int usage(const char *program) {
  std::printf("usage: %s [--frames N] [--output FILE.ostl]\n"
              "Runs the simulator on loopback, receives N frames (default 50) through the data path,\n"
              "records them, plays the recording back and prints a summary.\n",
              program);
  return 2;
}

int fail(const std::string &what) {
  std::fprintf(stderr, "ostrel-demo: %s\n", what.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      options.frames = std::atoi(argv[++i]);
      if (options.frames <= 0) return usage(argv[0]);
    } else if (arg == "--output" && i + 1 < argc) {
      options.output = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  (void)logging_utils::ostrel_log_init();

  ostrel_runtime::Runtime runtime(2);
  kestin_pipeline::DataPathConfig path_config;
  path_config.receiver.multicast =
      udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.48.84", "127.0.0.1");
  auto params = kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  if (!params) return fail(params.error().chain());
  path_config.pipeline.params = *params;
  auto path = kestin_pipeline::DataPath::start(path_config, runtime);
  if (!path) return fail("cannot start the data path: " + path.error().chain());
  auto subscription = (*path)->subscribe_buffered(64);
  if (!subscription) return fail(subscription.error().chain());

  kestin_sim::SimConfig sim_config;
  sim_config.register_bind = "127.0.0.1:0";
  sim_config.data_bind = "127.0.0.1:0";
  sim_config.data_dest = fmt::format("127.0.0.1:{}", (*path)->data_endpoint()->port());
  sim_config.truth_frames = 128;
  auto sim = kestin_sim::Simulator::start(sim_config);
  if (!sim) return fail("cannot start the simulator: " + sim.error().chain());
  std::printf("Simulator streaming to %s at 10 fps; receiving %d frames...\n", sim_config.data_dest.c_str(),
              options.frames);

  ostrel_recorder::RecorderConfig recorder_config;
  recorder_config.output_path = options.output.string();
  recorder_config.overwrite = true;
  auto recorder = ostrel_recorder::OstrelRecorder::create(recorder_config);
  if (!recorder) return fail("cannot create the recorder: " + recorder.error().chain());

  kestin_sim::TruthComparison accuracy;
  std::uint64_t points = 0;
  std::uint64_t dropped_ramps = 0;
  int frames = 0;
  bool first = true;
  const auto started = std::chrono::steady_clock::now();
  while (frames < options.frames) {
    auto frame = subscription->recv_for(5s);
    if (!frame) return fail("no frame within 5 s");
    // The first frame may have begun before we listened, and state-only
    // frames carry no points.
    if (std::exchange(first, false) || frame->n_points() == 0) continue;
    if (auto recorded = recorder->record_frame(*frame); !recorded) {
      return fail("recording failed: " + recorded.error().chain());
    }
    for (int i = 0; i < 100; ++i) {
      if (auto truth = (*sim)->ground_truth(frame->frame_index())) {
        accuracy.add(*frame, *truth);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    points += frame->n_points();
    dropped_ramps += frame->host_state() ? frame->host_state()->dropped_ramps : 0;
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (*sim)->stop();
  const auto drops = (*path)->receiver_drops();
  (void)(*path)->stop();
  if (auto done = std::move(*recorder).finalize(); !done)
    return fail("finalize failed: " + done.error().chain());

  ostrel_playback_base::OstrelPlaybackBase playback;
  if (auto opened = playback.open_file(options.output); !opened) {
    return fail("cannot open the recording: " + opened.error().chain());
  }
  std::uint64_t played_frames = 0;
  std::uint64_t played_points = 0;
  for (;;) {
    auto next = playback.next_frame();
    if (!next) return fail("playback failed");
    if (*next == nullptr) break;
    played_frames += 1;
    played_points += (*next)->points.size();
  }

  std::printf("\nFrames received      %d in %.1f s (%.1f fps)\n", frames, seconds, frames / seconds);
  std::printf("Points per frame     %.0f on average\n", frames ? double(points) / frames : 0.0);
  std::printf("Drops                %llu ramps lost in frames; receiver: %llu DSP, %llu heartbeat, %llu "
              "backpressure, "
              "%llu kernel\n",
              static_cast<unsigned long long>(dropped_ramps),
              static_cast<unsigned long long>(drops.dsp_dropped),
              static_cast<unsigned long long>(drops.heartbeat_dropped),
              static_cast<unsigned long long>(drops.backpressure_dropped),
              static_cast<unsigned long long>(drops.kernel_dropped));
  std::printf("Recording            %s: %llu frames, %llu points played back\n", options.output.c_str(),
              static_cast<unsigned long long>(played_frames), static_cast<unsigned long long>(played_points));
  std::printf("Accuracy vs truth    %.1f %% of the simulator's returns kept; range RMS %.2f cm; Doppler RMS "
              "%.2f cm/s "
              "(moving target %.2f cm/s)\n",
              100.0 * accuracy.kept(), 100.0 * accuracy.range_rms_m(), 100.0 * accuracy.doppler_rms_mps(),
              100.0 * accuracy.moving_doppler_rms_mps());
  // Points paired from their own up and down ramps, and points whose partner
  // frequency came from a neighbouring ramp: at the edge of a moving object
  // that neighbour can lie on the surface behind it.
  const auto own = accuracy.for_methods({10, 11, 12});
  const auto borrowed = accuracy.for_methods({13, 14});
  std::printf("  own-ramp pairs     %.2f %% of kept points; range RMS %.2f cm; Doppler RMS %.2f cm/s (moving "
              "target %.2f cm/s)\n",
              accuracy.matched ? 100.0 * double(own.points) / double(accuracy.matched) : 0.0,
              100.0 * own.range_rms_m(), 100.0 * own.doppler_rms_mps(), 100.0 * own.moving_doppler_rms_mps());
  std::printf(
      "  neighbour pairs    %llu points; range RMS %.2f cm (worst %.2f m); Doppler RMS %.2f cm/s (worst "
      "%.2f m/s)\n",
      static_cast<unsigned long long>(borrowed.points), 100.0 * borrowed.range_rms_m(), borrowed.worst_range,
      100.0 * borrowed.doppler_rms_mps(), borrowed.worst_doppler);
  if (played_frames != static_cast<std::uint64_t>(frames) || played_points != points) {
    return fail("the recording does not hold what was recorded");
  }
  return 0;
}
