/*
 * Tests drive a FrameAssembler by hand with point blocks, gaps and frame ends, and read its
 * published frames through buffered or latest subscriptions that the fixture registers. They check
 * which points a frame keeps, how the frame is stamped from the first block, the sensor state and
 * the time sync, and when storage is reused. They also check state-only frames, queue overflow,
 * the removal of subscriptions that are gone, and waking a waiting receiver. The last test drives
 * a PeakDumpTee through sink installs, backpressure and session ends, checking its message
 * counters and log summaries.
 */
#include "kestin_pipeline/frame_assembler.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "kestin_pipeline/peak_dump_tee.hpp"
#include "kestin_pipeline/subscription.hpp"
#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"

namespace kestin_pipeline {
namespace {

using logging_utils::Level;
using logging_utils::LogCapture;
using ostrel_types::PointDataV1;
using ostrel_types::SensorStateRawV1;

// The leading points take the given drop reasons in order, ranges 1, 2, 3 and so on, and rows 0,
// 32, 64 and so on; points past the list keep their defaults. The block converts to a stream
// message on return.
PointsStreamMessage block(std::uint16_t ramp, std::initializer_list<std::uint8_t> drop_reasons,
                          std::uint64_t secs = 100, std::uint32_t nanos = 7) {
  PointsBlock b;
  b.ramp_count = ramp;
  b.timestamp_secs = secs;
  b.timestamp_nanos = nanos;
  std::size_t c = 0;
  for (auto reason : drop_reasons) {
    b.points[c].drop_reason = reason;
    b.points[c].range_m = static_cast<float>(c + 1);
    b.points[c].elevation_idx = static_cast<std::uint16_t>(32 * c);
    b.points[c].user_data = 0xFFFF; // the assembler owns this field's value
    ++c;
  }
  return b;
}

PointsStreamMessage end(std::uint32_t frame, std::uint16_t dropped = 0) { return EndOfFrame{frame, dropped}; }

class AssemblerTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  // The sender stays in subscribers_, which process may shrink once its subscription is gone.
  FrameSubscription subscribe(std::size_t capacity = 16) {
    auto made = SubscriberSender::new_buffered(capacity);
    EXPECT_TRUE(made);
    subscribers_.push_back(std::move(made->first));
    return std::move(made->second);
  }
  // The result of process is ignored; tests look only at what the subscriptions receive.
  void feed(FrameAssembler &a, PointsStreamMessage m) { (void)a.process(m, subscribers_); }

  LogCapture *logs_ = nullptr;
  std::vector<SubscriberSender> subscribers_;
};

TEST_F(AssemblerTest, FrameCollectsValidPointsAndIsStamped) {
  auto time_sync = std::make_shared<ostrel_types::SharedTimeSyncState>();
  ostrel_types::TimeSyncState sync;
  sync.valid = true;
  sync.offset_ns = -1234;
  sync.jitter_ns = 56;
  sync.round_trip_ns = 7890;
  time_sync->write(sync);
  FrameAssembler a(false, time_sync);
  auto sub = subscribe();
  SensorStateRawV1 state = SensorStateRawV1::default_snapshot();
  state.total_frame_count = 40;
  state.product_id = 254;
  a.set_current_state(state);

  // Reason 1 sits at indices 0, 2, 4 and 5, so this block gives four points and the next block
  // gives one, five in all. The frame takes its timestamp from this first block.
  feed(a, block(5791, {1, 11, 1, 51, 1, 1, 31, 84}, 1700000000, 42));
  // The gap between the two blocks adds no point.
  feed(a, Gap{3});
  feed(a, block(5792, {1}));
  feed(a, end(43, 9));
  auto frame = sub.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->n_points(), 4u + 1u);
  EXPECT_EQ(frame->n_valid_points(), 5u);
  EXPECT_EQ(frame->frame_index(), 43u);
  EXPECT_EQ(frame->timestamp_seconds(), 1700000000);
  EXPECT_EQ(frame->timestamp_nanoseconds(), 42u);
  EXPECT_EQ(frame->points()[0].timestamp_nanosecs, 94879744u); // ramp 5791
  EXPECT_EQ(frame->points()[0].user_data, 0);
  // The frame's third point is block index 4, whose row is 32 * 4 = 128.
  EXPECT_EQ(frame->points()[2].elevation_idx, 128);
  EXPECT_TRUE(frame->carries_state());
  EXPECT_EQ(frame->device_id(), "SIM-SW");
  const auto host = frame->host_state();
  ASSERT_TRUE(host);
  // Frame 43 against a state total_frame_count of 40 gives an age of 3 frames.
  EXPECT_EQ(host->state_age_frames, 3);
  // This comes from the frame end's second field, 9.
  EXPECT_EQ(host->dropped_ramps, 9);
  EXPECT_TRUE(host->sync_valid);
  EXPECT_EQ(host->sync_offset_ns, -1234);
  EXPECT_EQ(host->sync_jitter_ns, 56u);
  EXPECT_EQ(host->sync_round_trip_ns, 7890u);
  EXPECT_EQ(a.frames_published(), 1u);
  EXPECT_EQ(a.points_published(), 5u);
}

TEST_F(AssemblerTest, FrameEndsWithoutPointBlocksPublishNothing) {
  FrameAssembler a(false, nullptr);
  auto sub = subscribe();
  // Frame ends and gaps with no point block before them publish nothing.
  feed(a, end(1));
  feed(a, Gap{2});
  feed(a, end(2));
  EXPECT_EQ(sub.try_recv(), nullptr);
  // A frame of only invalid points is still published, empty.
  feed(a, block(0, {11, 12, 13, 14, 15, 16, 21, 81}));
  feed(a, end(3));
  auto frame = sub.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->n_points(), 0u);
  EXPECT_EQ(frame->frame_index(), 3u);
  EXPECT_FALSE(frame->host_state()->sync_valid); // no time sync: nothing to report
}

TEST_F(AssemblerTest, DiagnosticModeKeepsEveryPoint) {
  FrameAssembler a(true, nullptr);
  auto sub = subscribe();
  // Only reason 1 counts as valid; diagnostic mode keeps the other seven as well.
  feed(a, block(0, {1, 11, 24, 31, 45, 51, 71, 84}));
  feed(a, end(0));
  auto frame = sub.try_recv();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->n_points(), 8u);
  EXPECT_EQ(frame->n_valid_points(), 1u);
  EXPECT_EQ(frame->points()[7].drop_reason, 84);
}

// Frames reuse the point storage of frames every subscriber released, and
// never touch a frame somebody still holds.
TEST_F(AssemblerTest, ReleasedFramesLendTheirStorageToLaterFrames) {
  FrameAssembler a(false, nullptr);
  auto sub = subscribe();
  feed(a, block(0, {1, 1, 1}));
  feed(a, end(0));
  auto held = sub.try_recv();
  ASSERT_TRUE(held);
  feed(a, block(0, {1, 1, 1, 1, 1}));
  feed(a, end(1));
  auto released = sub.try_recv();
  ASSERT_TRUE(released);
  // Both frames are alive at the same time here, so their point storage must differ.
  EXPECT_NE(released->points().data(), held->points().data());
  const auto *storage = released->points().data();
  // Dropping the only reference lets the assembler take this storage back.
  released.reset();
  feed(a, block(0, {1, 1, 1, 1}, 300));
  feed(a, end(2));
  auto next = sub.try_recv();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->n_points(), 4u);
  EXPECT_EQ(next->timestamp_seconds(), 300);
  // The frame after the released one was already accumulating in a buffer
  // of its own; the one after that gets the returned storage.
  feed(a, block(0, {1}));
  feed(a, end(3));
  auto last = sub.try_recv();
  ASSERT_TRUE(last);
  EXPECT_NE(next->points().data(), storage);
  EXPECT_EQ(last->points().data(), storage);
  ASSERT_EQ(held->n_points(), 3u);
  EXPECT_FLOAT_EQ(held->points()[2].range_m, 3.0f);
  EXPECT_EQ(held->frame_index(), 0u);
}

TEST_F(AssemblerTest, UnexpectedPairBlockIsReported) {
  FrameAssembler a(false, nullptr);
  // A PeakPairBlock should already have become a point block in an earlier stage, so the assembler
  // logs it as an error.
  PointsStreamMessage m = kestin_dsp::PeakPairBlock{};
  (void)a.process(m, subscribers_);
  EXPECT_TRUE(logs_->contains(
      Level::Error,
      "FrameAssembler received unexpected PeakPairBlock — should have been converted upstream"));
}

TEST_F(AssemblerTest, StateOnlyFrameCarriesTheHeartbeat) {
  FrameAssembler a(false, nullptr);
  auto sub = subscribe();
  SensorStateRawV1 raw = SensorStateRawV1::default_snapshot();
  // Only the low 32 bits of total_frame_count become the frame index, which gives 77.
  raw.total_frame_count = (std::uint64_t{1} << 32) + 77;
  raw.dsp_timestamp = kestin_interface_contract::Timestamp(1700000001, 500);
  a.publish_state_only_frame(raw, subscribers_);
  auto frame = sub.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->n_points(), 0u);
  EXPECT_EQ(frame->frame_index(), 77u);
  EXPECT_EQ(frame->timestamp_seconds(), 1700000001);
  EXPECT_EQ(frame->timestamp_nanoseconds(), 500u);
  // A state-only frame carries the very state it was built from, so its age is 0.
  EXPECT_EQ(frame->host_state()->state_age_frames, 0);
  EXPECT_EQ(frame->host_state()->dropped_ramps, 0);
  // Not while a frame is accumulating.
  feed(a, block(0, {1}));
  a.publish_state_only_frame(raw, subscribers_);
  EXPECT_EQ(sub.try_recv(), nullptr);
  EXPECT_TRUE(logs_->contains(Level::Debug, "State-only frame skipped: a frame is still accumulating"));
}

TEST_F(AssemblerTest, SubscriptionsBufferOrKeepOnlyTheLatest) {
  FrameAssembler a(false, nullptr);
  // Capacity 2 against four frames means frames 3 and 4 find the queue full and are counted rather
  // than queued.
  auto buffered = subscribe(2);
  auto [latest_sender, latest] = SubscriberSender::new_latest();
  subscribers_.push_back(std::move(latest_sender));
  for (std::uint32_t f = 1; f <= 4; ++f) {
    feed(a, block(0, {1}));
    feed(a, end(f));
  }
  // Buffered: frames 1 and 2 stay queued, 3 and 4 were dropped and counted.
  EXPECT_EQ(buffered.frames_dropped(), 2u);
  EXPECT_EQ(logs_->count_containing("FrameSubscription: buffer full, dropping frame"), 2u);
  EXPECT_EQ(buffered.try_recv()->frame_index(), 1u);
  EXPECT_EQ(buffered.try_recv()->frame_index(), 2u);
  EXPECT_EQ(buffered.try_recv(), nullptr);
  EXPECT_EQ(buffered.frames_received(), 2u);
  // Latest: only the fourth, once.
  EXPECT_EQ(latest.try_recv()->frame_index(), 4u);
  EXPECT_EQ(latest.try_recv(), nullptr);
  EXPECT_EQ(latest.frames_dropped(), 0u);
  EXPECT_FALSE(SubscriberSender::new_buffered(0));
  EXPECT_EQ(SubscriberSender::new_buffered(0).error().chain(), "Buffered capacity must be > 0");
}

TEST_F(AssemblerTest, DroppedSubscriptionIsRemovedAtTheNextPublication) {
  FrameAssembler a(false, nullptr);
  auto kept = subscribe();
  { auto gone = subscribe(); }
  ASSERT_EQ(subscribers_.size(), 2u);
  feed(a, block(0, {1}));
  feed(a, end(1));
  EXPECT_EQ(subscribers_.size(), 1u);
  EXPECT_TRUE(kept.try_recv());
}

TEST_F(AssemblerTest, WaitingReceiverWakesOnPublication) {
  FrameAssembler a(false, nullptr);
  auto sub = subscribe();
  // Publishing 20 ms later makes recv_for actually wait instead of finding a frame already queued.
  // The thread is joined before the frame is checked.
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed(a, block(0, {1}));
    feed(a, end(9));
  });
  auto frame = sub.recv_for(std::chrono::seconds(2));
  publisher.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_index(), 9u);
}

// The batch holds n empty peak messages; the tee's forwarded and dropped counters count messages,
// not batches.
kestin_receiver::Batch batch_of(std::size_t n) {
  kestin_receiver::Batch b;
  for (std::size_t i = 0; i < n; ++i) b.emplace_back(kestin_interface_contract::PeaksMessage{});
  return b;
}

TEST_F(AssemblerTest, PeakDumpTeeForwardsDropsAndEndsSessions) {
  // One worker thread gives the batch queues an executor.
  ostrel_runtime::Runtime rt(1);
  PeakDumpControl control;
  PeakDumpTee tee(control);
  tee.poll_control();
  tee.forward(batch_of(3)); // no sink: nothing happens
  EXPECT_FALSE(tee.has_sink());

  auto first = std::make_shared<kestin_receiver::BatchQueue>(rt.executor(), 2);
  control.install(first);
  tee.poll_control();
  // With capacity 2, the batches of 3 and 0 take both places. The next two batches, 4 + 5 = 9
  // messages, are therefore dropped while forwarded stays at 3.
  tee.forward(batch_of(3));
  tee.forward(batch_of(0)); // an empty batch still goes out
  EXPECT_EQ(first->size(), 2u);
  tee.forward(batch_of(4)); // full
  tee.forward(batch_of(5)); // full again: counted, warned once
  EXPECT_EQ(tee.forwarded(), 3u);
  EXPECT_EQ(tee.dropped(), 9u);
  EXPECT_EQ(logs_->count_containing("peak-dump sink full; dropping batches until the writer catches up"), 1u);
  (void)first->try_receive();
  // After one batch is taken out, this batch fits and brings forwarded to 4. The next batch finds
  // the queue full again, raising dropped to 10 and logging the warning a second time.
  tee.forward(batch_of(1)); // room again: re-arms the warning
  tee.forward(batch_of(1));
  EXPECT_EQ(logs_->count_containing("peak-dump sink full"), 2u);

  // A second sink ends the first session with its summary.
  auto second = std::make_shared<kestin_receiver::BatchQueue>(rt.executor(), 8);
  control.install(second);
  tee.poll_control();
  // The summary reports the session totals: 4 forwarded and 10 dropped.
  EXPECT_TRUE(logs_->contains(Level::Warn,
                              "peak dump session ended: 4 messages forwarded, 10 DROPPED to backpressure"));
  tee.forward(batch_of(2));
  EXPECT_EQ(second->size(), 1u);

  // The consumer going away ends the session at the next batch.
  second->close_receiving();
  // This batch goes to a closed queue and counts neither as forwarded nor as dropped, so the
  // summary reports only the earlier 2.
  tee.forward(batch_of(2));
  EXPECT_FALSE(tee.has_sink());
  EXPECT_TRUE(logs_->contains(Level::Info, "peak dump session ended: 2 messages forwarded, none dropped"));

  // A cleared sink is never adopted.
  auto third = std::make_shared<kestin_receiver::BatchQueue>(rt.executor(), 8);
  control.install(third);
  // The clear comes before poll_control, so the third queue is never picked up.
  control.clear();
  tee.poll_control();
  EXPECT_FALSE(tee.has_sink());
}

} // namespace
} // namespace kestin_pipeline
