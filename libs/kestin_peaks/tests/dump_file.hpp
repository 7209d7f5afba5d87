/*
 * Parses a log written by the recording utilities into its framing header and a list of raw
 * entries, so tests can check what reached disk without the production reader. read_dump opens the
 * file, reads the framing through a BufferedReader, then loops: a fixed-size entry header, then a
 * payload of the size that header declares. It stops quietly at a clean end of file, and after a
 * failed expectation at a torn header or payload, keeping the entries read so far. DumpFile then
 * counts entries by format and decodes the peaks records of the peaks entries.
 */
#pragma once
// Reads a peak-dump log back: its header and every entry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "file_utils/file.hpp"
#include "kestin_interface_contract/interface_messages.hpp"
#include "recording_utils/log_format.hpp"
#include "recording_utils/log_framing.hpp"

namespace kestin_peaks::test {

struct Entry {
  std::uint16_t format = 0;
  std::vector<std::uint8_t> payload; // padding included
};

struct DumpFile {
  recording_utils::DataLogHeader header;
  std::vector<Entry> entries;

  // Every peaks record of every 0x0401 entry, in file order.
  [[nodiscard]] std::vector<kestin_interface_contract::PeaksMessage> peaks() const {
    constexpr std::size_t size = kestin_interface_contract::PeaksMessage::kWireSize;
    std::vector<kestin_interface_contract::PeaksMessage> out;
    for (const auto &e : entries) {
      if (e.format != recording_utils::kFormatPeaks) continue;
      // Integer division drops the padding after the last whole message, e.g. a 444-byte payload
      // of 147-byte messages gives 3 records.
      const std::size_t records = e.payload.size() / size;
      for (std::size_t i = 0; i < records; ++i) {
        auto m =
            kestin_interface_contract::PeaksMessage::from_bytes(std::span(e.payload).subspan(i * size, size));
        EXPECT_TRUE(m.has_value());
        if (m) out.push_back(*m);
      }
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::uint16_t format) const {
    std::size_t n = 0;
    for (const auto &e : entries) n += e.format == format ? 1 : 0;
    return n;
  }
};

inline DumpFile read_dump(const std::filesystem::path &path) {
  DumpFile out;
  auto file = file_utils::File::open_read(path);
  EXPECT_TRUE(file.has_value()) << path;
  if (!file) return out;
  file_utils::BufferedReader reader(std::move(*file));
  auto framing = recording_utils::read_log_framing(reader, path);
  EXPECT_TRUE(framing.has_value()) << (framing ? "" : framing.error().chain());
  if (!framing) return out;
  out.header = framing->header;
  for (;;) {
    std::array<std::uint8_t, recording_utils::kEntryHeaderSize> head{};
    auto got = reader.read_full(head);
    // A failed read or zero bytes at an entry boundary is a clean end of file, not an error.
    if (!got || *got == 0) break;
    EXPECT_EQ(*got, head.size()) << "torn entry header in " << path;
    if (*got != head.size()) break;
    const auto header = recording_utils::PayloadHeader::from_bytes(head);
    // The payload is sized from the header's data_size, so it includes the writer's padding.
    Entry entry{header.format, std::vector<std::uint8_t>(header.data_size)};
    auto body = reader.read_full(entry.payload);
    EXPECT_TRUE(body && *body == header.data_size) << "torn entry in " << path;
    if (!body || *body != header.data_size) break;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

} // namespace kestin_peaks::test
