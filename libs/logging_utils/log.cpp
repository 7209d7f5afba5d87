/*
 * Holds the facade's two globals, the installed logger and the maximum level, and converts between
 * levels and their names. set_logger installs at most one logger with a compare-and-swap. dispatch
 * loads the pointer with acquire ordering, so a thread that sees it also sees the logger fully
 * constructed.
 */
#include "logging_utils/log.hpp"

#include <array>
#include <cctype>

namespace logging_utils {
namespace detail {
// Starts at Off, so level_enabled rejects every real level and the macros skip formatting until
// set_max_level raises it.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
} // namespace detail

namespace {
// Set once, never freed: records may be logged from any thread until exit.
std::atomic<Logger *> g_logger{nullptr};

// Indexed by the Level value, which runs from 0 to 5 in this order.
constexpr std::array<std::string_view, 6> kNames = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
} // namespace

std::string_view level_name(Level level) {
  const auto index = static_cast<std::size_t>(level);
  return index < kNames.size() ? kNames[index] : "?";
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view name = kNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(text[k])) == name[k];
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

bool set_logger(std::unique_ptr<Logger> logger) {
  if (!logger) return false;
  Logger *expected = nullptr;
  // On failure the unique_ptr still owns the rejected logger and deletes it on return. On success
  // ownership is released, so the installed logger is never freed.
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
  (void)logger.release();
  return true;
}

bool logger_installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  Logger *logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->log(Record{level, target, message});
}

} // namespace logging_utils
