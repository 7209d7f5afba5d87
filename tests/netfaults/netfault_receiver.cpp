// The data path as scripts/netfaults runs it: receives the stream on a
// given address until SIGTERM or SIGINT, checks the frames as they come,
// and then prints the receiver's counters and the frame checks as
// "name=value" lines for the script to hold against the packet filter's
// own counters.
//
//   netfault_receiver [--bind IP:PORT] [--interface IP] [--group IP]
//
// "ready" goes out on a line of its own once the socket is bound.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kestin_pipeline/data_path.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace {

struct Options {
  std::string bind = "0.0.0.0:5678";
  std::string interface = "127.0.0.1";
  std::string group = "239.255.48.84";
};

bool parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--bind") {
      options.bind = argv[++i];
    } else if (arg == "--interface") {
      options.interface = argv[++i];
    } else if (arg == "--group") {
      options.group = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// What the frames say: every point frame's index follows the last one's,
// and no frame claims more dropped ramps than it has ramps.
struct FrameChecks {
  std::uint64_t frames = 0;
  std::uint64_t point_frames = 0;
  std::uint64_t dropped_ramps = 0;
  std::uint64_t index_out_of_order = 0;
  std::uint64_t impossible_drops = 0;
  bool have_index = false;
  std::uint32_t last_index = 0;

  void add(const ostrel_types::FramePtr &frame) {
    ++frames;
    if (frame->n_points() == 0) return;
    ++point_frames;
    if (have_index && frame->frame_index() <= last_index) ++index_out_of_order;
    have_index = true;
    last_index = frame->frame_index();
    const auto host = frame->host_state();
    const auto sensor = frame->sensor_state();
    if (!host || !sensor) return;
    dropped_ramps += host->dropped_ramps;
    if (host->dropped_ramps > sensor->peaks_per_frame) ++impossible_drops;
  }
};

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--bind IP:PORT] [--interface IP] [--group IP]\n", argv[0]);
    return 2;
  }
  // The signals are taken here, in turn, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ostrel_runtime::Runtime runtime(2);
  kestin_pipeline::DataPathConfig config;
  config.receiver.multicast =
      udp_base::MulticastReceiverConfig::with_interface(options.bind, options.group, options.interface);
  // A slow moment of the pipeline must not cost batches: the counters are
  // to show what the network did, not what this host could not keep up with.
  config.receiver.channel_capacity = 16384;
  auto params = kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  if (!params) {
    std::fprintf(stderr, "point generation settings: %s\n", params.error().chain().c_str());
    return 1;
  }
  config.pipeline.params = *params;
  auto path = kestin_pipeline::DataPath::start(config, runtime);
  if (!path) {
    std::fprintf(stderr, "cannot start the data path: %s\n", path.error().chain().c_str());
    return 1;
  }
  auto frames = (*path)->subscribe_buffered(4096);
  if (!frames) {
    std::fprintf(stderr, "cannot subscribe: %s\n", frames.error().chain().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  FrameChecks checks;
  const timespec poll{0, 20'000'000};
  for (;;) {
    while (auto frame = frames->try_recv()) checks.add(frame);
    if (sigtimedwait(&stop_signals, nullptr, &poll) >= 0) break;
    if (errno != EAGAIN && errno != EINTR) break;
    if (!(*path)->pipeline_running()) {
      std::fprintf(stderr, "the pipeline ended on its own\n");
      break;
    }
  }
  if (auto stopped = (*path)->stop(); !stopped) {
    std::fprintf(stderr, "stopping: %s\n", stopped.error().chain().c_str());
  }
  while (auto frame = frames->try_recv()) checks.add(frame);

  const auto d = (*path)->receiver_drops();
  fmt::print("dsp_received={}\ndsp_dropped={}\ndsp_duplicates={}\n", d.dsp_received, d.dsp_dropped,
             d.dsp_duplicates);
  fmt::print("heartbeat_received={}\nheartbeat_dropped={}\nheartbeat_duplicates={}\n", d.heartbeat_received,
             d.heartbeat_dropped, d.heartbeat_duplicates);
  fmt::print("backpressure_dropped={}\nkernel_dropped={}\nundecodable_dropped={}\ntruncated_dropped={}\n",
             d.backpressure_dropped, d.kernel_dropped, d.undecodable_dropped, d.truncated_dropped);
  fmt::print("frames={}\npoint_frames={}\nframe_dropped_ramps={}\nframe_index_out_of_order={}\n"
             "frame_impossible_drops={}\n",
             checks.frames, checks.point_frames, checks.dropped_ramps, checks.index_out_of_order,
             checks.impossible_drops);
  std::fflush(stdout);
  return 0;
}
