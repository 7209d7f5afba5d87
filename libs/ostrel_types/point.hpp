#pragma once
// The point record shared by frames, log files, C arrays and NumPy columns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace ostrel_types {

// Drop codes shared by every stage; 1 is the only valid one.
inline constexpr std::uint8_t kDropReasonValid = 1;

// One measured return, 36 bytes, the same image in memory, on disk and in C.
struct PointDataV1 {
  float range_m = 0;                    // metres from the lidar datum
  float azimuth_rad = 0;                // 0 at boresight, positive to the left
  float elevation_rad = 0;              // 0 at boresight, positive up
  float doppler_mps = 0;                // positive moving away from the sensor
  float snr = 0;                        // linear SNR of the combined chirp pair
  float calibrated_reflectance = 0;     // dB
  std::uint32_t timestamp_nanosecs = 0; // since frame start
  std::uint16_t azimuth_idx = 0;        // scan-grid column; (0, 0) is top-left
  std::uint16_t elevation_idx = 0;      // scan-grid row
  std::uint8_t drop_reason = 0;         // 1 = valid
  std::uint8_t combine_method = 0;      // 0 = unknown
  std::uint16_t user_data = 0;          // two user-owned bytes, little-endian

  [[nodiscard]] bool is_valid() const { return drop_reason == kDropReasonValid; }
  friend bool operator==(const PointDataV1 &, const PointDataV1 &) = default;
};

static_assert(std::is_trivially_copyable_v<PointDataV1>);
static_assert(sizeof(PointDataV1) == 36);
static_assert(offsetof(PointDataV1, range_m) == 0);
static_assert(offsetof(PointDataV1, azimuth_rad) == 4);
static_assert(offsetof(PointDataV1, elevation_rad) == 8);
static_assert(offsetof(PointDataV1, doppler_mps) == 12);
static_assert(offsetof(PointDataV1, snr) == 16);
static_assert(offsetof(PointDataV1, calibrated_reflectance) == 20);
static_assert(offsetof(PointDataV1, timestamp_nanosecs) == 24);
static_assert(offsetof(PointDataV1, azimuth_idx) == 28);
static_assert(offsetof(PointDataV1, elevation_idx) == 30);
static_assert(offsetof(PointDataV1, drop_reason) == 32);
static_assert(offsetof(PointDataV1, combine_method) == 33);
static_assert(offsetof(PointDataV1, user_data) == 34);

// +x forward, +y left, +z up, metres.
struct Cartesian {
  float x = 0;
  float y = 0;
  float z = 0;
  friend bool operator==(const Cartesian &, const Cartesian &) = default;
};

[[nodiscard]] Cartesian to_cartesian(const PointDataV1 &point);

// to_cartesian over a run of points, with exactly its results. A frame's
// points share their azimuth block by block and their elevation row by row,
// so the converter keeps the cosine and sine of the last azimuth and of each
// row's last elevation instead of computing them again: most points then
// cost three multiplications.
class CartesianConverter {
public:
  [[nodiscard]] Cartesian operator()(const PointDataV1 &point);

private:
  // An angle and its cosine and sine; 0 with cos 0 = 1 and sin 0 = 0 is a
  // true entry, so no slot needs a mark for "empty".
  struct Angle {
    std::uint32_t bits = 0;
    float cos = 1.0f;
    float sin = 0.0f;
  };
  static void update(Angle &angle, float radians);

  Angle azimuth_;
  std::array<Angle, 256> rows_{}; // by the low byte of elevation_idx
};

// Replaces range and angles from a cartesian position; nothing else changes.
// A position at the origin (closer than 2^-23 m) or with a non-finite
// coordinate stores range 0 and angles 0.
void set_cartesian(PointDataV1 &point, Cartesian position);

// Matrix column names, in record order, and the cartesian variant: x, y, z
// in place of the three spherical coordinates.
inline constexpr std::array<std::string_view, 12> kPointColumns = {"range_m",
                                                                   "azimuth_rad",
                                                                   "elevation_rad",
                                                                   "doppler_mps",
                                                                   "snr",
                                                                   "calibrated_reflectance",
                                                                   "timestamp_nanosecs",
                                                                   "azimuth_idx",
                                                                   "elevation_idx",
                                                                   "drop_reason",
                                                                   "combine_method",
                                                                   "user_data"};
inline constexpr std::array<std::string_view, 12> kCartesianPointColumns = [] {
  auto columns = kPointColumns;
  columns[0] = "x";
  columns[1] = "y";
  columns[2] = "z";
  return columns;
}();

} // namespace ostrel_types
