/*
 * Serialises the log's three fixed records (prefix, file header, entry header) as little-endian
 * byte images at fixed offsets, and classifies and names format codes and content profiles. Each
 * to_bytes fills a zeroed array through put() and the matching from_bytes reads the same offsets
 * through get(), so a layout change must touch both sides. The reader uses these to parse a file,
 * and the writer uses profile_of_format to work out what a file holds.
 */
#include "recording_utils/log_format.hpp"

#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ostrel_support/display.hpp"

namespace recording_utils {

// Every record here is a little-endian byte image copied field by field.
static_assert(std::endian::native == std::endian::little);

namespace {

// memcpy allows unaligned offsets, such as the u64 creation time at offset 4, without aliasing or
// alignment faults.
template <class T>
void put(std::uint8_t *out, std::size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof value);
}

// value starts uninitialised, but memcpy overwrites all sizeof(T) bytes before it is read.
template <class T>
T get(const std::uint8_t *in, std::size_t offset) {
  T value;
  std::memcpy(&value, in + offset, sizeof value);
  return value;
}

} // namespace

// Accepts 0x0000 and any code whose low byte (version) is 1 and high byte (kind) is 1 to 5. For
// example, 0x0301 is accepted, while 0x0102 (version 2) and 0x0601 (kind 6) are rejected.
bool is_known_format(std::uint16_t format) {
  if (format == kFormatUnknown) return true;
  return (format & 0xFF) == 1 && (format >> 8) >= 1 && (format >> 8) <= 5;
}

// Only three codes map to a profile. Unassembled points (0x0301), peaks (0x0401) and every
// unlisted code give Unspecified, so a file of those entries alone is never tracked as anything
// more specific.
ContentProfile profile_of_format(std::uint16_t format) {
  switch (format) {
  case kFormatPointFrame: return ContentProfile::Frames;
  case kFormatStatelessPointFrame: return ContentProfile::StatelessFrames;
  case kFormatSensorState: return ContentProfile::SensorState;
  default: return ContentProfile::Unspecified;
  }
}

std::string_view name(ContentProfile profile) {
  switch (profile) {
  case ContentProfile::Unspecified: return "Unspecified";
  case ContentProfile::Frames: return "Frames";
  case ContentProfile::StatelessFrames: return "StatelessFrames";
  case ContentProfile::UnassembledPoints: return "UnassembledPoints";
  case ContentProfile::Peaks: return "Peaks";
  case ContentProfile::SensorState: return "SensorState";
  }
  // Reached only for a value outside the named enumerators.
  return "Unknown";
}

std::string content_profile_name(std::uint8_t raw) {
  // Values 0 to 5 are exactly the enumerators, so the cast stays in range. A byte such as 9
  // becomes "Unknown(9)".
  if (raw <= 5) return std::string(name(static_cast<ContentProfile>(raw)));
  return fmt::format("Unknown({})", raw);
}

std::string_view name(PayloadKind kind) {
  switch (kind) {
  case PayloadKind::Unknown: return "Unknown";
  case PayloadKind::PointFrame: return "PointFrame";
  case PayloadKind::StatelessPointFrame: return "StatelessPointFrame";
  case PayloadKind::UnassembledPoints: return "UnassembledPoints";
  case PayloadKind::Peaks: return "Peaks";
  case PayloadKind::SensorState: return "SensorState";
  }
  return "Unknown";
}

std::string payload_kind_name(std::uint8_t raw) {
  if (raw <= 5) return std::string(name(static_cast<PayloadKind>(raw)));
  return fmt::format("Unknown({})", raw);
}

std::array<std::uint8_t, kPrefixSize> DataLogPrefix::to_bytes() const {
  std::array<std::uint8_t, kPrefixSize> out{};
  // The magic fills bytes 0 to 3 and the u32 header size fills bytes 4 to 7.
  std::memcpy(out.data(), magic.data(), magic.size());
  put(out.data(), 4, file_header_size);
  return out;
}

DataLogPrefix DataLogPrefix::from_bytes(std::span<const std::uint8_t, kPrefixSize> bytes) {
  DataLogPrefix prefix;
  std::memcpy(prefix.magic.data(), bytes.data(), prefix.magic.size());
  prefix.file_header_size = get<std::uint32_t>(bytes.data(), 4);
  return prefix;
}

std::string DataLogPrefix::describe() const {
  const std::string_view text(reinterpret_cast<const char *>(magic.data()), magic.size());
  return fmt::format("DataLogPrefix {{ magic: {}, file_header_size: {} }}", ostrel_support::quoted(text),
                     file_header_size);
}

std::array<std::uint8_t, kFileHeaderSize> DataLogHeader::to_bytes() const {
  std::array<std::uint8_t, kFileHeaderSize> out{};
  // The layout is u16 version at 0, u8 profile at 2, u8 reserved at 3, u64 seconds at 4, u32
  // nanoseconds at 12, writer version at 16, entry header size at 20 and u64 entry count at 24,
  // which ends exactly at byte 32.
  put(out.data(), 0, framing_version);
  put(out.data(), 2, content_profile);
  put(out.data(), 3, reserved);
  put(out.data(), 4, created_unix_seconds);
  put(out.data(), 12, created_nanoseconds);
  put(out.data(), 16, writer_version);
  put(out.data(), 20, entry_header_size);
  put(out.data(), 24, entry_count);
  return out;
}

DataLogHeader DataLogHeader::from_bytes(std::span<const std::uint8_t, kFileHeaderSize> bytes) {
  DataLogHeader h;
  h.framing_version = get<std::uint16_t>(bytes.data(), 0);
  h.content_profile = get<std::uint8_t>(bytes.data(), 2);
  h.reserved = get<std::uint8_t>(bytes.data(), 3);
  h.created_unix_seconds = get<std::uint64_t>(bytes.data(), 4);
  h.created_nanoseconds = get<std::uint32_t>(bytes.data(), 12);
  h.writer_version = get<std::uint32_t>(bytes.data(), 16);
  h.entry_header_size = get<std::uint32_t>(bytes.data(), 20);
  h.entry_count = get<std::uint64_t>(bytes.data(), 24);
  return h;
}

// The layout is u64 seconds at 0, u32 nanoseconds at 8, entry index at 12, data_size at 16, u16
// format at 20 and u16 reserved at 22, which is 24 bytes in all.
std::array<std::uint8_t, kEntryHeaderSize> PayloadHeader::to_bytes() const {
  std::array<std::uint8_t, kEntryHeaderSize> out{};
  put(out.data(), 0, timestamp_seconds);
  put(out.data(), 8, timestamp_nanoseconds);
  put(out.data(), 12, entry_index);
  put(out.data(), 16, data_size);
  put(out.data(), 20, format);
  put(out.data(), 22, reserved);
  return out;
}

PayloadHeader PayloadHeader::from_bytes(std::span<const std::uint8_t, kEntryHeaderSize> bytes) {
  PayloadHeader h;
  h.timestamp_seconds = get<std::uint64_t>(bytes.data(), 0);
  h.timestamp_nanoseconds = get<std::uint32_t>(bytes.data(), 8);
  h.entry_index = get<std::uint32_t>(bytes.data(), 12);
  h.data_size = get<std::uint32_t>(bytes.data(), 16);
  h.format = get<std::uint16_t>(bytes.data(), 20);
  h.reserved = get<std::uint16_t>(bytes.data(), 22);
  return h;
}

} // namespace recording_utils
