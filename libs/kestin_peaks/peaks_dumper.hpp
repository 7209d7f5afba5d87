#pragma once
// Writes the raw sensor stream into a ".ostl" log: every peaks message,
// grouped into entries, and every heartbeat's state snapshot. Runs on the
// capture's own writer thread (see peak_dump_session.hpp).
//
// A frame-aligned dump waits for a heartbeat before it writes anything, so
// the file starts on a frame. While writing it tracks the ramp counter and
// reports, at the end, how complete the file is: ramps missing between two
// written ones, and ramps delivered twice. A file nearing the entry limit of
// the format continues in a new file at the next heartbeat.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_support/error.hpp"
#include "recording_utils/log_format.hpp"
#include "recording_utils/log_writer.hpp"
#include "recording_utils/output_file.hpp"

namespace kestin_peaks {

// Entries one file takes. An entry's index in the file is a u32; the soft
// cap leaves room to end the current frame before the file is full.
struct EntryCaps {
  std::uint64_t soft = 4'293'967'295; // roll at the next heartbeat
  std::uint64_t hard = 4'294'967'295; // roll before the next entry
};

struct DumperOptions {
  std::filesystem::path path;             // the first file; later ones add ".001", ".002", ...
  bool overwrite = false;                 // truncate existing files instead of refusing
  std::optional<std::uint64_t> max_peaks; // each, when set, must be positive
  std::optional<std::uint64_t> max_frames;
  bool frame_align = true;
  EntryCaps caps;
};

struct DumpCounters {
  std::uint64_t peaks_written = 0; // 8 per peaks message
  std::uint64_t state_entries = 0;
  std::uint64_t frames = 0;
  std::uint64_t discontinuities = 0;
  std::uint64_t missing_ramps = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t files = 0;
};

class PeaksDumper {
public:
  using StopFlag = std::shared_ptr<const std::atomic<bool>>;

  // Creates the first file. `input` is the receiving side of the capture's
  // queue; the dumper closes it whenever it ends, so the tee lets go of it.
  [[nodiscard]] static ostrel_support::Result<PeaksDumper>
  create(std::shared_ptr<kestin_receiver::BatchQueue> input, StopFlag stop, DumperOptions options);

  PeaksDumper(PeaksDumper &&) noexcept = default;
  PeaksDumper &operator=(PeaksDumper &&) = delete;
  PeaksDumper(const PeaksDumper &) = delete;
  ~PeaksDumper();

  // Runs until the stop flag ends it at a frame boundary, a limit is
  // reached or the input closes; returns the peaks written. The file is
  // finalised on every outcome except a cancelled run, which leaves it a
  // valid log whose header holds no entry count.
  [[nodiscard]] asio::awaitable<ostrel_support::Result<std::uint64_t>> run();

  [[nodiscard]] const DumpCounters &counters() const { return counters_; }
  [[nodiscard]] const std::filesystem::path &current_path() const { return current_path_; }

private:
  enum class Step { Continue, Finished };

  PeaksDumper(std::shared_ptr<kestin_receiver::BatchQueue> input, StopFlag stop, DumperOptions options);

  [[nodiscard]] ostrel_support::Result<Step> handle_message(const kestin_receiver::ReceiverMessage &message);
  [[nodiscard]] ostrel_support::Result<Step> on_heartbeat(const ostrel_types::SensorStateRawV1 &raw);
  [[nodiscard]] ostrel_support::Result<Step> on_peaks(const kestin_interface_contract::PeaksMessage &peaks);
  [[nodiscard]] Step frame_boundary();
  void check_continuity(std::uint16_t ramp);
  void flush_pending();
  [[nodiscard]] ostrel_support::Status write_entry(std::uint16_t format, file_utils::Bytes payload);
  [[nodiscard]] ostrel_support::Status open_file(recording_utils::ContentProfile profile);
  void roll_file(recording_utils::ContentProfile profile);
  [[nodiscard]] ostrel_support::Status finish();
  void report() const;
  void close_input();

  std::shared_ptr<kestin_receiver::BatchQueue> input_;
  StopFlag stop_;
  DumperOptions options_;
  recording_utils::ContentProfile profile_ = recording_utils::ContentProfile::Unspecified;
  std::optional<recording_utils::LogWriter> writer_;
  std::filesystem::path current_path_;
  std::uint32_t split_index_ = 0;
  std::vector<std::uint8_t> pending_;
  std::uint64_t pending_messages_ = 0;
  std::uint64_t entries_in_file_ = 0;
  bool roll_pending_ = false;
  bool started_ = false;
  bool have_last_ramp_ = false;
  std::uint16_t last_ramp_ = 0;
  bool have_prev_written_ = false;
  std::uint16_t prev_written_ramp_ = 0;
  std::optional<std::uint16_t> max_ramp_;
  DumpCounters counters_;
};

} // namespace kestin_peaks
