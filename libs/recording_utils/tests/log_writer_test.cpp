// The writer's byte layout, profile settling, limits, and what happens to
// the file when the disk refuses a write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "ostrel_api_version/version.hpp"
#include "recording_utils/log_format.hpp"
#include "recording_utils/log_writer.hpp"
#include "recording_utils/tests/fixtures.hpp"

namespace recording_utils {

using file_utils::Bytes;
namespace {

using recording_test::read_bytes;
using recording_test::TempDir;

// Creates or truncates the file at path and opens a writer over it with the given profile and
// buffer capacity.
LogWriter make_writer(const std::filesystem::path &path, ContentProfile profile = ContentProfile::Unspecified,
                      std::size_t capacity = LogWriter::kDefaultBufferCapacity) {
  auto file = file_utils::File::create(path, file_utils::File::CreateMode::Truncate);
  EXPECT_TRUE(file);
  auto writer = LogWriter::create(std::move(*file), profile, path, capacity);
  EXPECT_TRUE(writer);
  return std::move(*writer);
}

// Reads the kFileHeaderSize bytes right after the prefix, that is, the header as last written to
// disk.
DataLogHeader header_of(const std::vector<std::uint8_t> &bytes) {
  return DataLogHeader::from_bytes(
      std::span<const std::uint8_t, kFileHeaderSize>(bytes.data() + kPrefixSize, kFileHeaderSize));
}

// Walks the entries of a file the way a reader does and checks that they
// tile it exactly, with contiguous indices; returns the entry headers.
std::vector<PayloadHeader> walk_entries(const std::vector<std::uint8_t> &bytes) {
  std::vector<PayloadHeader> entries;
  // Each step moves past a 24-byte header and data_size bytes, where data_size is already the
  // padded length (a 5-byte payload records 8). A torn header stops the walk; a torn payload is
  // still recorded, and the loop then ends because at has passed the end.
  std::size_t at = kFirstEntryOffset;
  while (at < bytes.size()) {
    EXPECT_LE(at + kEntryHeaderSize, bytes.size()) << "torn entry header at " << at;
    if (at + kEntryHeaderSize > bytes.size()) break;
    const auto h = PayloadHeader::from_bytes(
        std::span<const std::uint8_t, kEntryHeaderSize>(bytes.data() + at, kEntryHeaderSize));
    EXPECT_EQ(h.entry_index, entries.size());
    at += kEntryHeaderSize + h.data_size;
    EXPECT_LE(at, bytes.size()) << "torn payload of entry " << h.entry_index;
    entries.push_back(h);
  }
  return entries;
}

TEST(LogWriter, WritesPrefixHeaderAndPaddedEntries) {
  TempDir dir;
  const auto path = dir / "a.ostl";
  const auto before = std::chrono::system_clock::now();
  auto writer = make_writer(path);
  const std::vector<std::uint8_t> five = {1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> eight = {9, 9, 9, 9, 9, 9, 9, 9};
  // Sizes: 5 bytes pad to 8, so 24 + 8 = 32; the empty payload is the 24-byte header alone; 8
  // bytes need no padding. With the 40-byte prefix and header, the file is 128 bytes.
  EXPECT_EQ(writer.write_entry(7, 8, 0x0401, five).value(), 32u);
  EXPECT_EQ(writer.write_entry(10, 11, 0x0000, Bytes()).value(), 24u);
  EXPECT_EQ(writer.write_entry(12, 13, 0x0601, eight).value(), 32u);
  EXPECT_EQ(writer.bytes_written(), 40u + 32 + 24 + 32);
  ASSERT_TRUE(std::move(writer).finalize());

  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 40u + 32 + 24 + 32);
  // The prefix is the signature followed by the header size 32 (0x20) as a little-endian 32-bit
  // value.
  EXPECT_EQ(std::memcmp(bytes.data(), "OSTL\x20\0\0\0", 8), 0);
  const auto header = header_of(bytes);
  EXPECT_EQ(header.framing_version, 1);
  EXPECT_EQ(header.reserved, 0);
  EXPECT_EQ(header.writer_version, ostrel_api_version::kVersionWord);
  EXPECT_EQ(header.entry_header_size, 24u);
  EXPECT_EQ(header.entry_count, 3u);
  const auto created =
      std::chrono::system_clock::time_point(std::chrono::seconds(header.created_unix_seconds) +
                                            std::chrono::nanoseconds(header.created_nanoseconds));
  // The lower bound is rounded down to whole seconds, which loosens the check.
  EXPECT_GE(created, std::chrono::time_point_cast<std::chrono::seconds>(before));
  EXPECT_LE(created, std::chrono::system_clock::now());

  const auto entries = walk_entries(bytes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].timestamp_seconds, 7u);
  EXPECT_EQ(entries[0].timestamp_nanoseconds, 8u);
  EXPECT_EQ(entries[0].data_size, 8u);
  EXPECT_EQ(entries[0].format, 0x0401);
  EXPECT_EQ(entries[0].reserved, 0);
  EXPECT_EQ(entries[1].data_size, 0u);
  EXPECT_EQ(entries[2].data_size, 8u);
  // The five payload bytes, then three zeros of padding.
  const std::vector<std::uint8_t> first(bytes.begin() + 64, bytes.begin() + 72);
  // Offset 64 is the 40-byte file start plus the first entry's 24-byte header.
  EXPECT_EQ(first, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(LogWriter, PayloadPiecesAndLargeEntriesLandInOrder) {
  TempDir dir;
  const auto path = dir / "a.ostl";
  // A tiny buffer sends the second entry past it in one gathered write.
  auto writer = make_writer(path, ContentProfile::Unspecified, 64);
  const std::vector<std::uint8_t> a = {1, 2, 3};
  const std::vector<std::uint8_t> b(1000, 7);
  const Bytes small[] = {Bytes(a), Bytes(a)};
  const Bytes large[] = {Bytes(a), Bytes(b), Bytes(a)};
  // The two 3-byte pieces make 6 bytes, padded to 8; this 32-byte entry fits the 64-byte buffer.
  EXPECT_EQ(writer.write_entry(1, 0, 0x0401, small).value(), 24u + 8);
  // 3 + 1000 + 3 = 1006 bytes pad to 1008; 24 + 1008 exceeds the buffer, so this entry goes out
  // directly and must land after the buffered first entry.
  EXPECT_EQ(writer.write_entry(2, 0, 0x0401, large).value(), 24u + 1008);
  ASSERT_TRUE(std::move(writer).finalize());
  const auto bytes = read_bytes(path);
  const auto entries = walk_entries(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 64, bytes.begin() + 72),
            (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 0, 0}));
  // The second payload starts after the first entry (which ends at 72) and its own 24-byte header;
  // its bytes 3 to 1002 are the 1000 sevens, followed by a and two padding zeros.
  const std::size_t second = 72 + 24;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + second, bytes.begin() + second + 3), a);
  EXPECT_EQ(bytes[second + 3], 7);
  EXPECT_EQ(bytes[second + 1002], 7);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + second + 1003, bytes.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 0, 0}));
}

TEST(LogWriter, FinalisingSettlesTheContentProfileFromTheEntries) {
  struct Case {
    ContentProfile opened_with;
    std::vector<std::uint16_t> formats;
    ContentProfile expected;
  };
  // The cases show the rule: when opened Unspecified, entries that are all 0x0101, all 0x0201 or
  // all 0x0501 settle on Frames, StatelessFrames or SensorState. Mixed formats, 0x0401 or no
  // entries leave Unspecified, and a profile given at creation is kept whatever the entries are.
  const std::vector<Case> cases = {
      {ContentProfile::Unspecified, {0x0101, 0x0101}, ContentProfile::Frames},
      {ContentProfile::Unspecified, {0x0201}, ContentProfile::StatelessFrames},
      {ContentProfile::Unspecified, {0x0501, 0x0501}, ContentProfile::SensorState},
      {ContentProfile::Unspecified, {0x0101, 0x0201}, ContentProfile::Unspecified},
      {ContentProfile::Unspecified, {0x0101, 0x0201, 0x0101}, ContentProfile::Unspecified},
      {ContentProfile::Unspecified, {0x0401}, ContentProfile::Unspecified},
      {ContentProfile::Unspecified, {}, ContentProfile::Unspecified},
      {ContentProfile::Frames, {0x0201, 0x0501}, ContentProfile::Frames},
      {ContentProfile::Peaks, {}, ContentProfile::Peaks},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir / ("p" + std::to_string(i) + ".ostl");
    auto writer = make_writer(path, cases[i].opened_with);
    for (auto format : cases[i].formats) ASSERT_TRUE(writer.write_entry(0, 0, format, Bytes()));
    ASSERT_TRUE(std::move(writer).finalize());
    EXPECT_EQ(header_of(read_bytes(path)).content_profile, static_cast<std::uint8_t>(cases[i].expected))
        << "case " << i;
  }
}

TEST(LogWriter, RefusesAnEntryAboveTheCapWithoutWritingAnything) {
  TempDir dir;
  const auto path = dir / "a.ostl";
  auto writer = make_writer(path);
  ASSERT_TRUE(writer.write_entry(1, 0, 0x0401, Bytes()));
  // kMaxEntryPayload + 1 = 67108865 bytes pads to the 67108868 in the message, so the cap applies
  // to the padded size.
  const std::vector<std::uint8_t> huge(kMaxEntryPayload + 1);
  auto refused = writer.write_entry(2, 0, 0x0401, huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "entry payload of 67108868 padded bytes exceeds the 67108864-byte .ostl entry "
            "cap — split it across entries");
  // The refused entry changes nothing: 64 = 40 + the 24-byte empty entry.
  EXPECT_EQ(writer.entry_count(), 1u);
  EXPECT_EQ(writer.bytes_written(), 64u);
  // Exactly at the cap is fine.
  const std::vector<std::uint8_t> at_cap(kMaxEntryPayload);
  EXPECT_TRUE(writer.write_entry(3, 0, 0x0401, at_cap));
  ASSERT_TRUE(std::move(writer).finalize());
  EXPECT_EQ(walk_entries(read_bytes(path)).size(), 2u);
}

TEST(LogWriter, AWriterDroppedWithoutFinalisingLeavesItsEntriesAndACountOfZero) {
  TempDir dir;
  const auto path = dir / "a.ostl";
  {
    auto writer = make_writer(path, ContentProfile::Unspecified);
    ASSERT_TRUE(writer.write_entry(1, 0, 0x0101, Bytes()));
    ASSERT_TRUE(writer.write_entry(2, 0, 0x0101, Bytes()));
  }
  const auto bytes = read_bytes(path);
  // The destructor flushed both entries, but the header was never rewritten, so its count and
  // profile stay 0.
  EXPECT_EQ(header_of(bytes).entry_count, 0u);
  EXPECT_EQ(header_of(bytes).content_profile, 0);
  EXPECT_EQ(walk_entries(bytes).size(), 2u);
}

TEST(LogWriter, WriteErrorsOnDevFullComeBackAndCountNothing) {
  // /dev/full opens normally and fails every write with ENOSPC, so both the buffered and the
  // direct write can be driven into failure.
  auto file = file_utils::File::create("/dev/full", file_utils::File::CreateMode::Truncate);
  if (!file) GTEST_SKIP() << "/dev/full is not available";
  auto made = LogWriter::create(std::move(*file), ContentProfile::Unspecified, "/dev/full", 256);
  ASSERT_TRUE(made);
  LogWriter writer = std::move(*made);
  const std::string expected = "failed to write to \"/dev/full\": No space left on device (os error 28)";

  // A small entry waits in the buffer; the flush reports the failure and
  // takes the entry back.
  const std::vector<std::uint8_t> small(16, 1);
  // 24 + 16 = 40 bytes fit the 256-byte buffer, so the entry is accepted before anything reaches
  // the device.
  ASSERT_TRUE(writer.write_entry(1, 0, 0x0101, small));
  EXPECT_EQ(writer.entry_count(), 1u);
  auto flushed = writer.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().chain(), expected);
  EXPECT_EQ(writer.entry_count(), 0u);
  // The roll-back restores the checkpoint: no entries, and only the 40 prefix and header bytes
  // counted.
  EXPECT_EQ(writer.bytes_written(), 40u);

  // A large entry goes straight out and fails on the spot.
  const std::vector<std::uint8_t> large(4096, 2);
  // 24 + 4096 bytes exceed the 256-byte buffer, so this entry takes the direct write and fails
  // inside write_entry.
  auto written = writer.write_entry(2, 0, 0x0101, large);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain(), expected);
  EXPECT_EQ(writer.entry_count(), 0u);

  // finalize flushes first, so it reports the same device error.
  auto finalized = std::move(writer).finalize();
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().chain(), expected);
}

TEST(LogWriter, AFullDiskLeavesOnlyCompleteEntriesAndWritingResumesOnceThereIsRoom) {
  // A 256 KiB tmpfs with a 64 KiB filler file; removing the filler later makes room again.
  recording_test::SmallTmpfs disk(256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto path = disk.path() / "a.ostl";
  const auto filler = disk.path() / "filler";
  recording_test::write_bytes(filler, std::vector<std::uint8_t>(64 * 1024, 0xFF));
  auto writer = make_writer(path, ContentProfile::Unspecified, 8192);

  // Entries larger than a page so that each one gets partly written before
  // the disk runs out.
  const std::vector<std::uint8_t> payload(10'000, 0x5A);
  // Each entry is 24 + 10000 = 10024 bytes, above the 8192-byte buffer, so each one is a direct
  // write that can be cut partway.
  std::uint64_t accepted = 0;
  ostrel_support::Error failure("none");
  for (int i = 0; i < 100; ++i) {
    auto written = writer.write_entry(static_cast<std::uint64_t>(i), 0, 0x0401, payload);
    if (!written) {
      failure = written.error();
      break;
    }
    ++accepted;
  }
  ASSERT_GT(accepted, 0u);
  // A hundred entries of about 10 KB each would be about 1 MB, far above the 256 KiB disk, so the
  // loop should stop early.
  ASSERT_LT(accepted, 100u) << "the disk never filled";
  EXPECT_EQ(failure.chain(),
            "failed to write to \"" + path.string() + "\": No space left on device (os error 28)");
  EXPECT_EQ(writer.entry_count(), accepted);
  // The failed entry was cut back off the file, so its length matches the bytes counted and it
  // holds only whole entries.
  EXPECT_EQ(std::filesystem::file_size(path), writer.bytes_written());
  EXPECT_EQ(walk_entries(read_bytes(path)).size(), accepted);

  // Room again: the next entry continues the file where it stopped.
  std::filesystem::remove(filler);
  // Timestamp 1000 marks the entry written after room was freed, so the last walked entry can be
  // identified.
  ASSERT_TRUE(writer.write_entry(1000, 0, 0x0401, payload));
  ASSERT_TRUE(std::move(writer).finalize());
  const auto bytes = read_bytes(path);
  const auto entries = walk_entries(bytes);
  ASSERT_EQ(entries.size(), accepted + 1);
  EXPECT_EQ(entries.back().timestamp_seconds, 1000u);
  // The finalised count includes the resumed entry, because the roll-back also took back the
  // count.
  EXPECT_EQ(header_of(bytes).entry_count, accepted + 1);
}

} // namespace
} // namespace recording_utils
