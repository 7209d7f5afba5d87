#pragma once
// Reading configuration records from JSON, with one set of rules for every
// record of the library:
//
//  - every member is optional and keeps the record's default when missing,
//    so a whole missing sub-record is the default sub-record;
//  - an optional member (std::optional) also accepts null, meaning unset;
//  - an unknown key is an error that lists the keys the record knows;
//  - a key given twice in one object is an error (nlohmann's own parser
//    silently keeps the last one, so parse_json() builds the document itself);
//  - a record may also be written as an array of its members in declaration
//    order, trailing members left out taking their defaults;
//  - a value of the wrong JSON type, or a number that does not fit the
//    member's integer type, is an error naming what was expected.
//
// A record opts in with a table of field descriptors and two free functions
// in its own namespace, found by argument-dependent lookup:
//
//   // header
//   ostrel_support::Status read_json(const ostrel_support::Json &value, MyConfig &out,
//                                    std::string_view path);
//   std::string debug_text(const MyConfig &config);   // "MyConfig { a: 1.0, b: None }"
//
//   // source
//   constexpr ostrel_support::JsonField<MyConfig> kFields[] = {
//       ostrel_support::json_field<&MyConfig::a>("a"),
//       ostrel_support::json_field<&MyConfig::b>("b"),
//   };
//   Status read_json(const Json &v, MyConfig &out, std::string_view path) {
//     return ostrel_support::read_json_record(v, out, "MyConfig", kFields, path);
//   }
//   std::string debug_text(const MyConfig &c) {
//     return ostrel_support::debug_record(c, "MyConfig", kFields);
//   }
//
// Messages carry the dotted path of the offending value ("dsp.peak_combine:
// unknown field `x`, expected one of ..."); syntax errors carry nlohmann's
// line and column.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ostrel_support/display.hpp"
#include "ostrel_support/error.hpp"

namespace ostrel_support {

// Objects keep their keys in document order, so the first offending key of
// a document is the one reported.
using Json = nlohmann::ordered_json;

// Parses exactly one JSON document. Fails on a syntax error (message with
// line and column), on text after the value, on a number too large for a
// double, and on a key repeated within one object ("duplicate field `k`").
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// "a.b" for a member b of a value at path a; the root has the empty path.
[[nodiscard]] std::string json_child_path(std::string_view path, std::string_view name);
// The path followed by ": " and the message, or the message alone at the root.
[[nodiscard]] Error json_error(std::string_view path, std::string_view message);
// How a value is named in a type error: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string json_value_description(const Json &value);
// "invalid type: <description>, expected <expected>" at the value's path.
[[nodiscard]] Error json_type_error(const Json &value, std::string_view expected, std::string_view path);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "no fields" when empty.
[[nodiscard]] std::string json_one_of(std::span<const std::string_view> names);

template <class R>
struct JsonField {
  std::string_view name;
  Status (*read)(const Json &value, R &record, std::string_view path);
  std::string (*debug)(const R &record);
};

template <class T>
Status read_json_value(const Json &value, T &out, std::string_view path);
template <class T>
std::string debug_value(const T &value);

namespace detail {

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Record = C;
  using Value = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
consteval std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
  case 1: return s ? "i8" : "u8";
  case 2: return s ? "i16" : "u16";
  case 4: return s ? "i32" : "u32";
  default: return s ? "i64" : "u64";
  }
}

template <class T>
Status read_integer(const Json &value, T &out, std::string_view path) {
  constexpr std::string_view expected = integer_name<T>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(
          json_error(path, fmt::format("invalid value: integer `{}`, expected {}", u, expected)));
    }
    out = static_cast<T>(u);
    return {};
  }
  if (value.is_number_integer()) {
    // nlohmann stores only negative integers as signed.
    const auto i = value.get<std::int64_t>();
    if (std::is_unsigned_v<T> || i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return std::unexpected(
          json_error(path, fmt::format("invalid value: integer `{}`, expected {}", i, expected)));
    }
    out = static_cast<T>(i);
    return {};
  }
  return std::unexpected(json_type_error(value, expected, path));
}

} // namespace detail

// A descriptor for the data member `Member`, read and printed by the generic
// value rules below (bool, integers, floats, strings, optionals, and records
// or enumerations that provide their own read_json/debug_text).
template <auto Member>
requires std::is_member_object_pointer_v<decltype(Member)>
constexpr JsonField<typename detail::MemberPointer<decltype(Member)>::Record>
json_field(std::string_view name) {
  using R = typename detail::MemberPointer<decltype(Member)>::Record;
  return JsonField<R>{
      name,
      [](const Json &value, R &record, std::string_view path) {
        return read_json_value(value, record.*Member, path);
      },
      [](const R &record) { return debug_value(record.*Member); },
  };
}

// Reads one record through its field table into `out`. On failure `out` is
// left exactly as it was.
template <class R>
Status read_json_record(const Json &value, R &out, std::string_view type_name,
                        std::type_identity_t<std::span<const JsonField<R>>> fields, std::string_view path) {
  R record = out;
  if (value.is_object()) {
    for (const auto &[key, member] : value.items()) {
      const JsonField<R> *field = nullptr;
      for (const auto &f : fields)
        if (f.name == key) field = &f;
      if (field == nullptr) {
        std::vector<std::string_view> expected;
        expected.reserve(fields.size());
        for (const auto &f : fields) expected.push_back(f.name);
        return std::unexpected(
            json_error(path, fmt::format("unknown field `{}`, expected {}", key, json_one_of(expected))));
      }
      if (auto ok = field->read(member, record, json_child_path(path, field->name)); !ok) return ok;
    }
  } else if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected(
          json_error(path, fmt::format("invalid length {}, expected struct {} with at most {} elements",
                                       value.size(), type_name, fields.size())));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = fields[i].read(value[i], record, json_child_path(path, fields[i].name)); !ok) return ok;
    }
  } else {
    return std::unexpected(json_type_error(value, fmt::format("struct {}", type_name), path));
  }
  out = std::move(record);
  return {};
}

// "Type { a: 1.0, b: None, c: Nested { ... } }" from the same table.
template <class R>
std::string debug_record(const R &record, std::string_view type_name,
                         std::type_identity_t<std::span<const JsonField<R>>> fields) {
  std::string out(type_name);
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += ", ";
    out += fields[i].name;
    out += ": ";
    out += fields[i].debug(record);
  }
  out += " }";
  return out;
}

// An enumeration written as one of a fixed set of texts.
template <class E>
Status read_json_variant(const Json &value, E &out,
                         std::type_identity_t<std::span<const std::pair<std::string_view, E>>> variants,
                         std::string_view path) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto &[text, e] : variants) names.push_back(text);
  if (!value.is_string()) return std::unexpected(json_type_error(value, json_one_of(names), path));
  const auto &text = value.get_ref<const std::string &>();
  for (const auto &[name, e] : variants) {
    if (name == text) {
      out = e;
      return {};
    }
  }
  return std::unexpected(
      json_error(path, fmt::format("unknown variant `{}`, expected {}", text, json_one_of(names))));
}

template <class T>
Status read_json_value(const Json &value, T &out, std::string_view path) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected(json_type_error(value, "a boolean", path));
    out = value.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer(value, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr std::string_view expected = sizeof(T) == 4 ? "f32" : "f64";
    if (value.is_number_unsigned()) {
      out = static_cast<T>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      out = static_cast<T>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      // Out-of-range doubles become infinities (IEEE conversion); validation
      // decides what a record accepts.
      out = static_cast<T>(value.get<double>());
    } else {
      return std::unexpected(json_type_error(value, expected, path));
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::unexpected(json_type_error(value, "a string", path));
    out = value.get<std::string>();
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (auto ok = read_json_value(value, inner, path); !ok) return ok;
    out = std::move(inner);
    return {};
  } else {
    return read_json(value, out, path); // the record's or enumeration's own reader
  }
}

template <class T>
std::string debug_value(const T &value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return debug_float(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return quoted(std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? "Some(" + debug_value(*value) + ")" : std::string("None");
  } else {
    return debug_text(value); // the record's or enumeration's own form
  }
}

// Reads a whole value of type T, starting from T's defaults.
template <class T>
Result<T> from_json(const Json &value) {
  T out{};
  if (auto ok = read_json_value(value, out, ""); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// parse_json() followed by from_json().
template <class T>
Result<T> from_json_text(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return from_json<T>(*document);
}

} // namespace ostrel_support
