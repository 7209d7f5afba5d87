// C entry of the logging set-up.
#include "ostrel.h"

#include "logging_utils/logger.hpp"

extern "C" OSTREL_EXPORT void ostrel_log_init_c(void) {
  // A second call has no way to report the refusal: the installed logger
  // stays and the process carries on.
  try {
    (void)logging_utils::ostrel_log_init();
  } catch (...) {
  }
}
