#include "kestin_peaks/capture_replay.hpp"

#include <utility>

#include "logging_utils/log.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_peaks {

using ostrel_support::Result;

namespace {
constexpr std::string_view kLog = "kestin_peaks::capture_replay";
} // namespace

CaptureReplay::CaptureReplay(PeakCaptureReader reader, const kestin_pipeline::PipelineConfig &config)
    : reader_(std::move(reader)), replay_(std::make_unique<kestin_pipeline::PeakReplay>(config)) {}

CaptureReplay::~CaptureReplay() = default;

Result<std::unique_ptr<CaptureReplay>> CaptureReplay::open(const std::filesystem::path &path,
                                                           const kestin_pipeline::PipelineConfig &config) {
  auto reader = PeakCaptureReader::open(path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  OSTREL_INFO(kLog, "Replaying peak capture {}", ostrel_support::quoted(path));
  return std::unique_ptr<CaptureReplay>(new CaptureReplay(std::move(*reader), config));
}

void CaptureReplay::append(kestin_receiver::Batch &batch, const CaptureEntry &entry) {
  if (const auto *raw = entry.heartbeat()) {
    batch.emplace_back(*raw);
    counters_.heartbeats += 1;
    return;
  }
  for (const auto &message : *entry.peaks()) batch.emplace_back(message);
  counters_.peaks_messages += entry.peaks()->size();
}

// The writer ends a peaks entry at the end of every batch the pipeline
// took and before every heartbeat, and the receiver hands a heartbeat on
// in a batch of its own with its embedded ramp. So a heartbeat and the
// peaks entry after it were one batch, and every other peaks entry was a
// batch of its own.
Result<std::optional<kestin_receiver::Batch>> CaptureReplay::next_batch() {
  if (deferred_) {
    auto error = std::move(*deferred_);
    deferred_.reset();
    return std::unexpected(std::move(error));
  }
  std::optional<CaptureEntry> first = std::exchange(ahead_, std::nullopt);
  if (!first) {
    auto read = reader_.next();
    if (!read) return std::unexpected(std::move(read.error()));
    first = std::move(*read);
  }
  if (!first) return std::nullopt;

  kestin_receiver::Batch batch;
  append(batch, *first);
  if (first->heartbeat() == nullptr) return batch;
  auto read = reader_.next();
  if (!read) {
    // The heartbeat still counts; the damage is reported next time.
    deferred_ = std::move(read.error());
    return batch;
  }
  if (*read && (*read)->peaks() != nullptr) {
    append(batch, **read);
  } else {
    ahead_ = std::move(*read);
  }
  return batch;
}

void CaptureReplay::finish() {
  if (finished_) return;
  finished_ = true;
  if (replay_->frame_open()) {
    OSTREL_INFO(kLog, "The capture ends inside a frame; that frame's points are not replayed");
  }
  OSTREL_INFO(kLog, "Peak capture replayed: {} frames from {} heartbeats and {} peaks messages",
              counters_.frames, counters_.heartbeats, counters_.peaks_messages);
}

Result<ostrel_types::FramePtr> CaptureReplay::next() {
  while (ready_.empty()) {
    if (finished_) return nullptr;
    auto batch = next_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (!*batch) {
      finish();
      return nullptr;
    }
    for (auto &frame : replay_->process(std::move(**batch))) ready_.push_back(std::move(frame));
  }
  auto frame = std::move(ready_.front());
  ready_.pop_front();
  counters_.frames += 1;
  return frame;
}

} // namespace kestin_peaks
