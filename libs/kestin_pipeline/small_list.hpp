/*
 * Stores the first N elements in an aligned byte array built with placement new, and any further
 * ones in a vector. size_ counts both, so index i lives inline when i < N and at spill_[i - N]
 * otherwise. Elements are only added at the back and removed all at once by clear, so the live
 * inline slots always form a prefix. Copying is disabled, and a move relocates each inline element
 * and takes over the vector, leaving the source empty.
 */
#pragma once
// A list that keeps its first N elements inline: a pipeline stage usually
// emits one or two messages per input, and the common case must not touch
// the heap. Longer outputs spill to a vector.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace kestin_pipeline {

template <class T, std::size_t N>
class SmallList {
public:
  SmallList() = default;
  SmallList(const SmallList &) = delete;
  SmallList &operator=(const SmallList &) = delete;
  SmallList(SmallList &&other) noexcept { take(std::move(other)); }
  SmallList &operator=(SmallList &&other) noexcept {
    if (this != &other) {
      clear();
      take(std::move(other));
    }
    return *this;
  }
  ~SmallList() { clear(); }

  template <class... Args>
  T &emplace_back(Args &&...args) {
    if (size_ < N) {
      T *slot = new (inline_slot(size_)) T(std::forward<Args>(args)...);
      ++size_;
      return *slot;
    }
    // Once the inline slots are full, size_ counts spilled elements too. For example, with N=4 the
    // fifth element goes to spill_[0] and is read back at index 4.
    ++size_;
    return spill_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T value) { emplace_back(std::move(value)); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  T &operator[](std::size_t i) { return i < N ? *inline_ptr(i) : spill_[i - N]; }
  const T &operator[](std::size_t i) const { return i < N ? *inline_ptr(i) : spill_[i - N]; }
  T &back() { return (*this)[size_ - 1]; }

  void clear() {
    // Only the first min(size_, N) inline slots hold live objects. For example, with size 6 and N
    // 4, four inline objects are destroyed here and the vector clear destroys the other two.
    const std::size_t inline_count = size_ < N ? size_ : N;
    for (std::size_t i = 0; i < inline_count; ++i) inline_ptr(i)->~T();
    spill_.clear();
    size_ = 0;
  }

  // Index-based iteration keeps the type simple.
  template <class F>
  void for_each(F &&f) {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

private:
  void *inline_slot(std::size_t i) { return storage_ + i * sizeof(T); }
  // std::launder is needed because the objects were made by placement new inside the byte array,
  // not reached through a pointer returned by that new.
  T *inline_ptr(std::size_t i) { return std::launder(reinterpret_cast<T *>(storage_ + i * sizeof(T))); }
  const T *inline_ptr(std::size_t i) const {
    return std::launder(reinterpret_cast<const T *>(storage_ + i * sizeof(T)));
  }
  // Requires this list to be empty, because it constructs into inline slots without destroying
  // what is there. That is why the move assignment clears first.
  void take(SmallList &&other) {
    const std::size_t inline_count = other.size_ < N ? other.size_ : N;
    for (std::size_t i = 0; i < inline_count; ++i) new (inline_slot(i)) T(std::move(*other.inline_ptr(i)));
    spill_ = std::move(other.spill_);
    size_ = other.size_;
    other.clear();
  }

  alignas(T) std::byte storage_[N * sizeof(T)];
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

} // namespace kestin_pipeline
