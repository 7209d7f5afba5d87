/*
 * Connects one pipeline-side sender to one application-side subscription through a mutex-guarded
 * channel that both ends hold by shared pointer. The sender puts frames in, either queuing them or
 * overwriting a single slot and bumping a version, and then wakes any waiters. The subscription
 * takes frames out under the same lock through take_locked, either without waiting or with a timed
 * wait. The subscription sets the subscription_gone flag when it is destroyed or reassigned, and
 * the sender reports that flag as false from send.
 */
#include "kestin_pipeline/subscription.hpp"

#include "logging_utils/log.hpp"

namespace kestin_pipeline {

namespace detail {
// Shared by the two ends; one mutex guards both kinds.
struct SubscriptionChannel {
  // Set once at creation; it decides whether send queues a frame or overwrites latest, and how
  // take_locked reads it back.
  enum class Kind { Buffered, Latest } kind;
  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ostrel_types::FramePtr> queue; // buffered
  ostrel_types::FramePtr latest;            // latest
  // take_locked compares this with the subscription's seen_version_, so a latest frame is handed
  // out once even though the channel keeps holding it.
  std::uint64_t version = 0;                // latest: bumped per frame
  std::uint64_t dropped = 0;                // buffered
  bool subscription_gone = false;
};
} // namespace detail

namespace {
constexpr std::string_view kLog = "kestin_pipeline::subscription";
}

ostrel_support::Result<std::pair<SubscriberSender, FrameSubscription>>
SubscriberSender::new_buffered(std::size_t capacity) {
  if (capacity == 0) return ostrel_support::fail("Buffered capacity must be > 0");
  auto channel = std::make_shared<detail::SubscriptionChannel>();
  channel->kind = detail::SubscriptionChannel::Kind::Buffered;
  channel->capacity = capacity;
  return std::pair<SubscriberSender, FrameSubscription>{SubscriberSender(channel),
                                                        FrameSubscription(channel)};
}

std::pair<SubscriberSender, FrameSubscription> SubscriberSender::new_latest() {
  auto channel = std::make_shared<detail::SubscriptionChannel>();
  channel->kind = detail::SubscriptionChannel::Kind::Latest;
  return {SubscriberSender(channel), FrameSubscription(channel)};
}

// Only a gone subscription returns false. A full buffer discards the incoming frame rather than
// the oldest and still returns true, so the sender stays registered. The notify happens after the
// lock is released.
bool SubscriberSender::send(const ostrel_types::FramePtr &frame) {
  auto &c = *channel_;
  {
    std::lock_guard lock(c.mutex);
    if (c.subscription_gone) return false;
    if (c.kind == detail::SubscriptionChannel::Kind::Buffered) {
      // With capacity 2 and frames 1 to 4 sent before any receive, frames 1 and 2 stay queued
      // while 3 and 4 only raise dropped to 2.
      if (c.queue.size() >= c.capacity) {
        c.dropped += 1;
        OSTREL_WARN(kLog, "FrameSubscription: buffer full, dropping frame");
        return true;
      }
      c.queue.push_back(frame);
    } else {
      c.latest = frame;
      c.version += 1;
    }
  }
  c.arrived.notify_all();
  return true;
}

// The channel being left is marked gone before this subscription takes over the other's channel,
// so the old sender's next send returns false.
FrameSubscription &FrameSubscription::operator=(FrameSubscription &&other) noexcept {
  if (this != &other) {
    if (channel_) {
      std::lock_guard lock(channel_->mutex);
      channel_->subscription_gone = true;
    }
    channel_ = std::move(other.channel_);
    received_ = other.received_;
    seen_version_ = other.seen_version_;
  }
  return *this;
}

FrameSubscription::~FrameSubscription() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->subscription_gone = true;
  // Clearing releases the frames the channel holds, even though the sender's shared pointer keeps
  // the channel itself alive until it is removed.
  channel_->queue.clear();
  channel_->latest.reset();
}

ostrel_types::FramePtr FrameSubscription::take_locked() {
  auto &c = *channel_;
  if (c.kind == detail::SubscriptionChannel::Kind::Buffered) {
    if (c.queue.empty()) return nullptr;
    auto frame = std::move(c.queue.front());
    c.queue.pop_front();
    received_ += 1;
    return frame;
  }
  // Latest mode yields nothing unless send bumped the version since the last take. The version is
  // marked seen even when the stored frame is null, and then nothing is returned.
  if (c.version == seen_version_) return nullptr;
  seen_version_ = c.version;
  if (!c.latest) return nullptr;
  received_ += 1;
  return c.latest;
}

ostrel_types::FramePtr FrameSubscription::try_recv() {
  // A moved-from subscription has no channel and yields nothing.
  if (!channel_) return nullptr;
  std::lock_guard lock(channel_->mutex);
  return take_locked();
}

ostrel_types::FramePtr FrameSubscription::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return nullptr;
  std::unique_lock lock(channel_->mutex);
  ostrel_types::FramePtr frame;
  // The predicate runs before any wait, so a frame already waiting is returned at once; on timeout
  // frame stays null.
  channel_->arrived.wait_for(lock, timeout, [&] { return (frame = take_locked()) != nullptr; });
  return frame;
}

std::uint64_t FrameSubscription::frames_dropped() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mutex);
  return channel_->dropped;
}

} // namespace kestin_pipeline
