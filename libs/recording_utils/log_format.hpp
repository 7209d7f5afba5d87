#pragma once
// The byte layout of ".ostl" log files.
//
//   prefix  (8)   "OSTL", u32 file_header_size (32; 28 marks a pre-v1.0.0 file)
//   header  (32)  framing version, content profile, creation time, writer
//                 version, entry header size, entry count
//   entries       24-byte entry header, then data_size payload bytes, where
//                 data_size is the payload padded with zeros to a multiple of 4
//
// There is no index and no trailer: a reader walks the entries, so a file
// cut anywhere still holds every entry before the cut.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace recording_utils {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'O', 'S', 'T', 'L'};
inline constexpr std::size_t kPrefixSize = 8;
inline constexpr std::uint32_t kFileHeaderSize = 32;
inline constexpr std::uint32_t kLegacyFileHeaderSize = 28;
inline constexpr std::uint32_t kMaxFileHeaderSize = 4096;
inline constexpr std::uint16_t kFramingVersion = 1;
inline constexpr std::uint32_t kEntryHeaderSize = 24;
inline constexpr std::uint64_t kFirstEntryOffset = kPrefixSize + kFileHeaderSize;
inline constexpr std::uint32_t kEntryAlignment = 4;
// Larger payloads must be split across entries; it also bounds what a
// reader ever allocates for one entry.
inline constexpr std::uint32_t kMaxEntryPayload = 64u * 1024 * 1024;

// What a whole file holds; settled by the writer when it finalises.
enum class ContentProfile : std::uint8_t {
  Unspecified = 0, // unknown or mixed content
  Frames = 1,
  StatelessFrames = 2,
  UnassembledPoints = 3,
  Peaks = 4,
  SensorState = 5,
};

// The high byte of an entry's format; the low byte is the payload version.
enum class PayloadKind : std::uint8_t {
  Unknown = 0,
  PointFrame = 1,
  StatelessPointFrame = 2,
  UnassembledPoints = 3,
  Peaks = 4,
  SensorState = 5,
};

[[nodiscard]] constexpr std::uint16_t format_code(PayloadKind kind, std::uint8_t version = 1) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(kind) << 8 | version);
}

inline constexpr std::uint16_t kFormatUnknown = 0x0000;
inline constexpr std::uint16_t kFormatPointFrame = format_code(PayloadKind::PointFrame);
inline constexpr std::uint16_t kFormatStatelessPointFrame = format_code(PayloadKind::StatelessPointFrame);
inline constexpr std::uint16_t kFormatUnassembledPoints = format_code(PayloadKind::UnassembledPoints);
inline constexpr std::uint16_t kFormatPeaks = format_code(PayloadKind::Peaks);
inline constexpr std::uint16_t kFormatSensorState = format_code(PayloadKind::SensorState);

// Exactly the formats this build reads: 0x0000 and version 1 of kinds 1-5.
[[nodiscard]] bool is_known_format(std::uint16_t format);
// The profile a file holding only entries of this format has.
[[nodiscard]] ContentProfile profile_of_format(std::uint16_t format);

// "Frames", "Peaks", ...; "Unknown(9)" for a byte outside the table.
[[nodiscard]] std::string_view name(ContentProfile profile);
[[nodiscard]] std::string content_profile_name(std::uint8_t raw);
[[nodiscard]] std::string_view name(PayloadKind kind);
[[nodiscard]] std::string payload_kind_name(std::uint8_t raw);

struct DataLogPrefix {
  std::array<std::uint8_t, 4> magic = kMagic;
  std::uint32_t file_header_size = kFileHeaderSize;

  [[nodiscard]] std::array<std::uint8_t, kPrefixSize> to_bytes() const;
  [[nodiscard]] static DataLogPrefix from_bytes(std::span<const std::uint8_t, kPrefixSize> bytes);
  // DataLogPrefix { magic: "OSTL", file_header_size: 32 }
  [[nodiscard]] std::string describe() const;
};

struct DataLogHeader {
  std::uint16_t framing_version = kFramingVersion;
  std::uint8_t content_profile = 0;
  std::uint8_t reserved = 0;
  std::uint64_t created_unix_seconds = 0;
  std::uint32_t created_nanoseconds = 0;
  std::uint32_t writer_version = 0;
  std::uint32_t entry_header_size = kEntryHeaderSize;
  std::uint64_t entry_count = 0; // 0 until the writer finalises

  [[nodiscard]] std::array<std::uint8_t, kFileHeaderSize> to_bytes() const;
  [[nodiscard]] static DataLogHeader from_bytes(std::span<const std::uint8_t, kFileHeaderSize> bytes);
};

struct PayloadHeader {
  std::uint64_t timestamp_seconds = 0;
  std::uint32_t timestamp_nanoseconds = 0;
  std::uint32_t entry_index = 0;
  std::uint32_t data_size = 0; // padded payload length
  std::uint16_t format = 0;
  std::uint16_t reserved = 0;

  [[nodiscard]] std::array<std::uint8_t, kEntryHeaderSize> to_bytes() const;
  [[nodiscard]] static PayloadHeader from_bytes(std::span<const std::uint8_t, kEntryHeaderSize> bytes);
};

} // namespace recording_utils
