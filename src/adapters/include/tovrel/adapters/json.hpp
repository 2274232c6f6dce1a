#pragma once
// Generic JSON values of the adapter documents, the failure record of a
// document reading, and the text forms of numbers and quoted texts that the
// documents' messages and canonical writers use.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/error.hpp"

namespace tovrel::adapters {

class Json;
using JsonArray = std::vector<Json>;
// Object entries. Values kept from a document are "gathered": keys unique and
// sorted by byte order at every level (a repeated key kept its last value).
// Objects still being read from the text keep document order and repeats, so
// that readers which must refuse a repeated key can see it.
using JsonObject = std::vector<std::pair<std::string, Json>>;

// The reader's number model: a non-negative integer that fits 64 unsigned
// bits is `UInt`, a negative one that fits 64 signed bits is `Int`, every
// other number (fraction, exponent, out of integer range, and "-0") is a
// 64-bit `Float`.
class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, JsonArray, JsonObject>;

  Json() = default;
  explicit Json(Storage s) : v_(std::move(s)) {}
  static Json null() { return Json{}; }
  static Json boolean(bool b) { return Json{Storage{b}}; }
  static Json integer(std::int64_t i);  // non-negative values become UInt
  static Json uinteger(std::uint64_t u) { return Json{Storage{u}}; }
  static Json number(double d) { return Json{Storage{d}}; }
  static Json string(std::string s) { return Json{Storage{std::move(s)}}; }
  static Json array(JsonArray a) { return Json{Storage{std::move(a)}}; }
  static Json object(JsonObject o) { return Json{Storage{std::move(o)}}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as the nearest 64-bit float.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Entry of a gathered object, or nullptr.
  const Json* find(std::string_view key) const;

  const Storage& storage() const { return v_; }
  friend bool operator==(const Json&, const Json&) = default;

 private:
  Storage v_;
};

// Reads one JSON text (objects in document order, repeated keys kept); only
// whitespace may follow the value. Failures carry the path and position.
Result<Json> parse_json(std::string_view text);

// Sorts the keys of every object (byte order) and keeps the last value of a
// repeated key, at every level.
Json gathered(Json value);

// Compact JSON text of a value: objects in their entry order, strings escaped
// as write_json_string does, numbers as write_json_float / decimal integers.
void write_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);

// A JSON string literal: quotation mark, reverse solidus and the control
// characters below 0x20 are escaped (\b \f \n \r \t, the others as \u00XX with
// lower-case hex digits); every other byte is written as itself.
void write_json_string(std::string& out, std::string_view s);

// How the writers write a 64-bit float: the shortest digits that read back to
// the same value; fixed notation while the decimal point falls between 5 places
// before the first digit and 16 digits after it, a whole value keeping ".0"
// (100.0, 0.0001, 0.00001); otherwise exponent form without a plus sign
// (1e16, 1.5e-7, 1e-6). Negative zero is written "-0.0".
// Callers never pass a non-finite value (documents cannot hold one).
std::string json_float_text(double d);

// Plain float text of messages: shortest round trip, never an exponent, no
// fraction when whole (3.0 -> "3", 1e2 -> "100", -0.0 -> "-0"). Non-finite
// values print "inf", "-inf" and "NaN".
std::string float_plain(double d);

// Debug float text of messages: as the plain text but a whole value keeps one
// fractional digit (3.0); a magnitude of at least 1e16, or non-zero and below
// 0.0001, is written in exponent form (1e-5, 1e16, 1.5e-7).
std::string float_debug(double d);

// A text between double quotes with a double quote, a backslash and control
// characters escaped (\", \\, \n, \t, \r, \0, and \u{hex} for the other
// control characters, C1 controls and DEL included).
std::string quote_debug(std::string_view s);

// The optional-text debug form of messages: Some("text") or None.
std::string debug_opt(const std::string* s);

}  // namespace tovrel::adapters
