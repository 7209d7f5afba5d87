#pragma once
// Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into a running flag the rest of
// the system polls, so an application shuts down in order instead of being
// killed mid-write.
//
// The first handler made in a process takes these four signals over for the
// rest of the process: from then on they never terminate it (nor, for
// SIGQUIT, dump core). A signal reaches every handler whose listener is
// waiting; each logs one line and clears its own flag. A signal with no
// listener waiting is absorbed.

#include <atomic>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace shutdown_handler {

class ShutdownHandler {
public:
  // Starts the listener on `executor` and returns at once; the signals are
  // watched from before this returns. If the executor's context shuts down
  // first, the listener is cancelled and the flag stays true.
  // `on_signal`, when given, runs on the executor right after the flag is
  // cleared, so that a waiting task can end at once instead of polling.
  [[nodiscard]] static ShutdownHandler create(const asio::any_io_executor &executor,
                                              std::function<void()> on_signal = {});

  // False once one of the four signals has arrived. Copies share the flag.
  [[nodiscard]] bool running() const { return running_->load(); }

private:
  explicit ShutdownHandler(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}

  std::shared_ptr<std::atomic<bool>> running_;
};

} // namespace shutdown_handler
