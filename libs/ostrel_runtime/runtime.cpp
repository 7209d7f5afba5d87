/*
 * Runs an asio io_context on a pool of named worker threads that a work guard keeps alive until
 * stop() drops it. Each worker sets a thread-local pointer to its runtime, so in_worker() can tell
 * the runtime's own threads from outside callers.
 */
#include "ostrel_runtime/runtime.hpp"

#include <algorithm>
#include <string>

#include <pthread.h>

#include "logging_utils/log.hpp"

namespace ostrel_runtime {
namespace {
constexpr std::string_view kLog = "ostrel_runtime::runtime";
thread_local const Runtime *t_current = nullptr;
} // namespace

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(
          std::max<std::size_t>(threads == 0 ? std::thread::hardware_concurrency() : threads, 1))),
      guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          context_.get_executor())) {
  // This is the same count given to the context: 0 becomes hardware_concurrency(), and max(..., 1)
  // keeps at least one worker even when that call reports 0.
  const std::size_t n =
      std::max<std::size_t>(threads == 0 ? std::thread::hardware_concurrency() : threads, 1);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      const std::string name = "ostrel-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      t_current = this;
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception &e) {
          // A handler that throws must not take the whole runtime down.
          OSTREL_ERROR(kLog, "Runtime worker caught an exception: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Dropping the guard lets run() return once the work drains, stop() ends it at once, and join
  // waits for every worker.
  guard_.reset();
  context_.stop();
  for (auto &worker : workers_)
    if (worker.joinable()) worker.join();
}

bool Runtime::in_worker() const { return t_current == this; }

} // namespace ostrel_runtime
