/*
 * Checks a SlidingWindowBuffer of length 4. It starts with empty slots, push and push_empty shift
 * out the oldest, get refuses index 4, neighbors skips empty slots, and clear empties it.
 */
#include "kestin_pipeline/sliding_window_buffer.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace kestin_pipeline {
namespace {

TEST(SlidingWindowBuffer, KeepsItsLengthAndRefusesIndicesBeyondIt) {
  SlidingWindowBuffer<int, 4> w;
  w.push(1);
  w.push_empty();
  w.push(3);
  // Slot 0 is the oldest: the initial empty slot.
  EXPECT_EQ(*w.get(0), nullptr);
  EXPECT_EQ(**w.get(1), 1);
  EXPECT_EQ(*w.get(2), nullptr);
  EXPECT_EQ(**w.get(3), 3);
  w.push(4); // drops the initial empty slot
  w.push(5); // drops 1
  EXPECT_EQ(*w.get(0), nullptr);
  EXPECT_EQ(**w.get(3), 5);
  EXPECT_TRUE(w.any_from(2));
  EXPECT_EQ(w.get(4).error().outermost(), "Out of bounds access");

  std::vector<int> seen;
  const std::size_t slots[] = {3, 0, 1};
  ASSERT_TRUE(w.neighbors(slots, [&](int v) { seen.push_back(v); }));
  EXPECT_EQ(seen, (std::vector<int>{5, 3}));
  const std::size_t bad[] = {1, 4};
  seen.clear();
  // Valid slot 1 is not visited either: every index is checked before any callback runs.
  EXPECT_FALSE(w.neighbors(bad, [&](int v) { seen.push_back(v); }));
  EXPECT_TRUE(seen.empty());

  w.clear();
  EXPECT_FALSE(w.any_from(0));
}

} // namespace
} // namespace kestin_pipeline
