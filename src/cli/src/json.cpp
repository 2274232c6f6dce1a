#include "tovrel/cli/json.hpp"

#include <fmt/format.h>

#include "tovrel/base/try.hpp"

namespace tovrel::cli::json {

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  const Node* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

namespace {

// Arrays and objects nested deeper than this are refused: the tree and the
// writers recurse, and a body of a few hundred kilobytes could otherwise nest
// deep enough to exhaust the stack.
constexpr std::size_t kMaxDepth = 127;

// Builds a Node tree that keeps duplicate keys and the kind of each number.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Node{}); }
  bool boolean(bool val) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = val;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t val) override {
    Node n;
    n.kind = Node::Kind::Integer;
    n.i = val;
    n.text = std::to_string(val);
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.u = val;
    n.text = std::to_string(val);
    return put(std::move(n));
  }
  bool number_float(number_float_t val, const string_t& s) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.f = val;
    n.text = s;
    return put(std::move(n));
  }
  bool string(string_t& val) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(val);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& val) override {
    stack_.back()->members.push_back(Member{std::move(val), Node{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = error_.find("] "); p != std::string::npos && error_.starts_with("[json.exception"))
      error_ = error_.substr(p + 2);
    return false;
  }

  Node root;
  std::string error_;

 private:
  Node* slot() {
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node n) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded: more than {} nested arrays and objects",
                           kMaxDepth);
      return false;
    }
    Node* s = slot();
    *s = std::move(n);
    stack_.push_back(s);
    return true;
  }
  std::vector<Node*> stack_;
};

}  // namespace

Result<Node> parse(std::string_view text) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(builder.error_.empty() ? "invalid JSON" : builder.error_);
  return std::move(builder.root);
}

nlohmann::json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::Unsigned:
      return node.u;
    case Node::Kind::Integer:
      return node.i;
    case Node::Kind::Float:
      return node.f;
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : node.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, v] : node.members) o[k] = to_json(v);
      return o;
    }
  }
  return nullptr;
}

std::string pretty(const nlohmann::json& value) {
  return escape_unsafe_json(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

std::string compact(const nlohmann::json& value) {
  return escape_unsafe_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string compact(const nlohmann::ordered_json& value) {
  return escape_unsafe_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Unsigned:
    case Node::Kind::Integer:
      return fmt::format("integer `{}`", node.text);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", node.text);
    case Node::Kind::String:
      return fmt::format("string {}", quote_name(node.text));
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Result<std::string> as_string(const Node& node) {
  if (node.kind != Node::Kind::String) return tl::unexpected(invalid_type(node, "a string"));
  return node.text;
}

Result<Record> Record::open(const Node& node, std::string_view name,
                            std::initializer_list<std::string_view> fields) {
  Record r;
  r.name_ = fmt::format("struct {}", name);
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(r.fields_.size(), nullptr);
  if (node.kind == Node::Kind::Object) {
    for (const auto& [key, value] : node.members) {
      for (std::size_t f = 0; f < r.fields_.size(); ++f) {
        if (r.fields_[f] != key) continue;
        if (r.values_[f] != nullptr) return fail(fmt::format("duplicate field `{}`", key));
        r.values_[f] = &value;
      }
    }
    return r;
  }
  if (node.kind == Node::Kind::Array) {
    r.is_array_ = true;
    r.array_len_ = node.items.size();
    if (node.items.size() > r.fields_.size())
      return fail(
          fmt::format("invalid length {}, expected fewer elements in array", node.items.size()));
    for (std::size_t f = 0; f < node.items.size(); ++f) r.values_[f] = &node.items[f];
    return r;
  }
  return tl::unexpected(invalid_type(node, r.name_));
}

const Node* Record::get(std::size_t field) const { return values_.at(field); }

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

Result<std::string> Record::string_or_empty(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr) return std::string();
  return as_string(*v);
}

Result<std::optional<std::string>> Record::opt_string(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr || v->kind == Node::Kind::Null) return std::optional<std::string>();
  return std::optional<std::string>(TOVREL_TRY(as_string(*v)));
}

namespace {
Result<std::uint64_t> as_u64(const Node& v) {
  if (v.kind == Node::Kind::Unsigned) return v.u;
  if (v.kind == Node::Kind::Integer)
    return fail(fmt::format("invalid value: integer `{}`, expected u64", v.text));
  return tl::unexpected(invalid_type(v, "u64"));
}
}  // namespace

Result<std::uint64_t> Record::u64(std::size_t field) const {
  const Node* v = TOVREL_TRY(required(field));
  return as_u64(*v);
}

Result<std::optional<std::uint64_t>> Record::opt_u64(std::size_t field) const {
  const Node* v = get(field);
  if (v == nullptr || v->kind == Node::Kind::Null) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(TOVREL_TRY(as_u64(*v)));
}

Result<bool> Record::boolean(std::size_t field) const {
  const Node* v = TOVREL_TRY(required(field));
  if (v->kind != Node::Kind::Bool) return tl::unexpected(invalid_type(*v, "a boolean"));
  return v->boolean;
}

}  // namespace tovrel::cli::json
