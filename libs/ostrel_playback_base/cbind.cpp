// C entries of the player.
//
// The handle wraps the player with a mutex so that a handle shared between
// threads is used by one of them at a time.
#include "ostrel.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "file_utils/c_path.hpp"
#include "ostrel_api_version/version.hpp"
#include "ostrel_capi/boundary.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_types/frame_meta.hpp"

// Pairs the player with a mutex. The C API hands out pointers to this struct only:
// ostrel_playback_create allocates one and ostrel_playback_free deletes it.
struct OstrelPlaybackBase {
  explicit OstrelPlaybackBase(bool keep_invalid_points) : inner(keep_invalid_points) {}
  std::mutex mutex;
  ostrel_playback_base::OstrelPlaybackBase inner;
};

namespace {

// Builds the descriptor that each entry passes to the ostrel_capi helpers. It names this target,
// the calling function (every caller passes __func__) and the kind of handle.
constexpr ostrel_capi::Call call(std::string_view function) {
  return {.target = "ostrel_playback_base::cbind", .function = function, .handle = "playback handle"};
}

// Copies a frame's header fields into the C metadata struct. n_points counts the points left after
// any invalid-point dropping, which is also the most that ostrel_playback_frame_points can copy.
// The memcpy copies exactly sizeof meta.host_state bytes from the frame's host state.
OstrelFrameMeta meta_of(const ostrel_types::FrameParts &frame) {
  OstrelFrameMeta meta{};
  ostrel_types::set_meta_sensor_state(meta, frame.sensor_state);
  std::memcpy(meta.host_state, frame.host_state.bytes.data(), sizeof meta.host_state);
  meta.state_kind = static_cast<std::uint8_t>(frame.state_kind);
  meta.timestamp_seconds = frame.timestamp_seconds;
  meta.timestamp_nanoseconds = frame.timestamp_nanoseconds;
  meta.frame_index = frame.frame_index;
  meta.n_points = frame.points.size();
  return meta;
}

} // namespace

// Allocates the handle inside guarded, whose fallback value here is nullptr.
extern "C" OstrelPlaybackBase *ostrel_playback_create(bool keep_invalid_points) {
  return ostrel_capi::guarded(call(__func__), static_cast<OstrelPlaybackBase *>(nullptr),
                              [&] { return new OstrelPlaybackBase(keep_invalid_points); });
}

// Deleting a null handle does nothing, per the language; after this call the handle must not be
// used.
extern "C" void ostrel_playback_free(OstrelPlaybackBase *handle) { delete handle; }

// Takes the handle by pointer-to-pointer, like every entry below. On each failure path through
// refuse, the reason text is copied into error_buf and false is returned.
extern "C" bool ostrel_playback_open_file(OstrelPlaybackBase *const *handle, const char *path,
                                          char *error_buf, size_t error_buf_len) {
  const auto c = call(__func__);
  // Copies the message into the caller's buffer and yields false, so a failure path can return it
  // directly.
  const auto refuse = [&](std::string_view message) {
    ostrel_support::copy_c_text(message, error_buf, error_buf_len);
    return false;
  };
  // The null answer itself, and its log line, come from with_handle.
  if (handle == nullptr || *handle == nullptr) refuse("Invalid playback instance");
  return ostrel_capi::with_handle(c, handle, false, [&](OstrelPlaybackBase &player) {
    auto text = file_utils::path_from_c(path);
    if (!text) {
      ostrel_capi::log_failure(c, "file path is null or not valid UTF-8");
      return refuse("File path is null or not valid UTF-8");
    }
    // When open_file fails, any file opened earlier stays in place with its position unchanged.
    auto opened = player.inner.open_file(*text);
    return opened ? true : refuse(opened.error().chain());
  });
}

// Returns 1 when a frame was read, 0 at the end of the recording and -1 on a read error; -2 and -1
// are the two fallbacks handed to with_handle.
extern "C" int ostrel_playback_next_frame(OstrelPlaybackBase *const *handle) {
  const auto c = call(__func__);
  return ostrel_capi::with_handle(c, handle, -2, -1, [&](OstrelPlaybackBase &player) {
    auto frame = player.inner.next_frame();
    if (!frame) {
      // The C caller gets a bare -1; the reason goes to the log.
      ostrel_capi::log_error(c, frame.error().error);
      return -1;
    }
    // A null frame pointer from next_frame marks the end of the recording, including a recording
    // that stops mid-entry.
    return *frame != nullptr ? 1 : 0;
  });
}

extern "C" OstrelFrameMeta ostrel_playback_frame_meta(OstrelPlaybackBase *const *handle) {
  // Built once and returned both as with_handle's fallback and when has_frame() is false, i.e.
  // before the first frame or after a read that overwrote the frame.
  static const OstrelFrameMeta fallback = ostrel_types::default_frame_meta();
  return ostrel_capi::with_handle(call(__func__), handle, fallback, [](OstrelPlaybackBase &player) {
    return player.inner.has_frame() ? meta_of(player.inner.current_frame()) : fallback;
  });
}

// Copies at most capacity points of the current frame into dst and returns how many were copied.
// For example, 500 points with capacity 128 copy 128 and return 128. A null dst gives -1; no frame
// or a capacity of 0 gives 0.
extern "C" int64_t ostrel_playback_frame_points(OstrelPlaybackBase *const *handle, PointDataV1 *dst,
                                                size_t capacity) {
  const auto c = call(__func__);
  return ostrel_capi::with_handle(c, handle, int64_t{-1}, [&](OstrelPlaybackBase &player) -> int64_t {
    if (!ostrel_capi::present(c, dst, "destination")) return -1;
    if (!player.inner.has_frame() || capacity == 0) return 0;
    const auto &points = player.inner.current_frame().points;
    const std::size_t n = std::min(points.size(), capacity);
    // Copies n times sizeof(PointDataV1) bytes from the frame's point storage.
    if (n > 0) std::memcpy(static_cast<void *>(dst), points.data(), n * sizeof(PointDataV1));
    return static_cast<int64_t>(n);
  });
}

// Writes the count of frames delivered since open or reset, minus one. Before the first frame this
// is 0, the same value as for the first frame.
extern "C" bool ostrel_playback_current_frame_index(OstrelPlaybackBase *const *handle, uint64_t *out) {
  const auto c = call(__func__);
  return ostrel_capi::with_handle(c, handle, false, [&](OstrelPlaybackBase &player) {
    if (!ostrel_capi::present(c, out, "out")) return false;
    *out = player.inner.current_frame_index();
    return true;
  });
}

// Writes nanoseconds since the epoch, reading negative seconds as 0 and saturating at the uint64
// maximum.
extern "C" bool ostrel_playback_current_frame_timestamp(OstrelPlaybackBase *const *handle, uint64_t *out) {
  const auto c = call(__func__);
  return ostrel_capi::with_handle(c, handle, false, [&](OstrelPlaybackBase &player) {
    if (!ostrel_capi::present(c, out, "out")) return false;
    *out = player.inner.current_frame_timestamp_ns();
    return true;
  });
}

// Fails when no file is open, because writer_version is then empty. A len of 0 always fails, since
// no unsigned result is below 0.
extern "C" bool ostrel_playback_api_version(OstrelPlaybackBase *const *handle, char *buf, size_t len) {
  const auto c = call(__func__);
  return ostrel_capi::with_handle(c, handle, false, [&](OstrelPlaybackBase &player) {
    if (!ostrel_capi::present(c, buf, "buffer")) return false;
    const auto word = player.inner.writer_version();
    if (!word) return false;
    const std::string text = ostrel_api_version::OstrelVersion::from_word(*word).text();
    return ostrel_support::copy_c_text(text, buf, len) < len;
  });
}

// Rewinds to the first entry; returns false when no file is open or the seek fails.
extern "C" bool ostrel_playback_reset(OstrelPlaybackBase *const *handle) {
  return ostrel_capi::with_handle(call(__func__), handle, false, [](OstrelPlaybackBase &player) {
    return player.inner.reset().has_value();
  });
}
