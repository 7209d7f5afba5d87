#pragma once
// Shared by the recording tests: scratch directories, small file systems
// that fill up, and frames with every field set to something recognisable.

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel_types/frame.hpp"

namespace recording_test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-rec-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  [[nodiscard]] const std::filesystem::path &path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// A tmpfs of a few kilobytes, for a disk that really fills up. Mounting
// needs privileges: tests skip when ok() is false.
class SmallTmpfs {
public:
  explicit SmallTmpfs(std::size_t bytes, bool read_only = false) {
    mount_point_ = dir_ / "mnt";
    std::filesystem::create_directory(mount_point_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ =
        ::mount("tmpfs", mount_point_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;

  [[nodiscard]] bool ok() const { return mounted_; }
  [[nodiscard]] const std::filesystem::path &path() const { return mount_point_; }

private:
  TempDir dir_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::vector<std::uint8_t> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void write_bytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes,
                        std::size_t count = SIZE_MAX) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(std::min(count, bytes.size())));
}

// Points whose every field differs from point to point, with a drop reason
// pattern when `invalid_every` is non-zero.
inline std::vector<ostrel_types::PointDataV1> make_points(std::size_t n, std::uint32_t seed = 1,
                                                          std::size_t invalid_every = 0) {
  std::vector<ostrel_types::PointDataV1> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::uint32_t>(i) * 2654435761u + seed;
    auto &p = points[i];
    p.range_m = 1.0f + static_cast<float>(k % 100000) * 0.001f;
    p.azimuth_rad = -0.7f + static_cast<float>(i % 720) * 0.002f;
    p.elevation_rad = 0.3f - static_cast<float>(i / 720 % 64) * 0.01f;
    p.doppler_mps = static_cast<float>(static_cast<int>(k % 2001) - 1000) * 0.01f;
    p.snr = static_cast<float>(k % 5000) * 0.25f;
    p.calibrated_reflectance = -static_cast<float>(k % 300) * 0.1f;
    p.timestamp_nanosecs = static_cast<std::uint32_t>(i) * 16384u / 8u;
    p.azimuth_idx = static_cast<std::uint16_t>(i % 720);
    p.elevation_idx = static_cast<std::uint16_t>(i / 720);
    p.drop_reason = invalid_every != 0 && i % invalid_every == invalid_every - 1 ? 51 : 1;
    p.combine_method = static_cast<std::uint8_t>(10 + k % 5);
    p.user_data = static_cast<std::uint16_t>(k >> 16);
  }
  return points;
}

// A frame as the assembler publishes one: a full snapshot from a hardware
// sensor whose last heartbeat was three frames ago, and time-sync figures.
inline ostrel_types::OstrelFrame live_frame(std::uint32_t frame_index,
                                            std::vector<ostrel_types::PointDataV1> points,
                                            std::int64_t seconds = 1'706'745'599,
                                            std::uint32_t nanoseconds = 123'456'789) {
  ostrel_types::FrameParts parts;
  parts.points = std::move(points);
  parts.timestamp_seconds = seconds;
  parts.timestamp_nanoseconds = nanoseconds;
  parts.frame_index = frame_index;
  auto &s = parts.sensor_state;
  s.sdl.msg_status = 3;
  s.sdl.sdl_state = 7;
  s.sdl.frame_rate_half_fps = 20;
  s.sdl.hfov_decideg = 600;
  s.sdl.hfov_center_decideg = -15;
  s.sdl.ramp_bandwidth_decighz = 60;
  s.sdl.ramp_length = 2;
  s.error_word = 0x0102030405060708ull;
  s.hardware_health = 0xA5A5A5A5u;
  s.lumis_board_temp_raw = 40 * 16;
  s.fpga_temp_code = 41000;
  s.ll_fom_smoothed_raw = 25;
  s.total_frame_count = 0x1'0000'0000ull + frame_index - 3; // high bits are not part of the index
  s.total_ramp_count = 987654321;
  s.serial_number = 7;
  s.product_id = 4; // Kestin70
  s.fpga_version[0] = 1;
  s.fpga_version[2] = 9;
  s.encoder_eccentricity_coeffs[0] = 0.5f;
  s.chirp_bandwidth_mhz = 6000;
  s.dsp_timestamp = kestin_interface_contract::Timestamp(static_cast<std::uint64_t>(seconds), nanoseconds);
  s.last_heartbeat_frame = frame_index - 3;
  parts.state_kind = ostrel_types::StateKind::Carrying;
  ostrel_types::HostState host;
  host.state_age_frames = 3;
  host.dropped_ramps = 2;
  host.sync_valid = true;
  host.sync_offset_ns = -1234567;
  host.sync_jitter_ns = 890;
  host.sync_round_trip_ns = 45678;
  parts.host_state = ostrel_types::HostStateRawV1::from_state(host);
  return ostrel_types::OstrelFrame(std::move(parts));
}

} // namespace recording_test
