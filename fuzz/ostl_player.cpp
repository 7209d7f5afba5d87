// A whole .ostl byte stream through the player: container framing, entry
// headers, frame entries. Opening and reading must end in frames, the end
// of the recording or an error, within a bounded number of steps, and a
// reset must read the same frames again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ostrel_playback_base/playback.hpp"

namespace {

// The input as a file the reader can open by path: a memory file rewritten
// for every run, so no run waits on a disk.
struct Scratch {
  int fd = ::memfd_create("ostl_player_fuzz", MFD_CLOEXEC);
  std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
};

const std::filesystem::path &write_scratch(const std::uint8_t *data, std::size_t size) {
  static const Scratch scratch;
  if (scratch.fd < 0 || ::ftruncate(scratch.fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(scratch.fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return scratch.path;
}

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
  const std::filesystem::path &scratch = write_scratch(data, size);
  for (const bool keep_invalid : {false, true}) {
    ostrel_playback_base::OstrelPlaybackBase player(keep_invalid);
    if (!player.open_file(scratch)) return 0;
    const std::size_t first = read_to_end(player, size);
    if (!player.reset()) continue;
    if (read_to_end(player, size) != first) std::abort(); // a replay must see the same frames
  }
  return 0;
}
