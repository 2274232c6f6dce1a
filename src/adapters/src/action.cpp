/*
 * Reads, checks and writes action layouts: a list of actuators with an optional clip range.
 * read_action takes either a JSON object or a positional array, gathers an ActionWire and hands it
 * to action_from_wire, which holds the rules that span several fields or actuators. write_action
 * and write_actuator go the other way, appending JSON to the caller's string. Readers push a key
 * or index before reading a value and pop it afterwards, so a failure raised in between carries
 * the right path. read_two_key_document applies the same object-or-array handling to two keys
 * whose values are read by callbacks.
 */
#include "tovrel/adapters/action.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "doc_read.hpp"

namespace tovrel::adapters {

using namespace detail;

// Stops at the first broken rule. Roles must be unique across the layout, while role-less
// actuators may appear any number of times: two actuators with role "arm" fail at the second one.
Result<Action> action_from_wire(ActionWire wire) {
  std::set<std::string> seen;
  for (const auto& a : wire.components) {
    const std::string* role = a.role ? &*a.role : nullptr;
    // Tested before the role split because the role-less branch never looks at the value of fill,
    // so a NaN would otherwise pass there.
    if (!std::isfinite(a.fill))
      return tl::unexpected(fmt::format("actuator {} fill must be finite", debug_opt(role)));
    if (role) {
      if (!seen.insert(*role).second)
        return tl::unexpected(
            fmt::format("an action layout declares role {} more than once", debug_quote(*role)));
      // A fill of 0 counts as no fill, so a roled actuator that spells out "fill": 0 is accepted,
      // while 0.5 needs optional to be set.
      if (a.fill != 0 && !a.optional)
        return tl::unexpected(
            fmt::format("actuator {}: fill applies only to a role-less (opaque) or optional "
                        "actuator; a roled, non-optional "
                        "actuator takes its values from the model",
                        debug_quote(*role)));
    } else if (a.encoding || a.range || a.scale || a.threshold || a.frame || a.reference ||
               a.invert || a.binary || a.clip || a.optional) {
      // The flags are tested by value, so "binary": false on a role-less actuator passes.
      // Unrecognized fields are not part of the test and do not cause a refusal here.
      return tl::unexpected(
          std::string("a role-less (opaque) actuator carries only dim and fill; drop "
                      "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference "
                      "(an opaque actuator is already "
                      "always filled)"));
    }
  }
  return Action{std::move(wire.components), wire.clip};
}

namespace {

// Writes its own leading comma, so something must already stand in the object. The key goes out
// unescaped and must be a plain literal.
void write_opt_text_key(std::string& out, const char* key, const std::optional<std::string>& v) {
  if (!v) return;
  out += fmt::format(",\"{}\":", key);
  write_json_string(out, *v);
}

}  // namespace

// dim, encoding, range and binary are written in any case, with null for an absent encoding or
// range; the other declared keys appear when set. role comes before dim and so carries a trailing
// comma, while later keys carry a leading one. A role-less actuator with dim 1 and fill 0.5 gives
// dim 1, encoding null, range null, binary false, fill 0.5.
void write_actuator(std::string& out, const Actuator& a) {
  out += '{';
  if (a.role) {
    out += "\"role\":";
    write_json_string(out, *a.role);
    out += ',';
  }
  out += fmt::format("\"dim\":{}", a.dim);
  out += ",\"encoding\":";
  if (a.encoding)
    write_encoding(out, *a.encoding);
  else
    out += "null";
  out += ",\"range\":";
  if (a.range)
    write_range(out, *a.range);
  else
    out += "null";
  out += a.binary ? ",\"binary\":true" : ",\"binary\":false";
  if (a.scale) out += ",\"scale\":" + json_float_text(*a.scale);
  if (a.invert) out += ",\"invert\":true";
  if (a.threshold) out += ",\"threshold\":" + json_float_text(*a.threshold);
  if (a.clip) out += ",\"clip\":true";
  if (a.fill != 0) out += ",\"fill\":" + json_float_text(a.fill);
  if (a.optional) out += ",\"optional\":true";
  write_opt_text_key(out, "frame", a.frame);
  write_opt_text_key(out, "reference", a.reference);
  // For an actuator built by read_actuator these keys cannot repeat a declared one, since
  // is_actuator_key has already sorted the two groups apart.
  for (const auto& [k, v] : a.unrecognized_fields) {
    out += ',';
    write_json_string(out, k);
    out += ':';
    write_json(out, v);
  }
  out += '}';
}

void write_action(std::string& out, const Action& action) {
  out += "{\"components\":[";
  for (std::size_t i = 0; i < action.components.size(); ++i) {
    if (i) out += ',';
    write_actuator(out, action.components[i]);
  }
  out += "],\"clip\":";
  if (action.clip)
    write_range(out, *action.clip);
  else
    out += "null";
  out += '}';
}

namespace detail {

namespace {

// Reads the value of one declared actuator key into the actuator.
Result<void> set_actuator_key(Actuator& a, const std::string& key, const Json& v) {
  if (key == "role") {
    auto t = TOVREL_TRY(read_opt_text(v));
    a.role = std::move(t);
  } else if (key == "dim") {
    auto c = TOVREL_TRY(read_count(v));
    a.dim = c;
  } else if (key == "encoding") {
    auto e = TOVREL_TRY(read_opt_single_encoding(v));
    a.encoding = std::move(e);
  } else if (key == "range") {
    auto rg = TOVREL_TRY(read_opt_range(v));
    a.range = rg;
  } else if (key == "binary" || key == "invert" || key == "clip" || key == "optional") {
    // The last arm of the choice below stands for "optional", so a new flag needs its own arm or
    // its value would land there.
    auto b = TOVREL_TRY(read_bool(v));
    (key == "binary"   ? a.binary
     : key == "invert" ? a.invert
     : key == "clip"   ? a.clip
                       : a.optional) = b;
  } else if (key == "scale" || key == "threshold") {
    auto n = TOVREL_TRY(read_opt_number(v));
    (key == "scale" ? a.scale : a.threshold) = n;
  } else if (key == "fill") {
    auto f = TOVREL_TRY(read_f64(v));
    a.fill = f;
  } else if (key == "frame" || key == "reference") {
    auto t = TOVREL_TRY(read_opt_text(v));
    (key == "frame" ? a.frame : a.reference) = std::move(t);
  }
  return {};
}

// Must list the same names as set_actuator_key. A name found here but not handled there would be
// read and then dropped without an error, because that function succeeds on a key it does not
// match.
bool is_actuator_key(const std::string& k) {
  static const std::set<std::string> keys = {"role",     "dim",    "encoding",  "range", "binary",
                                             "scale",    "invert", "threshold", "clip",  "fill",
                                             "optional", "frame",  "reference"};
  return keys.count(k) != 0;
}

Result<Actuator> read_actuator(TextReader& r) {
  if (r.peek() != '{') {
    // The value is read in full so that the message can say what was found in place of an object.
    auto v = TOVREL_TRY(r.read_value());
    return tl::unexpected(r.fail(invalid_type(v, "struct Actuator")));
  }
  TOVREL_TRY(r.begin_object());
  Actuator a;
  std::set<std::string> seen;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    const std::string& k = **key;
    const bool declared = is_actuator_key(k);
    // Repeats are refused for declared keys. An undeclared key may repeat, and its last value wins
    // through insert_or_assign. This runs before push_key, so the failure points at the actuator
    // and not at the key.
    if (declared && !seen.insert(k).second) return tl::unexpected(r.fail(duplicate_field(k)));
    r.push_key(k);
    auto v = TOVREL_TRY(r.read_value());
    if (declared) {
      // set_actuator_key returns a bare message; the key is still pushed at this point, so r.fail
      // can add the place.
      if (auto s = set_actuator_key(a, k, v); !s) return tl::unexpected(r.fail(s.error()));
    } else {
      a.unrecognized_fields.insert_or_assign(k, gathered(std::move(v)));
    }
    r.pop();
  }
  // dim is the one key an actuator must have; an absent key leaves its field at the default.
  if (!seen.count("dim")) return tl::unexpected(r.fail(missing_field("dim")));
  return a;
}

Result<std::vector<Actuator>> read_components(TextReader& r) {
  if (r.peek() != '[') {
    auto v = TOVREL_TRY(r.read_value());
    return tl::unexpected(r.fail(invalid_type(v, "a sequence")));
  }
  TOVREL_TRY(r.begin_array());
  std::vector<Actuator> out;
  bool first = true;
  for (;;) {
    auto more = TOVREL_TRY(r.next_element(first));
    if (!more) break;
    r.push_index(out.size());
    // The result is checked after the pop, which is fine because read_actuator has built its error
    // by then, with the index still on the path.
    auto a = read_actuator(r);
    r.pop();
    if (!a) return tl::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::optional<Range>> read_clip(TextReader& r) {
  auto v = TOVREL_TRY(r.read_value());
  auto c = read_opt_range(v);
  if (!c) return tl::unexpected(r.fail(c.error()));
  return *c;
}

// Counts (and reads) the elements left in an array after `seen` of them.
Result<std::size_t> count_rest(TextReader& r, std::size_t seen, bool& first) {
  // Goes on with an array already begun, so it needs the caller's own `first` flag. Values are
  // read and dropped, and the total includes `seen`: for a layout array of four elements,
  // read_action passes 2 and gets back 4, which it refuses as a wrong length.
  for (;;) {
    auto more = TOVREL_TRY(r.next_element(first));
    if (!more) return seen;
    r.push_index(seen);
    auto v = r.read_value();
    r.pop();
    if (!v) return tl::unexpected(v.error());
    ++seen;
  }
}

}  // namespace

// In object form the keys may come in either order, and unknown ones are refused, whereas an
// actuator keeps its unknown keys. In array form the components come first and the clip second.
// Either way the clip may be left out.
Result<Action> read_action(TextReader& r) {
  ActionWire wire;
  const char c = r.peek();
  if (c == '{') {
    TOVREL_TRY(r.begin_object());
    bool has_components = false, has_clip = false, first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      const std::string& k = **key;
      if (k == "components") {
        if (has_components) return tl::unexpected(r.fail(duplicate_field(k)));
        has_components = true;
        r.push_key(k);
        auto comps = read_components(r);
        r.pop();
        if (!comps) return tl::unexpected(comps.error());
        wire.components = std::move(*comps);
      } else if (k == "clip") {
        if (has_clip) return tl::unexpected(r.fail(duplicate_field(k)));
        has_clip = true;
        r.push_key(k);
        auto clip = read_clip(r);
        r.pop();
        if (!clip) return tl::unexpected(clip.error());
        wire.clip = *clip;
      } else {
        r.push_key(k);
        auto f = r.fail(unknown_field(k, {"components", "clip"}));
        r.pop();
        return tl::unexpected(std::move(f));
      }
    }
    if (!has_components) return tl::unexpected(r.fail(missing_field("components")));
  } else if (c == '[') {
    TOVREL_TRY(r.begin_array());
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return tl::unexpected(more.error());
    if (!*more)
      return tl::unexpected(r.fail(invalid_length(0, "struct ActionWire with 2 elements")));
    r.push_index(0);
    auto comps = read_components(r);
    r.pop();
    if (!comps) return tl::unexpected(comps.error());
    wire.components = std::move(*comps);
    more = r.next_element(first);
    if (!more) return tl::unexpected(more.error());
    if (*more) {
      r.push_index(1);
      auto clip = read_clip(r);
      r.pop();
      if (!clip) return tl::unexpected(clip.error());
      wire.clip = *clip;
      auto n = TOVREL_TRY(count_rest(r, 2, first));
      if (n > 2) return tl::unexpected(r.fail(invalid_length(n, "2 elements in sequence")));
    }
  } else {
    auto v = TOVREL_TRY(r.read_value());
    return tl::unexpected(r.fail(invalid_type(v, "struct ActionWire")));
  }
  // The cross-actuator rules need the whole list, so they run last, and a failure is placed at the
  // layout and not at a single actuator.
  auto action = action_from_wire(std::move(wire));
  if (!action) return tl::unexpected(r.fail(action.error()));
  return std::move(*action);
}

// Unlike the clip in read_action, both values are required here. In object form the callbacks run
// in the order the keys appear, so read_second may run before read_first and neither may depend on
// the other's result.
Result<void> read_two_key_document(TextReader& r, const TwoKeyDoc& doc) {
  const char c = r.peek();
  const std::string with2 = fmt::format("struct {} with 2 elements", doc.struct_name);
  if (c == '{') {
    TOVREL_TRY(r.begin_object());
    bool has_first = false, has_second = false, first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      const std::string& k = **key;
      if (k == doc.first_key || k == doc.second_key) {
        const bool is_first = k == doc.first_key;
        bool& has = is_first ? has_first : has_second;
        if (has) return tl::unexpected(r.fail_at({}, duplicate_field(k)));
        has = true;
        r.push_key(k);
        auto res = is_first ? doc.read_first(r) : doc.read_second(r);
        r.pop();
        // Returned unchanged, since the callback ran with the key pushed and is the one to give
        // its error a place.
        if (!res) return res;
      } else {
        return tl::unexpected(
            r.fail_at({PathSeg{k}}, unknown_field(k, {doc.first_key, doc.second_key})));
      }
    }
    if (!has_first) return tl::unexpected(r.fail_at({}, missing_field(doc.first_key)));
    if (!has_second) return tl::unexpected(r.fail_at({}, missing_field(doc.second_key)));
  } else if (c == '[') {
    TOVREL_TRY(r.begin_array());
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = TOVREL_TRY(r.next_element(first));
      // i equals the number of elements found, so an array with one element is reported as length
      // 1.
      if (!more) return tl::unexpected(r.fail_at({}, invalid_length(i, with2)));
      r.push_index(i);
      auto res = i == 0 ? doc.read_first(r) : doc.read_second(r);
      r.pop();
      if (!res) return res;
    }
    auto n = TOVREL_TRY(count_rest(r, 2, first));
    if (n > 2) return tl::unexpected(r.fail_at({}, invalid_length(n, "2 elements in sequence")));
  } else {
    auto v = TOVREL_TRY(r.read_value());
    return tl::unexpected(
        r.fail_at({}, invalid_type(v, fmt::format("struct {}", doc.struct_name))));
  }
  // Reached after both values were read without error. read_action makes no such call, so it can
  // read a value inside a larger text.
  TOVREL_TRY(r.finish());
  return {};
}

}  // namespace detail
}  // namespace tovrel::adapters
