// Playback for Python: an iterator over a recording's frames with optional
// real-time pacing and looping.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "logging_utils/log.hpp"
#include "ostrel_api/binding.hpp"
#include "ostrel_api_version/version.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_playback_base/py/init.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_types/py/frame.hpp"

namespace ostrel_playback_base::py {

namespace {

namespace nb = nanobind;

constexpr std::string_view kLog = "ostrel_playback_base::py";
// Slower than this is no useful replay; such a rate is taken as a mistake.
constexpr double kMinRate = 0.001;

// Wraps one OstrelPlaybackBase for Python and adds pacing by frame timestamps and looping. open,
// reset and close clear anchor_, so pacing restarts from the next frame.
class PyPlayback {
public:
  PyPlayback(std::optional<double> rate, bool loopback, bool keep_invalid_points)
      : base_(keep_invalid_points), rate_(rate.value_or(0.0)), loopback_(loopback) {
    // Pacing needs a finite rate of at least kMinRate. None or 0.0 play unpaced silently; 0.0005,
    // -1 or NaN play unpaced with a warning, since NaN compares unequal to 0.0.
    paced_ = std::isfinite(rate_) && rate_ >= kMinRate;
    if (!paced_ && rate_ != 0.0) {
      OSTREL_WARN(kLog, "Playback rate {} is below the {}x floor; playing back unpaced",
                  ostrel_support::display(rate_), ostrel_support::display(kMinRate));
    }
  }

  void open(const std::string &path) {
    // check raises when open_file fails, so in that case the anchor keeps its value.
    ostrel_api::check(base_.open_file(path));
    anchor_.reset();
  }

  void reset() {
    ostrel_api::check(base_.reset());
    anchor_.reset();
  }

  // The next frame, or nothing at the end of the recording.
  std::optional<ostrel_types::py::PyFrame> next() {
    // At the end, with loopback, the recording is rewound and read once more. A second null means
    // the recording holds no frame, so next ends instead of looping forever.
    const ostrel_types::FrameParts *parts = read();
    if (parts == nullptr && loopback_ && base_.is_open()) {
      reset();
      parts = read();
    }
    if (parts == nullptr) return std::nullopt;
    // The frame is copied into an OstrelFrame before pace runs, because the next read overwrites
    // the player's frame.
    auto frame = ostrel_types::py::wrap(ostrel_types::OstrelFrame(*parts));
    pace();
    return frame;
  }

  void close() {
    // Replaces the player with a fresh one, dropping the open file and the read state and keeping
    // only keep_invalid_points. The once-only warnings can fire again afterwards.
    base_ = OstrelPlaybackBase(base_.keep_invalid_points());
    anchor_.reset();
  }

  [[nodiscard]] double rate() const { return rate_; }
  [[nodiscard]] bool loopback() const { return loopback_; }
  [[nodiscard]] bool is_open() const { return base_.is_open(); }
  [[nodiscard]] std::optional<std::string> api_version() const {
    const auto word = base_.writer_version();
    if (!word) return std::nullopt;
    return ostrel_api_version::OstrelVersion::from_word(*word).text();
  }
  [[nodiscard]] std::uint64_t frame_index() const { return base_.current_frame_index(); }
  [[nodiscard]] double frame_timestamp() const {
    return static_cast<double>(base_.current_frame_timestamp_ns()) / 1e9;
  }

private:
  // Turns a read error into a Python exception through raise; the end of the recording comes back
  // as nullptr.
  const ostrel_types::FrameParts *read() {
    auto next = base_.next_frame();
    if (!next) ostrel_api::raise(next.error().error);
    return *next;
  }

  // Sleeps until the current frame is due: its distance from the first
  // frame since open or reset, divided by the rate. The interpreter lock is
  // kept, as for every blocking call of the module.
  void pace() {
    if (!paced_) return;
    const std::uint64_t stamp = base_.current_frame_timestamp_ns();
    const auto now = std::chrono::steady_clock::now();
    // The first frame since open or reset only sets the anchor and is returned at once.
    if (!anchor_) {
      anchor_ = Anchor{stamp, now};
      return;
    }
    // Example: at rate 2.0, a frame 3 s after the anchor frame is due 1.5 s after the anchor; if
    // 0.4 s have passed, it sleeps 1.1 s. A frame stamped before the anchor gives a negative
    // target and no sleep.
    const double frame_offset_s = (static_cast<double>(stamp) - static_cast<double>(anchor_->stamp_ns)) / 1e9;
    const auto target = std::chrono::duration<double>(frame_offset_s / rate_);
    const auto elapsed = now - anchor_->start;
    if (elapsed < target) std::this_thread::sleep_for(target - elapsed);
  }

  // The first paced frame's timestamp together with the steady-clock time at which it was
  // delivered.
  struct Anchor {
    std::uint64_t stamp_ns;
    std::chrono::steady_clock::time_point start;
  };

  OstrelPlaybackBase base_;
  double rate_;
  bool loopback_;
  bool paced_ = false;
  std::optional<Anchor> anchor_;
};

} // namespace

void init_ostrel_playback(nb::module_ &m) {
  nb::class_<PyPlayback>(
      m, "OstrelPlayback",
      "Plays a frame recording back: open() a file, then iterate for its frames. Paced to "
      "real time at `rate`, or as fast as possible. A context manager that closes the file.")
      .def(
          "__init__",
          [](PyPlayback *self, std::optional<double> rate, std::optional<bool> loopback,
             std::optional<bool> keep_invalid_points) {
            // Constructs in place in the storage nanobind provides; None for loopback or
            // keep_invalid_points means false.
            new (self) PyPlayback(rate, loopback.value_or(false), keep_invalid_points.value_or(false));
          },
          nb::arg("rate") = nb::none(), nb::arg("loopback") = nb::none(),
          nb::arg("keep_invalid_points") = nb::none(),
          "rate 1.0 plays in real time, 2.0 twice as fast, 0.0 or None as fast as possible (a rate below "
          "0.001, "
          "negative or not finite also plays unpaced, with a warning). loopback (default False) starts over "
          "at "
          "the end. keep_invalid_points (default False) keeps points whose drop_reason is not 1.")
      .def("open", &PyPlayback::open, nb::arg("file_path"),
           "Opens a recording. OSError when it cannot be read or is no frame recording (a pre-v1.0.0 file is "
           "refused with the command that converts it); a file open before stays open.")
      .def("reset", &PyPlayback::reset, "Rewinds to the first frame; RuntimeError when no file is open.")
      .def(
          "__iter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the playback itself.")
      .def(
          "__next__",
          [](PyPlayback &p) {
            // StopIteration ends a Python for loop; read errors arrive as the exception raised by
            // read.
            auto frame = p.next();
            if (!frame) throw nb::stop_iteration();
            return *frame;
          },
          "The next frame (a copy). Stops at the end of the recording (with loopback: only when the "
          "recording "
          "holds no frame at all); OSError when an entry cannot be read.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the playback.")
      .def(
          "__exit__",
          [](PyPlayback &p, nb::handle, nb::handle, nb::handle) {
            p.close();
            // Returning false lets an exception raised inside the with block propagate.
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
          "Closes the file.")
      .def_prop_ro("rate", &PyPlayback::rate, "The playback rate given at construction (0.0 for None).")
      .def_prop_ro("loopback", &PyPlayback::loopback, "Whether playback starts over at the end.")
      .def_prop_ro("is_open", &PyPlayback::is_open, "True while a file is open.")
      .def_prop_ro(
          "api_version", &PyPlayback::api_version,
          "Version of the library that wrote the open recording, e.g. \"1.0.0\"; None when no file is "
          "open.")
      .def_prop_ro("frame_index", &PyPlayback::frame_index,
                   "Frames delivered since open or reset, minus one (0 before the first).")
      .def_prop_ro("frame_timestamp", &PyPlayback::frame_timestamp,
                   "The current frame's timestamp, seconds.");
}

} // namespace ostrel_playback_base::py
