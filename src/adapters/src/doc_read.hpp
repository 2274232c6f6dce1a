#pragma once
// Shared pieces of the two document readers: the node tree reader, the
// action declaration reader and the two-key document frame.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "tovrel/adapters/action.hpp"
#include "tovrel/adapters/node.hpp"

#include "msg.hpp"
#include "text_reader.hpp"

namespace tovrel::adapters::detail {

inline Result<std::optional<std::string>> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>{v.as_string()};
}

inline Result<std::string> read_text_value(const Json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

inline Result<bool> read_bool(const Json& v) {
  if (!v.is_bool()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

inline Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
  return v.to_double();
}

// Keys of a record other than "type", for the record readers.
inline Json without_type(const Json& object) {
  JsonObject out;
  for (const auto& [k, v] : object.as_object())
    if (k != "type") out.emplace_back(k, v);
  return Json::object(std::move(out));
}

inline std::string reserved_type_message(std::string_view tree) {
  return fmt::format("the reserved key \"type\" may not name a dict child ({} tree)", tree);
}
inline std::string node_expectation(std::string_view tree) {
  return fmt::format("a {} leaf, a dict of nodes, or a tuple (array) of nodes", tree);
}

// A node from values already gathered (nothing below it is tracked).
template <class Leaf, class LeafFn>
Result<Node<Leaf>> node_from_value(const Json& v, std::string_view tree, const LeafFn& leaf) {
  using N = Node<Leaf>;
  if (v.is_object()) {
    if (const Json* t = v.find("type")) {
      if (!t->is_string()) return tl::unexpected(reserved_type_message(tree));
      auto l = TOVREL_TRY(leaf(v));
      return N{std::move(l)};
    }
    typename N::Dict dict;
    for (const auto& [k, child] : v.as_object()) {
      auto c = TOVREL_TRY(node_from_value<Leaf>(child, tree, leaf));
      dict.emplace(k, std::move(c));
    }
    return N{std::move(dict)};
  }
  if (v.is_array()) {
    typename N::Tuple tuple;
    for (const auto& child : v.as_array()) {
      auto c = TOVREL_TRY(node_from_value<Leaf>(child, tree, leaf));
      tuple.push_back(std::move(c));
    }
    return N{std::move(tuple)};
  }
  return tl::unexpected(invalid_type(v, node_expectation(tree)));
}

// A node read from the text: tuple levels are tracked, a dict or a leaf is
// gathered first and its failures carry its own path.
template <class Leaf, class LeafFn>
Result<Node<Leaf>> read_node(TextReader& r, std::string_view tree, const LeafFn& leaf) {
  using N = Node<Leaf>;
  if (r.peek() == '[') {
    TOVREL_TRY(r.begin_array());
    typename N::Tuple tuple;
    bool first = true;
    for (;;) {
      auto more = TOVREL_TRY(r.next_element(first));
      if (!more) break;
      r.push_index(tuple.size());
      auto c = read_node<Leaf>(r, tree, leaf);
      r.pop();
      if (!c) return tl::unexpected(c.error());
      tuple.push_back(std::move(*c));
    }
    return N{std::move(tuple)};
  }
  auto v = TOVREL_TRY(r.read_value());
  auto n = node_from_value<Leaf>(gathered(std::move(v)), tree, leaf);
  if (!n) return tl::unexpected(r.fail(n.error()));
  return std::move(*n);
}

// The action declaration, read from the text at the reader's current path.
Result<Action> read_action(TextReader& r);

// A document of two required keys, or the array form of two elements.
struct TwoKeyDoc {
  std::string_view first_key;
  std::string_view second_key;
  std::string_view struct_name;  // "ModelSpec"
  std::function<Result<void>(TextReader&)> read_first;
  std::function<Result<void>(TextReader&)> read_second;
};
Result<void> read_two_key_document(TextReader& r, const TwoKeyDoc& doc);

}  // namespace tovrel::adapters::detail
