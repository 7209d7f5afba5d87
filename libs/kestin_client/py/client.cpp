// The client's Python classes: KestinClient, its configuration and the
// enumerations it takes.
//
// Blocking calls that wait a bounded time (send_sdl_blocking,
// wait_for_heartbeat, the calibration calls) keep the interpreter lock while
// they wait. The waits that can last indefinitely release it: the frame
// iterator, and wait_for_shutdown, whose end another Python thread may bring
// about by calling stop().
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "kestin_client/kestin_client_handle.hpp"
#include "kestin_client/kestin_config.hpp"
#include "kestin_client/py/init.hpp"
#include "kestin_client/py/parts.hpp"
#include "kestin_interface_contract/py/init.hpp"
#include "ostrel_api/binding.hpp"
#include "ostrel_types/py/enums.hpp"
#include "ostrel_types/py/frame.hpp"

namespace kestin_client::py {

namespace {

namespace nb = nanobind;
using Clock = std::chrono::steady_clock;
using kestin_interface_contract::SdlCommand;
using ostrel_types::py::PyFrame;
using ostrel_types::py::PySdlStatus;

// The longest a released-lock wait runs before it looks at Python signals
// and the client's state again.
constexpr std::chrono::milliseconds kWaitSlice{100};

// An operation the Part has failing with RuntimeError whatever the cause.
void check_runtime(const ostrel_support::Status &status) {
  // Every error kind becomes RuntimeError, with the whole error chain as its message.
  if (!status) ostrel_api::raise(PyExc_RuntimeError, status.error().chain());
}

// A null frame becomes None on the Python side.
std::optional<PyFrame> wrap(ostrel_types::FramePtr frame) {
  if (!frame) return std::nullopt;
  return PyFrame{std::move(frame)};
}

class PyClient {
public:
  // A failed create, including a failed validation of `config`, is raised as a Python exception,
  // so no PyClient is ever built without a handle.
  explicit PyClient(const KestinConfig &config)
      : handle_(ostrel_api::unwrap(KestinClientHandle::create(config))) {}

  // Takes mutex_ while holding the interpreter lock. This is why next_frame must give up mutex_
  // before it takes the interpreter lock back.
  void start() {
    std::lock_guard lock(mutex_);
    ostrel_api::check(handle_->start());
  }

  // Dropping the interpreter lock first lets other Python threads run while this one waits for a
  // frame wait to finish its slice and while the client shuts down.
  void stop() {
    // A frame wait on another thread holds the lock for at most one slice.
    nb::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    handle_->stop();
  }

  // Reads the client's state without mutex_, so it never waits on a frame wait in progress.
  [[nodiscard]] bool is_running() const { return handle_->client().is_running(); }

  // Under mutex_ because it takes from the same subscription that next_frame waits on.
  std::optional<PyFrame> try_receive_frame() {
    std::lock_guard lock(mutex_);
    return wrap(handle_->try_receive_frame());
  }

  // The next frame, or nothing once the client has stopped; TimeoutError
  // when `timeout` passes without one.
  std::optional<PyFrame> next_frame(std::optional<double> timeout) {
    // The start time is taken once per call, so each __next__ gets the full timeout again after
    // every frame it returns.
    const auto started = Clock::now();
    for (;;) {
      ostrel_types::FramePtr frame;
      {
        nb::gil_scoped_release release;
        // This is declared after the release, so it is destroyed first: mutex_ is freed before the
        // interpreter lock is taken back. That avoids a deadlock with start(), which holds the
        // interpreter lock while it waits for mutex_.
        std::lock_guard lock(mutex_);
        frame = handle_->receive_frame_for(kWaitSlice);
      }
      if (frame) return PyFrame{std::move(frame)};
      // A Ctrl-C is noticed within one slice and raised as KeyboardInterrupt.
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
      // After a stop, each call hands out one frame still buffered, and the first empty take
      // returns None, which ends the iteration.
      if (!is_running()) {
        std::lock_guard lock(mutex_);
        return wrap(handle_->try_receive_frame());
      }
      // The timeout is only checked after an empty slice, so it can run over by up to one slice.
      // With timeout=0.25 the error comes after the third empty slice, at about 300 ms, and
      // timeout=0 raises after the first one.
      const std::chrono::duration<double> waited = Clock::now() - started;
      if (timeout && waited.count() >= *timeout) {
        ostrel_api::raise(PyExc_TimeoutError, fmt::format("no frame from the sensor within {} s", *timeout));
      }
    }
  }

  // Checks the state before sleeping, so it returns at once when the client has already stopped.
  // No mutex_ is used, so a concurrent frame wait is not affected.
  void wait_for_shutdown() const {
    for (;;) {
      if (!is_running()) return;
      {
        nb::gil_scoped_release release;
        std::this_thread::sleep_for(kWaitSlice);
      }
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
  }

  // The heartbeat's raw state value is converted into the Python enumeration.
  [[nodiscard]] ostrel_types::SensorState sensor_state() const {
    return ostrel_types::SensorState::from_raw(handle_->client().sensor_state_raw());
  }
  [[nodiscard]] ostrel_types::TimeSyncState time_sync_state() const {
    return handle_->client().time_sync_state();
  }

  // These calls do not use mutex_, because they never touch the frame subscription.
  PySdlStatus send_sdl(const SdlCommand &command) {
    return ostrel_api::member(handle_->client().send_sdl_orchestrated(command));
  }
  PySdlStatus poll_sdl() { return ostrel_api::member(handle_->client().poll_sdl()); }
  PySdlStatus send_sdl_blocking(const SdlCommand &command) {
    return ostrel_api::member(handle_->send_sdl_blocking(command));
  }

  // Unlike start(), which raises according to the error's kind, these four turn every failure into
  // RuntimeError through check_runtime.
  void wait_for_heartbeat() { check_runtime(handle_->wait_for_heartbeat()); }
  void ensure_idle_for_calibration() { check_runtime(handle_->ensure_idle_for_calibration()); }
  void apply_default_background_noise() { check_runtime(handle_->apply_default_background_noise()); }
  void refine_background_noise(std::optional<std::uint32_t> iterations) {
    check_runtime(handle_->refine_background_noise(iterations));
  }

  // Leaving out `overwrite` means false, so an existing file makes the start fail.
  void start_diagnostic_capture(const std::string &path, std::optional<bool> overwrite) {
    auto started = handle_->client().start_diagnostic_capture(path, overwrite.value_or(false));
    if (started) return;
    // Refusals (diagnostic mode off included) are the client's state, not a
    // bad argument; a file that cannot be made keeps its I/O kind.
    if (started.error().kind() == ostrel_support::ErrorKind::Io) ostrel_api::raise(started.error());
    // Any error other than Io becomes RuntimeError.
    check_runtime(started);
  }
  void stop_diagnostic_capture() { handle_->client().stop_diagnostic_capture(); }
  [[nodiscard]] bool is_diagnostic_capturing() const { return handle_->client().is_diagnostic_capturing(); }
  [[nodiscard]] std::optional<std::string> diagnostic_capture_error() const {
    return handle_->client().diagnostic_capture_error();
  }

private:
  // Serialises the handle's frame subscription between a thread waiting
  // for frames without the interpreter lock and everything else.
  std::mutex mutex_;
  // Owned by this object. All frame access to it goes through mutex_.
  std::unique_ptr<KestinClientHandle> handle_;
};

// What client.frames() returns: an iterator that waits for each frame.
struct FrameIterator {
  // Not owned. The keep_alive<0, 1> on frames() keeps the client object alive for as long as the
  // iterator exists.
  PyClient *client;
  std::optional<double> timeout;
};

} // namespace

// Every method with a docstring here forwards to a PyClient member or to a short lambda.
void bind_client(nb::module_ &m) {
  nb::class_<PyClient> client(
      m, "KestinClient",
      "One sensor connection: receives the stream, assembles point-cloud frames and (unless "
      "observer-only) drives the sensor. Bounded blocking calls keep the interpreter lock "
      "while they wait; frames() and wait_for_shutdown() release it. Usable as a context "
      "manager that stops the client on leaving the block.");
  client
      .def(nb::init<const KestinConfig &>(), nb::arg("config"),
           "A client for `config` (validated now: ValueError names the first problem). Does not start "
           "receiving.")
      .def("start", &PyClient::start,
           "Starts receiving and processing (and, for a primary client, driving the sensor). OSError when "
           "a socket cannot be set up.")
      .def("stop", &PyClient::stop, "Stops; safe to call repeatedly; start() may be called again.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the client.")
      .def(
          "__exit__",
          [](PyClient &c, nb::handle, nb::handle, nb::handle) {
            // Returning false lets any exception raised inside the with block propagate after the
            // stop.
            c.stop();
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
          "Stops the client.")
      .def("try_receive_frame", &PyClient::try_receive_frame,
           "The next new OstrelFrame, or None when none is waiting. Never blocks.")
      .def(
          "frames",
          [](PyClient &c, std::optional<double> timeout) {
            // The negated comparison also rejects NaN, so both -1 and float('nan') raise
            // ValueError.
            if (timeout && !(*timeout >= 0.0))
              ostrel_api::raise(PyExc_ValueError,
                                fmt::format("timeout must be >= 0 seconds, got {}", *timeout));
            // Without this check, the iterator of a client that was never started would end at
            // once and look empty, because next_frame returns None when the client is not running.
            if (!c.is_running())
              ostrel_api::raise(PyExc_RuntimeError, "the client is not running; call start() first");
            // The iterator holds only a pointer to the client plus the timeout, and the same
            // timeout applies to every frame it waits for.
            return FrameIterator{&c, timeout};
          },
          nb::arg("timeout") = nb::none(), nb::keep_alive<0, 1>(),
          "An iterator over frames as they arrive: `for frame in client.frames(timeout=2.0): ...`. Waits "
          "with the interpreter lock released; ends once the client stops (stop(), or an operating-system "
          "shutdown signal) and the frames already assembled are taken; raises TimeoutError when no frame "
          "arrives within `timeout` seconds (None waits as long as the client runs).")
      .def("sensor_state", &PyClient::sensor_state, "SensorState snapshot of the latest heartbeat.")
      .def("time_sync_state", &PyClient::time_sync_state,
           "TimeSyncState snapshot; Unsynced until the first measurement or when time sync is off.")
      .def("is_running", &PyClient::is_running,
           "True while running and no operating-system shutdown was requested.")
      .def("wait_for_shutdown", &PyClient::wait_for_shutdown,
           "Blocks while is_running() holds, checking every 100 ms with the interpreter lock released; "
           "returns after an operating-system shutdown signal or stop().")
      .def("send_sdl", &PyClient::send_sdl, nb::arg("cmd"),
           "Sends an SdlCommand: SdlStatus.Pending when sent, SendFailed when the send failed, or the "
           "validation outcome.")
      .def("poll_sdl", &PyClient::poll_sdl,
           "SdlStatus of the command in flight: Idle with none, Pending while waiting, else its outcome.")
      .def("send_sdl_blocking", &PyClient::send_sdl_blocking, nb::arg("cmd"),
           "Sends an SdlCommand and waits for its confirmation or timeout (keeps the interpreter lock); "
           "returns the final SdlStatus.")
      .def("wait_for_heartbeat", &PyClient::wait_for_heartbeat,
           "Waits for the first heartbeat (checking every 50 ms, keeping the interpreter lock); "
           "RuntimeError \"no heartbeat from sensor within 10s\" when none comes.")
      .def("ensure_idle_for_calibration", &PyClient::ensure_idle_for_calibration,
           "Drives the sensor to Idle with the calibration scan settings; RuntimeError if not confirmed.")
      .def("apply_default_background_noise", &PyClient::apply_default_background_noise,
           "Writes the built-in background-noise mask for this sensor; RuntimeError on failure.")
      .def("refine_background_noise", &PyClient::refine_background_noise, nb::arg("iterations") = nb::none(),
           "Refines the background-noise mask against captured noise (`iterations` rounds, None for the "
           "default); RuntimeError on failure.")
      .def("start_diagnostic_capture", &PyClient::start_diagnostic_capture, nb::arg("path"),
           nb::arg("overwrite") = nb::none(),
           "Starts capturing the raw peak stream into the file `path` (used as given) and returns at once. "
           "`overwrite` (default False) replaces an existing file instead of failing. RuntimeError when the "
           "client refuses (diagnostic mode off, not running, a capture already running, a calibration in "
           "progress); OSError when the file cannot be created.")
      .def("stop_diagnostic_capture", &PyClient::stop_diagnostic_capture,
           "Asks the capture to stop and returns at once; the file ends on a whole frame.")
      .def("is_diagnostic_capturing", &PyClient::is_diagnostic_capturing, "True while a capture runs.")
      .def("diagnostic_capture_error", &PyClient::diagnostic_capture_error,
           "Why the last capture ended badly; None for one that completed or is still running.");

  // Nested, so the module lists only the classes it promises.
  nb::class_<FrameIterator>(client, "FrameIterator",
                            "Frames of a running KestinClient as they arrive (see KestinClient.frames).")
      .def(
          "__iter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the iterator.")
      .def(
          "__next__",
          [](FrameIterator &it) {
            // A None from next_frame means the client has stopped and the buffered frames are
            // gone. It becomes StopIteration so that the for loop ends normally.
            auto frame = it.client->next_frame(it.timeout);
            if (!frame) throw nb::stop_iteration();
            return std::move(*frame);
          },
          "The next frame, waiting for it without holding the interpreter lock. Stops when the client "
          "stops; TimeoutError when no frame arrives within the timeout.");
}

// Adds the configuration classes, the client, the interface-contract types and the StreamTransport
// enumeration to one module.
void init_kestin_client(nanobind::module_ &m) {
  bind_config(m);
  bind_client(m);
  kestin_interface_contract::py::init_kestin_interface_contract(m);
  // The Python member names are capitalised, unlike the lower-case texts the JSON loader accepts
  // for the same variants.
  static const ostrel_api::EnumSpec<StreamTransport> transport{
      "StreamTransport",
      "Where the sensor pushes its stream: Unicast (default) back to this client, or Multicast "
      "to the configured group.",
      {{"Unicast", StreamTransport::Unicast}, {"Multicast", StreamTransport::Multicast}}};
  ostrel_api::bind_enum(m, transport);
}

} // namespace kestin_client::py
