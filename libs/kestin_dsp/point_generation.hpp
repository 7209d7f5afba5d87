#pragma once
// From an up-ramp peak and a down-ramp peak of one channel to one point:
// range from the difference of the beat frequencies, Doppler from their sum
// less the scanning mirror's own Doppler shift, azimuth from the encoder and
// its eccentricity polynomial, elevation from the channel's row, SNR and
// calibrated reflectance from the amplitudes, then the geometric bounds.
//
// Two entry points share the formulas: process_peak_pair for plain twins
// (combine method 10), and BlockGeometry + finalize_point for the combiner,
// which chooses the frequencies itself. Nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestin_dsp/drop_reason.hpp"
#include "kestin_dsp/dsp_config.hpp"
#include "kestin_dsp/mirror_velocity.hpp"
#include "kestin_dsp/peak_processing.hpp"
#include "ostrel_types/point.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_dsp {

// Single-precision constants of the measurement model.
inline constexpr float kRangeScale = 4911.7993f;            // speed of light x 16.384 us ramp, m*s
inline constexpr float kHalfWavelength = 7.75e-7f;          // Doppler Hz -> m/s at 1550 nm
inline constexpr float kInverseHalfWavelength = 1290322.6f; // m/s -> Doppler Hz
inline constexpr float kElevationRows = 254.0f;
inline constexpr float kMirrorGeometryK = 0.011384419f;
inline constexpr float kInvSqrt2 = 0.70710677f;
inline constexpr float kDegenerateGeometryLimit = 1e-6f;
inline constexpr float kReflectanceFactor = 0.8f;
inline constexpr float kReflectanceCalibrationLimit = 0.001f;
inline constexpr float kMirrorPositionDeg = 0.002f;  // one encoder unit, optical degrees
inline constexpr float kHalfDegToRad = 0.008726646f; // half of pi/180: optical to mechanical

inline constexpr std::uint8_t kCombineTwin = 10; // combine_method of process_peak_pair

// The two mirror constants of the Doppler model, refreshed from every
// heartbeat's calibration.
// The header rules of twin pairing: 0 when `down` is the down-ramp that
// follows `up` in the same elevation group at the same mirror position,
// else the drop code of the first rule it breaks (21-24).
[[nodiscard]] std::uint8_t pair_header_code(const kestin_interface_contract::PeaksMessage &up,
                                            const kestin_interface_contract::PeaksMessage &down);

struct DopplerCalibrationPair {
  float mirror_bias = 0.0f;
  float mirror_offset = -0.01488442f; // the value used when the sensor has none calibrated

  [[nodiscard]] static DopplerCalibrationPair
  from_calibration(const ostrel_types::CalibrationState &calibration);
  friend bool operator==(const DopplerCalibrationPair &, const DopplerCalibrationPair &) = default;
};

// The chirp bandwidth in use: the configured override, else the sensor's
// calibration; nullopt when that is not a positive finite number.
[[nodiscard]] std::optional<float> effective_bandwidth(const DspParams &params,
                                                       const ostrel_types::SensorState &state);

// Range before the datum offset: (f_up - f_down) * kRangeScale / (2B) * 0.5.
[[nodiscard]] float beat_range_m(float f_up_hz, float f_down_hz, float bandwidth_hz);
// Doppler before the mirror correction: (f_up + f_down) * kHalfWavelength * 0.5.
[[nodiscard]] float beat_doppler_mps(float f_up_hz, float f_down_hz);
// Azimuth of an encoder position through the eccentricity polynomial;
// nullopt when it is not finite.
[[nodiscard]] std::optional<float> encoder_azimuth_rad(std::int16_t mirror_position,
                                                       const ostrel_types::CalibrationState &calibration);
// Row of a channel's point: (elevation_idx + 32 * channel) mod 256.
[[nodiscard]] std::uint8_t elevation_row(std::uint8_t elevation_idx, std::size_t channel);
// Elevation of a row: row 0 at +fov/2, row 254 at -fov/2.
[[nodiscard]] float row_elevation_rad(std::uint8_t row, float elevation_fov_rad);
// The Doppler the mirror's own motion adds at this position (subtract it);
// nullopt when no correction applies: vel_corr_factor zero or not finite,
// the zero table, no table entry, or a degenerate geometry.
[[nodiscard]] std::optional<float>
mirror_doppler_correction(std::int16_t mirror_position, std::uint8_t scan_direction, float vel_corr_factor,
                          const MirrorVelocityLut &lut, const DopplerCalibrationPair &pair);

// Plain twin pairing of one up-ramp and one down-ramp message into the
// eight points of the block (combine method 10).
[[nodiscard]] std::array<ostrel_types::PointDataV1, kChannels>
process_peak_pair(const kestin_interface_contract::PeaksMessage &up,
                  const kestin_interface_contract::PeaksMessage &down, const DspParams &params,
                  const ostrel_types::SensorState &state, const MirrorVelocityLut &lut,
                  const DopplerCalibrationPair &pair);

// What every point of one block shares, computed once per block from its
// up-ramp message (the down-ramp's when there is none).
struct BlockGeometry {
  bool mirror_doppler_valid = false;
  float mirror_doppler_mps = 0;
  float azimuth_rad = 0; // 0 when not finite
  bool direction_valid = false;
  bool azimuth_valid = false;
  bool reflectance_calibrated = false;

  [[nodiscard]] static BlockGeometry create(const PeakPairBlock &block, const DspParams &params,
                                            const ostrel_types::SensorState &state,
                                            const MirrorVelocityLut &lut, const DopplerCalibrationPair &pair);
};

// What the caller of finalize_point has chosen for one point.
struct PointInputs {
  std::size_t channel = 0; // 0-7; a larger value takes the unit reflectance scale
  std::uint16_t azimuth_idx = 0;
  std::uint8_t elevation_idx = 0;
  std::uint8_t combine_method = 0;
  std::uint8_t status = drop::kValid; // the code decided so far
  PeakLevel up{};                     // of the up-ramp peak
  PeakLevel down{};                   // of the down-ramp peak
  float range_m = 0;                  // raw range, before the datum offset
  float doppler_mps = 0;              // raw Doppler, before the mirror correction
};

// Completes one point from frequencies the caller has chosen.
[[nodiscard]] ostrel_types::PointDataV1 finalize_point(const PointInputs &in, const BlockGeometry &geometry,
                                                       const DspParams &params,
                                                       const ostrel_types::SensorState &state);

} // namespace kestin_dsp
