// Frames' points as NumPy arrays, and matrices back into points.
//
// Every conversion runs with the interpreter lock released: a 20 000-point
// frame takes long enough that other Python threads should keep running.
// The arrays own their memory through a capsule, so nothing is copied beyond
// the conversion itself.
#include "ostrel_types/py/points.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

#include "ostrel_support/display.hpp"

namespace ostrel_types::py {

namespace {

namespace nb = nanobind;

// Writes one row of 12 doubles in kPointColumns order; only columns 0 to 2 depend on cartesian.
// Every integer field up to u32 converts to double exactly, so point_from_row can read them back
// unchanged.
void fill_row(double *row, const PointDataV1 &p, bool cartesian, CartesianConverter &to_xyz) {
  if (cartesian) {
    const Cartesian c = to_xyz(p);
    row[0] = c.x;
    row[1] = c.y;
    row[2] = c.z;
  } else {
    row[0] = p.range_m;
    row[1] = p.azimuth_rad;
    row[2] = p.elevation_rad;
  }
  row[3] = p.doppler_mps;
  row[4] = p.snr;
  row[5] = p.calibrated_reflectance;
  row[6] = p.timestamp_nanosecs;
  row[7] = p.azimuth_idx;
  row[8] = p.elevation_idx;
  row[9] = p.drop_reason;
  row[10] = p.combine_method;
  row[11] = p.user_data;
}

// Cols is 3 for xyz() or 4 for xyzv(), which adds doppler_mps.
template <std::size_t Cols>
void fill_xyz(float *row, const PointDataV1 &p, CartesianConverter &to_xyz) {
  const Cartesian c = to_xyz(p);
  row[0] = c.x;
  row[1] = c.y;
  row[2] = c.z;
  if constexpr (Cols == 4) row[3] = p.doppler_mps;
}

// An array of `rows` x `Cols` elements filled by `fill` without the
// interpreter lock; the capsule frees it when NumPy lets go.
template <class T, std::size_t Cols, class Fill>
nb::ndarray<nb::numpy, T, nb::shape<-1, Cols>, nb::c_contig> make_matrix(std::size_t rows, Fill fill) {
  // Allocation and fill happen with the lock released, so fill must touch no Python object. The
  // capsule and array are made only after the lock is taken back at the end of the block.
  std::unique_ptr<T[]> data;
  {
    nb::gil_scoped_release release;
    // new T[] leaves elements uninitialised, so fill must write all rows * Cols of them. The
    // callers size rows with row_count to match exactly the points for_points writes.
    data.reset(new T[rows * Cols]);
    fill(data.get());
  }
  // The capsule is built while unique_ptr still owns the buffer, so the buffer is still freed if
  // building the capsule throws. Ownership passes only after that, on the next line.
  nb::capsule owner(data.get(), [](void *p) noexcept { delete[] static_cast<T *>(p); });
  T *raw = data.release();
  return nb::ndarray<nb::numpy, T, nb::shape<-1, Cols>, nb::c_contig>(raw, {rows, Cols}, owner);
}

template <class RowFill, class Out>
void for_points(std::span<const PointDataV1> points, bool valid_only, std::size_t stride, Out *out,
                RowFill row_fill) {
  // The output pointer moves only for kept points, so with valid_only the rows are packed with no
  // gaps.
  for (const PointDataV1 &p : points) {
    if (valid_only && !p.is_valid()) continue;
    row_fill(out, p);
    out += stride;
  }
}

// Sizes the arrays. It must equal the number of points for_points keeps, or rows are left
// unwritten or written past the end.
std::size_t row_count(const OstrelFrame &frame, bool valid_only) {
  return valid_only ? frame.n_valid_points() : frame.n_points();
}

// An integer column of the 12-column layout: its index in a row, its name for error messages, and
// its largest allowed value.
struct IntegerColumn {
  std::size_t index;
  std::string_view name;
  double max;
};

// The integer columns in the order their checks run.
constexpr std::array<IntegerColumn, 6> kIntegerColumns = {{
    {6, "timestamp_nanosecs", 4294967295.0},
    {7, "azimuth_idx", 65535.0},
    {8, "elevation_idx", 65535.0},
    {9, "drop_reason", 255.0},
    {10, "combine_method", 255.0},
    {11, "user_data", 65535.0},
}};

// Doubles beyond float range become infinities (IEEE conversion, as every
// target of this library does it).
float narrow(double v) { return static_cast<float>(v); }

// Checks every integer column before converting anything, so the casts below never see NaN,
// negatives, fractions or values out of range. Float columns are not checked: 1e40 narrows to
// infinity.
ostrel_support::Result<PointDataV1> point_from_row(const double *row, bool cartesian) {
  for (const IntegerColumn &column : kIntegerColumns) {
    const double v = row[column.index];
    // Written so that NaN fails too.
    if (!(v >= 0.0 && v <= column.max && std::floor(v) == v)) {
      return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                   "{} must be an integer in 0..={}, got {}", column.name,
                                   static_cast<std::uint64_t>(column.max), ostrel_support::display(v));
    }
  }
  PointDataV1 p;
  if (cartesian) {
    // Cartesian input goes through set_cartesian, so x, y, z of 0, 0, 0 stores range 0 and both
    // angles 0.
    set_cartesian(p, Cartesian{narrow(row[0]), narrow(row[1]), narrow(row[2])});
  } else {
    p.range_m = narrow(row[0]);
    p.azimuth_rad = narrow(row[1]);
    p.elevation_rad = narrow(row[2]);
  }
  p.doppler_mps = narrow(row[3]);
  p.snr = narrow(row[4]);
  p.calibrated_reflectance = narrow(row[5]);
  // Each value already passed its integer and range check, so this truncation and the ones below
  // lose nothing.
  p.timestamp_nanosecs = static_cast<std::uint32_t>(row[6]);
  p.azimuth_idx = static_cast<std::uint16_t>(row[7]);
  p.elevation_idx = static_cast<std::uint16_t>(row[8]);
  p.drop_reason = static_cast<std::uint8_t>(row[9]);
  p.combine_method = static_cast<std::uint8_t>(row[10]);
  p.user_data = static_cast<std::uint16_t>(row[11]);
  return p;
}

} // namespace

// Each call makes its own converter, so the angle cache lasts for one array only.
PointsArray points_array(const OstrelFrame &frame, bool cartesian, bool valid_only) {
  return make_matrix<double, kPointColumns.size()>(row_count(frame, valid_only), [&](double *out) {
    CartesianConverter to_xyz;
    for_points(frame.points(), valid_only, kPointColumns.size(), out,
               [&](double *row, const PointDataV1 &p) { fill_row(row, p, cartesian, to_xyz); });
  });
}

XyzArray xyz_array(const OstrelFrame &frame, bool valid_only) {
  return make_matrix<float, 3>(row_count(frame, valid_only), [&](float *out) {
    CartesianConverter to_xyz;
    for_points(frame.points(), valid_only, 3, out,
               [&](float *row, const PointDataV1 &p) { fill_xyz<3>(row, p, to_xyz); });
  });
}

XyzvArray xyzv_array(const OstrelFrame &frame, bool valid_only) {
  return make_matrix<float, 4>(row_count(frame, valid_only), [&](float *out) {
    CartesianConverter to_xyz;
    for_points(frame.points(), valid_only, 4, out,
               [&](float *row, const PointDataV1 &p) { fill_xyz<4>(row, p, to_xyz); });
  });
}

// Built by hand rather than through make_matrix because the result is 1-D. The ownership order is
// the same: fill without the lock, then pass the buffer to the capsule.
MaskArray valid_mask(const OstrelFrame &frame) {
  const std::size_t n = frame.n_points();
  std::unique_ptr<bool[]> data;
  {
    nb::gil_scoped_release release;
    data.reset(new bool[n]);
    const auto points = frame.points();
    for (std::size_t i = 0; i < n; ++i) data[i] = points[i].is_valid();
  }
  nb::capsule owner(data.get(), [](void *p) noexcept { delete[] static_cast<bool *>(p); });
  bool *raw = data.release();
  return MaskArray(raw, {n}, owner);
}

namespace {

// point_fields() columns in order, with their element sizes. Each column
// starts on a 64-byte boundary of the block, as Arrow lays out buffers.
constexpr std::size_t kFieldAlign = 64;
// Element sizes in kFieldNames order: ten 4-byte columns (x, y, z, six floats, timestamp), then
// u16, u16, u8, u8, u16.
constexpr std::array<std::size_t, 15> kFieldSizes = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 1, 1, 2};
// x, y, z, then every record field in record order. The names are string
// literals, so each view ends in a terminating zero.
constexpr std::array<std::string_view, 15> kFieldNames = [] {
  std::array<std::string_view, 15> names{"x", "y", "z"};
  std::copy(ostrel_types::kPointColumns.begin(), ostrel_types::kPointColumns.end(), names.begin() + 3);
  return names;
}();

// Prefix sums: offsets[i] is where column i starts and offsets[15] is the total, with each column
// rounded up to 64 bytes. For n=10, floats need 40 bytes, u16 20 and u8 10, each rounding to 64,
// for 960 in total. For n=0 every offset is 0.
std::array<std::size_t, kFieldSizes.size() + 1> field_offsets(std::size_t n) {
  std::array<std::size_t, kFieldSizes.size() + 1> offsets{};
  for (std::size_t i = 0; i < kFieldSizes.size(); ++i) {
    offsets[i + 1] = offsets[i] + (n * kFieldSizes[i] + kFieldAlign - 1) / kFieldAlign * kFieldAlign;
  }
  return offsets;
}

template <class T>
T *column_at(std::byte *base, std::size_t offset) {
  return reinterpret_cast<T *>(base + offset);
}

} // namespace

std::size_t point_fields_nbytes(std::size_t n_points) { return field_offsets(n_points).back(); }

// Fills all 15 columns into one block, either the caller's out or a fresh 64-aligned allocation.
// Every returned array is a view into that block sharing one owner, which keeps the block alive as
// long as any array lives.
nb::dict point_fields(const OstrelFrame &frame, nb::handle out) {
  const auto points = frame.points();
  const std::size_t n = points.size();
  const auto offsets = field_offsets(n);
  std::byte *base = nullptr;
  nb::object owner;
  if (!out.is_none()) {
    // No conversion: a converted copy would take the values instead of `out`.
    FieldsBuffer buffer;
    // Passing false turns off implicit conversion, so only an array that is already uint8, 1-D,
    // contiguous and writable is accepted.
    if (!nb::try_cast(out, buffer, false)) {
      throw nb::type_error("out must be a writable, contiguous 1-D uint8 array");
    }
    // The size is checked before any column pointer is formed, so the fill loop stays inside out.
    if (buffer.size() < offsets.back()) {
      throw nb::value_error(
          fmt::format("out holds {} bytes; the fields of {} points need {}", buffer.size(), n, offsets.back())
              .c_str());
    }
    base = reinterpret_cast<std::byte *>(buffer.data());
    // Only 4-byte alignment is required. Offsets are multiples of 64, so every column inherits the
    // base's alignment, which is enough for float, u32 and u16. Columns in out are not 64-byte
    // aligned unless out itself is.
    if (reinterpret_cast<std::uintptr_t>(base) % alignof(float) != 0) {
      throw nb::value_error("out must start on a 4-byte boundary");
    }
    // Borrowing out as the owner means the returned views keep the caller's array alive.
    owner = nb::borrow(out);
  } else {
    std::unique_ptr<std::byte, decltype(&std::free)> data(
        static_cast<std::byte *>(std::aligned_alloc(kFieldAlign, std::max(offsets.back(), kFieldAlign))),
        &std::free);
    if (!data) throw std::bad_alloc();
    base = data.get();
    owner = nb::capsule(data.release(), [](void *p) noexcept { std::free(p); });
  }
  auto *x = column_at<float>(base, offsets[0]);
  auto *y = column_at<float>(base, offsets[1]);
  auto *z = column_at<float>(base, offsets[2]);
  auto *range = column_at<float>(base, offsets[3]);
  auto *azimuth = column_at<float>(base, offsets[4]);
  auto *elevation = column_at<float>(base, offsets[5]);
  auto *doppler = column_at<float>(base, offsets[6]);
  auto *snr = column_at<float>(base, offsets[7]);
  auto *reflectance = column_at<float>(base, offsets[8]);
  auto *timestamp = column_at<std::uint32_t>(base, offsets[9]);
  auto *azimuth_idx = column_at<std::uint16_t>(base, offsets[10]);
  auto *elevation_idx = column_at<std::uint16_t>(base, offsets[11]);
  auto *drop_reason = column_at<std::uint8_t>(base, offsets[12]);
  auto *combine_method = column_at<std::uint8_t>(base, offsets[13]);
  auto *user_data = column_at<std::uint16_t>(base, offsets[14]);
  {
    // The lock is released only around the fill, which touches raw pointers and the frame but no
    // Python object.
    nb::gil_scoped_release release;
    CartesianConverter to_xyz;
    for (std::size_t i = 0; i < n; ++i) {
      const PointDataV1 &p = points[i];
      const Cartesian c = to_xyz(p);
      x[i] = c.x;
      y[i] = c.y;
      z[i] = c.z;
      range[i] = p.range_m;
      azimuth[i] = p.azimuth_rad;
      elevation[i] = p.elevation_rad;
      doppler[i] = p.doppler_mps;
      snr[i] = p.snr;
      reflectance[i] = p.calibrated_reflectance;
      timestamp[i] = p.timestamp_nanosecs;
      azimuth_idx[i] = p.azimuth_idx;
      elevation_idx[i] = p.elevation_idx;
      drop_reason[i] = p.drop_reason;
      combine_method[i] = p.combine_method;
      user_data[i] = p.user_data;
    }
  }
  nb::dict fields;
  // Each array views its own column of the block and holds the shared owner. kFieldNames entries
  // are string literals, so data() is a terminated C string that can serve as a dict key.
  const auto add = [&]<class T>(std::size_t i, T *data) {
    fields[kFieldNames[i].data()] =
        nb::cast(nb::ndarray<nb::numpy, T, nb::shape<-1>, nb::c_contig>(data, {n}, owner));
  };
  add(0, x);
  add(1, y);
  add(2, z);
  add(3, range);
  add(4, azimuth);
  add(5, elevation);
  add(6, doppler);
  add(7, snr);
  add(8, reflectance);
  add(9, timestamp);
  add(10, azimuth_idx);
  add(11, elevation_idx);
  add(12, drop_reason);
  add(13, combine_method);
  add(14, user_data);
  return fields;
}

ostrel_support::Result<std::vector<PointDataV1>> points_from_matrix(const InputMatrix &matrix,
                                                                    bool cartesian) {
  if (matrix.shape(1) != kPointColumns.size()) {
    return ostrel_support::failf(ostrel_support::ErrorKind::InvalidInput,
                                 "matrix must have {} columns (the points() layout), got {}",
                                 kPointColumns.size(), matrix.shape(1));
  }
  const std::size_t rows = matrix.shape(0);
  // Row i starts at i * 12 doubles, so the indexing takes the matrix as row-major and contiguous.
  const double *data = matrix.data();
  // Stays released until the function returns, so nothing below may touch a Python object.
  nb::gil_scoped_release release;
  std::vector<PointDataV1> points;
  points.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    auto point = point_from_row(data + i * kPointColumns.size(), cartesian);
    // Stops at the first bad row and prefixes its message with that row's index, so a failure in
    // row 3 is reported as "matrix row 3".
    if (!point) return ostrel_support::propagate(point, fmt::format("matrix row {}", i));
    points.push_back(*point);
  }
  return points;
}

} // namespace ostrel_types::py
