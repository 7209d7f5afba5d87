// Recording and playback of 10 fps-sized frames (23 000 points) against raw
// sequential I/O of the same bytes in the same directory, measured in the
// same run:
//   recording_write/baseline   write() of each entry's bytes in one call
//   recording_write/recorder   OstrelRecorder::record_frame
//   recording_read/baseline    read() of each entry's bytes in one call
//   recording_read/playback    OstrelPlaybackBase::next_frame, all points kept
//   recording_read/playback_valid_only
//                              the same, leaving invalid points out (default)
// Both sides start a new file every 64 frames outside the timed region, so
// the page cache holds about the same amount of dirty data for both. Rates
// are per CPU second of the benchmark thread (user and system time), which
// other load on a shared machine disturbs far less than wall time.
// OSTREL_BENCH_DIR picks the file system (default: the temp directory).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ostrel_playback_base/playback.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_format.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPoints = 23'000;
constexpr int kFramesPerFile = 64;
constexpr std::size_t kEntryBytes = recording_utils::kEntryHeaderSize + recording_utils::kStateRegionSize +
                                    kPoints * recording_utils::kPointStride;

class BenchDir {
public:
  BenchDir() {
    const char *base = std::getenv("OSTREL_BENCH_DIR");
    std::string pattern =
        ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "ostrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path &path() const { return path_; }

private:
  fs::path path_;
};

BenchDir &bench_dir() {
  static BenchDir dir;
  return dir;
}

const ostrel_types::OstrelFrame &test_frame() {
  static const ostrel_types::OstrelFrame frame = [] {
    std::vector<ostrel_types::PointDataV1> points(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
      auto &p = points[i];
      p.range_m = 5.0f + static_cast<float>(i % 997) * 0.01f;
      p.azimuth_rad = -0.5f + static_cast<float>(i % 719) * (1.0f / 719.0f);
      p.elevation_rad = 0.2f - static_cast<float>(i / 719) * 0.0125f;
      p.doppler_mps = static_cast<float>(i % 13) * 0.1f;
      p.snr = 20.0f + static_cast<float>(i % 31);
      p.calibrated_reflectance = -10.0f;
      p.timestamp_nanosecs = static_cast<std::uint32_t>(i / 8 * 16384);
      p.azimuth_idx = static_cast<std::uint16_t>(i % 719);
      p.elevation_idx = static_cast<std::uint16_t>(i / 719);
      p.drop_reason = 1;
      p.combine_method = 11;
    }
    return ostrel_types::OstrelFrame::synthetic(1'706'745'599, 0, 1,
                                                ostrel_types::ProductId::SoftwareSimulator, std::move(points))
        .value();
  }();
  return frame;
}

int create_raw(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  return fd;
}

void write_fully(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void BM_RawWrite(benchmark::State &state) {
  const fs::path path = bench_dir().path() / "raw.bin";
  std::vector<std::uint8_t> entry;
  recording_utils::encode_point_frame(test_frame(), entry);
  entry.insert(entry.begin(), recording_utils::kEntryHeaderSize, 0);
  int fd = create_raw(path);
  int in_file = 0;
  for (auto _ : state) {
    if (in_file == kFramesPerFile) {
      state.PauseTiming();
      ::close(fd);
      fs::remove(path);
      fd = create_raw(path);
      in_file = 0;
      state.ResumeTiming();
    }
    write_fully(fd, entry.data(), entry.size());
    ++in_file;
  }
  ::close(fd);
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}

ostrel_recorder::OstrelRecorder make_recorder(const fs::path &path) {
  ostrel_recorder::RecorderConfig config;
  config.output_path = path.string();
  config.overwrite = true;
  auto recorder = ostrel_recorder::OstrelRecorder::create(config);
  if (!recorder) std::abort();
  return std::move(*recorder);
}

void BM_Record(benchmark::State &state) {
  const fs::path path = bench_dir().path() / "recorded.ostl";
  const auto &frame = test_frame();
  std::optional<ostrel_recorder::OstrelRecorder> recorder(make_recorder(path));
  int in_file = 0;
  for (auto _ : state) {
    if (in_file == kFramesPerFile) {
      state.PauseTiming();
      if (!std::move(*recorder).finalize()) std::abort();
      recorder.reset();
      fs::remove(path);
      recorder.emplace(make_recorder(path));
      in_file = 0;
      state.ResumeTiming();
    }
    auto outcome = recorder->record_frame(frame);
    if (!outcome) std::abort();
    ++in_file;
  }
  if (!std::move(*recorder).finalize()) std::abort();
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}

// One recording read by both readers; it stays in the page cache.
const fs::path &read_file() {
  static const fs::path path = [] {
    const fs::path p = bench_dir().path() / "read.ostl";
    auto recorder = make_recorder(p);
    for (int i = 0; i < kFramesPerFile; ++i) {
      if (!recorder.record_frame(test_frame())) std::abort();
    }
    if (!std::move(recorder).finalize()) std::abort();
    return p;
  }();
  return path;
}

void BM_RawRead(benchmark::State &state) {
  const int fd = ::open(read_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<std::uint8_t> buffer(kEntryBytes);
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0) std::abort();
      if (n == 0) {
        ::lseek(fd, static_cast<off_t>(recording_utils::kFirstEntryOffset), SEEK_SET);
        continue;
      }
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}

// `keep_invalid` true measures the container alone; false adds the scan
// for invalid points that a default player makes over every frame.
void BM_Playback(benchmark::State &state, bool keep_invalid) {
  ostrel_playback_base::OstrelPlaybackBase player(keep_invalid);
  if (!player.open_file(read_file())) std::abort();
  for (auto _ : state) {
    auto frame = player.next_frame();
    if (!frame) std::abort();
    if (*frame == nullptr) {
      if (!player.reset()) std::abort();
      frame = player.next_frame();
      if (!frame || *frame == nullptr) std::abort();
    }
    benchmark::DoNotOptimize((*frame)->points.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}

} // namespace

BENCHMARK(BM_RawWrite)->Name("recording_write/baseline");
BENCHMARK(BM_Record)->Name("recording_write/recorder");
BENCHMARK(BM_RawRead)->Name("recording_read/baseline");
BENCHMARK_CAPTURE(BM_Playback, all_points, true)->Name("recording_read/playback");
BENCHMARK_CAPTURE(BM_Playback, valid_points, false)->Name("recording_read/playback_valid_only");

BENCHMARK_MAIN();
