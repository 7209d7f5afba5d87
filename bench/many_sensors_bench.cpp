// Many sensors on one host: N data paths in one process, on one runtime
// with a worker per core (the way an application serving a fleet of sensors
// would run them), each fed at the sensor's real-time rate. The feed is one
// sender thread replaying datagrams of the simulator's default scene that
// were captured once before the trials, so synthesizing the scene does not
// limit how many sensors can be fed.
//
//   ManySensors/baseline          one sensor.
//   ManySensors/largest_loss_free the largest N for which a trial of
//                                 OSTREL_BENCH_TRIAL_S seconds (default 4)
//                                 loses nothing: every datagram taken off
//                                 every socket, no sequence number skipped,
//                                 nothing dropped by the kernel, the queue to
//                                 the pipeline or a frame subscription, and
//                                 every frame delivered. It counts only when
//                                 the sender kept every feed within 50 ms of
//                                 real time: a sender that falls behind feeds
//                                 the sensors slower than they stream, and
//                                 nothing is learned from their keeping up.
//                                 report.py prints the datagram rate as a
//                                 multiple of one sensor's.
//
// The search doubles N from 1 until a trial loses data (at most
// OSTREL_BENCH_MAX_SENSORS, default 32), then bisects; the largest N that
// passed must pass a second trial, else the next smaller passing N is tried.
// Each result reports the CPU the data paths used per sensor-second, split
// into user time (decoding, the pipeline) and system time (the socket
// calls), and the sender's, which on loopback includes the kernel's work of
// delivering every datagram.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "udp_base/udp_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using bench_support::env_seconds;
using bench_support::real_time;
using Clock = std::chrono::steady_clock;
using kestin_interface_contract::Opcode;

double trial_seconds() { return env_seconds("OSTREL_BENCH_TRIAL_S", 4); }
std::size_t max_sensors() {
  return static_cast<std::size_t>(std::llround(env_seconds("OSTREL_BENCH_MAX_SENSORS", 32)));
}

// --- The recorded stream -------------------------------------------------------

// Datagrams back to back in one buffer, in the order the simulator sent
// them, starting at a heartbeat.
struct Recorded {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> starts; // where each datagram starts; one more at the end
  std::uint64_t frames = 0;        // heartbeats in it
  std::string error;

  [[nodiscard]] std::size_t datagrams() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// The sequence number in a datagram's header.
std::uint16_t sequence_of(std::span<const std::uint8_t> datagram) {
  return static_cast<std::uint16_t>(datagram[1] | (datagram[2] << 8));
}

// Captures `frames` frames of the default scene at `speed` times real time.
// A stream with a sequence gap is refused: replayed, it would look like loss.
Recorded record(std::uint64_t frames, double speed) {
  Recorded r;
  auto receiver = udp_base::UdpReceiver::create(udp_base::UnicastReceiverConfig{"127.0.0.1:0"});
  if (!receiver) {
    r.error = receiver.error().chain();
    return r;
  }
  const int fd = receiver->native_handle();
  // Beyond the system's limit when the process may (root), else up to it.
  const int buffer = 256 * 1024 * 1024;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval timeout{0, 300'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  kestin_sim::SimConfig config;
  config.register_bind = "127.0.0.1:0";
  config.data_bind = "127.0.0.1:0";
  config.data_dest = fmt::format("127.0.0.1:{}", receiver->local_endpoint()->port());
  config.max_frames = frames + 2;
  config.truth_frames = 0;
  config.pacing = {kestin_sim::PacingMode::RealTime, speed};
  auto sim = kestin_sim::Simulator::start(config);
  if (!sim) {
    r.error = sim.error().chain();
    return r;
  }
  std::vector<std::uint8_t> datagram(65'536);
  std::optional<std::uint16_t> last_peaks;
  std::optional<std::uint16_t> last_heartbeat;
  for (;;) {
    auto n = receiver->receive(datagram);
    if (!n) break; // quiet for 300 ms: the stream is over
    if (*n < kestin_interface_contract::kMinPacketSize) continue;
    const std::span<const std::uint8_t> bytes(datagram.data(), *n);
    const auto opcode = static_cast<Opcode>(bytes[0]);
    if (opcode != Opcode::Peaks && opcode != Opcode::Heartbeat) continue;
    if (opcode == Opcode::Heartbeat) {
      if (r.frames == frames) break;
      ++r.frames;
    }
    if (r.frames == 0) continue; // start at a frame boundary
    auto &last = opcode == Opcode::Peaks ? last_peaks : last_heartbeat;
    if (last && sequence_of(bytes) != static_cast<std::uint16_t>(*last + 1)) {
      r.error = fmt::format("the capture lost datagrams (sequence {} after {})", sequence_of(bytes), *last);
      break;
    }
    last = sequence_of(bytes);
    r.starts.push_back(r.bytes.size());
    r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
  }
  r.starts.push_back(r.bytes.size());
  (*sim)->stop();
  if (r.error.empty() && r.frames < frames)
    r.error = fmt::format("the capture holds {} of {} frames", r.frames, frames);
  return r;
}

// Three times real time keeps the capture short; a machine too busy to
// take that in without loss gets a second try at real time.
const Recorded &recorded() {
  static const Recorded r = [] {
    const auto frames = static_cast<std::uint64_t>(std::ceil(trial_seconds() * real_time().fps));
    Recorded fast = record(frames, 3.0);
    if (fast.error.empty()) return fast;
    std::fprintf(stderr, "  capture at 3x real time: %s; capturing at real time\n", fast.error.c_str());
    return record(frames, 1.0);
  }();
  return r;
}

// --- The sender ------------------------------------------------------------------

// One socket per sensor, each connected to a data path's port.
class Feed {
public:
  static std::optional<Feed> open(std::span<const std::uint16_t> ports) {
    Feed feed;
    for (const std::uint16_t port : ports) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::nullopt;
      feed.fds_.push_back(fd);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) return std::nullopt;
    }
    return feed;
  }
  Feed() = default;
  Feed(Feed &&other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  Feed(const Feed &) = delete;
  Feed &operator=(const Feed &) = delete;
  ~Feed() {
    for (const int fd : fds_) ::close(fd);
  }

  // Sends datagrams [first, last) of `r` to every sensor. False when a
  // socket refused them.
  bool send(const Recorded &r, std::size_t first, std::size_t last) {
    constexpr std::size_t kChunk = 64;
    std::array<mmsghdr, kChunk> headers{};
    std::array<iovec, kChunk> vectors{};
    for (std::size_t at = first; at < last; at += kChunk) {
      const std::size_t count = std::min(kChunk, last - at);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = at + i;
        vectors[i] = {const_cast<std::uint8_t *>(r.bytes.data() + r.starts[k]),
                      r.starts[k + 1] - r.starts[k]};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      for (const int fd : fds_) {
        std::size_t sent = 0;
        while (sent < count) {
          const int n = ::sendmmsg(fd, headers.data() + sent, static_cast<unsigned>(count - sent), 0);
          if (n < 0) {
            if (errno == EINTR) continue;
            return false;
          }
          sent += static_cast<std::size_t>(n);
        }
      }
    }
    return true;
  }

private:
  std::vector<int> fds_;
};

struct SendResult {
  bool ok = true;
  double seconds = 0;     // from the first datagram to the last
  double cpu_seconds = 0; // the sender thread's
  double behind_s = 0;    // the furthest it fell behind the schedule
};

// Sends the recording to every sensor at the real-time datagram rate, in
// bursts every half millisecond.
SendResult replay(Feed &feed, const Recorded &r) {
  SendResult out;
  const double rate = real_time().datagram_rate;
  const auto start = Clock::now();
  const double cpu_start = bench_support::thread_cpu_seconds();
  std::size_t next = 0;
  while (next < r.datagrams()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = std::min<std::size_t>(r.datagrams(), static_cast<std::size_t>(elapsed * rate) + 1);
    if (due > next) {
      out.behind_s = std::max(out.behind_s, static_cast<double>(due - next) / rate);
      if (!feed.send(r, next, due)) {
        out.ok = false;
        break;
      }
      next = due;
    }
    std::this_thread::sleep_for(500us);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu_seconds = bench_support::thread_cpu_seconds() - cpu_start;
  return out;
}

// --- One trial --------------------------------------------------------------------

// How far the sender may fall behind its schedule for a trial to count as
// real time: a few scheduling delays, far less than a frame.
constexpr double kMaxSenderBehindS = 0.050;

struct Trial {
  std::size_t sensors = 0;
  std::string error;
  std::uint64_t sent = 0;     // datagrams, all sensors
  std::uint64_t received = 0; // datagrams taken off the sockets, all sensors
  std::uint64_t skipped = 0;
  std::uint64_t kernel_dropped = 0;
  std::uint64_t backpressure_dropped = 0;
  std::uint64_t frames_expected = 0;
  std::uint64_t frames = 0;
  std::uint64_t frames_dropped = 0;
  SendResult send;
  bench_support::ThreadTimes workers; // CPU seconds of the runtime's workers
  double others_cores = 0;            // other processes' load during the trial

  [[nodiscard]] bool loss_free() const {
    return error.empty() && received == sent && skipped == 0 && kernel_dropped == 0 &&
           backpressure_dropped == 0 && frames_dropped == 0 && frames >= frames_expected;
  }
  // Whether every sensor was fed at its real-time rate.
  [[nodiscard]] bool real_time() const { return send.behind_s <= kMaxSenderBehindS; }
  // What the search counts: no loss at real time.
  [[nodiscard]] bool passed() const { return loss_free() && real_time(); }
  [[nodiscard]] const char *verdict() const {
    if (!loss_free()) return "LOSS";
    return real_time() ? "pass" : "SENDER BEHIND";
  }
  [[nodiscard]] double sensor_seconds() const { return static_cast<double>(sensors) * send.seconds; }
  // CPU (in core-seconds) per second of one sensor's stream.
  [[nodiscard]] double user_per_sensor() const { return workers.user / sensor_seconds(); }
  [[nodiscard]] double system_per_sensor() const { return workers.system / sensor_seconds(); }
  [[nodiscard]] double sender_per_sensor() const { return send.cpu_seconds / sensor_seconds(); }
  [[nodiscard]] std::string describe() const {
    if (!error.empty()) return fmt::format("{} sensors: {}", sensors, error);
    return fmt::format(
        "{} sensors: {} of {} datagrams, skipped {}, kernel {}, backpressure {}, frames {}/{} ({} dropped); "
        "per sensor-second: data path {:.3f} user + {:.3f} system cores, sender {:.3f}; sender behind by "
        "at most {:.1f} ms; other processes {:.2f} cores",
        sensors, received, sent, skipped, kernel_dropped, backpressure_dropped, frames, frames_expected,
        frames_dropped, user_per_sensor(), system_per_sensor(), sender_per_sensor(), send.behind_s * 1e3,
        others_cores);
  }
};

double machine_busy_cores(const bench_support::MachineTicks &from, const bench_support::MachineTicks &to) {
  const auto total = to.total - from.total;
  if (total == 0) return 0;
  return static_cast<double>(to.busy - from.busy) / static_cast<double>(total) * to.cpus;
}

Trial run_trial(std::size_t sensors) {
  Trial t;
  t.sensors = sensors;
  const Recorded &r = recorded();
  if (!r.error.empty()) {
    t.error = r.error;
    return t;
  }
  ostrel_runtime::Runtime runtime{std::max(1u, std::thread::hardware_concurrency())};
  std::vector<std::unique_ptr<kestin_pipeline::DataPath>> paths;
  std::vector<kestin_pipeline::FrameSubscription> subscriptions;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < sensors; ++i) {
    auto path = kestin_pipeline::DataPath::start(bench_support::data_path_config(), runtime);
    if (!path) {
      t.error = path.error().chain();
      return t;
    }
    auto subscription = (*path)->subscribe_buffered(16);
    if (!subscription) {
      t.error = subscription.error().chain();
      return t;
    }
    ports.push_back((*path)->data_endpoint()->port());
    subscriptions.push_back(std::move(*subscription));
    paths.push_back(std::move(*path));
  }
  auto feed = Feed::open(ports);
  if (!feed) {
    t.error = "cannot open the sender's sockets";
    return t;
  }

  // The application: takes every sensor's frames as they come.
  std::atomic<bool> sending{true};
  std::thread app([&] {
    (void)::pthread_setname_np(::pthread_self(), "bench-app");
    for (;;) {
      const bool last_round = !sending.load();
      for (auto &s : subscriptions)
        while (s.try_recv()) {
        }
      if (last_round) break;
      std::this_thread::sleep_for(2ms);
    }
  });

  const auto machine_start = bench_support::machine_ticks();
  const double process_start = bench_support::process_cpu_seconds();
  const auto workers_start = bench_support::named_threads_times("ostrel-worker");
  t.send = replay(*feed, r);

  // Let the data paths drain: done when every datagram is taken, or when
  // nothing moved for a second.
  auto received_now = [&] {
    std::uint64_t n = 0;
    for (const auto &p : paths) n += bench_support::datagrams_taken_in(p->receiver_drops());
    return n;
  };
  t.sent = static_cast<std::uint64_t>(r.datagrams()) * sensors;
  std::uint64_t seen = 0;
  auto moved_at = Clock::now();
  for (;;) {
    const std::uint64_t now_received = received_now();
    if (now_received >= t.sent) break;
    if (now_received != seen) {
      seen = now_received;
      moved_at = Clock::now();
    } else if (Clock::now() - moved_at > 1s) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The last frame ends at the next frame's first ramp, which the recording
  // does not hold: every frame before it is expected.
  std::this_thread::sleep_for(200ms);
  const auto workers_end = bench_support::named_threads_times("ostrel-worker");
  const double process_cpu = bench_support::process_cpu_seconds() - process_start;
  t.others_cores = std::max(0.0, machine_busy_cores(machine_start, bench_support::machine_ticks()) -
                                     process_cpu / std::max(1e-3, t.send.seconds));
  t.workers = {workers_end.user - workers_start.user, workers_end.system - workers_start.system};
  sending.store(false);
  app.join();
  if (!t.send.ok) t.error = "a sender socket refused the stream";

  t.received = received_now();
  t.frames_expected = (r.frames - 1) * sensors;
  for (std::size_t i = 0; i < sensors; ++i) {
    const auto d = paths[i]->receiver_drops();
    t.skipped += d.dsp_dropped + d.heartbeat_dropped;
    t.kernel_dropped += d.kernel_dropped;
    t.backpressure_dropped += d.backpressure_dropped;
    t.frames += subscriptions[i].frames_received();
    t.frames_dropped += subscriptions[i].frames_dropped();
  }
  for (auto &p : paths) (void)p->stop();
  return t;
}

// --- The search ---------------------------------------------------------------------

struct Search {
  std::optional<Trial> best;
  std::optional<Trial> first_failure;
  int trials = 0;
};

Search find_largest() {
  Search s;
  std::vector<std::optional<bool>> passed(max_sensors() + 1);
  auto attempt = [&](std::size_t n) {
    Trial t = run_trial(n);
    ++s.trials;
    std::fprintf(stderr, "  %s: %s\n", t.verdict(), t.describe().c_str());
    passed[n] = t.passed();
    if (t.passed()) {
      if (!s.best || s.best->sensors < n) s.best = t;
    } else if (!s.first_failure || s.first_failure->sensors > n) {
      s.first_failure = t;
    }
    return t.passed();
  };
  std::size_t good = 0;
  std::size_t bad = max_sensors() + 1;
  for (std::size_t n = 1; n <= max_sensors(); n *= 2) {
    if (!attempt(n)) {
      bad = n;
      break;
    }
    good = n;
  }
  if (good == 0) return s;
  if (bad > max_sensors() && good < max_sensors() && attempt(max_sensors())) good = max_sensors();
  while (bad - good > 1 && good < max_sensors()) {
    const std::size_t mid = good + (bad - good) / 2;
    if (attempt(mid))
      good = mid;
    else
      bad = mid;
  }
  // The answer must hold twice; otherwise the next smaller N that passed
  // is tried again.
  for (std::size_t n = good; n >= 1; --n) {
    if (passed[n] != true) continue;
    Trial again = run_trial(n);
    ++s.trials;
    std::fprintf(stderr, "  again %s: %s\n", again.verdict(), again.describe().c_str());
    if (again.passed()) {
      s.best = std::move(again);
      return s;
    }
    s.first_failure = std::move(again);
  }
  s.best.reset();
  return s;
}

void report(benchmark::State &state, const Trial &t) {
  state.SetItemsProcessed(static_cast<std::int64_t>(t.received));
  state.counters["sensors"] = static_cast<double>(t.sensors);
  state.counters["user_cores_per_sensor"] = t.user_per_sensor();
  state.counters["system_cores_per_sensor"] = t.system_per_sensor();
  state.counters["sender_cores_per_sensor"] = t.sender_per_sensor();
  state.counters["others_cores"] = t.others_cores;
}

void ManySensors_baseline(benchmark::State &state) {
  Trial t;
  for (auto _ : state) {
    t = run_trial(1);
    state.SetIterationTime(t.send.seconds > 0 ? t.send.seconds : 1.0);
  }
  std::fprintf(stderr, "  one sensor: %s\n", t.describe().c_str());
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  report(state, t);
  state.SetLabel(t.passed()      ? "loss-free"
                 : t.loss_free() ? "the sender could not feed one sensor at real time"
                                 : "LOST DATA with one sensor");
}

void ManySensors_largest_loss_free(benchmark::State &state) {
  Search s;
  for (auto _ : state) {
    s = find_largest();
    state.SetIterationTime(s.best ? s.best->send.seconds : 1.0);
  }
  if (!s.best) {
    state.SkipWithError(s.first_failure ? s.first_failure->describe().c_str() : "no trial passed");
    return;
  }
  report(state, *s.best);
  std::string label = fmt::format("{} sensors loss-free on {} cores ({} trials)", s.best->sensors,
                                  std::thread::hardware_concurrency(), s.trials);
  if (s.first_failure) {
    label += s.first_failure->loss_free()
                 ? fmt::format("; the sender could not feed {} at real time (sender-bound)",
                               s.first_failure->sensors)
                 : fmt::format("; {} lost data", s.first_failure->sensors);
  }
  if (s.best->sensors >= max_sensors()) label += " (the search's ceiling)";
  state.SetLabel(label);
  std::fprintf(stderr, "  largest loss-free: %s\n", label.c_str());
}

} // namespace

BENCHMARK(ManySensors_baseline)
    ->Name("ManySensors/baseline")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(ManySensors_largest_loss_free)
    ->Name("ManySensors/largest_loss_free")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
