#pragma once
// Frame subscriptions: how finished frames reach applications.
//
// The pipeline holds a SubscriberSender per subscriber; the application
// holds the matching FrameSubscription and polls it from any thread. A
// buffered subscription queues up to N frames and drops the newest when
// full; a latest subscription keeps only the most recent frame.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"

namespace kestin_pipeline {

namespace detail {
struct SubscriptionChannel;
} // namespace detail

class FrameSubscription;

class SubscriberSender {
public:
  // Fails with "Buffered capacity must be > 0" for capacity 0.
  [[nodiscard]] static ostrel_support::Result<std::pair<SubscriberSender, FrameSubscription>>
  new_buffered(std::size_t capacity);
  [[nodiscard]] static std::pair<SubscriberSender, FrameSubscription> new_latest();

  // Offers a frame; false when the subscription is gone and this sender
  // should be removed.
  bool send(const ostrel_types::FramePtr &frame);

private:
  explicit SubscriberSender(std::shared_ptr<detail::SubscriptionChannel> channel)
      : channel_(std::move(channel)) {}
  std::shared_ptr<detail::SubscriptionChannel> channel_;
};

class FrameSubscription {
public:
  FrameSubscription(FrameSubscription &&) noexcept = default;
  FrameSubscription &operator=(FrameSubscription &&) noexcept;
  FrameSubscription(const FrameSubscription &) = delete;
  FrameSubscription &operator=(const FrameSubscription &) = delete;
  // Tells the pipeline, at its next publication, that nobody listens here.
  ~FrameSubscription();

  // The next frame, never blocking.
  [[nodiscard]] ostrel_types::FramePtr try_recv();
  // The next frame, waiting at most `timeout` for one.
  [[nodiscard]] ostrel_types::FramePtr recv_for(std::chrono::milliseconds timeout);

  [[nodiscard]] std::uint64_t frames_dropped() const;
  [[nodiscard]] std::uint64_t frames_received() const { return received_; }

private:
  friend class SubscriberSender;
  explicit FrameSubscription(std::shared_ptr<detail::SubscriptionChannel> channel)
      : channel_(std::move(channel)) {}
  ostrel_types::FramePtr take_locked();

  std::shared_ptr<detail::SubscriptionChannel> channel_;
  std::uint64_t received_ = 0;
  std::uint64_t seen_version_ = 0;
};

} // namespace kestin_pipeline
