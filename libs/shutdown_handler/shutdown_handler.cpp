#include "shutdown_handler/shutdown_handler.hpp"

#include <pthread.h>

#include <csignal>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "logging_utils/log.hpp"

namespace shutdown_handler {

namespace {

constexpr std::string_view kLog = "shutdown_handler";
// In the order interest is registered.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Each line starts on a fresh line after a terminal's echoed "^C".
std::string_view received_text(int signal) {
  switch (signal) {
  case SIGINT: return "\nReceived SIGINT (Ctrl+C)";
  case SIGTERM: return "\nReceived SIGTERM (kill/systemctl stop)";
  case SIGHUP: return "\nReceived SIGHUP (terminal hangup)";
  case SIGQUIT: return "\nReceived SIGQUIT (Ctrl+\\)";
  default: return "\nReceived an unexpected signal";
  }
}

bool add_signals(asio::signal_set &set) {
  bool all = true;
  for (const int signal : kSignals) {
    std::error_code ec;
    set.add(signal, ec);
    if (ec) {
      all = false;
      OSTREL_ERROR(kLog, "Cannot listen for signal {}: {}; it keeps its default action", signal,
                   ec.message());
    }
  }
  return all;
}

// Asio puts a signal's default action back when the last signal_set
// watching it goes away, which would let a Ctrl+C after a client stopped
// kill the process. This registration lives as long as the process, on a
// thread of its own, and takes every signal nobody else waits for. Its
// thread also keeps the signals flowing to listeners on runtimes that come
// later: a signal that arrived while no runtime was running is absorbed
// here rather than delivered late to the next listener.
class ProcessRegistration {
public:
  static void ensure() {
    // Deliberately never destroyed: the registration must outlive every
    // runtime, up to the process's exit.
    [[maybe_unused]] static ProcessRegistration *const instance = new ProcessRegistration();
  }

private:
  ProcessRegistration() : work_(asio::make_work_guard(context_)), set_(context_) {
    add_signals(set_);
    absorb();
    std::thread thread([this] {
      ::pthread_setname_np(::pthread_self(), "shutdown-signal");
      context_.run();
    });
    thread.detach();
  }

  void absorb() {
    set_.async_wait([this](const std::error_code &ec, int) {
      if (!ec) absorb();
    });
  }

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::signal_set set_;
};

asio::awaitable<void> listen(std::unique_ptr<asio::signal_set> set,
                             std::shared_ptr<std::atomic<bool>> running, std::function<void()> on_signal) {
  const auto [ec, signal] = co_await set->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Cancelled: the runtime is going away and the flag stays as it is.
  if (ec) co_return;
  OSTREL_INFO(kLog, "{}", received_text(signal));
  running->store(false, std::memory_order_release);
  if (on_signal) on_signal();
}

} // namespace

ShutdownHandler ShutdownHandler::create(const asio::any_io_executor &executor,
                                        std::function<void()> on_signal) {
  ProcessRegistration::ensure();
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Registered here, not in the listener, so that a signal raised right
  // after create() returns is already seen.
  auto set = std::make_unique<asio::signal_set>(executor);
  add_signals(*set);
  asio::co_spawn(executor, listen(std::move(set), running, std::move(on_signal)), asio::detached);
  return ShutdownHandler(std::move(running));
}

} // namespace shutdown_handler
