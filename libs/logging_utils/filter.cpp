/*
 * Parses a directive text into a LogFilter and answers per-record checks. parse passes each
 * directive to insert, which keeps one directive per target and keeps the list sorted shortest
 * target first. enabled can therefore walk the list backwards and stop at the first match, which
 * is the longest. The constructor adds the empty default target and insert only updates or adds,
 * so the default is always present and matches every target.
 */
#include "logging_utils/filter.hpp"

#include <algorithm>

namespace logging_utils {
namespace {

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void report(std::vector<std::string> *problems, std::string problem) {
  if (problems != nullptr) problems->push_back(std::move(problem));
}

} // namespace

LogFilter::LogFilter() { directives_.push_back({"", Level::Info}); }

// A repeated target overwrites the earlier level: "info,warn" leaves the default at Warn, and
// "x=debug,x=error" leaves x at Error.
void LogFilter::insert(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive &d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    same->level = directive.level;
    return;
  }
  directives_.push_back(std::move(directive));
  // The stable sort keeps the empty default at the front and keeps directives of equal length in
  // insertion order.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive &a, const Directive &b) { return a.target.size() < b.target.size(); });
}

LogFilter LogFilter::parse(std::string_view spec, std::vector<std::string> *problems) {
  LogFilter filter;
  std::string_view mods = spec;
  std::optional<std::string_view> pattern;
  // Everything after the first '/' is the message regex. A second '/' rejects the whole spec, and
  // parse returns the plain Info default.
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    mods = spec.substr(0, slash);
    pattern = spec.substr(slash + 1);
    if (pattern->find('/') != std::string_view::npos) {
      report(problems, "invalid logging spec '" + std::string(spec) + "' (too many '/'s)");
      return filter;
    }
  }

  std::size_t start = 0;
  // Using `<=` lets the piece after the last comma be read; the empty pieces from ",," or a
  // trailing comma are skipped.
  while (start <= mods.size()) {
    std::size_t comma = mods.find(',', start);
    if (comma == std::string_view::npos) comma = mods.size();
    const std::string_view piece = trim(mods.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;

    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that parses as a level sets the default. Any other bare word enables that
      // target up to Trace, so "debug" changes the default while "kestin_sim" turns on everything
      // from that target.
      if (auto level = parse_level(piece)) {
        filter.insert({"", *level});
      } else {
        filter.insert({std::string(piece), Level::Trace});
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    const std::string_view level_text = trim(piece.substr(eq + 1));
    const auto level = parse_level(level_text);
    // "x=", "=info", "x=info=y" and "x=loud" are each reported and skipped, and the rest of the
    // spec still applies.
    if (target.empty() || level_text.find('=') != std::string_view::npos || !level) {
      report(problems, "invalid logging spec '" + std::string(piece) + "'");
      continue;
    }
    filter.insert({std::string(target), *level});
  }

  // An empty pattern after '/' sets no message filter, and an invalid regex is reported and also
  // leaves none.
  if (pattern && !pattern->empty()) {
    try {
      filter.message_filter_ = std::make_shared<const std::regex>(std::string(*pattern));
    } catch (const std::regex_error &e) {
      report(problems, "invalid regex filter '" + std::string(*pattern) + "' (" + e.what() + ")");
    }
  }
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // Longest matching target text wins: directives are sorted by length.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // The match is a prefix on the raw text, so "kestin" also matches "kestin_client::x". With the
    // directives "" at Info and "kestin_client" at Trace, a Debug record from "kestin_client::x"
    // meets the longer directive first and passes.
    if (target.starts_with(it->target)) return level != Level::Off && level <= it->level;
  }
  return false;
}

bool LogFilter::matches(std::string_view message) const {
  if (!message_filter_) return true;
  return std::regex_search(message.begin(), message.end(), *message_filter_);
}

Level LogFilter::max_level() const {
  Level most = Level::Off;
  // Off is zero, so the maximum is the most verbose level present.
  for (const auto &d : directives_) most = std::max(most, d.level);
  return most;
}

} // namespace logging_utils
