#include "ostrel_runtime/notifier.hpp"

#include <deque>
#include <mutex>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel_runtime {
namespace {

// A parked waiter: completes its handler exactly once, on the handler's own
// executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(bool notified) = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void complete(bool notified) override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), notified]() mutable { std::move(h)(notified); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

} // namespace

// Lives as long as any waiter or cancellation handler refers to it, so a
// late cancellation never touches a destroyed notifier.
struct Notifier::Shared {
  std::mutex mutex;
  bool permit = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

Notifier::Notifier(const asio::any_io_executor &) : shared_(std::make_shared<Shared>()) {}

Notifier::~Notifier() {
  // Anyone still waiting learns that no notification will come.
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(shared_->mutex);
    waiters.swap(shared_->waiters);
  }
  for (auto &w : waiters) w->complete(false);
}

void Notifier::notify() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->waiters.empty()) {
      shared_->permit = true;
      return;
    }
    waiter = std::move(shared_->waiters.front());
    shared_->waiters.pop_front();
  }
  waiter->complete(true);
}

bool Notifier::try_take() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->permit, false);
}

asio::awaitable<bool> Notifier::wait() {
  // The initiation is a named local rather than a temporary inside the
  // co_await: g++ 12 can end such temporaries too early across suspension.
  // Once the waiter is in the list, another thread may complete it and
  // resume this coroutine, which frees this frame and the lambda's captures.
  // Everything the initiation does therefore happens before the waiter is
  // published, under the mutex, through a copy on the stack.
  auto initiation = [shared_capture = shared_](auto handler) {
    using Handler = decltype(handler);
    const std::shared_ptr<Shared> shared = shared_capture;
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(shared->mutex);
    if (std::exchange(shared->permit, false)) {
      lock.unlock();
      WaiterFor<Handler>(std::move(handler)).complete(true);
      return;
    }
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([shared, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        auto target = weak.lock();
        if (!target) return;
        {
          std::lock_guard guard(shared->mutex);
          auto it = std::find(shared->waiters.begin(), shared->waiters.end(), target);
          if (it == shared->waiters.end()) return; // already notified
          shared->waiters.erase(it);
        }
        target->complete(false);
      });
    }
    shared->waiters.push_back(std::move(waiter));
  };
  const bool notified = co_await asio::async_initiate<const asio::use_awaitable_t<> &, void(bool)>(
      initiation, asio::use_awaitable);
  co_return notified;
}

} // namespace ostrel_runtime
