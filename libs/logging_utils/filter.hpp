#pragma once
// Level-and-target filtering of log records, configured by a directive text:
//
//   "warn,kestin_client=trace,kestin_pipeline::peak_sequencer=debug/frame \d+"
//
// Comma-separated directives, each a level (the default for every target), a
// `target=level` pair (for every target that begins with `target`), or a bare
// target (all levels of it). Where several directives match a target, the
// longest target text wins. An optional "/regex" after the list keeps only
// messages that match. Unparsable pieces are reported and skipped.

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "logging_utils/log.hpp"

namespace logging_utils {

struct Directive {
  std::string target; // empty: the default for every target
  Level level;
  friend bool operator==(const Directive &, const Directive &) = default;
};

class LogFilter {
public:
  // Info for every target.
  LogFilter();

  // The default filter with `spec` merged in. Each problem found is appended
  // to `problems` (for example "invalid logging spec 'x=loud'").
  static LogFilter parse(std::string_view spec, std::vector<std::string> *problems = nullptr);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  [[nodiscard]] bool matches(std::string_view message) const;
  // The most verbose level any directive lets through.
  [[nodiscard]] Level max_level() const;
  // Sorted by target length, the default first.
  [[nodiscard]] const std::vector<Directive> &directives() const { return directives_; }

private:
  void insert(Directive directive);

  std::vector<Directive> directives_;
  std::shared_ptr<const std::regex> message_filter_;
};

} // namespace logging_utils
