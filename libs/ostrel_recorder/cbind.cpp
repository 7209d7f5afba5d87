// C entries of the recorder.
//
// The handle wraps the recorder with a mutex: C callers may share a handle
// between threads, and the recorder itself is single-threaded.
#include "ostrel.h"

#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "file_utils/c_path.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_capi/boundary.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_types/frame_meta.hpp"

// ostrel_recorder_create allocates this with new. ostrel_recorder_finalize deletes it, and no
// other function here frees it.
struct OstrelRecorder {
  explicit OstrelRecorder(ostrel_recorder::OstrelRecorder recorder) : inner(std::move(recorder)) {}
  std::mutex mutex;
  // Every call below reaches the recorder through this member.
  ostrel_recorder::OstrelRecorder inner;
};

namespace {

// Identifies each entry point for logging. function carries the C name from __func__.
constexpr ostrel_capi::Call call(std::string_view function) {
  return {.target = "ostrel_recorder::cbind", .function = function, .handle = "recorder handle"};
}

// A zero from the C caller becomes an absent limit, so 0 cannot be passed as a real bound.
std::optional<std::uint64_t> limit(std::uint64_t value) {
  return value == 0 ? std::nullopt : std::optional<std::uint64_t>(value);
}
std::optional<std::uint32_t> limit32(std::uint32_t value) {
  return value == 0 ? std::nullopt : std::optional<std::uint32_t>(value);
}
// Megabytes are converted to bytes only when nonzero. Zero stays an absent limit.
std::optional<std::uint64_t> limit_mb(std::uint64_t megabytes) {
  return megabytes == 0 ? std::nullopt
                        : std::optional<std::uint64_t>(ostrel_recorder::mb_to_bytes(megabytes));
}

} // namespace

extern "C" OstrelRecorder *ostrel_recorder_create(const char *output_path, bool timestamp_filename,
                                                  bool overwrite, uint32_t frames_per_file,
                                                  uint64_t duration_per_file, uint64_t size_per_file_mb,
                                                  uint32_t max_total_frames, uint64_t max_total_duration,
                                                  uint64_t max_total_size_mb, char *error_buf,
                                                  size_t error_buf_len) {
  // The captured call is used both for logging and as the context given to guarded.
  const auto c = call(__func__);
  return ostrel_capi::guarded(c, static_cast<OstrelRecorder *>(nullptr), [&]() -> OstrelRecorder * {
    auto path = file_utils::path_from_c(output_path);
    // A null or non-UTF-8 path fails before any configuration is built. The caller gets the text
    // in error_buf and a null handle.
    if (!path) {
      ostrel_capi::log_failure(c, "output path is null or not valid UTF-8");
      ostrel_support::copy_c_text("Output path is null or not valid UTF-8", error_buf, error_buf_len);
      return nullptr;
    }
    ostrel_recorder::RecorderConfig config;
    config.output_path = std::move(*path);
    config.timestamp_filename = timestamp_filename;
    config.overwrite = overwrite;
    // frames_per_file and max_total_frames are 32-bit counts. The durations are passed through as
    // 64-bit values unchanged.
    config.frames_per_file = limit32(frames_per_file);
    config.duration_per_file = limit(duration_per_file);
    config.size_per_file = limit_mb(size_per_file_mb);
    config.max_total_frames = limit32(max_total_frames);
    config.max_total_duration = limit(max_total_duration);
    config.max_total_size = limit_mb(max_total_size_mb);
    // The configuration is logged before creation, so it shows in the log even when creation
    // fails.
    OSTREL_INFO(c.target, "Creating OstrelRecorder with config:\n{}", config);
    auto recorder = ostrel_recorder::OstrelRecorder::create(std::move(config));
    if (!recorder) {
      ostrel_capi::log_error(c, recorder.error());
      // The full error chain is copied for the caller as well as logged.
      ostrel_support::copy_c_text(recorder.error().chain(), error_buf, error_buf_len);
      return nullptr;
    }
    // Ownership moves to the C caller until ostrel_recorder_finalize.
    return new OstrelRecorder(std::move(*recorder));
  });
}

extern "C" int ostrel_recorder_record_frame(OstrelRecorder *const *handle, const OstrelFrameMeta *meta,
                                            const PointDataV1 *points) {
  const auto c = call(__func__);
  return ostrel_capi::with_handle(c, handle, -2, -1, [&](OstrelRecorder &recorder) {
    if (!ostrel_capi::present(c, meta, "meta")) return -2;
    // A null array is allowed only when the meta record counts zero points.
    if (points == nullptr && meta->n_points > 0) {
      ostrel_capi::log_failure(
          c, fmt::format("points is null but the meta record counts {} points", meta->n_points));
      return -2;
    }
    // A count no entry can hold is refused before the array is touched: the
    // caller's array is certainly not that long.
    if (meta->n_points > recording_utils::kMaxPointsPerEntry) return -1;

    recording_utils::FrameView frame;
    if (meta->n_points > 0) {
      // The caller's array is viewed in place as the internal point type, not copied. The span is
      // only set when there are points.
      frame.points = std::span(reinterpret_cast<const ostrel_types::PointDataV1 *>(points),
                               static_cast<std::size_t>(meta->n_points));
    }
    frame.timestamp_seconds = meta->timestamp_seconds;
    frame.timestamp_nanoseconds = meta->timestamp_nanoseconds;
    frame.frame_index = meta->frame_index;
    frame.sensor_state = ostrel_types::meta_sensor_state(*meta);
    frame.host_state = ostrel_types::meta_host_state(*meta);
    // Only 1 and 2 have a meaning here. Any other value, such as 0 or 3, is recorded as
    // StateKind::None.
    frame.state_kind = meta->state_kind == 1   ? ostrel_types::StateKind::Carrying
                       : meta->state_kind == 2 ? ostrel_types::StateKind::Stateless
                                               : ostrel_types::StateKind::None;

    auto outcome = recorder.inner.record_frame(frame);
    if (!outcome) return -1;
    // On success the recorder's status is returned as a number. A failed record returns -1.
    return static_cast<int>(outcome->status);
  });
}

extern "C" int64_t ostrel_recorder_frames_recorded(OstrelRecorder *const *handle) {
  return ostrel_capi::with_handle(call(__func__), handle, int64_t{-1},
                                  [](OstrelRecorder &r) { return int64_t{r.inner.frames_recorded()}; });
}

extern "C" int64_t ostrel_recorder_split_count(OstrelRecorder *const *handle) {
  // The value reported as the split count is the recorder's files_opened().
  return ostrel_capi::with_handle(call(__func__), handle, int64_t{-1},
                                  [](OstrelRecorder &r) { return int64_t{r.inner.files_opened()}; });
}

extern "C" size_t ostrel_recorder_current_file_path(OstrelRecorder *const *handle, char *buf, size_t len) {
  return ostrel_capi::with_handle(call(__func__), handle, size_t{0}, [&](OstrelRecorder &r) {
    // The native path is handed to copy_c_text, and its result is returned.
    return ostrel_support::copy_c_text(r.inner.current_file_path().native(), buf, len);
  });
}

// Takes the handle itself rather than a pointer to it, and consumes it: the handle must not be
// used after this call.
extern "C" int ostrel_recorder_finalize(OstrelRecorder *handle) {
  const auto c = call(__func__);
  return ostrel_capi::guarded(c, 0, [&] {
    if (!ostrel_capi::present(c, handle, c.handle)) return -1;
    // Freed whatever happens below; the lock is released before that.
    std::unique_ptr<OstrelRecorder> owned(handle);
    auto finalized = [&] {
      std::lock_guard lock(owned->mutex);
      // finalize consumes the inner recorder, and it runs while the handle's mutex is held.
      return std::move(owned->inner).finalize();
    }();
    if (!finalized) {
      ostrel_capi::log_error(c, finalized.error());
      // A failed finalize is logged and reported as 0. A null handle gives -1 and success gives 1.
      return 0;
    }
    return 1;
  });
}
