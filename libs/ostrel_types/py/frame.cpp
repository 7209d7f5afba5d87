// The OstrelFrame class and the module functions of this library.
#include "ostrel_types/py/frame.hpp"

#include <optional>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "ostrel_api/binding.hpp"
#include "ostrel_api_version/version.hpp"
#include "ostrel_types/point.hpp"
#include "ostrel_types/py/enums.hpp"
#include "ostrel_types/py/init.hpp"
#include "ostrel_types/py/parts.hpp"
#include "ostrel_types/py/points.hpp"
#include "recording_utils/frame_entry.hpp"

namespace ostrel_types::py {

using kestin_interface_contract::SdlCommand;

namespace {

namespace nb = nanobind;
using ostrel_api::unwrap;

// An absent cartesian argument means the spherical layout. unwrap raises on a failed conversion,
// which the docstrings give as ValueError for a bad matrix.
std::vector<PointDataV1> matrix_points(const InputMatrix &matrix, std::optional<bool> cartesian) {
  return unwrap(points_from_matrix(matrix, cartesian.value_or(false)));
}

// Copies the constexpr name table into a vector so nanobind hands Python a list. The cartesian
// table differs only in its first three names.
std::vector<std::string> columns(bool cartesian) {
  const auto &names = cartesian ? kCartesianPointColumns : kPointColumns;
  return {names.begin(), names.end()};
}

// Dereferences without a null check, so every PyFrame reaching a binding must hold a frame;
// __init__ and wrap both make one.
const OstrelFrame &get(const PyFrame &f) { return *f.frame; }

// The bytes object gets its own copy, so the local buffer can go out of scope once this returns.
nb::bytes to_bytes(const std::vector<std::uint8_t> &buffer) {
  return nb::bytes(reinterpret_cast<const char *>(buffer.data()), buffer.size());
}

} // namespace

// Every method reads the shared const frame, and every editing method wraps a new frame. Python
// therefore never changes a frame that another holder of the same pointer sees.
void bind_frame(nb::module_ &m) {
  nb::class_<PyFrame>(
      m, "OstrelFrame",
      "A point-cloud frame: points, frame-start time, device frame counter, and the sensor and "
      "host state it was assembled under. Immutable; editing methods return a new frame.")
      .def(
          "__init__", [](PyFrame *self) { new (self) PyFrame{std::make_shared<const OstrelFrame>()}; },
          "An empty frame that declares no state.")
      .def_static(
          "stateless",
          [](const InputMatrix &matrix, std::optional<PyProductId> source,
             std::optional<std::uint32_t> serial_number, std::optional<std::int64_t> timestamp_seconds,
             std::optional<std::uint32_t> timestamp_nanoseconds, std::optional<std::uint32_t> frame_index,
             std::optional<bool> cartesian) {
            // The matrix is converted first, so a bad matrix raises before any frame is built.
            auto points = matrix_points(matrix, cartesian);
            // Omitted arguments become Unknown and zeros. stateless() returns a frame directly,
            // with no Result to unwrap; per the docstring it clamps negative seconds to 0 and
            // nanoseconds to 999999999 itself.
            return wrap(OstrelFrame::stateless(std::move(points), source ? source->value : ProductId::Unknown,
                                               serial_number.value_or(0), timestamp_seconds.value_or(0),
                                               timestamp_nanoseconds.value_or(0), frame_index.value_or(0)));
          },
          nb::arg("matrix"), nb::arg("source") = nb::none(), nb::arg("serial_number") = nb::none(),
          nb::arg("timestamp_seconds") = nb::none(), nb::arg("timestamp_nanoseconds") = nb::none(),
          nb::arg("frame_index") = nb::none(), nb::arg("cartesian") = nb::none(),
          "A frame of points that arrived without the sensor's heartbeat, from a matrix in the points() "
          "layout. source is a ProductId (default Unknown); negative seconds become 0 and nanoseconds clamp "
          "to "
          "999999999. Raises ValueError for a bad matrix.")
      .def_static(
          "synthetic",
          [](const InputMatrix &matrix, std::optional<PyProductId> source,
             std::optional<std::int64_t> timestamp_seconds,
             std::optional<std::uint32_t> timestamp_nanoseconds, std::optional<std::uint32_t> frame_index,
             std::optional<bool> cartesian) {
            // Converted before the call, like stateless, so matrix errors are reported ahead of
            // source or timestamp errors.
            auto points = matrix_points(matrix, cartesian);
            // synthetic can fail, and unwrap raises when it rejects the source or timestamp. Note
            // its argument order: time, index, source, then points.
            return wrap(unwrap(OstrelFrame::synthetic(
                timestamp_seconds.value_or(0), timestamp_nanoseconds.value_or(0), frame_index.value_or(0),
                source ? source->value : ProductId::Unknown, std::move(points))));
          },
          nb::arg("matrix"), nb::arg("source") = nb::none(), nb::arg("timestamp_seconds") = nb::none(),
          nb::arg("timestamp_nanoseconds") = nb::none(), nb::arg("frame_index") = nb::none(),
          nb::arg("cartesian") = nb::none(),
          "A state-carrying frame of generated points that records and replays like a real log. source must "
          "be a simulator or Unknown and the timestamp must lie in the Unix epoch, else ValueError.")
      .def(
          "with_points",
          [](const PyFrame &f, const InputMatrix &matrix, std::optional<bool> cartesian) {
            // The round trip is bit-exact because points() widens each float32 to a float64
            // exactly and writes integers that lie within range. point_from_row then narrows the
            // floats back to the same values and passes its integer checks.
            return wrap(get(f).with_points(matrix_points(matrix, cartesian)));
          },
          nb::arg("matrix"), nb::arg("cartesian") = nb::none(),
          "A new frame with the points of `matrix` (points() layout) and everything else carried over. The "
          "default layout round-trips bit-exactly: frame.with_points(frame.points()).")
      .def(
          "with_sdl",
          [](const PyFrame &f, const SdlCommand &sdl) { return wrap(unwrap(get(f).with_sdl(sdl))); },
          nb::arg("sdl"),
          "A new frame whose SDL readback says the sensor applied `sdl`. ValueError for a stateless frame or "
          "a state the host may not request.")
      .def(
          "sensor_state", [](const PyFrame &f) { return get(f).sensor_state(); },
          "The SensorState, derived anew on each call, or None for a frame without state.")
      .def(
          "host_state", [](const PyFrame &f) { return get(f).host_state(); },
          "The HostState, or None for a frame without state.")
      .def(
          "state_payload",
          [](const PyFrame &f) -> std::optional<nb::bytes> {
            // A stateless frame gives Python None, not an empty payload.
            if (!get(f).carries_state()) return std::nullopt;
            std::vector<std::uint8_t> buffer;
            // Encodes the raw snapshot in the recording format, 156 bytes per the docstring,
            // appending to the empty buffer.
            recording_utils::encode_sensor_state(get(f).sensor_state_raw(), buffer);
            return to_bytes(buffer);
          },
          "The 156-byte sensor-state payload as stored in recordings, or None for a frame without state.")
      .def(
          "describe", [](const PyFrame &f) { return get(f).describe(); },
          "The repr line followed by device, SDL and host state, or a notice that none was recorded.")
      .def(
          "__repr__", [](const PyFrame &f) { return get(f).repr(); }, "Index, point counts, time and device.")
      .def_prop_ro(
          "frame_index", [](const PyFrame &f) { return get(f).frame_index(); }, "The device frame counter.")
      .def_prop_ro(
          "n_points", [](const PyFrame &f) { return get(f).n_points(); }, "Number of points.")
      .def_prop_ro(
          "n_valid_points", [](const PyFrame &f) { return get(f).n_valid_points(); },
          "Number of valid points (drop_reason 1).")
      .def_prop_ro(
          "timestamp", [](const PyFrame &f) { return get(f).timestamp(); },
          "Frame-start time, seconds since the Unix epoch.")
      .def_prop_ro(
          "timestamp_seconds", [](const PyFrame &f) { return get(f).timestamp_seconds(); },
          "Frame-start time, whole seconds.")
      .def_prop_ro(
          "timestamp_nanoseconds", [](const PyFrame &f) { return get(f).timestamp_nanoseconds(); },
          "Frame-start time, nanoseconds within the second.")
      .def_prop_ro(
          "device_id", [](const PyFrame &f) { return get(f).device_id(); },
          "Device identifier, e.g. \"KST-70-005\" or \"SIM-SW\".")
      .def_prop_ro(
          "carries_state", [](const PyFrame &f) { return get(f).carries_state(); },
          "True when the frame carries sensor and host state.")
      .def(
          "points",
          [](const PyFrame &f, std::optional<bool> cartesian) {
            // false keeps every point, in frame order.
            return points_array(get(f), cartesian.value_or(false), false);
          },
          nb::arg("cartesian") = nb::none(),
          "float64 array (N, 12), one row per point in frame order, columns as points_columns(). With "
          "cartesian=True the first three columns are x, y, z.")
      .def(
          "valid_points",
          [](const PyFrame &f, std::optional<bool> cartesian) {
            // true keeps only points with drop_reason 1, and the row count comes from
            // n_valid_points.
            return points_array(get(f), cartesian.value_or(false), true);
          },
          nb::arg("cartesian") = nb::none(), "As points(), valid points only.")
      .def(
          "xyz", [](const PyFrame &f) { return xyz_array(get(f), false); },
          "float32 array (N, 3): x, y, z in metres, all points.")
      .def(
          "valid_xyz", [](const PyFrame &f) { return xyz_array(get(f), true); },
          "As xyz(), valid points only.")
      .def(
          "xyzv", [](const PyFrame &f) { return xyzv_array(get(f), false); },
          "float32 array (N, 4): x, y, z, doppler_mps, all points.")
      .def(
          "valid_xyzv", [](const PyFrame &f) { return xyzv_array(get(f), true); },
          "As xyzv(), valid points only.")
      .def(
          "valid_mask", [](const PyFrame &f) { return valid_mask(get(f)); },
          "bool array (N,), True where drop_reason is 1.")
      .def(
          "point_fields", [](const PyFrame &f, nb::handle out) { return point_fields(get(f), out); },
          nb::arg("out") = nb::none(),
          nb::sig("def point_fields(self, out: NDArray[numpy.uint8] | None = None) -> dict[str, NDArray]"),
          "dict of one 1-D array per field, all points: x, y, z (float32), then the points_columns() "
          "fields in their recorded types (float32; uint32 timestamp_nanosecs; uint16 azimuth_idx, "
          "elevation_idx, user_data; uint8 drop_reason, combine_method). Each contiguous, all in one block; "
          "with out (a writable, contiguous 1-D uint8 array of at least point_fields_nbytes(n_points) bytes, "
          "4-byte aligned) the block is out and the arrays are views of it. TypeError for another kind of "
          "array, ValueError when it is too small or misaligned.")
      .def_static(
          "point_fields_nbytes", [](std::size_t n_points) { return point_fields_nbytes(n_points); },
          nb::arg("n_points"), "The bytes point_fields() fills for a frame of n_points points.")
      .def_static(
          "points_columns", [](std::optional<bool> cartesian) { return columns(cartesian.value_or(false)); },
          nb::arg("cartesian") = nb::none(), "The 12 column names of points().")
      .def_static(
          "xyz_columns",
          [] {
            // The same order xyz() fills: c.x, c.y, c.z.
            return std::vector<std::string>{"x", "y", "z"};
          },
          "The column names of xyz().")
      .def_static(
          "xyzv_columns",
          [] {
            // The order xyzv() fills: the three cartesian values, then doppler_mps in column 3.
            return std::vector<std::string>{"x", "y", "z", "doppler_mps"};
          },
          "The column names of xyzv().");
}

// Binds the frame class first, then the SDL command, the sensor state and the enums, and then the
// module-level functions.
void init_ostrel_types(nb::module_ &m) {
  bind_frame(m);
  bind_sdl_command(m);
  bind_sensor_state(m);
  bind_enums(m);
  // The inverse of OstrelFrame.state_payload(): it takes the stored bytes back to a SensorState.
  m.def(
      "decode_sensor_state",
      [](nb::bytes payload) {
        // Reads the Python bytes in place through a span, with no copy before decoding.
        const auto *data = static_cast<const std::uint8_t *>(payload.data());
        // unwrap raises when decoding fails, for example on a payload shorter than one snapshot.
        return unwrap(recording_utils::decode_sensor_state(std::span(data, payload.size())));
      },
      nb::arg("payload"),
      "The SensorState of a stored sensor-state payload (see OstrelFrame.state_payload()). ValueError when "
      "the payload is shorter than one snapshot.");
  // Reports the version compiled into this library, fixed at build time.
  m.def(
      "api_version", [] { return std::string(ostrel_api_version::kVersionText); },
      "This library's version, e.g. \"1.0.1\" (not the version that wrote a recording: see "
      "OstrelPlayback.api_version).");
  // Also fixed at build time, and independent of any connected sensor or recording.
  m.def(
      "interface_contract_version",
      [] { return std::string(ostrel_api_version::kInterfaceContractVersionText); },
      "The version of the sensor interface contract this library was built against.");
}

} // namespace ostrel_types::py
