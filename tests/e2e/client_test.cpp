// The client against the simulated sensor: lifecycle, primary and
// observer-only, SDL commands through the client, captures and their
// admission.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kestin_client/kestin_client_handle.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "rig.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using kestin_client::KestinClientHandle;
using kestin_client::KestinConfig;
using kestin_interface_contract::SdlState;
using logging_utils::Level;
using ostrel_types::SdlStatus;
using Clock = std::chrono::steady_clock;

// A loopback port nobody holds right now, for a socket made later.
std::uint16_t free_port() {
  // The socket lives only inside this function, so the returned port is held by no one once it
  // returns, until the client binds it.
  kestin_sim::test::LoopbackSocket socket;
  return socket.port();
}

// A simulator on loopback whose stream goes to `data_port`.
std::unique_ptr<kestin_sim::Simulator> start_sensor(SdlState boot, std::uint16_t data_port,
                                                    kestin_sim::FaultConfig faults = {},
                                                    bool kestin70 = false) {
  // Both simulator sockets bind port 0 on loopback so the system picks them; only the data
  // destination is fixed, aimed at the client's port.
  kestin_sim::SimConfig config;
  if (kestin70) {
    // A Kestin 70 with an entry in the whitening-mask table: KST-70-005.
    config.sensor.identity.product_id = static_cast<std::uint8_t>(ostrel_types::ProductId::Kestin70);
    config.sensor.identity.serial_number = 5;
  }
  config.sensor.boot.state = boot;
  config.pacing.speed = stream_speed();
  config.register_bind = "127.0.0.1:0";
  config.data_bind = "127.0.0.1:0";
  config.data_dest = fmt::format("127.0.0.1:{}", data_port);
  config.faults = faults;
  auto sim = kestin_sim::Simulator::start(config);
  // On failure the error chain is printed and nullptr returned, so every caller checks with
  // ASSERT_TRUE before use.
  EXPECT_TRUE(sim) << sim.error().chain();
  return sim ? std::move(*sim) : nullptr;
}

// A client listening on `data_port` and, unless observer-only, driving the
// simulator's register port.
KestinConfig client_config(std::uint16_t data_port, const kestin_sim::Simulator *sim, bool observer = false) {
  // The receiver starts from the rig's loopback data path, and only its bind address is replaced
  // by the chosen data port.
  KestinConfig config;
  config.receiver = loopback_data_path().receiver;
  config.receiver.multicast.bind_addr = fmt::format("127.0.0.1:{}", data_port);
  config.observer_only = observer;
  // Without a simulator no SDL target is set; the bind test below pairs this with observer mode.
  if (sim != nullptr) config.sdl.target_addr = fmt::format("127.0.0.1:{}", sim->register_endpoint().port());
  return config;
}

// Polls done every 10 ms until it is true or the limit passes. It returns false rather than
// failing, so each caller decides whether a timeout is an error.
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::unique_ptr<KestinClientHandle> make_handle(const KestinConfig &config) {
  auto handle = KestinClientHandle::create(config);
  EXPECT_TRUE(handle) << handle.error().chain();
  return handle ? std::move(*handle) : nullptr;
}

// Frames with points, taken as they come.
std::size_t point_frames(KestinClientHandle &handle, std::size_t wanted, std::chrono::seconds limit = 30s) {
  // Each poll drains every queued frame and counts those with at least one point. The count can
  // fall short of wanted when the limit passes, so callers compare with EXPECT_GE.
  std::size_t seen = 0;
  eventually(
      [&] {
        while (auto frame = handle.try_receive_frame()) {
          if (frame->n_points() > 0) ++seen;
        }
        return seen >= wanted;
      },
      limit);
  return seen;
}

// clear() drops anything logged before the test, so contains() checks see only this test's
// messages.
class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  logging_utils::LogCapture *logs_ = nullptr;
};

// Before start, an SDL send returns SendFailed with a warning while poll_sdl reports Idle. A
// second start is refused and leaves the client running.
TEST_F(ClientTest, APrimaryClientDrivesTheSensorToPointCloudAndDeliversFrames) {
  const auto port = free_port();
  auto sim = start_sensor(SdlState::Standby, port);
  ASSERT_TRUE(sim);
  auto handle = make_handle(client_config(port, sim.get()));
  ASSERT_TRUE(handle);
  auto &client = handle->client();
  EXPECT_EQ(client.send_sdl_orchestrated(*kestin_client::calibration_command(SdlState::Idle)),
            SdlStatus::SendFailed);
  EXPECT_TRUE(
      logs_->contains(Level::Warn, "send_sdl_orchestrated called before start(): no register-IO actor"));
  EXPECT_EQ(client.poll_sdl(), SdlStatus::Idle);

  ASSERT_TRUE(handle->start());
  EXPECT_TRUE(client.is_running());
  EXPECT_TRUE(logs_->contains(Level::Info, "KestinClient started"));
  const auto again = handle->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().outermost(), "Client is already running");
  EXPECT_TRUE(client.is_running());

  ASSERT_TRUE(handle->wait_for_heartbeat());
  EXPECT_EQ(handle->send_sdl_blocking(*kestin_client::calibration_command(SdlState::PointCloud)),
            SdlStatus::Applied);
  EXPECT_EQ(sim->counters().sdl_commands, 2u);
  EXPECT_GE(point_frames(*handle, 3), 3u);
  const auto state = ostrel_types::SensorState::from_raw(client.sensor_state_raw());
  // sensor_state_raw gives the raw bytes that from_raw turns into a SensorState; its device state
  // confirms the sensor reached PointCloud.
  EXPECT_EQ(state.sdl.device_state, SdlState::PointCloud);
  // The control half runs alongside: the clock is synchronised and the
  // sensor was told to push its stream back to the client.
  EXPECT_TRUE(eventually([&] { return client.time_sync_state().valid; }));
  EXPECT_GT(client.time_sync_state().sample_count, 0u);
  // The expected log line includes the chosen data port, so it is built at run time.
  EXPECT_TRUE(logs_->contains(Level::Info, "Stream destination set to 127.0.0.1:" + std::to_string(port) +
                                               " (push_dest_ip 0x00000000)"));

  // A stopped client can run again: new tasks, a fresh frame buffer.
  ASSERT_TRUE(client.stop().has_value());
  EXPECT_FALSE(client.is_running());
  EXPECT_FALSE(client.stop().has_value());
  ASSERT_TRUE(handle->start());
  EXPECT_GE(point_frames(*handle, 2), 2u);
}

// An observer-only client receives the stream of a simulator already in PointCloud, but it refuses
// SDL commands and calibration, and the register request counter stays 0.
TEST_F(ClientTest, AnObserverOnlyClientOnlyListens) {
  const auto port = free_port();
  auto sim = start_sensor(SdlState::PointCloud, port);
  ASSERT_TRUE(sim);
  auto handle = make_handle(client_config(port, sim.get(), true));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->start());
  EXPECT_TRUE(logs_->contains(Level::Info,
                              "KestinClient started (observer-only: no SDL, time-sync, or comms-health)"));
  EXPECT_GE(point_frames(*handle, 2), 2u);
  auto &client = handle->client();
  EXPECT_EQ(client.send_sdl_orchestrated(*kestin_client::calibration_command(SdlState::Idle)),
            SdlStatus::ObserverOnly);
  const auto calibration = client.background_noise_preconditions();
  ASSERT_FALSE(calibration);
  EXPECT_EQ(calibration.error().outermost(),
            "background-noise calibration is unavailable in observer-only mode (no FPGA register IO)");
  handle->stop();
  // Not a single datagram reached the sensor's register port.
  EXPECT_EQ(sim->counters().register_requests, 0u);
}

// taken keeps the port occupied for the whole test, and the multicast config binds the receiver to
// that same port with an explicit group and interface.
TEST_F(ClientTest, AStartThatCannotBindLeavesTheClientStartable) {
  kestin_sim::test::LoopbackSocket taken;
  auto config = client_config(taken.port(), nullptr, true);
  config.receiver.multicast = udp_base::MulticastReceiverConfig::with_interface(
      fmt::format("127.0.0.1:{}", taken.port()), "239.255.77.90", "127.0.0.1");
  auto handle = make_handle(config);
  ASSERT_TRUE(handle);
  // Whether the kernel refuses the second bind depends on the socket
  // options; either way the client's state must follow the outcome.
  const auto started = handle->start();
  // A failed start has to leave is_running false, and a retry has to fail for its own reason
  // again, not with "already running".
  EXPECT_EQ(handle->client().is_running(), started.has_value());
  if (!started) {
    const auto retried = handle->start();
    ASSERT_FALSE(retried);
    EXPECT_NE(retried.error().outermost(), "Client is already running");
  }
}

TEST_F(ClientTest, DiagnosticCaptureAdmission) {
  const auto port = free_port();
  auto sim = start_sensor(SdlState::PointCloud, port);
  ASSERT_TRUE(sim);
  // Without diagnostic mode the capture is refused before anything else,
  // even on a client that never started.
  auto plain = make_handle(client_config(port, sim.get(), true));
  ASSERT_TRUE(plain);
  // The capture is refused on a client that never started, so the diagnostic_mode check comes
  // before the running check seen further down.
  const auto refused = plain->client().start_diagnostic_capture("unused.ostl", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(),
            "diagnostic capture requires diagnostic_mode; enable it in the client config before connecting");
  plain.reset();

  auto config = client_config(port, sim.get(), true);
  config.frame_assembler.diagnostic_mode = true;
  auto handle = make_handle(config);
  ASSERT_TRUE(handle);
  auto &client = handle->client();
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("client-capture-{}.ostl", ::getpid());
  const auto stopped = client.start_diagnostic_capture(path, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().outermost(), "cannot start a diagnostic capture: client is not running");

  ASSERT_TRUE(handle->start());
  // One capture at a time: a second start fails while the first is active.
  ASSERT_TRUE(client.start_diagnostic_capture(path, true));
  EXPECT_TRUE(client.is_diagnostic_capturing());
  const auto second = client.start_diagnostic_capture(path, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outermost(), "a diagnostic capture is already in progress");
  EXPECT_GE(point_frames(*handle, 2), 2u);
  // The capture may still be active when stop_diagnostic_capture returns, hence polling until
  // is_diagnostic_capturing turns false.
  client.stop_diagnostic_capture();
  EXPECT_TRUE(eventually([&] { return !client.is_diagnostic_capturing(); }));
  EXPECT_EQ(client.diagnostic_capture_error(), std::nullopt);
  // The finished capture leaves a non-empty file, deleted afterwards.
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  std::filesystem::remove(path);
}

// The simulator is a Kestin 70 booted in Idle. Before start the calibration preconditions fail
// because no heartbeat has arrived.
TEST_F(ClientTest, CalibrationAdmissionAndTheDefaultJob) {
  const auto port = free_port();
  auto sim = start_sensor(SdlState::Idle, port, {}, true);
  ASSERT_TRUE(sim);
  auto config = client_config(port, sim.get());
  config.frame_assembler.diagnostic_mode = true;
  auto handle = make_handle(config);
  ASSERT_TRUE(handle);
  auto &client = handle->client();
  const auto early = client.background_noise_preconditions();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().outermost(),
            "background-noise calibration requires a Kestin 70 sensor (no heartbeat yet, "
            "or the device isn't a Kestin 70)");

  ASSERT_TRUE(handle->start());
  ASSERT_TRUE(eventually([&] {
    return ostrel_types::SensorState::from_raw(client.sensor_state_raw()).sdl.device_state == SdlState::Idle;
  }));
  ASSERT_TRUE(handle->ensure_idle_for_calibration());

  // While one job is admitted, a second is refused and commands wait.
  auto first = client.default_background_noise_job();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(client.calibrating());
  const auto second = client.default_background_noise_job();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outermost(), "a background-noise calibration is already in progress");
  // While a job is admitted, SDL commands get PreviousCommandPending and poll_sdl reports Pending.
  EXPECT_EQ(client.send_sdl_orchestrated(*kestin_client::calibration_command(SdlState::Idle)),
            SdlStatus::PreviousCommandPending);
  EXPECT_EQ(client.poll_sdl(), SdlStatus::Pending);
  // The returned job is called and the result run to completion on the handle's runtime with
  // block_on. Afterwards calibrating() is false again and the simulator's whitening values for
  // argument 3 all read 0xFF.
  const auto ran = handle->runtime().block_on((*first)());
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_FALSE(client.calibrating());
  EXPECT_TRUE(std::ranges::all_of(sim->whitening(3), [](std::uint8_t w) { return w == 0xFF; }));

  // The blocking form logs its summary.
  ASSERT_TRUE(handle->apply_default_background_noise());
  EXPECT_GE(logs_->count_containing("background-noise calibration (default): "), 1u);

  // A refine cannot share the stream with a capture.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("client-refine-{}.ostl", ::getpid());
  ASSERT_TRUE(client.start_diagnostic_capture(path, true));
  // A refine with std::nullopt is refused while a capture is active, and the client is not marked
  // as calibrating.
  const auto refine = client.refine_background_noise_job(std::nullopt);
  ASSERT_FALSE(refine);
  EXPECT_EQ(
      refine.error().outermost(),
      "background-noise refine cannot run while a diagnostic capture is active; stop the capture first");
  EXPECT_FALSE(client.calibrating());
  client.stop_diagnostic_capture();
  handle->stop();
  std::filesystem::remove(path);
}

TEST_F(ClientTest, AShutdownSignalEndsThePipeline) {
  const auto port = free_port();
  auto sim = start_sensor(SdlState::PointCloud, port);
  ASSERT_TRUE(sim);
  auto handle = make_handle(client_config(port, sim.get(), true));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->start());
  ASSERT_TRUE(handle->client().is_running());
  // SIGTERM is raised in this process, and is_running has to turn false within 5 s. The pipeline's
  // log line follows once that task next runs.
  std::raise(SIGTERM);
  EXPECT_TRUE(eventually([&] { return !handle->client().is_running(); }, 5s));
  // The flag turns first; the pipeline task notices it when it next runs.
  EXPECT_TRUE(
      eventually([&] { return logs_->contains(Level::Info, "Pipeline shutdown signal received"); }, 5s));
}

} // namespace
} // namespace e2e
