#pragma once
// The one way a C export runs its body.
//
// Nothing may unwind into a C caller, a null handle or argument is answered
// with the function's failure value and one error line, and a handle shared
// between threads is used by one of them at a time. Every export is then a
// few lines:
//
//   extern "C" int64_t ostrel_recorder_split_count(OstrelRecorder *const *handle) {
//     return ostrel_capi::with_handle(kCall(__func__), handle, int64_t{-1},
//                                     [](OstrelRecorder &r) { return int64_t(r.inner.split_count()); });
//   }
//
// The error line goes to the log target of the export's own module
// ("ostrel_recorder::cbind") and starts with the C function's name.

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel_support/error.hpp"

namespace ostrel_capi {

// Who is answering: the export's log target, the C function's name, and what
// its handle is called in the null-handle line ("recorder handle").
struct Call {
  std::string_view target;
  std::string_view function;
  std::string_view handle = "handle";
};

// "<function>: <what> is null"
void log_null(const Call &call, std::string_view what);
// "<function>: <message>"
void log_failure(const Call &call, std::string_view message);
// "<function>: <the whole chain of the error>"
void log_error(const Call &call, const ostrel_support::Error &error);
// "<function>: internal error: <what the exception said>"; for the exception
// being handled.
void log_exception(const Call &call) noexcept;

// Runs `body`; anything it throws is logged and answered with `failure`.
template <class R, class F>
R guarded(const Call &call, R failure, F &&body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    log_exception(call);
    return failure;
  }
}

// True when `pointer` is set; otherwise logs "<what> is null".
template <class P>
bool present(const Call &call, const P *pointer, std::string_view what) {
  if (pointer != nullptr) return true;
  log_null(call, what);
  return false;
}

// The text of a NUL-terminated UTF-8 argument; a null pointer or text that
// is not UTF-8 gives nothing and logs "<what> is null or not valid UTF-8".
std::optional<std::string> text_argument(const Call &call, const char *text, std::string_view what);

namespace detail {

template <class T>
concept HasMutex = requires(T &t) {
  t.mutex.lock();
  t.mutex.unlock();
};

// Handles come as the object's address or as the address of the caller's
// variable that holds it (with or without const); both may be null.
template <class H>
auto *object_of(H handle) {
  if constexpr (std::is_pointer_v<std::remove_pointer_t<H>>) {
    return handle == nullptr ? nullptr : *handle;
  } else {
    return handle;
  }
}
template <class H>
using ObjectOf = std::remove_pointer_t<decltype(object_of(std::declval<H>()))>;

} // namespace detail

// guarded() around `body(object)`, after checking the handle for null; the
// object's `mutex` member, when it has one, is held while `body` runs. A null
// handle answers `on_null` (which some functions tell apart from other
// failures), anything thrown answers `failure`.
template <class R, class H, class F>
R with_handle(const Call &call, H handle, R on_null, R failure, F &&body) noexcept {
  return guarded(call, failure, [&]() -> R {
    auto *object = detail::object_of(handle);
    if (object == nullptr) {
      log_null(call, call.handle);
      return on_null;
    }
    if constexpr (detail::HasMutex<detail::ObjectOf<H>>) {
      std::lock_guard lock(object->mutex);
      return std::forward<F>(body)(*object);
    } else {
      return std::forward<F>(body)(*object);
    }
  });
}

template <class R, class H, class F>
R with_handle(const Call &call, H handle, R failure, F &&body) noexcept {
  return with_handle(call, handle, failure, failure, std::forward<F>(body));
}

} // namespace ostrel_capi
