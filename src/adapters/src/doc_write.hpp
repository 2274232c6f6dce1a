/*
 * Appends compact JSON, without spaces, to a string owned by the caller. The two field helpers
 * start with a comma, so the object must already be open and hold at least one member.
 */
#pragma once
// Shared pieces of the canonical writers.

#include <string>
#include <string_view>

#include "tovrel/adapters/json.hpp"
#include "tovrel/adapters/node.hpp"

namespace tovrel::adapters::detail {

// ,"key":value for each unrecognized field, in key order.
inline void write_unrecognized(std::string& out, const UnrecognizedFields& fields) {
  for (const auto& [k, v] : fields) {
    out += ',';
    write_json_string(out, k);
    out += ':';
    write_json(out, v);
  }
}

// ,"key":
inline void write_key(std::string& out, std::string_view key) {
  out += ',';
  write_json_string(out, key);
  out += ':';
}

// Calls itself for the children of a dict or tuple and leaves leaves to write_leaf, which must
// append one complete JSON value. The last branch relies on a node that is neither leaf nor dict
// being a tuple.
template <class Leaf, class WriteLeaf>
void write_node(std::string& out, const Node<Leaf>& n, const WriteLeaf& write_leaf) {
  if (const auto* l = n.leaf()) {
    write_leaf(out, *l);
  } else if (const auto* d = n.dict()) {
    out += '{';
    bool first = true;
    for (const auto& [k, child] : *d) {
      if (!first) out += ',';
      first = false;
      write_json_string(out, k);
      out += ':';
      write_node(out, child, write_leaf);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& child : *n.tuple()) {
      if (!first) out += ',';
      first = false;
      write_node(out, child, write_leaf);
    }
    out += ']';
  }
}

}  // namespace tovrel::adapters::detail
