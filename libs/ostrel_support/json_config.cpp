/*
 * Parses JSON text into an ordered document through a SAX handler that builds the tree itself, so
 * a key repeated inside one object stops the parse with an error naming that object's dotted path.
 * The handler keeps a stack of open containers, each with the path segment it adds. Every value is
 * placed in one of three ways: as the root, appended to the array on top of the stack, or written
 * into the member slot reserved by the latest key event. parse_error passes nlohmann's message on
 * without its bracketed id. The free functions below build the paths, value descriptions and name
 * lists used in reader messages.
 */
#include "ostrel_support/json_config.hpp"

#include <vector>

namespace ostrel_support {
namespace {

// Builds the document from nlohmann's SAX events. The library's own DOM
// parser overwrites a repeated key with its last value; a configuration
// file that sets a member twice is almost always a mistake, so the second
// occurrence stops the parse instead.
class StrictDocumentBuilder final : public nlohmann::json_sax<Json> {
public:
  // Each scalar event stores its value wherever place() puts it and returns true so parsing goes
  // on; only key() and parse_error() stop the parse by returning false.
  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t &) override { return add(value); }
  bool string(string_t &value) override { return add(std::move(value)); }
  bool binary(binary_t &value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  // A false return makes sax_parse give up and report failure. For {"a": 1, "a": 2} the second "a"
  // is already a member of the root object, so the error is "duplicate field `a`" with an empty
  // path.
  bool key(string_t &name) override {
    Json &object = *stack_.back().value;
    if (object.contains(name)) {
      error_ = json_error(path_of_top(), fmt::format("duplicate field `{}`", name));
      return false;
    }
    pending_key_ = name;
    // Inserting the member now both reserves the slot that the following value event fills and
    // makes a later repeat of the name visible to contains(), even before the value arrives.
    slot_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
    // what() is "[json.exception.parse_error.101] parse error at line 1, ...";
    // the bracketed id means nothing to a reader of a configuration file.
    std::string_view text = ex.what();
    // find("] ") locates the end of the id, and remove_prefix(end + 2) drops it together with the
    // following space. Text without that shape is kept whole.
    if (!text.empty() && text.front() == '[') {
      if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    error_ = Error(ErrorKind::InvalidInput, std::string(text));
    return false;
  }

  // Moves root_ out, so it is meaningful once, after sax_parse returned true.
  [[nodiscard]] Json take_document() { return std::move(root_); }
  [[nodiscard]] Error take_error() {
    // The fallback covers a failed parse for which neither key() nor parse_error() recorded a
    // reason.
    return error_ ? std::move(*error_) : Error("JSON parse stopped without a reason");
  }

private:
  struct Open {
    Json *value;
    std::string segment; // how the parent reaches it: ".key", "[3]" or empty for the root
  };

  // Containers only grow at the top of the stack, so the pointers held for
  // the enclosing ones stay valid until they are closed.
  template <class V>
  Json *place(V &&value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json &top = *stack_.back().value;
    // Arrays take values in order. Object members go to slot_, which key() has just pointed at the
    // reserved member.
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(value));
      return &top.back();
    }
    *slot_ = Json(std::forward<V>(value));
    return slot_;
  }

  template <class V>
  bool add(V &&value) {
    place(std::forward<V>(value));
    return true;
  }

  bool open(Json container) {
    std::string segment;
    if (!stack_.empty()) {
      const Json &top = *stack_.back().value;
      // The segment is computed before place() appends the container, so size() is the index the
      // new element gets. An array already holding one element gives "[1]".
      segment = top.is_array() ? fmt::format("[{}]", top.size()) : "." + pending_key_;
    }
    Json *placed = place(std::move(container));
    stack_.push_back({placed, std::move(segment)});
    return true;
  }

  bool close() {
    // The closed container is already in its parent, so only its stack entry goes.
    stack_.pop_back();
    return true;
  }

  [[nodiscard]] std::string path_of_top() const {
    std::string path;
    // The root contributes an empty segment, so a first-level key leaves a leading dot. For
    // example, ".items[1].b" becomes "items[1].b".
    for (const auto &open : stack_) path += open.segment;
    if (!path.empty() && path.front() == '.') path.erase(0, 1);
    return path;
  }

  Json root_;
  std::vector<Open> stack_;
  Json *slot_ = nullptr;
  std::string pending_key_;
  std::optional<Error> error_;
};

} // namespace

Result<Json> parse_json(std::string_view text) {
  StrictDocumentBuilder builder;
  // strict: nothing but whitespace may follow the value.
  const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  // Both a handler refusal and a syntax error leave their reason in the builder.
  if (!ok) return std::unexpected(builder.take_error());
  return builder.take_document();
}

std::string json_child_path(std::string_view path, std::string_view name) {
  // For example, "" and "gain" give "gain", and "inner" and "enabled" give "inner.enabled". Array
  // indices are never added here.
  if (path.empty()) return std::string(name);
  std::string out(path);
  out += '.';
  out += name;
  return out;
}

Error json_error(std::string_view path, std::string_view message) {
  // Every error from this function is of kind InvalidInput, whether or not it carries a path.
  if (path.empty()) return Error(ErrorKind::InvalidInput, std::string(message));
  return Error(ErrorKind::InvalidInput, fmt::format("{}: {}", path, message));
}

std::string json_value_description(const Json &value) {
  switch (value.type()) {
  case Json::value_t::null: return "null";
  case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
  case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
  // Non-negative and negative integers read the same, so messages do not reveal nlohmann's split
  // into unsigned and signed.
  case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case Json::value_t::number_float: return fmt::format("floating point `{}`", display(value.get<double>()));
  case Json::value_t::string:
    return "string " + quoted(std::string_view(value.get_ref<const std::string &>()));
  case Json::value_t::array: return "sequence";
  case Json::value_t::object: return "map";
  case Json::value_t::binary: return "byte array";
  // A discarded value has no description and falls through to "nothing".
  case Json::value_t::discarded: break;
  }
  return "nothing";
}

Error json_type_error(const Json &value, std::string_view expected, std::string_view path) {
  return json_error(path,
                    fmt::format("invalid type: {}, expected {}", json_value_description(value), expected));
}

std::string json_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
  case 0: return "no fields";
  case 1: return fmt::format("`{}`", names[0]);
  case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
  default: break;
  }
  // Three or more names get the "one of" form. For example, a, b and c give "one of `a`, `b`,
  // `c`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

} // namespace ostrel_support
