#pragma once
// The window the combiner and the spatial filter decide their blocks in.
//
// A block is decided when it sits at the centre of the window, once as many
// newer blocks as older ones are known, so that both sides of its
// neighbourhood take part. The window is a fixed ring of optional slots:
// pushing drops the oldest slot and appends the newest, so the length never
// changes and an empty slot stands for a position with no block (a lost
// ramp pair, or a flush). Slot 0 is the oldest.
//
// The storage is a fixed array: the window is pushed once per ramp pair and
// must never touch the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ostrel_support/error.hpp"

namespace kestin_pipeline {

// The window both point stages use: 37 blocks, decided at slot 18 with 18
// blocks on either side.
inline constexpr std::size_t kWindowLength = 37;
inline constexpr std::size_t kCentreSlot = 18;

// The slots examined around the centre, as offsets from it: the adjacent
// pairs (-1, +1), the same position one column (16 pairs) away (-16, +16)
// and the pairs beside it (-17, +15, -15, +17), then the pairs two away
// (-2, +2) and the far corners (-18, +14, -14, +18). Neighbours are
// considered in this order, which decides ties between equal frequencies.
inline constexpr std::array<std::size_t, 14> kNeighborSlots = {17, 19, 2,  34, 1,  33, 3,
                                                               35, 16, 20, 0,  32, 4,  36};
inline constexpr std::size_t kMaxNeighbors = kNeighborSlots.size();

// The error of an index at or beyond the window's length.
[[nodiscard]] ostrel_support::Error out_of_bounds_error();

template <class T, std::size_t N>
class SlidingWindowBuffer {
  static_assert(N > 0, "a window needs at least one slot");

public:
  static constexpr std::size_t kLength = N;

  // Every slot starts empty.
  SlidingWindowBuffer() = default;

  // Drops the oldest slot and appends `item` as the newest.
  void push(T &&item) {
    slots_[head_] = std::move(item);
    advance();
  }
  void push(const T &item) {
    slots_[head_] = item;
    advance();
  }
  // Drops the oldest slot and appends an empty one.
  void push_empty() {
    slots_[head_].reset();
    advance();
  }

  // The item in slot i (nullptr when the slot is empty); an index at or
  // beyond the length is an error.
  [[nodiscard]] ostrel_support::Result<const T *> get(std::size_t i) const {
    if (i >= N) return std::unexpected(out_of_bounds_error());
    return item(i);
  }

  // Calls visit(item) for the item of every listed slot that holds one, in
  // list order. Checks every index before visiting any.
  template <class F>
  [[nodiscard]] ostrel_support::Status neighbors(std::span<const std::size_t> offsets, F &&visit) const {
    for (std::size_t i : offsets)
      if (i >= N) return std::unexpected(out_of_bounds_error());
    for (std::size_t i : offsets)
      if (const T *p = item(i)) visit(*p);
    return {};
  }

  // Whether any slot from `first` to the newest holds an item.
  [[nodiscard]] bool any_from(std::size_t first) const {
    for (std::size_t i = first; i < N; ++i)
      if (item(i) != nullptr) return true;
    return false;
  }

  // Empties every slot.
  void clear() {
    for (auto &slot : slots_) slot.reset();
    head_ = 0;
  }

private:
  // Unchecked; callers have checked i < N.
  [[nodiscard]] const T *item(std::size_t i) const {
    const auto &slot = slots_[(head_ + i) % N];
    return slot ? &*slot : nullptr;
  }
  void advance() { head_ = head_ + 1 == N ? 0 : head_ + 1; }

  std::array<std::optional<T>, N> slots_{};
  std::size_t head_ = 0; // physical index of slot 0, the oldest
};

// The skeleton both point stages share: blocks go in one by one, each is
// decided once it reaches the centre slot, and a gap or a frame end pushes
// empty slots until every waiting block has been decided.
template <class T>
class CentredWindow {
public:
  // Pushes the item (nullopt: an empty slot) and returns the block that
  // reached the centre, or nullptr when that slot is empty.
  const T *push(std::optional<T> &&item) {
    if (item) {
      buffer_.push(std::move(*item));
    } else {
      buffer_.push_empty();
    }
    return buffer_.get(kCentreSlot).value_or(nullptr);
  }
  // Pushes `count` empty slots, deciding nothing: positions lost upstream.
  void skip(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) buffer_.push_empty();
  }
  // Brings every waiting block to the centre, calling decide(block) for
  // each; the older blocks stay behind as neighbours.
  template <class F>
  void flush(F &&decide) {
    for (std::size_t i = 0; i < kFlushPushes; ++i)
      if (const T *centre = push(std::nullopt)) decide(*centre);
  }
  // At a frame end: decides every waiting block, then empties the window so
  // that no block is a neighbour of the next frame's.
  template <class F>
  void finish_frame(F &&decide) {
    for (std::size_t i = 0; i < kFlushPushes && buffer_.any_from(kCentreSlot); ++i)
      if (const T *centre = push(std::nullopt)) decide(*centre);
    buffer_.clear();
  }
  // The neighbour look-up of the block at the centre (see
  // SlidingWindowBuffer::neighbors).
  template <class F>
  [[nodiscard]] ostrel_support::Status neighbors(std::span<const std::size_t> offsets, F &&visit) const {
    return buffer_.neighbors(offsets, std::forward<F>(visit));
  }

private:
  // The pushes that bring the newest block to the centre.
  static constexpr std::size_t kFlushPushes = kWindowLength - kCentreSlot - 1;

  SlidingWindowBuffer<T, kWindowLength> buffer_;
};

} // namespace kestin_pipeline
