// A capture on the running data path, fed by the simulator over loopback
// through a relay that keeps a copy of every datagram: the file must hold
// exactly what was sent, in order, and its completeness report must match
// what the network lost.
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dump_file.hpp"
#include "kestin_peaks/peak_dump_session.hpp"
#include "kestin_pipeline/data_path.hpp"
#include "kestin_sim/simulator.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::PeaksMessage;
using kestin_peaks::PeakDumpSession;
using kestin_sim::test::Bytes;
using ostrel_types::SensorStateRawV1;

// Debug and sanitizer builds keep up with a quarter of the sensor's rate
// (a tenth under ThreadSanitizer).
double stream_speed() {
#if defined(__SANITIZE_THREAD__)
  return 0.1;
#else
  return 0.25;
#endif
}

// Forwards every datagram from the simulator to the data path, keeping a
// copy: what the simulator put on the wire after its own loss.
class Relay {
public:
  explicit Relay(std::uint16_t to_port) {
    kestin_sim::test::enlarge_receive_buffer(in_.fd(), 64 * 1024 * 1024);
    in_.set_receive_timeout(20ms);
    to_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), to_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return in_.port(); }
  [[nodiscard]] std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

private:
  void run() {
    kestin_sim::test::ReceiveBatch batch;
    while (!stop_) {
      const int n = batch.receive(in_.fd());
      for (int i = 0; i < n; ++i) {
        const auto d = batch.datagram(i);
        {
          std::lock_guard lock(mutex_);
          datagrams_.emplace_back(d.begin(), d.end());
        }
        out_.send_to(d, to_);
      }
    }
  }

  kestin_sim::test::LoopbackSocket in_;
  kestin_sim::test::LoopbackSocket out_;
  asio::ip::udp::endpoint to_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> datagrams_;
  std::thread thread_;
};

using Message = std::variant<SensorStateRawV1, PeaksMessage>;

// The datagrams as the receiver hands them on: a heartbeat becomes its
// state snapshot followed by its embedded ramp.
std::vector<Message> as_received(const std::vector<Bytes> &datagrams) {
  std::vector<Message> out;
  for (const auto &m : kestin_sim::test::decode(datagrams)) {
    if (m.heartbeat) {
      out.emplace_back(kestin_sim::test::raw_of(*m.heartbeat));
      out.emplace_back(m.heartbeat->embedded_peaks);
    } else if (m.peaks) {
      out.emplace_back(*m.peaks);
    }
  }
  return out;
}

std::vector<Message> in_file(const kestin_peaks::test::DumpFile &file) {
  std::vector<Message> out;
  kestin_peaks::test::DumpFile one;
  for (const auto &e : file.entries) {
    if (e.format == recording_utils::kFormatSensorState) {
      SensorStateRawV1 raw;
      EXPECT_GE(e.payload.size(), sizeof raw);
      std::memcpy(&raw, e.payload.data(), sizeof raw);
      out.emplace_back(raw);
    } else {
      one.entries = {e};
      for (const auto &p : one.peaks()) out.emplace_back(p);
    }
  }
  return out;
}

bool same(const Message &a, const Message &b) {
  if (a.index() != b.index()) return false;
  if (const auto *pa = std::get_if<PeaksMessage>(&a)) return *pa == std::get<PeaksMessage>(b);
  return std::memcmp(&std::get<SensorStateRawV1>(a), &std::get<SensorStateRawV1>(b),
                     sizeof(SensorStateRawV1)) == 0;
}

// Ramps missing between two consecutive ramps of one frame, as the wire
// shows them (ramps lost at the end of a frame leave no gap).
std::uint64_t interior_gaps(const std::vector<Message> &messages) {
  std::uint64_t missing = 0;
  std::optional<std::uint16_t> prev;
  for (const auto &m : messages) {
    if (std::holds_alternative<SensorStateRawV1>(m)) {
      prev.reset();
      continue;
    }
    const std::uint16_t ramp = std::get<PeaksMessage>(m).ramp_count;
    if (prev && ramp > *prev + 1) missing += ramp - *prev - 1;
    prev = ramp;
  }
  return missing;
}

class CaptureTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("kestin_peaks_e2e_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);

    kestin_pipeline::DataPathConfig config;
    config.receiver.multicast =
        udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.91", "127.0.0.1");
    config.pipeline.params = *kestin_dsp::DspConfig{}.resolve_into_params(kestin_dsp::GeometricBounds{});
    auto started = kestin_pipeline::DataPath::start(config, runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    path_ = std::move(*started);
    relay_ = std::make_unique<Relay>(path_->data_endpoint()->port());
  }
  void TearDown() override {
    if (sim_) sim_->stop();
    session_.reset();
    relay_.reset();
    if (path_) (void)path_->stop();
    std::filesystem::remove_all(dir_);
  }

  void start_capture() {
    auto session = PeakDumpSession::start(dir_ / "capture.ostl", false);
    ASSERT_TRUE(session) << session.error().chain();
    session_ = std::move(*session);
    path_->shared().peak_dump.install(session_->sink());
  }

  // 20 fps: 2720 ramps a frame, about five frames a second at a quarter
  // of the sensor's rate.
  void start_sim(std::uint64_t frames, kestin_sim::FaultConfig faults = {}) {
    kestin_sim::SimConfig config = kestin_sim::test::loopback_config(relay_->port());
    config.sensor.boot.frame_rate_code = 40;
    config.pacing.speed = stream_speed();
    config.max_frames = frames;
    config.truth_frames = 0;
    config.faults = faults;
    auto sim = kestin_sim::Simulator::start(config);
    ASSERT_TRUE(sim) << sim.error().chain();
    sim_ = std::move(*sim);
  }

  bool finish_capture(std::chrono::milliseconds limit = 10s) {
    session_->request_stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!session_->is_finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return session_->is_finished();
  }

  // Whether anything on the host side lost stream data: the receiver's
  // socket or queue, or the capture's own queue.
  bool host_lost_data() const {
    const auto drops = path_->receiver_drops();
    return drops.kernel_dropped > 0 || drops.backpressure_dropped > 0 ||
           logs_->count_containing("peak-dump sink full") > 0;
  }

  ostrel_runtime::Runtime runtime_{2};
  logging_utils::LogCapture *logs_ = nullptr;
  std::filesystem::path dir_;
  std::unique_ptr<kestin_pipeline::DataPath> path_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<kestin_sim::Simulator> sim_;
  std::unique_ptr<PeakDumpSession> session_;
};

TEST_F(CaptureTest, HundredFramesReplayExactlyAsSent) {
  start_capture();
  start_sim(100);
  ASSERT_TRUE(sim_->wait_for_frames(100, 120s));
  std::this_thread::sleep_for(500ms); // let the pipeline drain
  ASSERT_TRUE(finish_capture());
  EXPECT_EQ(session_->error(), std::nullopt);

  const auto sent = as_received(relay_->sent());
  const auto file = in_file(kestin_peaks::test::read_dump(dir_ / "capture.ostl"));
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(std::holds_alternative<SensorStateRawV1>(file.front()));
  // The file starts at the first heartbeat, and every message in it is
  // one that was sent, in the order sent.
  std::size_t at = 0;
  while (at < sent.size() && !std::holds_alternative<SensorStateRawV1>(sent[at])) ++at;
  std::size_t matched = 0;
  for (const auto &m : file) {
    while (at < sent.size() && !same(sent[at], m)) ++at;
    ASSERT_LT(at, sent.size()) << "record " << matched << " of the file was never sent";
    ++matched;
    ++at;
  }
  const auto c = session_->counters();
  std::printf("captured %llu state entries, %llu peaks; %llu discontinuities\n",
              static_cast<unsigned long long>(c.state_entries),
              static_cast<unsigned long long>(c.peaks_written),
              static_cast<unsigned long long>(c.discontinuities));
  if (!host_lost_data()) {
    // Nothing lost anywhere: one state entry per heartbeat, every ramp.
    EXPECT_GE(c.state_entries, 100u);
    EXPECT_EQ(c.discontinuities, 0u);
    EXPECT_EQ(c.missing_ramps, 0u);
    EXPECT_EQ(c.duplicates, 0u);
    EXPECT_EQ(c.peaks_written, (file.size() - c.state_entries) * 8);
  }
}

TEST_F(CaptureTest, MissingRampsMatchWhatTheNetworkLost) {
  start_capture();
  kestin_sim::FaultConfig faults;
  faults.peaks_loss = 0.01;
  start_sim(30, faults);
  ASSERT_TRUE(sim_->wait_for_frames(30, 60s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(finish_capture());

  const auto sent = as_received(relay_->sent());
  const auto lost = sim_->counters().stream_faults.lost_peaks;
  const auto expected = interior_gaps(sent);
  const auto c = session_->counters();
  std::printf("simulator lost %llu ramps, %llu inside frames; the capture counted %llu in %llu gaps\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(c.missing_ramps),
              static_cast<unsigned long long>(c.discontinuities));
  ASSERT_GT(lost, 0u);
  EXPECT_LE(expected, lost);
  // Host-side loss can only add gaps.
  EXPECT_GE(c.missing_ramps, expected);
  if (!host_lost_data()) {
    EXPECT_EQ(c.missing_ramps, expected);
  }
  EXPECT_EQ(logs_->count_containing("Peak dump completeness: "), 1u);
}

TEST_F(CaptureTest, StopWhileStreamingEndsWithinAFrame) {
  start_capture();
  start_sim(0);
  ASSERT_TRUE(sim_->wait_for_frames(3, 30s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish_capture());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  // One frame lasts about 180 ms at this speed; the bound allows for a
  // loaded machine.
  std::printf("stop to finished: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(
      logs_->contains(logging_utils::Level::Info, "Stop requested — ending peak dump at frame boundary"));
  EXPECT_EQ(session_->error(), std::nullopt);
  // The writer let go of its queue: the tee drops the sink at its next batch.
  EXPECT_EQ(session_->sink()->try_send(kestin_receiver::Batch{}), ostrel_runtime::Offer::Closed);
}

} // namespace
