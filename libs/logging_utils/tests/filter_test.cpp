/*
 * Checks how LogFilter turns a comma-separated spec into per-target levels, an optional message
 * pattern and a list of problems. Each case parses its spec with LogFilter::parse and then asks
 * enabled() or matches(). No state is shared between cases, so each spec is parsed fresh and the
 * order of cases does not matter.
 */
#include "logging_utils/filter.hpp"

#include <gtest/gtest.h>

namespace logging_utils {
namespace {

// One row: the spec to parse, the target and level to ask about, and whether enabled() is expected
// to say yes.
struct FilterCase {
  const char *spec;
  const char *target;
  Level level;
  bool enabled;
};

TEST(LogFilter, DirectivesSelectLevelsByTargetPrefix) {
  // Rows are grouped by rule. When a bare level comes with a target directive, the bare level
  // becomes the fallback for targets the directive does not prefix. So Info is off for an
  // unrelated target while Warn still passes.
  const FilterCase cases[] = {
      // Default: info for everything.
      {"", "kestin_client::kestin_client", Level::Info, true},
      {"", "kestin_client::kestin_client", Level::Debug, false},
      {"", "udp_base::udp_receiver", Level::Error, true},
      // A bare level replaces the default; case does not matter.
      {"DeBuG", "any::thing", Level::Debug, true},
      {"debug", "any::thing", Level::Trace, false},
      {"off", "any::thing", Level::Error, false},
      {"error", "any::thing", Level::Warn, false},
      // target=level applies to every target beginning with the text.
      {"kestin_client=debug", "kestin_client::kestin_client", Level::Debug, true},
      {"kestin_client=debug", "kestin_client::cbind::client_cpp", Level::Debug, true},
      {"kestin_client=debug", "kestin_pipeline::peak_sequencer", Level::Debug, false},
      {"kestin_client=debug", "kestin_pipeline::peak_sequencer", Level::Info, true},
      {"warn,kestin_client=trace", "kestin_client::comms_monitor", Level::Trace, true},
      {"warn,kestin_client=trace", "udp_base::udp_receiver", Level::Info, false},
      {"warn,kestin_client=trace", "udp_base::udp_receiver", Level::Warn, true},
      // The longest matching target wins, whatever the order given.
      {"kestin_pipeline::peak_sequencer=trace,kestin_pipeline=error", "kestin_pipeline::peak_sequencer",
       Level::Trace, true},
      {"kestin_pipeline::peak_sequencer=trace,kestin_pipeline=error", "kestin_pipeline::peak_combiner",
       Level::Warn, false},
      {"kestin_pipeline=off", "kestin_pipeline::peak_combiner", Level::Error, false},
      // A later directive for the same target replaces the earlier one.
      {"a=trace,a=error", "a::b", Level::Warn, false},
      // A bare target enables all of its levels.
      {"kestin_sdl", "kestin_sdl::sdl_manager", Level::Trace, true},
      // Spaces around directives are ignored; empty pieces are skipped.
      {" warn , ,kestin_sdl = debug ", "kestin_sdl::sdl_manager", Level::Debug, true},
      // Invalid pieces are skipped, the rest still apply.
      {"x=loud,warn", "x::y", Level::Info, false},
      {"x=loud,warn", "x::y", Level::Warn, true},
  };
  for (const auto &c : cases) {
    // Parsing never fails as a whole: invalid pieces are dropped, so every spec here still yields
    // a usable filter.
    const LogFilter f = LogFilter::parse(c.spec);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' target " << c.target << " level " << level_name(c.level);
  }
}

TEST(LogFilter, ReportsEachUnparsableDirective) {
  struct Case {
    const char *spec;
    std::vector<std::string> problems;
  };
  // Problems come back in spec order, one per bad piece. A spec without bad pieces leaves the
  // vector empty, and valid pieces next to bad ones add nothing.
  const Case cases[] = {
      {"info,kestin_client=debug", {}},
      {"x=loud", {"invalid logging spec 'x=loud'"}},
      {"a=b=c,=debug,ok=warn", {"invalid logging spec 'a=b=c'", "invalid logging spec '=debug'"}},
      {"warn/a/b", {"invalid logging spec 'warn/a/b' (too many '/'s)"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> problems;
    (void)LogFilter::parse(c.spec, &problems);
    EXPECT_EQ(problems, c.problems) << c.spec;
  }
  std::vector<std::string> problems;
  (void)LogFilter::parse("info/([", &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("invalid regex filter '(['")) << problems[0];
}

// max_level is the most verbose level over all directives, the default included. In
// "error,a=warn", Warn beats Error, and a default filter reports Info.
TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter().max_level(), Level::Info);
  EXPECT_EQ(LogFilter::parse("off").max_level(), Level::Off);
  EXPECT_EQ(LogFilter::parse("warn,kestin_client=trace").max_level(), Level::Trace);
  EXPECT_EQ(LogFilter::parse("error,a=warn").max_level(), Level::Warn);
}

TEST(LogFilter, PatternKeepsOnlyMatchingMessages) {
  // Text after '/' is a regular expression on the message. It does not change which levels are
  // enabled, and a filter without one matches any message.
  const LogFilter f = LogFilter::parse("debug/frame [0-9]+ done");
  EXPECT_TRUE(f.matches("frame 12 done"));
  EXPECT_FALSE(f.matches("frame x done"));
  EXPECT_TRUE(f.enabled(Level::Debug, "t"));
  EXPECT_TRUE(LogFilter().matches("anything"));
}

} // namespace
} // namespace logging_utils
