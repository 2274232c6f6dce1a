/*
 * Converts a model specification between JSON text and typed values, in both directions. On
 * reading, the input node goes to a leaf reader chosen by its type string and the output goes to
 * the action reader. A leaf reader walks the keys of its object, stops at the first bad value, and
 * checks required keys and cross-field rules after the walk. Keys it does not know are kept beside
 * the parsed fields, and the writers put them back. The writers use a fixed key order and leave
 * out several fields that hold a default value.
 */
#include "tovrel/adapters/model_spec.hpp"

#include <cmath>

#include <fmt/format.h>

#include "doc_read.hpp"
#include "doc_write.hpp"

namespace tovrel::adapters {

using namespace detail;

namespace {

// Carries the error of one Result type over to a function that returns another. The argument must
// already have failed, because its error is read without a check.
template <class T>
tl::unexpected<Error> spec_err(const Result<T>& e) {
  return tl::unexpected(e.error());
}

// Null is a success holding an empty optional, which callers must keep apart from a failed Result.
Result<std::optional<std::uint8_t>> read_opt_u8(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      return std::optional<std::uint8_t>{};
    case Json::Kind::UInt:
      // The bound is tested before the cast, which would otherwise wrap: 255 is kept, while 256 is
      // an error and does not become 0.
      if (v.as_uint() > 255) return tl::unexpected(invalid_value_uint(v.as_uint(), "u8"));
      return std::optional<std::uint8_t>{static_cast<std::uint8_t>(v.as_uint())};
    // A value stored as Int is refused without looking at its sign.
    case Json::Kind::Int:
      return tl::unexpected(invalid_value_int(v.as_int(), "u8"));
    default:
      return tl::unexpected(invalid_type(v, "u8"));
  }
}

Result<std::optional<double>> read_opt_fraction(const Json& v) {
  auto n = read_opt_number(v);
  if (!n) return n;
  // Written as !(x > 0) so that NaN fails too, since every comparison with NaN is false. 1 is
  // accepted, 0 is not.
  if (*n && (!(**n > 0) || **n > 1))
    return tl::unexpected(fmt::format("must be a fraction in (0, 1], got {}", float_plain(**n)));
  return n;
}

}  // namespace

// ------------------------------------------------------------- image

Result<Image> read_image(const Json& object) {
  Image img;
  // Tracks the presence of the key and not its content, so an explicit empty role still counts as
  // given.
  bool has_role = false;
  for (const auto& [k, v] : object.as_object()) {
    if (k == "role" || k == "dtype" || k == "resample" || k == "crop_mode" ||
        k == "channel_order") {
      // These five keys share one parse. The conditional chain below yields a reference to the
      // matching member, and its last arm stands for channel_order, so a key added to the
      // condition needs its own arm.
      auto t = read_text_value(v);
      if (!t) return spec_err(t);
      (k == "role"        ? img.role
       : k == "dtype"     ? img.dtype
       : k == "resample"  ? img.resample
       : k == "crop_mode" ? img.crop_mode
                          : img.channel_order) = std::move(*t);
      if (k == "role") has_role = true;
    } else if (k == "height" || k == "width" || k == "channels") {
      auto c = read_opt_count(v);
      if (!c) return spec_err(c);
      (k == "height" ? img.height : k == "width" ? img.width : img.channels) = *c;
    } else if (k == "layout") {
      auto l = read_image_layout(v);
      if (!l) return spec_err(l);
      img.layout = *l;
    } else if (k == "normalize") {
      // Three wire forms share this key: true selects unit scaling, false turns normalization off,
      // and an array is an explicit [min, max] range. Null is none of them and is an error.
      if (v.is_bool()) {
        img.normalize = v.as_bool() ? Normalize{NormalizeUnit{}} : Normalize{NormalizeOff{}};
      } else if (v.is_array()) {
        auto r = read_range(v);
        if (!r) return spec_err(r);
        img.normalize = *r;
      } else {
        return tl::unexpected(invalid_type(v, "a bool or a normalize range [min, max]"));
      }
    } else if (k == "lead_dims") {
      auto c = read_count(v);
      if (!c) return spec_err(c);
      img.lead_dims = *c;
    } else if (k == "upside_down" || k == "allow_upscale" || k == "optional") {
      auto b = read_bool(v);
      if (!b) return spec_err(b);
      (k == "upside_down"     ? img.upside_down
       : k == "allow_upscale" ? img.allow_upscale
                              : img.optional) = *b;
    } else if (k == "fit") {
      // Null is handled here because the accept-set reader is called for non-null values only.
      if (v.is_null()) {
        img.fit.reset();
      } else {
        auto f = read_fit_accept_set(v);
        if (!f) return spec_err(f);
        img.fit = std::move(*f);
      }
    } else if (k == "fill") {
      auto f = read_opt_u8(v);
      if (!f) return spec_err(f);
      img.fill = *f;
    } else if (k == "stack") {
      auto c = read_count(v);
      if (!c) return spec_err(c);
      // The count is an integer, so 1 and 64 are the outermost values accepted and 0 is refused.
      if (*c < 1 || *c > 64)
        return tl::unexpected(fmt::format("{} must be between 1 and {}, got {}", "stack", 64, *c));
      img.stack = *c;
    } else if (k == "crop" || k == "crop_area") {
      // Both keys accept null, which clears the field, or a fraction such as 0.9.
      auto f = read_opt_fraction(v);
      if (!f) return spec_err(f);
      (k == "crop" ? img.crop : img.crop_area) = *f;
    } else if (k == "jpeg_quality") {
      auto c = read_opt_count(v);
      if (!c) return spec_err(c);
      // The check has to precede the narrowing below: once the value is known to lie in 1 to 100,
      // the cast to 8 bits cannot change it.
      if (*c && (**c < 1 || **c > 100))
        return tl::unexpected(fmt::format("jpeg_quality must be between 1 and 100, got {}", **c));
      img.jpeg_quality =
          *c ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(**c)) : std::nullopt;
    } else if (k == "render") {
      // A single integer is accepted as a square, so 224 is stored as height 224 and width 224.
      auto p = read_opt_count_pair(v);
      if (!p) return spec_err(p);
      img.render = *p;
    } else if (k == "offsets") {
      auto o = read_offsets(v);
      if (!o) return spec_err(o);
      img.offsets = std::move(*o);
    } else if (k == "stack_pad") {
      if (!v.is_string()) return tl::unexpected(invalid_type(v, "enum StackPad"));
      if (v.as_string() == "first")
        img.stack_pad = StackPad::First;
      else if (v.as_string() == "black")
        img.stack_pad = StackPad::Black;
      else
        return tl::unexpected(unknown_variant(v.as_string(), {"first", "black"}));
    } else {
      // An unknown key is not an error. Its raw value is stored so that write_image can emit it
      // again.
      img.unrecognized_fields.insert_or_assign(k, v);
    }
  }
  if (!has_role) return tl::unexpected(missing_field("role"));
  return img;
}

namespace {

void write_opt_count(std::string& out, const std::optional<Count>& c) {
  if (c)
    out += fmt::format("{}", *c);
  else
    out += "null";
}

// Writes the keys in a fixed order, whatever order they were read in. Fields tested below against
// a default are skipped when they match it, so a value survives a write and a read only while
// these literals equal the defaults of Image.
void write_image(std::string& out, const Image& img) {
  out += "{\"type\":\"image\",\"role\":";
  write_json_string(out, img.role);
  out += ",\"height\":";
  write_opt_count(out, img.height);
  out += ",\"width\":";
  write_opt_count(out, img.width);
  out += ",\"layout\":";
  write_json_string(out, wire_name(img.layout));
  // An absent channels is left out, whereas an absent height or width is written as null.
  if (img.channels) out += fmt::format(",\"channels\":{}", *img.channels);
  out += ",\"dtype\":";
  write_json_string(out, img.dtype);
  out += ",\"normalize\":";
  // Reverses the mapping in read_image. The final branch takes the range without asking, so a
  // further alternative in this variant would need a branch before it.
  if (std::holds_alternative<NormalizeOff>(img.normalize))
    out += "false";
  else if (std::holds_alternative<NormalizeUnit>(img.normalize))
    out += "true";
  else
    write_range(out, std::get<Range>(img.normalize));
  out += fmt::format(",\"lead_dims\":{}", img.lead_dims);
  out += img.upside_down ? ",\"upside_down\":true" : ",\"upside_down\":false";
  out += ",\"resample\":";
  write_json_string(out, img.resample);
  if (img.allow_upscale) out += ",\"allow_upscale\":true";
  if (img.fit) {
    out += ",\"fit\":";
    write_accept_set(out, *img.fit);
  }
  if (img.optional) out += ",\"optional\":true";
  // fmt prints an unsigned 8-bit value as a number and not as a character, so 65 comes out as 65.
  if (img.fill) out += fmt::format(",\"fill\":{}", *img.fill);
  if (img.stack != 1) out += fmt::format(",\"stack\":{}", img.stack);
  if (img.crop) out += ",\"crop\":" + json_float_text(*img.crop);
  if (img.crop_area) out += ",\"crop_area\":" + json_float_text(*img.crop_area);
  if (img.crop_mode != "zoom") {
    out += ",\"crop_mode\":";
    write_json_string(out, img.crop_mode);
  }
  if (img.jpeg_quality) out += fmt::format(",\"jpeg_quality\":{}", *img.jpeg_quality);
  if (img.channel_order != "rgb") {
    out += ",\"channel_order\":";
    write_json_string(out, img.channel_order);
  }
  // The pair form is used even if a single integer was read: 224 is written as [224,224].
  if (img.render) out += fmt::format(",\"render\":[{},{}]", img.render->height, img.render->width);
  // An empty list that is present is written as [], which stays distinct from an absent one.
  if (img.offsets) out += fmt::format(",\"offsets\":[{}]", fmt::join(*img.offsets, ","));
  // First is the value left unwritten, so it has to be what a reader assumes when the key is
  // missing.
  if (img.stack_pad == StackPad::Black) out += ",\"stack_pad\":\"black\"";
  write_unrecognized(out, img.unrecognized_fields);
  out += '}';
}

}  // namespace

// ------------------------------------------------------------- text, custom

Result<Text> read_text(const Json& object) {
  // Role is the one required key. Container and fill keep the defaults of Text when they are
  // missing.
  Text t;
  bool has_role = false;
  for (const auto& [k, v] : object.as_object()) {
    if (k == "role") {
      auto s = read_text_value(v);
      if (!s) return spec_err(s);
      t.role = std::move(*s);
      has_role = true;
    } else if (k == "container") {
      if (!v.is_string()) return tl::unexpected(invalid_type(v, "enum TextContainer"));
      if (v.as_string() == "str")
        t.container = TextContainer::Str;
      else if (v.as_string() == "list")
        t.container = TextContainer::List;
      else
        return tl::unexpected(unknown_variant(v.as_string(), {"str", "list"}));
    } else if (k == "fill") {
      // Fill may be absent, and write_model_leaf writes that state as null.
      auto s = read_opt_text(v);
      if (!s) return spec_err(s);
      t.fill = std::move(*s);
    } else {
      t.unrecognized_fields.insert_or_assign(k, v);
    }
  }
  if (!has_role) return tl::unexpected(missing_field("role"));
  return t;
}

Result<Custom> read_custom(const Json& object) {
  // Everything except transform lands in the unrecognized fields, so extra settings on a custom
  // input pass through unchanged.
  Custom c;
  bool has_transform = false;
  for (const auto& [k, v] : object.as_object()) {
    if (k == "transform") {
      auto s = read_text_value(v);
      if (!s) return spec_err(s);
      c.transform = std::move(*s);
      has_transform = true;
    } else {
      c.unrecognized_fields.insert_or_assign(k, v);
    }
  }
  if (!has_transform) return tl::unexpected(missing_field("transform"));
  return c;
}

// ------------------------------------------------------------- state

Result<ConcatPart> concat_part_from_wire(ConcatPart p) {
  // Checks the rules that tie the fields of one part together and returns the part unaltered if
  // they hold. This pointer refers into p, so p must not be moved before the last message that
  // uses it has been built.
  const std::string* role = p.role ? &*p.role : nullptr;
  // Tests presence, not value, so an index of 0 together with a dim is also refused.
  if (p.dim && p.index)
    return tl::unexpected(
        fmt::format("state part {} sets both dim and index; index selects one element and dim "
                    "truncates to the leading N -- set "
                    "one, not both",
                    debug_opt(role)));
  // Comes before the comparisons of fill with 0, so those never see NaN or infinity.
  if (!std::isfinite(p.fill))
    return tl::unexpected(fmt::format("state part {} fill must be finite", debug_opt(role)));
  // A part without a role is a block of constants, such as dim 4 with fill 1, which supplies four
  // values of 1. Nothing else can tell its size, so dim is mandatory here.
  if (!role) {
    if (!p.dim)
      return tl::unexpected(
          std::string("a constant (role-less) state part needs dim to size itself"));
    if (p.encoding || p.index || p.range || p.post_rotate || p.scale || p.offset || p.frame ||
        p.optional)
      return tl::unexpected(
          std::string("a constant (role-less) state part carries only dim and fill; drop "
                      "encoding/index/range/optional/post_rotate/scale/offset/frame"));
    return p;
  }
  // From here on the part has a role. A non-zero fill makes sense only if the value may be
  // missing, so it requires optional.
  if (p.fill != 0 && !p.optional)
    return tl::unexpected(
        fmt::format("state part {}: fill applies only to a constant (role-less) or optional part; "
                    "a roled, non-optional part "
                    "takes its values from the env",
                    debug_quote(*role)));
  // Must stay ahead of the next check, which dereferences encoding on the strength of this one.
  if (p.post_rotate && !p.encoding)
    return tl::unexpected(
        fmt::format("state part {}: post_rotate needs a rotation encoding", debug_quote(*role)));
  if (p.post_rotate && std::holds_alternative<CustomEncoding>(*p.encoding))
    return tl::unexpected(
        fmt::format("state part {}: post_rotate cannot combine with a custom encoding; fold the "
                    "rotation into the repack",
                    debug_quote(*role)));
  return p;
}

Result<State> state_from_wire(State s) {
  // Runs after the parts have passed their own checks, and looks at the list as a whole.
  if (s.components.empty())
    return tl::unexpected(std::string("a state input needs at least one component"));
  bool any_role = false;
  // An optional part with a role is enough to satisfy this rule.
  for (const auto& p : s.components) any_role = any_role || p.role.has_value();
  if (!any_role)
    return tl::unexpected(
        std::string("a state input of only constant parts reads nothing from the env; give it at "
                    "least one roled part"));
  return s;
}

namespace {

// Accepts two spellings of a part: a plain string, which is short for an object holding just a
// role, and a full object.
Result<ConcatPart> read_part(const Json& v) {
  ConcatPart p;
  if (v.is_string()) {
    // With nothing but the role set there are no field combinations to check, so this path returns
    // directly.
    p.role = v.as_string();
    return p;
  }
  if (!v.is_object())
    return tl::unexpected(invalid_type(v, "a role name (string) or a state-part object"));
  for (const auto& [k, val] : v.as_object()) {
    if (k == "dim" || k == "index") {
      auto c = read_opt_count(val);
      if (!c) return spec_err(c);
      (k == "dim" ? p.dim : p.index) = *c;
    } else if (k == "encoding") {
      auto e = read_opt_list_encoding(val);
      if (!e) return spec_err(e);
      p.encoding = std::move(*e);
    } else if (k == "fill") {
      auto f = read_f64(val);
      if (!f) return spec_err(f);
      p.fill = *f;
    } else if (k == "frame" || k == "role") {
      // Role may be null here, which makes the part a constant one, just as leaving the key out
      // does.
      auto t = read_opt_text(val);
      if (!t) return spec_err(t);
      (k == "frame" ? p.frame : p.role) = std::move(*t);
    } else if (k == "offset" || k == "scale") {
      auto n = read_opt_number(val);
      if (!n) return spec_err(n);
      (k == "offset" ? p.offset : p.scale) = *n;
    } else if (k == "optional") {
      auto b = read_bool(val);
      if (!b) return spec_err(b);
      p.optional = *b;
    } else if (k == "post_rotate") {
      if (val.is_null()) {
        p.post_rotate.reset();
      } else {
        auto r = read_rotation_literal(val);
        if (!r) return spec_err(r);
        p.post_rotate = std::move(*r);
      }
    } else if (k == "range") {
      auto r = read_opt_range(val);
      if (!r) return spec_err(r);
      p.range = *r;
    } else {
      p.unrecognized_fields.insert_or_assign(k, val);
    }
  }
  // The combination rules wait until every key has been read, so the outcome does not depend on
  // key order. For example, fill may come before the optional that permits it.
  return concat_part_from_wire(std::move(p));
}

// Decides whether a part can be written as a plain string without losing anything. A field added
// to ConcatPart has to be tested here too, or write_part would silently drop it from parts that
// otherwise look bare.
bool part_is_bare_role(const ConcatPart& p) {
  return p.role && !p.encoding && !p.dim && !p.index && !p.range && !p.post_rotate && !p.scale &&
         !p.offset && !p.frame && !p.optional && p.fill == 0 && p.unrecognized_fields.empty();
}

void write_part(std::string& out, const ConcatPart& p) {
  if (part_is_bare_role(p)) {
    write_json_string(out, *p.role);
    return;
  }
  // Keys after the first one are written with a leading comma; the first may
  // be any of them, so build the body and drop its first comma.
  std::string body;
  if (p.role) {
    write_key(body, "role");
    write_json_string(body, *p.role);
  }
  if (p.encoding) {
    write_key(body, "encoding");
    write_encoding(body, *p.encoding);
  }
  if (p.dim) body += fmt::format(",\"dim\":{}", *p.dim);
  if (p.index) body += fmt::format(",\"index\":{}", *p.index);
  if (p.range) {
    write_key(body, "range");
    write_range(body, *p.range);
  }
  if (p.optional) body += ",\"optional\":true";
  // Zero is left out, matching the bare-role test, which treats a fill of 0 as unset.
  if (p.fill != 0) body += ",\"fill\":" + json_float_text(p.fill);
  if (p.post_rotate) {
    write_key(body, "post_rotate");
    write_rotation_literal(body, *p.post_rotate);
  }
  if (p.scale) body += ",\"scale\":" + json_float_text(*p.scale);
  if (p.offset) body += ",\"offset\":" + json_float_text(*p.offset);
  if (p.frame) {
    write_key(body, "frame");
    write_json_string(body, *p.frame);
  }
  write_unrecognized(body, p.unrecognized_fields);
  out += '{';
  // Copies from position 1, so a body of ,"dim":4 yields {"dim":4}. The test for an empty body is
  // needed because append throws when the start position lies past the end of the source string.
  if (!body.empty()) out.append(body, 1);
  out += '}';
}

// Parts are written in list order, and each picks its string or object form on its own, so one
// array can mix both.
void write_state(std::string& out, const State& s) {
  out += "{\"type\":\"state\",\"components\":[";
  for (std::size_t i = 0; i < s.components.size(); ++i) {
    if (i) out += ',';
    write_part(out, s.components[i]);
  }
  out += ']';
  if (s.pad_to) out += fmt::format(",\"pad_to\":{}", *s.pad_to);
  out += ",\"dtype\":";
  write_json_string(out, s.dtype);
  // A reshape of -1 and 7 is written as [-1,7]. An absent one writes no key.
  if (s.reshape) out += fmt::format(",\"reshape\":[{}]", fmt::join(*s.reshape, ","));
  if (s.container == StateContainer::List) out += ",\"container\":\"list\"";
  write_unrecognized(out, s.unrecognized_fields);
  out += '}';
}

}  // namespace

Result<State> read_state(const Json& object) {
  State s;
  bool has_components = false;
  for (const auto& [k, v] : object.as_object()) {
    if (k == "components") {
      if (!v.is_array()) return tl::unexpected(invalid_type(v, kExpectSequence));
      // Set before the elements are read, so an empty array is reported as having no components
      // and not as a missing field.
      has_components = true;
      for (const auto& e : v.as_array()) {
        auto p = read_part(e);
        if (!p) return spec_err(p);
        // Parts are appended in the order of the array, and write_state keeps that order.
        s.components.push_back(std::move(*p));
      }
    } else if (k == "container") {
      if (!v.is_string()) return tl::unexpected(invalid_type(v, "enum StateContainer"));
      if (v.as_string() == "array")
        s.container = StateContainer::Array;
      else if (v.as_string() == "list")
        s.container = StateContainer::List;
      else
        return tl::unexpected(unknown_variant(v.as_string(), {"array", "list"}));
    } else if (k == "dtype") {
      auto t = read_text_value(v);
      if (!t) return spec_err(t);
      s.dtype = std::move(*t);
    } else if (k == "pad_to") {
      auto c = read_opt_count(v);
      if (!c) return spec_err(c);
      s.pad_to = *c;
    } else if (k == "reshape") {
      auto d = read_opt_dims(v);
      if (!d) return spec_err(d);
      s.reshape = std::move(*d);
    } else {
      s.unrecognized_fields.insert_or_assign(k, v);
    }
  }
  if (!has_components) return tl::unexpected(missing_field("components"));
  // The whole-list rules need the complete components, so they come last.
  return state_from_wire(std::move(s));
}

// ------------------------------------------------------------- document

namespace {

// Picks the reader by the type string. The object must already be known to hold a string under
// type, because the lookup result is used without a check.
Result<ModelLeaf> read_model_leaf(const Json& object) {
  const std::string& kind = object.find("type")->as_string();
  // Wraps whatever leaf type a reader returns into the common variant and passes its error
  // through. It is generic because each reader has its own Result type.
  auto known = [](auto r) -> Result<ModelLeaf> {
    if (!r) return tl::unexpected(r.error());
    return ModelLeaf{ModelLeafKnown{std::move(*r)}};
  };
  // The type key is removed first. Otherwise the readers would store it as an unrecognized field,
  // and the writers would emit it a second time.
  if (kind == "image") return known(read_image(without_type(object)));
  if (kind == "state") return known(read_state(without_type(object)));
  if (kind == "text") return known(read_text(without_type(object)));
  if (kind == "custom") return known(read_custom(without_type(object)));
  // An unknown kind is kept, not refused. The object is stored complete with its type key, so it
  // can be written back without being understood.
  return ModelLeaf{UnknownLeaf{kind, object}};
}

void write_model_leaf(std::string& out, const ModelLeaf& leaf) {
  // The raw object still contains its own type, so nothing is added around it.
  if (const auto* u = std::get_if<UnknownLeaf>(&leaf)) {
    write_json(out, u->raw);
    return;
  }
  std::visit(
      [&](const auto& rec) {
        using T = std::decay_t<decltype(rec)>;
        // The branches must be chosen at compile time, since each one uses members the other types
        // lack. The last branch takes whatever is left, which is the custom leaf.
        if constexpr (std::is_same_v<T, Image>) {
          write_image(out, rec);
        } else if constexpr (std::is_same_v<T, State>) {
          write_state(out, rec);
        } else if constexpr (std::is_same_v<T, Text>) {
          out += "{\"type\":\"text\",\"role\":";
          write_json_string(out, rec.role);
          // Container is spelled out for both values here, unlike in write_state, which omits the
          // array form.
          out += rec.container == TextContainer::List ? ",\"container\":\"list\""
                                                      : ",\"container\":\"str\"";
          out += ",\"fill\":";
          if (rec.fill)
            write_json_string(out, *rec.fill);
          else
            out += "null";
          write_unrecognized(out, rec.unrecognized_fields);
          out += '}';
        } else {
          out += "{\"type\":\"custom\",\"transform\":";
          write_json_string(out, rec.transform);
          write_unrecognized(out, rec.unrecognized_fields);
          out += '}';
        }
      },
      std::get<ModelLeafKnown>(leaf));
}

}  // namespace

// Parses the text in one pass. The two callbacks fill spec through references while
// read_two_key_document runs, so spec has to outlive that call.
Result<ModelSpec> read_model_spec(std::string_view text) {
  TextReader r(text);
  ModelSpec spec;
  TwoKeyDoc doc{"input", "output", "ModelSpec",
                [&](TextReader& tr) -> Result<void> {
                  // TOVREL_TRY returns from the enclosing function on failure. Here that is the
                  // callback, so the error goes to the document reader first and leaves this
                  // function through the last TOVREL_TRY below.
                  auto n = TOVREL_TRY(read_node<ModelLeaf>(tr, "model input", read_model_leaf));
                  spec.input = std::move(n);
                  return {};
                },
                [&](TextReader& tr) -> Result<void> {
                  auto a = TOVREL_TRY(read_action(tr));
                  spec.output = std::move(a);
                  return {};
                }};
  TOVREL_TRY(read_two_key_document(r, doc));
  return spec;
}

// Produces compact text with input first and output second. Unknown leaves and unrecognized fields
// are included, so reading a document and writing it again keeps them.
std::string write_model_spec(const ModelSpec& spec) {
  std::string out = "{\"input\":";
  write_node(out, spec.input, write_model_leaf);
  out += ",\"output\":";
  write_action(out, spec.output);
  out += '}';
  return out;
}

}  // namespace tovrel::adapters
