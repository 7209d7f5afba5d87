#pragma once
// A fuzz input as a file a reader can open by path: one memory file per
// process, rewritten for every run, so no run waits on a disk. Readers that
// refuse anything but regular files accept it (a memfd is one).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// The path of the memory file, now holding exactly `size` bytes of `data`.
inline const std::filesystem::path &write_scratch(const std::uint8_t *data, std::size_t size) {
  struct Scratch {
    int fd = ::memfd_create("ostrel_fuzz_input", MFD_CLOEXEC);
    std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  };
  static const Scratch scratch;
  if (scratch.fd < 0 || ::ftruncate(scratch.fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(scratch.fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return scratch.path;
}

} // namespace fuzz
