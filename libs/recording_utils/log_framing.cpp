/*
 * Opens a log by reading the 8-byte prefix and then the whole header it declares, checking each
 * before going on. It returns a LogFraming with the reader left at the first entry. A 28-byte
 * legacy header is consumed but not parsed. Every failure is an Io error that names the file.
 */
#include "recording_utils/log_framing.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "ostrel_support/display.hpp"

namespace recording_utils {

using ostrel_support::quoted;
using ostrel_support::Result;

namespace {

// The error text of a read that met the end of the file early.
constexpr std::string_view kEarlyEnd = "unexpected end of file";

} // namespace

Result<LogFraming> read_log_framing(file_utils::BufferedReader &reader, const std::filesystem::path &path) {
  std::array<std::uint8_t, kPrefixSize> prefix_bytes{};
  auto got = reader.read_full(prefix_bytes);
  // A successful read of fewer than 8 bytes is reported as an early end. A failed read contributes
  // its own error chain instead.
  if (!got || *got < prefix_bytes.size()) {
    return ostrel_support::failf(ostrel_support::ErrorKind::Io, "{} is not a .ostl log (short prefix): {}",
                                 quoted(path), got ? std::string(kEarlyEnd) : got.error().chain());
  }
  LogFraming framing;
  framing.prefix = DataLogPrefix::from_bytes(prefix_bytes);
  if (framing.prefix.magic != kMagic)
    return ostrel_support::failf(ostrel_support::ErrorKind::Io, "{} is not a .ostl log (bad signature)",
                                 quoted(path));

  const std::uint32_t header_size = framing.prefix.file_header_size;
  // Allowed sizes are exactly 28, or 32 to 4096. For example, 30 is rejected, while 100 is
  // accepted and bytes 32 to 99 are read and dropped.
  if (header_size != kLegacyFileHeaderSize &&
      (header_size < kFileHeaderSize || header_size > kMaxFileHeaderSize)) {
    return ostrel_support::failf(ostrel_support::ErrorKind::Io,
                                 "{} declares a {}-byte file header — corrupt or truncated", quoted(path),
                                 header_size);
  }
  // At most 4096 bytes, checked above.
  std::vector<std::uint8_t> header_bytes(header_size);
  // The whole declared header is consumed, even beyond 32 bytes, so the reader ends at the first
  // entry.
  got = reader.read_full(header_bytes);
  if (!got || *got < header_bytes.size()) {
    return ostrel_support::failf(ostrel_support::ErrorKind::Io, "{} is truncated inside its file header: {}",
                                 quoted(path), got ? std::string(kEarlyEnd) : got.error().chain());
  }
  // A legacy result leaves header default-constructed, so callers must check legacy before using
  // it.
  if (header_size == kLegacyFileHeaderSize) {
    framing.legacy = true;
    return framing;
  }

  // Only the first 32 bytes are parsed; header_bytes holds at least that many because of the size
  // check.
  framing.header = DataLogHeader::from_bytes(
      std::span<const std::uint8_t, kFileHeaderSize>(header_bytes.data(), kFileHeaderSize));
  if (framing.header.framing_version != kFramingVersion) {
    return ostrel_support::failf(ostrel_support::ErrorKind::Io,
                                 "{} uses log framing v{} (this build reads v{})", quoted(path),
                                 framing.header.framing_version, kFramingVersion);
  }
  // Readers step from entry to entry by this size, so any value but 24 would misparse every entry.
  if (framing.header.entry_header_size != kEntryHeaderSize) {
    return ostrel_support::failf(
        ostrel_support::ErrorKind::Io,
        "{} declares {}-byte entry headers but framing v{} means {} — the file was written with a mismatched "
        "framing version",
        quoted(path), framing.header.entry_header_size, framing.header.framing_version, kEntryHeaderSize);
  }
  return framing;
}

} // namespace recording_utils
