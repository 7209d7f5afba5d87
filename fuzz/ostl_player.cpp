// A whole .ostl byte stream through the player: container framing, entry
// headers, frame entries. Opening and reading must end in frames, the end
// of the recording or an error, within a bounded number of steps, and a
// reset must read the same frames again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "ostrel_playback_base/playback.hpp"
#include "scratch_file.hpp"

namespace {

// Frames read before the end or an error; every entry takes at least its
// 24-byte header, so a file of n bytes holds fewer than n / 24 + 1 entries.
std::size_t read_to_end(ostrel_playback_base::OstrelPlaybackBase &player, std::size_t size) {
  std::size_t frames = 0;
  for (std::size_t step = 0; step <= size / 24 + 1; ++step) {
    auto frame = player.next_frame();
    if (!frame || *frame == nullptr) return frames;
    ++frames;
  }
  std::abort(); // more entries than the bytes can hold
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::filesystem::path &scratch = fuzz::write_scratch(data, size);
  for (const bool keep_invalid : {false, true}) {
    ostrel_playback_base::OstrelPlaybackBase player(keep_invalid);
    if (!player.open_file(scratch)) return 0;
    const std::size_t first = read_to_end(player, size);
    if (!player.reset()) continue;
    if (read_to_end(player, size) != first) std::abort(); // a replay must see the same frames
  }
  return 0;
}
