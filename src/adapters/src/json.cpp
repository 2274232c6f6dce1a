/*
 * Writes JSON values as compact text, formats doubles in several notations, and builds the wording
 * of read errors. The float formatters share one path: a finite double is split into its shortest
 * digits and a decimal exponent, then laid out in fixed or exponent form by rules that differ per
 * formatter. The writer recurses over a value and appends to one string, while the message helpers
 * describe an offending value and what was expected instead.
 */
#include "tovrel/adapters/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "tovrel/base/json_reader.hpp"
#include "tovrel/base/json_text.hpp"

#include "msg.hpp"

namespace tovrel::adapters {

// ---------------------------------------------------------------- values

Json gathered(Json value) {
  // Sorts object keys at every depth and merges duplicates, with the last value winning: keys b,
  // a, b holding 1, 2, 3 become a: 2, b: 3. Array order is kept.
  if (value.is_array()) {
    for (auto& e : value.as_array()) e = gathered(std::move(e));
  } else if (value.is_object()) {
    std::map<std::string, Json> m;
    for (auto& [k, v] : value.as_object()) m.insert_or_assign(std::move(k), gathered(std::move(v)));
    JsonObject out;
    out.reserve(m.size());
    // Map keys are const and have to be copied; the values can be moved.
    for (auto& [k, v] : m) out.emplace_back(k, std::move(v));
    return Json::object(std::move(out));
  }
  return value;
}

Result<Json> parse_json(std::string_view text) { return base::parse_json(text); }

// ---------------------------------------------------------------- floats

namespace {

// value = 0.D x 10^kk with D the shortest round-trip digits (no leading zero).
struct Decimal {
  // Kept apart from the digits so that negative zero retains its sign.
  bool negative = false;
  std::string digits;  // empty for zero
  // Position of the decimal point relative to the digits: 1500 is "15" with 4, and 0.05 is "5"
  // with -1.
  int kk = 0;
};

// Needs a finite value, since the text for infinity or NaN has no exponent to find. Each caller
// filters those out first.
Decimal decompose(double d) {
  Decimal r;
  r.negative = std::signbit(d);
  if (d == 0.0) return r;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is parsed as part
  // of the number.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') r.digits.push_back(c);
  while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
  // The printed mantissa has one digit before the point, whereas Decimal has none, so the exponent
  // grows by one.
  r.kk = exp + 1;
  return r;
}

std::string fixed_text(const Decimal& x, bool keep_fraction) {
  std::string out = x.negative ? "-" : "";
  if (x.digits.empty()) return out + (keep_fraction ? "0.0" : "0");
  const int len = static_cast<int>(x.digits.size());
  // Three cases by where the point falls. Before the digits, "5" with -1 gives 0.05; after them,
  // "15" with 4 gives 1500; inside them, "125" with 2 gives 12.5.
  if (x.kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-x.kk), '0');
    out += x.digits;
  } else if (x.kk >= len) {
    out += x.digits;
    out.append(static_cast<std::size_t>(x.kk - len), '0');
    if (keep_fraction) out += ".0";
  } else {
    out += x.digits.substr(0, static_cast<std::size_t>(x.kk));
    out += '.';
    out += x.digits.substr(static_cast<std::size_t>(x.kk));
  }
  return out;
}

// Requires at least one digit, so callers deal with zero beforehand. The exponent has no plus sign
// or padding: "15" with -6 becomes 1.5e-7.
std::string exp_text(const Decimal& x) {
  std::string out = x.negative ? "-" : "";
  out += x.digits[0];
  if (x.digits.size() > 1) {
    out += '.';
    out += x.digits.substr(1);
  }
  out += fmt::format("e{}", x.kk - 1);
  return out;
}

std::string non_finite(double d) {
  // Tested first because NaN compares false with 0 and would otherwise be labelled inf.
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

}  // namespace

std::string json_float_text(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  Decimal x = decompose(d);
  if (x.digits.empty()) return x.negative ? "-0.0" : "0.0";
  // Fixed notation covers magnitudes from 0.00001 up to but not including 1e16; anything else uses
  // an exponent.
  if (x.kk > -5 && x.kk <= 16) return fixed_text(x, true);
  return exp_text(x);
}

// Never uses an exponent and drops the fraction of whole numbers, so 3.0 gives 3 and a very large
// value is written out with all its zeros.
std::string float_plain(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  return fixed_text(decompose(d), false);
}

std::string float_debug(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  Decimal x = decompose(d);
  if (x.digits.empty()) return x.negative ? "-0.0" : "0.0";
  const double a = std::fabs(d);
  // The lower switch point is 1e-4, ten times higher than in json_float_text: 0.00005 prints as
  // 5e-5 here but stays 0.00005 there.
  if (a >= 1e16 || a < 1e-4) return exp_text(x);
  return fixed_text(x, true);
}

// ---------------------------------------------------------------- texts

std::string debug_opt(const std::string* s) { return s ? "Some(" + debug_quote(*s) + ")" : "None"; }

// ---------------------------------------------------------------- writer

void write_json_string(std::string& out, std::string_view s) { base::append_json_string(out, s); }

// Appends without whitespace and keeps the stored member order, so sorted output requires passing
// the value through gathered first. Nested values recurse, one call level per depth.
void write_json(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out += "null";
      break;
    case Json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Json::Kind::Int:
      out += fmt::format("{}", v.as_int());
      break;
    case Json::Kind::UInt:
      out += fmt::format("{}", v.as_uint());
      break;
    case Json::Kind::Float:
      // Whole floats come out with a fraction or an exponent, such as 3.0 or 1e16, which keeps
      // them distinct from integers.
      out += json_float_text(v.as_float());
      break;
    case Json::Kind::String:
      write_json_string(out, v.as_string());
      break;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_json(out, e);
      }
      out += '}';
      break;
    }
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// ---------------------------------------------------------------- failures

Error::Error(const base::JsonReadError& e)
    : kind(ErrorKind::Read), message(e.to_string()), path(e.path) {}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

// Joins keys with dots and puts indexes in brackets without a dot: obs, 2, pos becomes obs[2].pos.
// The second argument is returned when there are no segments.
std::string path_text(std::span<const PathSeg> segments, std::string_view empty) {
  if (segments.empty()) return std::string(empty);
  std::string out;
  bool first = true;
  for (const auto& seg : segments) {
    if (const auto* k = std::get_if<std::string>(&seg)) {
      if (!first) out += '.';
      out += *k;
    } else {
      out += fmt::format("[{}]", std::get<std::uint64_t>(seg));
    }
    first = false;
  }
  return out;
}

std::string Error::path_display() const { return path_text(path, "."); }

std::string Error::message_without_position() const {
  // Searches from the end, so an earlier match inside the message body survives and only the
  // trailing position is cut.
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

namespace detail {

// ---------------------------------------------------------------- messages

std::string unexpected(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      return "null";
    case Json::Kind::Bool:
      return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case Json::Kind::Int:
      return fmt::format("integer `{}`", v.as_int());
    case Json::Kind::UInt:
      return fmt::format("integer `{}`", v.as_uint());
    case Json::Kind::Float: {
      // Whole values keep one fractional digit: floating point `3.0`.
      std::string t = float_plain(v.as_float());
      if (t.find('.') == std::string::npos) t += ".0";
      return fmt::format("floating point `{}`", t);
    }
    case Json::Kind::String:
      return "string " + debug_quote(v.as_string());
    case Json::Kind::Array:
      // Containers are named by kind only; their contents are left out of the message.
      return "sequence";
    case Json::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return invalid_type_named(unexpected(v), expected);
}
std::string invalid_type_named(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value_int(std::int64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}
std::string invalid_value_uint(std::uint64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// Wording depends on the count: nothing for an empty list, `a` for one name, `a` or `b` for two,
// and "one of" with commas from three on.
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 0) return out;
  if (names.size() == 1) return fmt::format("`{}`", *names.begin());
  if (names.size() == 2) return fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  out = "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", n);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> names) {
  // Handled separately because one_of returns an empty string here, which would leave the sentence
  // without an ending.
  if (names.size() == 0) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

}  // namespace detail
}  // namespace tovrel::adapters
