/*
 * Writes the error lines the C boundary helpers emit. Each goes out at error level under the
 * call's target and is prefixed with the C function's name.
 */
#include "ostrel_capi/boundary.hpp"

#include "logging_utils/log.hpp"
#include "ostrel_support/c_text.hpp"

namespace ostrel_capi {

void log_null(const Call &call, std::string_view what) {
  OSTREL_ERROR(call.target, "{}: {} is null", call.function, what);
}

void log_failure(const Call &call, std::string_view message) {
  OSTREL_ERROR(call.target, "{}: {}", call.function, message);
}

void log_error(const Call &call, const ostrel_support::Error &error) {
  OSTREL_ERROR(call.target, "{}: {:#}", call.function, error);
}

std::optional<std::string> text_argument(const Call &call, const char *text, std::string_view what) {
  auto decoded = ostrel_support::text_from_c(text);
  if (!decoded) OSTREL_ERROR(call.target, "{}: {} is null or not valid UTF-8", call.function, what);
  return decoded;
}

// Must run inside a catch handler: the bare throw rethrows the exception being handled, so its
// type picks the message. The outer catch keeps the function noexcept when logging itself throws.
void log_exception(const Call &call) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception &e) {
      OSTREL_ERROR(call.target, "{}: internal error: {}", call.function, e.what());
    } catch (...) {
      OSTREL_ERROR(call.target, "{}: internal error", call.function);
    }
  } catch (...) {
    // Logging itself failed (out of memory): the failure value still goes back.
  }
}

} // namespace ostrel_capi
