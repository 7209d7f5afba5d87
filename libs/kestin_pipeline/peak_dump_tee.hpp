#pragma once
// Lets a consumer outside the pipeline (a diagnostic capture, a calibration
// job) see the raw receiver stream without slowing the point cloud: the
// pipeline offers each batch to the tee first, and the tee copies it into the
// consumer's bounded queue, dropping the copy when that queue is full.
//
// The client holds the PeakDumpControl and installs sinks through it; the
// pipeline holds the PeakDumpTee. A flag spares the pipeline the mutex on
// every batch where nothing changed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kestin_receiver/kestin_receiver.hpp"

namespace kestin_pipeline {

// The sending side of a sink: the consumer's queue of batches. The tee
// closes its sending side when it lets go of the sink.
using PeakDumpSink = std::shared_ptr<kestin_receiver::BatchQueue>;

// Batches a sink queue holds.
inline constexpr std::size_t kPeakDumpSinkCapacity = 2048;

class PeakDumpControl {
public:
  PeakDumpControl();

  // Hands a new sink to the tee (replacing one still waiting to be adopted).
  void install(PeakDumpSink sink) const;
  // Withdraws the sink waiting to be adopted; an adopted one ends when its
  // consumer goes away.
  void clear() const;

private:
  friend class PeakDumpTee;
  struct Shared {
    std::mutex mutex;
    PeakDumpSink pending;
    std::atomic<bool> changed{false};
  };
  std::shared_ptr<Shared> shared_;
};

class PeakDumpTee {
public:
  explicit PeakDumpTee(PeakDumpControl control) : control_(std::move(control)) {}
  PeakDumpTee(const PeakDumpTee &) = delete;
  PeakDumpTee &operator=(const PeakDumpTee &) = delete;
  ~PeakDumpTee();

  // Adopts a newly installed sink; called at the start of every batch.
  void poll_control();
  // Offers a copy of the batch to the sink; called right after poll_control.
  void forward(const kestin_receiver::Batch &batch);

  [[nodiscard]] bool has_sink() const { return sink_ != nullptr; }
  [[nodiscard]] std::uint64_t forwarded() const { return forwarded_; }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

private:
  void end_session();

  PeakDumpControl control_;
  PeakDumpSink sink_;
  std::uint64_t forwarded_ = 0;
  std::uint64_t dropped_ = 0;
  bool full_logged_ = false;
};

} // namespace kestin_pipeline
