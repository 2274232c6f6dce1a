/*
 * Reads, checks and writes the JSON forms of rotation encodings, image fits, image layouts and
 * rotation literals. Readers take a parsed Json value and stop at the first problem with an error
 * text; writers append compact JSON to the caller's string. The wire_name functions are the shared
 * vocabulary: from_wire searches them in reverse, the writers print from them, and width gives the
 * element count a literal must have. A rotation literal is first read into a plain wire struct,
 * then RotationLiteral::try_from expands it to a matrix and accepts it only when that matrix is a
 * proper rotation.
 */
#include "tovrel/adapters/encodings.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "tovrel/adapters/geometry.hpp"

#include "msg.hpp"

namespace tovrel::adapters {

using detail::duplicate_field;
using detail::invalid_length;
using detail::invalid_type;
using detail::invalid_type_named;
using detail::missing_field;
using detail::unknown_field;
using detail::unknown_variant;

std::string_view wire_name(RotationEncoding e) {
  switch (e) {
    case RotationEncoding::QuatXyzw:
      return "quat_xyzw";
    case RotationEncoding::QuatWxyz:
      return "quat_wxyz";
    case RotationEncoding::AxisAngle:
      return "axis_angle";
    case RotationEncoding::Rot6d:
      return "rot6d";
    case RotationEncoding::Rot6dRowmajor:
      return "rot6d_rowmajor";
    case RotationEncoding::EulerXyz:
      return "euler_xyz";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler that checks switches can point at a new enumerator that was left out.
  return "";
}

std::string_view wire_name(FitMode m) {
  switch (m) {
    case FitMode::Stretch:
      return "stretch";
    case FitMode::Crop:
      return "crop";
    case FitMode::Pad:
      return "pad";
  }
  return "";
}

std::string_view wire_name(ImageLayout l) { return l == ImageLayout::Hwc ? "hwc" : "chw"; }

std::size_t width(RotationEncoding e) {
  switch (e) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz:
      return 4;
    case RotationEncoding::AxisAngle:
    case RotationEncoding::EulerXyz:
      return 3;
    case RotationEncoding::Rot6d:
    case RotationEncoding::Rot6dRowmajor:
      return 6;
  }
  return 0;
}

// Compares the text with wire_name of each listed encoding, so names are read and printed from one
// table. An encoding missing from kRotationEncodings would still be printed but could not be read
// back.
std::optional<RotationEncoding> WireVocab<RotationEncoding>::from_wire(std::string_view s) {
  for (auto e : kRotationEncodings)
    if (wire_name(e) == s) return e;
  return std::nullopt;
}

std::optional<FitMode> WireVocab<FitMode>::from_wire(std::string_view s) {
  // The modes are listed by hand here, so a new one must be added both to this list and to
  // wire_name.
  for (auto m : {FitMode::Stretch, FitMode::Crop, FitMode::Pad})
    if (wire_name(m) == s) return m;
  return std::nullopt;
}

std::optional<ImageLayout> image_layout_from_wire(std::string_view s) {
  if (s == "hwc") return ImageLayout::Hwc;
  if (s == "chw") return ImageLayout::Chw;
  return std::nullopt;
}

// A non-string where a closed name set is read is named as the enumeration
// it stands for: "invalid type: null, expected enum ImageLayout".
Result<RotationEncoding> read_rotation_encoding(const Json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "enum RotationEncoding"));
  if (auto e = WireVocab<RotationEncoding>::from_wire(v.as_string())) return *e;
  // These names serve only the error text and do not come from wire_name, so they have to be kept
  // in step with it by hand.
  return tl::unexpected(unknown_variant(v.as_string(), {"quat_xyzw", "quat_wxyz", "axis_angle",
                                                        "rot6d", "rot6d_rowmajor", "euler_xyz"}));
}

Result<ImageLayout> read_image_layout(const Json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "enum ImageLayout"));
  if (auto l = image_layout_from_wire(v.as_string())) return *l;
  return tl::unexpected(unknown_variant(v.as_string(), {"hwc", "chw"}));
}

namespace {

// A name outside the vocabulary is not an error here: it is kept as text, and
// write_accept_set_impl prints it again through wire_text. This differs from
// read_rotation_encoding, which refuses names it does not know.
template <class T>
AcceptEntry<T> entry_of(const std::string& text) {
  if (auto val = WireVocab<T>::from_wire(text)) return AcceptEntry<T>{*val};
  return AcceptEntry<T>{text};
}

// Takes either one string or a list of strings and keeps the order given, since the list states a
// preference. For example ["rot6d","quat_xyzw","rot6d"] becomes two entries, rot6d and then
// quat_xyzw.
template <class T>
Result<AcceptSet<T>> read_accept_set(const Json& v) {
  AcceptSet<T> out;
  if (v.is_string()) {
    out.entries.push_back(entry_of<T>(v.as_string()));
    return out;
  }
  if (!v.is_array()) return tl::unexpected(invalid_type(v, kExpectAcceptSet));
  std::set<std::string> seen;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return tl::unexpected(invalid_type(e, "a string"));
    // Repeats are compared by their text and dropped, so the first occurrence fixes the place in
    // the order. The set only remembers what was seen; the order lives in the entries vector.
    if (!seen.insert(e.as_string()).second) continue;
    out.entries.push_back(entry_of<T>(e.as_string()));
  }
  // Only an empty array gets here with no entries, because a name is skipped only after it has
  // been entered once.
  if (out.entries.empty())
    return tl::unexpected(
        std::string("an encoding preference list must name at least one encoding"));
  return out;
}

template <class T>
void write_accept_set_impl(std::string& out, const AcceptSet<T>& s) {
  // A set of one is written as a bare string, so a list read as ["rot6d"] comes out as "rot6d";
  // both forms read back to the same set.
  if (s.entries.size() == 1) {
    write_json_string(out, s.entries[0].wire_text());
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (i) out += ',';
    write_json_string(out, s.entries[i].wire_text());
  }
  out += ']';
}

}  // namespace

Result<AcceptSet<RotationEncoding>> read_encoding_accept_set(const Json& v) {
  return read_accept_set<RotationEncoding>(v);
}
Result<AcceptSet<FitMode>> read_fit_accept_set(const Json& v) {
  return read_accept_set<FitMode>(v);
}

void write_accept_set(std::string& out, const AcceptSet<RotationEncoding>& s) {
  write_accept_set_impl(out, s);
}
void write_accept_set(std::string& out, const AcceptSet<FitMode>& s) {
  write_accept_set_impl(out, s);
}

// Either direction alone is enough, and both together are fine. The contents of the two texts are
// not examined here.
Result<void> CustomEncoding::validate() const {
  if (!from_base && !to_base)
    return fail(
        fmt::format("custom encoding {} needs at least one of from_base (observation side) or "
                    "to_base (action side)",
                    debug_quote(name)));
  return {};
}

// Strict about keys: unknown and repeated ones are refused. The base must be a known encoding
// name, while a missing name leaves the struct's initial value in place.
Result<CustomEncoding> read_custom_encoding(const Json& v) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, "struct CustomEncoding"));
  CustomEncoding out;
  // These flags are needed beside the optionals because an explicit null counts as a key seen yet
  // leaves its optional empty; a second from_base after a null one is still a duplicate.
  bool has_base = false, has_name = false, has_from = false, has_to = false;
  auto opt_text = [](const Json& j) -> Result<std::optional<std::string>> {
    if (j.is_null()) return std::optional<std::string>{};
    if (!j.is_string()) return tl::unexpected(invalid_type(j, "a string"));
    return std::optional<std::string>{j.as_string()};
  };
  for (const auto& [key, val] : v.as_object()) {
    if (key == "base") {
      if (has_base) return tl::unexpected(duplicate_field(key));
      has_base = true;
      auto e = TOVREL_TRY(read_rotation_encoding(val));
      out.base = e;
    } else if (key == "name") {
      if (has_name) return tl::unexpected(duplicate_field(key));
      has_name = true;
      if (!val.is_string()) return tl::unexpected(invalid_type(val, "a string"));
      out.name = val.as_string();
    } else if (key == "from_base") {
      if (has_from) return tl::unexpected(duplicate_field(key));
      has_from = true;
      auto t = TOVREL_TRY(opt_text(val));
      out.from_base = t;
    } else if (key == "to_base") {
      if (has_to) return tl::unexpected(duplicate_field(key));
      has_to = true;
      auto t = TOVREL_TRY(opt_text(val));
      out.to_base = t;
    } else {
      return tl::unexpected(unknown_field(key, {"base", "name", "from_base", "to_base"}));
    }
  }
  if (!has_base) return tl::unexpected(missing_field("base"));
  // Has to wait until the loop is over, since the keys may come in any order and either of the two
  // texts can satisfy it. Explicit nulls for both fail just like two absent keys.
  TOVREL_TRY(out.validate());
  return out;
}

// The JSON type alone picks the form: null is no encoding, a string or list is an accept set, an
// object is a custom encoding. Once a form is picked its error is returned as it stands, and no
// other form is tried.
Result<std::optional<ListEncoding>> read_opt_list_encoding(const Json& v) {
  using R = std::optional<ListEncoding>;
  if (v.is_null()) return R{};
  if (v.is_string() || v.is_array())
    return read_encoding_accept_set(v).map([](auto s) { return R{ListEncoding{std::move(s)}}; });
  if (v.is_object())
    return read_custom_encoding(v).map([](auto c) { return R{ListEncoding{std::move(c)}}; });
  return tl::unexpected(invalid_type(v, kExpectEncoding));
}

Result<std::optional<SingleEncoding>> read_opt_single_encoding(const Json& v) {
  using R = std::optional<SingleEncoding>;
  if (v.is_null()) return R{};
  if (v.is_string())
    return read_rotation_encoding(v).map([](auto e) { return R{SingleEncoding{e}}; });
  if (v.is_object())
    return read_custom_encoding(v).map([](auto c) { return R{SingleEncoding{std::move(c)}}; });
  // A list is valid where a ListEncoding is read but not here, so it gets a message naming the
  // enumeration instead of the general one below.
  if (v.is_array()) return tl::unexpected(invalid_type_named("sequence", "enum RotationEncoding"));
  return tl::unexpected(invalid_type(v, kExpectEncoding));
}

void write_custom_encoding(std::string& out, const CustomEncoding& c) {
  out += "{\"base\":";
  write_json_string(out, wire_name(c.base));
  // The default name is left out of the output; a reader that finds no name key leaves the
  // struct's own initial name untouched.
  if (c.name != CustomEncoding::default_name()) {
    out += ",\"name\":";
    write_json_string(out, c.name);
  }
  if (c.from_base) {
    out += ",\"from_base\":";
    write_json_string(out, *c.from_base);
  }
  if (c.to_base) {
    out += ",\"to_base\":";
    write_json_string(out, *c.to_base);
  }
  out += '}';
}

void write_encoding(std::string& out, const ListEncoding& e) {
  // The variant is taken apart by position: index 0 is the accept set and index 1 the custom
  // encoding. Reordering the alternatives would break this.
  if (const auto* s = std::get_if<0>(&e))
    write_accept_set(out, *s);
  else
    write_custom_encoding(out, std::get<1>(e));
}

void write_encoding(std::string& out, const SingleEncoding& e) {
  if (const auto* s = std::get_if<0>(&e))
    write_json_string(out, wire_name(*s));
  else
    write_custom_encoding(out, std::get<1>(e));
}

// ---------------------------------------------------------------- literals

std::string debug_float_list(const std::vector<double>& values) {
  // Meant for error messages: entries are separated by a comma and a space and printed with
  // float_debug, while the JSON writer uses a bare comma and json_float_text.
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += float_debug(values[i]);
  }
  out += ']';
  return out;
}

namespace {
Result<std::vector<double>> read_float_list(const Json& v) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<double> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_number()) return tl::unexpected(invalid_type(e, "f64"));
    out.push_back(e.to_double());
  }
  return out;
}
}  // namespace

// Accepts an object, such as {"encoding":"quat_xyzw","value":[0,0,0,1]}, or the same two parts as
// a list, ["quat_xyzw",[0,0,0,1]]. Only the shape is checked here; whether the numbers form a
// rotation is decided by try_from at the end.
Result<RotationLiteral> read_rotation_literal(const Json& v) {
  RotationLiteralWire wire;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty())
      return tl::unexpected(invalid_length(0, "struct RotationLiteralWire with 2 elements"));
    auto e = TOVREL_TRY(read_rotation_encoding(a[0]));
    // The length is looked at only after the first element has been read, so a one-element list
    // with an unknown name reports the name and not the length.
    if (a.size() < 2)
      return tl::unexpected(invalid_length(1, "struct RotationLiteralWire with 2 elements"));
    auto vals = TOVREL_TRY(read_float_list(a[1]));
    // Surplus elements are reported last, after both parts have been read without error, and with
    // the full element count.
    if (a.size() > 2) return tl::unexpected(invalid_length(a.size(), "2 elements in sequence"));
    wire = RotationLiteralWire{e, std::move(vals)};
  } else if (v.is_object()) {
    bool has_enc = false, has_val = false;
    for (const auto& [key, val] : v.as_object()) {
      if (key == "encoding") {
        if (has_enc) return tl::unexpected(duplicate_field(key));
        has_enc = true;
        auto e = TOVREL_TRY(read_rotation_encoding(val));
        wire.encoding = e;
      } else if (key == "value") {
        if (has_val) return tl::unexpected(duplicate_field(key));
        has_val = true;
        auto vals = TOVREL_TRY(read_float_list(val));
        wire.value = std::move(vals);
      } else {
        return tl::unexpected(unknown_field(key, {"encoding", "value"}));
      }
    }
    if (!has_enc) return tl::unexpected(missing_field("encoding"));
    if (!has_val) return tl::unexpected(missing_field("value"));
  } else {
    return tl::unexpected(invalid_type(v, "struct RotationLiteralWire"));
  }
  return RotationLiteral::try_from(std::move(wire));
}

namespace {
// Expects exactly width(enc) values, because the entries are indexed without a check; try_from
// tests the count first. The result holds nine numbers row by row. The 6D columns stay raw so that
// try_from can see bad ones: rot6d [2,0,0,0,1,0] keeps a first column of length 2 and is refused,
// whereas to_matrix would have turned it into the identity.
std::array<float, 9> literal_matrix(RotationEncoding enc, const std::vector<double>& value) {
  std::vector<float> x(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) x[i] = static_cast<float>(value[i]);
  std::array<float, 9> out{};
  if (enc == RotationEncoding::Rot6d || enc == RotationEncoding::Rot6dRowmajor) {
    // The two given columns as they are (not orthonormalised) and their cross product.
    std::array<float, 3> a, b;
    if (enc == RotationEncoding::Rot6d) {
      a = {x[0], x[1], x[2]};
      b = {x[3], x[4], x[5]};
    } else {
      // The row-major form lists the first two columns row by row, so column a sits at positions
      // 0, 2, 4 and column b at 1, 3, 5.
      a = {x[0], x[2], x[4]};
      b = {x[1], x[3], x[5]};
    }
    const std::array<float, 3> c = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                    a[0] * b[1] - a[1] * b[0]};
    for (int r = 0; r < 3; ++r) {
      out[r * 3 + 0] = a[r];
      out[r * 3 + 1] = b[r];
      out[r * 3 + 2] = c[r];
    }
    return out;
  }
  // The remaining encodings go through the normal conversion, which normalises quaternions;
  // [0,0,0,2] as quat_xyzw therefore yields the identity and is accepted.
  const Mat3 m = to_matrix(x, enc);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r * 3 + c] = m[r][c];
  return out;
}
}  // namespace

// Worked out anew from the stored encoding and values on each call, so a caller that needs it
// often should keep the result.
std::array<float, 9> RotationLiteral::matrix() const { return literal_matrix(encoding_, value_); }

// The checks build on each other: the count must be right before literal_matrix indexes the
// values, the numbers must be finite before they are used, and the determinant is judged only once
// the columns are known to be orthonormal.
Result<RotationLiteral> RotationLiteral::try_from(RotationLiteralWire wire) {
  const std::string quoted = debug_quote(wire_name(wire.encoding));
  if (wire.value.size() != width(wire.encoding))
    return tl::unexpected(fmt::format("post_rotate: encoding {} needs {} values, got {}", quoted,
                                      width(wire.encoding), wire.value.size()));
  for (double d : wire.value)
    if (!std::isfinite(d))
      return tl::unexpected(fmt::format("post_rotate: value {} must be finite", float_plain(d)));
  const auto m32 = literal_matrix(wire.encoding, wire.value);
  double m[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = static_cast<double>(m32[r * 3 + c]);
  // Dot product of columns i and j. It is symmetric, so six pairs cover all nine: 1 is expected
  // for a column with itself and 0 for two different ones.
  auto dot = [&](int i, int j) {
    return (m[0][i] * m[0][j] + m[1][i] * m[1][j]) + m[2][i] * m[2][j];
  };
  const double tests[6] = {std::fabs(dot(0, 0) - 1), std::fabs(dot(0, 1)),
                           std::fabs(dot(0, 2)),     std::fabs(dot(1, 1) - 1),
                           std::fabs(dot(1, 2)),     std::fabs(dot(2, 2) - 1)};
  // The tolerance applies to squared lengths: a column of length 1.00004 gives 1.00008 and passes,
  // while one of length 1.0001 gives about 1.0002 and is refused.
  for (double t : tests)
    // A NaN column fails too.
    if (!(t <= 1e-4))
      return tl::unexpected(fmt::format(
          "post_rotate: {} value {} is not a rotation (its columns are not orthonormal)", quoted,
          debug_float_list(wire.value)));
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Orthonormal columns still allow a determinant of either 1 or -1, so this test is what tells a
  // rotation from a mirrored frame.
  if (!(std::fabs(det - 1) <= 1e-4))
    return tl::unexpected(
        fmt::format("post_rotate: {} value {} has determinant {} (a rotation has 1; a reflection "
                    "is not supported)",
                    quoted, debug_float_list(wire.value), float_plain(det)));
  RotationLiteral out;
  // The numbers are stored as they were given, in 64 bits and not normalised, so
  // write_rotation_literal prints what was read instead of a value derived from the matrix.
  out.encoding_ = wire.encoding;
  out.value_ = std::move(wire.value);
  return out;
}

// Uses the object form whichever of the two input forms the literal was read from.
void write_rotation_literal(std::string& out, const RotationLiteral& r) {
  out += "{\"encoding\":";
  write_json_string(out, wire_name(r.encoding()));
  out += ",\"value\":[";
  for (std::size_t i = 0; i < r.value().size(); ++i) {
    if (i) out += ',';
    out += json_float_text(r.value()[i]);
  }
  out += "]}";
}

}  // namespace tovrel::adapters
