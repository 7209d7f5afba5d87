// C entries of the player.
//
// The handle wraps the player with a mutex so that a handle shared between
// threads is used by one of them at a time.
#include "ostrel.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "file_utils/c_path.hpp"
#include "logging_utils/log.hpp"
#include "ostrel_api_version/version.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_support/c_text.hpp"
#include "ostrel_types/frame_meta.hpp"

struct OstrelPlaybackBase {
  explicit OstrelPlaybackBase(bool keep_invalid_points) : inner(keep_invalid_points) {}
  std::mutex mutex;
  ostrel_playback_base::OstrelPlaybackBase inner;
};

namespace {

constexpr std::string_view kLog = "ostrel_playback_base::cbind";

OstrelPlaybackBase *resolve(std::string_view function, OstrelPlaybackBase *const *handle) {
  if (handle == nullptr || *handle == nullptr) {
    OSTREL_ERROR(kLog, "{}: playback handle is null", function);
    return nullptr;
  }
  return *handle;
}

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

extern "C" OstrelPlaybackBase *ostrel_playback_create(bool keep_invalid_points) {
  return ostrel_support::c_guarded<OstrelPlaybackBase *>(
      nullptr, [&] { return new OstrelPlaybackBase(keep_invalid_points); });
}

extern "C" void ostrel_playback_free(OstrelPlaybackBase *handle) {
  ostrel_support::c_guarded(0, [&] {
    delete handle;
    return 0;
  });
}

extern "C" bool ostrel_playback_open_file(OstrelPlaybackBase *const *handle, const char *path,
                                          char *error_buf, size_t error_buf_len) {
  return ostrel_support::c_guarded(false, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_open_file", handle);
    if (player == nullptr) {
      ostrel_support::copy_c_text("Invalid playback instance", error_buf, error_buf_len);
      return false;
    }
    auto text = file_utils::path_from_c(path);
    if (!text) {
      OSTREL_ERROR(kLog, "ostrel_playback_open_file: file path is null or not valid UTF-8");
      ostrel_support::copy_c_text("File path is null or not valid UTF-8", error_buf, error_buf_len);
      return false;
    }
    std::lock_guard lock(player->mutex);
    auto opened = player->inner.open_file(*text);
    if (!opened) {
      ostrel_support::copy_c_text(opened.error().chain(), error_buf, error_buf_len);
      return false;
    }
    return true;
  });
}

extern "C" int ostrel_playback_next_frame(OstrelPlaybackBase *const *handle) {
  return ostrel_support::c_guarded(-1, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_next_frame", handle);
    if (player == nullptr) return -2;
    std::lock_guard lock(player->mutex);
    auto frame = player->inner.next_frame();
    if (!frame) {
      // The C caller gets a bare -1; the reason goes to the log.
      OSTREL_ERROR(kLog, "ostrel_playback_next_frame: {:#}", frame.error().error);
      return -1;
    }
    return *frame != nullptr ? 1 : 0;
  });
}

extern "C" OstrelFrameMeta ostrel_playback_frame_meta(OstrelPlaybackBase *const *handle) {
  static const OstrelFrameMeta fallback = ostrel_types::default_frame_meta();
  return ostrel_support::c_guarded(fallback, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_frame_meta", handle);
    if (player == nullptr) return fallback;
    std::lock_guard lock(player->mutex);
    if (!player->inner.has_frame()) return fallback;
    return meta_of(player->inner.current_frame());
  });
}

extern "C" int64_t ostrel_playback_frame_points(OstrelPlaybackBase *const *handle, PointDataV1 *dst,
                                                size_t capacity) {
  return ostrel_support::c_guarded<int64_t>(-1, [&]() -> int64_t {
    OstrelPlaybackBase *player = resolve("ostrel_playback_frame_points", handle);
    if (player == nullptr) return -1;
    if (dst == nullptr) {
      OSTREL_ERROR(kLog, "ostrel_playback_frame_points: destination is null");
      return -1;
    }
    std::lock_guard lock(player->mutex);
    if (!player->inner.has_frame() || capacity == 0) return 0;
    const auto &points = player->inner.current_frame().points;
    const std::size_t n = std::min(points.size(), capacity);
    if (n > 0) std::memcpy(static_cast<void *>(dst), points.data(), n * sizeof(PointDataV1));
    return static_cast<int64_t>(n);
  });
}

extern "C" bool ostrel_playback_current_frame_index(OstrelPlaybackBase *const *handle, uint64_t *out) {
  return ostrel_support::c_guarded(false, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_current_frame_index", handle);
    if (player == nullptr) return false;
    if (out == nullptr) {
      OSTREL_ERROR(kLog, "ostrel_playback_current_frame_index: out is null");
      return false;
    }
    std::lock_guard lock(player->mutex);
    *out = player->inner.current_frame_index();
    return true;
  });
}

extern "C" bool ostrel_playback_current_frame_timestamp(OstrelPlaybackBase *const *handle, uint64_t *out) {
  return ostrel_support::c_guarded(false, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_current_frame_timestamp", handle);
    if (player == nullptr) return false;
    if (out == nullptr) {
      OSTREL_ERROR(kLog, "ostrel_playback_current_frame_timestamp: out is null");
      return false;
    }
    std::lock_guard lock(player->mutex);
    *out = player->inner.current_frame_timestamp_ns();
    return true;
  });
}

extern "C" bool ostrel_playback_api_version(OstrelPlaybackBase *const *handle, char *buf, size_t len) {
  return ostrel_support::c_guarded(false, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_api_version", handle);
    if (player == nullptr) return false;
    if (buf == nullptr) {
      OSTREL_ERROR(kLog, "ostrel_playback_api_version: buffer is null");
      return false;
    }
    std::lock_guard lock(player->mutex);
    const auto word = player->inner.writer_version();
    if (!word) return false;
    const std::string text = ostrel_api_version::OstrelVersion::from_word(*word).text();
    return ostrel_support::copy_c_text(text, buf, len) < len;
  });
}

extern "C" bool ostrel_playback_reset(OstrelPlaybackBase *const *handle) {
  return ostrel_support::c_guarded(false, [&] {
    OstrelPlaybackBase *player = resolve("ostrel_playback_reset", handle);
    if (player == nullptr) return false;
    std::lock_guard lock(player->mutex);
    return player->inner.reset().has_value();
  });
}
