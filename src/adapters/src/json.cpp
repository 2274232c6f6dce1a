#include "tovrel/adapters/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "tovrel/base/json_text.hpp"

#include "msg.hpp"
#include "text_reader.hpp"

namespace tovrel::adapters {

// ---------------------------------------------------------------- values

Json Json::integer(std::int64_t i) {
  if (i >= 0) return Json{Storage{static_cast<std::uint64_t>(i)}};
  return Json{Storage{i}};
}

double Json::to_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(as_int());
    case Kind::UInt:
      return static_cast<double>(as_uint());
    case Kind::Float:
      return as_float();
    default:
      return 0.0;
  }
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

Json gathered(Json value) {
  if (value.is_array()) {
    for (auto& e : value.as_array()) e = gathered(std::move(e));
  } else if (value.is_object()) {
    std::map<std::string, Json> m;
    for (auto& [k, v] : value.as_object()) m.insert_or_assign(std::move(k), gathered(std::move(v)));
    JsonObject out;
    out.reserve(m.size());
    for (auto& [k, v] : m) out.emplace_back(k, std::move(v));
    return Json::object(std::move(out));
  }
  return value;
}

Result<Json> parse_json(std::string_view text) {
  detail::TextReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  TOVREL_TRY(r.finish());
  return v;
}

// ---------------------------------------------------------------- floats

namespace {

// value = 0.D x 10^kk with D the shortest round-trip digits (no leading zero).
struct Decimal {
  bool negative = false;
  std::string digits;  // empty for zero
  int kk = 0;
};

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
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') r.digits.push_back(c);
  while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
  r.kk = exp + 1;
  return r;
}

std::string fixed_text(const Decimal& x, bool keep_fraction) {
  std::string out = x.negative ? "-" : "";
  if (x.digits.empty()) return out + (keep_fraction ? "0.0" : "0");
  const int len = static_cast<int>(x.digits.size());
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
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

}  // namespace

std::string json_float_text(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  Decimal x = decompose(d);
  if (x.digits.empty()) return x.negative ? "-0.0" : "0.0";
  if (x.kk > -5 && x.kk <= 16) return fixed_text(x, true);
  return exp_text(x);
}

std::string float_plain(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  return fixed_text(decompose(d), false);
}

std::string float_debug(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  Decimal x = decompose(d);
  if (x.digits.empty()) return x.negative ? "-0.0" : "0.0";
  const double a = std::fabs(d);
  if (a >= 1e16 || a < 1e-4) return exp_text(x);
  return fixed_text(x, true);
}

// ---------------------------------------------------------------- texts

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_opt(const std::string* s) { return s ? "Some(" + quote_debug(*s) + ")" : "None"; }

// ---------------------------------------------------------------- writer

void write_json_string(std::string& out, std::string_view s) { base::append_json_string(out, s); }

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

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

std::string Error::path_display() const {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : path) {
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

std::string Error::message_without_position() const {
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
      return "string " + quote_debug(v.as_string());
    case Json::Kind::Array:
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
  if (names.size() == 0) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

// ---------------------------------------------------------------- reader

Error TextReader::fail_at(std::vector<PathSeg> path, std::string message) const {
  std::size_t line = 1, line_start = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return Error(ErrorKind::Read,
               fmt::format("{} at line {} column {}", message, line, end - line_start),
               std::move(path));
}

void TextReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++pos_;
    else
      break;
  }
}

char TextReader::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

Result<void> TextReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return tl::unexpected(fail("recursion limit exceeded"));
  }
  return {};
}

Result<void> TextReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return tl::unexpected(fail_at({}, "trailing characters"));
  }
  return {};
}

Result<void> TextReader::begin_object() {
  if (peek() != '{') return tl::unexpected(fail("expected `{`"));
  ++pos_;
  return enter();
}

Result<void> TextReader::begin_array() {
  if (peek() != '[') return tl::unexpected(fail("expected `[`"));
  ++pos_;
  return enter();
}

Result<std::optional<std::string>> TextReader::next_key(bool& first) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string>{};
  }
  if (!first) {
    if (c == '\0') return tl::unexpected(fail("EOF while parsing an object"));
    if (c != ',') {
      ++pos_;
      return tl::unexpected(fail("expected `,` or `}`"));
    }
    ++pos_;
    c = peek();
    if (c == '}') {
      ++pos_;
      return tl::unexpected(fail("trailing comma"));
    }
  }
  first = false;
  if (c == '\0') return tl::unexpected(fail("EOF while parsing an object"));
  if (c != '"') {
    ++pos_;
    return tl::unexpected(fail("key must be a string"));
  }
  auto key = TOVREL_TRY(read_string());
  c = peek();
  if (c != ':') {
    if (c == '\0') return tl::unexpected(fail("EOF while parsing an object"));
    ++pos_;
    return tl::unexpected(fail("expected `:`"));
  }
  ++pos_;
  return std::optional<std::string>{std::move(key)};
}

Result<bool> TextReader::next_element(bool& first) {
  char c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c == '\0') return tl::unexpected(fail("EOF while parsing a list"));
    if (c != ',') {
      ++pos_;
      return tl::unexpected(fail("expected `,` or `]`"));
    }
    ++pos_;
    c = peek();
    if (c == ']') {
      ++pos_;
      return tl::unexpected(fail("trailing comma"));
    }
  }
  first = false;
  if (c == '\0') return tl::unexpected(fail("EOF while parsing a list"));
  return true;
}

Result<Json> TextReader::read_value() {
  const char c = peek();
  switch (c) {
    case '\0':
      return tl::unexpected(fail("EOF while parsing a value"));
    case '"': {
      auto s = TOVREL_TRY(read_string());
      return Json::string(std::move(s));
    }
    case '{': {
      TOVREL_TRY(begin_object());
      JsonObject obj;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return tl::unexpected(key.error());
        if (!*key) break;
        push_key(**key);
        auto v = read_value();
        pop();
        if (!v) return tl::unexpected(v.error());
        obj.emplace_back(std::move(**key), std::move(*v));
      }
      return Json::object(std::move(obj));
    }
    case '[': {
      TOVREL_TRY(begin_array());
      JsonArray arr;
      bool first = true;
      for (;;) {
        auto more = TOVREL_TRY(next_element(first));
        if (!more) break;
        push_index(arr.size());
        auto v = read_value();
        pop();
        if (!v) return tl::unexpected(v.error());
        arr.push_back(std::move(*v));
      }
      return Json::array(std::move(arr));
    }
    case 'n':
    case 't':
    case 'f':
      return read_literal();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number();
      ++pos_;
      return tl::unexpected(fail("expected value"));
  }
}

Result<Json> TextReader::read_literal() {
  static constexpr std::string_view names[] = {"null", "true", "false"};
  for (auto name : names) {
    if (text_[pos_] != name[0]) continue;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a value"));
      if (text_[pos_] != name[i]) {
        ++pos_;
        return tl::unexpected(fail("expected ident"));
      }
      ++pos_;
    }
    if (name == "null") return Json::null();
    return Json::boolean(name == "true");
  }
  ++pos_;
  return tl::unexpected(fail("expected value"));
}

Result<Json> TextReader::read_number() {
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (!digit(pos_)) {
    if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a value"));
    ++pos_;
    return tl::unexpected(fail("invalid number"));
  }
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) {
      ++pos_;
      return tl::unexpected(fail("invalid number"));
    }
  } else {
    while (digit(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  int explicit_exp = 0;
  bool exp_overflow = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a value"));
      ++pos_;
      return tl::unexpected(fail("invalid number"));
    }
    while (digit(pos_)) ++pos_;
  }
  const std::size_t mant_end = pos_;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool eneg = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      eneg = text_[pos_] == '-';
      ++pos_;
    }
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a value"));
      ++pos_;
      return tl::unexpected(fail("invalid number"));
    }
    long long e = 0;
    while (digit(pos_)) {
      if (e < 100000000)
        e = e * 10 + (text_[pos_] - '0');
      else
        exp_overflow = true;
      ++pos_;
    }
    explicit_exp = static_cast<int>(eneg ? -e : e);
  }
  if (!is_float) {
    std::uint64_t mag = 0;
    auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, mag);
    if (r.ec == std::errc{}) {
      if (!negative) return Json::uinteger(mag);
      if (mag == 0) return Json::number(-0.0);
      if (mag <= (std::uint64_t{1} << 63)) return Json::integer(static_cast<std::int64_t>(0 - mag));
    }
  }
  double d = 0;
  auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Find where the first significant digit stands to tell an underflow
    // (which reads as zero) from an overflow.
    long long first_sig = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    long long place = static_cast<long long>(int_end - int_start) - 1;
    for (std::size_t i = int_start; i < mant_end; ++i) {
      if (text_[i] == '.') continue;
      if (text_[i] != '0') {
        first_sig = place;
        found = true;
        break;
      }
      --place;
    }
    if (!found || (exp_overflow ? explicit_exp < 0 : first_sig + explicit_exp < 0)) {
      d = negative ? -0.0 : 0.0;
    } else {
      return tl::unexpected(fail("number out of range"));
    }
  } else if (r.ec != std::errc{}) {
    return tl::unexpected(fail("invalid number"));
  }
  return Json::number(d);
}

namespace {
// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xe0 && b1 < 0xa0) return 0;
    if (b0 == 0xed && b1 >= 0xa0) return 0;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xf0 && b1 < 0x90) return 0;
    if (b0 == 0xf4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}
}  // namespace

Result<std::string> TextReader::read_string() {
  // The caller stands on the opening quote.
  ++pos_;
  std::string out;
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a string"));
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return tl::unexpected(fail("invalid escape"));
    }
    return v;
  };
  for (;;) {
    if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return tl::unexpected(
          fail("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) return tl::unexpected(fail("EOF while parsing a string"));
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto hi = TOVREL_TRY(hex4());
          std::uint32_t cp = hi;
          if (cp >= 0xdc00 && cp <= 0xdfff)
            return tl::unexpected(fail("lone leading surrogate in hex escape"));
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return tl::unexpected(fail("unexpected end of hex escape"));
            pos_ += 2;
            auto lo = TOVREL_TRY(hex4());
            if (lo < 0xdc00 || lo > 0xdfff)
              return tl::unexpected(fail("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return tl::unexpected(fail("invalid escape"));
      }
      continue;
    }
    const std::size_t n = utf8_len(text_, pos_);
    if (n == 0) {
      ++pos_;
      return tl::unexpected(fail("invalid unicode code point"));
    }
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

}  // namespace detail
}  // namespace tovrel::adapters
