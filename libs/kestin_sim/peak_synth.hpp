#pragma once
// From a surface return to the two spectral peaks the sensor reports for it.
//
// The host turns an up-ramp peak and a down-ramp peak into a point: range
// from the difference of the beat frequencies (minus the datum offset),
// Doppler from their sum (minus the mirror's own Doppler), each frequency
// from the FFT bin refined by a log-parabolic fit through the three
// magnitudes around it. The synthesizer runs that backwards: the true range
// and radial velocity give the two beat frequencies, each frequency a bin and
// a sub-bin offset, and three samples of a Gaussian line centred on the exact
// frequency give magnitudes whose logarithms lie on a parabola, so the fit
// finds the offset again.
//
// Line strength follows the sensor's own reflectance calibration: the
// signal-to-noise ratio is chosen so that the host's calibrated reflectance
// reads 10 log10(gain x reflectivity), whatever the range. Returns too weak
// to clear `min_snr`, or whose frequencies the FFT cannot represent, are not
// reported at all: the channel shows no peak.

#include <cstdint>
#include <optional>
#include <random>

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace kestin_sim {

using Rng = std::mt19937_64;

struct SynthConfig {
  // Elevation field of view the host maps the 254 rows onto; the host's
  // default, and what the ground truth assumes.
  float elevation_fov_deg = 30.0f;
  // Width of the spectral line, in FFT bins.
  double line_sigma_bins = 0.7;
  // Reported noise floor (raw; 768 per unit).
  std::uint16_t noise_raw = 15'360;
  // Calibrated reflectance of a return reads 10 log10(gain x reflectivity).
  double reflectance_gain = 1000.0;
  // Returns with a weaker signal-to-noise ratio go undetected.
  double min_snr = 40.0;
  // Chance that a channel without a return reports a random false peak.
  double clutter_probability = 0.0;
  // Relative standard deviation of random noise on each magnitude.
  double magnitude_jitter = 0.0;
};

struct ReturnPeaks {
  kestin_interface_contract::PeakRecord up;
  kestin_interface_contract::PeakRecord down;
};

inline constexpr float kRampSeconds = 16.384e-6f;
inline constexpr double kBinHz = 61'035.15625; // 4096-point complex FFT at 250 MHz
inline constexpr std::uint8_t kElevationRows = 254;

class PeakSynthesizer {
public:
  // `calibration` is the sensor's calibration as the host sees it (the
  // physical view of the heartbeat the sensor sends), so that every constant
  // has the host's single-precision value.
  PeakSynthesizer(const SynthConfig &config, const ostrel_types::CalibrationState &calibration);

  // Azimuth and elevation of a beam as the host computes them.
  [[nodiscard]] float azimuth_rad(std::int16_t mirror_position) const;
  [[nodiscard]] float elevation_rad(std::uint8_t row) const;

  // The longest range whose beat frequencies still fit the FFT (with no
  // Doppler); beams are cast no further.
  [[nodiscard]] double max_range_m() const { return max_range_m_; }

  // Up- and down-ramp peaks of a return at `range_m` moving at `doppler_mps`
  // (range rate, positive receding) seen while the mirror adds
  // `mirror_doppler_mps`; none when the sensor would not report it.
  [[nodiscard]] std::optional<ReturnPeaks> synthesize(double range_m, double doppler_mps,
                                                      float mirror_doppler_mps, double reflectivity,
                                                      unsigned channel, Rng &rng) const;

  // A channel that saw nothing: no peak, the noise floor still reported.
  [[nodiscard]] kestin_interface_contract::PeakRecord empty_peak() const;
  // A false detection somewhere in the spectrum.
  [[nodiscard]] kestin_interface_contract::PeakRecord clutter_peak(Rng &rng) const;
  [[nodiscard]] bool wants_clutter(Rng &rng) const;

  // Signal-to-noise ratio of a return; below min_snr it goes undetected.
  [[nodiscard]] double snr(double range_m, double reflectivity, unsigned channel) const;

private:
  [[nodiscard]] std::optional<kestin_interface_contract::PeakRecord> line(double frequency_hz,
                                                                          double amplitude, Rng &rng) const;

  SynthConfig config_;
  ostrel_types::CalibrationState calibration_;
  bool reflectance_calibrated_ = false;
  float elevation_fov_rad_ = 0;
  double max_range_m_ = 0;
};

} // namespace kestin_sim
