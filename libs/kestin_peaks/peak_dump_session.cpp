/*
 * Starts a diagnostic capture. start builds a single-threaded io_context, the batch queue bound to
 * its executor and a PeaksDumper, then moves the dumper onto its own thread, which runs it to
 * completion on that context. The session and that thread share the stop and finished flags and a
 * mutex-guarded Shared block. That block collects the first error text and the dumper's final
 * counters. request_stop only sets the flag; the destructor sets it too and joins the thread, so
 * destroying a session blocks until the dumper ends.
 */
#include "kestin_peaks/peak_dump_session.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include "logging_utils/log.hpp"

namespace kestin_peaks {

using ostrel_support::Result;

namespace {
constexpr std::string_view kLog = "kestin_peaks::peak_dump_session";
} // namespace

// Written by the writer thread and read by error(), counters() and the destructor; every access in
// this file takes mutex first.
struct PeakDumpSession::Shared {
  mutable std::mutex mutex;
  std::optional<std::string> error;
  DumpCounters counters;
  bool panicked = false;

  // A later text never replaces an earlier one: the first is the cause.
  void record(std::string text) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(text);
  }
};

Result<std::unique_ptr<PeakDumpSession>> PeakDumpSession::start(const std::filesystem::path &path,
                                                                bool overwrite) {
  DumperOptions options;
  options.path = path;
  options.overwrite = overwrite;
  return start(std::move(options));
}

Result<std::unique_ptr<PeakDumpSession>> PeakDumpSession::start(DumperOptions options) {
  std::unique_ptr<PeakDumpSession> session(new PeakDumpSession());
  session->shared_ = std::make_shared<Shared>();
  // The writer's runtime is built here so that the queue's waits are tied
  // to it from the start; the writer thread is its only runner.
  std::shared_ptr<asio::io_context> context;
  try {
    // The concurrency hint of 1 matches the single writer thread that calls run() on this context.
    context = std::make_shared<asio::io_context>(1);
  } catch (const std::system_error &e) {
    OSTREL_ERROR(kLog, "Failed to build peak-dump writer runtime: {}", e.what());
    return ostrel_support::failf("writer runtime unavailable: {}", e.what());
  }
  session->queue_ =
      std::make_shared<kestin_receiver::BatchQueue>(context->get_executor(), kSessionQueueCapacity);
  auto dumper = PeaksDumper::create(session->queue_, session->stop_, std::move(options));
  // On this path the dumper has already closed the queue's receiving side, either in create or in
  // its destructor. The partly built session is then destroyed, and its destructor finds no thread
  // to join.
  if (!dumper) return std::unexpected(std::move(dumper.error()));

  // The lambda holds shared copies of the flags, the Shared block, the context and the dumper, so
  // everything it touches lives as long as the thread.
  auto body = [shared = session->shared_, stop = session->stop_, finished = session->finished_, context,
               owned = std::make_shared<PeaksDumper>(std::move(*dumper))]() mutable {
    ::pthread_setname_np(::pthread_self(), "peak-dump-writer");
    std::uint64_t written = 0;
    try {
      std::optional<Result<std::uint64_t>> outcome;
      asio::co_spawn(
          *context, [&]() -> asio::awaitable<void> { outcome = co_await owned->run(); }, asio::detached);
      context->run();
      // outcome stays empty if run() returned before the coroutine completed; then nothing is
      // recorded here and written stays 0.
      if (outcome && !*outcome) {
        const std::string text = fmt::format("Peak dump writer failed: {:#}", outcome->error());
        OSTREL_ERROR(kLog, "{}", text);
        shared->record(text);
      } else if (outcome) {
        written = **outcome;
      }
      OSTREL_INFO(kLog, "Peak dump finished: {} peaks written", written);
    } catch (...) {
      // Any exception escaping the spawn, the run or the logging marks the session panicked; the
      // destructor logs that after the join.
      std::lock_guard lock(shared->mutex);
      shared->panicked = true;
      if (!shared->error) shared->error = "peak-dump writer panicked";
    }
    {
      std::lock_guard lock(shared->mutex);
      // counters() reports all zeros until this copy, so final values are only available once
      // is_finished() is true.
      shared->counters = owned->counters();
    }
    // Whatever happened, the tee must see the capture gone.
    owned.reset();
    // Recorded when the run ended without a stop request: the input closed, a limit was reached or
    // the run failed. Since record keeps the first text, an earlier failure message takes
    // precedence.
    if (!stop->load())
      shared->record("the capture ended on its own — its input closed before the recording did");
    if (written == 0)
      shared->record("no peaks captured — the capture ended before its first frame-start heartbeat");
    // Stored after the counters and error text are in place, so a caller that polls is_finished()
    // and then reads them sees the final values.
    finished->store(true);
  };
  try {
    session->writer_ = std::thread(std::move(body));
  } catch (const std::system_error &e) {
    return ostrel_support::failf("spawning the peak-dump writer thread: {}", e.what());
  }
  return session;
}

PeakDumpSession::~PeakDumpSession() {
  // The dumper notices the flag at its next frame boundary or idle timeout, so the join below can
  // wait that long.
  request_stop();
  if (writer_.joinable()) writer_.join();
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->panicked) OSTREL_ERROR(kLog, "Peak-dump writer thread panicked");
  }
}

std::optional<std::string> PeakDumpSession::error() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->error;
}

DumpCounters PeakDumpSession::counters() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters;
}

} // namespace kestin_peaks
