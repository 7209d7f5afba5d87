/*
 * Tests the runtime primitives from both sides: coroutines run through Runtime::block_on on worker
 * threads, while plain std::threads act as the other party and sleep briefly so the coroutine is
 * already waiting. Every awaited operation goes through within(), which races it against a steady
 * timer, so a primitive that never completes shows up as std::nullopt instead of a hung test.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ostrel_runtime/bounded_queue.hpp"
#include "ostrel_runtime/notifier.hpp"
#include "ostrel_runtime/oneshot.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "ostrel_runtime/stop_signal.hpp"
#include "ostrel_runtime/task.hpp"

namespace ostrel_runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Races `work` against a timer so a broken primitive fails the test instead
// of hanging the suite.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  // The timer runs on the coroutine's own executor, and the || operator cancels whichever side
  // loses the race.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
  // Index 0 holds the result of work; index 1 means the timer won.
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

TEST(Notifier, KeepsOnePermitForALaterWaiter) {
  Runtime rt(2);
  Notifier n(rt.executor());
  n.notify();
  n.notify(); // still one permit
  // The two notify() calls leave a single permit, so exactly one wait succeeds and the next wait
  // finds no permit and loses to the 50ms timer.
  EXPECT_EQ(rt.block_on(within(n.wait(), 1s)), std::optional<bool>(true));
  // The second notify was folded into the first: the next wait times out.
  EXPECT_EQ(rt.block_on(within(n.wait(), 50ms)), std::nullopt);
  // try_take() consumes a permit without waiting: it returns false here and true right after a
  // fresh notify().
  EXPECT_FALSE(n.try_take());
  n.notify();
  EXPECT_TRUE(n.try_take());
}

TEST(Notifier, WakesAWaiterFromAnotherThread) {
  Runtime rt(2);
  Notifier n(rt.executor());
  std::thread t([&] {
    // The delay lets block_on start the wait first, so the notify crosses threads to a waiter that
    // is already suspended.
    std::this_thread::sleep_for(20ms);
    n.notify();
  });
  EXPECT_EQ(rt.block_on(within(n.wait(), 2s)), std::optional<bool>(true));
  t.join();
}

TEST(BoundedQueue, RefusesWhenFullAndDrainsAfterTheSenderCloses) {
  Runtime rt(2);
  BoundedQueue<std::string> q(rt.executor(), 2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(q.try_send(a), Offer::Accepted);
  EXPECT_EQ(q.try_send(b), Offer::Accepted);
  // With capacity 2, the third value is refused as Full.
  EXPECT_EQ(q.try_send(c), Offer::Full);
  EXPECT_EQ(c, "c"); // a refused value is left with the sender
  q.close_sending();
  // Once sending is closed, new values are refused, but the two already queued still drain in
  // order before receive() yields an empty optional.
  EXPECT_EQ(q.try_send(std::string("d")), Offer::Closed);
  auto drain = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto v = co_await q.receive()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(rt.block_on(within(drain(), 1s)), (std::optional<std::vector<std::string>>{{"a", "b"}}));
}

TEST(BoundedQueue, ClosedReceiverTurnsSendersAway) {
  Runtime rt(1);
  BoundedQueue<int> q(rt.executor(), 4);
  EXPECT_EQ(q.try_send(1), Offer::Accepted);
  q.close_receiving();
  EXPECT_TRUE(q.is_receiving_closed());
  EXPECT_EQ(q.try_send(2), Offer::Closed);
  // Closing the receiving side also discards what was queued, so the accepted 1 is gone.
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, CarriesEveryValueInOrderBetweenThreads) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.executor(), 8);
  constexpr int kCount = 20000;
  std::thread producer([&] {
    // i only advances on Accepted, so a Full result retries the same value after a yield and all
    // 20000 values pass through an 8-slot queue.
    for (int i = 0; i < kCount;) {
      if (q.try_send(i) == Offer::Accepted)
        ++i;
      else
        std::this_thread::yield();
    }
    q.close_sending();
  });
  auto consume = [&]() -> asio::awaitable<int> {
    int expected = 0;
    while (auto v = co_await q.receive()) {
      // -1 marks the first value that arrives out of order; otherwise the final count equals
      // kCount.
      if (*v != expected) co_return -1;
      ++expected;
    }
    co_return expected;
  };
  EXPECT_EQ(rt.block_on(within(consume(), 10s)), std::optional<int>(kCount));
  producer.join();
}

TEST(OneShot, DeliversTheAnswerOrTheSendersDeparture) {
  Runtime rt(2);
  {
    auto [tx, rx] = make_oneshot<int>(rt.executor());
    // The sender moves into the thread and answers from outside the runtime, so the receiver gets
    // an optional holding 42.
    std::thread t([tx = std::move(tx)]() mutable { tx.send(42); });
    EXPECT_EQ(rt.block_on(within(rx.receive(), 1s)), std::optional<std::optional<int>>(42));
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>(rt.executor());
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rt.block_on(within(rx.receive(), 1s)), std::optional<std::optional<int>>(std::optional<int>{}));
  }
}

TEST(OneShot, TheSenderLearnsThatTheReceiverWentAway) {
  Runtime rt(2);
  auto [tx, rx] = make_oneshot<int>(rt.executor());
  EXPECT_FALSE(tx.is_receiver_gone());
  auto gone = [&tx = tx]() -> asio::awaitable<bool> {
    co_await tx.receiver_gone();
    co_return true;
  };
  // Nobody has left yet: the wait is still running when the timer fires.
  EXPECT_EQ(rt.block_on(within(gone(), 50ms)), std::nullopt);
  // The receiver is dropped on another thread after a delay, and that wakes the sender's
  // receiver_gone() wait.
  std::thread leaver([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    { auto dropped = std::move(rx); }
  });
  EXPECT_EQ(rt.block_on(within(gone(), 5s)), std::optional<bool>(true));
  EXPECT_TRUE(tx.is_receiver_gone());
  leaver.join();
  tx.send(1); // goes nowhere, harmlessly
}

TEST(BoundedQueue, SendWaitsForSpaceAndFailsOnceClosed) {
  Runtime rt(2);
  auto queue = std::make_shared<BoundedQueue<int>>(rt.executor(), 1);
  ASSERT_EQ(queue->try_send(1), Offer::Accepted);
  // Full: the send waits until the receiver takes the first value.
  std::thread taker([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(queue->try_receive(), std::optional<int>(1));
  });
  // send() suspends on the full one-slot queue until the taker thread frees the slot, then
  // completes as Accepted.
  EXPECT_EQ(rt.block_on(within(queue->send(2), 5s)), std::optional<Offer>(Offer::Accepted));
  taker.join();
  EXPECT_EQ(queue->try_receive(), std::optional<int>(2));

  // Two senders wait on a full queue; closing the receiving side turns both
  // away instead of leaving one waiting for ever.
  ASSERT_EQ(queue->try_send(3), Offer::Accepted);
  auto waiting_pair = [&]() -> asio::awaitable<std::pair<Offer, Offer>> {
    auto a = queue->send(4);
    auto b = queue->send(5);
    // The && operator runs both sends at the same time, and both are suspended on the full queue
    // when the closer thread calls close_receiving().
    auto both = co_await (std::move(a) && std::move(b));
    co_return std::pair{std::get<0>(both), std::get<1>(both)};
  };
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    queue->close_receiving();
  });
  const auto outcome = rt.block_on(within(waiting_pair(), 5s));
  closer.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->first, Offer::Closed);
  EXPECT_EQ(outcome->second, Offer::Closed);
}

TEST(QueueSender, TheLastCloneClosesTheSendingSide) {
  Runtime rt(2);
  auto queue = std::make_shared<BoundedQueue<int>>(rt.executor(), 4);
  std::optional<QueueSender<int>> first{QueueSender<int>(queue)};
  // Copying the optional copies the QueueSender, so two clones share the sending side.
  std::optional<QueueSender<int>> second = first;
  EXPECT_EQ(first->try_send(7), Offer::Accepted);
  first.reset();
  EXPECT_EQ(second->try_send(8), Offer::Accepted); // still open: a clone is alive
  second.reset();
  auto drain = [&]() -> asio::awaitable<int> {
    int sum = 0;
    while (auto v = co_await queue->receive()) sum += *v;
    co_return sum;
  };
  // The sum 7 + 8 = 15 shows both values arrived, and the drain ending at all shows that resetting
  // the last clone closed the sending side.
  EXPECT_EQ(rt.block_on(within(drain(), 5s)), std::optional<int>(15));
}

TEST(StopSignal, WakesEveryWaiterAndStaysTriggered) {
  Runtime rt(2);
  StopSignal stop(rt.executor());
  auto three = [&]() -> asio::awaitable<bool> {
    auto a = stop.wait();
    auto b = stop.wait();
    auto c = stop.wait();
    // All three waiters on one signal return true, because each woken wait() passes the
    // notification on to the next waiter.
    auto all = co_await (std::move(a) && std::move(b) && std::move(c));
    co_return std::get<0>(all) && std::get<1>(all) && std::get<2>(all);
  };
  std::thread trigger([&] {
    std::this_thread::sleep_for(30ms);
    stop.trigger();
  });
  EXPECT_EQ(rt.block_on(within(three(), 5s)), std::optional<bool>(true));
  trigger.join();
  EXPECT_TRUE(stop.is_triggered());
  // After the trigger, a new wait returns at once.
  EXPECT_EQ(rt.block_on(within(stop.wait(), 1s)), std::optional<bool>(true));
}

TEST(Task, JoinReturnsTheBodysStatus) {
  Runtime rt(2);
  auto ok = Task::spawn(rt.executor(), "ok", []() -> asio::awaitable<ostrel_support::Status> {
    co_return ostrel_support::Status{};
  });
  EXPECT_TRUE(ok.join().has_value());
  EXPECT_TRUE(ok.is_finished());
  auto bad = Task::spawn(rt.executor(), "bad", []() -> asio::awaitable<ostrel_support::Status> {
    co_return ostrel_support::fail("Error receiving UDP packet: boom");
  });
  // A failing Status returned by the body comes back unchanged, with no task name added; only a
  // thrown exception gets the name prefix.
  EXPECT_EQ(bad.join().error().chain(), "Error receiving UDP packet: boom");
  auto throws = Task::spawn(rt.executor(), "thrower", []() -> asio::awaitable<ostrel_support::Status> {
    throw std::runtime_error("unexpected");
    co_return ostrel_support::Status{};
  });
  EXPECT_EQ(throws.join().error().chain(), "thrower task failed: unexpected");
}

TEST(Task, AbortStopsAWaitingTask) {
  Runtime rt(2);
  std::atomic<bool> started{false};
  auto task = Task::spawn(rt.executor(), "sleeper", [&]() -> asio::awaitable<ostrel_support::Status> {
    // The main thread polls started so that abort() comes after the body has begun; the hour-long
    // timer would outlast join_for's 5s if the cancellation did not end it.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    started = true;
    co_await timer.async_wait(asio::use_awaitable);
    co_return ostrel_support::Status{};
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  const auto result = task.join_for(5s);
  ASSERT_TRUE(result.has_value()) << "abort did not end the task";
  EXPECT_EQ(result->error().chain(), "sleeper task aborted");
  task.abort(); // harmless after the end
}

TEST(Runtime, BlockOnRunsOnAWorker) {
  Runtime rt(2);
  EXPECT_EQ(rt.threads(), 2u);
  EXPECT_FALSE(rt.in_worker());
  auto where = [&]() -> asio::awaitable<bool> { co_return rt.in_worker(); };
  // The test thread is not a worker, but the coroutine given to block_on runs on one.
  EXPECT_TRUE(rt.block_on(where()));
}

} // namespace
} // namespace ostrel_runtime
