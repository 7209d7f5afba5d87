// Reading captures back: a good file entry by entry, and every kind of
// damage reported with the entries before it intact.
#include "kestin_peaks/capture_reader.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_writer.hpp"
#include "recording_utils/output_file.hpp"

namespace {

using kestin_interface_contract::PeaksMessage;
using kestin_peaks::CaptureEntry;
using kestin_peaks::PeakCaptureReader;
using ostrel_support::ErrorKind;
using ostrel_types::SensorStateRawV1;
using recording_utils::ContentProfile;
namespace rec = recording_utils;

using Bytes = std::vector<std::uint8_t>;

// Starts from the default snapshot and sets the half-fps field and the frame counter, so
// heartbeat(7) and heartbeat(8) encode to different payloads and a mix-up between them fails the
// byte comparison in same().
SensorStateRawV1 heartbeat(std::uint64_t frame) {
  auto raw = SensorStateRawV1::default_snapshot();
  raw.sdl.frame_rate_half_fps = 20;
  raw.total_frame_count = frame;
  return raw;
}

// The ramp type follows the count's parity and peak 5's bin is 1000 plus the count, so messages
// with different counts never compare equal, e.g. ramp(2) has type 0 and bin 1002.
PeaksMessage ramp(std::uint16_t count) {
  PeaksMessage m;
  m.ramp_count = count;
  m.ramp_type = count % 2;
  m.peaks[5].bin = static_cast<std::uint16_t>(1000 + count);
  return m;
}

// What one entry of the test capture holds.
using Content = std::variant<SensorStateRawV1, std::vector<PeaksMessage>>;

// Heartbeat, its embedded ramp, a batch of ramps, the next heartbeat and
// its ramp: the shape the writer gives a capture.
const std::vector<Content> &good_entries() {
  // Built once and shared by every test: heartbeat 7, a one-message peaks entry, a three-message
  // peaks entry, heartbeat 8 and another one-message peaks entry, so file indices run 0 to 4 and
  // the damage cases address entries by these positions.
  static const std::vector<Content> entries = {
      heartbeat(7), std::vector{ramp(0)}, std::vector{ramp(1), ramp(2), ramp(3)},
      heartbeat(8), std::vector{ramp(0)},
  };
  return entries;
}

// Rounds up to a multiple of four: 441 becomes 444, 147 becomes 148, 0 stays 0.
std::size_t padded(std::size_t n) { return (n + 3) / 4 * 4; }

std::size_t payload_size(const Content &c) {
  if (std::holds_alternative<SensorStateRawV1>(c)) return rec::kSensorStatePayloadSize;
  // Messages sit back to back plus padding, e.g. three messages take 3 × 147 = 441 bytes, padded
  // to the 444 that the cut-payload case expects.
  return padded(std::get<1>(c).size() * PeaksMessage::kWireSize);
}

// File offset of each entry's header.
std::vector<std::size_t> entry_offsets() {
  std::vector<std::size_t> out;
  // These offsets have to follow the writer's layout exactly; if they drift, the damage cases cut
  // or edit the wrong bytes and their expected messages no longer match.
  std::size_t at = rec::kFirstEntryOffset;
  for (const auto &c : good_entries()) {
    out.push_back(at);
    at += rec::kEntryHeaderSize + payload_size(c);
  }
  return out;
}

// A failed ASSERT inside this void helper only returns from the helper, so the test records the
// failure but carries on.
void write_log(const std::filesystem::path &path, ContentProfile profile, const std::vector<Content> &entries,
               const std::vector<std::pair<std::uint16_t, Bytes>> &extra_after_first = {}) {
  auto file = rec::create_output_file(path, true);
  ASSERT_TRUE(file) << file.error().chain();
  auto writer = rec::LogWriter::create(std::move(*file), profile, path);
  ASSERT_TRUE(writer) << writer.error().chain();
  bool first = true;
  for (const auto &c : entries) {
    Bytes payload;
    std::uint16_t format = rec::kFormatPeaks;
    if (const auto *raw = std::get_if<SensorStateRawV1>(&c)) {
      rec::encode_sensor_state(*raw, payload);
      format = rec::kFormatSensorState;
    } else {
      for (const auto &m : std::get<1>(c)) {
        const auto b = m.to_bytes();
        payload.insert(payload.end(), b.begin(), b.end());
      }
    }
    // The first argument comes back from the reader as timestamp_seconds, which the file-order
    // test checks is 1.
    ASSERT_TRUE(writer->write_entry(1, 2, format, payload));
    // Extra entries go only after the first entry, so they sit between heartbeat 7 and its ramp
    // and the reader has to skip them mid-stream rather than at the end.
    if (first) {
      for (const auto &[f, bytes] : extra_after_first) ASSERT_TRUE(writer->write_entry(1, 2, f, bytes));
    }
    first = false;
  }
  // Finalising records the entry count in the file header; the cut-between-entries case relies on
  // that count to tell a short file from a complete one.
  ASSERT_TRUE(std::move(*writer).finalize());
}

Bytes slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::filesystem::path &path, const Bytes &bytes) {
  // Truncates, so reusing one path across cases leaves no bytes from a longer earlier file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the header of the entry at `offset`.
void edit_entry(Bytes &bytes, std::size_t offset, const std::function<void(rec::PayloadHeader &)> &edit) {
  // Decodes the header at offset, lets the callback change fields, then re-encodes it in place;
  // payload bytes stay untouched, so each case damages exactly one header field.
  auto header = rec::PayloadHeader::from_bytes(
      std::span<const std::uint8_t, rec::kEntryHeaderSize>(bytes.data() + offset, rec::kEntryHeaderSize));
  edit(header);
  const auto out = header.to_bytes();
  std::memcpy(bytes.data() + offset, out.data(), out.size());
}

bool same(const CaptureEntry &entry, const Content &expected) {
  // Heartbeats are compared byte for byte and peaks entries by vector equality; an entry of the
  // other kind than expected gives false.
  if (const auto *raw = entry.heartbeat()) {
    const auto *want = std::get_if<SensorStateRawV1>(&expected);
    return want != nullptr && std::memcmp(raw, want, sizeof *raw) == 0;
  }
  const auto *want = std::get_if<std::vector<PeaksMessage>>(&expected);
  return want != nullptr && *entry.peaks() == *want;
}

class CaptureReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Log capture lets tests count warnings; clearing drops lines left by earlier tests.
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
    // The pid and test name keep concurrent runs and tests apart; the directory is emptied first
    // in case an earlier run left files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestin_capture_reader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    good_ = dir_ / "good.ostl";
    // Every test gets the same five-entry finalised capture to read or damage.
    write_log(good_, ContentProfile::Peaks, good_entries());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  logging_utils::LogCapture *logs_ = nullptr;
  std::filesystem::path dir_;
  std::filesystem::path good_;
};

TEST_F(CaptureReaderTest, HandsOutEveryEntryInFileOrder) {
  auto reader = PeakCaptureReader::open(good_);
  ASSERT_TRUE(reader) << reader.error().chain();
  // The header's count is the five entries written.
  EXPECT_EQ(reader->header().entry_count, good_entries().size());
  for (std::size_t i = 0; i < good_entries().size(); ++i) {
    auto entry = reader->next();
    ASSERT_TRUE(entry) << entry.error().chain();
    ASSERT_TRUE(entry->has_value()) << "entry " << i;
    // Indices count entries in the file, starting at 0.
    EXPECT_EQ((*entry)->index, i);
    EXPECT_EQ((*entry)->timestamp_seconds, 1u);
    EXPECT_TRUE(same(**entry, good_entries()[i])) << "entry " << i;
  }
  // Past the end, next() keeps succeeding with no value instead of turning into an error.
  for (int again = 0; again < 2; ++again) {
    auto end = reader->next();
    ASSERT_TRUE(end) << end.error().chain();
    EXPECT_FALSE(end->has_value());
  }
}

TEST_F(CaptureReaderTest, EntriesOfOtherKindsAreSkippedWithOneWarning) {
  const auto mixed = dir_ / "mixed.ostl";
  // An Unspecified log may hold other formats: a point-frame entry and the unknown format 0x0999
  // go right after heartbeat 7.
  write_log(mixed, ContentProfile::Unspecified, good_entries(),
            {{rec::kFormatPointFrame, Bytes(200, 0xAB)}, {0x0999, Bytes(8, 1)}});
  auto reader = PeakCaptureReader::open(mixed);
  ASSERT_TRUE(reader) << reader.error().chain();
  std::size_t read = 0;
  for (;;) {
    auto entry = reader->next();
    ASSERT_TRUE(entry) << entry.error().chain();
    if (!*entry) break;
    ASSERT_LT(read, good_entries().size());
    EXPECT_TRUE(same(**entry, good_entries()[read])) << "entry " << read;
    ++read;
  }
  EXPECT_EQ(read, good_entries().size());
  // Skipped entries still count as read: five handed out plus two skipped gives 7.
  EXPECT_EQ(reader->entries_read(), good_entries().size() + 2);
  // Two different skipped formats produce a single warning line.
  EXPECT_EQ(logs_->count_containing("Skipping entries with format"), 1u);
}

TEST_F(CaptureReaderTest, DamageIsReportedAfterTheEntriesBeforeIt) {
  // Traces: a cut 10 bytes into entry 2's header; a cut 5 bytes into its 444-byte payload; a cut
  // exactly at entry 3, a clean boundary caught only because the header records 5; entry 1
  // renumbered to 7; 152 bytes, not a multiple of 147; 160 bytes instead of 156. good_before
  // counts the entries that still read cleanly.
  const auto at = entry_offsets();
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    std::size_t good_before;
    std::string error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cut inside an entry header", [&](Bytes &b) { b.resize(at[2] + 10); }, 2,
       "ends inside the header of entry 2"},
      {"cut inside a payload", [&](Bytes &b) { b.resize(at[2] + rec::kEntryHeaderSize + 5); }, 2,
       "entry 2 runs past the end of the file (5 of its 444 payload bytes present)"},
      {"cut between entries of a finalised file", [&](Bytes &b) { b.resize(at[3]); }, 3,
       "it ends after 3 of the 5 entries its header records"},
      {"entry out of sequence", [&](Bytes &b) { edit_entry(b, at[1], [](auto &h) { h.entry_index = 7; }); }, 1,
       "carries the index 7"},
      {"payload larger than any entry", [&](Bytes &b) { edit_entry(b, at[0], [](auto &h) { h.data_size = 0xFFFFFFF0; }); }, 0,
       "entry 0 declares 4294967280 payload bytes"},
      {"peaks entry of no whole messages", [&](Bytes &b) { edit_entry(b, at[1], [](auto &h) { h.data_size = 152; }); }, 1,
       "peaks entry 1 holds 152 bytes, which is no whole number of 147-byte peaks messages"},
      {"heartbeat entry of the wrong size", [&](Bytes &b) { edit_entry(b, at[3], [](auto &h) { h.data_size = 160; }); }, 3,
       "heartbeat entry 3 holds 160 bytes; a state snapshot takes 156"},
  };
  // clang-format on
  const Bytes good = slurp(good_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so damage never accumulates across cases.
    Bytes bytes = good;
    c.damage(bytes);
    const auto path = dir_ / "damaged.ostl";
    spill(path, bytes);
    auto reader = PeakCaptureReader::open(path);
    // All damage lies past the file header, so open still succeeds and the fault shows only when
    // next() reaches it.
    ASSERT_TRUE(reader) << reader.error().chain();
    for (std::size_t i = 0; i < c.good_before; ++i) {
      auto entry = reader->next();
      ASSERT_TRUE(entry && *entry) << "entry " << i;
      EXPECT_TRUE(same(**entry, good_entries()[i]));
    }
    // The reader stays at the damage: asking again gives the same answer.
    for (int again = 0; again < 2; ++again) {
      auto damaged = reader->next();
      ASSERT_FALSE(damaged);
      // Whatever the case, damage reports as an Io error whose chain names the file.
      EXPECT_EQ(damaged.error().kind(), ErrorKind::Io);
      EXPECT_NE(damaged.error().chain().find(c.error), std::string::npos) << damaged.error().chain();
      EXPECT_NE(damaged.error().chain().find("damaged.ostl\" is damaged: "), std::string::npos);
    }
  }
}

TEST_F(CaptureReaderTest, WhatIsNoCaptureIsRefusedAtOpen) {
  const auto frames = dir_ / "frames.ostl";
  // A valid log with no entries but the Frames profile, so open has to reject it by profile, not
  // by content.
  write_log(frames, ContentProfile::Frames, {});
  const auto garbage = dir_ / "garbage.ostl";
  spill(garbage, Bytes(100, 'x'));
  const auto empty = dir_ / "empty.ostl";
  spill(empty, {});
  struct Case {
    std::filesystem::path path;
    ErrorKind kind;
    std::string error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {dir_ / "missing.ostl", ErrorKind::Io, "Failed to open"},
      {dir_, ErrorKind::InvalidInput, "is not a regular file (a directory)"},
      {garbage, ErrorKind::Io, "is not a .ostl log (bad signature)"},
      {empty, ErrorKind::Io, "is not a .ostl log (short prefix)"},
      {frames, ErrorKind::Io, "is a Frames log, not a peak capture (a frame recording — play it back with OstrelPlayback)"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.string());
    // Every path is refused at open; only the directory gives InvalidInput, the rest Io.
    auto reader = PeakCaptureReader::open(c.path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), c.kind);
    EXPECT_NE(reader.error().chain().find(c.error), std::string::npos) << reader.error().chain();
  }
}

} // namespace
