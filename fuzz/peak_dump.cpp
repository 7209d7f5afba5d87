// A peak-dump capture file through its reader: the container framing,
// every entry header, and the records of the two entry kinds a capture
// holds (raw peaks messages and sensor-state snapshots). Reading must end at
// the end of the capture or an error within a bounded number of entries,
// hand out no more peaks messages than the bytes can hold, and stay at a
// damaged entry: asking again gives the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_peaks/capture_reader.hpp"
#include "recording_utils/log_format.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::filesystem::path &scratch = fuzz::write_scratch(data, size);
  auto reader = kestin_peaks::PeakCaptureReader::open(scratch);
  if (!reader) return 0;
  std::size_t messages = 0;
  // Every entry takes at least its header, so a file of n bytes holds
  // fewer than n / 24 + 1 entries.
  for (std::size_t step = 0; step <= size / recording_utils::kEntryHeaderSize + 1; ++step) {
    auto entry = reader->next();
    if (!entry) {
      auto again = reader->next();
      if (again || again.error().chain() != entry.error().chain()) std::abort();
      return 0;
    }
    if (!*entry) return 0;
    if (const auto *peaks = (*entry)->peaks()) messages += peaks->size();
    if (messages > size / kestin_interface_contract::PeaksMessage::kWireSize) std::abort();
  }
  std::abort(); // more entries than the bytes can hold
}
