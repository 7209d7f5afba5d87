/*
 * Test scaffolding that runs a real sync loop against a simulated sensor and records two times for
 * each heartbeat and peaks message: the time the message carries and the host time it arrived.
 * SyncRig::start wires the parts in dependency order, because each part needs a port or handle
 * from the one before, and the destructor takes them down again. TimingRelay's thread passes every
 * datagram on unchanged and notes arrivals under a mutex, so tests may read heartbeats() and
 * ramps() while traffic flows. Tests poll the shared sync state with wait_for_state and summarise
 * offsets with percentile.
 */
#pragma once
// The time-sync task as a primary client runs it, composed from the parts
// that exist: the simulator, a data path whose pipeline signals every
// heartbeat, and the register I/O actor, all over loopback. Between the
// simulator and the data path sits a relay that notes when each heartbeat
// reached the host, so that message timestamps can be compared with the host
// clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_register_io/actor.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "kestin_time_sync/sync_loop.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_time_sync::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A message's timestamp and the host wall clock when it arrived.
struct Arrival {
  // Unix nanoseconds taken from the message's own stamp, while host_ns is host_now_ns() read when
  // the receive returned.
  std::int64_t message_ns = 0;
  std::int64_t host_ns = 0;
};

inline std::int64_t unix_ns(const kestin_interface_contract::Timestamp &stamp) {
  // Whole seconds scaled to nanoseconds plus the sub-second part, so 12 s and 500 ns gives
  // 12'000'000'500.
  return stamp.seconds() * 1'000'000'000 + stamp.nanoseconds();
}

// Forwards datagrams from its own loopback port to `to_port` and notes arrivals on the way, on a
// thread that runs from construction until destruction.
class TimingRelay {
public:
  explicit TimingRelay(std::uint16_t to_port) {
    // The large receive buffer gives bursts room to queue while the thread is busy noting and
    // forwarding the previous batch.
    kestin_sim::test::enlarge_receive_buffer(in_.fd(), 64 * 1024 * 1024);
    // The timeout bounds each blocking receive, so run() sees stop_ within about 20 ms and the
    // destructor's join can return.
    in_.set_receive_timeout(20ms);
    to_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), to_port);
    // The thread starts only after the sockets and destination are set, because run() uses them at
    // once.
    thread_ = std::thread([this] { run(); });
  }
  // stop_ must be set before join: run() leaves its loop only when a receive returns and finds the
  // flag set.
  ~TimingRelay() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return in_.port(); }
  // Heartbeats: their timestamp is the frame's.
  [[nodiscard]] std::vector<Arrival> heartbeats() const {
    std::lock_guard lock(mutex_);
    return heartbeats_;
  }
  [[nodiscard]] std::vector<Arrival> ramps() const {
    std::lock_guard lock(mutex_);
    return ramps_;
  }

private:
  void run() {
    kestin_sim::test::ReceiveBatch batch;
    while (!stop_) {
      const int n = batch.receive(in_.fd());
      // One host time per batch, so every datagram received together gets the same arrival time.
      const auto host_ns = static_cast<std::int64_t>(host_now_ns());
      for (int i = 0; i < n; ++i) {
        const auto d = batch.datagram(i);
        // Noting before sending records a heartbeat's arrival before the data path can act on it.
        note(d, host_ns);
        // Every datagram is forwarded, including ones that fail to parse or are neither heartbeats
        // nor peaks.
        out_.send_to(d, to_);
      }
    }
  }
  // Unparsable datagrams are not recorded; heartbeats are timed by their embedded peaks stamp, and
  // plain peaks messages go to ramps_.
  void note(std::span<const std::uint8_t> datagram, std::int64_t host_ns) {
    auto packet = kestin_interface_contract::KestinUdpPacket::parse(datagram);
    if (!packet) return;
    std::lock_guard lock(mutex_);
    if (const auto *heartbeat = std::get_if<kestin_interface_contract::HeartbeatMessage>(&packet->payload)) {
      heartbeats_.push_back({.message_ns = unix_ns(heartbeat->embedded_peaks.timestamp), .host_ns = host_ns});
    } else if (const auto *peaks = std::get_if<kestin_interface_contract::PeaksMessage>(&packet->payload)) {
      ramps_.push_back({.message_ns = unix_ns(peaks->timestamp), .host_ns = host_ns});
    }
  }

  kestin_sim::test::LoopbackSocket in_;
  kestin_sim::test::LoopbackSocket out_;
  asio::ip::udp::endpoint to_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Arrival> heartbeats_;
  std::vector<Arrival> ramps_;
  std::thread thread_;
};

struct RigOptions {
  kestin_interface_contract::SdlState boot_state = kestin_interface_contract::SdlState::PointCloud;
  // The default of 20 means 10 frames per second.
  std::uint8_t frame_rate_code = 20; // fps x 2
  double stream_speed = 1.0;
  // 50 ppm makes the sensor clock gain 50 µs per second of host time.
  double drift_ppm = 50;
  // The sensor clock starts 3 s away from the true time.
  std::int64_t clock_start_error_ns = 3'000'000'000;
  std::chrono::milliseconds liveness_period{100};
};

class SyncRig {
public:
  // The order follows the dependencies: the data path's port for the relay, the relay's port for
  // the simulator, the simulator's register port for the actor, and the actor handle plus the
  // heartbeat notify for the sync loop. A failing ASSERT returns from start early and leaves the
  // later members empty.
  void start(const RigOptions &options) {
    kestin_pipeline::DataPathConfig config;
    config.receiver.multicast =
        udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.93", "127.0.0.1");
    config.pipeline.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
    auto started = kestin_pipeline::DataPath::start(config, runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    path_ = std::move(*started);
    relay_ = std::make_unique<TimingRelay>(path_->data_endpoint()->port());

    auto sim_config = kestin_sim::test::loopback_config(relay_->port());
    sim_config.sensor.boot.state = options.boot_state;
    sim_config.sensor.boot.frame_rate_code = options.frame_rate_code;
    sim_config.sensor.clock_drift_ppm = options.drift_ppm;
    sim_config.sensor.clock_start_error_ns = options.clock_start_error_ns;
    sim_config.pacing.speed = options.stream_speed;
    sim_config.liveness_period = options.liveness_period;
    sim_config.truth_frames = 0;
    sim_ = kestin_sim::test::start_or_fail(sim_config);
    ASSERT_NE(sim_, nullptr);

    actor_ = kestin_register_io::spawn_on(runtime_.executor(), "127.0.0.1:0",
                                          fmt::format("127.0.0.1:{}", sim_->register_endpoint().port()));
    task_ = spawn_sync_loop(runtime_.executor(), {.handle = actor_.handle,
                                                  .frame_notify = path_->shared().heartbeat_notify,
                                                  .state = state_,
                                                  .settings = {}});
  }

  // The sync loop is aborted first so it stops using the actor and state. Then the simulator stops
  // sending, the relay joins its thread, and the data path stops last. The join waits at most 5 s
  // and its result is ignored.
  ~SyncRig() {
    task_.abort();
    (void)task_.join_for(5s);
    if (sim_) sim_->stop();
    relay_.reset();
    if (path_) (void)path_->stop();
  }

  // Polls the published state until `done` holds or the time is up.
  template <class Predicate>
  std::optional<std::chrono::steady_clock::duration> wait_for_state(Predicate done,
                                                                    std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < limit) {
      // The elapsed time is returned as soon as `done` holds, so it is accurate only to about the
      // 5 ms poll interval.
      if (done(state_->read())) return std::chrono::steady_clock::now() - started;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Declared first, so it is destroyed after every member that runs on it.
  ostrel_runtime::Runtime runtime_{2};
  std::unique_ptr<kestin_pipeline::DataPath> path_;
  std::unique_ptr<TimingRelay> relay_;
  std::unique_ptr<kestin_sim::Simulator> sim_;
  kestin_register_io::Actor actor_;
  std::shared_ptr<ostrel_types::SharedTimeSyncState> state_ =
      std::make_shared<ostrel_types::SharedTimeSyncState>();
  ostrel_runtime::Task task_;
};

// The value below which `share` of the values lie (nearest rank).
inline double percentile(std::vector<double> values, double share) {
  // Empty input gives NaN instead of indexing an empty vector.
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // With 10 values and share 0.9, the rank is ceil(9) = 9 and the result is values[8], the ninth
  // smallest. Share 0 gives rank 0, which is clamped to 1 and yields the minimum.
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

} // namespace kestin_time_sync::test
