// The whole data path against a misbehaving sensor and network: the
// simulator loses, repeats and reorders datagrams, restarts, changes its scan
// mid-stream, and strangers write to the data port. Whatever happens, frames
// keep coming, the receiver's counters add up to what was done to the
// stream, and the data path stops cleanly.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_sim/register_server.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"
#include "logging_utils/capture.hpp"
#include "rig.hpp"
#include "udp_base/udp_sender.hpp"

namespace {

using namespace std::chrono_literals;
using kestin_interface_contract::KestinUdpPacket;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlRampLength;
using kestin_interface_contract::SdlState;
using kestin_sim::FaultConfig;
using ostrel_types::FramePtr;

// 20 fps (2720 ramps a frame), slowed down so that debug and sanitizer
// builds keep up (five frames a second in a debug build).
kestin_sim::SimConfig slow_20fps() {
  kestin_sim::SimConfig config;
  config.sensor.boot.frame_rate_code = 40;
  config.pacing.speed = e2e::stream_speed();
  return config;
}

FaultConfig faults(void (*edit)(FaultConfig &)) {
  FaultConfig f;
  edit(f);
  return f;
}

std::uint16_t dropped_ramps(const FramePtr &frame) { return frame->host_state()->dropped_ramps; }
std::int16_t state_age(const FramePtr &frame) { return frame->host_state()->state_age_frames; }
std::uint32_t peaks_per_frame(const FramePtr &frame) { return frame->sensor_state()->peaks_per_frame; }
// In diagnostic mode every ramp pair that reached point generation is in the
// frame with all its channels.
std::size_t whole_frame_points(const FramePtr &frame) {
  return std::size_t{peaks_per_frame(frame)} / 2 * kestin_dsp::kChannels;
}

// Stream datagrams the receiver has taken in: each is received, a
// duplicate, or the first of its kind (which is only recorded).
std::uint64_t datagrams_taken_in(const kestin_receiver::KestinReceiverDropsReport &r) {
  return r.dsp_received + r.dsp_duplicates + r.heartbeat_received + r.heartbeat_duplicates + 2;
}

std::string describe(const std::vector<FramePtr> &frames) {
  std::string text;
  for (const auto &f : frames) {
    text += fmt::format(" [{} pts={} drop={} age={}]", f->frame_index(), f->n_points(), dropped_ramps(f),
                        state_age(f));
  }
  return text;
}

// Sits between the simulator and the data path: forwards every datagram as
// it comes and notes which ramps of which frame got through.
class Tap {
public:
  explicit Tap(std::uint16_t data_path_port) {
    kestin_sim::test::enlarge_receive_buffer(socket_.fd(), 16 * 1024 * 1024);
    socket_.set_receive_timeout(20ms);
    to_ = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), data_path_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Tap() {
    stop_ = true;
    thread_.join();
  }
  Tap(const Tap &) = delete;
  Tap &operator=(const Tap &) = delete;

  [[nodiscard]] std::uint16_t port() const { return socket_.port(); }
  // Distinct ramp counts of each frame, by the frame counter.
  [[nodiscard]] std::map<std::uint64_t, std::set<std::uint16_t>> ramps_by_frame() const {
    std::lock_guard lock(mutex_);
    return ramps_;
  }

private:
  void run() {
    kestin_sim::test::ReceiveBatch batch;
    auto &vectors = batch.vectors;
    auto &headers = batch.headers;
    while (!stop_) {
      const int n = batch.receive(socket_.fd());
      if (n <= 0) continue;
      // The same buffers go out again, each addressed to the data path.
      for (int i = 0; i < n; ++i) {
        vectors[i].iov_len = headers[i].msg_len;
        headers[i].msg_hdr = {};
        headers[i].msg_hdr.msg_name = to_.data();
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_.size());
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      for (int sent = 0; sent < n;) {
        const int m = ::sendmmsg(socket_.fd(), headers.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (m <= 0) break;
        sent += m;
      }
      for (int i = 0; i < n; ++i) note({batch.buffers[i].data(), vectors[i].iov_len});
    }
  }
  void note(std::span<const std::uint8_t> datagram) {
    auto packet = KestinUdpPacket::parse(datagram);
    if (!packet) return;
    std::lock_guard lock(mutex_);
    if (const auto *heartbeat = std::get_if<kestin_interface_contract::HeartbeatMessage>(&packet->payload)) {
      frame_ = heartbeat->total_frame_count;
      last_ramp_ = 0;
      ramps_[frame_].insert(0);
    } else if (const auto *peaks = std::get_if<kestin_interface_contract::PeaksMessage>(&packet->payload)) {
      // A frame whose heartbeat was lost starts where the ramp count falls.
      if (peaks->ramp_count < last_ramp_) ++frame_;
      last_ramp_ = peaks->ramp_count;
      ramps_[frame_].insert(last_ramp_);
    }
  }

  kestin_sim::test::LoopbackSocket socket_;
  asio::ip::udp::endpoint to_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::uint64_t frame_ = 0;
  std::uint16_t last_ramp_ = 0;
  std::map<std::uint64_t, std::set<std::uint16_t>> ramps_;
  std::thread thread_;
};

// A rig whose subscription is in place before the first datagram, so that
// every frame the data path publishes is seen.
struct FaultRig : e2e::Rig {
  std::optional<kestin_pipeline::FrameSubscription> subscription;
  std::vector<FramePtr> frames;
  std::unique_ptr<Tap> tap;

  // With `tapped`, the stream passes through a Tap on its way.
  void start_streaming(kestin_sim::SimConfig config, bool tapped = false) {
    start_path(/*diagnostic=*/true);
    ASSERT_TRUE(path);
    auto made = path->subscribe_buffered(4096);
    ASSERT_TRUE(made);
    subscription.emplace(std::move(*made));
    if (tapped) tap = std::make_unique<Tap>(path->data_endpoint()->port());
    start_sim(std::move(config), tap ? tap->port() : 0);
  }

  void take_frames() {
    while (auto frame = subscription->try_recv()) frames.push_back(std::move(frame));
  }

  // Waits until the simulator has streamed `n` more whole frames.
  [[nodiscard]] bool stream_frames(std::uint64_t n) {
    const bool streamed = sim->wait_for_frames(sim->counters().frames + n, e2e::scaled(10s));
    take_frames();
    return streamed;
  }

  // Takes frames until `done(frames)` holds; false when the time is up.
  template <class Predicate>
  [[nodiscard]] bool frames_until(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    take_frames();
    while (!done(frames)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (auto frame = subscription->recv_for(std::min<std::chrono::milliseconds>(left, 50ms)))
        frames.push_back(std::move(frame));
    }
    return true;
  }

  // Stops the simulator, waits until the receiver has taken in every
  // datagram that reached the socket and the pipeline has published what
  // they make.
  void stop_sim_and_drain() {
    sim->stop();
    const std::uint64_t sent = sim->counters().sent.datagrams;
    const auto deadline = std::chrono::steady_clock::now() + e2e::scaled(5s);
    while (datagrams_taken_in(path->receiver_drops()) < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(datagrams_taken_in(path->receiver_drops()), sent) << "datagrams the receiver never took in";
    // At least one frame for each the simulator finished; then a moment in
    // which any further one would show.
    const std::uint64_t streamed = sim->counters().frames;
    EXPECT_TRUE(frames_until([&](const auto &f) { return f.size() >= streamed; }, e2e::scaled(5s)))
        << frames.size() << " frames for " << streamed << " streamed";
    while (auto frame = subscription->recv_for(200ms)) frames.push_back(std::move(frame));
  }

  void expect_clean_stop() {
    auto stopped = path->stop();
    EXPECT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(subscription->frames_dropped(), 0u);
  }
};

// Dropped datagrams of one kind ("undecodable packets", "over-long
// datagrams") that the receiver's summary lines account for.
std::uint64_t summarised(const logging_utils::LogCapture &logs, const std::string &kind) {
  // %n is reached only when the text after the number matches too.
  const std::string format = "Dropped %llu more " + kind + " without a line each%n";
  std::uint64_t sum = 0;
  for (const auto &record : logs.records()) {
    unsigned long long held = 0;
    int matched = -1;
    if (std::sscanf(record.message.c_str(), format.c_str(), &held, &matched) == 1 && matched > 0) sum += held;
  }
  return sum;
}

logging_utils::LogCapture *fresh_logs() {
  auto *logs = logging_utils::LogCapture::install();
  if (logs) logs->clear();
  return logs;
}

// ---------------------------------------------------------------------------
// Loss and duplication: every count adds up exactly
// ---------------------------------------------------------------------------

struct StreamFaultCase {
  const char *name;
  FaultConfig faults;
};

// Test listings show a case by its name.
void PrintTo(const StreamFaultCase &c, std::ostream *os) { *os << c.name; }

class DataPathStreamFaults : public ::testing::TestWithParam<StreamFaultCase> {};

// Faults start after the first frame and stop two frames before the end, so
// that both ends of every gap are seen: a loss before the first sequence
// number or after the last is invisible to any receiver.
TEST_P(DataPathStreamFaults, CountersMatchTheFaultsAndEveryFrameArrivesOnce) {
  (void)fresh_logs();
  FaultRig rig;
  rig.start_streaming(slow_20fps(), /*tapped=*/true);
  ASSERT_TRUE(rig.sim);
  ASSERT_TRUE(rig.stream_frames(1));
  ASSERT_TRUE(rig.sim->set_faults(GetParam().faults));
  ASSERT_TRUE(rig.stream_frames(8));
  ASSERT_TRUE(rig.sim->set_faults({}));
  ASSERT_TRUE(rig.stream_frames(2));
  rig.stop_sim_and_drain();

  const auto injected = rig.sim->counters().stream_faults;
  const std::uint64_t streamed = rig.sim->counters().frames;
  const auto drops = rig.path->receiver_drops();
  RecordProperty("lost_peaks", std::to_string(injected.lost_peaks));
  RecordProperty("lost_heartbeats", std::to_string(injected.lost_heartbeats));
  RecordProperty("duplicated", std::to_string(injected.duplicated));
  ASSERT_GT(injected.lost_peaks + injected.lost_heartbeats + injected.duplicated, 0u) << "no fault happened";
  // The host itself lost nothing: every gap is the network's.
  EXPECT_EQ(drops.kernel_dropped, 0u);
  EXPECT_EQ(drops.backpressure_dropped, 0u);

  EXPECT_EQ(drops.dsp_dropped, injected.lost_peaks);
  EXPECT_EQ(drops.heartbeat_dropped, injected.lost_heartbeats);
  EXPECT_EQ(drops.dsp_duplicates + drops.heartbeat_duplicates, injected.duplicated);

  // One frame per sensor frame, in order, each with points: neither a loss
  // nor a repeat ends a frame early, splits one or adds one.
  const auto &frames = rig.frames;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()->frame_index(), 1u) << describe(frames);
  EXPECT_EQ(frames.size(), streamed) << describe(frames);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->frame_index(), frames[i - 1]->frame_index() + 1)
        << "after frame " << i - 1 << ":" << describe(frames);
  }

  // Ramp 0 rides in the heartbeat: every lost datagram is one lost ramp,
  // reported by the frame it belonged to, and by no other. A ramp pair is
  // missing from the points only for a ramp lost in that frame.
  const auto arrived = rig.tap->ramps_by_frame();
  std::uint64_t reported = 0;
  for (const auto &frame : frames) {
    reported += dropped_ramps(frame);
    const auto ramps = arrived.find(frame->frame_index());
    ASSERT_NE(ramps, arrived.end()) << frame->repr();
    EXPECT_EQ(dropped_ramps(frame), peaks_per_frame(frame) - ramps->second.size()) << frame->repr();
    EXPECT_LE(frame->n_points(), whole_frame_points(frame)) << frame->repr();
    EXPECT_GE(frame->n_points() + kestin_dsp::kChannels * dropped_ramps(frame), whole_frame_points(frame))
        << frame->repr();
  }
  EXPECT_EQ(reported, injected.lost_peaks + injected.lost_heartbeats) << describe(frames);

  // A frame whose heartbeat was lost carries the previous one's state.
  const auto stale =
      std::count_if(frames.begin(), frames.end(), [](const auto &f) { return state_age(f) != 0; });
  EXPECT_EQ(static_cast<std::uint64_t>(stale), injected.lost_heartbeats) << describe(frames);

  rig.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(
    , DataPathStreamFaults,
    ::testing::Values(
        StreamFaultCase{"one_percent_of_peaks_lost", faults([](auto &f) { f.peaks_loss = 0.01; })},
        StreamFaultCase{"a_tenth_of_peaks_lost", faults([](auto &f) { f.peaks_loss = 0.1; })},
        StreamFaultCase{"a_quarter_of_heartbeats_lost", faults([](auto &f) { f.heartbeat_loss = 0.25; })},
        StreamFaultCase{"every_third_heartbeat_lost",
                        faults([](auto &f) { f.lose_every_nth_heartbeat = 3; })},
        StreamFaultCase{"duplicates", faults([](auto &f) { f.duplicate = 0.2; })},
        StreamFaultCase{"loss_and_duplicates_together", faults([](auto &f) {
                          f.peaks_loss = 0.01;
                          f.heartbeat_loss = 0.2;
                          f.duplicate = 0.05;
                        })}),
    [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Reordering
// ---------------------------------------------------------------------------

// The receiver compares each sequence number with the one before it only: a
// datagram that arrives after later ones reads as a jump forward across the
// wrap, and is forwarded like any other. A late datagram's gaps therefore add
// up to whole turns of the 16-bit counter, at most one per datagram held back.
TEST(DataPathReordering, LateDatagramsCountWholeCounterTurnsAndFramesRecover) {
  (void)fresh_logs();
  FaultRig rig;
  rig.start_streaming(slow_20fps());
  ASSERT_TRUE(rig.sim);
  ASSERT_TRUE(rig.stream_frames(1));
  ASSERT_TRUE(rig.sim->set_faults(faults([](auto &f) {
    f.reorder = 0.005;
    f.reorder_window = 8;
  })));
  ASSERT_TRUE(rig.stream_frames(4));
  ASSERT_TRUE(rig.sim->set_faults({}));
  // The first frame after holds the last held-back datagrams; three clean
  // frames follow.
  ASSERT_TRUE(rig.stream_frames(4));
  rig.stop_sim_and_drain();

  const auto injected = rig.sim->counters().stream_faults;
  const auto drops = rig.path->receiver_drops();
  ASSERT_GT(injected.reordered, 0u);
  EXPECT_EQ(injected.lost_peaks + injected.lost_heartbeats + injected.duplicated, 0u);
  EXPECT_EQ(drops.kernel_dropped, 0u);
  EXPECT_EQ(drops.backpressure_dropped, 0u);

  EXPECT_EQ(drops.dsp_duplicates + drops.heartbeat_duplicates, 0u);
  EXPECT_EQ(drops.dsp_dropped % 65536, 0u) << drops.dsp_dropped;
  EXPECT_EQ(drops.heartbeat_dropped % 65536, 0u) << drops.heartbeat_dropped;
  const std::uint64_t turns = (drops.dsp_dropped + drops.heartbeat_dropped) / 65536;
  EXPECT_GE(turns, 1u);
  EXPECT_LE(turns, injected.reordered);

  // Frames kept coming through the faults, and once the stream is in order
  // again they are whole, in sequence and report nothing lost.
  const auto &frames = rig.frames;
  ASSERT_GE(frames.size(), 3u) << describe(frames);
  for (std::size_t i = frames.size() - 3; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->n_points(), whole_frame_points(frames[i])) << describe(frames);
    EXPECT_EQ(dropped_ramps(frames[i]), 0u) << describe(frames);
    if (i > frames.size() - 3) {
      EXPECT_EQ(frames[i]->frame_index(), frames[i - 1]->frame_index() + 1) << describe(frames);
    }
  }
  rig.expect_clean_stop();
}

// ---------------------------------------------------------------------------
// Sensor restarts
// ---------------------------------------------------------------------------

struct RestartCase {
  const char *name;
  bool every_three_frames; // else one restart on request
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class DataPathRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(DataPathRestart, FramesFollowTheRestartedFrameCounter) {
  (void)fresh_logs();
  FaultRig rig;
  // The simulator ends by itself after the ninth frame, at a frame boundary:
  // stopped from here, it could already have restarted for a tenth frame
  // and sent its first datagrams, a restart no whole frame shows.
  auto config = slow_20fps();
  config.max_frames = 9;
  rig.start_streaming(config);
  ASSERT_TRUE(rig.sim);
  ASSERT_TRUE(rig.stream_frames(2));
  if (GetParam().every_three_frames) {
    ASSERT_TRUE(rig.sim->set_faults(faults([](auto &f) { f.restart_every_frames = 3; })));
  } else {
    rig.sim->restart_sensor();
  }
  ASSERT_TRUE(rig.stream_frames(7));
  rig.stop_sim_and_drain();

  const auto counters = rig.sim->counters();
  if (GetParam().every_three_frames) {
    EXPECT_GE(counters.restarts, 2u);
  } else {
    EXPECT_EQ(counters.restarts, 1u);
  }
  const auto drops = rig.path->receiver_drops();
  EXPECT_EQ(drops.kernel_dropped, 0u);
  EXPECT_EQ(drops.backpressure_dropped, 0u);

  // Every frame is whole and carries its own heartbeat's counter; the
  // counter goes up by one, or back to 1 where the sensor restarted.
  const auto &frames = rig.frames;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()->frame_index(), 1u) << describe(frames);
  std::uint64_t restarts_seen = 0;
  std::uint64_t expected_dsp_gap = 0;
  std::uint64_t expected_heartbeat_gap = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto &frame = frames[i];
    EXPECT_EQ(frame->n_points(), whole_frame_points(frame)) << describe(frames);
    EXPECT_EQ(dropped_ramps(frame), 0u) << describe(frames);
    EXPECT_EQ(state_age(frame), 0) << describe(frames);
    if (i == 0) continue;
    const std::uint32_t before = frames[i - 1]->frame_index();
    if (frame->frame_index() == 1) {
      ++restarts_seen;
      // Sequence numbers start again at 0, which the receiver reads as a
      // jump forward across the wrap of its 16-bit counters.
      const std::uint64_t datagrams = std::uint64_t{before} * (peaks_per_frame(frames[i - 1]) - 1);
      expected_dsp_gap += (65536 - datagrams % 65536) % 65536;
      expected_heartbeat_gap += (65536 - before % 65536) % 65536;
    } else {
      EXPECT_EQ(frame->frame_index(), before + 1) << describe(frames);
    }
  }
  EXPECT_EQ(restarts_seen, counters.restarts) << describe(frames);
  EXPECT_EQ(frames.size(), counters.frames) << describe(frames);
  EXPECT_EQ(drops.dsp_dropped, expected_dsp_gap);
  EXPECT_EQ(drops.heartbeat_dropped, expected_heartbeat_gap);
  rig.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(, DataPathRestart,
                         ::testing::Values(RestartCase{"once_on_request", false},
                                           RestartCase{"every_three_frames", true}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// SDL reconfiguration mid-stream
// ---------------------------------------------------------------------------

struct ReconfigCase {
  const char *name;
  float fps;
  float hfov_deg;
  std::uint32_t peaks_per_frame;
  // A new window is trusted once a frame has ended at it: the first frame
  // in it comes as the sensor's state alone.
  bool window_changes;
};

void PrintTo(const ReconfigCase &c, std::ostream *os) { *os << c.name; }

class DataPathReconfiguration : public ::testing::TestWithParam<ReconfigCase> {};

std::vector<std::uint8_t> sdl_datagram(const SdlCommand &command, std::uint16_t sequence) {
  KestinUdpPacket packet = KestinUdpPacket::with_payload(command, sequence);
  packet.width_bits = 8;
  packet.space = 1;
  packet.word_count = 9;
  return packet.to_bytes();
}

bool runs(const FramePtr &frame, const ReconfigCase &c) {
  const auto state = frame->sensor_state();
  return state && state->sdl.frame_rate_fps == c.fps && state->sdl.hfov_deg == c.hfov_deg;
}

TEST_P(DataPathReconfiguration, FramesResumeInTheNewScan) {
  const ReconfigCase &c = GetParam();
  (void)fresh_logs();
  FaultRig rig;
  rig.start_streaming(slow_20fps());
  ASSERT_TRUE(rig.sim);
  ASSERT_TRUE(rig.stream_frames(2));

  SdlCommand command;
  ASSERT_TRUE(
      command.configure(SdlState::PointCloud, SdlRampLength::V16_384us, c.fps, c.hfov_deg, 0.0f, 6.0f));
  auto client = udp_base::UdpSender::create(udp_base::UnicastSenderConfig{
      "127.0.0.1:0", fmt::format("127.0.0.1:{}", rig.sim->register_endpoint().port())});
  ASSERT_TRUE(client) << client.error().chain();
  ASSERT_TRUE(client->send(sdl_datagram(command, 1)));

  // Three whole frames of the new scan.
  auto new_scan_frames = [&](const std::vector<FramePtr> &frames) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const FramePtr &f) { return runs(f, c) && f->n_points() > 0; });
  };
  ASSERT_TRUE(
      rig.frames_until([&](const auto &frames) { return new_scan_frames(frames) >= 3; }, e2e::scaled(10s)))
      << describe(rig.frames);
  rig.stop_sim_and_drain();
  EXPECT_EQ(rig.sim->counters().sdl_applied, 1u);
  EXPECT_EQ(rig.frames.size(), rig.sim->counters().frames) << describe(rig.frames);
  const auto drops = rig.path->receiver_drops();
  EXPECT_EQ(drops.dsp_dropped, 0u);
  EXPECT_EQ(drops.heartbeat_dropped, 0u);
  EXPECT_EQ(drops.backpressure_dropped, 0u);

  // The old scan's frames, then the new one's, one for each sensor frame
  // and indexed by its heartbeat: whole, with the window the new scan gives.
  const auto &frames = rig.frames;
  const auto first_new =
      std::find_if(frames.begin(), frames.end(), [&](const FramePtr &f) { return runs(f, c); });
  ASSERT_NE(first_new, frames.end());
  EXPECT_TRUE(std::all_of(first_new, frames.end(), [&](const FramePtr &f) { return runs(f, c); }))
      << describe(frames);
  EXPECT_EQ(frames.front()->frame_index(), 1u) << describe(frames);
  for (auto it = frames.begin(); it != frames.end(); ++it) {
    const FramePtr &frame = *it;
    if (it != frames.begin()) {
      EXPECT_EQ(frame->frame_index(), (*(it - 1))->frame_index() + 1) << describe(frames);
    }
    EXPECT_EQ(state_age(frame), 0) << describe(frames);
    if (it >= first_new) {
      EXPECT_EQ(peaks_per_frame(frame), c.peaks_per_frame);
    }
    if (c.window_changes && it == first_new) {
      EXPECT_EQ(frame->n_points(), 0u) << describe(frames);
      continue;
    }
    EXPECT_EQ(frame->n_points(), whole_frame_points(frame)) << describe(frames);
    EXPECT_EQ(dropped_ramps(frame), 0u) << describe(frames);
  }
  rig.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(, DataPathReconfiguration,
                         ::testing::Values(ReconfigCase{"frame_rate_20_to_10_fps", 10.0f, 45.0f, 5792, true},
                                           ReconfigCase{"field_of_view_45_to_30_deg", 20.0f, 30.0f, 2720,
                                                        false}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Strangers on the data port
// ---------------------------------------------------------------------------

// What the receiver makes of a stranger's datagram: not a stream message
// (logged and dropped), longer than any stream message (logged and dropped
// unread), or a message of the protocol that is not part of the stream
// (ignored).
enum class Verdict { Undecodable, OverLong, Ignored };

struct Stranger {
  const char *name;
  std::vector<std::uint8_t> bytes;
  Verdict verdict;
};

std::vector<Stranger> strangers() {
  const auto peaks = KestinUdpPacket::with_payload(kestin_interface_contract::PeaksMessage{}, 7).to_bytes();
  const auto heartbeat =
      KestinUdpPacket::with_payload(kestin_interface_contract::HeartbeatMessage{}, 7).to_bytes();
  std::vector<Stranger> out;
  out.push_back({"empty", {}, Verdict::Undecodable});
  out.push_back({"one byte", {0x04}, Verdict::Undecodable});
  out.push_back({"a header without its CRC", std::vector<std::uint8_t>(peaks.begin(), peaks.begin() + 12),
                 Verdict::Undecodable});
  out.push_back(
      {"an opcode the protocol does not have", std::vector<std::uint8_t>(40, 0x0e), Verdict::Undecodable});
  out.push_back({"a peaks record one byte short", std::vector<std::uint8_t>(peaks.begin(), peaks.end() - 1),
                 Verdict::Undecodable});
  out.push_back({"a heartbeat record one byte short",
                 std::vector<std::uint8_t>(heartbeat.begin(), heartbeat.end() - 1), Verdict::Undecodable});
  auto long_peaks = peaks;
  long_peaks.resize(9000, 0xA5); // larger than the receive buffer
  out.push_back({"a peaks header on a 9000-byte datagram", long_peaks, Verdict::OverLong});
  out.push_back({"the largest UDP datagram", std::vector<std::uint8_t>(65507, 0x05), Verdict::OverLong});
  out.push_back({"a register read request",
                 kestin_interface_contract::build_register_read(kestin_sim::registers::kMajorFpga, 3),
                 Verdict::Ignored});
  SdlCommand command;
  (void)command.configure(SdlState::Idle, SdlRampLength::V16_384us, 10.0f, 45.0f, 0.0f, 6.0f);
  out.push_back({"an SDL command", sdl_datagram(command, 4), Verdict::Ignored});
  return out;
}

TEST(DataPathStrangers, UndecodableDatagramsAreDroppedAndTheStreamGoesOn) {
  auto *logs = fresh_logs();
  ASSERT_NE(logs, nullptr);
  FaultRig rig;
  rig.start_streaming(slow_20fps());
  ASSERT_TRUE(rig.sim);
  ASSERT_TRUE(rig.stream_frames(1));

  auto stranger = udp_base::UdpSender::create(udp_base::UnicastSenderConfig{
      "127.0.0.1:0", fmt::format("127.0.0.1:{}", rig.path->data_endpoint()->port())});
  ASSERT_TRUE(stranger) << stranger.error().chain();
  const auto datagrams = strangers();
  std::size_t undecodable = 0;
  std::size_t over_long = 0;
  constexpr int kRounds = 30; // over about three frames
  for (int round = 0; round < kRounds; ++round) {
    for (const auto &d : datagrams) {
      ASSERT_TRUE(stranger->send(d.bytes)) << d.name;
      if (d.verdict == Verdict::Undecodable) ++undecodable;
      if (d.verdict == Verdict::OverLong) ++over_long;
    }
    std::this_thread::sleep_for(e2e::scaled(20ms));
  }
  ASSERT_TRUE(rig.stream_frames(2));
  rig.stop_sim_and_drain();

  const auto drops = rig.path->receiver_drops();
  EXPECT_EQ(drops.kernel_dropped, 0u);
  EXPECT_EQ(drops.dsp_dropped + drops.dsp_duplicates + drops.heartbeat_dropped + drops.heartbeat_duplicates,
            0u);
  EXPECT_EQ(drops.undecodable_dropped, undecodable);
  EXPECT_EQ(drops.truncated_dropped, over_long);
  // Every frame, the ones during the visit included, is whole and in order.
  const auto &frames = rig.frames;
  ASSERT_GE(frames.size(), 5u) << describe(frames);
  EXPECT_EQ(frames.front()->frame_index(), 1u);
  EXPECT_EQ(frames.size(), rig.sim->counters().frames) << describe(frames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->n_points(), whole_frame_points(frames[i])) << describe(frames);
    EXPECT_EQ(dropped_ramps(frames[i]), 0u) << describe(frames);
    if (i > 0) {
      EXPECT_EQ(frames[i]->frame_index(), frames[i - 1]->frame_index() + 1) << describe(frames);
    }
  }
  rig.expect_clean_stop();

  // Each undecodable datagram is reported: the first few with a line each,
  // the rest in summaries (the last when the receiver stops), so the log
  // stays short however many strangers come.
  // The last summary comes from the receive loop as its task winds down on
  // the runtime, which a busy machine may do a moment after the stop.
  const std::size_t full = logs->count_containing("Dropping packet with opcode");
  const std::size_t full_over_long = logs->count_containing("longer than the 4096-byte receive buffer");
  EXPECT_LE(full, 10u);
  EXPECT_LE(full_over_long, 10u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((full + summarised(*logs, "undecodable packets") < undecodable ||
          full_over_long + summarised(*logs, "over-long datagrams") < over_long) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(full + summarised(*logs, "undecodable packets"), undecodable);
  EXPECT_EQ(full_over_long + summarised(*logs, "over-long datagrams"), over_long);
}

} // namespace
