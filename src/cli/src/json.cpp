/*
 * Parses JSON text into nodes, writes JSON values back as text, and reads records out of nodes
 * with precise error messages. A record is opened with a list of field names, which resolves each
 * name to a pointer once; the accessors then take the position in that list and differ in how they
 * treat an absent or null value. The pointers lead into the parsed node, so the node must outlive
 * the record.
 */
#include "tovrel/cli/json.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tovrel/base/json_reader.hpp"
#include "tovrel/base/try.hpp"

namespace tovrel::cli::json {

namespace {

// The command tool's text for nesting past the reader's limit.
constexpr std::string_view kTooDeep =
    "recursion limit exceeded: more than 127 nested arrays and objects";
// Stops the build if the reader's limit changes while the number in the message above does not.
static_assert(base::JsonReader::kMaxDepth == 127);

using Kind = Node::Kind;

// A float as messages show it: the shortest digits that read back to it, never an
// exponent, a whole value with one fractional digit (900.0, 1.5, 100000000000000000000.0).
std::string float_text(double d) {
  // Fixed notation needs up to 309 digits for the largest double and well over 300 characters for
  // the smallest, so 400 always fits and the error code needs no test.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Result<Node> parse(std::string_view text) {
  // Some editors save a byte-order mark before the text; it is no part of the
  // document, and request files saved that way have always been read.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto value = base::parse_json(text);
  if (value) return std::move(*value);
  // Only excessive nesting gets a text of its own; other errors keep the reader's wording.
  if (value.error().kind == base::JsonReadError::Kind::TooDeep) return fail(std::string(kTooDeep));
  return fail(value.error().to_string());
}

nlohmann::json to_json(const Node& node) { return base::to_document<nlohmann::json>(node); }

// The replace handler matters: by default dump throws on a string that is not valid UTF-8, while
// here bad bytes become replacement characters.
std::string pretty(const nlohmann::json& value) {
  return escape_unsafe_json(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

// An indent of -1 puts everything on one line; no newline is added.
std::string compact(const nlohmann::json& value) {
  return escape_unsafe_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string compact(const nlohmann::ordered_json& value) {
  return escape_unsafe_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string describe(const Node& node) {
  switch (node.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", node.as_bool());
    case Kind::UInt:
      return fmt::format("integer `{}`", node.as_uint());
    case Kind::Int:
      return fmt::format("integer `{}`", node.as_int());
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(node.as_float()));
    case Kind::String:
      return fmt::format("string {}", quote_name(node.as_string()));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Result<std::string> as_string(const Node& node) {
  if (!node.is_string()) return tl::unexpected(invalid_type(node, "a string"));
  return node.as_string();
}

// With the fields id and name, the object {"name":"a"} leaves position 0 null and points position
// 1 at "a". Keys outside the list are ignored.
Result<Record> Record::open(const Node& node, std::string_view name,
                            std::initializer_list<std::string_view> fields) {
  Record r;
  r.name_ = fmt::format("struct {}", name);
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(r.fields_.size(), nullptr);
  if (node.is_object()) {
    for (const auto& [key, value] : node.as_object()) {
      for (std::size_t f = 0; f < r.fields_.size(); ++f) {
        if (r.fields_[f] != key) continue;
        // Only listed fields are checked for repeats; a non-null slot means the key was seen
        // before, even if its value was JSON null.
        if (r.values_[f] != nullptr) return fail(fmt::format("duplicate field `{}`", key));
        r.values_[f] = &value;
      }
    }
    return r;
  }
  // An array may stand for the object, with element i filling field i. Too many elements fail at
  // once; too few leave null slots, which matter only when such a field is required.
  if (node.is_array()) {
    const auto& items = node.as_array();
    r.is_array_ = true;
    r.array_len_ = items.size();
    if (items.size() > r.fields_.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    for (std::size_t f = 0; f < items.size(); ++f) r.values_[f] = &items[f];
    return r;
  }
  return tl::unexpected(invalid_type(node, r.name_));
}

// A null pointer means absent, whereas a JSON null is a real node. A position beyond the list
// throws.
const Node* Record::get(std::size_t field) const { return values_.at(field); }

// An array has no names to report, so its length is given: one element for two fields reads
// "invalid length 1, expected ... with 2 elements".
Error Record::missing(std::size_t field) const {
  if (is_array_) {
    const std::size_t n = fields_.size();
    return Error(fmt::format("invalid length {}, expected {} with {} element{}", array_len_, name_,
                             n, n == 1 ? "" : "s"));
  }
  return Error(fmt::format("missing field `{}`", fields_[field]));
}

Result<const Node*> Record::required(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr) return tl::unexpected(missing(field));
  return v;
}

Result<std::string> Record::string(std::size_t field) const {
  const Node* v = TOVREL_TRY(required(field));
  return as_string(*v);
}

// Only absence gives the empty string; a JSON null is a type error, unlike in opt_string, which
// treats both as no value.
Result<std::string> Record::string_or_empty(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr) return std::string();
  return as_string(*v);
}

Result<std::optional<std::string>> Record::opt_string(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TOVREL_TRY(as_string(*v)));
}

namespace {
// A node of kind Int is reported as a wrong value and anything else, a float such as 1.0 included,
// as a wrong type.
Result<std::uint64_t> as_u64(const Node& v) {
  if (v.kind() == Kind::UInt) return v.as_uint();
  if (v.kind() == Kind::Int)
    return fail(fmt::format("invalid value: integer `{}`, expected u64", v.as_int()));
  return tl::unexpected(invalid_type(v, "u64"));
}
}  // namespace

Result<std::uint64_t> Record::u64(std::size_t field) const {
  const Node* v = TOVREL_TRY(required(field));
  return as_u64(*v);
}

Result<std::optional<std::uint64_t>> Record::opt_u64(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(TOVREL_TRY(as_u64(*v)));
}

Result<bool> Record::boolean(std::size_t field) const {
  const Node* v = TOVREL_TRY(required(field));
  if (!v->is_bool()) return tl::unexpected(invalid_type(*v, "a boolean"));
  return v->as_bool();
}

}  // namespace tovrel::cli::json
