#pragma once
// Rotation encodings, fit modes, image layouts, preference lists of wire
// names, encoding declarations (named or custom) and fixed rotations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/json.hpp"

namespace tovrel::adapters {

enum class RotationEncoding : std::uint8_t {
  QuatXyzw,
  QuatWxyz,
  AxisAngle,
  Rot6d,
  Rot6dRowmajor,
  EulerXyz
};
inline constexpr std::array<RotationEncoding, 6> kRotationEncodings = {
    RotationEncoding::QuatXyzw, RotationEncoding::QuatWxyz,      RotationEncoding::AxisAngle,
    RotationEncoding::Rot6d,    RotationEncoding::Rot6dRowmajor, RotationEncoding::EulerXyz};

enum class FitMode : std::uint8_t { Stretch, Crop, Pad };
enum class ImageLayout : std::uint8_t { Hwc, Chw };

std::string_view wire_name(RotationEncoding e);
std::string_view wire_name(FitMode m);
std::string_view wire_name(ImageLayout l);
// Number of values of a rotation in this encoding.
std::size_t width(RotationEncoding e);

// The closed vocabularies: exact, case-sensitive match of the wire name.
template <class T>
struct WireVocab;
template <>
struct WireVocab<RotationEncoding> {
  static std::optional<RotationEncoding> from_wire(std::string_view s);
};
template <>
struct WireVocab<FitMode> {
  static std::optional<FitMode> from_wire(std::string_view s);
};
std::optional<ImageLayout> image_layout_from_wire(std::string_view s);

// One entry of a preference list: a recognized value or the unrecognized
// name as written.
template <class T>
struct AcceptEntry {
  std::variant<T, std::string> value;
  bool recognized() const { return value.index() == 0; }
  std::string wire_text() const {
    return recognized() ? std::string(wire_name(std::get<0>(value))) : std::get<1>(value);
  }
  friend bool operator==(const AcceptEntry&, const AcceptEntry&) = default;
};

// A preference list: never empty, document order, no two entries written
// with the same text. Earlier entries are preferred.
template <class T>
struct AcceptSet {
  std::vector<AcceptEntry<T>> entries;
  std::vector<std::string> wire_names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.wire_text());
    return out;
  }
  friend bool operator==(const AcceptSet&, const AcceptSet&) = default;
};

// A host-side encoding built on a rotation encoding.
struct CustomEncoding {
  static std::string default_name() { return "custom"; }
  std::string name = default_name();
  RotationEncoding base = RotationEncoding::QuatXyzw;
  std::optional<std::string> from_base;  // observation side
  std::optional<std::string> to_base;    // action side
  // None, or the failure message when neither entry point is named.
  Result<void> validate() const;
  friend bool operator==(const CustomEncoding&, const CustomEncoding&) = default;
};

template <class N>
using Encoding = std::variant<N, CustomEncoding>;
// Model state parts: a name or a preference list of names, or custom.
using ListEncoding = Encoding<AcceptSet<RotationEncoding>>;
// Actuators: one name, or custom.
using SingleEncoding = Encoding<RotationEncoding>;

// A rotation literal as the document holds it, unchecked.
struct RotationLiteralWire {
  RotationEncoding encoding = RotationEncoding::QuatXyzw;
  std::vector<double> value;
};

// A checked fixed rotation.
class RotationLiteral {
 public:
  static Result<RotationLiteral> try_from(RotationLiteralWire wire);
  RotationEncoding encoding() const { return encoding_; }
  const std::vector<double>& value() const { return value_; }
  // The 3x3 rotation matrix, row after row, in 32-bit floats.
  std::array<float, 9> matrix() const;
  friend bool operator==(const RotationLiteral&, const RotationLiteral&) = default;

 private:
  RotationEncoding encoding_ = RotationEncoding::QuatXyzw;
  std::vector<double> value_;
};

// Expectation texts.
inline constexpr const char* kExpectAcceptSet =
    "an encoding name or a non-empty list of encoding names";
inline constexpr const char* kExpectEncoding =
    "an encoding name, a list of encoding names, or a custom-encoding object";

// Readers over one JSON value; each gives the value or the refusal message.
Result<RotationEncoding> read_rotation_encoding(const Json& v);
Result<ImageLayout> read_image_layout(const Json& v);
Result<AcceptSet<RotationEncoding>> read_encoding_accept_set(const Json& v);
Result<AcceptSet<FitMode>> read_fit_accept_set(const Json& v);
// Null gives none.
Result<std::optional<ListEncoding>> read_opt_list_encoding(const Json& v);
Result<std::optional<SingleEncoding>> read_opt_single_encoding(const Json& v);
// A JSON object; includes `validate`.
Result<CustomEncoding> read_custom_encoding(const Json& v);
Result<RotationLiteral> read_rotation_literal(const Json& v);

// Canonical writers.
void write_accept_set(std::string& out, const AcceptSet<RotationEncoding>& s);
void write_accept_set(std::string& out, const AcceptSet<FitMode>& s);
void write_custom_encoding(std::string& out, const CustomEncoding& c);
void write_encoding(std::string& out, const ListEncoding& e);
void write_encoding(std::string& out, const SingleEncoding& e);
void write_rotation_literal(std::string& out, const RotationLiteral& r);

// "[1.0, 0.5, 1e-5]": the debug text of each value, joined by ", ".
std::string debug_float_list(const std::vector<double>& values);

}  // namespace tovrel::adapters
