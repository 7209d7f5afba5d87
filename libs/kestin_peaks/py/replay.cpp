// Peak-capture replay for Python: an iterator over the frames a diagnostic
// capture gives when its heartbeats and peaks go through the pipeline's
// stages again.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include "kestin_client/kestin_client.hpp"
#include "kestin_client/kestin_config.hpp"
#include "kestin_peaks/capture_replay.hpp"
#include "kestin_peaks/py/init.hpp"
#include "ostrel_api/binding.hpp"
#include "ostrel_types/py/frame.hpp"

namespace kestin_peaks::py {

namespace {

namespace nb = nanobind;

// The stages' settings from a client configuration, or the defaults.
kestin_pipeline::PipelineConfig settings_from(const kestin_client::KestinConfig *config) {
  // A null config falls back to a default-constructed KestinConfig.
  const kestin_client::KestinConfig defaults;
  // A configuration that pipeline_config rejects is passed to ostrel_api::unwrap, which the
  // docstring ties to ValueError, instead of being returned.
  return ostrel_api::unwrap(kestin_client::pipeline_config(config != nullptr ? *config : defaults));
}

class PyPeakReplay {
public:
  // The capture is opened at construction, so opening and configuration errors surface from the
  // Python constructor. The path is kept as a string for the path property.
  PyPeakReplay(const std::filesystem::path &path, const kestin_client::KestinConfig *config)
      : path_(path.string()), replay_(ostrel_api::unwrap(CaptureReplay::open(path, settings_from(config)))) {}

  // The next frame, or nothing once the capture is replayed or closed.
  std::optional<ostrel_types::py::PyFrame> next() {
    // replay_ is null after close(), so iterating a closed replay simply ends.
    if (!replay_) return std::nullopt;
    auto frame = replay_->next();
    // Frames before the damage have already been handed out by earlier calls; this call raises
    // instead of returning.
    if (!frame) ostrel_api::raise(frame.error());
    // An empty inner value is the normal end of the capture.
    if (!*frame) return std::nullopt;
    return ostrel_types::py::PyFrame{std::move(*frame)};
  }

  void close() {
    // The counters are copied before the replay is released, so the counter properties keep their
    // last values after closing. A second close finds replay_ null, keeps that copy and resets
    // nothing.
    if (replay_) counters_ = replay_->counters();
    replay_.reset();
  }

  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] bool is_open() const { return replay_ != nullptr; }
  // Live counters while open, the snapshot taken by close() afterwards; either way a reference is
  // returned.
  [[nodiscard]] const ReplayCounters &counters() const { return replay_ ? replay_->counters() : counters_; }

private:
  std::string path_;
  std::unique_ptr<CaptureReplay> replay_;
  // Default-constructed until the first close copies the live counters into it.
  ReplayCounters counters_; // kept when closed
};

} // namespace

// Registers PeakReplay as a Python iterator and context manager over PyPeakReplay.
void init_kestin_peaks(nb::module_ &m) {
  nb::class_<PyPeakReplay>(
      m, "PeakReplay",
      "Replays a diagnostic peak capture (the file KestinClient's diagnostic capture writes) through the "
      "same pipeline stages a live stream goes through, and iterates over the frames that come out. With "
      "the configuration the client ran with, the frames equal the ones it produced while capturing "
      "(time-sync figures aside); any other configuration shows what those settings would have made of the "
      "same raw data. A frame the capture holds only part of does not come out. A context manager that "
      "closes the file.")
      .def(nb::init<const std::filesystem::path &, const kestin_client::KestinConfig *>(), nb::arg("path"),
           nb::arg("config").none() = nb::none(),
           "Opens the capture at `path`. The replay takes its point generation, outlier filter, bounds and "
           "frame assembler settings from `config` (copied; KestinConfig.from_json() loads the file a "
           "client ran with); None uses the defaults (without diagnostic mode, so only valid points). "
           "ValueError names the first problem of those settings; OSError when the file cannot be read or "
           "is no peak capture (a frame recording is refused with a hint).")
      .def(
          "__iter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the replay itself.")
      .def(
          "__next__",
          [](PyPeakReplay &r) {
            auto frame = r.next();
            // An empty result, whether from the end of the capture or a closed replay, ends Python
            // iteration.
            if (!frame) throw nb::stop_iteration();
            return *frame;
          },
          "The next frame. Stops at the end of the capture (or once closed); OSError when the capture is "
          "damaged, after every frame before the damage.")
      .def("close", &PyPeakReplay::close, "Closes the file; iteration stops. Closing twice does nothing.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the replay.")
      .def(
          "__exit__",
          [](PyPeakReplay &r, nb::handle, nb::handle, nb::handle) {
            r.close();
            // Returning false leaves any exception raised in the with block propagating after the
            // file is closed.
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
          "Closes the file.")
      .def_prop_ro("path", &PyPeakReplay::path, "The capture's path as given.")
      .def_prop_ro("is_open", &PyPeakReplay::is_open, "True until closed.")
      .def_prop_ro(
          "frames_replayed", [](const PyPeakReplay &r) { return r.counters().frames; },
          "Frames handed out so far.")
      .def_prop_ro(
          "heartbeats", [](const PyPeakReplay &r) { return r.counters().heartbeats; },
          "Heartbeat snapshots of the capture replayed so far.")
      .def_prop_ro(
          "peaks_messages", [](const PyPeakReplay &r) { return r.counters().peaks_messages; },
          "Raw peaks messages (one per ramp) of the capture replayed so far.");
}

} // namespace kestin_peaks::py
