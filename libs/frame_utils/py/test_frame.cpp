// Generated test frames for Python.
#include <optional>

#include <nanobind/stl/optional.h>

#include "frame_utils/py/init.hpp"
#include "frame_utils/test_frame.hpp"
#include "ostrel_api/binding.hpp"
#include "ostrel_types/py/frame.hpp"

namespace frame_utils::py {

namespace nb = nanobind;

// Adds two module functions; both return frames through the same ostrel_types wrapper.
void init_frame_utils(nb::module_ &m) {
  m.def(
      "create_test_frame",
      [](std::optional<std::int64_t> timestamp_seconds, std::optional<std::uint32_t> timestamp_nanoseconds,
         std::optional<std::uint32_t> frame_index, std::optional<std::uint64_t> elevations,
         std::optional<std::uint64_t> azimuths, std::optional<float> range, std::optional<bool> drop_center) {
        TestFrameParams params;
        // Each missing argument keeps the TestFrameParams default. The field of view and drop
        // fraction are never taken from Python.
        params.elevations = elevations.value_or(params.elevations);
        params.azimuths = azimuths.value_or(params.azimuths);
        params.range_m = range.value_or(params.range_m);
        params.drop_center = drop_center.value_or(false);
        // Checked before the lock is let go, so a refusal costs nothing.
        ostrel_api::check(check_test_frame_size(params.elevations, params.azimuths));
        // Declared outside the block with an empty frame, so the result outlives the scope that
        // lets go of the lock.
        ostrel_support::Result<ostrel_types::OstrelFrame> frame = ostrel_types::OstrelFrame();
        {
          // Generation touches no Python objects, so other Python threads may run meanwhile. The
          // lock is taken back when this scope ends, before any wrapping.
          nb::gil_scoped_release release;
          // Missing timestamps and a missing index become 0.
          frame = generate_test_frame(timestamp_seconds.value_or(0), timestamp_nanoseconds.value_or(0),
                                      frame_index.value_or(0), params);
        }
        return ostrel_types::py::wrap(ostrel_api::unwrap(std::move(frame)));
      },
      nb::arg("timestamp_seconds") = nb::none(), nb::arg("timestamp_nanoseconds") = nb::none(),
      nb::arg("frame_index") = nb::none(), nb::arg("elevations") = nb::none(),
      nb::arg("azimuths") = nb::none(), nb::arg("range") = nb::none(), nb::arg("drop_center") = nb::none(),
      "A generated state-carrying frame from the software simulator: an elevations x azimuths grid (default "
      "32 "
      "x 720) on a wall `range` metres away (default 10.0) over 90 x 45 degrees, with the centre quarter of "
      "each axis dropped when drop_center is true. ValueError when the grid is too large for a point record "
      "or a recorded frame.");
  // Wraps a default-constructed frame, with no generation step and no lock release.
  m.def(
      "create_default_frame", [] { return ostrel_types::py::wrap(ostrel_types::OstrelFrame()); },
      "An empty frame that declares no state, the same as OstrelFrame().");
}

} // namespace frame_utils::py
