#pragma once
// The logging facade every library writes through.
//
// A record has a level, a target (the module path of the code that logs it,
// "library::module") and a message. Until a logger is installed records are
// discarded, and the message is not even formatted: the macros check the
// facade's maximum level before touching their arguments.
//
//   constexpr std::string_view kLog = "udp_base::udp_receiver";
//   OSTREL_INFO(kLog, "Binding to {}", addr);

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace logging_utils {

// Ordered from quiet to verbose; `Off` is only meaningful as a filter level.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::string_view level_name(Level level); // "ERROR", "WARN", ...
// Case-insensitive "off", "error", "warn", "info", "debug", "trace".
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
public:
  virtual ~Logger() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record &record) = 0;
};

// Installs the process-wide logger. Exactly one installation ever succeeds;
// later calls return false and leave the installed logger in place. The
// logger lives until the process ends.
bool set_logger(std::unique_ptr<Logger> logger);
[[nodiscard]] bool logger_installed();

// Records more verbose than this are dropped before formatting.
void set_max_level(Level level);
[[nodiscard]] inline Level max_level();

// Hands a formatted record to the installed logger, if it wants it.
void dispatch(Level level, std::string_view target, std::string_view message);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

inline Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

[[nodiscard]] inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
  if (!level_enabled(level)) return;
  dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace logging_utils

#define OSTREL_LOG(level, target, ...)                                                                       \
  do {                                                                                                       \
    if (::logging_utils::level_enabled(level))                                                               \
      ::logging_utils::dispatch(level, target, ::fmt::format(__VA_ARGS__));                                  \
  } while (false)

#define OSTREL_ERROR(target, ...) OSTREL_LOG(::logging_utils::Level::Error, target, __VA_ARGS__)
#define OSTREL_WARN(target, ...) OSTREL_LOG(::logging_utils::Level::Warn, target, __VA_ARGS__)
#define OSTREL_INFO(target, ...) OSTREL_LOG(::logging_utils::Level::Info, target, __VA_ARGS__)
#define OSTREL_DEBUG(target, ...) OSTREL_LOG(::logging_utils::Level::Debug, target, __VA_ARGS__)
#define OSTREL_TRACE(target, ...) OSTREL_LOG(::logging_utils::Level::Trace, target, __VA_ARGS__)
