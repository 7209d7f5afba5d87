// The extension module: every library registers its classes through its own
// init function, in the order the module lists them.
#include <nanobind/nanobind.h>

#include "frame_utils/py/init.hpp"
#include "kestin_client/py/init.hpp"
#include "kestin_peaks/py/init.hpp"
#include "logging_utils/py/init.hpp"
#include "ostrel_api/binding.hpp"
#include "ostrel_playback_base/py/init.hpp"
#include "ostrel_recorder/py/init.hpp"
#include "ostrel_types/py/init.hpp"

NB_MODULE(_ostrel_api, m) {
  m.doc() = "Point clouds from Kestin LiDAR sensors: frames, sensor state, SDL commands, "
            "recording and playback, with points as NumPy arrays.";
  ostrel_types::py::init_ostrel_types(m);
  ostrel_playback_base::py::init_ostrel_playback(m);
  kestin_client::py::init_kestin_client(m);
  ostrel_recorder::py::init_ostrel_recorder(m);
  frame_utils::py::init_frame_utils(m);
  logging_utils::py::init_logging_utils(m);
  kestin_peaks::py::init_kestin_peaks(m);
  nanobind::module_::import_("atexit").attr("register")(
      nanobind::cpp_function([] { ostrel_api::release_enum_members(); }));
}
