#pragma once
// What the benchmark programs share: settings from the environment, the
// sensor's real-time rate, CPU accounting from /proc, and the data path's
// configuration over loopback.

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "kestin_sim/stream.hpp"

namespace bench_support {

// A positive number of seconds from the environment, or `fallback`.
inline double env_seconds(const char *name, double fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && value > 0 ? value : fallback;
}

// The sensor's datagram rate at its boot configuration: one datagram per
// ramp (the heartbeat carries ramp 0).
struct RealTime {
  double datagram_rate = 0;
  double fps = 0;
};

inline const RealTime &real_time() {
  static const RealTime rt = [] {
    const kestin_sim::FramePlan plan = kestin_sim::FramePlan::make(kestin_sim::SimConfig{}.sensor.boot);
    const double fps = 1e9 / static_cast<double>(plan.period_ns);
    return RealTime{static_cast<double>(plan.peaks_per_frame) * fps, fps};
  }();
  return rt;
}

// --- CPU use -----------------------------------------------------------------

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls `visit(task directory)` for each live thread of this process whose
// name starts with `prefix`.
template <class F>
void for_each_named_thread(std::string_view prefix, F &&visit) {
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) visit(task.path());
  }
}

// User and system CPU time of one thread, from fields 14 and 15 of its
// stat file (kernel ticks, 10 ms resolution). System time is what the
// thread spent in the kernel, mostly in socket calls.
struct ThreadTimes {
  double user = 0;
  double system = 0;
};

inline ThreadTimes thread_times(const std::filesystem::path &task) {
  ThreadTimes times;
  std::ifstream stat(task / "stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return times;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) times.user = static_cast<double>(std::stoull(field)) * tick;
    if (i == 15) times.system = static_cast<double>(std::stoull(field)) * tick;
  }
  return times;
}

// User and system CPU time of the threads whose name starts with `prefix`.
inline ThreadTimes named_threads_times(std::string_view prefix) {
  ThreadTimes total;
  for_each_named_thread(prefix, [&](const std::filesystem::path &task) {
    const ThreadTimes t = thread_times(task);
    total.user += t.user;
    total.system += t.system;
  });
  return total;
}

// CPU time of the threads whose name starts with `prefix`: from the
// scheduler's nanosecond count where the kernel keeps one, else from ticks.
inline double named_threads_cpu_seconds(std::string_view prefix) {
  double total = 0;
  for_each_named_thread(prefix, [&](const std::filesystem::path &task) {
    std::ifstream schedstat(task / "schedstat");
    unsigned long long ns = 0;
    if (schedstat >> ns) {
      total += static_cast<double>(ns) * 1e-9;
    } else {
      const ThreadTimes t = thread_times(task);
      total += t.user + t.system;
    }
  });
  return total;
}

inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Busy and total jiffies of the whole machine, and how many CPUs it has.
struct MachineTicks {
  unsigned long long busy = 0;
  unsigned long long total = 0;
  int cpus = 0;
};

inline MachineTicks machine_ticks() {
  MachineTicks m;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (!line.starts_with("cpu")) break;
    if (line.starts_with("cpu ")) {
      std::istringstream fields(line.substr(4));
      unsigned long long value = 0;
      for (int i = 0; fields >> value; ++i) {
        if (i >= 8) break; // guest time is already in user time
        m.total += value;
        if (i != 3 && i != 4) m.busy += value; // idle, iowait
      }
    } else {
      ++m.cpus;
    }
  }
  return m;
}

// The data path on loopback: the stream socket bound to an ephemeral port of
// 127.0.0.1, everything else at its defaults.
inline kestin_pipeline::DataPathConfig data_path_config() {
  kestin_pipeline::DataPathConfig config;
  config.receiver.multicast =
      udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.90", "127.0.0.1");
  config.pipeline.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  return config;
}
// Datagrams a data path's receiver took off its socket. The sequence check
// counts every datagram after the first of its kind.
inline std::uint64_t datagrams_taken_in(const kestin_receiver::KestinReceiverDropsReport &d) {
  return d.dsp_received + d.dsp_duplicates + (d.dsp_received > 0 ? 1 : 0) + d.heartbeat_received +
         d.heartbeat_duplicates + (d.heartbeat_received > 0 ? 1 : 0);
}

} // namespace bench_support
