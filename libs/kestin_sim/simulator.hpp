#pragma once
// A software Kestin sensor: the data stream, the register interface and the
// SDL state machine, in-process.
//
//   kestin_sim::SimConfig config;
//   config.register_bind = "127.0.0.1:0";          // any free port
//   config.data_dest = fmt::format("127.0.0.1:{}", my_port);
//   auto sim = kestin_sim::Simulator::start(config);
//   ... (*sim)->register_endpoint().port() ...
//   auto truth = (*sim)->ground_truth(frame_count);
//   (*sim)->stop();                                 // also on destruction
//
// The stream runs on a thread of its own; the register interface on a
// second thread with its own io_context. Every public member may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "kestin_sim/background_noise.hpp"
#include "kestin_sim/faults.hpp"
#include "kestin_sim/pacing.hpp"
#include "kestin_sim/peak_synth.hpp"
#include "kestin_sim/register_server.hpp"
#include "kestin_sim/scene.hpp"
#include "kestin_sim/sensor_model.hpp"
#include "kestin_sim/stream.hpp"
#include "ostrel_support/error.hpp"
#include "udp_base/socket.hpp"

namespace kestin_sim {

struct SimConfig {
  // Where the stream goes until a push-destination write says otherwise;
  // its port is also where such a write sends it.
  std::string data_dest = "127.0.0.1:5678";
  // The socket the stream leaves from.
  std::string data_bind = "0.0.0.0:0";
  std::string register_bind = "127.0.0.1:1234";
  // Outgoing interface for a multicast stream (empty: the kernel's choice).
  std::string multicast_interface;

  SensorModelConfig sensor;
  Scene scene = Scene::default_scene();
  SynthConfig synth;
  FaultConfig faults;
  PacingConfig pacing;
  std::uint64_t seed = 1;
  // What the channels report while the window is covered.
  BackgroundNoiseConfig background_noise;
  // Starts with the window covered (see Simulator::set_window_covered).
  bool window_covered = false;

  // Heartbeat period while not streaming, in stream time: real-time pacing
  // at a speed below 1 sends idle heartbeats that much less often.
  std::chrono::milliseconds liveness_period{100};
  // Ground truth is kept for this many recent frames (0: not collected).
  std::size_t truth_frames = 16;
  // The stream ends after this many frames (0: runs until stopped).
  std::uint64_t max_frames = 0;

  [[nodiscard]] ostrel_support::Status validate() const;
};

struct SimCounters {
  std::uint64_t frames = 0;     // frames streamed to the end
  std::uint64_t heartbeats = 0; // generated, liveness included
  std::uint64_t ramps = 0;      // generated, embedded ramps included
  SendCounters sent;            // what reached the socket
  StreamFaultCounters stream_faults;
  std::uint64_t late_bursts = 0; // real time: bursts that left over 1 ms late
  // Real time: times the schedule was moved after falling far behind (the
  // frame timestamps jump there).
  std::uint64_t schedule_resets = 0;
  std::uint64_t restarts = 0;

  std::uint64_t register_requests = 0;
  std::uint64_t register_reads = 0;
  std::uint64_t register_writes = 0;
  std::uint64_t unknown_registers = 0;
  std::uint64_t malformed_requests = 0;
  std::uint64_t unhandled_requests = 0; // well-formed but not for the register port
  std::uint64_t sdl_commands = 0;
  std::uint64_t sdl_applied = 0;
  std::uint64_t sdl_rejected = 0;
  std::uint64_t register_responses = 0;
  std::uint64_t register_responses_dropped = 0;
  std::uint64_t register_responses_delayed = 0;

  double stream_seconds = 0;     // wall time since the stream started
  double stream_cpu_seconds = 0; // CPU time of the stream thread

  [[nodiscard]] double datagram_rate() const {
    return stream_seconds > 0 ? sent.datagrams / stream_seconds : 0;
  }
  [[nodiscard]] double ramp_rate() const { return stream_seconds > 0 ? ramps / stream_seconds : 0; }
  // Share of one core the stream thread used.
  [[nodiscard]] double stream_load() const {
    return stream_seconds > 0 ? stream_cpu_seconds / stream_seconds : 0;
  }
};

struct SimStatus {
  SdlSettings applied;
  std::uint8_t msg_status = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t ramp_count = 0;
  asio::ip::udp::endpoint destination;
  bool finished = false; // max_frames reached
};

class Simulator {
public:
  // Binds both sockets (port 0 picks a free one) and starts streaming.
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<Simulator>> start(const SimConfig &config);

  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Stops both threads; idempotent.
  void stop();

  [[nodiscard]] asio::ip::udp::endpoint register_endpoint() const { return register_endpoint_; }
  [[nodiscard]] asio::ip::udp::endpoint data_source_endpoint() const { return data_source_; }
  [[nodiscard]] const SimConfig &config() const { return config_; }

  [[nodiscard]] SimCounters counters() const;
  [[nodiscard]] SimStatus status() const;

  // Takes effect from the next burst of the stream and the next register
  // request.
  [[nodiscard]] ostrel_support::Status set_faults(const FaultConfig &faults);
  [[nodiscard]] FaultConfig faults() const;
  // The register port goes away: requests meet a closed port (the host sees
  // "connection refused") until reopen_register_port() binds it again at
  // the same address.
  void close_register_port();
  [[nodiscard]] ostrel_support::Status reopen_register_port();
  // The sensor restarts at the next frame boundary.
  void restart_sensor();
  void set_clock_drift_ppm(double ppm);
  // Covers or uncovers the window from the next frame on: covered, every
  // channel reports the background noise through the current whitening
  // weights instead of the scene.
  void set_window_covered(bool covered);
  [[nodiscard]] bool window_covered() const;
  // The weights in whitening RAM `channel` (0..7) now.
  [[nodiscard]] std::array<std::uint8_t, kNoiseBins> whitening(std::size_t channel) const;

  // Ground truth of a recent frame, by its heartbeat frame count.
  [[nodiscard]] std::optional<FrameTruth> ground_truth(std::uint64_t frame_count) const;
  [[nodiscard]] std::vector<FrameTruth> recent_ground_truth() const;

  // Waits until `frames` frames have been streamed in all, or the stream
  // finished, or the time is up; true when the frames were streamed.
  bool wait_for_frames(std::uint64_t frames, std::chrono::milliseconds timeout) const;

private:
  explicit Simulator(const SimConfig &config);
  ostrel_support::Status open();
  class StreamLoop; // the stream thread's state and steps
  void run_stream();
  bool sleep_until(std::chrono::steady_clock::time_point when);
  template <class F>
  auto on_register_thread(F work);
  std::optional<ReplyPlan> on_register_datagram(std::span<const std::uint8_t> datagram,
                                                const asio::ip::udp::endpoint &from, SteadyTime arrived);
  asio::ip::udp::endpoint destination_locked() const;

  SimConfig config_;

  // The sensor: guarded by model_mutex_ (register thread and stream thread).
  mutable std::mutex model_mutex_;
  std::unique_ptr<SensorModel> model_;
  std::unique_ptr<RegisterFile> register_file_;
  asio::ip::udp::endpoint configured_destination_;
  FaultConfig faults_;
  std::uint32_t forced_rejections_ = 0;
  bool restart_requested_ = false;
  std::mt19937_64 register_rng_;
  bool window_covered_ = false;

  // Counters and ground truth: guarded by stats_mutex_.
  mutable std::mutex stats_mutex_;
  mutable std::condition_variable frames_cv_;
  SimCounters counters_;
  std::deque<FrameTruth> truth_;
  bool finished_ = false;

  // Stop signal for the stream thread's waits.
  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  std::optional<udp_base::Socket> data_socket_;
  asio::ip::udp::endpoint data_source_;
  asio::io_context io_;
  // Keeps the register thread running while its port is closed.
  asio::executor_work_guard<asio::io_context::executor_type> io_work_{io_.get_executor()};
  std::unique_ptr<RegisterServer> register_server_;
  asio::ip::udp::endpoint register_endpoint_;
  std::thread io_thread_;
  std::thread stream_thread_;
  std::atomic<bool> stopped_{false};
  bool started_ = false; // set once open() has started both threads
};

} // namespace kestin_sim
