/*
 * Checks that an Error's kind is set where it is made and survives added context. os_error gives
 * Io, fail without a kind gives Runtime, and failf with a kind or a duplicate key in parse_json
 * gives InvalidInput. propagate wraps both a failed Result and a failed Status without changing
 * the kind.
 */
#include "ostrel_support/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "ostrel_support/json_config.hpp"
#include "ostrel_support/os_error.hpp"

namespace {

using ostrel_support::Error;
using ostrel_support::ErrorKind;
using ostrel_support::Result;
using ostrel_support::Status;

// The expected text in the test relies on ENOENT being number 2 with the message "No such file or
// directory".
Result<int> open_thing() { return std::unexpected(ostrel_support::os_error(ENOENT)); }

Result<int> start_thing() {
  auto opened = open_thing();
  // propagate turns the failed Result into one for the caller, with "starting the thing" as the
  // new outermost message.
  if (!opened) return ostrel_support::propagate(opened, "starting the thing");
  return *opened;
}

TEST(Error, ContextKeepsTheKindOfTheCause) {
  const auto started = start_thing();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::Io);
  EXPECT_EQ(started.error().outermost(), "starting the thing");
  EXPECT_EQ(started.error().chain(), "starting the thing: No such file or directory (os error 2)");
  // A further context() on a copied error keeps the Io kind too.
  const Error outer = started.error().context("outer");
  EXPECT_EQ(outer.kind(), ErrorKind::Io);
}

TEST(Error, KindsComeFromWhereTheErrorIsMade) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  // clang-format off
  const Case cases[] = {
      {.error = ostrel_support::fail("plain").error(),                                   .kind = ErrorKind::Runtime},
      {.error = ostrel_support::failf(ErrorKind::InvalidInput, "bad {}", 3).error(),     .kind = ErrorKind::InvalidInput},
      {.error = ostrel_support::os_error(EACCES),                                        .kind = ErrorKind::Io},
  };
  // clang-format on
  for (const auto &c : cases) EXPECT_EQ(c.error.kind(), c.kind) << c.error.chain();
  // Duplicate keys are rejected while parsing, before any record reader runs.
  const auto bad_json = ostrel_support::parse_json("{\"a\": 1, \"a\": 2}");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(ostrel_support::failf(ErrorKind::InvalidInput, "bad {}", 3).error().outermost(), "bad 3");
}

TEST(Error, PropagatingAStatusWorksToo) {
  Status failed = ostrel_support::fail(ErrorKind::InvalidInput, "inner");
  const auto up = ostrel_support::propagate(failed, "outer");
  EXPECT_EQ(up.error().chain(), "outer: inner");
  EXPECT_EQ(up.error().kind(), ErrorKind::InvalidInput);
}

} // namespace
