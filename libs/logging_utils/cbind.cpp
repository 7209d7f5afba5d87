// C entry of the logging set-up.
//
// This library sits below the C-boundary helper, so its one export uses the
// bare guard.
#include "ostrel.h"

#include "logging_utils/logger.hpp"
#include "ostrel_support/c_text.hpp"

extern "C" OSTREL_EXPORT void ostrel_log_init_c(void) {
  // A second call has no way to report the refusal: the installed logger
  // stays and the process carries on.
  (void)ostrel_support::c_guarded(0, [] {
    (void)logging_utils::ostrel_log_init();
    return 0;
  });
}
