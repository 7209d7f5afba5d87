// Small committed recordings and their decoded dumps. A change to the file
// layout, to the writer or to the reader shows up here as a diff against
// bytes and text that were checked by hand once.
//
// To regenerate after an intended format change:
//   OSTREL_UPDATE_GOLDEN=1 ostrel_playback_base_tests --gtest_filter='Golden*'
// and review the diff of tests/golden/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ostrel_api_version/version.hpp"
#include "ostrel_playback_base/playback.hpp"
#include "ostrel_recorder/recorder.hpp"
#include "ostrel_support/display.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_framing.hpp"
#include "recording_utils/tests/fixtures.hpp"

namespace ostrel_playback_base {
namespace {

namespace fs = std::filesystem;
namespace rec = recording_utils;
using ostrel_support::display;
using ostrel_types::OstrelFrame;

const fs::path kGoldenDir = OSTREL_GOLDEN_DIR;

// Builds two live frames, the second with no points, and one synthetic frame; value() requires the
// synthetic frame to build.
std::vector<OstrelFrame> golden_frames() {
  std::vector<OstrelFrame> frames;
  frames.push_back(recording_test::live_frame(1003, recording_test::make_points(4, 11, 3)));
  frames.push_back(recording_test::live_frame(1004, {}, 1'706'745'599, 223'456'789));
  frames.push_back(OstrelFrame::synthetic(1'706'745'600, 5, 77, ostrel_types::ProductId::SoftwareSimulator,
                                          recording_test::make_points(2, 12))
                       .value());
  return frames;
}

// frames.ostl: what the recorder writes for state-carrying frames.
void write_frames_recording(const fs::path &path) {
  ostrel_recorder::RecorderConfig config;
  config.output_path = path.string();
  config.overwrite = true;
  auto recorder = ostrel_recorder::OstrelRecorder::create(config);
  // An ASSERT in a void helper returns from the helper only. The caller's later checks on the file
  // then fail.
  ASSERT_TRUE(recorder);
  for (const auto &frame : golden_frames()) ASSERT_TRUE(recorder->record_frame(frame));
  ASSERT_TRUE(std::move(*recorder).finalize());
}

// mixed.ostl: frames of both kinds with a state entry and an entry of a
// newer kind (with padding) between them.
void write_mixed_recording(const fs::path &path) {
  // Builds the file by hand with LogWriter so that entries other than point frames can sit between
  // the frames.
  auto file = file_utils::File::create(path, file_utils::File::CreateMode::Truncate);
  ASSERT_TRUE(file);
  auto writer = rec::LogWriter::create(std::move(*file), rec::ContentProfile::Unspecified, path);
  ASSERT_TRUE(writer);
  const auto live = recording_test::live_frame(500, recording_test::make_points(1, 21));
  ASSERT_TRUE(rec::write_point_frame(*writer, rec::view_of(live)));
  std::vector<std::uint8_t> state;
  rec::encode_sensor_state(live.sensor_state_raw(), state);
  // A sensor-state entry: the player skips it as a non-frame entry, while the container walk in
  // dump lists it.
  ASSERT_TRUE(writer->write_entry(1'706'745'599, 1, rec::kFormatSensorState, state));
  // Format 0x0601 takes the unknown-kind branch of next_frame's warning when is_known_format
  // rejects it. Either way the entry is skipped by its data_size.
  ASSERT_TRUE(
      writer->write_entry(1'706'745'599, 2, 0x0601, std::vector<std::uint8_t>{'n', 'e', 'w', 'e', 'r'}));
  const auto stateless = OstrelFrame::stateless(recording_test::make_points(2, 22, 2),
                                                ostrel_types::ProductId::Tovin, 1234, 1'706'745'601, 0, 42);
  ASSERT_TRUE(rec::write_point_frame(*writer, rec::view_of(stateless)));
  ASSERT_TRUE(std::move(*writer).finalize());
}

// Two lowercase hex digits per byte; for example, {0x0a, 0xff} gives 0aff.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The container as a reader walks it, then every frame the player decodes.
std::string dump(const fs::path &path) {
  std::string out;
  auto file = file_utils::File::open_read(path);
  if (!file) return "cannot open";
  file_utils::BufferedReader reader(std::move(*file));
  // Only the file name is passed, so any error text in the dump names the file without its
  // directory.
  auto framing = rec::read_log_framing(reader, path.filename());
  if (!framing) return framing.error().chain();
  const auto &h = framing->header;
  out += fmt::format("file_header_size: {}\n", framing->prefix.file_header_size);
  out += fmt::format("framing_version: {}\n", h.framing_version);
  out += fmt::format("content_profile: {}\n", rec::content_profile_name(h.content_profile));
  out += fmt::format("writer_version: {:#010x} ({})\n", h.writer_version,
                     ostrel_api_version::OstrelVersion::from_word(h.writer_version).text());
  out += fmt::format("entry_header_size: {}\n", h.entry_header_size);
  out += fmt::format("entry_count: {}\n", h.entry_count);
  out += "entries:\n";
  // Walks every entry header independently of the player, stopping at a short header or a failed
  // skip. Skipped and unknown entries therefore appear in the dump too.
  for (;;) {
    std::array<std::uint8_t, rec::kEntryHeaderSize> bytes{};
    auto got = reader.read_full(bytes);
    if (!got || *got < bytes.size()) break;
    const auto e = rec::PayloadHeader::from_bytes(bytes);
    out += fmt::format("  #{} format={:#06x} time={}.{:09} data_size={}\n", e.entry_index, e.format,
                       e.timestamp_seconds, e.timestamp_nanoseconds, e.data_size);
    if (!reader.skip(e.data_size)) break;
  }

  // Keeps invalid points so that every recorded point is dumped; valid= counts the valid ones
  // separately.
  OstrelPlaybackBase player(true);
  if (auto opened = player.open_file(path); !opened) return out + opened.error().chain();
  out += "frames:\n";
  for (;;) {
    auto next = player.next_frame();
    // A failure ends the dump with its error chain, so a reader regression shows up as a text
    // diff.
    if (!next) return out + next.error().error.chain();
    if (*next == nullptr) break;
    const auto &f = **next;
    const OstrelFrame frame(f);
    out += fmt::format("  frame_index={} time={}.{:09} state_kind={} device={} points={} valid={}\n",
                       f.frame_index, f.timestamp_seconds, f.timestamp_nanoseconds,
                       static_cast<int>(f.state_kind), frame.device_id(), frame.n_points(),
                       frame.n_valid_points());
    out += fmt::format("    sensor_state={}\n", hex(f.sensor_state.to_bytes()));
    out += fmt::format("    host_state={}\n", hex(f.host_state.bytes));
    for (const auto &p : f.points) {
      out += fmt::format(
          "    point r={} az={} el={} v={} snr={} refl={} t={} idx=({}, {}) drop={} comb={} user={}\n",
          display(p.range_m), display(p.azimuth_rad), display(p.elevation_rad), display(p.doppler_mps),
          display(p.snr), display(p.calibrated_reflectance), p.timestamp_nanosecs, p.azimuth_idx,
          p.elevation_idx, p.drop_reason, p.combine_method, p.user_data);
    }
  }
  return out;
}

std::string read_text(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Golden {
  const char *name;
  void (*write)(const fs::path &);
};

const Golden kGoldens[] = {{"frames", &write_frames_recording}, {"mixed", &write_mixed_recording}};

TEST(Golden, CommittedRecordingsDecodeToTheirDumps) {
  // Any value of the variable, even an empty one, turns on update mode. In that mode both files
  // are rewritten before the comparison, which then compares the fresh dump with itself.
  const bool update = std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr;
  for (const auto &g : kGoldens) {
    SCOPED_TRACE(g.name);
    const fs::path ostl = kGoldenDir / (std::string(g.name) + ".ostl");
    const fs::path txt = kGoldenDir / (std::string(g.name) + ".txt");
    if (update) {
      g.write(ostl);
      std::ofstream(txt) << dump(ostl);
    }
    ASSERT_TRUE(fs::exists(ostl)) << ostl;
    EXPECT_EQ(dump(ostl), read_text(txt));
  }
}

// Checks the writer side alone: freshly written bytes must equal the committed file except for the
// creation time.
TEST(Golden, TodaysWriterProducesTheCommittedBytes) {
  recording_test::TempDir dir;
  for (const auto &g : kGoldens) {
    SCOPED_TRACE(g.name);
    const fs::path fresh = dir / (std::string(g.name) + ".ostl");
    g.write(fresh);
    auto now = recording_test::read_bytes(fresh);
    auto committed = recording_test::read_bytes(kGoldenDir / (std::string(g.name) + ".ostl"));
    ASSERT_EQ(now.size(), committed.size());
    // Guarantees that offsets 12 to 23 exist before they are zeroed.
    ASSERT_GE(now.size(), 24u);
    // Only the creation time (file offsets 12 to 23) may differ.
    std::fill(now.begin() + 12, now.begin() + 24, 0);
    std::fill(committed.begin() + 12, committed.begin() + 24, 0);
    EXPECT_TRUE(now == committed);
  }
}

} // namespace
} // namespace ostrel_playback_base
