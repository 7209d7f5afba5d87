#pragma once
// A diagnostic peak capture replayed through the points pipeline: the
// capture's heartbeats and peaks go through the same stages a live stream
// goes through, with whatever point-generation and filter settings the
// caller chooses, and come out as frames.
//
//   auto replay = CaptureReplay::open(path, pipeline_config);
//   while (auto frame = (*replay)->next()) { if (!*frame) break; use(*frame); }
//
// With the settings the live client ran with, the frames equal the ones it
// produced while the capture ran (time-sync figures aside: a replay has no
// sensor clock to measure). A frame the capture holds only part of (the
// capture stopped inside it) does not come out.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "kestin_peaks/capture_reader.hpp"
#include "kestin_pipeline/peak_replay.hpp"
#include "kestin_pipeline/points_pipeline.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"

namespace kestin_peaks {

struct ReplayCounters {
  std::uint64_t heartbeats = 0;     // state entries replayed
  std::uint64_t peaks_messages = 0; // ramps replayed
  std::uint64_t frames = 0;         // frames handed out
};

class CaptureReplay {
public:
  // Opens the capture (see PeakCaptureReader::open for its errors) and
  // builds the stages from `config`.
  [[nodiscard]] static ostrel_support::Result<std::unique_ptr<CaptureReplay>>
  open(const std::filesystem::path &path, const kestin_pipeline::PipelineConfig &config);

  CaptureReplay(const CaptureReplay &) = delete;
  CaptureReplay &operator=(const CaptureReplay &) = delete;
  ~CaptureReplay();

  // The next frame, or nullptr once the capture is replayed. A damaged
  // capture gives an error after every frame before the damage.
  [[nodiscard]] ostrel_support::Result<ostrel_types::FramePtr> next();

  [[nodiscard]] const ReplayCounters &counters() const { return counters_; }
  [[nodiscard]] const PeakCaptureReader &reader() const { return reader_; }
  [[nodiscard]] const kestin_pipeline::PeakReplay &stages() const { return *replay_; }

private:
  CaptureReplay(PeakCaptureReader reader, const kestin_pipeline::PipelineConfig &config);

  // The next batch as the live pipeline took it; nothing at the end.
  [[nodiscard]] ostrel_support::Result<std::optional<kestin_receiver::Batch>> next_batch();
  void append(kestin_receiver::Batch &batch, const CaptureEntry &entry);
  void finish();

  PeakCaptureReader reader_;
  std::unique_ptr<kestin_pipeline::PeakReplay> replay_;
  std::deque<ostrel_types::FramePtr> ready_;
  std::optional<CaptureEntry> ahead_;             // read past the end of the last batch
  std::optional<ostrel_support::Error> deferred_; // met while reading ahead
  ReplayCounters counters_;
  bool finished_ = false;
};

} // namespace kestin_peaks
