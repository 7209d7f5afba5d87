#pragma once
// A one-shot reply slot: one value travels from the side that answers to the
// side that asked. A sender dropped without sending tells the receiver that
// no answer will come; a receiver dropped before the answer tells the sender
// that nobody is asking any more, so that work done only for that answer
// can be abandoned.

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
  explicit OneShotState(const asio::any_io_executor &executor) : ready(executor), receiver_left(executor) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notifier ready;
  Notifier receiver_left;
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

  // True once the receiver has been dropped: an answer would go nowhere.
  [[nodiscard]] bool is_receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Completes when the receiver is dropped (or the wait is cancelled, for
  // example because the work it raced finished first).
  asio::awaitable<void> receiver_gone() {
    // Held by the frame: the sender may be moved from while this waits.
    const auto state = state_;
    if (!state) co_return;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) co_return;
      }
      if (!co_await state->receiver_left.wait()) co_return;
    }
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
  OneShotReceiver(OneShotReceiver &&) noexcept = default;
  OneShotReceiver &operator=(OneShotReceiver &&other) noexcept {
    release();
    state_ = std::move(other.state_);
    return_value_ = std::move(other.return_value_);
    return *this;
  }
  ~OneShotReceiver() { release(); }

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
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_->receiver_left.notify();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
  std::optional<T> return_value_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor &executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(executor);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace ostrel_runtime
