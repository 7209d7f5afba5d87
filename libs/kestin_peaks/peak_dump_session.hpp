#pragma once
// A diagnostic capture as the client sees it: a writer thread of its own,
// the queue to hand to the pipeline's peak-dump tee, and the outcome.
//
//   auto session = PeakDumpSession::start(path, overwrite);
//   control.install((*session)->sink());   // the pipeline starts teeing
//   ...
//   (*session)->request_stop();            // ends at the next frame boundary
//
// The writer runs on the "peak-dump-writer" thread with a single-threaded
// io_context, so file I/O never stalls the pipeline: the only link is the
// sink queue, which the tee fills without waiting and drops into when full.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestin_peaks/peaks_dumper.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "ostrel_support/error.hpp"

namespace kestin_peaks {

// Batches the sink queue holds before the tee drops.
inline constexpr std::size_t kSessionQueueCapacity = 2048;

class PeakDumpSession {
public:
  // Creates the first file (frame-aligned, no limits) and starts the
  // writer thread.
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<PeakDumpSession>>
  start(const std::filesystem::path &path, bool overwrite);
  // The same with every dumper option open (limits, alignment, entry caps).
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<PeakDumpSession>> start(DumperOptions options);

  // Sets the stop flag and waits for the writer thread.
  ~PeakDumpSession();
  PeakDumpSession(const PeakDumpSession &) = delete;
  PeakDumpSession &operator=(const PeakDumpSession &) = delete;

  // The sending side to install in the pipeline's PeakDumpControl.
  [[nodiscard]] std::shared_ptr<kestin_receiver::BatchQueue> sink() const { return queue_; }

  // The dump ends at the next frame boundary (or at once when no data
  // flows). Returns without waiting.
  void request_stop() { stop_->store(true); }
  [[nodiscard]] bool is_finished() const { return finished_->load(); }
  // The first problem recorded, if any.
  [[nodiscard]] std::optional<std::string> error() const;
  // What the writer counted; complete once is_finished().
  [[nodiscard]] DumpCounters counters() const;

private:
  struct Shared;
  PeakDumpSession() = default;

  std::shared_ptr<kestin_receiver::BatchQueue> queue_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

} // namespace kestin_peaks
