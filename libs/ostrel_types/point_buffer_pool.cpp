#include "ostrel_types/point_buffer_pool.hpp"

#include <utility>

namespace ostrel_types {

std::shared_ptr<PointBufferPool> PointBufferPool::create(std::size_t max_idle_buffers) {
  return std::shared_ptr<PointBufferPool>(new PointBufferPool(max_idle_buffers));
}

std::vector<PointDataV1> PointBufferPool::take(std::size_t capacity) {
  std::vector<PointDataV1> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  buffer.clear();
  buffer.reserve(capacity);
  return buffer;
}

FramePtr PointBufferPool::share(FrameParts parts) {
  // The frame is made mutable and only ever handed out as const; the deleter
  // is the one place that takes its points back.
  auto *frame = new OstrelFrame(std::move(parts));
  return FramePtr(frame, [pool = shared_from_this()](const OstrelFrame *done) {
    auto *owned = const_cast<OstrelFrame *>(done);
    std::vector<PointDataV1> buffer = std::move(owned->points_);
    delete owned;
    pool->give_back(std::move(buffer));
  });
}

std::size_t PointBufferPool::idle_buffers() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void PointBufferPool::give_back(std::vector<PointDataV1> buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  // Otherwise the buffer is freed on return, after the lock is released.
}

} // namespace ostrel_types
