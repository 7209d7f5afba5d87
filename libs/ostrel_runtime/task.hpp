#pragma once
// A long-running coroutine on a runtime: spawn, abort, ask whether it is
// finished, and join it from a thread outside the runtime.
//
// Each task runs on a strand of its own, so an abort (delivered through the
// same strand) never races the coroutine; it takes effect at the task's next
// suspension point, where the awaited operation fails with
// operation_aborted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ostrel_support/error.hpp"

namespace ostrel_runtime {

class Task {
public:
  using Body = std::function<asio::awaitable<ostrel_support::Status>()>;

  Task() = default;

  // Starts `body` on a new strand of `executor`. `name` appears in the
  // result of a task that failed or was aborted.
  [[nodiscard]] static Task spawn(const asio::any_io_executor &executor, std::string name, Body body);

  // Asks the task to stop at its next suspension point. Thread-safe; does
  // not wait.
  void abort() const;
  [[nodiscard]] bool is_finished() const;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Blocks until the task ends and returns its result: the body's own
  // status, "<name> task aborted" or "<name> task failed: <reason>". Never
  // call from a thread of the task's runtime.
  ostrel_support::Status join() const;
  // As join(), or nothing if the task is still running after `timeout`.
  std::optional<ostrel_support::Status> join_for(std::chrono::milliseconds timeout) const;

  // The strand the task runs on, for posting work that must not race it.
  [[nodiscard]] asio::any_io_executor executor() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace ostrel_runtime
