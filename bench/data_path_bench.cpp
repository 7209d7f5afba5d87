// The whole data path over loopback: the simulator streams the default scene
// to a kestin_pipeline::DataPath, and the benchmark's main thread takes the
// frames from a subscription the way an application does.
//
//   DataPath_soak/realtime   the sensor's own rate (10 fps) for
//                            OSTREL_BENCH_SOAK_S seconds (default 60). Every
//                            drop counter should end at zero.
//   LossFree/baseline        the highest rate a bare recvmmsg loop takes
//                            without losing a datagram, against the same
//                            simulator and the same socket set-up.
//   LossFree/data_path       the same for the data path; report.py prints it
//                            as a multiple of the baseline.
//   DataPath_soak/realtime_cpu_hog
//                            the same while two other processes spin at
//                            normal priority, one per core: the data path's
//                            threads get a core only when the scheduler
//                            turns to them, so the queue in front of the
//                            pipeline has to cover the waits.
//   LossFree/data_path_deep_queue
//                            the data path with a far deeper queue between
//                            receiver and pipeline: where it beats the
//                            default, the default lost to the queue's depth
//                            (a pipeline that fell behind for a while), not
//                            to the pipeline's speed.
//
// Rates are datagrams per second. "realtime_ratio" divides one by the
// sensor's real-time datagram rate, worked out in the same run from the
// simulator's frame plan. "receive_cpu_vs_baseline_ratio" is the receive
// side's CPU time per datagram over the bare loop's: it still compares the
// two when the sender, not the receiver, set the rate.
//
// The search for the highest loss-free rate
// -----------------------------------------
// A trial streams for OSTREL_BENCH_TRIAL_S seconds (default 4), stops the
// simulator, lets the receiver drain, and is loss-free when every datagram
// the simulator handed to its socket was taken off the receiving socket, no
// sequence number was skipped, the kernel discarded nothing (SO_RXQ_OVFL),
// and for the data path nothing was dropped for backpressure and the
// subscription lost no frame.
//
// The first trial sends flat out (PacingMode::MaxRate): if the receiver keeps
// up, the simulator's sender is the limit and that rate is the answer. The
// simulator synthesizes every ramp as it goes, so flat out it fills one core;
// the machine this runs on may have only two, shared by sender, receiver and
// pipeline, so the CPU each side used is reported with every trial. Otherwise
// the search bisects the real-time pacing speed (real time at speed s, bursts
// of one 32-ramp column) between a speed that passed and one that failed,
// starting from real time and the flat-out rate, until the two are a tenth
// of the real-time rate apart (or ten trials were run). The fastest speed
// that passed must pass once more; when it does not, the next slower one
// that passed is repeated, up to three times, and a result that never passed
// twice is labelled unconfirmed. Paced trials keep the sensor's traffic
// shape; flat out there are no gaps between bursts.
// A paced trial that passes but could not reach its speed also means the
// sender was the limit. A trial that loses while other processes take more
// than a quarter of a core is run once more, and a result measured on a busy
// machine says so in its label.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "kestin_sim/stream.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "udp_base/udp_receiver.hpp"

namespace {

using bench_support::data_path_config;
using bench_support::env_seconds;
using bench_support::machine_ticks;
using bench_support::MachineTicks;
using bench_support::named_threads_cpu_seconds;
using bench_support::process_cpu_seconds;
using bench_support::real_time;
using bench_support::thread_cpu_seconds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestin_interface_contract::Opcode;
using ostrel_support::Result;

double soak_seconds() { return env_seconds("OSTREL_BENCH_SOAK_S", 60); }
double trial_seconds() { return env_seconds("OSTREL_BENCH_TRIAL_S", 4); }

// Shares of one core, over one trial.
struct Loads {
  double sender = 0;  // the simulator's stream thread
  double receive = 0; // runtime workers (receiver + pipeline), or the bare loop
  double app = 0;     // the main thread taking frames
  double process = 0; // this whole process
  double machine = 0; // every process on the machine
  int cpus = 0;
  [[nodiscard]] double others() const { return std::max(0.0, machine - process); }
};

class CpuWindow {
public:
  explicit CpuWindow(std::string receive_threads) : receive_threads_(std::move(receive_threads)) {
    start_ = Clock::now();
    receive_ = named_threads_cpu_seconds(receive_threads_);
    app_ = thread_cpu_seconds();
    process_ = process_cpu_seconds();
    machine_ = machine_ticks();
  }

  // The sender's load comes from the simulator, whose thread is gone by now.
  [[nodiscard]] Loads finish(double sender_load) const {
    const double wall = std::chrono::duration<double>(Clock::now() - start_).count();
    const MachineTicks machine = machine_ticks();
    Loads l;
    l.sender = sender_load;
    l.receive = (named_threads_cpu_seconds(receive_threads_) - receive_) / wall;
    l.app = (thread_cpu_seconds() - app_) / wall;
    l.process = (process_cpu_seconds() - process_) / wall;
    l.cpus = machine.cpus;
    const auto total = machine.total - machine_.total;
    if (total > 0)
      l.machine =
          static_cast<double>(machine.busy - machine_.busy) / static_cast<double>(total) * machine.cpus;
    return l;
  }

private:
  std::string receive_threads_;
  Clock::time_point start_;
  double receive_ = 0;
  double app_ = 0;
  double process_ = 0;
  MachineTicks machine_;
};

// --- Receivers -----------------------------------------------------------------

struct SinkCounts {
  std::uint64_t received = 0;      // datagrams taken off the socket
  std::uint64_t peaks_skipped = 0; // sequence numbers skipped
  std::uint64_t heartbeats_skipped = 0;
  std::uint64_t kernel_dropped = 0;       // SO_RXQ_OVFL
  std::uint64_t backpressure_dropped = 0; // data path: messages the pipeline's queue refused
  std::uint64_t frames = 0;               // data path: frames the application took
  std::uint64_t frames_dropped = 0;       // data path: frames the subscription dropped
  std::uint64_t points = 0;               // data path: points in the frames taken

  [[nodiscard]] std::uint64_t skipped() const { return peaks_skipped + heartbeats_skipped; }
};

// Where the simulator streams to.
class Sink {
public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual std::uint16_t port() const = 0;
  // The application's side until `until`.
  virtual void consume(Clock::time_point until) = 0;
  [[nodiscard]] virtual SinkCounts counts() const = 0;
  // Threads whose CPU counts as the receive side.
  [[nodiscard]] virtual std::string receive_threads() const = 0;
};

using SinkFactory = std::function<Result<std::unique_ptr<Sink>>()>;

class DataPathSink final : public Sink {
public:
  static Result<std::unique_ptr<Sink>>
  open(ostrel_runtime::Runtime &runtime, const kestin_pipeline::DataPathConfig &config = data_path_config()) {
    auto started = kestin_pipeline::DataPath::start(config, runtime);
    if (!started) return std::unexpected(std::move(started.error()));
    auto subscription = (*started)->subscribe_buffered(kSubscriberFrames);
    if (!subscription) return std::unexpected(std::move(subscription.error()));
    return std::unique_ptr<Sink>(new DataPathSink(std::move(*started), std::move(*subscription)));
  }
  ~DataPathSink() override { (void)path_->stop(); }

  std::uint16_t port() const override { return path_->data_endpoint()->port(); }

  void consume(Clock::time_point until) override {
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (auto frame = subscription_.recv_for(std::min<std::chrono::milliseconds>(wait, 50ms)))
        points_ += frame->n_points();
    }
  }

  SinkCounts counts() const override {
    const auto d = path_->receiver_drops();
    SinkCounts c;
    c.received = bench_support::datagrams_taken_in(d);
    c.peaks_skipped = d.dsp_dropped;
    c.heartbeats_skipped = d.heartbeat_dropped;
    c.kernel_dropped = d.kernel_dropped;
    c.backpressure_dropped = d.backpressure_dropped;
    c.frames = subscription_.frames_received();
    c.frames_dropped = subscription_.frames_dropped();
    c.points = points_;
    return c;
  }

  std::string receive_threads() const override { return "ostrel-worker"; }

private:
  static constexpr std::size_t kSubscriberFrames = 16;

  DataPathSink(std::unique_ptr<kestin_pipeline::DataPath> path,
               kestin_pipeline::FrameSubscription subscription)
      : path_(std::move(path)), subscription_(std::move(subscription)) {}

  std::unique_ptr<kestin_pipeline::DataPath> path_;
  kestin_pipeline::FrameSubscription subscription_;
  std::uint64_t points_ = 0;
};

// The least a receiver can do: one thread in recvmmsg, checking sequence
// numbers and the kernel's drop counter and nothing else. The socket is the
// data path's own (same configuration, so the same receive buffer request);
// datagram buffers and batch size match its receiver too.
class BareLoop final : public Sink {
public:
  static Result<std::unique_ptr<Sink>> open() {
    const kestin_receiver::ReceiverConfig config = data_path_config().receiver;
    auto receiver = udp_base::UdpReceiver::create(config.multicast);
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    const int fd = receiver->native_handle();
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Wakes the loop now and then to look at the stop flag.
    timeval timeout{0, 20'000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto endpoint = receiver->local_endpoint();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    return std::unique_ptr<Sink>(
        new BareLoop(std::move(*receiver), endpoint->port(), config.recv_buffer_size));
  }

  ~BareLoop() override {
    stop_.store(true);
    thread_.join();
  }

  std::uint16_t port() const override { return port_; }
  void consume(Clock::time_point until) override { std::this_thread::sleep_until(until); }

  SinkCounts counts() const override {
    SinkCounts c;
    c.received = received_.load(std::memory_order_relaxed);
    c.peaks_skipped = peaks_skipped_.load(std::memory_order_relaxed);
    c.heartbeats_skipped = heartbeats_skipped_.load(std::memory_order_relaxed);
    c.kernel_dropped = kernel_dropped_.load(std::memory_order_relaxed);
    return c;
  }

  std::string receive_threads() const override { return "bare-recv"; }

private:
  static constexpr unsigned kBatch = 64;

  BareLoop(udp_base::UdpReceiver receiver, std::uint16_t port, std::size_t datagram_size)
      : receiver_(std::move(receiver)), port_(port), datagram_size_(datagram_size) {
    thread_ = std::thread([this] { run(); });
  }

  struct Sequence {
    bool seen = false;
    std::uint16_t last = 0;
    std::uint64_t skipped = 0;
    void observe(std::uint16_t seq) {
      if (seen && seq != last && seq != static_cast<std::uint16_t>(last + 1))
        skipped += static_cast<std::uint16_t>(seq - last - 1);
      seen = true;
      last = seq;
    }
  };

  void run() {
    pthread_setname_np(pthread_self(), "bare-recv");
    const int fd = receiver_.native_handle();
    std::vector<std::uint8_t> buffers(kBatch * datagram_size_);
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> headers{};
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint32_t))>, kBatch> control{};
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * datagram_size_, datagram_size_};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_control = control[i].data();
    }
    Sequence peaks;
    Sequence heartbeats;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (unsigned i = 0; i < kBatch; ++i) headers[i].msg_hdr.msg_controllen = control[i].size();
      const int n = ::recvmmsg(fd, headers.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue; // timed out or interrupted: look at the flag
      for (int i = 0; i < n; ++i) {
        const msghdr &h = headers[static_cast<std::size_t>(i)].msg_hdr;
        for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(&h)); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr *>(&h), c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t overflows = 0;
            std::memcpy(&overflows, CMSG_DATA(c), sizeof overflows);
            kernel_dropped_.store(overflows, std::memory_order_relaxed);
          }
        }
        // Header: opcode, then the kind's sequence number (little-endian).
        if (headers[static_cast<std::size_t>(i)].msg_len < 3) continue;
        const std::uint8_t *d = buffers.data() + static_cast<std::size_t>(i) * datagram_size_;
        const auto seq = static_cast<std::uint16_t>(d[1] | (d[2] << 8));
        if (d[0] == std::to_underlying(Opcode::Peaks))
          peaks.observe(seq);
        else if (d[0] == std::to_underlying(Opcode::Heartbeat))
          heartbeats.observe(seq);
      }
      received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      peaks_skipped_.store(peaks.skipped, std::memory_order_relaxed);
      heartbeats_skipped_.store(heartbeats.skipped, std::memory_order_relaxed);
    }
  }

  udp_base::UdpReceiver receiver_;
  std::uint16_t port_;
  std::size_t datagram_size_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> peaks_skipped_{0};
  std::atomic<std::uint64_t> heartbeats_skipped_{0};
  std::atomic<std::uint64_t> kernel_dropped_{0};
  std::thread thread_;
};

// --- Trials --------------------------------------------------------------------

struct Trial {
  double speed = 0; // real-time pacing speed; 0 for flat out
  kestin_sim::SimCounters sim;
  SinkCounts sink;
  Loads cpu;
  std::string error;

  [[nodiscard]] double rate() const { return sim.datagram_rate(); }
  [[nodiscard]] double realtime_ratio() const { return rate() / real_time().datagram_rate; }
  [[nodiscard]] std::uint64_t lost() const {
    return sim.sent.datagrams > sink.received ? sim.sent.datagrams - sink.received : 0;
  }
  [[nodiscard]] bool loss_free() const {
    return error.empty() && sim.sent.datagrams > 0 && sim.sent.errors == 0 &&
           sink.received == sim.sent.datagrams && sink.skipped() == 0 && sink.kernel_dropped == 0 &&
           sink.backpressure_dropped == 0 && sink.frames_dropped == 0;
  }
  // A paced trial that fell short of its speed: the sender was the limit.
  [[nodiscard]] bool sender_short() const { return speed > 0 && realtime_ratio() < 0.97 * speed; }
};

// "loss-free", or what was lost where.
std::string loss_text(const Trial &t) {
  if (t.loss_free()) return "loss-free";
  std::string text = "LOSS:";
  auto add = [&](std::uint64_t n, std::string_view what) {
    if (n > 0) text += fmt::format(" {} {}", n, what);
  };
  add(t.lost(), "datagrams never read");
  add(t.sink.skipped(), "sequence numbers skipped");
  add(t.sink.kernel_dropped, "dropped by the kernel");
  add(t.sink.backpressure_dropped, "messages dropped for backpressure");
  add(t.sink.frames_dropped, "frames dropped by the subscription");
  add(t.sim.sent.errors, "send errors");
  return text;
}

std::string describe(std::string_view who, const Trial &t) {
  if (!t.error.empty()) return fmt::format("  {:<9} {}", who, t.error);
  const std::string pacing = t.speed > 0 ? fmt::format("{:.2f}x", t.speed) : std::string("flat out");
  std::string text =
      fmt::format("  {:<9} {:>8}: sent {} at {:.0f}/s ({:.2f}x real time{}), lost {} (skipped {}, kernel {}, "
                  "backpressure {}",
                  who, pacing, t.sim.sent.datagrams, t.rate(), t.realtime_ratio(),
                  t.sender_short() ? ", sender short" : "", t.lost(), t.sink.skipped(), t.sink.kernel_dropped,
                  t.sink.backpressure_dropped);
  if (t.sink.frames > 0 || t.sink.frames_dropped > 0)
    text += fmt::format(", frames {}/{} dropped {}", t.sink.frames, t.sim.frames, t.sink.frames_dropped);
  text += fmt::format(") {}", t.loss_free() ? "loss-free" : "LOSS");
  text +=
      fmt::format(" | cores: sender {:.2f}, receive {:.2f} ({:.2f} us/datagram), app {:.2f}; this process "
                  "{:.2f}, others {:.2f} of {}",
                  t.cpu.sender, t.cpu.receive, t.cpu.receive / t.rate() * 1e6, t.cpu.app, t.cpu.process,
                  t.cpu.others(), t.cpu.cpus);
  return text;
}

struct TrialPlan {
  kestin_sim::PacingConfig pacing;
  double seconds = 3;
  // Real time: stream this many whole frames instead (0: stop after `seconds`).
  std::uint64_t frames = 0;
};

Trial run_trial(const SinkFactory &make, const TrialPlan &plan) {
  Trial t;
  t.speed = plan.pacing.mode == kestin_sim::PacingMode::RealTime ? plan.pacing.speed : 0;
  auto sink = make();
  if (!sink) {
    t.error = "cannot start the receiver: " + sink.error().chain();
    return t;
  }
  kestin_sim::SimConfig config;
  config.register_bind = "127.0.0.1:0";
  config.data_bind = "127.0.0.1:0";
  config.data_dest = fmt::format("127.0.0.1:{}", (*sink)->port());
  config.pacing = plan.pacing;
  config.truth_frames = 0; // a sensor has no ground truth to keep
  config.max_frames = plan.frames;

  const CpuWindow cpu((*sink)->receive_threads());
  auto sim = kestin_sim::Simulator::start(config);
  if (!sim) {
    t.error = "cannot start the simulator: " + sim.error().chain();
    return t;
  }
  const auto started = Clock::now();
  if (plan.frames > 0) {
    // Whole frames; a sender that cannot keep the pace gets half as long again.
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(plan.seconds * 1.5 + 2));
    while (!(*sim)->status().finished && Clock::now() < deadline) (*sink)->consume(Clock::now() + 100ms);
  } else {
    (*sink)->consume(
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds)));
  }
  (*sim)->stop();
  t.sim = (*sim)->counters();

  // Drain: the receiver has the rest once its count has stood still for
  // 150 ms.
  const auto drain_deadline = Clock::now() + 3s;
  std::uint64_t last = (*sink)->counts().received;
  for (int quiet = 0; quiet < 3 && Clock::now() < drain_deadline;) {
    (*sink)->consume(Clock::now() + 50ms);
    const std::uint64_t received = (*sink)->counts().received;
    quiet = received == last ? quiet + 1 : 0;
    last = received;
  }
  t.sink = (*sink)->counts();
  t.cpu = cpu.finish(t.sim.stream_load());
  return t;
}

// What every result depends on, printed once.
void print_setup() {
  static const bool printed = [] {
    int granted = 0;
    if (auto socket = udp_base::UdpReceiver::create(data_path_config().receiver.multicast)) {
      socklen_t size = sizeof granted;
      (void)::getsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &size);
    }
    std::fprintf(stderr,
                 "real time: %.0f datagrams/s (%.0f fps); receive buffer: %d bytes as the kernel reports it "
                 "(%d requested); trials of %.0f s, soak of %.0f s\n",
                 real_time().datagram_rate, real_time().fps, granted, udp_base::kMulticastReceiveBuffer,
                 trial_seconds(), soak_seconds());
    return true;
  }();
  (void)printed;
}

// --- The search ------------------------------------------------------------------

// Other processes using more than this many cores during a trial make its
// result doubtful: the sender, receiver and pipeline share a small machine.
constexpr double kBusyMachine = 0.25;

struct SearchResult {
  Trial best;             // the fastest loss-free trial
  Trial flat_out;         // the first trial: the sender's ceiling
  bool found = false;     // some rate was loss-free
  bool confirmed = false; // ... and passed again when repeated
  bool sender_bound = false;
  int trials = 0;
  double max_others = 0; // the most other processes used in a trial, in cores
};

SearchResult find_loss_free_rate(const SinkFactory &make, std::string_view who) {
  constexpr double kResolution = 0.1; // of the real-time rate
  constexpr int kBisectionTrials = 10;
  constexpr int kConfirmations = 3;
  const double seconds = trial_seconds();
  SearchResult result;
  auto trial = [&](double speed) {
    TrialPlan plan;
    plan.seconds = seconds;
    if (speed > 0) {
      plan.pacing = {kestin_sim::PacingMode::RealTime, speed};
    } else {
      plan.pacing = {kestin_sim::PacingMode::MaxRate, 1.0};
    }
    Trial t = run_trial(make, plan);
    ++result.trials;
    std::fprintf(stderr, "%s\n", describe(who, t).c_str());
    if (!t.loss_free() && t.error.empty() && t.cpu.others() > kBusyMachine) {
      // Lost while other work took the cores: once more before believing it.
      t = run_trial(make, plan);
      ++result.trials;
      std::fprintf(stderr, "%s (again: the machine was busy)\n", describe(who, t).c_str());
    }
    result.max_others = std::max(result.max_others, t.cpu.others());
    return t;
  };
  auto settle = [&](const Trial &best, bool confirmed) {
    result.best = best;
    result.found = true;
    result.confirmed = confirmed;
    result.sender_bound = best.speed == 0 || best.sender_short();
    return result;
  };

  result.flat_out = trial(0);
  if (!result.flat_out.error.empty()) return result;
  if (result.flat_out.loss_free()) return settle(result.flat_out, true);

  // Bisect the pacing speed between one that passed and one that failed (or
  // the flat-out rate), starting from real time.
  std::vector<Trial> passed; // slowest first
  double hi = result.flat_out.realtime_ratio();
  for (double speed = std::min(1.0, 0.9 * hi); speed >= kResolution; speed /= 2) {
    Trial t = trial(speed);
    if (t.loss_free()) {
      passed.push_back(t);
      break;
    }
    hi = speed;
  }
  if (passed.empty()) return result;
  while (!passed.back().sender_short() && hi - passed.back().speed > kResolution &&
         result.trials < kBisectionTrials) {
    const double speed = (passed.back().speed + hi) / 2;
    Trial t = trial(speed);
    if (t.loss_free()) {
      passed.push_back(t);
    } else {
      hi = speed;
    }
  }
  // One pass can be luck: the fastest speed that passed must pass again;
  // when it does not, the next slower one that passed gets its chance.
  int attempts = 0;
  for (auto it = passed.rbegin(); it != passed.rend() && attempts < kConfirmations; ++it, ++attempts) {
    Trial t = trial(it->speed);
    if (t.loss_free()) return settle(t.rate() < it->rate() ? t : *it, true);
  }
  return settle(passed.back(), false);
}

// The bare loop's result, for the data path's comparison (same run).
std::optional<SearchResult> g_baseline;

std::string verdict(const SearchResult &r) {
  if (!r.found) return "no loss-free rate found";
  std::string text =
      r.sender_bound ? "sender-bound: kept up with the simulator's sender at its ceiling" : "receiver-bound";
  if (!r.confirmed) text += "; UNCONFIRMED: no speed passed a second time";
  return text;
}

// Receive-side CPU per datagram: unlike a rate, it does not depend on whether
// the sender or the receiver was the limit.
double receive_us_per_datagram(const Trial &t) { return t.rate() > 0 ? t.cpu.receive / t.rate() * 1e6 : 0; }

void report_loads(benchmark::State &state, const Loads &cpu) {
  state.counters["sender_load"] = cpu.sender;
  state.counters["receive_load"] = cpu.receive;
  state.counters["app_load"] = cpu.app;
  state.counters["process_cores"] = cpu.process;
  state.counters["other_cores"] = cpu.others();
}

enum class Subject { BareLoop, DataPath, DataPathDeepQueue };

// Batches the deep-queue variant's pipeline queue holds: about 2 s of the
// stream at real time, against the default's 256 (130 ms). It tells the
// pipeline's throughput apart from the depth of the queue in front of it.
constexpr std::size_t kDeepQueue = 4096;

void LossFree(benchmark::State &state, Subject subject) {
  print_setup();
  ostrel_runtime::Runtime runtime{2};
  SinkFactory make;
  const char *who = "";
  switch (subject) {
  case Subject::BareLoop:
    make = [] { return BareLoop::open(); };
    who = "bare loop";
    break;
  case Subject::DataPath:
    make = [&] { return DataPathSink::open(runtime); };
    who = "data path";
    break;
  case Subject::DataPathDeepQueue:
    make = [&] {
      auto config = data_path_config();
      config.receiver.channel_capacity = kDeepQueue;
      return DataPathSink::open(runtime, config);
    };
    who = "deep queue";
    break;
  }
  SearchResult r;
  for (auto _ : state) {
    r = find_loss_free_rate(make, who);
    state.SetIterationTime(r.found ? r.best.sim.stream_seconds : 1.0);
  }
  if (!r.flat_out.error.empty()) {
    state.SkipWithError(r.flat_out.error.c_str());
    return;
  }
  if (r.found) state.SetItemsProcessed(static_cast<std::int64_t>(r.best.sink.received));
  state.counters["realtime_ratio"] = r.found ? r.best.realtime_ratio() : 0;
  state.counters["sender_ceiling_realtime_ratio"] = r.flat_out.realtime_ratio();
  state.counters["sender_bound"] = r.sender_bound ? 1 : 0;
  state.counters["trials"] = r.trials;
  state.counters["max_other_cores"] = r.max_others;
  const Trial &measured = r.found ? r.best : r.flat_out;
  report_loads(state, measured.cpu);
  state.counters["receive_us_per_datagram"] = receive_us_per_datagram(measured);

  std::string label = verdict(r);
  if (subject == Subject::BareLoop) {
    g_baseline = r;
  } else if (g_baseline && g_baseline->found) {
    const double baseline_us = receive_us_per_datagram(g_baseline->best);
    if (baseline_us > 0)
      state.counters["receive_cpu_vs_baseline_ratio"] = receive_us_per_datagram(measured) / baseline_us;
    if (g_baseline->sender_bound) {
      label += r.sender_bound ? "; so was the bare loop: the ratio to it compares the sender's ceilings "
                                "(the sender shares the cores with the receiver), not the receivers"
                              : "; the bare loop was sender-bound, so the ratio to it is an upper bound";
    }
  }
  if (r.max_others > kBusyMachine)
    label += fmt::format("; NOISY: other processes used up to {:.2f} cores during a trial", r.max_others);
  state.SetLabel(label);
  std::fprintf(stderr, "  %s: %.0f datagrams/s loss-free = %.2fx real time; %s\n", who,
               r.found ? r.best.rate() : 0.0, r.found ? r.best.realtime_ratio() : 0.0, label.c_str());
}

// Processes that keep every core busy at normal priority until destroyed.
class CpuHog {
public:
  explicit CpuHog(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Spins until killed; the empty asm keeps the loop from being
        // optimised away.
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  CpuHog(const CpuHog &) = delete;
  CpuHog &operator=(const CpuHog &) = delete;
  ~CpuHog() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  [[nodiscard]] std::size_t running() const { return pids_.size(); }

private:
  std::vector<pid_t> pids_;
};

void DataPath_soak(benchmark::State &state, bool cpu_hog) {
  print_setup();
  // Forked before this benchmark starts threads of its own.
  std::optional<CpuHog> hog;
  if (cpu_hog) {
    hog.emplace(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    std::fprintf(stderr, "  %zu CPU hog processes spinning at normal priority\n", hog->running());
  }
  ostrel_runtime::Runtime runtime{2};
  const double seconds = soak_seconds();
  Trial t;
  for (auto _ : state) {
    TrialPlan plan;
    plan.pacing = {kestin_sim::PacingMode::RealTime, 1.0};
    plan.seconds = seconds;
    plan.frames = static_cast<std::uint64_t>(std::llround(seconds * real_time().fps));
    t = run_trial([&] { return DataPathSink::open(runtime); }, plan);
    state.SetIterationTime(t.sim.stream_seconds > 0 ? t.sim.stream_seconds : 1.0);
  }
  std::fprintf(stderr, "%s\n", describe("soak", t).c_str());
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(t.sink.received));
  state.counters["realtime_ratio"] = t.realtime_ratio();
  state.counters["datagrams"] = static_cast<double>(t.sim.sent.datagrams);
  state.counters["lost"] = static_cast<double>(t.lost());
  state.counters["frames"] = static_cast<double>(t.sink.frames);
  state.counters["frames_sent"] = static_cast<double>(t.sim.frames);
  state.counters["points_per_frame"] =
      t.sink.frames > 0 ? static_cast<double>(t.sink.points) / static_cast<double>(t.sink.frames) : 0;
  state.counters["dsp_dropped"] = static_cast<double>(t.sink.peaks_skipped);
  state.counters["heartbeat_dropped"] = static_cast<double>(t.sink.heartbeats_skipped);
  state.counters["backpressure_dropped"] = static_cast<double>(t.sink.backpressure_dropped);
  state.counters["kernel_dropped"] = static_cast<double>(t.sink.kernel_dropped);
  state.counters["frames_dropped"] = static_cast<double>(t.sink.frames_dropped);
  state.counters["late_bursts"] = static_cast<double>(t.sim.late_bursts);
  report_loads(state, t.cpu);
  state.counters["receive_us_per_datagram"] = receive_us_per_datagram(t);
  std::string label = loss_text(t);
  if (cpu_hog)
    label += fmt::format("; with {} CPU hogs", hog->running());
  else if (t.cpu.others() > kBusyMachine / 2)
    label += fmt::format("; NOISY: other processes used {:.2f} cores on average", t.cpu.others());
  state.SetLabel(label);
}

} // namespace

BENCHMARK_CAPTURE(DataPath_soak, realtime, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(DataPath_soak, realtime_cpu_hog, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(LossFree, baseline, Subject::BareLoop)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(LossFree, data_path, Subject::DataPath)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(LossFree, data_path_deep_queue, Subject::DataPathDeepQueue)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
