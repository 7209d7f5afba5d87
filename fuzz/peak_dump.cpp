// A peak-dump capture file read back as its readers read it: the container
// framing, every entry header, and the records of the two entry kinds a
// capture writes (raw peaks messages and sensor-state snapshots). Reading
// must end at the end of the file or an error, within a bounded number of
// entries, and allocate no more for an entry than the format allows; every
// peaks record that decodes must encode back to its own bytes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "file_utils/file.hpp"
#include "kestin_interface_contract/interface_messages.hpp"
#include "recording_utils/frame_entry.hpp"
#include "recording_utils/log_format.hpp"
#include "recording_utils/log_framing.hpp"

namespace {

namespace rec = recording_utils;
using kestin_interface_contract::PeaksMessage;

const std::filesystem::path &scratch() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("peak_dump_fuzz_" + std::to_string(::getpid()) + ".ostl");
  return path;
}

void check_peaks(std::span<const std::uint8_t> payload) {
  for (std::size_t at = 0; at + PeaksMessage::kWireSize <= payload.size(); at += PeaksMessage::kWireSize) {
    const auto record = payload.subspan(at, PeaksMessage::kWireSize);
    auto message = PeaksMessage::from_bytes(record);
    if (!message) continue;
    const auto again = message->to_bytes();
    if (!std::equal(again.begin(), again.end(), record.begin(), record.end())) std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  auto file = file_utils::File::open_read(scratch());
  if (!file) return 0;
  file_utils::BufferedReader reader(std::move(*file));
  auto framing = rec::read_log_framing(reader, scratch());
  if (!framing || framing->legacy) return 0;

  std::vector<std::uint8_t> payload;
  // Every entry takes at least its header, so a file of n bytes holds
  // fewer than n / 24 + 1 entries.
  for (std::size_t entry = 0;; ++entry) {
    if (entry > size / rec::kEntryHeaderSize + 1) std::abort();
    std::array<std::uint8_t, rec::kEntryHeaderSize> head{};
    auto got = reader.read_full(head);
    if (!got || *got != head.size()) return 0; // the end, or a torn header
    const auto header = rec::PayloadHeader::from_bytes(head);
    // A size the format forbids, or more than the file has left, is refused
    // before anything is allocated.
    if (header.data_size > rec::kMaxEntryPayload || header.data_size > size - reader.position()) return 0;
    payload.resize(header.data_size);
    auto body = reader.read_full(payload);
    if (!body || *body != payload.size()) return 0; // a torn entry
    if (header.format == rec::kFormatPeaks) {
      check_peaks(payload);
    } else if (header.format == rec::kFormatSensorState) {
      if (auto state = rec::decode_sensor_state(payload)) (void)state->peaks_per_frame;
    }
  }
}
