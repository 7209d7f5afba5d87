// The recorder for Python: a context manager that finalises on exit.
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "ostrel_api/binding.hpp"
#include "ostrel_recorder/py/init.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "ostrel_types/py/frame.hpp"

namespace ostrel_recorder::py {

namespace {

namespace nb = nanobind;

// Keeps the counters readable after finalize(), when the recorder itself is
// spent.
class PyRecorder {
public:
  // Snapshots the counters at once, so the properties are right before any frame is written.
  // create() has already opened the first file, so split_count starts at 1 and current_file_path
  // names that file.
  explicit PyRecorder(OstrelRecorder recorder) : recorder_(std::move(recorder)) { remember(); }

  // remember() runs before unwrap, so the cached counters are refreshed even when the write fails
  // and the outcome turns into a Python error.
  ostrel_api::PyEnum<RecordStatus> record_frame(const ostrel_types::py::PyFrame &frame) {
    if (!recorder_) ostrel_api::raise(PyExc_RuntimeError, "Recorder has already been finalized");
    auto outcome = recorder_->record_frame(*frame.frame);
    remember();
    return ostrel_api::member(ostrel_api::unwrap(std::move(outcome)).status);
  }

  // A second call does nothing: the files are already closed.
  void finalize() {
    if (!recorder_) return;
    // The optional is emptied before the recorder finalises. If closing reports an error, the
    // wrapper is already inactive, so a later finalize() or __exit__ does not close the files a
    // second time.
    OstrelRecorder spent = std::move(*recorder_);
    recorder_.reset();
    // Any error from closing the last file reaches the caller through ostrel_api::check, after
    // is_active has turned False.
    ostrel_api::check(std::move(spent).finalize());
  }

  // is_active reads the optional. The three counters below read cached copies, so they keep their
  // last values after finalize().
  [[nodiscard]] bool is_active() const { return recorder_.has_value(); }
  [[nodiscard]] std::uint32_t frames_recorded() const { return frames_recorded_; }
  [[nodiscard]] std::uint32_t split_count() const { return split_count_; }
  [[nodiscard]] const std::string &current_file_path() const { return current_file_path_; }

  // A finalised recorder prints only active=false. Its counters are still available through the
  // properties.
  [[nodiscard]] std::string repr() const {
    if (!recorder_) return "OstrelRecorder(active=false)";
    return fmt::format("OstrelRecorder(frames_recorded={}, split_count={}, active=true)", frames_recorded_,
                       split_count_);
  }

private:
  // Must only run while recorder_ holds a value; the constructor and record_frame are its only
  // callers. split_count copies files_opened, which already counts the first file.
  void remember() {
    frames_recorded_ = recorder_->frames_recorded();
    split_count_ = recorder_->files_opened();
    current_file_path_ = recorder_->current_file_path().string();
  }

  // An empty optional marks the recorder as finalised.
  std::optional<OstrelRecorder> recorder_;
  std::uint32_t frames_recorded_ = 0;
  std::uint32_t split_count_ = 0;
  std::string current_file_path_;
};

// The fallback covers values outside the three enumerators, since the switch returns for each of
// them.
std::string status_text(RecordStatus s) {
  switch (s) {
  case RecordStatus::Ok: return "ok";
  case RecordStatus::Split: return "split";
  case RecordStatus::Stop: return "stop";
  }
  return "unknown";
}

} // namespace

// Binds the recorder class and the RecordStatus enum that record_frame() returns.
void init_ostrel_recorder(nb::module_ &m) {
  nb::class_<PyRecorder>(m, "OstrelRecorder",
                         "Records frames into \".ostl\" files, splitting into numbered files at the per-file "
                         "limits and answering STOP at the total limits. Use it as a context manager to "
                         "finalise the files on leaving the block.")
      .def(
          "__init__",
          [](PyRecorder *self, std::string output_path, std::optional<bool> timestamp_filename,
             std::optional<std::uint32_t> frames_per_file, std::optional<std::uint64_t> duration_per_file,
             std::optional<std::uint64_t> size_per_file_mb, std::optional<std::uint32_t> max_total_frames,
             std::optional<std::uint64_t> max_total_duration, std::optional<std::uint64_t> max_total_size_mb,
             std::optional<bool> overwrite) {
            // Unset Python arguments stay absent, which means unlimited. The exceptions are the
            // two flags: timestamp_filename defaults to True here, although RecorderConfig
            // defaults it to false, and overwrite defaults to False.
            RecorderConfig config;
            config.output_path = std::move(output_path);
            config.timestamp_filename = timestamp_filename.value_or(true);
            config.frames_per_file = frames_per_file;
            config.duration_per_file = duration_per_file;
            // Megabytes from Python become bytes, saturating on overflow; for example, 2 becomes
            // 2097152.
            if (size_per_file_mb) config.size_per_file = mb_to_bytes(*size_per_file_mb);
            config.max_total_frames = max_total_frames;
            config.max_total_duration = max_total_duration;
            if (max_total_size_mb) config.max_total_size = mb_to_bytes(*max_total_size_mb);
            config.overwrite = overwrite.value_or(false);
            // Builds the wrapper in the storage nanobind supplies. create() validates the settings
            // and opens the first file, and unwrap surfaces any failure before the wrapper exists.
            new (self) PyRecorder(ostrel_api::unwrap(OstrelRecorder::create(std::move(config))));
          },
          nb::arg("output_path"), nb::arg("timestamp_filename") = nb::none(),
          nb::arg("frames_per_file") = nb::none(), nb::arg("duration_per_file") = nb::none(),
          nb::arg("size_per_file_mb") = nb::none(), nb::arg("max_total_frames") = nb::none(),
          nb::arg("max_total_duration") = nb::none(), nb::arg("max_total_size_mb") = nb::none(),
          nb::arg("overwrite") = nb::none(),
          "Validates the settings and opens the first file. output_path must end in \".ostl\"; "
          "timestamp_filename (default True) appends the start time to the name; durations are whole "
          "seconds, "
          "sizes MB (1048576 bytes); absent limits are unlimited; overwrite (default False) replaces "
          "existing "
          "files instead of refusing. ValueError for bad settings, OSError when the file cannot be created.")
      .def("record_frame", &PyRecorder::record_frame, nb::arg("frame"),
           "Writes one frame; RecordStatus.OK, SPLIT (into a new file) or STOP (a total limit is reached). "
           "RuntimeError after finalize(), OSError when the write fails.")
      .def("finalize", &PyRecorder::finalize, "Finalises and closes the files; a second call does nothing.")
      .def(
          "__enter__", [](nb::handle self) { return nb::borrow(self); }, "Returns the recorder.")
      .def(
          "__exit__",
          [](PyRecorder &r, nb::handle, nb::handle, nb::handle) {
            // Returning False lets an exception raised inside the with-block propagate. finalize()
            // does nothing when the recorder was already finalised.
            r.finalize();
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
          "Finalises the recorder if it is still active.")
      .def_prop_ro("is_active", &PyRecorder::is_active, "True until finalize().")
      .def_prop_ro("frames_recorded", &PyRecorder::frames_recorded, "Frames written so far.")
      .def_prop_ro("split_count", &PyRecorder::split_count, "Files created so far.")
      .def_prop_ro("current_file_path", &PyRecorder::current_file_path,
                   "Path of the file being written (or last "
                   "written).")
      .def("__repr__", &PyRecorder::repr, "Counters and whether the recorder is active.");

  // Static, so the enum spec lives for as long as the module's bindings.
  static const ostrel_api::EnumSpec<RecordStatus> record_status{
      "RecordStatus",
      "What record_frame() did: OK, SPLIT (recorded into a new file) or STOP (a total limit is "
      "reached). Compares with == and != against other RecordStatus members.",
      {{"OK", RecordStatus::Ok}, {"SPLIT", RecordStatus::Split}, {"STOP", RecordStatus::Stop}},
      ostrel_api::Ordering::MembersOnly};
  // __str__ gives the lowercase text from status_text, for example "split".
  ostrel_api::bind_enum(m, record_status)
      .def(
          "__str__", [](ostrel_api::PyEnum<RecordStatus> s) { return status_text(s.value); },
          "\"ok\", \"split\" or \"stop\".");
}

} // namespace ostrel_recorder::py
