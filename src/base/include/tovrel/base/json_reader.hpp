#pragma once
// The one strict JSON text reader: the adapter documents and the command tool's platform
// answers and files are read with it. It keeps objects in document order with their repeated
// keys, keeps the kind of each number (json.hpp), tracks the path of the value being read
// (keys and array indices) and the position in the text, and refuses text nested more than
// 127 arrays and objects deep, so that nothing built from it recurses without bound.
//
// `parse_json` reads one whole value. Document readers that must see keys one by one (to
// refuse a repeated key where the document places it) walk the text with `JsonReader`.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "tovrel/base/json.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"

namespace tovrel::base {

/// A segment of a path into a document: a key or an array index.
using JsonPathSeg = std::variant<std::string, std::uint64_t>;

/// A failure of the text, where the reader noticed it.
struct JsonReadError {
  enum class Kind : std::uint8_t {
    Syntax,
    /// More than `JsonReader::kMaxDepth` nested arrays and objects.
    TooDeep,
  };
  Kind kind = Kind::Syntax;
  std::string message;  // "EOF while parsing an object", "recursion limit exceeded", ...
  std::size_t line = 1;
  std::size_t column = 0;  // bytes from the start of the line
  std::vector<JsonPathSeg> path;

  /// The message with its position: "{message} at line {line} column {column}".
  std::string to_string() const {
    return fmt::format("{} at line {} column {}", message, line, column);
  }
};

template <class T>
using JsonResult = tl::expected<T, JsonReadError>;

/// A pull reader over one JSON text.
class JsonReader {
 public:
  /// Arrays and objects nested deeper than this are refused.
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}

  /// A failure at the current path (or at `path`), positioned where the reader stands.
  JsonReadError error(std::string message,
                      JsonReadError::Kind kind = JsonReadError::Kind::Syntax) const {
    return error_at(path_, std::move(message), kind);
  }
  JsonReadError error_at(std::vector<JsonPathSeg> path, std::string message,
                         JsonReadError::Kind kind = JsonReadError::Kind::Syntax) const {
    std::size_t line = 1, line_start = 0;
    const std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    return JsonReadError{kind, std::move(message), line, end - line_start, std::move(path)};
  }

  const std::vector<JsonPathSeg>& path() const { return path_; }
  void push_key(std::string key) { path_.emplace_back(std::move(key)); }
  void push_index(std::uint64_t i) { path_.emplace_back(i); }
  void pop() { path_.pop_back(); }

  /// The next significant byte, or '\0' at the end of the text.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  /// One whole value; objects keep document order and repeated keys.
  JsonResult<Json> read_value();

  // Object and array walks. `begin_*` consume the opening bracket (counting it against the
  // nesting limit); `next_key` gives the next key with its colon consumed, or none after
  // consuming the closing brace; `next_element` says whether another element follows, or
  // consumes the closing bracket.
  JsonResult<void> begin_object() {
    if (peek() != '{') return tl::unexpected(error("expected `{`"));
    ++pos_;
    return enter();
  }
  JsonResult<std::optional<std::string>> next_key(bool& first);
  JsonResult<void> begin_array() {
    if (peek() != '[') return tl::unexpected(error("expected `[`"));
    ++pos_;
    return enter();
  }
  JsonResult<bool> next_element(bool& first);

  /// After the document: only white space may remain.
  JsonResult<void> finish() {
    skip_ws();
    if (pos_ < text_.size()) {
      ++pos_;
      return tl::unexpected(error_at({}, "trailing characters"));
    }
    return {};
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  JsonResult<void> enter() {
    if (--remaining_depth_ == 0) {
      ++remaining_depth_;
      return tl::unexpected(error("recursion limit exceeded", JsonReadError::Kind::TooDeep));
    }
    return {};
  }
  void leave() { ++remaining_depth_; }
  JsonResult<std::string> read_string();
  JsonResult<std::uint32_t> read_hex4();
  JsonResult<Json> read_number();
  JsonResult<Json> read_literal();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  std::vector<JsonPathSeg> path_;
};

/// Reads one JSON text: one value, then only white space.
inline JsonResult<Json> parse_json(std::string_view text) {
  JsonReader r(text);
  Json value = TOVREL_TRY(r.read_value());
  TOVREL_TRY(r.finish());
  return value;
}

// ---------------------------------------------------------------- the reader's steps

inline JsonResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string>{};
  }
  if (!first) {
    if (c == '\0') return tl::unexpected(error("EOF while parsing an object"));
    if (c != ',') {
      ++pos_;
      return tl::unexpected(error("expected `,` or `}`"));
    }
    ++pos_;
    c = peek();
    if (c == '}') {
      ++pos_;
      return tl::unexpected(error("trailing comma"));
    }
  }
  first = false;
  if (c == '\0') return tl::unexpected(error("EOF while parsing an object"));
  if (c != '"') {
    ++pos_;
    return tl::unexpected(error("key must be a string"));
  }
  std::string key = TOVREL_TRY(read_string());
  c = peek();
  if (c != ':') {
    if (c == '\0') return tl::unexpected(error("EOF while parsing an object"));
    ++pos_;
    return tl::unexpected(error("expected `:`"));
  }
  ++pos_;
  return std::optional<std::string>{std::move(key)};
}

inline JsonResult<bool> JsonReader::next_element(bool& first) {
  char c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c == '\0') return tl::unexpected(error("EOF while parsing a list"));
    if (c != ',') {
      ++pos_;
      return tl::unexpected(error("expected `,` or `]`"));
    }
    ++pos_;
    c = peek();
    if (c == ']') {
      ++pos_;
      return tl::unexpected(error("trailing comma"));
    }
  }
  first = false;
  if (c == '\0') return tl::unexpected(error("EOF while parsing a list"));
  return true;
}

inline JsonResult<Json> JsonReader::read_value() {
  const char c = peek();
  switch (c) {
    case '\0':
      return tl::unexpected(error("EOF while parsing a value"));
    case '"': {
      std::string s = TOVREL_TRY(read_string());
      return Json::string(std::move(s));
    }
    case '{': {
      TOVREL_TRY(begin_object());
      JsonObject obj;
      bool first = true;
      for (;;) {
        std::optional<std::string> key = TOVREL_TRY(next_key(first));
        if (!key) break;
        push_key(*key);
        auto v = read_value();
        pop();
        if (!v) return tl::unexpected(std::move(v).error());
        obj.emplace_back(std::move(*key), std::move(*v));
      }
      return Json::object(std::move(obj));
    }
    case '[': {
      TOVREL_TRY(begin_array());
      JsonArray arr;
      bool first = true;
      for (;;) {
        const bool more = TOVREL_TRY(next_element(first));
        if (!more) break;
        push_index(arr.size());
        auto v = read_value();
        pop();
        if (!v) return tl::unexpected(std::move(v).error());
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
      return tl::unexpected(error("expected value"));
  }
}

inline JsonResult<Json> JsonReader::read_literal() {
  static constexpr std::string_view names[] = {"null", "true", "false"};
  for (const auto name : names) {
    if (text_[pos_] != name[0]) continue;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a value"));
      if (text_[pos_] != name[i]) {
        ++pos_;
        return tl::unexpected(error("expected ident"));
      }
      ++pos_;
    }
    if (name == "null") return Json::null();
    return Json::boolean(name == "true");
  }
  ++pos_;
  return tl::unexpected(error("expected value"));
}

inline JsonResult<Json> JsonReader::read_number() {
  const std::size_t start = pos_;
  const auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  // A number that stops where a digit must follow: at the end of the text, or at a byte that
  // is no digit.
  const auto missing_digit = [&]() -> JsonReadError {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    ++pos_;
    return error("invalid number");
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (!digit(pos_)) return tl::unexpected(missing_digit());
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) {
      ++pos_;
      return tl::unexpected(error("invalid number"));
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
    if (!digit(pos_)) return tl::unexpected(missing_digit());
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
    if (!digit(pos_)) return tl::unexpected(missing_digit());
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
    const auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, mag);
    if (r.ec == std::errc{}) {
      if (!negative) return Json::uinteger(mag);
      if (mag == 0) return Json::number(-0.0);
      if (mag <= (std::uint64_t{1} << 63)) return Json::integer(static_cast<std::int64_t>(0 - mag));
    }
  }
  double d = 0;
  const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Where the first significant digit stands tells an underflow (which reads as zero) from
    // an overflow.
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
      return tl::unexpected(error("number out of range"));
    }
  } else if (r.ec != std::errc{}) {
    return tl::unexpected(error("invalid number"));
  }
  return Json::number(d);
}

inline JsonResult<std::uint32_t> JsonReader::read_hex4() {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a string"));
    const char h = text_[pos_++];
    v <<= 4;
    if (h >= '0' && h <= '9')
      v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f')
      v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F')
      v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else
      return tl::unexpected(error("invalid escape"));
  }
  return v;
}

inline JsonResult<std::string> JsonReader::read_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return tl::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) return tl::unexpected(error("EOF while parsing a string"));
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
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
          std::uint32_t cp = TOVREL_TRY(read_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return tl::unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return tl::unexpected(error("unexpected end of hex escape"));
            pos_ += 2;
            const std::uint32_t lo = TOVREL_TRY(read_hex4());
            if (lo < 0xDC00 || lo > 0xDFFF)
              return tl::unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return tl::unexpected(error("invalid escape"));
      }
      continue;
    }
    const Utf8Char ch = decode_utf8(text_, pos_);
    if (!ch.valid()) {
      ++pos_;
      return tl::unexpected(error("invalid unicode code point"));
    }
    out.append(text_.substr(pos_, ch.len));
    pos_ += ch.len;
  }
}

}  // namespace tovrel::base
