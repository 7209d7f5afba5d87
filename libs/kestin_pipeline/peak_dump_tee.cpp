/*
 * Gives an outside consumer its own copy of each receiver batch, connecting a client-held
 * PeakDumpControl to a pipeline-held PeakDumpTee through a shared mutex, pending sink and changed
 * flag. install parks a sink and raises the flag. poll_control checks the flag without the lock
 * and adopts the parked sink, ending any current session first. forward offers a copy with
 * try_send and counts messages by batch size.
 */
#include "kestin_pipeline/peak_dump_tee.hpp"

#include "logging_utils/log.hpp"

namespace kestin_pipeline {

namespace {
constexpr std::string_view kLog = "kestin_pipeline::peak_dump_tee";

void release(PeakDumpSink &sink) {
  if (sink) sink->close_sending();
  sink.reset();
}
} // namespace

PeakDumpControl::PeakDumpControl() : shared_(std::make_shared<Shared>()) {}

void PeakDumpControl::install(PeakDumpSink sink) const {
  PeakDumpSink replaced;
  {
    std::lock_guard lock(shared_->mutex);
    replaced = std::exchange(shared_->pending, std::move(sink));
    shared_->changed.store(true, std::memory_order_release);
  }
  // The replaced sink is closed after the lock is released, so the mutex is never held while
  // closing.
  release(replaced);
}

void PeakDumpControl::clear() const {
  // If a poll still sees the flag after the sink is taken, pending is empty and the poll returns
  // at the null check.
  shared_->changed.store(false, std::memory_order_release);
  PeakDumpSink withdrawn;
  {
    std::lock_guard lock(shared_->mutex);
    withdrawn = std::move(shared_->pending);
  }
  release(withdrawn);
}

PeakDumpTee::~PeakDumpTee() {
  if (sink_) end_session();
}

void PeakDumpTee::end_session() {
  if (dropped_ > 0) {
    OSTREL_WARN(kLog, "peak dump session ended: {} messages forwarded, {} DROPPED to backpressure",
                forwarded_, dropped_);
  } else {
    OSTREL_INFO(kLog, "peak dump session ended: {} messages forwarded, none dropped", forwarded_);
  }
  release(sink_);
}

void PeakDumpTee::poll_control() {
  auto &shared = *control_.shared_;
  if (!shared.changed.load(std::memory_order_acquire)) return;
  PeakDumpSink incoming;
  {
    std::lock_guard lock(shared.mutex);
    shared.changed.store(false, std::memory_order_relaxed);
    incoming = std::move(shared.pending);
  }
  if (!incoming) return;
  if (sink_) end_session();
  sink_ = std::move(incoming);
  forwarded_ = 0;
  dropped_ = 0;
  full_logged_ = false;
}

void PeakDumpTee::forward(const kestin_receiver::Batch &batch) {
  if (!sink_) return;
  kestin_receiver::Batch copy(batch);
  switch (sink_->try_send(copy)) {
  case ostrel_runtime::Offer::Accepted:
    forwarded_ += batch.size();
    // The flag resets so that the next spell of Full results warns once more.
    full_logged_ = false;
    break;
  case ostrel_runtime::Offer::Full:
    dropped_ += batch.size();
    if (!full_logged_) {
      full_logged_ = true;
      OSTREL_WARN(kLog, "peak-dump sink full; dropping batches until the writer catches up");
    }
    break;
  // This nulls sink_, so later batches return at the first check until a new sink is adopted.
  case ostrel_runtime::Offer::Closed: end_session(); break;
  }
}

} // namespace kestin_pipeline
