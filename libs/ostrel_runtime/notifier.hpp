#pragma once
// Wakes one waiting task, and keeps the wake-up when nobody waits yet: a
// notify() that comes before wait() is not lost, it lets the next wait()
// return at once. At most one permit is kept.
//
// Waits can be cancelled (an abort, or the losing side of a race with a
// timer); a cancelled wait consumes nothing.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace ostrel_runtime {

class Notifier {
public:
  explicit Notifier(const asio::any_io_executor &executor);
  ~Notifier();
  Notifier(const Notifier &) = delete;
  Notifier &operator=(const Notifier &) = delete;

  // Thread-safe; never blocks. Wakes the longest waiting task, or stores
  // the permit.
  void notify();
  // True when woken by notify(); false when the wait was cancelled.
  [[nodiscard]] asio::awaitable<bool> wait();
  // Takes a stored permit without waiting.
  bool try_take();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

} // namespace ostrel_runtime
