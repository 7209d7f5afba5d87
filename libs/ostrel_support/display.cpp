/*
 * Formats floats by splitting the shortest scientific output of std::to_chars into digits and a
 * decimal-point position, then placing the point by hand. display() always gives plain positional
 * form, while debug_float() switches to exponent form outside [1e-4, 1e16). quoted() escapes text
 * for messages.
 */
#include "ostrel_support/display.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace ostrel_support {
namespace {

// Shortest digits and decimal exponent of a finite value, from the scientific
// form of std::to_chars: value = 0.d1d2d3... x 10^point.
struct Decimal {
  bool negative = false;
  std::string digits; // no leading zeros, at least one digit
  int point = 0;      // position of the decimal point relative to digits
};

template <class F>
Decimal decompose(F value) {
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back as the same
  // value, e.g. 1234.5 becomes "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec; // 64 bytes always suffice for a scientific double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  int exponent = 0;
  auto exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Trim trailing zeros of the mantissa ("1.000e+02" never occurs for
  // shortest output, but zero itself is "0e+00").
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // For 1.2345e+03 the digits are 12345 and point is 4, since the value is 0.12345 x 10^4.
  d.point = exponent + 1;
  return d;
}

template <class F>
std::string special(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string fixed(F value, bool force_fraction) {
  if (!std::isfinite(value)) return special(value);
  Decimal d = decompose(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Zero decomposes to digits "0" and is handled here, and the negative flag keeps -0.0 as "-0".
  if (d.digits == "0") {
    out += force_fraction ? "0.0" : "0";
    return out;
  }
  // When point is 0 or less, zeros go after "0.": 0.00123 gives digits 123 and point -2, printed
  // as "0.00123".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

template <class F>
std::string debug_form(F value) {
  if (!std::isfinite(value)) return special(value);
  const F magnitude = std::fabs(value);
  // Zero stays positional. 1.5e-05 gives digits 15 and point -4, printed as "1.5e-5" with exponent
  // point - 1.
  if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
    Decimal d = decompose(value);
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(d.point - 1);
    return out;
  }
  return fixed(value, true);
}

} // namespace

std::string display(float value) { return fixed(value, false); }
std::string display(double value) { return fixed(value, false); }
std::string debug_float(float value) { return debug_form(value); }
std::string debug_float(double value) { return debug_form(value); }

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

std::string quoted(const std::filesystem::path &path) { return quoted(std::string_view(path.native())); }

} // namespace ostrel_support
