/*
 * Exercises PointBufferPool, which lends point vectors through take() and gets them back when the
 * last FramePtr made by share() is released. A released buffer is kept idle only up to the limit
 * passed to create(). Each frame keeps its pool alive, so frames can outlive the code that made
 * them and be dropped on any thread.
 */
#include "ostrel_types/point_buffer_pool.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel_types {
namespace {

FrameParts parts_with(std::vector<PointDataV1> points, std::uint32_t frame_index) {
  FrameParts parts;
  parts.points = std::move(points);
  parts.frame_index = frame_index;
  return parts;
}

// Appends to the lent buffer rather than building a new one, so the pool's own storage is what the
// frame ends up holding.
std::vector<PointDataV1> filled(std::vector<PointDataV1> buffer, std::size_t n, float range) {
  for (std::size_t i = 0; i < n; ++i) {
    PointDataV1 &p = buffer.emplace_back();
    p.range_m = range + static_cast<float>(i);
    p.drop_reason = 1;
  }
  return buffer;
}

TEST(PointBufferPool, ReleasedFrameHandsItsBufferToTheNextFrame) {
  auto pool = PointBufferPool::create(2);
  auto frame = pool->share(parts_with(filled(pool->take(1000), 1000, 5.0f), 7));
  ASSERT_EQ(frame->n_points(), 1000u);
  EXPECT_EQ(frame->n_valid_points(), 1000u);
  EXPECT_EQ(frame->frame_index(), 7u);
  // Ranges run 5, 6, ..., so point 999 has range 5 + 999 = 1004.
  EXPECT_FLOAT_EQ(frame->points()[999].range_m, 1004.0f);
  const PointDataV1 *storage = frame->points().data();

  auto copy = frame; // a second holder: the buffer stays with the frame
  frame.reset();
  EXPECT_EQ(pool->idle_buffers(), 0u);
  EXPECT_FLOAT_EQ(copy->points()[0].range_m, 5.0f);
  copy.reset();
  // Resetting the last holder is what moves the buffer into the idle set.
  ASSERT_EQ(pool->idle_buffers(), 1u);

  auto next = pool->take(1000);
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), 1000u);
  // take() hands back the very allocation the frame used, emptied but with its capacity kept.
  EXPECT_EQ(next.data(), storage);
}

TEST(PointBufferPool, KeepsAtMostItsIdleLimitAndGrowsASmallBuffer) {
  auto pool = PointBufferPool::create(2);
  std::vector<FramePtr> frames;
  for (std::uint32_t i = 0; i < 5; ++i)
    frames.push_back(pool->share(parts_with(filled(pool->take(10), 10, 1.0f), i)));
  frames.clear();
  // Five frames were released, but only two buffers are kept idle.
  EXPECT_EQ(pool->idle_buffers(), 2u);
  // This take uses one of the two idle buffers and grows it from about 10 points to the requested
  // capacity, leaving one idle.
  EXPECT_GE(pool->take(100000).capacity(), 100000u);
  // A frame without a buffer gives nothing back.
  pool->share(parts_with({}, 0)).reset();
  EXPECT_EQ(pool->idle_buffers(), 1u);
}

TEST(PointBufferPool, FramesOutliveTheProducerAndReturnFromOtherThreads) {
  auto pool = PointBufferPool::create(4);
  std::vector<FramePtr> frames;
  for (std::uint32_t i = 0; i < 8; ++i)
    frames.push_back(pool->share(parts_with(filled(pool->take(64), 64, 2.0f), i)));
  std::weak_ptr<PointBufferPool> watch = pool;
  pool.reset(); // the producer is gone; its frames keep the pool alive
  ASSERT_FALSE(watch.expired());
  std::vector<std::thread> threads;
  for (auto &frame : frames) {
    threads.emplace_back([f = std::move(frame)]() mutable {
      // Point 63 of a buffer filled from 2.0 has range 2 + 63 = 65.
      EXPECT_FLOAT_EQ(f->points()[63].range_m, 65.0f);
      f.reset();
    });
  }
  for (auto &t : threads) t.join();
  // Once every thread has dropped its frame, nothing holds the pool any more.
  EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace ostrel_types
