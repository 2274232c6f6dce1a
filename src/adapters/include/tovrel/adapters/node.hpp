#pragma once
// The node tree shared by both adapter documents: a leaf, a dict of nodes in
// key order, or a tuple of nodes in document order.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tovrel/adapters/json.hpp"

namespace tovrel::adapters {

// Every key of a record's JSON object that the record does not declare, with
// its value as read, in byte order of the key.
using UnrecognizedFields = std::map<std::string, Json>;

template <class Leaf>
struct Node {
  using Dict = std::map<std::string, Node>;
  using Tuple = std::vector<Node>;
  std::variant<Leaf, Dict, Tuple> value;

  const Leaf* leaf() const { return std::get_if<Leaf>(&value); }
  const Dict* dict() const { return std::get_if<Dict>(&value); }
  const Tuple* tuple() const { return std::get_if<Tuple>(&value); }
  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace tovrel::adapters
