#pragma once
// Reads a diagnostic peak capture back: the heartbeat snapshots and runs of
// raw peaks messages that the peak-dump writer stored, one entry per call,
// in file order.
//
//   auto reader = PeakCaptureReader::open(path);
//   for (;;) {
//     auto entry = reader->next();            // an error: the file is damaged
//     if (!entry || !*entry) break;           // nothing: the capture's end
//     ...
//   }
//
// Every size is checked against the file before anything is read or
// allocated. A file cut short (a crashed writer, a full disk) hands out its
// complete entries and then reports the cut as an error, so nothing before
// it is lost and nothing after it is guessed at. Entries of other kinds are
// skipped by their recorded size, with one warning per reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "file_utils/file.hpp"
#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "recording_utils/log_framing.hpp"

namespace kestin_peaks {

// One entry of a capture: a heartbeat's raw state snapshot, or the peaks
// messages the writer grouped into one entry, in arrival order.
struct CaptureEntry {
  std::uint32_t index = 0; // the entry's position in its file, from 0
  // Wall-clock time the writer stored the entry (0 when its clock read
  // before the epoch).
  std::uint64_t timestamp_seconds = 0;
  std::uint32_t timestamp_nanoseconds = 0;
  std::variant<ostrel_types::SensorStateRawV1, std::vector<kestin_interface_contract::PeaksMessage>> content;

  [[nodiscard]] const ostrel_types::SensorStateRawV1 *heartbeat() const {
    return std::get_if<ostrel_types::SensorStateRawV1>(&content);
  }
  [[nodiscard]] const std::vector<kestin_interface_contract::PeaksMessage> *peaks() const {
    return std::get_if<std::vector<kestin_interface_contract::PeaksMessage>>(&content);
  }
};

class PeakCaptureReader {
public:
  // Opens a capture and checks its header. Fails (I/O kind) for a missing or
  // unreadable file, something that is no ".ostl" log, a pre-v1.0.0 log,
  // and a log of frames or points rather than peaks; InvalidInput for a
  // path that is no regular file.
  [[nodiscard]] static ostrel_support::Result<PeakCaptureReader> open(const std::filesystem::path &path);

  // The next heartbeat or peaks entry; nothing at the end of the capture.
  // A damaged entry is an error (I/O kind) naming the entry and what is
  // wrong; the reader then stays at that entry.
  [[nodiscard]] ostrel_support::Result<std::optional<CaptureEntry>> next();

  [[nodiscard]] const recording_utils::DataLogHeader &header() const { return framing_.header; }
  [[nodiscard]] const std::filesystem::path &path() const { return path_; }
  // Entries read so far, skipped ones included.
  [[nodiscard]] std::uint64_t entries_read() const { return entries_read_; }

private:
  PeakCaptureReader(file_utils::BufferedReader reader, std::filesystem::path path,
                    recording_utils::LogFraming framing, std::uint64_t size);

  struct EntryHead;
  [[nodiscard]] ostrel_support::Result<std::optional<EntryHead>> read_entry_head();
  [[nodiscard]] ostrel_support::Result<std::optional<CaptureEntry>>
  decode(const EntryHead &head, std::vector<std::uint8_t> &payload);
  [[nodiscard]] ostrel_support::Error damaged(std::string what) const;
  void warn_skipped(std::uint16_t format);

  file_utils::BufferedReader reader_;
  std::filesystem::path path_;
  recording_utils::LogFraming framing_;
  std::uint64_t size_ = 0; // refreshed when an entry seems to run past it
  std::uint64_t entries_read_ = 0;
  bool warned_skipped_ = false;
};

} // namespace kestin_peaks
