/*
 * Keeps the control link in use while the sensor is not streaming. A loop reads the shared raw
 * state every pass, and only when streaming is off does it issue one read of a fixed register,
 * raced against a kProbeTimeout timer; the `||` operator cancels whichever side loses, and both
 * results are discarded. After each pass the loop sleeps kProbePause on one reused timer and never
 * returns on its own. spawn_comms_monitor wraps the loop in a named task.
 */
#include "kestin_client/comms_monitor.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestin_interface_contract/sensor_registers.hpp"
#include "logging_utils/log.hpp"

namespace kestin_client {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "kestin_client::comms_monitor";

// Reuses the caller's timer: expires_after resets any earlier expiry before each wait.
asio::awaitable<void> sleep_for(asio::steady_timer &timer, std::chrono::milliseconds pause) {
  timer.expires_after(pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// One read of the probe register, abandoned after the timeout: the actor
// then drops the read for the caller that left.
asio::awaitable<void> probe_once(const kestin_register_io::RegisterIoHandle &handle) {
  asio::steady_timer timeout(co_await asio::this_coro::executor, kProbeTimeout);
  auto reading = handle.read_once(kestin_interface_contract::registers::kMajorFpga);
  // Both awaitables are only built here; neither runs until the `||` below awaits them together.
  auto waiting = timeout.async_wait(asio::use_awaitable);
  (void)co_await (std::move(reading) || std::move(waiting));
}

} // namespace

asio::awaitable<ostrel_support::Status>
run_comms_loop(kestin_register_io::RegisterIoHandle handle,
               std::shared_ptr<const kestin_pipeline::SharedRawState> raw_state) {
  OSTREL_INFO(kLog, "Comms-health monitor started");
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // While not streaming, a pass takes up to 8 ms of probe plus the 10 ms pause, so a probe
    // starts every 10 to 18 ms. While streaming, a pass is just the pause.
    if (!raw_state->read().sdl.is_streaming()) co_await probe_once(handle);
    co_await sleep_for(pause, kProbePause);
  }
}

ostrel_runtime::Task spawn_comms_monitor(const asio::any_io_executor &executor,
                                         kestin_register_io::RegisterIoHandle handle,
                                         std::shared_ptr<const kestin_pipeline::SharedRawState> raw_state) {
  return ostrel_runtime::Task::spawn(executor, "comms-monitor",
                                     [handle = std::move(handle), raw_state = std::move(raw_state)]() {
                                       // Each call of the lambda makes a fresh coroutine from the
                                       // captured handle and state.
                                       return run_comms_loop(handle, raw_state);
                                     });
}

} // namespace kestin_client
