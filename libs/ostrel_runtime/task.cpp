/*
 * Runs a coroutine body on a strand of its own and turns its end, whether a normal return or an
 * exception, into a Status kept in the shared State. Other threads use that state to abort the
 * task, poll it or block for its result. The completion handler holds a shared_ptr to State, so
 * the state lives until the coroutine finishes even if every Task copy is gone. abort() posts the
 * cancellation emit onto the same strand the body runs on, so the signal is only ever touched from
 * that strand.
 */
#include "ostrel_runtime/task.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace ostrel_runtime {

struct Task::State {
  explicit State(asio::any_io_executor ex, std::string task_name)
      : strand(asio::make_strand(std::move(ex))), name(std::move(task_name)) {}
  asio::any_io_executor strand;
  std::string name;
  asio::cancellation_signal signal; // touched only on the strand
  // This is set under the mutex together with result, but it is atomic so that is_finished() and
  // abort() can read it without locking.
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  mutable std::mutex mutex;
  std::condition_variable done;
  std::optional<ostrel_support::Status> result;
};

Task Task::spawn(const asio::any_io_executor &executor, std::string name, Body body) {
  Task task;
  task.state_ = std::make_shared<State>(executor, std::move(name));
  auto state = task.state_;
  // The body is started on the strand, so its first instructions already
  // run there.
  asio::co_spawn(
      state->strand, [body = std::move(body)]() { return body(); },
      asio::bind_cancellation_slot(
          state->signal.slot(), [state](std::exception_ptr error, ostrel_support::Status status) {
            ostrel_support::Status outcome = std::move(status);
            if (error) {
              try {
                std::rethrow_exception(error);
              } catch (const std::system_error &e) {
                // operation_aborted is what an awaited operation raises after the terminal
                // cancellation that abort() sends, so it is reported as an abort rather than as a
                // failure.
                outcome = e.code() == asio::error::operation_aborted
                              ? ostrel_support::fail(state->name + " task aborted")
                              : ostrel_support::fail(state->name + " task failed: " + e.what());
              } catch (const std::exception &e) {
                outcome = ostrel_support::fail(state->name + " task failed: " + e.what());
              } catch (...) {
                outcome = ostrel_support::fail(state->name + " task failed");
              }
            }
            {
              // result and finished are written under the mutex, so a joiner testing the wait
              // predicate cannot miss the notify_all that follows.
              std::lock_guard lock(state->mutex);
              state->result = std::move(outcome);
              state->finished = true;
            }
            state->done.notify_all();
          }));
  return task;
}

void Task::abort() const {
  if (!state_ || state_->finished) return;
  state_->abort_requested = true;
  asio::post(state_->strand, [state = state_] {
    // This is checked again on the strand because the task may have ended between abort()'s test
    // and this handler running, and then there is nothing to cancel.
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::is_finished() const { return !state_ || state_->finished.load(); }

ostrel_support::Status Task::join() const {
  // A default-constructed Task has no state and joins as a success at once.
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->result.has_value(); });
  return *state_->result;
}

std::optional<ostrel_support::Status> Task::join_for(std::chrono::milliseconds timeout) const {
  if (!state_) return ostrel_support::Status{};
  std::unique_lock lock(state_->mutex);
  if (!state_->done.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
  return *state_->result;
}

asio::any_io_executor Task::executor() const { return state_ ? state_->strand : asio::any_io_executor{}; }

} // namespace ostrel_runtime
