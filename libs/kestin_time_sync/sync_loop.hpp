#pragma once
// The time-sync task of a primary client: a sync cycle at every wake-up from
// the pipeline, and the published verdict refreshed at least once a second
// so that it turns stale on time when cycles keep failing.
//
//   auto task = kestin_time_sync::spawn_sync_loop(executor, {
//       .handle = actor.handle,
//       .frame_notify = shared.heartbeat_notify,
//       .state = time_sync_state,
//   });

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestin_register_io/actor.hpp"
#include "kestin_time_sync/manager.hpp"
#include "ostrel_runtime/notifier.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/time_sync.hpp"

namespace kestin_time_sync {

// How often the state is republished when the pipeline signals nothing.
inline constexpr std::chrono::seconds kRepublishPeriod{1};

struct SyncLoopParams {
  kestin_register_io::RegisterIoHandle handle;
  // Signalled by the pipeline; each signal asks for one cycle.
  std::shared_ptr<ostrel_runtime::Notifier> frame_notify;
  // Where the verdict is published; this task is its only writer.
  std::shared_ptr<ostrel_types::SharedTimeSyncState> state;
  TimeSyncSettings settings;
};

// The task body; runs until aborted. Publishes nothing before its first
// wake-up. A failing cycle is logged once per streak of failures, and the
// first success after a streak once.
[[nodiscard]] asio::awaitable<ostrel_support::Status> run_sync_loop(SyncLoopParams params);

// run_sync_loop as a task named "time-sync".
[[nodiscard]] ostrel_runtime::Task spawn_sync_loop(const asio::any_io_executor &executor,
                                                   SyncLoopParams params);

} // namespace kestin_time_sync
