/*
 * Holds the simulated sensor's state and converts times to and from register form. A command
 * enters SdlMachine::receive into one queue slot, waits a set number of heartbeats, and is then
 * judged by judge_command against the applied settings and the transition table; the outcome is
 * the msg_status that SensorModel::heartbeat reports. FpgaClock turns steady-clock instants into
 * Unix nanoseconds with drift, and the 96-bit helpers build and read register images. heartbeat
 * only reads state, so queued commands advance only through on_heartbeat.
 */
#include "kestin_sim/sensor_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "kestin_sim/mirror_profile.hpp"

namespace kestin_sim {

using kestin_interface_contract::HeartbeatMessage;
using kestin_interface_contract::PeaksMessage;
using kestin_interface_contract::SdlCommand;
using kestin_interface_contract::SdlMsgStatus;
using kestin_interface_contract::SdlState;
using kestin_interface_contract::Timestamp;

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

bool in_host_range(std::uint8_t state) {
  return state >= static_cast<std::uint8_t>(SdlState::Standby) &&
         state <= static_cast<std::uint8_t>(SdlState::CoolDown);
}

} // namespace

SdlSettings SdlSettings::from_command(const SdlCommand &command) {
  return {.state = static_cast<SdlState>(command.req_state_code()),
          .frame_rate_code = command.req_frame_rate(),
          .hfov_decideg = command.req_hfov(),
          .hfov_center_decideg = command.req_hfov_center(),
          .ramp_bandwidth_decighz = command.req_ramp_bandwidth(),
          .ramp_length = command.req_ramp_length()};
}

// Codes count half frames per second: code 20 gives 10 fps.
float SdlSettings::fps() const {
  if (is_static_line()) return SdlCommand::kLinescanLineRateFps;
  return static_cast<float>(frame_rate_code) * 0.5f;
}

// Every pair among states numbered 4 to 8 is allowed, self-transitions included; every other pair
// stays false.
SdlTransitionTable SdlTransitionTable::permissive() {
  SdlTransitionTable table;
  for (int from = 4; from <= 8; ++from) {
    for (int to = 4; to <= 8; ++to) table.allowed_[from][to] = true;
  }
  return table;
}

// Any pair not listed, such as Standby straight to PointCloud, is refused.
SdlTransitionTable SdlTransitionTable::strict() {
  SdlTransitionTable table;
  for (int state = 4; state <= 8; ++state) table.allowed_[state][state] = true;
  table.allow(SdlState::Standby, SdlState::WarmUp);
  table.allow(SdlState::WarmUp, SdlState::Idle);
  table.allow(SdlState::WarmUp, SdlState::Standby);
  table.allow(SdlState::Idle, SdlState::PointCloud);
  table.allow(SdlState::PointCloud, SdlState::Idle);
  table.allow(SdlState::Idle, SdlState::CoolDown);
  table.allow(SdlState::CoolDown, SdlState::Standby);
  return table;
}

// Indices outside the 16 by 16 table are ignored, and allows treats them as refused.
void SdlTransitionTable::allow(SdlState from, SdlState to, bool allowed) {
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  if (f < 16 && t < 16) allowed_[f][t] = allowed;
}

bool SdlTransitionTable::allows(SdlState from, SdlState to) const {
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  return f < 16 && t < 16 && allowed_[f][t];
}

// The first failing check decides the code, so a command that is both malformed and an illegal
// transition is reported as malformed.
std::optional<SdlMsgStatus> judge_command(const SdlSettings &current, const SdlCommand &command,
                                          const SdlTransitionTable &transitions) {
  using enum SdlMsgStatus;
  if (command.msg_status() != static_cast<std::uint8_t>(MessageReadyForMCU)) return OtherSDLParsingError;
  if (!in_host_range(command.req_state_code())) return InvalidParameterSupplied;
  // Only the 16.384 us ramp is modelled.
  if (command.req_ramp_length() != 2) return InvalidParameterSupplied;
  // Units of 0.1 GHz, so 5 to 100 spans 0.5 to 10 GHz.
  if (command.req_ramp_bandwidth() < 5 || command.req_ramp_bandwidth() > 100) return InvalidParameterSupplied;

  const auto wanted = SdlSettings::from_command(command);
  const bool zero_hfov = wanted.hfov_decideg == 0;
  const bool line_rate = wanted.frame_rate_code == SdlCommand::kLinescanFrameRateCode;
  // HFOV 0 and the linescan rate code must come together; either alone is a parameter error.
  if (zero_hfov != line_rate) return InvalidParameterSupplied;
  if (zero_hfov) {
    if (std::abs(static_cast<int>(wanted.hfov_center_decideg)) > 600) return BadFOVCenterCombo;
  } else {
    if (wanted.hfov_center_decideg != 0) return BadFOVCenterCombo;
    if (wanted.frame_rate_code < 2 || wanted.frame_rate_code > 40) return InvalidParameterSupplied;
    // The mirror cannot sweep wider at higher rates.
    const int cap_deg = std::min(120, (1304 - 10 * static_cast<int>(wanted.frame_rate_code)) / 9);
    if (static_cast<int>(wanted.hfov_decideg) > cap_deg * 10) return InvalidParameterSupplied;
    if (!MirrorProfile::sweep(wanted.fps(), wanted.hfov_deg(), wanted.center_deg())) return BadFOVCenterCombo;
  }
  // Judged against the applied state, not against any command received earlier.
  if (!transitions.allows(current.state, wanted.state)) return InvalidStateTransitionRequested;
  return std::nullopt;
}

// Replaces any queued command and restarts its heartbeat delay.
void SdlMachine::receive(const SdlCommand &command, std::optional<std::uint8_t> forced_rejection) {
  queued_ = Queued{command, forced_rejection, behaviour_.queued_heartbeats};
  msg_status_ = static_cast<std::uint8_t>(SdlMsgStatus::MessageReadyForMCU);
  changed_ = true;
}

// With queued_heartbeats 1, the first heartbeat after receive counts down to 0 and still shows the
// waiting status; the second applies or refuses. The flag also reports a receive or reset since
// the last heartbeat.
bool SdlMachine::on_heartbeat(SteadyTime now) {
  bool changed = std::exchange(changed_, false);
  if (!queued_) return changed;
  if (queued_->heartbeats_left > 0) {
    --queued_->heartbeats_left;
    return changed;
  }
  std::optional<std::uint8_t> rejection = queued_->forced_rejection;
  // A forced rejection skips judging, so it wins even for a valid command.
  if (!rejection) {
    if (auto code = judge_command(applied_, queued_->command, behaviour_.transitions)) {
      rejection = static_cast<std::uint8_t>(*code);
    }
  }
  if (rejection) {
    msg_status_ = *rejection;
    ++rejected_count_;
  } else {
    // Only success replaces the applied settings and the time from which heartbeat's linearization
    // decay restarts.
    applied_ = SdlSettings::from_command(queued_->command);
    msg_status_ = static_cast<std::uint8_t>(SdlMsgStatus::SDLSuccessfullyApplied);
    last_applied_at_ = now;
    ++applied_count_;
  }
  queued_.reset();
  return true;
}

// Applied settings, counters and the last applied time survive.
void SdlMachine::reset() {
  queued_.reset();
  msg_status_ = static_cast<std::uint8_t>(SdlMsgStatus::UnknownStateInitialStateAfterReset);
  changed_ = true;
}

FpgaClock::FpgaClock(std::int64_t unix_ns_at_anchor, SteadyTime anchor, double drift_ppm)
    : anchor_ns_(unix_ns_at_anchor), anchor_(anchor), drift_ppm_(drift_ppm) {}

// Drift scales elapsed host time: 10 s at 50 ppm adds 500 000 ns.
std::int64_t FpgaClock::system_time_ns(SteadyTime at) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - anchor_).count();
  const auto drift =
      static_cast<std::int64_t>(std::llround(static_cast<double>(elapsed) * drift_ppm_ * 1e-6));
  return anchor_ns_ + elapsed + drift;
}

void FpgaClock::set_system_time(std::int64_t unix_ns, SteadyTime now) {
  anchor_ns_ = unix_ns;
  anchor_ = now;
}

// Reads the clock with the old drift before re-anchoring, so drift built up so far is kept and the
// new rate applies only from now.
void FpgaClock::set_drift_ppm(double drift_ppm, SteadyTime now) {
  anchor_ns_ = system_time_ns(now);
  anchor_ = now;
  drift_ppm_ = drift_ppm;
}

// Non-positive times give an all-zero image. 3 000 000 007 ns splits into nanos 7 and seconds 3.
std::array<std::uint8_t, 12> encode_time96(std::int64_t unix_ns) {
  std::array<std::uint8_t, 12> image{};
  if (unix_ns <= 0) return image;
  const auto nanos = static_cast<std::uint32_t>(unix_ns % kNsPerSecond);
  const auto seconds = static_cast<std::uint64_t>(unix_ns / kNsPerSecond);
  std::memcpy(image.data(), &nanos, 4);
  std::memcpy(image.data() + 4, &seconds, 8);
  return image;
}

std::int64_t decode_time96(std::span<const std::uint8_t, 12> image) {
  std::uint32_t nanos = 0;
  std::uint64_t seconds = 0;
  std::memcpy(&nanos, image.data(), 4);
  std::memcpy(&seconds, image.data() + 4, 8);
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNsPerSecond - 1);
  // Seconds too large for nanoseconds in int64 give the int64 maximum instead of wrapping.
  if (seconds > kMaxSeconds) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds) * kNsPerSecond + nanos;
}

// Fits in int64 only when the high word is the sign extension of bit 63: -5 is low
// 0xFFFFFFFFFFFFFFFB, high 0xFFFFFFFF and decodes to -5. Anything else saturates to the int64
// limit of its sign.
std::int64_t decode_offset96(std::span<const std::uint8_t, 12> image) {
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  std::memcpy(&low, image.data(), 8);
  std::memcpy(&high, image.data() + 8, 4);
  const bool negative = (high >> 31) != 0;
  // Representable in 64 bits when the top 32 bits only extend bit 63's sign.
  const bool low_negative = (low >> 63) != 0;
  if (negative && high == 0xFFFF'FFFFu && low_negative) return static_cast<std::int64_t>(low);
  if (!negative && high == 0 && !low_negative) return static_cast<std::int64_t>(low);
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::array<std::uint8_t, 12> encode_offset96(std::int64_t offset_ns) {
  std::array<std::uint8_t, 12> image{};
  std::memcpy(image.data(), &offset_ns, 8);
  // Sign-extends into the top four bytes, so decode_offset96 returns the same value for every
  // int64.
  std::fill(image.begin() + 8, image.end(), offset_ns < 0 ? 0xFF : 0x00);
  return image;
}

Timestamp timestamp_from_ns(std::int64_t unix_ns) {
  // Non-positive times become a default Timestamp.
  if (unix_ns <= 0) return Timestamp{};
  return Timestamp(static_cast<std::uint64_t>(unix_ns / kNsPerSecond),
                   static_cast<std::uint32_t>(unix_ns % kNsPerSecond));
}

// The FPGA clock starts at the host's wall clock plus the configured error, anchored at
// construction.
SensorModel::SensorModel(const SensorModelConfig &config, SteadyTime now)
    : identity_(config.identity), calibration_(config.calibration), health_(config.health),
      sdl_(config.boot, config.sdl), clock_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                    .count() +
                                                config.clock_start_error_ns,
                                            now, config.clock_drift_ppm),
      booted_(now) {
  for (auto &ram : whitening_) ram.fill(config.whitening_default);
}

// Clock, health, whitening RAMs and applied SDL settings are kept.
void SensorModel::restart(SteadyTime now) {
  frame_count_ = 0;
  ramp_count_ = 0;
  booted_ = now;
  sdl_.reset();
  ++restarts_;
}

HeartbeatMessage SensorModel::heartbeat(const PeaksMessage &ramp0, SteadyTime now) const {
  HeartbeatMessage hb;
  hb.serial_number = identity_.serial_number;
  hb.product_id = identity_.product_id;
  hb.fpga_version = identity_.fpga_version;
  hb.mcu_version = identity_.mcu_version;
  hb.error_word = health_.error_word;
  hb.hardware_health = health_.hardware_health;
  hb.power_health = health_.power_health;
  hb.lumis_board_temp_raw = health_.lumis_board_temp_raw;
  hb.dorvan_board_temp_raw = health_.dorvan_board_temp_raw;
  hb.pic_temp_raw = health_.pic_temp_raw;
  hb.soa_temp_raw = health_.soa_temp_raw;
  hb.adc_temp_raw = health_.adc_temp_raw;
  hb.lo_power_mon = health_.lo_power_mon;
  hb.fpga_temp_code = health_.fpga_temp_code;

  // Every applied command restarts laser linearization.
  const SteadyTime disturbed_at = sdl_.last_applied_at().value_or(booted_);
  const double since = std::chrono::duration<double>(now - disturbed_at).count();
  // Floored so a zero or negative time constant cannot divide by zero.
  const double tau = std::max(health_.ll_fom_time_constant_s, 1e-3);
  // With 20, 180 and 0.3 s, 0.3 s after a command the raw value is 20 + 160 e^-1 = 79 and the
  // smoothed one, at twice the time constant, 20 + 160 e^-0.5 = 117.
  const double excess = static_cast<double>(health_.ll_fom_disturbed) - health_.ll_fom_settled;
  hb.ll_fom_raw =
      static_cast<std::uint16_t>(std::lround(health_.ll_fom_settled + excess * std::exp(-since / tau)));
  hb.ll_fom_smoothed_raw =
      static_cast<std::uint16_t>(std::lround(health_.ll_fom_settled + excess * std::exp(-since / (2 * tau))));

  const SdlSettings &sdl = sdl_.applied();
  hb.sdl_state = static_cast<std::uint8_t>(sdl.state);
  hb.frame_rate_half_fps = sdl.frame_rate_code;
  hb.hfov_decideg = sdl.hfov_decideg;
  hb.hfov_center_decideg = sdl.hfov_center_decideg;
  hb.ramp_bandwidth_decighz = sdl.ramp_bandwidth_decighz;
  hb.ramp_length = sdl.ramp_length;
  hb.msg_status = sdl_.msg_status();

  hb.encoder_azimuth_offset = calibration_.encoder_azimuth_offset;
  hb.mirror_bias_raw = calibration_.mirror_bias_raw;
  hb.mirror_offset_raw = calibration_.mirror_offset_raw;
  // 0.1 GHz units times 100 give MHz: 60 becomes 6000.
  hb.chirp_bandwidth_mhz = static_cast<std::uint16_t>(sdl.ramp_bandwidth_decighz * 100u);
  hb.datum_delta_x_mm = calibration_.datum_delta_x_mm;
  hb.datum_delta_y_mm = calibration_.datum_delta_y_mm;
  hb.datum_delta_z_mm = calibration_.datum_delta_z_mm;
  for (std::size_t i = 0; i < 6; ++i)
    hb.encoder_eccentricity_coeffs[i] = calibration_.encoder_eccentricity_coeffs[i];
  for (std::size_t i = 0; i < 4; ++i) hb.reflectance_poly_raw[i] = calibration_.reflectance_poly_raw[i];
  for (std::size_t i = 0; i < 7; ++i) {
    hb.reflectance_channel_scales_raw[i] = calibration_.reflectance_channel_scales_raw[i];
  }
  hb.total_frame_count = frame_count_;
  hb.total_ramp_count = ramp_count_;
  hb.total_drops_count = 0;
  hb.any_drops_sticky = 0;
  // Milliseconds since boot or restart, truncated to 32 bits.
  hb.mcu_cycles_counter = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - booted_).count());
  hb.embedded_peaks = ramp0;
  return hb;
}

} // namespace kestin_sim
