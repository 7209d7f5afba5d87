/*
 * Turns register bytes into enumeration names, converts system time into Timestamp, validates and
 * quantises SdlCommand fields, and decodes or re-encodes datagram payloads by opcode. Each
 * enumeration's name switch serves two jobs: it gives the text, and its empty result marks a value
 * with no name, which to_string and the checked from_raw conversions both depend on. The
 * SdlCommand setters and configure() check a physical value first, then turn it into a wire code
 * with one shared set of rounding helpers. parse_message_payload builds one MessagePayload
 * alternative per opcode, and the three visitors at the end handle those alternatives in the same
 * way.
 */
#include "kestin_interface_contract/interface_messages.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestin_interface_contract/kestin_udp_packet.hpp"
#include "ostrel_support/display.hpp"

namespace kestin_interface_contract {

using ostrel_support::display;
using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;
using ostrel_support::Status;

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

std::string_view name(SdlState value) {
  // There is no default branch, so a value outside the enumeration falls through to the empty
  // return below.
  switch (value) {
  case SdlState::Unknown: return "Unknown";
  case SdlState::ErrorFault: return "ErrorFault";
  case SdlState::Boot: return "Boot";
  case SdlState::Initialization: return "Initialization";
  case SdlState::Standby: return "Standby";
  case SdlState::WarmUp: return "WarmUp";
  case SdlState::Idle: return "Idle";
  case SdlState::PointCloud: return "PointCloud";
  case SdlState::CoolDown: return "CoolDown";
  case SdlState::DebugCalibration: return "DebugCalibration";
  case SdlState::Reserved: return "Reserved";
  case SdlState::ReservedV11: return "ReservedV11";
  case SdlState::ReservedV12: return "ReservedV12";
  case SdlState::ReservedV13: return "ReservedV13";
  case SdlState::ReservedV14: return "ReservedV14";
  case SdlState::FirmwareUpdate: return "FirmwareUpdate";
  }
  // The empty view is what marks a value as unassigned, for example static_cast<SdlState>(200).
  return {};
}

std::string_view name(SdlRampLength value) {
  switch (value) {
  case SdlRampLength::Unknown: return "Unknown";
  case SdlRampLength::V8_192us: return "V8_192us";
  case SdlRampLength::V16_384us: return "V16_384us";
  }
  return {};
}

std::string_view name(DspFrameStartToggle value) {
  switch (value) {
  case DspFrameStartToggle::CW: return "CW";
  case DspFrameStartToggle::CCW: return "CCW";
  }
  return {};
}

std::string_view name(SdlMsgStatus value) {
  switch (value) {
  // Codes 9..13 have no case, so sdl_msg_status_from_raw(10) returns nullopt and to_string shows
  // "10".
  case SdlMsgStatus::UnknownStateInitialStateAfterReset: return "UnknownStateInitialStateAfterReset";
  case SdlMsgStatus::MessageReadyForMCU: return "MessageReadyForMCU";
  case SdlMsgStatus::ValidSDLMessageParsed: return "ValidSDLMessageParsed";
  case SdlMsgStatus::SDLSuccessfullyApplied: return "SDLSuccessfullyApplied";
  case SdlMsgStatus::BadFOVCenterCombo: return "BadFOVCenterCombo";
  case SdlMsgStatus::InvalidParameterSupplied: return "InvalidParameterSupplied";
  case SdlMsgStatus::InvalidStateTransitionRequested: return "InvalidStateTransitionRequested";
  case SdlMsgStatus::MissingCalibration: return "MissingCalibration";
  case SdlMsgStatus::UnableToCalibrate: return "UnableToCalibrate";
  case SdlMsgStatus::OtherSDLParsingError: return "OtherSDLParsingError";
  case SdlMsgStatus::OtherSDLApplicationError: return "OtherSDLApplicationError";
  }
  return {};
}

namespace {

template <class E>
std::string name_or_number(E value) {
  const std::string_view text = name(value);
  if (!text.empty()) return std::string(text);
  // The underlying byte is printed as a decimal number, so static_cast<SdlState>(200) is shown as
  // "200".
  return fmt::format("{}", std::to_underlying(value));
}

// The name table doubles as the list of assigned values.
template <class E>
std::optional<E> checked_from_raw(std::uint8_t raw) {
  // Any byte can be cast to a uint8_t-based enum, so the name lookup on the next line is what
  // rejects a value.
  const auto value = static_cast<E>(raw);
  if (name(value).empty()) return std::nullopt;
  return value;
}

} // namespace

std::string to_string(SdlState value) { return name_or_number(value); }
std::string to_string(SdlRampLength value) { return name_or_number(value); }
std::string to_string(DspFrameStartToggle value) { return name_or_number(value); }
std::string to_string(SdlMsgStatus value) { return name_or_number(value); }

std::string_view display_text(SdlRampLength value) {
  switch (value) {
  case SdlRampLength::Unknown: return "Unknown";
  // These are the texts SdlCommand::to_string shows; a byte outside the table gets an empty view
  // and is shown by number there.
  case SdlRampLength::V8_192us: return "8.192 μs";
  case SdlRampLength::V16_384us: return "16.384 μs";
  }
  return {};
}

std::optional<SdlState> sdl_state_from_raw(std::uint8_t raw) { return checked_from_raw<SdlState>(raw); }
std::optional<SdlRampLength> sdl_ramp_length_from_raw(std::uint8_t raw) {
  return checked_from_raw<SdlRampLength>(raw);
}
std::optional<DspFrameStartToggle> dsp_frame_start_toggle_from_raw(std::uint8_t raw) {
  return checked_from_raw<DspFrameStartToggle>(raw);
}
std::optional<SdlMsgStatus> sdl_msg_status_from_raw(std::uint8_t raw) {
  return checked_from_raw<SdlMsgStatus>(raw);
}

// ---------------------------------------------------------------------------
// Timestamp and heartbeat
// ---------------------------------------------------------------------------

Timestamp Timestamp::from_systemtime(std::chrono::system_clock::time_point time) {
  Timestamp stamp;
  stamp.set_from_systemtime(time);
  return stamp;
}

void Timestamp::set_from_systemtime(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Both fields are unsigned, so a time before the epoch becomes the zero stamp instead of
  // wrapping.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    *this = Timestamp{};
    return;
  }
  // For a non-negative duration, truncation is the same as flooring, so the fraction stays below
  // one second: 1.25 s gives seconds 1 and nanoseconds 250000000.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
  seconds_ = static_cast<std::uint64_t>(whole.count());
  nanoseconds_ = static_cast<std::uint32_t>(fraction.count());
}

SdlCommand HeartbeatMessage::sdl_readback() const {
  const auto image = to_bytes();
  // The offset is 42, so bytes 42..50 of the encoded heartbeat, with msg_status last, become the
  // nine-byte command image. Slicing the encoded bytes avoids touching the packed fields one by
  // one.
  constexpr std::size_t first = offsetof(HeartbeatMessage, sdl_state);
  // Cannot fail: the span is exactly one command long.
  return *SdlCommand::from_bytes(std::span(image).subspan(first, SdlCommand::kWireSize));
}

// ---------------------------------------------------------------------------
// SdlCommand
// ---------------------------------------------------------------------------

namespace {

// All bounds are inclusive. An HFOV of 0 is allowed because it selects linescan mode.
constexpr float kHfovMinDeg = 0.0f;
constexpr float kHfovMaxDeg = 120.0f;
constexpr float kHfovCenterLimitDeg = 60.0f;
constexpr float kFrameRateMinFps = 1.0f;
constexpr float kFrameRateMaxFps = 20.0f;
constexpr float kRampBandwidthMinGhz = 0.5f;
constexpr float kRampBandwidthMaxGhz = 10.0f;

// Written so that NaN is out of every range.
bool within(float value, float lo, float hi) { return value >= lo && value <= hi; }

// Rounded value (already integral) clamped into T. Callers validate their
// ranges first, so NaN never gets here; it would clamp to the minimum.
template <class T>
T saturate(float rounded) {
  constexpr auto lo = static_cast<float>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<float>(std::numeric_limits<T>::max());
  // The negated comparison sends NaN and anything at or below the minimum to the minimum. Above
  // the maximum, saturate<std::uint8_t>(300.0f) gives 255.
  if (!(rounded > lo)) return std::numeric_limits<T>::min();
  if (rounded >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(rounded);
}

// Quantisation is done in single precision (value / 0.1f, 2 * fps, rounded
// half away from zero) so that every place that turns a physical value back
// into a code, readback conversions included, lands on the same code.
std::uint16_t hfov_code(float deg) { return saturate<std::uint16_t>(std::round(deg / 0.1f)); }
// Signed code, for example -30 deg becomes -300.
std::int16_t hfov_center_code(float deg) { return saturate<std::int16_t>(std::round(deg / 0.1f)); }
std::uint8_t ramp_bandwidth_code(float ghz) { return saturate<std::uint8_t>(std::round(ghz / 0.1f)); }
std::uint8_t frame_rate_code(float fps) { return saturate<std::uint8_t>(std::round(2.0f * fps)); }

// An empty Status means success. Because of within(), NaN fails every check here.
Status check_hfov(float deg) {
  if (within(deg, kHfovMinDeg, kHfovMaxDeg)) return {};
  return failf(ostrel_support::ErrorKind::InvalidInput, "hfov {} deg out of valid range [{}, {}]",
               display(deg), display(kHfovMinDeg), display(kHfovMaxDeg));
}

Status check_hfov_center(float deg) {
  if (within(deg, -kHfovCenterLimitDeg, kHfovCenterLimitDeg)) return {};
  return failf(ostrel_support::ErrorKind::InvalidInput, "hfov_center {} deg out of valid range [{}, {}]",
               display(deg), display(-kHfovCenterLimitDeg), display(kHfovCenterLimitDeg));
}

Status check_ramp_bandwidth(float ghz) {
  if (within(ghz, kRampBandwidthMinGhz, kRampBandwidthMaxGhz)) return {};
  return failf(ostrel_support::ErrorKind::InvalidInput, "ramp_bandwidth {} GHz out of valid range [{}, {}]",
               display(ghz), display(kRampBandwidthMinGhz), display(kRampBandwidthMaxGhz));
}

Status check_frame_rate(float fps) {
  if (within(fps, kFrameRateMinFps, kFrameRateMaxFps)) return {};
  return failf(ostrel_support::ErrorKind::InvalidInput, "frame_rate {} fps out of valid range [{}, {}]",
               display(fps), display(kFrameRateMinFps), display(kFrameRateMaxFps));
}

// A state outside the enumeration has no name; it is shown by its number
// ("req_state 200 is not ...") so the caller still sees what was passed.
Status check_req_state(SdlState state) {
  // Only Standby..CoolDown pass, so Unknown, the default state byte, is refused.
  if (is_host_requestable(state)) return {};
  return failf(ostrel_support::ErrorKind::InvalidInput, "req_state {} is not a valid host-requestable state",
               to_string(state));
}

// Anything but the two real ramp lengths is refused, including bytes that
// are not SdlRampLength values at all (shown by number).
Status check_ramp_length(SdlRampLength ramp_length) {
  // Unknown (0) is refused as well as bytes outside the table.
  if (ramp_length == SdlRampLength::V8_192us || ramp_length == SdlRampLength::V16_384us) return {};
  return failf(ostrel_support::ErrorKind::InvalidInput,
               "ramp_length {} is not valid, must be V8_192us or V16_384us", to_string(ramp_length));
}

// This checks the command's own current byte, not a parameter. An image loaded with from_bytes
// from a readback that holds SDLSuccessfullyApplied (3) fails here, so configure() refuses to
// change it.
Status check_msg_status(std::uint8_t raw) {
  const auto status = sdl_msg_status_from_raw(raw);
  if (!status)
    return failf(ostrel_support::ErrorKind::InvalidInput, "msg_status {} is not a recognized value", raw);
  if (*status != SdlMsgStatus::MessageReadyForMCU) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "msg_status {} is not a valid host-writable value, must be MessageReadyForMCU",
                 name(*status));
  }
  return {};
}

// Physical value of a 0.1-unit code for display; dividing keeps "45.3"
// rather than the "45.300003" a multiplication by 0.1f can produce.
std::string tenths_text(int code) { return display(static_cast<float>(code) / 10.0f); }

} // namespace

// Unlike configure(), this setter does not look at msg_status_.
Status SdlCommand::set_req_state(SdlState state) {
  if (auto ok = check_req_state(state); !ok) return ok;
  req_state_ = std::to_underlying(state);
  return {};
}

Status SdlCommand::set_hfov_deg(float deg) {
  if (auto ok = check_hfov(deg); !ok) return ok;
  const std::uint16_t code = hfov_code(deg);
  // HFOV 0 is only meaningful together with the frame-rate sentinel, so a
  // lone HFOV change must not cross between the two modes.
  const bool linescan = is_linescan();
  // Example: in swept mode, set_hfov_deg(0.04f) quantises to 0 and fails with "enter"; in linescan
  // mode, set_hfov_deg(30) gives code 300 and fails with "leave". An image with HFOV 0 but no
  // sentinel is not linescan, so only a nonzero code is accepted there.
  if ((code == 0) != linescan) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "set_hfov_deg({}) would {} linescan mode (HFOV = 0°); HFOV and the frame-rate sentinel must "
                 "change together — use configure() to switch modes",
                 display(deg), linescan ? "leave" : "enter");
  }
  req_hfov_ = code;
  return {};
}

Status SdlCommand::set_frame_rate_fps(float fps) {
  // The mode check comes before the range check, so linescan mode reports this error even for an
  // out-of-range rate.
  if (is_linescan()) {
    return failf(ostrel_support::ErrorKind::InvalidInput,
                 "set_frame_rate_fps({}) is invalid in linescan mode (HFOV = 0°): the line rate is "
                 "firmware-fixed at {} fps — use configure() to leave linescan",
                 display(fps), display(kLinescanLineRateFps));
  }
  if (auto ok = check_frame_rate(fps); !ok) return ok;
  req_frame_rate_ = frame_rate_code(fps);
  return {};
}

// The centre is independent of the mode and can be changed in either mode.
Status SdlCommand::set_hfov_center_deg(float deg) {
  if (auto ok = check_hfov_center(deg); !ok) return ok;
  req_hfov_center_ = hfov_center_code(deg);
  return {};
}

Status SdlCommand::set_ramp_bandwidth_ghz(float ghz) {
  if (auto ok = check_ramp_bandwidth(ghz); !ok) return ok;
  req_ramp_bandwidth_ = ramp_bandwidth_code(ghz);
  return {};
}

Status SdlCommand::configure(SdlState req_state, SdlRampLength ramp_length, float frame_rate_fps,
                             float hfov_deg, float hfov_center_deg, float ramp_bandwidth_ghz) {
  // Everything is checked, in this order, before any field changes.
  if (auto ok = check_hfov(hfov_deg); !ok) return ok;
  if (auto ok = check_hfov_center(hfov_center_deg); !ok) return ok;
  if (auto ok = check_ramp_bandwidth(ramp_bandwidth_ghz); !ok) return ok;
  if (auto ok = check_ramp_length(ramp_length); !ok) return ok;
  // This check reads the command's current byte, which none of these parameters set, and
  // configure() never writes it.
  if (auto ok = check_msg_status(msg_status_); !ok) return ok;
  if (auto ok = check_req_state(req_state); !ok) return ok;

  const std::uint16_t hfov = hfov_code(hfov_deg);
  std::uint8_t frame_rate = kLinescanFrameRateCode; // the line rate is the firmware's, whatever was asked
  // The frame rate is checked only for a swept HFOV: configure(..., 50.0f fps, 0.04f deg, ...)
  // succeeds, because the HFOV code is 0 and the sentinel 170 is used instead.
  if (hfov != 0) {
    if (auto ok = check_frame_rate(frame_rate_fps); !ok) return ok;
    frame_rate = frame_rate_code(frame_rate_fps);
  }

  // Nothing is written until every check has passed, so a failure leaves the command unchanged.
  req_state_ = std::to_underlying(req_state);
  req_frame_rate_ = frame_rate;
  req_hfov_ = hfov;
  req_hfov_center_ = hfov_center_code(hfov_center_deg);
  req_ramp_bandwidth_ = ramp_bandwidth_code(ramp_bandwidth_ghz);
  req_ramp_length_ = std::to_underlying(ramp_length);
  return {};
}

Result<SdlCommand> SdlCommand::linescan(SdlState req_state, SdlRampLength ramp_length, float hfov_center_deg,
                                        float ramp_bandwidth_ghz) {
  // The default image has msg_status 1, so the msg_status check in configure() passes. The 1.0 fps
  // passed below is ignored because the HFOV is 0.
  SdlCommand command;
  if (auto ok = command.configure(req_state, ramp_length, 1.0f, 0.0f, hfov_center_deg, ramp_bandwidth_ghz);
      !ok) {
    // The Status error is moved into the Result's error channel.
    return std::unexpected(std::move(ok.error()));
  }
  return command;
}

std::string SdlCommand::to_string() const {
  // In linescan mode the frame-rate byte is a sentinel, not a rate: show the
  // line rate the sensor actually runs at.
  const std::string frame_rate =
      is_linescan() ? display(kLinescanLineRateFps) : display(static_cast<float>(req_frame_rate()) / 2.0f);
  // A ramp byte with no display text is shown by its number.
  const std::string_view ramp_text = display_text(static_cast<SdlRampLength>(req_ramp_length()));
  const std::string ramp_length =
      ramp_text.empty() ? fmt::format("{}", req_ramp_length()) : std::string(ramp_text);
  return fmt::format(
      "SdlCommand {{ req_state: {}, req_frame_rate: {} fps, req_hfov: {} deg, req_hfov_center: {} "
      "deg, req_ramp_bandwidth: {} GHz, req_ramp_length: {}, msg_status: {} }}",
      kestin_interface_contract::to_string(static_cast<SdlState>(req_state_code())), frame_rate,
      tenths_text(req_hfov()), tenths_text(req_hfov_center()), tenths_text(req_ramp_bandwidth()), ramp_length,
      kestin_interface_contract::to_string(static_cast<SdlMsgStatus>(msg_status())));
}

// ---------------------------------------------------------------------------
// Payload variant
// ---------------------------------------------------------------------------

Result<MessagePayload> parse_message_payload(Opcode opcode, std::span<const std::uint8_t> payload) {
  // Variable-length and undecoded payloads take a copy of the bytes at any length, including
  // empty.
  const auto raw = [&] { return std::vector<std::uint8_t>(payload.begin(), payload.end()); };
  // The type_identity tag picks the record type. decode_record fails on any length other than
  // R::kWireSize, and that error is passed through unchanged.
  const auto fixed = [&]<class R>(std::type_identity<R>) -> Result<MessagePayload> {
    auto record = decode_record<R>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    return MessagePayload(std::in_place_type<R>, *record);
  };
  switch (opcode) {
  // No size check is done: read, write and response bodies are kept as raw bytes.
  case Opcode::Read: return ReadMessage{raw()};
  case Opcode::Write: return WriteMessage{raw()};
  case Opcode::Response: return ResponseMessage{raw()};
  case Opcode::Peaks: return fixed(std::type_identity<PeaksMessage>{});
  case Opcode::Heartbeat: return fixed(std::type_identity<HeartbeatMessage>{});
  case Opcode::SdlCommand: return fixed(std::type_identity<SdlCommand>{});
  case Opcode::McuBootimageWrite: return fixed(std::type_identity<McuBootimageWrite>{});
  case Opcode::McuBootimageHostread: return fixed(std::type_identity<McuBootimageHostread>{});
  case Opcode::QspiMailboxWrite: return fixed(std::type_identity<QspiMailboxWrite>{});
  case Opcode::DebugConfigMailboxWrite: return fixed(std::type_identity<DebugConfigMailboxWrite>{});
  case Opcode::KestinWhoami: return fixed(std::type_identity<KestinWhoami>{});
  // Every other opcode is kept with its bytes, so the payload can still be carried and re-sent.
  default: return Unrecognized{opcode, raw()};
  }
}

namespace {

// This is the usual overload-set idiom; C++20 aggregate deduction builds it from the lambdas
// without a deduction guide.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

} // namespace

void append_payload_bytes(std::vector<std::uint8_t> &out, const MessagePayload &payload) {
  // The four vector-holding alternatives are not trivially copyable, so they are not WireRecord
  // and use their own lambdas. Every fixed-size record goes to the constrained generic lambda.
  std::visit(Overloaded{
                 [&](const ReadMessage &m) { out.insert(out.end(), m.bytes.begin(), m.bytes.end()); },
                 [&](const WriteMessage &m) { out.insert(out.end(), m.bytes.begin(), m.bytes.end()); },
                 [&](const ResponseMessage &m) { out.insert(out.end(), m.bytes.begin(), m.bytes.end()); },
                 [&](const Unrecognized &m) { out.insert(out.end(), m.bytes.begin(), m.bytes.end()); },
                 [&]<WireRecord R>(const R &record) {
                   // The record's memory image is its wire image, so a fixed record parsed by
                   // parse_message_payload is appended as the same bytes it arrived as.
                   const auto bytes = encode_record(record);
                   out.insert(out.end(), bytes.begin(), bytes.end());
                 },
             },
             payload);
}

std::size_t payload_wire_size(const MessagePayload &payload) {
  // This matches what append_payload_bytes writes: the vector length, or kWireSize, for example
  // 280 for a heartbeat.
  return std::visit(Overloaded{
                        [](const ReadMessage &m) { return m.bytes.size(); },
                        [](const WriteMessage &m) { return m.bytes.size(); },
                        [](const ResponseMessage &m) { return m.bytes.size(); },
                        [](const Unrecognized &m) { return m.bytes.size(); },
                        []<WireRecord R>(const R &) { return R::kWireSize; },
                    },
                    payload);
}

// Fixed records report kTypeName, the same name decode_record puts in its size-mismatch error.
std::string_view payload_type_name(const MessagePayload &payload) {
  return std::visit(Overloaded{
                        [](const ReadMessage &) { return std::string_view("ReadMessage"); },
                        [](const WriteMessage &) { return std::string_view("WriteMessage"); },
                        [](const ResponseMessage &) { return std::string_view("ResponseMessage"); },
                        [](const Unrecognized &) { return std::string_view("Unrecognized"); },
                        []<WireRecord R>(const R &) { return R::kTypeName; },
                    },
                    payload);
}

} // namespace kestin_interface_contract
