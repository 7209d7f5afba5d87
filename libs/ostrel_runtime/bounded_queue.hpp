#pragma once
// A bounded queue between two tasks (or a thread and a task).
//
// The sending side either offers without waiting (a full queue refuses the
// value and the sender decides what to drop) or awaits space. The receiving
// side awaits values. Either side can close: when the sender closes, the
// receiver still drains what is queued and then sees the end; when the
// receiver closes, senders see Closed and queued values are discarded.
//
// QueueSender is a cloneable sending handle: the sending side closes when
// the last clone is dropped, so the receiver learns that nobody will send.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ostrel_runtime/notifier.hpp"

namespace ostrel_runtime {

enum class Offer { Accepted, Full, Closed };

template <class T>
class BoundedQueue {
public:
  BoundedQueue(const asio::any_io_executor &executor, std::size_t capacity)
      : capacity_(capacity), ready_(executor), space_(executor) {}

  // Moves from `value` only when it is accepted.
  Offer try_send(T &value) {
    {
      std::lock_guard lock(mutex_);
      if (receiving_closed_ || sending_closed_) return Offer::Closed;
      if (items_.size() >= capacity_) return Offer::Full;
      items_.push_back(std::move(value));
    }
    ready_.notify();
    return Offer::Accepted;
  }
  Offer try_send(T &&value) { return try_send(value); }

  // Waits for space when the queue is full. Accepted, or Closed when either
  // side closed; Full only when the wait was cancelled.
  asio::awaitable<Offer> send(T value) {
    for (;;) {
      const Offer offer = try_send(value);
      if (offer != Offer::Full) {
        // Pass a wake-up on: a close wakes one waiter at a time.
        if (offer == Offer::Closed) space_.notify();
        co_return offer;
      }
      if (!co_await space_.wait()) co_return Offer::Full;
    }
  }

  // No more values will come; the receiver drains and then sees the end.
  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      sending_closed_ = true;
    }
    ready_.notify();
    space_.notify();
  }

  // Nobody will receive any more; senders see Closed. The queued values are
  // destroyed here, outside the lock.
  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiving_closed_ = true;
      dropped.swap(items_);
    }
    space_.notify();
  }

  [[nodiscard]] bool is_receiving_closed() const {
    std::lock_guard lock(mutex_);
    return receiving_closed_;
  }

  // The next value, or nothing once the sender closed and the queue is
  // drained. Also nothing when the wait is cancelled.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return value;
      {
        std::lock_guard lock(mutex_);
        if (sending_closed_ || receiving_closed_) co_return std::nullopt;
      }
      if (!co_await ready_.wait()) co_return std::nullopt;
    }
  }

  // Waits until a value is queued or either side closed; consumes nothing.
  // False when the wait was cancelled. Unlike a cancelled receive(), a wait
  // that loses a race against a timer can never take a value with it, so
  // this is the form to race.
  asio::awaitable<bool> wait_ready() {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty() || sending_closed_ || receiving_closed_) co_return true;
    }
    co_return co_await ready_.wait();
  }

  // True once nothing more will come out: the sender closed and the queue
  // is drained, or the receiver closed.
  [[nodiscard]] bool is_finished() const {
    std::lock_guard lock(mutex_);
    return receiving_closed_ || (sending_closed_ && items_.empty());
  }

  std::optional<T> try_receive() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_.notify();
    return value;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
  Notifier ready_;
  Notifier space_;
};

// The sending side of a queue as a value: clones share the queue, and the
// last one dropped closes the sending side.
template <class T>
class QueueSender {
public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<BoundedQueue<T>> queue)
      : queue_(queue), closer_(std::make_shared<Closer>(std::move(queue))) {}

  Offer try_send(T &value) const { return queue_->try_send(value); }
  Offer try_send(T &&value) const { return queue_->try_send(value); }
  asio::awaitable<Offer> send(T value) const {
    // The queue is held by the frame so that a handle dropped mid-wait
    // cannot take it away.
    const auto queue = queue_;
    co_return co_await queue->send(std::move(value));
  }
  [[nodiscard]] bool valid() const { return queue_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<BoundedQueue<T>> &queue() const { return queue_; }

private:
  struct Closer {
    explicit Closer(std::shared_ptr<BoundedQueue<T>> q) : queue(std::move(q)) {}
    ~Closer() { queue->close_sending(); }
    Closer(const Closer &) = delete;
    Closer &operator=(const Closer &) = delete;
    std::shared_ptr<BoundedQueue<T>> queue;
  };
  std::shared_ptr<BoundedQueue<T>> queue_;
  std::shared_ptr<Closer> closer_;
};

} // namespace ostrel_runtime
