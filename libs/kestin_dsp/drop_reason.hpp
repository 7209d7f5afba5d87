#pragma once
// Drop-reason codes of point generation. One numbering is shared by every
// stage of the pipeline and stored in each point's drop_reason column, so
// these values are part of the recorded data and never change.

#include <cstdint>

namespace kestin_dsp::drop {

inline constexpr std::uint8_t kValid = 1;

// Peak level: decided for each peak of each ramp.
inline constexpr std::uint8_t kNoPeak = 11;              // mag_peak 0, or the ramp is missing
inline constexpr std::uint8_t kZeroNoise = 12;           // noise field 0
inline constexpr std::uint8_t kNearDc = 13;              // bin 0 or 1
inline constexpr std::uint8_t kFrequencyConversion = 14; // bin position outside the FFT, or non-finite
inline constexpr std::uint8_t kInterpolationRejected = 15;
inline constexpr std::uint8_t kBelowSnrThreshold = 16;

// Whether a code is one of the peak-level codes above.
constexpr bool is_peak_level(std::uint8_t code) { return code >= kNoPeak && code <= kBelowSnrThreshold; }

// Ramp-pair headers that do not belong together.
inline constexpr std::uint8_t kRampTypes = 21;      // not an up-ramp followed by a down-ramp
inline constexpr std::uint8_t kRampCount = 22;      // down count is not up count + 1
inline constexpr std::uint8_t kElevationGroup = 23; // elevation groups differ
inline constexpr std::uint8_t kMirrorPosition = 24; // mirror positions differ

// Peak combiner.
inline constexpr std::uint8_t kTooFewInliers = 31; // the anchor peak has too few inliers
inline constexpr std::uint8_t kNoPartner = 32;     // no partner candidate survived
// A point that borrowed a neighbour's Doppler, while the anchor's own pair
// or a partner its neighbourhood offered moves differently: at an object's
// outline the borrowed one may be the other surface's. Only with
// peak_combine.doppler_consensus on.
inline constexpr std::uint8_t kDopplerDisagreement = 33;

// Point level.
inline constexpr std::uint8_t kRangeZero = 41; // zero or non-finite range
inline constexpr std::uint8_t kRangeNegative = 42;
inline constexpr std::uint8_t kScanDirection = 43; // scan_direction neither 0 nor 1
inline constexpr std::uint8_t kAzimuthOrReflectance = 44;
inline constexpr std::uint8_t kBandwidth = 45; // no positive finite chirp bandwidth

// Geometric bounds.
inline constexpr std::uint8_t kRangeBounds = 81;
inline constexpr std::uint8_t kDopplerBounds = 82;
inline constexpr std::uint8_t kAzimuthBounds = 83;
inline constexpr std::uint8_t kElevationBounds = 84;

} // namespace kestin_dsp::drop
