#pragma once
// The command tool's JSON: the records it reads from servers and files, read with the one
// JSON reader (`tovrel/base/json_reader.hpp`): duplicate keys are kept (so that a record can
// refuse them), whole numbers keep their sign and kind, and records may come as objects or
// as arrays of their values in field order. Its output goes through nlohmann-json's writer.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel/base/json.hpp"
#include "tovrel/cli/error.hpp"

namespace tovrel::cli::json {

/// A value as read: objects in document order with repeated keys kept.
using Node = base::Json;

/// Parses one JSON value followed only by white space; arrays and objects may
/// nest at most 127 deep (deeper text fails with "recursion limit exceeded: more than 127
/// nested arrays and objects"). Other failures are the reader's message with its position.
Result<Node> parse(std::string_view text);

/// The value as a general JSON document (the last of duplicate keys wins).
nlohmann::json to_json(const Node& node);

/// The pretty form: two blanks per level, keys in byte order, one final line
/// feed. Characters unsafe for a terminal are escaped (escape_unsafe_json), so
/// the text may be printed as it is.
std::string pretty(const nlohmann::json& value);
/// The compact form (keys in byte order), escaped the same way.
std::string compact(const nlohmann::json& value);
/// The compact form of a document whose keys keep their order, escaped the same way.
std::string compact(const nlohmann::ordered_json& value);

/// serde-style description of a value for type errors ("string \"x\"", "integer `5`", "map").
std::string describe(const Node& node);

/// Reads one record: an object whose keys are matched exactly, or an array of
/// the values in field order.
class Record {
 public:
  /// Fails when the node is neither an object nor an array, when an object
  /// repeats a known key, or when an array holds more values than fields.
  static Result<Record> open(const Node& node, std::string_view name,
                             std::initializer_list<std::string_view> fields);

  /// The field's value, nullptr when missing.
  const Node* get(std::size_t field) const;

  Result<std::string> string(std::size_t field) const;                     // required
  Result<std::string> string_or_empty(std::size_t field) const;            // missing: ""
  Result<std::optional<std::string>> opt_string(std::size_t field) const;  // missing or null: none
  Result<std::uint64_t> u64(std::size_t field) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::size_t field) const;
  Result<bool> boolean(std::size_t field) const;
  /// A required field that is present (for nested records and arrays).
  Result<const Node*> required(std::size_t field) const;

 private:
  Error missing(std::size_t field) const;
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<const Node*> values_;
  std::size_t array_len_ = 0;
  bool is_array_ = false;
};

Error invalid_type(const Node& node, std::string_view expected);
Result<std::string> as_string(const Node& node);

}  // namespace tovrel::cli::json
