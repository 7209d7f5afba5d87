#pragma once
// The link probe: while the sensor streams nothing, a primary client keeps
// reading one small register so that the control link stays in use (and a
// broken one shows in the register traffic). Probing stops while the sensor
// streams: the stream itself shows the link is alive.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestin_pipeline/points_pipeline.hpp"
#include "kestin_register_io/actor.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_client {

// How long one probe may take; its outcome is never looked at.
inline constexpr std::chrono::milliseconds kProbeTimeout{8};
// The pause after each probe, and between looks while the sensor streams.
inline constexpr std::chrono::milliseconds kProbePause{10};

// Never ends by itself; the client aborts it at stop. Logs one line when it
// starts and nothing per probe.
[[nodiscard]] asio::awaitable<ostrel_support::Status>
run_comms_loop(kestin_register_io::RegisterIoHandle handle,
               std::shared_ptr<const kestin_pipeline::SharedRawState> raw_state);

// run_comms_loop as a task named "comms-monitor".
[[nodiscard]] ostrel_runtime::Task
spawn_comms_monitor(const asio::any_io_executor &executor, kestin_register_io::RegisterIoHandle handle,
                    std::shared_ptr<const kestin_pipeline::SharedRawState> raw_state);

} // namespace kestin_client
