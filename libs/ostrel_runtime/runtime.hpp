#pragma once
// The multi-threaded runtime one client (or test) runs its tasks on: an
// io_context driven by one worker thread per core. Callers outside it use
// block_on() to run a coroutine there and wait for its result.

#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace ostrel_runtime {

class Runtime {
public:
  // `threads` 0 means one per core.
  explicit Runtime(std::size_t threads = 0);
  // Stops the workers and joins them; tasks still running are abandoned.
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return context_.get_executor(); }
  [[nodiscard]] std::size_t threads() const { return workers_.size(); }
  // True on one of this runtime's worker threads.
  [[nodiscard]] bool in_worker() const;

  // Runs `work` on the runtime and blocks the calling thread for its result.
  // Must not be called from a worker (it would wait for itself).
  template <class T>
  T block_on(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future).get();
  }

  void stop();

private:
  asio::io_context context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

} // namespace ostrel_runtime
