#pragma once
// What the simulated sensor is and what state it is in: identity, factory
// calibration, health, its counters, the SDL state machine that takes
// commands and confirms them through the heartbeat, and the FPGA clock that
// stamps every message.
//
// Not thread-safe: the simulator guards one model with one mutex shared by
// the register server and the stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_interface_contract/sensor_registers.hpp"

namespace kestin_sim {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Identity {
  std::uint32_t serial_number = 1;
  std::uint8_t product_id = 254; // SoftwareSimulator
  std::array<std::uint8_t, 3> fpga_version{1, 5, 6};
  std::array<std::uint8_t, 3> mcu_version{2, 3, 0};
};

// Factory calibration in the sensor's raw units. The chirp bandwidth is not
// here: it follows the commanded ramp bandwidth.
struct Calibration {
  std::int16_t encoder_azimuth_offset = 40;
  std::int16_t mirror_bias_raw = 12'000;  // 1e-6
  std::int16_t mirror_offset_raw = 2'500; // 1e-6
  std::int8_t datum_delta_x_mm = 12;
  std::int8_t datum_delta_y_mm = -3;
  std::int8_t datum_delta_z_mm = 5;
  std::array<float, 6> encoder_eccentricity_coeffs{0.05f, 0.002f, -1.0e-5f, 0.0f, 0.0f, 0.0f};
  // Reflectance curve 20 - 0.25 r + 0.001 r^2: positive at every range, so
  // no point is ever rejected for a non-positive curve.
  std::array<std::int16_t, 4> reflectance_poly_raw{20'000, -250, 1, 0};
  std::array<std::int16_t, 7> reflectance_channel_scales_raw{1010, 990, 1020, 980, 1000, 1005, 995};
};

struct Health {
  std::uint64_t error_word = 0;
  std::uint32_t hardware_health = 0;
  std::uint8_t power_health = 0;
  std::int16_t lumis_board_temp_raw = 616; // 1/16 degC: 38.5
  std::int16_t dorvan_board_temp_raw = 600;
  std::int16_t pic_temp_raw = 680;
  std::int16_t soa_temp_raw = 720;
  std::int16_t adc_temp_raw = 560;
  std::uint16_t lo_power_mon = 1200;
  std::uint16_t fpga_temp_code = 41'958; // about 50 degC
  // Laser linearization figure of merit (1/1000): settles to `ll_fom_settled`
  // after every applied command, from `ll_fom_disturbed`.
  std::uint16_t ll_fom_settled = 20;
  std::uint16_t ll_fom_disturbed = 180;
  double ll_fom_time_constant_s = 0.3;
};

// The scan configuration the sensor runs: the SDL readback.
struct SdlSettings {
  kestin_interface_contract::SdlState state = kestin_interface_contract::SdlState::PointCloud;
  std::uint8_t frame_rate_code = 20; // fps x 2; 170 with HFOV 0 is the static line
  std::uint16_t hfov_decideg = 450;
  std::int16_t hfov_center_decideg = 0;
  std::uint8_t ramp_bandwidth_decighz = 60;
  std::uint8_t ramp_length = 2; // 16.384 us

  [[nodiscard]] static SdlSettings from_command(const kestin_interface_contract::SdlCommand &command);
  [[nodiscard]] bool is_static_line() const {
    return hfov_decideg == 0 &&
           frame_rate_code == kestin_interface_contract::SdlCommand::kLinescanFrameRateCode;
  }
  // In the host's single precision, as it derives them from the readback.
  [[nodiscard]] float fps() const;
  [[nodiscard]] float hfov_deg() const { return static_cast<float>(hfov_decideg) * 0.1f; }
  [[nodiscard]] float center_deg() const { return static_cast<float>(hfov_center_decideg) * 0.1f; }
  friend bool operator==(const SdlSettings &, const SdlSettings &) = default;
};

// Which state changes the sensor accepts; a refused one is answered with
// InvalidStateTransitionRequested.
class SdlTransitionTable {
public:
  // Any of Standby, WarmUp, Idle, PointCloud, CoolDown to any of them.
  [[nodiscard]] static SdlTransitionTable permissive();
  // A device's power sequence: Standby -> WarmUp -> Idle <-> PointCloud,
  // Idle -> CoolDown -> Standby, WarmUp -> Standby; staying put is allowed.
  [[nodiscard]] static SdlTransitionTable strict();

  void allow(kestin_interface_contract::SdlState from, kestin_interface_contract::SdlState to,
             bool allowed = true);
  [[nodiscard]] bool allows(kestin_interface_contract::SdlState from,
                            kestin_interface_contract::SdlState to) const;

private:
  std::array<std::array<bool, 16>, 16> allowed_{};
};

struct SdlBehaviour {
  SdlTransitionTable transitions = SdlTransitionTable::permissive();
  // Heartbeats that show a received command as queued (msg_status 1)
  // before the one that shows its outcome.
  unsigned queued_heartbeats = 1;
};

// What the sensor makes of a command, judged against what it runs now:
// nothing when it can apply it, otherwise the rejection code.
[[nodiscard]] std::optional<kestin_interface_contract::SdlMsgStatus>
judge_command(const SdlSettings &current, const kestin_interface_contract::SdlCommand &command,
              const SdlTransitionTable &transitions);

class SdlMachine {
public:
  SdlMachine(const SdlSettings &boot, const SdlBehaviour &behaviour)
      : applied_(boot), behaviour_(behaviour) {}

  // A command arrived. `forced_rejection` makes the sensor refuse it with
  // that code whatever it says. A newer command replaces a queued one.
  void receive(const kestin_interface_contract::SdlCommand &command,
               std::optional<std::uint8_t> forced_rejection);

  // A heartbeat is being built: moves a queued command on (applying or
  // refusing it when its turn has come). True when the readback or the
  // status differ from what the previous heartbeat showed.
  bool on_heartbeat(SteadyTime now);

  // The sensor restarted: nothing queued, status back to its reset value.
  void reset();

  [[nodiscard]] const SdlSettings &applied() const { return applied_; }
  [[nodiscard]] std::uint8_t msg_status() const { return msg_status_; }
  [[nodiscard]] bool has_queued_command() const { return queued_.has_value(); }
  [[nodiscard]] std::optional<SteadyTime> last_applied_at() const { return last_applied_at_; }
  [[nodiscard]] std::uint64_t applied_count() const { return applied_count_; }
  [[nodiscard]] std::uint64_t rejected_count() const { return rejected_count_; }
  void set_behaviour(const SdlBehaviour &behaviour) { behaviour_ = behaviour; }

private:
  struct Queued {
    kestin_interface_contract::SdlCommand command;
    std::optional<std::uint8_t> forced_rejection;
    unsigned heartbeats_left = 0;
  };

  SdlSettings applied_;
  SdlBehaviour behaviour_;
  std::uint8_t msg_status_ = 0; // reset value: UnknownStateInitialStateAfterReset
  std::optional<Queued> queued_;
  bool changed_ = false;
  std::optional<SteadyTime> last_applied_at_;
  std::uint64_t applied_count_ = 0;
  std::uint64_t rejected_count_ = 0;
};

// The FPGA's system time: runs from wherever it was last set at (1 + drift)
// times the host's rate. Messages are stamped with system time plus the
// offset register; the internal time register reads it without the offset.
class FpgaClock {
public:
  FpgaClock(std::int64_t unix_ns_at_anchor, SteadyTime anchor, double drift_ppm);

  [[nodiscard]] std::int64_t system_time_ns(SteadyTime at) const;
  [[nodiscard]] std::int64_t stamp_ns(SteadyTime at) const { return system_time_ns(at) + offset_ns_; }

  void set_system_time(std::int64_t unix_ns, SteadyTime now);
  void set_offset(std::int64_t offset_ns) { offset_ns_ = offset_ns; }
  [[nodiscard]] std::int64_t offset_ns() const { return offset_ns_; }
  void set_drift_ppm(double drift_ppm, SteadyTime now);
  [[nodiscard]] double drift_ppm() const { return drift_ppm_; }

private:
  std::int64_t anchor_ns_;
  SteadyTime anchor_;
  double drift_ppm_;
  std::int64_t offset_ns_ = 0;
};

// 96-bit time images: nanoseconds (u32) then seconds (u64), little-endian.
[[nodiscard]] std::array<std::uint8_t, 12> encode_time96(std::int64_t unix_ns);
[[nodiscard]] std::int64_t decode_time96(std::span<const std::uint8_t, 12> image);
// The offset register: a 96-bit two's-complement count of nanoseconds.
[[nodiscard]] std::int64_t decode_offset96(std::span<const std::uint8_t, 12> image);
[[nodiscard]] std::array<std::uint8_t, 12> encode_offset96(std::int64_t offset_ns);
[[nodiscard]] kestin_interface_contract::Timestamp timestamp_from_ns(std::int64_t unix_ns);

struct SensorModelConfig {
  Identity identity;
  Calibration calibration;
  Health health;
  SdlSettings boot;
  SdlBehaviour sdl;
  double clock_drift_ppm = 0.0;
  // Where the FPGA clock starts, relative to the host's wall clock.
  std::int64_t clock_start_error_ns = 0;
  // Initial whitening weight of every bin.
  std::uint8_t whitening_default = 255;
};

class SensorModel {
public:
  SensorModel(const SensorModelConfig &config, SteadyTime now);

  [[nodiscard]] const Identity &identity() const { return identity_; }
  [[nodiscard]] const Calibration &calibration() const { return calibration_; }
  [[nodiscard]] Health &health() { return health_; }
  [[nodiscard]] SdlMachine &sdl() { return sdl_; }
  [[nodiscard]] const SdlMachine &sdl() const { return sdl_; }
  [[nodiscard]] FpgaClock &clock() { return clock_; }
  [[nodiscard]] const FpgaClock &clock() const { return clock_; }

  // Counters a heartbeat reports.
  [[nodiscard]] std::uint64_t frame_count() const { return frame_count_; }
  [[nodiscard]] std::uint64_t ramp_count() const { return ramp_count_; }
  void advance_frame() { ++frame_count_; }
  void add_ramps(std::uint64_t ramps) { ramp_count_ += ramps; }
  // A sensor restart: counters from zero, SDL status reset.
  void restart(SteadyTime now);
  [[nodiscard]] std::uint64_t restarts() const { return restarts_; }

  // The heartbeat for the current state, carrying `ramp0` as its embedded
  // peaks message.
  [[nodiscard]] kestin_interface_contract::HeartbeatMessage
  heartbeat(const kestin_interface_contract::PeaksMessage &ramp0, SteadyTime now) const;

  // The eight whitening-filter RAMs, one byte per FFT bin.
  [[nodiscard]] std::array<std::uint8_t, kestin_interface_contract::registers::kWhiteningWords> &
  whitening(std::size_t channel) {
    return whitening_[channel];
  }

private:
  Identity identity_;
  Calibration calibration_;
  Health health_;
  SdlMachine sdl_;
  FpgaClock clock_;
  SteadyTime booted_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t ramp_count_ = 0;
  std::uint64_t restarts_ = 0;
  std::array<std::array<std::uint8_t, kestin_interface_contract::registers::kWhiteningWords>,
             kestin_interface_contract::registers::kWhiteningChannels>
      whitening_{};
};

} // namespace kestin_sim
