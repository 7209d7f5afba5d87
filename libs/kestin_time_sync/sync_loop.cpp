/*
 * The time-sync task body: each wake-up either runs one sync cycle, on a pipeline signal, or only
 * republishes, on a timeout, and a cancelled wait ends the loop. wait_for_wake races the notifier
 * against a timer that it re-arms to kRepublishPeriod on every call, so the verdict is written at
 * least once per period even when nothing signals. One manager lives for the whole loop, so its
 * window of offsets carries across cycles. report_cycle shares a single healthy flag with the
 * loop, which is how only the edges of a failure streak reach the log.
 */
#include "kestin_time_sync/sync_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging_utils/log.hpp"

namespace kestin_time_sync {
namespace {

using namespace asio::experimental::awaitable_operators;
using ostrel_support::Status;

constexpr std::string_view kLog = "kestin_time_sync::sync_loop";
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class Wake { Signal, Timeout, Cancelled };

// Whichever comes first: the pipeline's signal or the republish period.
asio::awaitable<Wake> wait_for_wake(ostrel_runtime::Notifier &notify, asio::steady_timer &timer) {
  timer.expires_after(kRepublishPeriod);
  auto signalled = notify.wait();
  auto timed_out = timer.async_wait(kAsTuple);
  // The || operator yields a variant holding whichever finished first: index 0 is the notifier's
  // result, index 1 the timer's tuple, whose first element is its error code.
  auto first = co_await (std::move(signalled) || std::move(timed_out));
  if (first.index() == 0) {
    // A notifier result that tests false falls through to Cancelled.
    if (std::get<0>(first)) co_return Wake::Signal;
  } else if (!std::get<0>(std::get<1>(first))) {
    co_return Wake::Timeout;
  }
  // A cancelled wait: the task is being aborted.
  co_return Wake::Cancelled;
}

// Logging changes only at the edges of a failure streak.
void report_cycle(const Status &outcome, bool &healthy) {
  if (outcome) {
    if (!healthy) OSTREL_INFO(kLog, "time-sync recovered");
    healthy = true;
    return;
  }
  if (healthy) OSTREL_WARN(kLog, "time-sync update failed (silencing until recovery): {}", outcome.error());
  healthy = false;
}

} // namespace

asio::awaitable<Status> run_sync_loop(SyncLoopParams params) {
  OSTREL_INFO(kLog, "Time-sync task started");
  TimeSyncManager manager(params.handle, params.settings);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool healthy = true;
  for (;;) {
    const Wake wake = co_await wait_for_wake(*params.frame_notify, timer);
    if (wake == Wake::Cancelled) break;
    // On a timeout no cycle runs, yet the state below is still recomputed, so its age keeps
    // growing and it turns stale once stale_after passes.
    if (wake == Wake::Signal) report_cycle(co_await manager.sync_once(), healthy);
    // state() is evaluated after the cycle, with the current time, so a signalled wake-up
    // publishes the measurement it just recorded.
    params.state->write(manager.state());
  }
  co_return Status{};
}

ostrel_runtime::Task spawn_sync_loop(const asio::any_io_executor &executor, SyncLoopParams params) {
  return ostrel_runtime::Task::spawn(executor, "time-sync",
                                     [params = std::move(params)]() { return run_sync_loop(params); });
}

} // namespace kestin_time_sync
