#pragma once
// Conversions between a frame's points and NumPy arrays.

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "ostrel_support/error.hpp"
#include "ostrel_types/frame.hpp"

namespace ostrel_types::py {

using PointsArray = nanobind::ndarray<nanobind::numpy, double, nanobind::shape<-1, 12>, nanobind::c_contig>;
using XyzArray = nanobind::ndarray<nanobind::numpy, float, nanobind::shape<-1, 3>, nanobind::c_contig>;
using XyzvArray = nanobind::ndarray<nanobind::numpy, float, nanobind::shape<-1, 4>, nanobind::c_contig>;
using MaskArray = nanobind::ndarray<nanobind::numpy, bool, nanobind::shape<-1>, nanobind::c_contig>;
using FieldsBuffer =
    nanobind::ndarray<std::uint8_t, nanobind::ndim<1>, nanobind::c_contig, nanobind::device::cpu>;
using InputMatrix =
    nanobind::ndarray<const double, nanobind::ndim<2>, nanobind::c_contig, nanobind::device::cpu>;

// float64 (N, 12) in column-vocabulary order; with `cartesian` the first
// three columns are x, y, z. `valid_only` keeps the valid points alone.
[[nodiscard]] PointsArray points_array(const OstrelFrame &frame, bool cartesian, bool valid_only);
// float32 (N, 3) x, y, z and (N, 4) x, y, z, doppler_mps.
[[nodiscard]] XyzArray xyz_array(const OstrelFrame &frame, bool valid_only);
[[nodiscard]] XyzvArray xyzv_array(const OstrelFrame &frame, bool valid_only);
// bool (N,), true for valid points.
[[nodiscard]] MaskArray valid_mask(const OstrelFrame &frame);
// {name: 1-D array}: x, y, z, then the kPointColumns fields, each in the
// point's own type (float32, uint32, uint16, uint8), all points. One pass
// fills them all into one block of point_fields_nbytes() bytes, each column
// contiguous, so columnar writers take them without a copy. The block is
// `out` when it is not None (a caller's pooled buffer saves the kernel handing out
// fresh pages for every frame), else a new allocation.
[[nodiscard]] std::size_t point_fields_nbytes(std::size_t n_points);
[[nodiscard]] nanobind::dict point_fields(const OstrelFrame &frame, nanobind::handle out);

// Points from a matrix in the points() layout; every value is checked
// before any point is made. Runs without the interpreter lock.
[[nodiscard]] ostrel_support::Result<std::vector<PointDataV1>> points_from_matrix(const InputMatrix &matrix,
                                                                                  bool cartesian);

} // namespace ostrel_types::py
