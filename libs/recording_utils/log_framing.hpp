#pragma once
// Opening a ".ostl" file: the prefix and header checks every reader runs
// before it looks at an entry.

#include <cstdint>
#include <filesystem>

#include "file_utils/file.hpp"
#include "ostrel_support/error.hpp"
#include "recording_utils/log_format.hpp"

namespace recording_utils {

struct LogFraming {
  DataLogPrefix prefix;
  // A pre-v1.0.0 file (28-byte header): recognised, never decoded.
  bool legacy = false;
  // Native files only; bytes of a longer header beyond the 32 known ones are
  // skipped.
  DataLogHeader header;

  [[nodiscard]] std::uint64_t first_entry_offset() const { return kPrefixSize + prefix.file_header_size; }
};

// Reads and checks the prefix and header and leaves the reader at the first
// entry. `path` names the file in the messages.
[[nodiscard]] ostrel_support::Result<LogFraming> read_log_framing(file_utils::BufferedReader &reader,
                                                                  const std::filesystem::path &path);

} // namespace recording_utils
