// The logger set-up for Python.
#include "logging_utils/logger.hpp"
#include "logging_utils/py/init.hpp"
#include "ostrel_api/binding.hpp"

namespace logging_utils::py {

// Adds the module function init_ostrel_logging, which takes no arguments and returns None on
// success.
void init_logging_utils(nanobind::module_ &m) {
  m.def(
      "init_ostrel_logging",
      [] {
        // False means a logger is already installed, whether from an earlier call or another
        // installer such as the test capture. The raise leaves that logger working.
        if (!ostrel_log_init()) {
          ostrel_api::raise(PyExc_RuntimeError,
                            "Logging has already been initialized. Call init_logging() only once.");
        }
      },
      "Installs the library's logger: one line per record on standard error, at INFO level by default. "
      "The levels are TRACE, DEBUG, INFO, WARN and ERROR. Call it once at start-up; a second call raises "
      "RuntimeError and logging keeps working. The OSTREL_LOG environment variable selects the level with "
      "trace, debug, info, warn, error or off (per target as target=level, comma-separated).");
}

} // namespace logging_utils::py
