/*
 * Tests the text formatting helpers: display and debug_float for floats and doubles, quoted
 * escaping, debug_optional, the Error context chain with its two fmt forms, and the bounds kept by
 * copy_c_text. Table cases check both float forms in one pass, labelling failures with the
 * expected display text.
 */
#include "ostrel_support/display.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "ostrel_support/c_text.hpp"
#include "ostrel_support/error.hpp"

namespace ostrel_support {
namespace {

// The expected plain decimal form and the expected debug form, which marks integral values with
// ".0" and may use an exponent.
struct FloatCase {
  float value;
  const char *display;
  const char *debug;
};

// display never uses an exponent, so 1e20f spells out twenty-one digits, while debug_float
// switches to an exponent for very small and very large magnitudes. 123456789.0f is not exactly
// representable, and its shortest round-trip text is 123456790. The sign of -0 is kept in both
// forms.
TEST(Display, FloatsAreShortestRoundTripWithoutExponent) {
  const float inf = std::numeric_limits<float>::infinity();
  const FloatCase cases[] = {
      {0.0f, "0", "0.0"},
      {-0.0f, "-0", "-0.0"},
      {1.0f, "1", "1.0"},
      {120.0f, "120", "120.0"},
      {0.5f, "0.5", "0.5"},
      {0.1f, "0.1", "0.1"},
      {60.01f, "60.01", "60.01"},
      {-60.0f, "-60", "-60.0"},
      {1.5e-5f, "0.000015", "1.5e-5"},
      {1e-7f, "0.0000001", "1e-7"},
      {1e20f, "100000000000000000000", "1e20"},
      {123456789.0f, "123456790", "123456790.0"},
      {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
      {1.0e-45f, "0.000000000000000000000000000000000000000000001", "1e-45"},
      {std::nanf(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(display(c.value), c.display) << c.display;
    EXPECT_EQ(debug_float(c.value), c.debug) << c.display;
  }
}

TEST(Display, DoublesUseTheirOwnPrecision) {
  // 0.1f widened to double is not 0.1: the double form shows every digit.
  EXPECT_EQ(display(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(display(0.1), "0.1");
  // Even 1e21 stays in plain decimal form.
  EXPECT_EQ(display(1e21), "1000000000000000000000");
  EXPECT_EQ(display(-2.5e-3), "-0.0025");
}

TEST(Display, QuotedEscapesLikeADebugString) {
  EXPECT_EQ(quoted(std::string_view("/tmp/rec.ostl")), "\"/tmp/rec.ostl\"");
  EXPECT_EQ(quoted(std::string_view("a \"b\"\\c")), "\"a \\\"b\\\"\\\\c\"");
  EXPECT_EQ(quoted(std::string_view("tab\there\nnl\r")), "\"tab\\there\\nnl\\r\"");
  EXPECT_EQ(quoted(std::string_view("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted(std::string_view("z\0z", 3)), "\"z\\0z\"");
  // The path overload leaves non-ASCII text unescaped.
  EXPECT_EQ(quoted(std::filesystem::path("dir/ä.ostl")), "\"dir/ä.ostl\"");
}

TEST(Display, OptionalsPrintSomeOrNone) {
  EXPECT_EQ(debug_optional(std::optional<int>{}), "None");
  EXPECT_EQ(debug_optional(std::optional<unsigned>{1234}), "Some(1234)");
  EXPECT_EQ(debug_optional(std::optional<float>{2.0f}), "Some(2.0)");
  EXPECT_EQ(debug_optional(std::optional<std::string>{"x"}), "Some(\"x\")");
}

// Each context() wraps outward, so the last one added is outermost. Plain formatting shows only
// that message, while the "#" flag shows the whole chain joined by ": ".
TEST(Error, ChainRunsOutermostFirst) {
  Error e =
      Error("No such file or directory (os error 2)").context("cannot open \"a.ostl\"").context("playback");
  EXPECT_EQ(e.outermost(), "playback");
  EXPECT_EQ(e.root_cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.chain(), "playback: cannot open \"a.ostl\": No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{}", e), "playback");
  EXPECT_EQ(fmt::format("{:#}", e), e.chain());
  EXPECT_EQ(e.messages().size(), 3u);

  Result<int> r = failf("bad value {}", 7);
  ASSERT_FALSE(r);
  // with_context adds a context only to a failed Result, and a value passes through unchanged, as
  // the next lines check.
  r = with_context(std::move(r), "reading config");
  EXPECT_EQ(r.error().chain(), "reading config: bad value 7");
  Result<int> ok = 5;
  EXPECT_EQ(with_context(std::move(ok), "unused").value(), 5);
}

TEST(CText, CopiesBoundedAndReportsFullLength) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // The return value is always the full source length. An 8-byte buffer receives 7 characters plus
  // the terminator.
  EXPECT_EQ(copy_c_text("abcdefghij", buf, sizeof buf), 10u);
  EXPECT_STREQ(buf, "abcdefg");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(copy_c_text("", buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], '\0');
  // Only the terminator is written for an empty source, so the next byte keeps its 'x'.
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(copy_c_text("abc", buf, 0), 3u);
  // With size 0 nothing is written, so buf[0] still holds the terminator from the previous call.
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(copy_c_text("abc", nullptr, 99), 3u);
}

} // namespace
} // namespace ostrel_support
