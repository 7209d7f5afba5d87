// Opening a log: every way a prefix or header can be wrong, and the two
// header sizes other than 32 that are accepted.
#include <gtest/gtest.h>

#include "recording_utils/log_format.hpp"
#include "recording_utils/log_framing.hpp"
#include "recording_utils/tests/fixtures.hpp"

namespace recording_utils {
namespace {

using recording_test::TempDir;

// Builds a prefix that declares header_size, then the serialised header, then cuts or extends the
// result so that exactly header_bytes follow the prefix, filling any extra with 0xEE. The declared
// and actual sizes can therefore differ, as in file_start(48, 40).
std::vector<std::uint8_t> file_start(std::uint32_t header_size, std::size_t header_bytes,
                                     DataLogHeader header = {}) {
  std::vector<std::uint8_t> bytes;
  DataLogPrefix prefix;
  prefix.file_header_size = header_size;
  const auto p = prefix.to_bytes();
  bytes.insert(bytes.end(), p.begin(), p.end());
  const auto h = header.to_bytes();
  bytes.insert(bytes.end(), h.begin(), h.end());
  bytes.resize(kPrefixSize + header_bytes, 0xEE);
  return bytes;
}

// Each call rewrites the same log.ostl in dir, so cases within one test overwrite each other's
// file.
ostrel_support::Result<LogFraming> open_bytes(const TempDir &dir, const std::vector<std::uint8_t> &bytes,
                                              std::uint64_t *position = nullptr) {
  const auto path = dir / "log.ostl";
  recording_test::write_bytes(path, bytes);
  auto file = file_utils::File::open_read(path);
  if (!file) return ostrel_support::fail("open failed");
  file_utils::BufferedReader reader(std::move(*file));
  auto framing = read_log_framing(reader, path);
  // The reader position is reported whether or not the framing was accepted.
  if (position != nullptr) *position = reader.position();
  return framing;
}

struct BadStart {
  const char *name;
  std::vector<std::uint8_t> bytes;
  std::string message; // after the quoted path
};

TEST(LogFraming, RefusesFilesThatAreNotNativeLogsWithAMessageNamingTheFault) {
  TempDir dir;
  DataLogHeader v2;
  v2.framing_version = 2;
  DataLogHeader wide_entries;
  wide_entries.entry_header_size = 20;
  std::vector<std::uint8_t> bad_magic = file_start(32, 32);
  // Byte 3 is the last signature byte; the writer test shows a valid file starting with "OSTL".
  bad_magic[3] = 'X';

  // The seven-byte case is one byte short of the eight-byte prefix. Header sizes 29, 31, 0 and
  // 5000 are refused outright, while 32, 48 and 28 are accepted only when that many bytes actually
  // follow.
  const std::vector<BadStart> cases = {
      {"empty", {}, " is not a .ostl log (short prefix): unexpected end of file"},
      {"seven bytes",
       {'O', 'S', 'T', 'L', 32, 0, 0},
       " is not a .ostl log (short prefix): unexpected end of file"},
      {"signature", bad_magic, " is not a .ostl log (bad signature)"},
      {"header 29", file_start(29, 29), " declares a 29-byte file header — corrupt or truncated"},
      {"header 31", file_start(31, 31), " declares a 31-byte file header — corrupt or truncated"},
      {"header 5000", file_start(5000, 5000), " declares a 5000-byte file header — corrupt or truncated"},
      {"header 0", file_start(0, 0), " declares a 0-byte file header — corrupt or truncated"},
      {"cut header", file_start(32, 20), " is truncated inside its file header: unexpected end of file"},
      {"cut long header", file_start(48, 40), " is truncated inside its file header: unexpected end of file"},
      {"cut legacy header", file_start(28, 27),
       " is truncated inside its file header: unexpected end of file"},
      {"framing v2", file_start(32, 32, v2), " uses log framing v2 (this build reads v1)"},
      {"entry headers", file_start(32, 32, wide_entries),
       " declares 20-byte entry headers but framing v1 means 24 — the file was written with a mismatched "
       "framing "
       "version"},
  };
  // Every message starts with the file's path in double quotes, and the case message follows it
  // directly.
  const std::string quoted_path = "\"" + (dir / "log.ostl").string() + "\"";
  for (const auto &c : cases) {
    auto framing = open_bytes(dir, c.bytes);
    ASSERT_FALSE(framing) << c.name;
    EXPECT_EQ(framing.error().chain(), quoted_path + c.message) << c.name;
  }
}

TEST(LogFraming, LegacyAndLongerHeadersAreRecognisedAndTheReaderStopsAtTheFirstEntry) {
  TempDir dir;
  std::uint64_t position = 0;

  // A 28-byte header marks a legacy file; file_start cuts the serialised header to 28 bytes, and
  // the first entry sits at 8 + 28 = 36.
  auto legacy = open_bytes(dir, file_start(28, 28), &position);
  ASSERT_TRUE(legacy) << legacy.error().chain();
  EXPECT_TRUE(legacy->legacy);
  EXPECT_EQ(position, 36u);
  EXPECT_EQ(legacy->first_entry_offset(), 36u);

  DataLogHeader header;
  header.content_profile = 1;
  header.created_unix_seconds = 1'700'000'000;
  header.created_nanoseconds = 5;
  header.writer_version = 0x01020310;
  header.entry_count = 9;
  // A 48-byte header carries 16 bytes of 0xEE after the known fields; those fields still parse,
  // and the reader skips to 8 + 48 = 56.
  auto longer = open_bytes(dir, file_start(48, 48, header), &position);
  ASSERT_TRUE(longer) << longer.error().chain();
  EXPECT_FALSE(longer->legacy);
  EXPECT_EQ(position, 56u);
  EXPECT_EQ(longer->first_entry_offset(), 56u);
  EXPECT_EQ(longer->header.content_profile, 1);
  EXPECT_EQ(longer->header.created_unix_seconds, 1'700'000'000u);
  EXPECT_EQ(longer->header.created_nanoseconds, 5u);
  EXPECT_EQ(longer->header.writer_version, 0x01020310u);
  EXPECT_EQ(longer->header.entry_count, 9u);
}

} // namespace
} // namespace recording_utils
