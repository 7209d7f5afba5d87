#include "kestin_receiver/kestin_receiver.hpp"

#include <chrono>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_support/json_config.hpp"
#include "udp_base/udp_sender.hpp"

namespace kestin_receiver {

using kestin_interface_contract::PeaksMessage;
using ostrel_types::SensorStateRawV1;
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::KestinUdpPacket;
using logging_utils::Level;
using logging_utils::LogCapture;

std::vector<std::uint8_t> peaks_datagram(std::uint16_t seq, std::uint16_t ramp_count) {
  PeaksMessage p;
  p.ramp_count = ramp_count;
  p.ramp_type = ramp_count % 2;
  p.timestamp = kestin_interface_contract::Timestamp(1000, ramp_count);
  return KestinUdpPacket::with_payload(p, seq).to_bytes();
}

std::vector<std::uint8_t> heartbeat_datagram(std::uint16_t seq, std::uint8_t frame_rate_half_fps = 20,
                                             std::uint64_t frame = 7) {
  HeartbeatMessage h;
  h.product_id = 254;
  h.frame_rate_half_fps = frame_rate_half_fps;
  h.total_frame_count = frame;
  h.embedded_peaks.timestamp = kestin_interface_contract::Timestamp(2000, 5);
  h.embedded_peaks.scan_direction = 1;
  return KestinUdpPacket::with_payload(h, seq).to_bytes();
}

// A receiver on loopback with a sender aimed at it, and the queue between
// the receiver and the test, which plays the pipeline.
class ReceiverFixture : public ::testing::Test {
protected:
  void start(ReceiverConfig config, std::size_t capacity = 64) {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    config.multicast =
        udp_base::MulticastReceiverConfig::with_interface("127.0.0.1:0", "239.255.77.41", "127.0.0.1");
    config.channel_capacity = capacity;
    auto made = KestinReceiver::create(config);
    ASSERT_TRUE(made) << made.error().chain();
    receiver_.emplace(std::move(*made));
    queue_ = std::make_shared<BatchQueue>(rt_.executor(), capacity);
    auto started = receiver_->start_receiver_task(rt_.executor(), queue_);
    ASSERT_TRUE(started) << started.error().chain();
    auto sender = udp_base::UdpSender::create(udp_base::UnicastSenderConfig{
        "127.0.0.1:0", fmt::format("127.0.0.1:{}", receiver_->local_endpoint()->port())});
    ASSERT_TRUE(sender) << sender.error().chain();
    sender_.emplace(std::move(*sender));
  }

  void send(const std::vector<std::uint8_t> &datagram) { ASSERT_TRUE(sender_->send(datagram)); }

  std::optional<Batch> next_batch(std::chrono::milliseconds limit = 2s) {
    auto work = [this, limit]() -> asio::awaitable<std::optional<Batch>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto r = co_await (queue_->receive() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(std::move(r));
      co_return std::nullopt;
    };
    return rt_.block_on(work());
  }

  // Waits until the receiver has taken in `n` DSP messages' worth of
  // datagrams (the counters lag the socket).
  void settle() { std::this_thread::sleep_for(100ms); }

  ostrel_runtime::Runtime rt_{2};
  LogCapture *logs_ = nullptr;
  std::optional<KestinReceiver> receiver_;
  std::shared_ptr<BatchQueue> queue_;
  std::optional<udp_base::UdpSender> sender_;
};

TEST(ReceiverConfig, ValidationNamesTheFirstBadValue) {
  struct Case {
    std::size_t batch, buffer, capacity;
    const char *message;
  };
  const Case cases[] = {
      {1, 4096, 10, "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
      {2, 292, 10, "recv_buffer_size must be at least 293 bytes, got 292"},
      {32, 293, 0, "channel_capacity must be at least 1 (a queue of capacity 0 cannot be created), got 0"},
      {1, 10, 0, "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
  };
  for (const auto &c : cases) {
    ReceiverConfig config;
    config.batch_size = c.batch;
    config.recv_buffer_size = c.buffer;
    config.channel_capacity = c.capacity;
    auto made = KestinReceiver::create(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().chain(), c.message);
  }
  ReceiverConfig ok;
  ok.batch_size = 2;
  ok.recv_buffer_size = 293;
  ok.channel_capacity = 1;
  EXPECT_TRUE(ok.validate());
  EXPECT_EQ(ReceiverConfig{}.multicast.interface_addr, "192.168.1.100");
}

TEST(CountDropsWithMax, CountsGapsOfAWrappingCounter) {
  struct Case {
    std::uint16_t previous, current, max;
    std::optional<std::uint16_t> drops;
  };
  const Case cases[] = {
      {5, 5, 9, std::nullopt}, {9, 0, 9, 0}, {8, 0, 9, 1}, {3, 7, 9, 3}, {3, 4, 9, 0}, {0, 9, 9, 8},
      {65535, 0, 65535, 0}};
  for (const auto &c : cases) {
    auto r = count_drops_with_max(c.previous, c.current, c.max);
    ASSERT_TRUE(r) << c.previous << "->" << c.current;
    EXPECT_EQ(*r, c.drops) << c.previous << "->" << c.current;
  }
  EXPECT_EQ(count_drops_with_max(10, 0, 9).error().chain(), "previous value 10 exceeds max 9");
  EXPECT_EQ(count_drops_with_max(0, 10, 9).error().chain(), "current value 10 exceeds max 9");
}

TEST(ReceiverPeaksPerFrame, FollowsTheQuantisedFramePeriod) {
  EXPECT_EQ(ostrel_types::sweep_peaks_per_frame(20), 5792u); // 10 fps
  EXPECT_EQ(ostrel_types::sweep_peaks_per_frame(0), 0u);
  EXPECT_EQ(ostrel_types::sweep_peaks_per_frame(40), 32u * 85u); // 20 fps: (0.05 - 0.005) / 524.288 us
  EXPECT_GT(ostrel_types::sweep_peaks_per_frame(1), 0xFFFFu);    // 0.5 fps does not fit 16 bits
}

TEST_F(ReceiverFixture, SequenceChecksCountDropsAndDuplicatesPerKind) {
  ReceiverConfig config;
  config.batch_size = 2; // flush often; batching is not under test here
  start(config);
  // 65534, 65535, 0, 1: a wrap, no drop. Then 10 (gap of 8), 12 (gap 1),
  // 12 again (duplicate), 9 (gap 65532).
  for (std::uint16_t seq : {65534, 65535, 0, 1, 10, 12, 12, 9}) send(peaks_datagram(seq, 0));
  settle();
  auto report = receiver_->generate_drops_report();
  EXPECT_EQ(report.dsp_received, 6u); // the first message is only recorded
  EXPECT_EQ(report.dsp_dropped, 8u + 1u + 65532u);
  EXPECT_EQ(report.dsp_duplicates, 1u);
  EXPECT_TRUE(logs_->contains(Level::Warn, "DSP sequence drop detected: 10 -> 12 (1 dropped)"));
  EXPECT_TRUE(logs_->contains(Level::Warn, "DSP duplicate sequence ID: 12"));
  EXPECT_TRUE(logs_->contains(Level::Warn, "DSP sequence drop detected: 12 -> 9 (65532 dropped)"));

  // Heartbeats count on their own.
  for (std::uint16_t seq : {3, 4, 6}) send(heartbeat_datagram(seq));
  settle();
  report = receiver_->generate_drops_report();
  EXPECT_EQ(report.heartbeat_received, 2u);
  EXPECT_EQ(report.heartbeat_dropped, 1u);
  EXPECT_EQ(report.dsp_received, 6u);
  EXPECT_FLOAT_EQ(report.heartbeat_drop_rate, 1.0f / 3.0f);
  EXPECT_TRUE(logs_->contains(Level::Warn, "Heartbeat sequence drop detected: 4 -> 6 (1 dropped)"));
}

TEST_F(ReceiverFixture, HeartbeatStartsABatchOfSnapshotAndEmbeddedRamp) {
  start(ReceiverConfig{});
  for (std::uint16_t i = 0; i < 5; ++i) send(peaks_datagram(i, i));
  send(heartbeat_datagram(0, 20, 42));
  auto first = next_batch();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(+std::get<PeaksMessage>((*first)[i]).ramp_count, i);
  auto second = next_batch();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  const auto &snapshot = std::get<SensorStateRawV1>((*second)[0]);
  EXPECT_EQ(+snapshot.total_frame_count, 42u);
  EXPECT_EQ(+snapshot.last_heartbeat_frame, 42u);
  EXPECT_EQ(+snapshot.product_id, 254);
  EXPECT_EQ(snapshot.dsp_timestamp, kestin_interface_contract::Timestamp(2000, 5));
  EXPECT_EQ(+snapshot.frame_start_toggle, 1);
  EXPECT_EQ(std::get<PeaksMessage>((*second)[1]).timestamp, kestin_interface_contract::Timestamp(2000, 5));
}

TEST_F(ReceiverFixture, FlushesOnAFullBatchAndOnTheLastRampOfAFrame) {
  ReceiverConfig config;
  config.batch_size = 4;
  start(config);
  send(heartbeat_datagram(0, 20)); // 10 fps: 5792 ramps, the last is 5791
  ASSERT_TRUE(next_batch());
  for (std::uint16_t i = 0; i < 6; ++i) send(peaks_datagram(i, static_cast<std::uint16_t>(5786 + i)));
  auto full = next_batch();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4u); // 5786..5789
  auto last = next_batch();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2u); // 5790, 5791: the frame's last ramp flushes
  EXPECT_EQ(+std::get<PeaksMessage>(last->back()).ramp_count, 5791);
}

TEST_F(ReceiverFixture, HostTimestampsReplaceSensorTimestampsWhenAsked) {
  ReceiverConfig config;
  config.use_msg_timestamp = false;
  start(config);
  const auto before = std::chrono::system_clock::now();
  send(heartbeat_datagram(0));
  auto batch = next_batch();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  const auto &snapshot = std::get<SensorStateRawV1>((*batch)[0]);
  const auto stamp = snapshot.dsp_timestamp;
  EXPECT_EQ(std::get<PeaksMessage>((*batch)[1]).timestamp, stamp);
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.seconds()) + std::chrono::nanoseconds(stamp.nanoseconds())));
  EXPECT_GE(at + 1ms, before);
  EXPECT_LE(at, after + 1ms);
}

TEST_F(ReceiverFixture, UndecodableDatagramsAreLoggedAndSkipped) {
  start(ReceiverConfig{});
  send({0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // unknown opcode
  send({0x04, 1, 2});                               // too short
  auto wrong_size = peaks_datagram(1, 0);
  wrong_size.pop_back(); // 146-byte peaks payload
  send(wrong_size);
  send(heartbeat_datagram(0));
  auto batch = next_batch();
  ASSERT_TRUE(batch); // the loop carried on
  EXPECT_EQ(batch->size(), 2u);
  EXPECT_TRUE(logs_->contains(Level::Warn, "Dropping packet with opcode 0x0e: Invalid opcode: 0x0e"));
  EXPECT_TRUE(logs_->contains(
      Level::Warn, "Dropping packet with opcode 0x04: Packet too small: expected at least 13 bytes, got 3"));
  EXPECT_TRUE(logs_->contains(Level::Warn,
                              "Dropping packet with opcode 0x04: Payload size mismatch for PeaksMessage: "
                              "expected 147 bytes, got 146"));
}

TEST_F(ReceiverFixture, AStreamOfGarbageLogsAFewLinesAndCountsEveryDatagram) {
  start(ReceiverConfig{});
  constexpr std::uint64_t kGarbage = 500;
  for (std::uint64_t i = 0; i < kGarbage; ++i) send({0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Once a second has passed, the next datagram of any kind brings the
  // summary of what was held back.
  std::this_thread::sleep_for(1100ms);
  send(heartbeat_datagram(0));
  ASSERT_TRUE(next_batch());
  const auto drops = receiver_->generate_drops_report();
  const std::uint64_t arrived = kGarbage - drops.kernel_dropped;
  EXPECT_EQ(drops.undecodable_dropped, arrived);
  EXPECT_EQ(drops.truncated_dropped, 0u);
  // On a busy machine the garbage may have been read less than a second
  // before the heartbeat; the rest of the summary goes out as the loop ends.
  receiver_.reset();
  while (next_batch(1s)) {
  }

  const std::size_t full = logs_->count_containing("Dropping packet with opcode 0x0e");
  EXPECT_GE(full, 1u);
  EXPECT_LE(full, 10u);
  std::uint64_t summarised = 0;
  for (const auto &[held, total] : logs_->scanned_pairs(
           "Dropped %llu more undecodable packets without a line each (%llu undecodable in total)")) {
    summarised += held;
    EXPECT_EQ(total, arrived);
  }
  EXPECT_EQ(full + summarised, arrived);
}

// A lossy link gives a gap or a repeat every few datagrams: a few lines in
// full, then summaries, and every gap and repeat accounted for in them.
TEST_F(ReceiverFixture, ManyGapsAndRepeatsLogAFewLinesAndSummariseTheRest) {
  ReceiverConfig config;
  config.batch_size = 1024; // one batch, flushed by the heartbeat that ends the test's stream
  start(config);
  constexpr std::uint16_t kGaps = 300;
  std::uint16_t seq = 0;
  send(peaks_datagram(seq, 0));
  for (std::uint16_t i = 0; i < kGaps; ++i) {
    seq = static_cast<std::uint16_t>(seq + 2); // one lost before each
    send(peaks_datagram(seq, 0));
    send(peaks_datagram(seq, 0)); // and a repeat after it
  }
  send(heartbeat_datagram(0));
  ASSERT_TRUE(next_batch()); // the peaks, flushed when the heartbeat was read
  const auto drops = receiver_->generate_drops_report();
  if (drops.kernel_dropped > 0)
    GTEST_SKIP() << "the kernel dropped datagrams; the gaps are not the ones sent";
  EXPECT_EQ(drops.dsp_dropped, kGaps);
  EXPECT_EQ(drops.dsp_duplicates, kGaps);
  // Whatever is still held back goes out as a summary when the loop ends
  // (or with a good datagram once its second is up).
  receiver_.reset();
  while (next_batch(1s)) {
  } // the stream ends after the loop's last summary

  struct Kind {
    const char *full;
    const char *summary;
    std::uint64_t total;
  };
  for (const Kind &kind :
       {Kind{"DSP sequence drop detected",
             "DSP sequence drops: %llu more gaps without a line each (%llu dropped in total)",
             drops.dsp_dropped},
        Kind{"DSP duplicate sequence ID",
             "DSP duplicates: %llu more repeated sequence IDs without a line each (%llu in total)",
             drops.dsp_duplicates}}) {
    const std::size_t full = logs_->count_containing(kind.full);
    EXPECT_GE(full, 1u) << kind.full;
    EXPECT_LE(full, 20u) << kind.full;
    std::uint64_t summarised = 0;
    for (const auto &[held, total] : logs_->scanned_pairs(kind.summary)) {
      summarised += held;
      EXPECT_LE(total, kind.total);
    }
    EXPECT_EQ(full + summarised, kind.total) << kind.full;
  }
}

// A datagram longer than the receive buffer is dropped whole and counted,
// never cut to the buffer and parsed: here a valid heartbeat followed by
// junk, which cut to a buffer of a heartbeat's size would pass for one.
TEST_F(ReceiverFixture, OverLongDatagramsAreCountedNotCut) {
  ReceiverConfig config;
  config.recv_buffer_size = 293; // 13 framing bytes and a heartbeat
  start(config);
  constexpr std::uint64_t kOverLong = 40;
  for (std::uint64_t i = 0; i < kOverLong; ++i) {
    auto datagram = heartbeat_datagram(static_cast<std::uint16_t>(i));
    datagram.resize(i % 2 == 0 ? 294 : 9000, 0xAB);
    send(datagram);
  }
  send(heartbeat_datagram(100));
  auto batch = next_batch();
  ASSERT_TRUE(batch); // the loop carried on
  ASSERT_EQ(batch->size(), 2u);
  auto drops = receiver_->generate_drops_report();
  const std::uint64_t arrived = kOverLong - drops.kernel_dropped;
  EXPECT_EQ(drops.truncated_dropped, arrived);
  EXPECT_EQ(drops.undecodable_dropped, 0u);
  EXPECT_EQ(drops.heartbeat_received + drops.heartbeat_duplicates + drops.heartbeat_dropped, 0u)
      << "only the last heartbeat, the first of its kind, was taken in";
  EXPECT_TRUE(
      logs_->contains(Level::Warn, "Dropping a 294-byte datagram: longer than the 293-byte receive buffer"));
  EXPECT_LE(logs_->count_containing("longer than the 293-byte receive buffer"), 10u);

  // The held-back lines go out as a summary; the drop summary keeps the count.
  receiver_.reset();
  while (next_batch(1s)) {
  } // the stream ends after the loop's last summary
  std::uint64_t lines = logs_->count_containing("longer than the 293-byte receive buffer");
  for (const auto &[held, total] : logs_->scanned_pairs(
           "Dropped %llu more over-long datagrams without a line each (%llu over-long in total)")) {
    lines += held;
    EXPECT_EQ(total, arrived);
  }
  EXPECT_EQ(lines, arrived);
  EXPECT_TRUE(
      logs_->contains(Level::Warn, fmt::format("Dropped (longer than the receive buffer): {}", arrived)));
}

TEST_F(ReceiverFixture, AFullQueueDropsWholeBatchesAndCountsThem) {
  ReceiverConfig config;
  config.batch_size = 2;
  start(config, 1);
  for (std::uint16_t i = 0; i < 10; ++i) send(peaks_datagram(i, 0)); // 5 batches; 1 fits
  settle();
  const auto report = receiver_->generate_drops_report();
  EXPECT_EQ(report.backpressure_dropped, 8u);
  EXPECT_TRUE(logs_->contains(Level::Warn, "Dropped 2 batch due to backpressure (total: 2)"));
  EXPECT_EQ(logs_->count_containing("due to backpressure"), 1u); // then quiet until a multiple of 1000
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(ReceiverFixture, EndsCleanlyWhenThePipelineGoesAway) {
  start(ReceiverConfig{});
  queue_->close_receiving();
  send(heartbeat_datagram(0));
  const auto result = receiver_->task().join_for(2s);
  ASSERT_TRUE(result.has_value()) << "receiver did not stop";
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(
      logs_->contains(Level::Info, "Downstream channel closed while sending batch - shutting down receiver"));
  EXPECT_TRUE(logs_->contains(Level::Info, "Receiver loop exiting cleanly due to downstream disconnect"));
}

TEST_F(ReceiverFixture, DestroyingTheReceiverLogsItsSummaryAndEndsTheStream) {
  start(ReceiverConfig{});
  send(peaks_datagram(0, 0));
  send(peaks_datagram(2, 1));
  settle();
  receiver_.reset();
  EXPECT_TRUE(logs_->contains(Level::Info, "KestinReceiver shutting down"));
  EXPECT_TRUE(logs_->contains(Level::Warn, "DSP dropped (UDP): 1 / 2 [50.000000000%]"));
  EXPECT_TRUE(logs_->contains(Level::Info, "No backpressure drops"));
  EXPECT_TRUE(logs_->contains(Level::Info, "No kernel receive-buffer drops"));
  // The queue's sending side closes with the task: the pipeline sees the end.
  std::optional<Batch> batch;
  do {
    batch = next_batch(1s);
  } while (batch);
  EXPECT_FALSE(batch);
}

} // namespace
} // namespace kestin_receiver

namespace kestin_receiver {
namespace {

TEST(ReceiverConfigJson, MissingKeysKeepTheirDefaults) {
  auto config = ostrel_support::from_json_text<ReceiverConfig>(
      R"({"batch_size": 64, "multicast": {"group_addr": "239.1.2.3"}, "use_msg_timestamp": false})");
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->batch_size, 64u);
  EXPECT_EQ(config->recv_buffer_size, 4096u);
  EXPECT_EQ(config->channel_capacity, 256u);
  EXPECT_FALSE(config->use_msg_timestamp);
  EXPECT_EQ(config->multicast.bind_addr, "0.0.0.0:5678");
  EXPECT_EQ(config->multicast.group_addr, "239.1.2.3");
  EXPECT_EQ(config->multicast.interface_addr, "192.168.1.100"); // the stream's default, not the socket's
}

TEST(ReceiverConfigJson, UnknownAndRepeatedKeysAreRejected) {
  struct Case {
    const char *json;
    const char *fragment;
  };
  const Case cases[] = {
      {R"({"batch": 3})", "unknown field `batch`"},
      {R"({"multicast": {"port": 1}})", "multicast: unknown field `port`"},
      {R"({"batch_size": 3, "batch_size": 4})", "duplicate field `batch_size`"},
      {R"({"batch_size": -1})", "batch_size"},
  };
  for (const auto &c : cases) {
    auto config = ostrel_support::from_json_text<ReceiverConfig>(c.json);
    ASSERT_FALSE(config) << c.json;
    EXPECT_NE(config.error().chain().find(c.fragment), std::string::npos) << config.error().chain();
  }
}

} // namespace
} // namespace kestin_receiver
