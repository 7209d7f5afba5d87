#pragma once
// Sends SDL commands and follows each to its outcome.
//
// The sensor answers a command only through its heartbeats: a readback of
// the settings it runs and a message status. The manager keeps the one
// command it sent as pending and is polled with the latest raw snapshot
// until the readback confirms it, the sensor refuses it, retries run out or
// the timeout passes. A request for PointCloud goes in two steps, Idle first.
//
// Not thread-safe: its owner serialises access. Sends never block (the
// register I/O actor refuses a raw send rather than waiting).

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_register_io/actor.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_sdl {

// The SDL datagram: the 11-byte header addressed at the command register,
// the 9-byte command and the CRC.
inline constexpr std::size_t kSdlDatagramSize = 22;

[[nodiscard]] std::vector<std::uint8_t>
build_sdl_datagram(const kestin_interface_contract::SdlCommand &command, std::uint16_t sequence);

class SdlManager {
public:
  using Clock = std::chrono::steady_clock;

  SdlManager(kestin_register_io::RegisterIoHandle handle, Clock::duration timeout, std::uint8_t max_retries);

  // Validates and sends one command; `current_frame` is the caller's latest
  // last_heartbeat_frame. Pending on success.
  ostrel_types::SdlStatus send(const kestin_interface_contract::SdlCommand &command,
                               std::uint64_t current_frame);
  // As send(), but PointCloud is reached through Idle.
  ostrel_types::SdlStatus send_orchestrated(const kestin_interface_contract::SdlCommand &command,
                                            std::uint64_t current_frame);
  // Advances the pending command with the latest snapshot.
  ostrel_types::SdlStatus poll(const ostrel_types::SensorStateRawV1 &snapshot);
  // One datagram to the actor, as retries send it.
  ostrel_support::Status send_command(const kestin_interface_contract::SdlCommand &command);

  [[nodiscard]] bool has_pending() const { return pending_.has_value(); }
  [[nodiscard]] std::uint16_t sequence() const { return sequence_; }

private:
  struct PendingCommand {
    Clock::time_point sent_at;
    std::uint64_t last_frame = 0;
    kestin_interface_contract::SdlCommand command;
    std::optional<kestin_interface_contract::SdlCommand> follow_up;
    std::uint8_t retries = 0;
  };
  enum class RetryLimit { Full, Rejection };

  ostrel_types::SdlStatus resend_or_fail(PendingCommand pending,
                                         const ostrel_types::SensorStateRawV1 &snapshot, RetryLimit limit,
                                         ostrel_types::SdlStatus failure);
  [[nodiscard]] bool expired(const PendingCommand &pending) const;

  kestin_register_io::RegisterIoHandle handle_;
  Clock::duration timeout_;
  std::uint8_t max_retries_;
  std::uint16_t sequence_ = 0;
  std::optional<PendingCommand> pending_;
};

} // namespace kestin_sdl
