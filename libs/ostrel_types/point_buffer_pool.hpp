#pragma once
// Point buffers that outlive their frames.
//
// A frame of the default scene holds about 800 KB of points. Allocating that
// afresh for every frame means the kernel maps and zeroes new pages each
// time, about a tenth of the pipeline's work. A frame shared through a pool
// hands its buffer back when its last reference goes, on whichever thread
// that is, and the producer's next frame fills the same, already mapped
// pages. The pool keeps a few idle buffers and frees the rest; it lives as
// long as the producer or any frame made through it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrel_types/frame.hpp"

namespace ostrel_types {

class PointBufferPool : public std::enable_shared_from_this<PointBufferPool> {
public:
  [[nodiscard]] static std::shared_ptr<PointBufferPool> create(std::size_t max_idle_buffers);

  PointBufferPool(const PointBufferPool &) = delete;
  PointBufferPool &operator=(const PointBufferPool &) = delete;

  // An empty buffer with room for at least `capacity` points: an idle one
  // when there is one, otherwise a new one.
  [[nodiscard]] std::vector<PointDataV1> take(std::size_t capacity);
  // The frame of `parts`; its points come back to this pool when the last
  // reference to the frame goes.
  [[nodiscard]] FramePtr share(FrameParts parts);

  [[nodiscard]] std::size_t idle_buffers() const;

private:
  explicit PointBufferPool(std::size_t max_idle_buffers) : max_idle_(max_idle_buffers) {}
  void give_back(std::vector<PointDataV1> buffer);

  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<std::vector<PointDataV1>> idle_;
};

} // namespace ostrel_types
