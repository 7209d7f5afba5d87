#pragma once
// The whole data path and a simulator streaming to it, both on loopback.

#include <chrono>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace e2e {

// How fast the simulator streams, as a share of the sensor's real rate.
// Debug and AddressSanitizer builds keep up at a quarter; ThreadSanitizer
// slows the pipeline several times more, and a data path that cannot keep up
// drops whole batches by design, which would hide what the tests look for.
inline double stream_speed() {
#if defined(__SANITIZE_THREAD__)
  return 0.1;
#else
  return 0.25;
#endif
}

// A wait sized for a quarter of the sensor's rate, stretched to the speed
// the simulator actually streams at.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds at_quarter_speed) {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(double(at_quarter_speed.count()) * 0.25 / stream_speed()));
}

inline kestin_pipeline::DataPathConfig loopback_data_path(bool diagnostic = false) {
  kestin_pipeline::DataPathConfig config;
  config.receiver.multicast =
      udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.90", "127.0.0.1");
  // Room for every batch of a whole test's stream (tens of thousands of
  // datagrams, 32 to a batch): a pipeline that a loaded machine stalls for a
  // while then catches up instead of the receiver dropping batches, so the
  // tests can still demand that the host itself lost nothing.
  config.receiver.channel_capacity = 8192;
  config.pipeline.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
  config.pipeline.frame_assembler.diagnostic_mode = diagnostic;
  return config;
}

struct Rig {
  ostrel_runtime::Runtime runtime{2};
  std::unique_ptr<kestin_pipeline::DataPath> path;
  std::unique_ptr<kestin_sim::Simulator> sim;

  // The data path alone: subscribe before the simulator starts to see its
  // first frame too.
  void start_path(bool diagnostic = false) {
    auto started = kestin_pipeline::DataPath::start(loopback_data_path(diagnostic), runtime);
    ASSERT_TRUE(started) << started.error().chain();
    path = std::move(*started);
  }
  // A simulator streaming to the running data path, or to `data_port` on
  // loopback when one is given.
  void start_sim(kestin_sim::SimConfig sim_config, std::uint16_t data_port = 0) {
    sim_config.register_bind = "127.0.0.1:0";
    sim_config.data_bind = "127.0.0.1:0";
    sim_config.data_dest =
        fmt::format("127.0.0.1:{}", data_port != 0 ? data_port : path->data_endpoint()->port());
    sim_config.truth_frames = 64;
    auto made = kestin_sim::Simulator::start(std::move(sim_config));
    ASSERT_TRUE(made) << made.error().chain();
    sim = std::move(*made);
  }
  void start(kestin_sim::SimConfig sim_config, bool diagnostic = false) {
    start_path(diagnostic);
    if (path) start_sim(std::move(sim_config));
  }
  ~Rig() {
    if (sim) sim->stop();
    if (path) (void)path->stop();
  }
};

} // namespace e2e
