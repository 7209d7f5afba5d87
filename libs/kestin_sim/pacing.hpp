#pragma once
// When stream datagrams leave, and how.
//
// In real time every ramp goes out when the sensor would have finished it,
// gathered into small bursts (one column of 32 ramps, about half a
// millisecond) handed to the kernel with one sendmmsg call: per-datagram
// system calls would cost more than everything else the simulator does. At
// maximum rate nothing waits.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/socket.h>

#include <asio/ip/udp.hpp>

#include "kestin_sim/faults.hpp"

namespace kestin_sim {

enum class PacingMode : std::uint8_t { RealTime, MaxRate };

struct PacingConfig {
  PacingMode mode = PacingMode::RealTime;
  // Real time only: 2.0 plays the stream at twice the sensor's rate.
  double speed = 1.0;
};

// The wall-clock instant each point of stream time is due.
class StreamClock {
public:
  using Clock = std::chrono::steady_clock;

  StreamClock(PacingConfig config, Clock::time_point epoch) : config_(config), epoch_(epoch) {}

  [[nodiscard]] bool real_time() const { return config_.mode == PacingMode::RealTime; }
  // When stream time `stream_ns` is due (real time only).
  [[nodiscard]] Clock::time_point due(std::int64_t stream_ns) const;
  // Moves the schedule so that `stream_ns` is due at `now`: after a stall the
  // stream resumes at its rate instead of racing to catch up.
  void rebase(std::int64_t stream_ns, Clock::time_point now);

private:
  PacingConfig config_;
  Clock::time_point epoch_;
};

struct SendCounters {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t calls = 0;
};

// Hands datagrams to a UDP socket in sendmmsg batches.
class BatchSender {
public:
  explicit BatchSender(int fd) : fd_(fd) {}

  // Sends every datagram to `to`. A datagram the kernel refuses is counted
  // and skipped; the rest still go.
  void send(std::span<const OutDatagram> datagrams, const asio::ip::udp::endpoint &to,
            SendCounters &counters);

private:
  int fd_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
};

} // namespace kestin_sim
