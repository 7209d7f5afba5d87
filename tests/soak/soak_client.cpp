// A long run of the client against the in-process simulator with mixed
// faults, for scripts/soak: the sensor is driven to point cloud, then for
// the run's length the simulator loses and repeats datagrams and drops
// register responses while strangers write garbage and over-long datagrams
// to the data port. At the end the receiver's counters must account for
// every fault, no warning may appear that the faults do not explain, and
// the resident memory is reported at the start, every minute and at the
// end.
//
//   soak_client [--minutes M] [--speed X]
//
// Exit status: 0 balanced and clean, 1 otherwise, 2 usage.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestin_client/kestin_client_handle.hpp"
#include "kestin_sim/simulator.hpp"
#include "logging_utils/log.hpp"
#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestin_interface_contract::SdlState;

struct Options {
  double minutes = 10;
  double speed = 0.25;
};

bool parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    char *end = nullptr;
    const double value = std::strtod(argv[++i], &end);
    if (end == argv[i] || *end != '\0' || !(value > 0)) return false;
    if (arg == "--minutes") {
      options.minutes = value;
    } else if (arg == "--speed") {
      options.speed = value;
    } else {
      return false;
    }
  }
  return true;
}

// Warnings and errors counted by their wording with the numbers taken out;
// every line still goes to standard error as it comes.
class WarningTally final : public logging_utils::Logger {
public:
  [[nodiscard]] bool enabled(logging_utils::Level level, std::string_view /*target*/) const override {
    return level <= logging_utils::Level::Warn;
  }
  void log(const logging_utils::Record &record) override {
    std::string key = fmt::format("{} {}: ", logging_utils::level_name(record.level), record.target);
    bool in_number = false;
    for (const char c : record.message) {
      const bool digit = c >= '0' && c <= '9';
      if (digit && !in_number) key += '#';
      if (!digit) key += c;
      in_number = digit;
    }
    std::lock_guard lock(mutex_);
    ++counts_[key];
    std::fprintf(stderr, "[%.*s %.*s] %.*s\n",
                 static_cast<int>(logging_utils::level_name(record.level).size()),
                 logging_utils::level_name(record.level).data(), static_cast<int>(record.target.size()),
                 record.target.data(), static_cast<int>(record.message.size()), record.message.data());
  }
  [[nodiscard]] std::map<std::string, std::uint64_t> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

// The wording of every warning the injected faults explain.
constexpr std::string_view kExpected[] = {
    // losses and repeats in the stream
    "WARN kestin_receiver::kestin_receiver: DSP sequence drop detected",
    "WARN kestin_receiver::kestin_receiver: Heartbeat sequence drop detected",
    "WARN kestin_receiver::kestin_receiver: DSP duplicate sequence ID",
    "WARN kestin_receiver::kestin_receiver: Heartbeat duplicate sequence ID",
    "WARN kestin_receiver::kestin_receiver: DSP sequence drops: # more gaps",
    "WARN kestin_receiver::kestin_receiver: Heartbeat sequence drops: # more gaps",
    // strangers' datagrams
    "WARN kestin_receiver::kestin_receiver: Dropping packet with opcode",
    "WARN kestin_receiver::kestin_receiver: Dropped # more undecodable packets",
    "WARN kestin_receiver::kestin_receiver: Dropping a #-byte datagram: longer than",
    "WARN kestin_receiver::kestin_receiver: Dropped # more over-long datagrams",
    // the receiver's summary when it stops
    "WARN kestin_receiver::kestin_receiver: DSP dropped (UDP)",
    "WARN kestin_receiver::kestin_receiver: Heartbeat dropped (UDP)",
    "WARN kestin_receiver::kestin_receiver: DSP duplicates",
    "WARN kestin_receiver::kestin_receiver: Heartbeat duplicates",
    "WARN kestin_receiver::kestin_receiver: Dropped (undecodable)",
    "WARN kestin_receiver::kestin_receiver: Dropped (longer than the receive buffer)",
    // the frames sent at full speed overflow the socket's buffer at times
    "WARN kestin_receiver::kestin_receiver: Dropped by the host kernel (socket receive buffer full)",
    // the same losses and repeats as the pipeline sees them in the ramps
    "WARN kestin_pipeline::peak_sequencer: Duplicate ramp count",
    "WARN kestin_pipeline::peak_sequencer: Duplicate ramps: #",
    "WARN kestin_pipeline::peak_sequencer: Dropped ramps detected",
    "WARN kestin_pipeline::peak_sequencer: Missed # heartbeat(s)",
    "WARN kestin_pipeline::peak_sequencer: Frame count mismatch in latest heartbeat",
    "WARN kestin_pipeline::spatial_outlier_filter:   Dropped blocks (from upstream)",
};

bool expected(const std::string &key) {
  for (const auto prefix : kExpected) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::uint16_t free_loopback_port() {
  auto socket = udp_base::UdpReceiver::create(udp_base::UnicastReceiverConfig{"127.0.0.1:0"});
  if (!socket) return 0;
  auto endpoint = socket->local_endpoint();
  return endpoint ? endpoint->port() : 0;
}

// What the frames say: every point frame's index is past the last one's
// (a sensor restart would reset it; the soak injects none).
struct FrameChecks {
  std::uint64_t frames = 0;
  std::uint64_t point_frames = 0;
  std::uint64_t dropped_ramps = 0;
  std::uint64_t out_of_order = 0;
  bool have_index = false;
  std::uint32_t last_index = 0;

  void add(const ostrel_types::FramePtr &frame) {
    ++frames;
    if (frame->n_points() == 0) return;
    ++point_frames;
    if (have_index && frame->frame_index() <= last_index) ++out_of_order;
    have_index = true;
    last_index = frame->frame_index();
    if (const auto host = frame->host_state()) dropped_ramps += host->dropped_ramps;
  }
};

int run(const Options &options, WarningTally &tally) {
  const std::uint16_t port = free_loopback_port();
  kestin_sim::SimConfig sim_config;
  sim_config.sensor.boot.state = SdlState::Standby;
  sim_config.pacing.speed = options.speed;
  sim_config.register_bind = "127.0.0.1:0";
  sim_config.data_bind = "127.0.0.1:0";
  sim_config.data_dest = fmt::format("127.0.0.1:{}", port);
  auto sim = kestin_sim::Simulator::start(sim_config);
  if (!sim) {
    fmt::print(stderr, "soak: cannot start the simulator: {}\n", sim.error().chain());
    return 1;
  }

  kestin_client::KestinConfig config;
  config.receiver.multicast = udp_base::MulticastReceiverConfig::with_interface(
      fmt::format("127.0.0.1:{}", port), "239.255.77.93", "127.0.0.1");
  // A pipeline that a busy machine stalls for a moment catches up instead of
  // the receiver dropping batches.
  config.receiver.channel_capacity = 8192;
  config.sdl.target_addr = fmt::format("127.0.0.1:{}", (*sim)->register_endpoint().port());
  auto handle = kestin_client::KestinClientHandle::create(config);
  if (!handle) {
    fmt::print(stderr, "soak: cannot create the client: {}\n", handle.error().chain());
    return 1;
  }
  if (auto started = (*handle)->start(); !started) {
    fmt::print(stderr, "soak: cannot start the client: {}\n", started.error().chain());
    return 1;
  }
  if (auto beat = (*handle)->wait_for_heartbeat(); !beat) {
    fmt::print(stderr, "soak: {}\n", beat.error().chain());
    return 1;
  }
  const auto applied =
      (*handle)->send_sdl_blocking(*kestin_client::calibration_command(SdlState::PointCloud));
  if (applied != ostrel_types::SdlStatus::Applied) {
    fmt::print(stderr, "soak: the sensor did not go to point cloud\n");
    return 1;
  }

  FrameChecks checks;
  const auto take_frames = [&] {
    while (auto frame = (*handle)->try_receive_frame()) checks.add(frame);
  };
  const auto run_for = [&](Clock::duration length, const std::function<void()> &every_tick) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
      take_frames();
      if (every_tick) every_tick();
      std::this_thread::sleep_for(20ms);
    }
  };

  // Warm up: the heap and the queues reach their working size.
  run_for(15s, nullptr);
  const std::uint64_t rss_start = resident_kib();
  fmt::print("soak: warmed up; resident {} KiB; {} point frames so far\n", rss_start, checks.point_frames);
  std::fflush(stdout);

  kestin_sim::FaultConfig faults;
  faults.peaks_loss = 0.002;
  faults.heartbeat_loss = 0.05;
  faults.duplicate = 0.002;
  faults.register_drop = 0.02;
  faults.register_delay = 2ms;
  faults.burst_every_frames = 50;
  if (auto set = (*sim)->set_faults(faults); !set) {
    fmt::print(stderr, "soak: {}\n", set.error().chain());
    return 1;
  }

  auto stranger = udp_base::UdpSender::create(
      udp_base::UnicastSenderConfig{"127.0.0.1:0", fmt::format("127.0.0.1:{}", port)});
  if (!stranger) {
    fmt::print(stderr, "soak: {}\n", stranger.error().chain());
    return 1;
  }
  const std::vector<std::uint8_t> garbage = {0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> over_long(5000, 0x04);
  std::uint64_t garbage_sent = 0;
  std::uint64_t over_long_sent = 0;
  std::vector<std::uint64_t> rss_minutes;
  auto next_garbage = Clock::now();
  auto next_over_long = Clock::now();
  auto next_minute = Clock::now() + 60s;
  const auto faulty =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60));
  run_for(faulty, [&] {
    const auto now = Clock::now();
    if (now >= next_garbage) {
      if (stranger->send(garbage)) ++garbage_sent;
      next_garbage += 500ms;
    }
    if (now >= next_over_long) {
      if (stranger->send(over_long)) ++over_long_sent;
      next_over_long += 5s;
    }
    if (now >= next_minute) {
      rss_minutes.push_back(resident_kib());
      fmt::print("soak: minute {}: resident {} KiB, {} point frames\n", rss_minutes.size(),
                 rss_minutes.back(), checks.point_frames);
      std::fflush(stdout);
      next_minute += 60s;
    }
  });

  // A clean stretch, so that every fault lies between datagrams that came
  // through, then the sensor goes quiet before the client stops.
  (void)(*sim)->set_faults({});
  run_for(5s, nullptr);
  const std::uint64_t rss_end = resident_kib();
  const auto sync = (*handle)->client().time_sync_state();
  (*sim)->stop();
  run_for(1s, nullptr);
  const auto report = (*handle)->client().stop();
  take_frames();
  const auto counters = (*sim)->counters();
  if (!report) {
    fmt::print(stderr, "soak: the client was not running at the end\n");
    return 1;
  }
  const auto &d = *report;
  const auto &injected = counters.stream_faults;

  bool ok = true;
  const auto line = [&](std::string_view what, bool good, const std::string &text) {
    fmt::print("  {:<26} {:<4} {}\n", what, good ? "OK" : "FAIL", text);
    ok = ok && good;
  };
  fmt::print("soak: {:.1f} min with faults at speed {}; {} datagrams sent, {} frames streamed\n",
             options.minutes, options.speed, counters.sent.datagrams, counters.frames);
  // Every datagram the host's kernel dropped (socket buffer full, during
  // the bursts) is missing from exactly one count: a gap in its sequence, a
  // repeat never seen, or a stranger's datagram never seen. Where a
  // datagram and its repeat both go, that is one gap and one unseen repeat.
  const std::uint64_t kernel = d.kernel_dropped;
  const std::uint64_t gaps = d.dsp_dropped + d.heartbeat_dropped;
  const std::uint64_t lost = injected.lost_peaks + injected.lost_heartbeats;
  const std::uint64_t repeats = d.dsp_duplicates + d.heartbeat_duplicates;
  line("losses", true,
       fmt::format("simulator lost {} ({} peaks, {} heartbeats); receiver counted {} missing", lost,
                   injected.lost_peaks, injected.lost_heartbeats, gaps));
  line("duplicates", repeats <= injected.duplicated,
       fmt::format("simulator repeated {}; receiver counted {}", injected.duplicated, repeats));
  line("undecodable", d.undecodable_dropped <= garbage_sent,
       fmt::format("sent {}; receiver counted {}", garbage_sent, d.undecodable_dropped));
  line("over-long", d.truncated_dropped <= over_long_sent,
       fmt::format("sent {}; receiver counted {}", over_long_sent, d.truncated_dropped));
  const bool within = repeats <= injected.duplicated && d.undecodable_dropped <= garbage_sent &&
                      d.truncated_dropped <= over_long_sent;
  const std::uint64_t unseen = within ? (injected.duplicated - repeats) +
                                            (garbage_sent - d.undecodable_dropped) +
                                            (over_long_sent - d.truncated_dropped)
                                      : 0;
  line("balance", within && gaps + unseen == lost + kernel,
       fmt::format("{} missing + {} unseen repeats and strangers = {} lost + {} dropped by the host's kernel",
                   gaps, unseen, lost, kernel));
  line("frames", checks.point_frames > 0 && checks.out_of_order == 0,
       fmt::format("{} frames, {} with points, {} out of order, {} ramps reported missing in them",
                   checks.frames, checks.point_frames, checks.out_of_order, checks.dropped_ramps));
  line("control link", sync.valid,
       fmt::format("{} register responses dropped, {} delayed; time sync {} with {} samples",
                   counters.register_responses_dropped, counters.register_responses_delayed,
                   sync.valid ? "valid" : "NOT valid", sync.sample_count));
  line("backpressure", true,
       fmt::format("{} messages dropped between receiver and pipeline", d.backpressure_dropped));
  // Flat: within 10 % (and 8 MiB) of the warmed-up size.
  const bool flat = rss_end <= rss_start + std::max<std::uint64_t>(rss_start / 10, 8192);
  line("resident memory", flat,
       fmt::format("{} KiB after warm-up, {} KiB at the end ({:+} KiB)", rss_start, rss_end,
                   static_cast<std::int64_t>(rss_end) - static_cast<std::int64_t>(rss_start)));

  fmt::print("soak: warnings and errors by wording:\n");
  for (const auto &[key, count] : tally.counts()) {
    const bool fine = expected(key);
    fmt::print("  {:>8}  {}{}\n", count, fine ? "" : "UNEXPECTED ", key);
    ok = ok && fine;
  }
  fmt::print("soak: {}\n", ok ? "balanced and clean" : "FAILED");
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--minutes M] [--speed X]\n", argv[0]);
    return 2;
  }
  auto tally = std::make_unique<WarningTally>();
  auto *tally_view = tally.get();
  logging_utils::set_logger(std::move(tally));
  logging_utils::set_max_level(logging_utils::Level::Warn);
  return run(options, *tally_view);
}
