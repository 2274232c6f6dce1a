#pragma once
// The JSON value that `parse_json` (json_reader.hpp) reads: the adapter documents and the
// command tool's platform answers and files are read into it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovrel::base {

class Json;
using JsonArray = std::vector<Json>;
/// Object entries in document order; a repeated key is kept as often as it was written, so
/// that readers which must refuse one can see it.
using JsonObject = std::vector<std::pair<std::string, Json>>;

/// The reader's number model: a non-negative integer that fits 64 unsigned bits is `UInt`, a
/// negative one that fits 64 signed bits is `Int`, every other number (fraction, exponent, out
/// of integer range, and "-0") is a 64-bit `Float`.
class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, JsonArray, JsonObject>;

  Json() = default;
  explicit Json(Storage s) : v_(std::move(s)) {}
  static Json null() { return Json{}; }
  static Json boolean(bool b) { return Json{Storage{b}}; }
  /// Non-negative values become UInt.
  static Json integer(std::int64_t i) {
    if (i >= 0) return Json{Storage{static_cast<std::uint64_t>(i)}};
    return Json{Storage{i}};
  }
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
  /// Any number as the nearest 64-bit float (0 for what is not a number).
  double to_double() const {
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
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  /// The first entry of that key, or nullptr (also when this is not an object).
  const Json* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object())
      if (k == key) return &v;
    return nullptr;
  }

  const Storage& storage() const { return v_; }
  friend bool operator==(const Json&, const Json&) = default;

 private:
  Storage v_;
};

/// The value as a document of a general JSON library (`Doc`, nlohmann's for one): arrays in
/// order, objects as `Doc` keys them, a repeated key keeping its last value. The reader bounds
/// the nesting, so the recursion is bounded too.
template <class Doc>
Doc to_document(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return Doc(nullptr);
    case Json::Kind::Bool:
      return Doc(value.as_bool());
    case Json::Kind::Int:
      return Doc(value.as_int());
    case Json::Kind::UInt:
      return Doc(value.as_uint());
    case Json::Kind::Float:
      return Doc(value.as_float());
    case Json::Kind::String:
      return Doc(value.as_string());
    case Json::Kind::Array: {
      Doc out = Doc::array();
      for (const auto& item : value.as_array()) out.push_back(to_document<Doc>(item));
      return out;
    }
    case Json::Kind::Object: {
      Doc out = Doc::object();
      for (const auto& [key, item] : value.as_object()) out[key] = to_document<Doc>(item);
      return out;
    }
  }
  return Doc(nullptr);
}

}  // namespace tovrel::base
