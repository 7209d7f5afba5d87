#pragma once
// A one-way "stop now" switch that any number of tasks can wait for. Once
// triggered it stays triggered: a task that starts waiting afterwards returns
// at once. Thread-safe; trigger() never blocks.

#include <atomic>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ostrel_runtime/notifier.hpp"

namespace ostrel_runtime {

class StopSignal {
public:
  explicit StopSignal(const asio::any_io_executor &executor) : wake_(executor) {}

  void trigger() {
    stopped_.store(true, std::memory_order_release);
    wake_.notify();
  }
  [[nodiscard]] bool is_triggered() const { return stopped_.load(std::memory_order_acquire); }

  // Completes once triggered; true then, false when the wait was cancelled.
  asio::awaitable<bool> wait() {
    for (;;) {
      if (is_triggered()) break;
      const bool woken = co_await wake_.wait();
      if (!woken) co_return false;
    }
    // The notifier wakes one waiter at a time: hand the wake-up on to the
    // next one.
    wake_.notify();
    co_return true;
  }

private:
  std::atomic<bool> stopped_{false};
  Notifier wake_;
};

} // namespace ostrel_runtime
