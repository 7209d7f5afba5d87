#pragma once
// A one-shot reply slot: one value travels from the side that answers to the
// side that asked. A sender dropped without sending tells the receiver that
// no answer will come.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ostrel_runtime/notifier.hpp"

namespace ostrel_runtime {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  explicit OneShotState(const asio::any_io_executor &executor) : ready(executor) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  Notifier ready;
};
} // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor &executor);

template <class T>
class OneShotSender {
public:
  OneShotSender() = default;
  OneShotSender(OneShotSender &&) noexcept = default;
  OneShotSender &operator=(OneShotSender &&other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the answer; later calls do nothing.
  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->sender_gone = true;
    }
    state_->ready.notify();
    state_.reset();
  }

private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor &);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
  OneShotReceiver() = default;

  // The answer, or nothing when the sender went away without one (or the
  // wait was cancelled).
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) return_value_ = std::move(state_->value);
        if (return_value_ || state_->sender_gone) break;
      }
      if (!co_await state_->ready.wait()) co_return std::nullopt;
    }
    co_return std::exchange(return_value_, std::nullopt);
  }

private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor &);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
  std::optional<T> return_value_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor &executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(executor);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace ostrel_runtime
