/*
 * Names and creates the output files of a recording. local_stamp renders a local-time stamp, and
 * resolve_output_path joins the stem, that stamp, an optional index and the extension inside the
 * base directory. create_output_file makes any missing parent directories, then creates the file,
 * truncating or refusing an existing one, and wraps each OS failure with the path it concerns.
 */
#include "recording_utils/output_file.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_support/os_error.hpp"

namespace recording_utils {

using ostrel_support::quoted;
using ostrel_support::Result;

namespace {
constexpr std::string_view kLog = "recording_utils::output_file";
} // namespace

std::string local_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // If the time cannot be converted, a zero stamp of the same width keeps file names in their
  // usual shape.
  if (::localtime_r(&t, &local) == nullptr) return "00000000_000000";
  char text[32];
  // n excludes the terminating NUL; for a four-digit year the stamp is 15 characters, well within
  // the buffer.
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, n);
}

std::filesystem::path resolve_output_path(const OutputNaming &naming, std::optional<std::uint32_t> index) {
  // Example: base "dir/run.ostl", stamp "S" and index 7 give "dir/run_S.007.ostl"; index 1234
  // gives ".1234", since {:03} only sets a minimum width.
  std::string name = naming.base.stem().string();
  if (!naming.start_stamp.empty()) name += "_" + naming.start_stamp;
  if (index) name += fmt::format(".{:03}", *index);
  name += naming.base.extension().string();
  return naming.base.parent_path() / name;
}

Result<file_utils::File> create_output_file(const std::filesystem::path &path, bool overwrite) {
  const std::filesystem::path directory = path.parent_path();
  if (!directory.empty()) {
    std::error_code ec;
    // An error while checking counts as absent, so directory creation still runs and reports its
    // own failure.
    if (!std::filesystem::exists(directory, ec)) {
      OSTREL_WARN(kLog, "Output directory does not exist. Creating: {}", quoted(directory));
      if (auto made = file_utils::create_dir_all(directory)) {
        return std::unexpected(ostrel_support::os_error(made).context(
            fmt::format("Failed to create output directory: {}", quoted(directory))));
      }
    }
  }
  auto file = file_utils::File::create(path, overwrite ? file_utils::File::CreateMode::Truncate
                                                       : file_utils::File::CreateMode::Exclusive);
  if (file) return std::move(*file);
  // An existing file under Exclusive mode gets its own refusal message instead of the generic OS
  // error.
  if (file.error() == std::errc::file_exists) {
    return ostrel_support::failf(ostrel_support::ErrorKind::Io,
                                 "output file {} already exists — refusing to overwrite it", quoted(path));
  }
  return std::unexpected(ostrel_support::os_error(file.error())
                             .context(fmt::format("Failed to create output file: {}", quoted(path))));
}

} // namespace recording_utils
