/*
 * Builds the SDL command datagram and follows one command at a time from send to outcome. send
 * checks the command with validate_sdl_command, hands the datagram to the register-io handle and
 * stores a PendingCommand. Each poll takes that record out and compares the heartbeat's frame
 * counter, message status and readback against it. It then puts the record back, ends it, sends
 * its follow-up, or passes it to resend_or_fail. The sequence number advances only when the handle
 * accepts a datagram, and retries never restart a command's timeout.
 */
#include "kestin_sdl/sdl_manager.hpp"

#include <algorithm>
#include <utility>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "kestin_sdl/sdl_validation.hpp"
#include "logging_utils/log.hpp"

namespace kestin_sdl {
namespace {

using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlMsgStatus;
using kestin_interface_contract::SdlState;
using ostrel_types::SdlStatus;
using ostrel_types::SensorStateRawV1;

constexpr std::string_view kLog = "kestin_sdl::sdl_manager";

// A sensor's own refusal is retried at most this often: enough to ride out
// a transient parse failure, not so often that a real refusal waits long.
constexpr std::uint8_t kRejectionRetries = 2;

// The register the command goes to: space 1, address 0, nine byte-wide
// words.
constexpr std::uint16_t kSdlWidthBits = 8;
constexpr std::uint8_t kSdlSpace = 1;
constexpr std::uint16_t kSdlAddress = 0;

// Works on a copy, since the command is taken by value; nullopt when set_req_state refuses the
// state, which send_orchestrated turns into CommandBuildFailed.
std::optional<SdlCommand> with_state(SdlCommand command, SdlState state) {
  if (!command.set_req_state(state)) return std::nullopt;
  return command;
}

} // namespace

// The width is 8 bits, so word_count in words equals the command's wire size in bytes; with header
// and CRC the result is kSdlDatagramSize bytes, which the tests check as 22.
std::vector<std::uint8_t> build_sdl_datagram(const SdlCommand &command, std::uint16_t sequence) {
  kestin_interface_contract::KestinUdpPacket packet;
  packet.opcode = kestin_interface_contract::Opcode::SdlCommand;
  packet.sequence = sequence;
  packet.reserved = 0;
  packet.width_bits = kSdlWidthBits;
  packet.space = kSdlSpace;
  packet.address = kSdlAddress;
  packet.word_count = SdlCommand::kWireSize;
  packet.payload = command;
  return packet.to_bytes();
}

SdlManager::SdlManager(kestin_register_io::RegisterIoHandle handle, Clock::duration timeout,
                       std::uint8_t max_retries)
    : handle_(std::move(handle)), timeout_(timeout), max_retries_(max_retries) {}

// Strictly later than timeout_ after sent_at; retries keep sent_at, so all resends of one command
// share a single deadline, while a follow-up sent through send() gets a fresh one.
bool SdlManager::expired(const PendingCommand &pending) const {
  return Clock::now() - pending.sent_at > timeout_;
}

// A refused send leaves sequence_ unchanged, so the next datagram reuses that number; the 16-bit
// counter wraps to 0 after 65535.
ostrel_support::Status SdlManager::send_command(const SdlCommand &command) {
  auto sent = handle_.send_raw(build_sdl_datagram(command, sequence_));
  if (!sent) return sent;
  ++sequence_;
  return {};
}

SdlStatus SdlManager::send(const SdlCommand &command, std::uint64_t current_frame) {
  // A command nobody polled to its end would otherwise block every later
  // one: once its time is up it is over, polled or not.
  if (pending_ && expired(*pending_)) {
    OSTREL_DEBUG(kLog, "SDL pending command timed out without being polled; dropping it: {}",
                 pending_->command);
    pending_.reset();
  }
  if (pending_) {
    OSTREL_WARN(kLog, "SDL send rejected: command already pending confirmation");
    return SdlStatus::PreviousCommandPending;
  }
  // Validation comes before any I/O: a refused command sends nothing, logs one warning and leaves
  // pending_ empty.
  if (auto refused = validate_sdl_command(command)) return *refused;
  if (auto sent = send_command(command); !sent) {
    OSTREL_ERROR(kLog, "SDL send failed: {}", sent.error());
    return SdlStatus::SendFailed;
  }
  OSTREL_INFO(kLog, "SDL command sent: {}", command);
  // last_frame is the caller's latest heartbeat, so poll ignores any snapshot that is not newer
  // than the one seen at sending time.
  pending_ = PendingCommand{.sent_at = Clock::now(),
                            .last_frame = current_frame,
                            .command = command,
                            .follow_up = {},
                            .retries = 0};
  return SdlStatus::Pending;
}

SdlStatus SdlManager::send_orchestrated(const SdlCommand &command, std::uint64_t current_frame) {
  const auto state = command.req_state();
  if (!state || !kestin_interface_contract::is_host_requestable(*state)) return SdlStatus::InvalidParameter;
  if (*state != SdlState::PointCloud) return send(command, current_frame);

  // The sensor takes PointCloud only from Idle: settle the scan settings in
  // Idle first, then start streaming.
  const auto first = with_state(command, SdlState::Idle);
  const auto follow_up = with_state(command, SdlState::PointCloud);
  if (!first || !follow_up) return SdlStatus::CommandBuildFailed;
  const SdlStatus status = send(*first, current_frame);
  // Attached only when send returned Pending, which is exactly when pending_ holds the Idle step;
  // on any other result there is no record to attach it to.
  if (status == SdlStatus::Pending) pending_->follow_up = follow_up;
  return status;
}

SdlStatus SdlManager::poll(const SensorStateRawV1 &snapshot) {
  if (!pending_) return SdlStatus::Idle;
  // The record is taken out first, so every return below that does not put it back ends the
  // command.
  PendingCommand pending = std::move(*pending_);
  pending_.reset();
  if (expired(pending)) return SdlStatus::Timeout;

  const std::uint64_t frame = snapshot.last_heartbeat_frame;
  if (frame == pending.last_frame) {
    pending_ = std::move(pending);
    return SdlStatus::Pending;
  }
  // A counter below the recorded one means the heartbeat stream restarted; the command is dropped
  // without a resend.
  if (frame < pending.last_frame) return SdlStatus::StreamReset;

  const std::uint8_t status = snapshot.sdl.msg_status;
  switch (status) {
  // The sensor has not applied it yet; moving last_frame forward makes the next poll wait for a
  // still newer heartbeat.
  case static_cast<std::uint8_t>(SdlMsgStatus::MessageReadyForMCU):
    pending.last_frame = frame;
    pending_ = std::move(pending);
    return SdlStatus::Pending;
  case static_cast<std::uint8_t>(SdlMsgStatus::SDLSuccessfullyApplied):
    if (!snapshot.matches_command(pending.command)) break;
    OSTREL_DEBUG(kLog, "SDL roundtrip confirmed:  sent: {}  received: {}", pending.command,
                 snapshot.sdl.to_string());
    if (pending.follow_up) {
      OSTREL_INFO(kLog, "SDL command applied; sending follow-up: {}", *pending.follow_up);
      // The follow-up goes through send(), so it is validated, gets a new sent_at and zero
      // retries, takes this frame as its baseline, and its status is returned as is, e.g.
      // SendFailed.
      return send(*pending.follow_up, frame);
    }
    return SdlStatus::Applied;
  case static_cast<std::uint8_t>(SdlMsgStatus::ValidSDLMessageParsed):
  case static_cast<std::uint8_t>(SdlMsgStatus::BadFOVCenterCombo):
  case static_cast<std::uint8_t>(SdlMsgStatus::InvalidParameterSupplied):
  case static_cast<std::uint8_t>(SdlMsgStatus::InvalidStateTransitionRequested):
  case static_cast<std::uint8_t>(SdlMsgStatus::MissingCalibration):
  case static_cast<std::uint8_t>(SdlMsgStatus::UnableToCalibrate):
  case static_cast<std::uint8_t>(SdlMsgStatus::OtherSDLParsingError):
  case static_cast<std::uint8_t>(SdlMsgStatus::OtherSDLApplicationError):
    return resend_or_fail(std::move(pending), snapshot, RetryLimit::Rejection,
                          ostrel_types::sdl_status_from_msg_status(status));
  default: break;
  }
  // Applied but not what was sent, the reset value, or a code the sensor
  // does not define: send it again.
  return resend_or_fail(std::move(pending), snapshot, RetryLimit::Full, SdlStatus::MaxRetriesExceeded);
}

SdlStatus SdlManager::resend_or_fail(PendingCommand pending, const SensorStateRawV1 &snapshot,
                                     RetryLimit limit, SdlStatus failure) {
  // E.g. max_retries_ 5: Full allows 5 resends, Rejection min(5, 2) = 2; max_retries_ 1 allows 1
  // for both, and 0 makes the first failing heartbeat final.
  const std::uint8_t allowed =
      limit == RetryLimit::Full ? max_retries_ : std::min(max_retries_, kRejectionRetries);
  const std::string received = snapshot.sdl.to_string();
  if (pending.retries >= allowed) {
    if (limit == RetryLimit::Full) {
      OSTREL_DEBUG(kLog, "SDL roundtrip failed after {} retries:  sent: {}  received: {}", pending.retries,
                   pending.command, received);
    } else {
      OSTREL_DEBUG(kLog, "SDL rejected by sensor ({}):  sent: {}  received: {}", ostrel_types::name(failure),
                   pending.command, received);
    }
    return failure;
  }
  ++pending.retries;
  OSTREL_DEBUG(kLog, "SDL retry {}/{}: resending {}  (heartbeat shows: {})", pending.retries, allowed,
               pending.command, received);
  // A failed resend is only logged: the retry still counts and the command stays pending with this
  // heartbeat as its baseline, so a newer heartbeat retries again or the deadline ends it.
  if (auto sent = send_command(pending.command); !sent) {
    OSTREL_ERROR(kLog, "SDL retry {}: send failed: {}", pending.retries, sent.error());
  }
  pending.last_frame = snapshot.last_heartbeat_frame;
  pending_ = std::move(pending);
  return SdlStatus::Pending;
}

} // namespace kestin_sdl
