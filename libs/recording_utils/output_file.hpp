#pragma once
// Names and creates the files a recording writes: the frame recorder and
// the peak dump share one naming rule and one way of creating a file, so a
// user finds the same names, the same refusals and the same messages in
// both.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file_utils/file.hpp"
#include "ostrel_support/error.hpp"

namespace recording_utils {

// The local time `when` as "%Y%m%d_%H%M%S", the form file names carry.
[[nodiscard]] std::string local_stamp(std::chrono::system_clock::time_point when);

// How the files of one recording are named after its base path.
struct OutputNaming {
  std::filesystem::path base; // "dir/run.ostl"
  std::string start_stamp;    // appended as "_<stamp>" when not empty
};

// `index` present: "<stem>[_<stamp>].<index, at least 3 digits><ext>";
// absent: "<stem>[_<stamp>]<ext>". Always in the base path's directory.
[[nodiscard]] std::filesystem::path resolve_output_path(const OutputNaming &naming,
                                                        std::optional<std::uint32_t> index);

// Creates the file and any missing directories above it. Without
// `overwrite` an existing file is refused rather than truncated.
[[nodiscard]] ostrel_support::Result<file_utils::File> create_output_file(const std::filesystem::path &path,
                                                                          bool overwrite);

} // namespace recording_utils
