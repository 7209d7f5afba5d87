/*
 * Exercises the JSON configuration reader on a fixture record Outer, which nests a record Inner
 * and an enumeration Transport. Each is wired through a field table plus read_json and debug_text
 * overloads in the fixture namespace, where argument-dependent lookup finds them. The tests cover
 * members kept at their defaults, null unsetting optionals, number conversion, the array form,
 * rejected inputs with their exact messages, syntax, trailing-text and overflow errors, duplicate
 * keys at depth, and the debug text.
 */
#include "ostrel_support/json_config.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace json_config_fixture {

using ostrel_support::Json;
using ostrel_support::Status;

enum class Transport : std::uint8_t { Unicast, Multicast };

// Matching is exact, so "Multicast" with a capital letter is rejected as an unknown variant.
Status read_json(const Json &value, Transport &out, std::string_view path) {
  static constexpr std::pair<std::string_view, Transport> kVariants[] = {{"unicast", Transport::Unicast},
                                                                         {"multicast", Transport::Multicast}};
  return ostrel_support::read_json_variant(value, out, kVariants, path);
}
std::string debug_text(Transport t) { return t == Transport::Unicast ? "Unicast" : "Multicast"; }

struct Inner {
  bool enabled = true;
  std::optional<float> limit = 5.0f; // set by default, so null visibly unsets it
};

struct Outer {
  float gain = 1.5f;
  std::uint8_t retries = 3;
  std::optional<float> bandwidth;
  std::string name = "sensor";
  Inner inner;
  Transport transport = Transport::Unicast;
};

// Table order fixes the array form: [true, 2.0] would set enabled, then limit.
constexpr ostrel_support::JsonField<Inner> kInnerFields[] = {
    ostrel_support::json_field<&Inner::enabled>("enabled"),
    ostrel_support::json_field<&Inner::limit>("limit"),
};
constexpr ostrel_support::JsonField<Outer> kOuterFields[] = {
    ostrel_support::json_field<&Outer::gain>("gain"),
    ostrel_support::json_field<&Outer::retries>("retries"),
    ostrel_support::json_field<&Outer::bandwidth>("bandwidth"),
    ostrel_support::json_field<&Outer::name>("name"),
    ostrel_support::json_field<&Outer::inner>("inner"),
    ostrel_support::json_field<&Outer::transport>("transport"),
};

Status read_json(const Json &value, Inner &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "Inner", kInnerFields, path);
}
Status read_json(const Json &value, Outer &out, std::string_view path) {
  return ostrel_support::read_json_record(value, out, "Outer", kOuterFields, path);
}
std::string debug_text(const Inner &v) { return ostrel_support::debug_record(v, "Inner", kInnerFields); }
std::string debug_text(const Outer &v) { return ostrel_support::debug_record(v, "Outer", kOuterFields); }

} // namespace json_config_fixture

namespace ostrel_support {
namespace {

using json_config_fixture::Outer;
using json_config_fixture::Transport;

// "[]" is the array form with every member left out, so it also yields all defaults. Whitespace
// around the value is accepted.
TEST(JsonConfig, MissingMembersKeepTheirDefaultsAtEveryLevel) {
  for (const char *text : {"{}", "[]", "{\"inner\": {}}", "  {}  \n"}) {
    auto config = from_json_text<Outer>(text);
    ASSERT_TRUE(config) << text << ": " << config.error().outermost();
    EXPECT_EQ(config->gain, 1.5f);
    EXPECT_EQ(config->retries, 3);
    EXPECT_FALSE(config->bandwidth);
    EXPECT_EQ(config->name, "sensor");
    EXPECT_TRUE(config->inner.enabled);
    EXPECT_EQ(config->inner.limit, 5.0f);
    EXPECT_EQ(config->transport, Transport::Unicast);
  }

  // 255 is the largest u8 and is accepted. inner.limit keeps 5.0 because the nested record is read
  // starting from its current value.
  auto partial = from_json_text<Outer>(R"({"inner": {"enabled": false}, "retries": 255})");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->inner.enabled);
  EXPECT_EQ(partial->inner.limit, 5.0f);
  EXPECT_EQ(partial->retries, 255);
  EXPECT_EQ(partial->gain, 1.5f);
}

TEST(JsonConfig, NullUnsetsAnOptionalAndANumberSetsIt) {
  // 1e9 arrives as a double and rounds to the nearest float, which the test compares against 1e9f.
  auto config = from_json_text<Outer>(R"({"bandwidth": 1e9, "inner": {"limit": null}})");
  ASSERT_TRUE(config) << config.error().outermost();
  EXPECT_EQ(config->bandwidth, 1e9f);
  EXPECT_FALSE(config->inner.limit);

  auto unset = from_json_text<Outer>(R"({"bandwidth": null})");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->bandwidth);
}

TEST(JsonConfig, NumbersConvertToTheMemberType) {
  // An integer is a valid float; a double rounds to the nearest f32; a
  // double beyond f32 range becomes infinite and is left to validation.
  auto config = from_json_text<Outer>(R"({"gain": 2, "bandwidth": 0.1, "inner": {"limit": -1e39}})");
  ASSERT_TRUE(config) << config.error().outermost();
  EXPECT_EQ(config->gain, 2.0f);
  EXPECT_EQ(config->bandwidth, 0.1f);
  EXPECT_EQ(config->inner.limit, -std::numeric_limits<float>::infinity());
}

TEST(JsonConfig, ArrayFormFollowsDeclarationOrder) {
  // null fills bandwidth, and [false] is Inner in its own array form, setting only enabled.
  // Transport, the sixth member, is left out.
  auto config = from_json_text<Outer>(R"([2.5, 7, null, "x", [false]])");
  ASSERT_TRUE(config) << config.error().outermost();
  EXPECT_EQ(config->gain, 2.5f);
  EXPECT_EQ(config->retries, 7);
  EXPECT_FALSE(config->bandwidth);
  EXPECT_EQ(config->name, "x");
  EXPECT_FALSE(config->inner.enabled);
  EXPECT_EQ(config->inner.limit, 5.0f); // trailing member left out
  EXPECT_EQ(config->transport, Transport::Unicast);
}

struct BadCase {
  const char *text;
  const char *message;
};

// Paths are joined by json_child_path, so nested members read "inner.enabled". 256 exceeds the u8
// maximum of 255. -1 is stored as a signed integer, so any unsigned member rejects it. 1.5 is a
// type error rather than a range error. A non-string transport lists the variants as the expected
// value.
TEST(JsonConfig, RejectsWithAMessageNamingTheProblemAndItsPlace) {
  const BadCase cases[] = {
      {R"({"gian": 1})",
       "unknown field `gian`, expected one of `gain`, `retries`, `bandwidth`, `name`, `inner`, `transport`"},
      {R"({"inner": {"enabled": true, "limt": 1}})",
       "inner: unknown field `limt`, expected `enabled` or `limit`"},
      {R"({"gain": 1, "gain": 2})", "duplicate field `gain`"},
      {R"({"inner": {"limit": 1, "limit": null}})", "inner: duplicate field `limit`"},
      {R"({"gain": "1.0"})", "gain: invalid type: string \"1.0\", expected f32"},
      {R"({"gain": null})", "gain: invalid type: null, expected f32"},
      {R"({"inner": {"enabled": 1}})", "inner.enabled: invalid type: integer `1`, expected a boolean"},
      {R"({"retries": 256})", "retries: invalid value: integer `256`, expected u8"},
      {R"({"retries": -1})", "retries: invalid value: integer `-1`, expected u8"},
      {R"({"retries": 1.5})", "retries: invalid type: floating point `1.5`, expected u8"},
      {R"({"name": false})", "name: invalid type: boolean `false`, expected a string"},
      {R"({"inner": 3})", "inner: invalid type: integer `3`, expected struct Inner"},
      {R"({"inner": [true, 1, 2]})",
       "inner: invalid length 3, expected struct Inner with at most 2 elements"},
      {R"("config")", "invalid type: string \"config\", expected struct Outer"},
      {R"({"transport": "Multicast"})",
       "transport: unknown variant `Multicast`, expected `unicast` or `multicast`"},
      {R"({"transport": {}})", "transport: invalid type: map, expected `unicast` or `multicast`"},
  };
  for (const auto &c : cases) {
    auto config = from_json_text<Outer>(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().outermost(), c.message) << c.text;
  }
}

TEST(JsonConfig, SyntaxErrorsCarryLineAndColumnAndTrailingTextIsRejected) {
  auto broken = parse_json("{\n  \"gain\": ,\n}");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().outermost().find("line 2, column"), std::string::npos)
      << broken.error().outermost();
  EXPECT_EQ(broken.error().outermost().find("[json.exception"), std::string::npos);

  // Trailing text, empty input and a number beyond double range each fail at parse time.
  EXPECT_FALSE(parse_json("{} {}"));
  EXPECT_FALSE(parse_json(""));
  auto overflow = parse_json(R"({"gain": 1e400})");
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().outermost().find("number overflow"), std::string::npos);
}

TEST(JsonConfig, DuplicateKeysAreFoundAtAnyDepthWithTheirPath) {
  auto nested = parse_json(R"({"items": [{"a": 1}, {"a": 1, "b": {"c": 1, "c": 2}}]})");
  ASSERT_FALSE(nested);
  // The index 1 comes from the array's size when the second object was opened, and the leading dot
  // of "items" is dropped.
  EXPECT_EQ(nested.error().outermost(), "items[1].b: duplicate field `c`");

  // The same key in sibling objects is not a duplicate.
  auto siblings = parse_json(R"({"x": {"a": 1}, "y": {"a": 2}, "z": [{"a": 1}, {"a": 2}]})");
  ASSERT_TRUE(siblings) << siblings.error().outermost();
  // Each object checks only its own keys, so the same name in separate objects parses.
  EXPECT_EQ((*siblings)["z"][1]["a"], 2);
}

TEST(JsonConfig, DebugTextIsTheNestedStructuredForm) {
  Outer config;
  config.bandwidth = 1e9f;
  config.name = "a\"b";
  // Floats use the debug form with ".0" for integral values, and the string is quoted with its
  // inner quote escaped. Nested records print through their own debug_text.
  EXPECT_EQ(debug_text(config),
            "Outer { gain: 1.5, retries: 3, bandwidth: Some(1000000000.0), name: \"a\\\"b\", "
            "inner: Inner { enabled: true, limit: Some(5.0) }, transport: Unicast }");
}

} // namespace
} // namespace ostrel_support
