/*
 * Reads an environment's tag document, an observation tree and an action part, into EnvTags and
 * writes it back as JSON. read_env_tags drives a text reader over the two keys, and read_obs_leaf
 * picks the reader for an observation leaf by its type text. Leaves of an unknown type are kept
 * whole, and unknown keys of image, state, text and split-field records are kept with the record,
 * so both come out again on writing. Split fields and layouts must pass their from_wire checks
 * before they are accepted.
 */
#include "tovrel/adapters/env_tags.hpp"

#include <set>

#include <fmt/format.h>

#include "doc_read.hpp"
#include "doc_write.hpp"

namespace tovrel::adapters {

using namespace detail;

// A field without a role only skips dim places, so {"dim":3} is fine, but adding a range to it is
// refused because there is nothing for the range to describe. Unrecognised keys do not count
// against a skip.
Result<Field> field_from_wire(FieldWire f) {
  if (f.dim == 0) return tl::unexpected(fmt::format("state field dim must be >= 1, got {}", f.dim));
  if (!f.role && (f.encoding || f.range || f.frame))
    return tl::unexpected(
        std::string("a role-less field (a skip) cannot carry an encoding, range or frame"));
  return f;
}

Result<SplitLayout> split_layout_from_wire(SplitLayoutWire s) {
  if (s.fields.empty())
    return tl::unexpected(std::string("a state layout needs at least one field"));
  std::set<std::string> seen;
  // The role is tested before the insert, so a layout may hold several skips; only named roles
  // have to be unique.
  for (const auto& f : s.fields)
    if (f.role && !seen.insert(*f.role).second)
      return tl::unexpected(
          fmt::format("a state layout declares role {} more than once", debug_quote(*f.role)));
  return s;
}

namespace {

// Carries the error of one Result type over into a function that returns another.
template <class T>
tl::unexpected<Error> err(const Result<T>& e) {
  return tl::unexpected(e.error());
}

Result<std::optional<AcceptSet<RotationEncoding>>> read_opt_accept(const Json& v) {
  using R = std::optional<AcceptSet<RotationEncoding>>;
  if (v.is_null()) return R{};
  // A null gives the same empty optional as an absent key; anything else must be a valid accept
  // set.
  return read_encoding_accept_set(v).map([](auto s) { return R{std::move(s)}; });
}

// Reads a tag whose "role" (a text) is required: the role into the tag, every other key
// through `read_key(tag, k, v)`, which answers false for a key it does not know (kept among
// the tag's unrecognized fields).
template <class Tag, class ReadKey>
Result<Tag> read_role_tag(const Json& object, ReadKey&& read_key) {
  Tag t;
  bool has_role = false;
  for (const auto& [k, v] : object.as_object()) {
    if (k == "role") {
      auto s = read_text_value(v);
      if (!s) return err(s);
      t.role = std::move(*s);
      has_role = true;
      continue;
    }
    Result<bool> known = read_key(t, k, v);
    if (!known) return err(known);
    // If an unknown key occurs twice, the later value replaces the earlier one.
    if (!*known) t.unrecognized_fields.insert_or_assign(k, v);
  }
  // Can be decided only after the loop, since role may be the last key.
  if (!has_role) return tl::unexpected(missing_field("role"));
  return t;
}

Result<ImageTag> read_image_tag(const Json& object) {
  return read_role_tag<ImageTag>(
      object, [](ImageTag& t, const std::string& k, const Json& v) -> Result<bool> {
        if (k == "layout") {
          // A null is an error here, because the layout reader insists on a string. The encoding
          // of a state tag, in contrast, may be null.
          t.layout = TOVREL_TRY(read_image_layout(v));
        } else if (k == "upside_down") {
          t.upside_down = TOVREL_TRY(read_bool(v));
        } else {
          return false;
        }
        return true;
      });
}

// The keys a state tag and a split field share; false when `k` is not one.
Result<bool> read_state_key(const std::string& k, const Json& v,
                            std::optional<AcceptSet<RotationEncoding>>& encoding,
                            std::optional<Range>& range, std::optional<std::string>& frame) {
  // There are three outcomes: an error for a bad value, false for a key that is not handled here,
  // and true once the value is stored. The targets are passed as references because state tags and
  // split fields are separate types with the same three members.
  if (k == "encoding") {
    auto e = read_opt_accept(v);
    if (!e) return err(e);
    encoding = std::move(*e);
  } else if (k == "range") {
    auto r = read_opt_range(v);
    if (!r) return err(r);
    range = *r;
  } else if (k == "frame") {
    auto f = read_opt_text(v);
    if (!f) return err(f);
    frame = std::move(*f);
  } else {
    return false;
  }
  return true;
}

Result<StateTag> read_state_tag(const Json& object) {
  return read_role_tag<StateTag>(object, [](StateTag& t, const std::string& k, const Json& v) {
    return read_state_key(k, v, t.encoding, t.range, t.frame);
  });
}

Result<TextTag> read_text_tag(const Json& object) {
  // Beyond its role a text tag knows no keys, so each other key ends up among the unrecognised
  // fields.
  return read_role_tag<TextTag>(
      object, [](TextTag&, const std::string&, const Json&) -> Result<bool> { return false; });
}

// Does not use read_role_tag because the requirements are reversed: here dim is mandatory and the
// role may be missing, which makes the field a skip.
Result<Field> read_field(const Json& v) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, "struct FieldWire"));
  FieldWire f;
  bool has_dim = false;
  for (const auto& [k, val] : v.as_object()) {
    if (k == "role") {
      auto t = read_opt_text(val);
      if (!t) return err(t);
      f.role = std::move(*t);
      continue;
    }
    if (k == "dim") {
      auto c = read_count(val);
      if (!c) return err(c);
      f.dim = *c;
      has_dim = true;
      continue;
    }
    auto known = read_state_key(k, val, f.encoding, f.range, f.frame);
    if (!known) return err(known);
    if (!*known) f.unrecognized_fields.insert_or_assign(k, val);
  }
  if (!has_dim) return tl::unexpected(missing_field("dim"));
  // The rule for skips links several keys, so it is tested once all of them have been read.
  return field_from_wire(std::move(f));
}

Result<SplitLayout> read_split(const Json& object) {
  SplitLayoutWire s;
  bool has_fields = false;
  for (const auto& [k, v] : object.as_object()) {
    // A split refuses unknown keys, unlike the tags and its own fields, which keep them.
    if (k != "fields") return tl::unexpected(unknown_field(k, {"fields"}));
    if (!v.is_array()) return tl::unexpected(invalid_type(v, kExpectSequence));
    has_fields = true;
    for (const auto& e : v.as_array()) {
      auto f = read_field(e);
      if (!f) return err(f);
      s.fields.push_back(std::move(*f));
    }
  }
  if (!has_fields) return tl::unexpected(missing_field("fields"));
  // Each field has been checked alone by now; this adds the rules over the whole list, that it is
  // not empty and that no role is repeated.
  return split_layout_from_wire(std::move(s));
}

Result<ObsLeaf> read_obs_leaf(const Json& object) {
  // The caller must have made sure that the object has a type key holding a string, as the result
  // of find is used without a test.
  const std::string& kind = object.find("type")->as_string();
  auto known = [](auto r) -> Result<ObsLeaf> {
    if (!r) return tl::unexpected(r.error());
    return ObsLeaf{ObsLeafKnown{std::move(*r)}};
  };
  // The type key is taken out before a reader sees the object. Otherwise it would land among the
  // unrecognised fields and be written a second time, and read_split would refuse it as an unknown
  // key.
  if (kind == "image") return known(read_image_tag(without_type(object)));
  if (kind == "state") return known(read_state_tag(without_type(object)));
  if (kind == "split") return known(read_split(without_type(object)));
  if (kind == "text") return known(read_text_tag(without_type(object)));
  // The whole object, type included, is kept for writing back. The role is copied out only if it
  // is a string; a missing or odd role is no error for an unknown type.
  UnknownTag u{kind, std::nullopt, object};
  if (const Json* role = object.find("role"); role && role->is_string()) u.role = role->as_string();
  return ObsLeaf{std::move(u)};
}

void write_opt_accept(std::string& out, const std::optional<AcceptSet<RotationEncoding>>& e) {
  if (e)
    write_accept_set(out, *e);
  else
    out += "null";
}

void write_opt_range(std::string& out, const std::optional<Range>& r) {
  if (r)
    write_range(out, *r);
  else
    out += "null";
}

// The keys a state tag and a split's field both end with, in their order:
// encoding, range, the frame when one is given, and the unrecognised keys.
template <class StateLike>
void write_state_keys(std::string& out, const StateLike& s) {
  // Begins with a comma, so the caller must already have written at least one key of the object.
  out += ",\"encoding\":";
  write_opt_accept(out, s.encoding);
  out += ",\"range\":";
  write_opt_range(out, s.range);
  if (s.frame) {
    write_key(out, "frame");
    write_json_string(out, *s.frame);
  }
  write_unrecognized(out, s.unrecognized_fields);
}

void write_obs_leaf(std::string& out, const ObsLeaf& leaf) {
  // Must be dealt with first: std::get further down throws if the leaf does not hold an
  // ObsLeafKnown.
  if (const auto* u = std::get_if<UnknownTag>(&leaf)) {
    write_json(out, u->raw);
    return;
  }
  std::visit(
      [&](const auto& rec) {
        using T = std::decay_t<decltype(rec)>;
        // The branches open the object and the shared line at the end closes it. The last branch
        // takes whatever type is left, so a new record type with a role and unrecognised fields
        // would be written as text unless it gets a branch of its own.
        if constexpr (std::is_same_v<T, ImageTag>) {
          out += "{\"type\":\"image\",\"role\":";
          write_json_string(out, rec.role);
          out += ",\"layout\":";
          write_json_string(out, wire_name(rec.layout));
          out += rec.upside_down ? ",\"upside_down\":true" : ",\"upside_down\":false";
          write_unrecognized(out, rec.unrecognized_fields);
        } else if constexpr (std::is_same_v<T, StateTag>) {
          out += "{\"type\":\"state\",\"role\":";
          write_json_string(out, rec.role);
          write_state_keys(out, rec);
        } else if constexpr (std::is_same_v<T, SplitLayout>) {
          out += "{\"type\":\"split\",\"fields\":[";
          for (std::size_t i = 0; i < rec.fields.size(); ++i) {
            const Field& f = rec.fields[i];
            if (i) out += ',';
            // A skip is written with an explicit null role instead of leaving the key out.
            out += "{\"role\":";
            if (f.role)
              write_json_string(out, *f.role);
            else
              out += "null";
            out += fmt::format(",\"dim\":{}", f.dim);
            write_state_keys(out, f);
            out += '}';
          }
          out += ']';
        } else {
          out += "{\"type\":\"text\",\"role\":";
          write_json_string(out, rec.role);
          write_unrecognized(out, rec.unrecognized_fields);
        }
        out += '}';
      },
      std::get<ObsLeafKnown>(leaf));
}

}  // namespace

Result<EnvTags> read_env_tags(std::string_view text) {
  TextReader r(text);
  EnvTags tags;
  // The two callbacks fill tags by reference. A failure inside one leaves only that callback and
  // is then handed on by the outer check, so a half-filled tags is not returned.
  TwoKeyDoc doc{"observation", "action", "EnvTags",
                [&](TextReader& tr) -> Result<void> {
                  auto n = TOVREL_TRY(read_node<ObsLeaf>(tr, "observation", read_obs_leaf));
                  tags.observation = std::move(n);
                  return {};
                },
                [&](TextReader& tr) -> Result<void> {
                  auto a = TOVREL_TRY(read_action(tr));
                  tags.action = std::move(a);
                  return {};
                }};
  TOVREL_TRY(read_two_key_document(r, doc));
  return tags;
}

std::string write_env_tags(const EnvTags& tags) {
  std::string out = "{\"observation\":";
  write_node(out, tags.observation, write_obs_leaf);
  out += ",\"action\":";
  write_action(out, tags.action);
  out += '}';
  return out;
}

}  // namespace tovrel::adapters
