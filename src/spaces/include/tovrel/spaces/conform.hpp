// Conformance of values to specifications, and the validation policy that
// grades soft failures.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::spaces {

/// The result of conforming a value. `Invalid` (wrong kind, shape, dtype or
/// structure, NaN, a category out of range, an uncheckable specification) is
/// an error under every policy; `Mismatch` (Box bounds, Text length or
/// characters) is graded by the policy.
struct ConformOutcome {
  enum class Kind : std::uint8_t { Conforms, Invalid, Mismatch };
  Kind kind = Kind::Conforms;
  SpaceError error;  // empty for Conforms

  static ConformOutcome conforms() { return {}; }
  static ConformOutcome invalid(SpaceError e) { return {Kind::Invalid, std::move(e)}; }
  static ConformOutcome mismatch(SpaceError e) { return {Kind::Mismatch, std::move(e)}; }
  bool ok() const noexcept { return kind == Kind::Conforms; }
  friend bool operator==(const ConformOutcome&, const ConformOutcome&) = default;
};

/// The result of grading an outcome under a policy.
struct PolicyVerdict {
  enum class Kind : std::uint8_t { Pass, Warning, Reject };
  Kind kind = Kind::Pass;
  SpaceError error;  // empty for Pass
  friend bool operator==(const PolicyVerdict&, const PolicyVerdict&) = default;
};

/// How a `Mismatch` is treated: a warning (default), an error, or ignored.
enum class ValidationPolicy : std::uint8_t { Warn = 0, Strict = 1, Off = 2 };

/// Conforms at the root path "$".
ConformOutcome conform(const SpaceSpec& spec, const SpaceValue& value);
/// Nothing when the value conforms, else the error (Invalid or Mismatch).
std::optional<SpaceError> contains(const SpaceSpec& spec, const SpaceValue& value);
/// Conforms at "$" and grades the outcome under `policy`.
PolicyVerdict check(ValidationPolicy policy, const SpaceSpec& spec, const SpaceValue& value);
/// Grades an already computed outcome.
PolicyVerdict grade(ValidationPolicy policy, ConformOutcome outcome);

/// Reads `TOVREL_VALIDATION_POLICY` now (call at each use): trimmed and
/// ASCII-lower-cased, "strict" and "off" select those; anything else,
/// unset or invalid UTF-8 gives `Warn`.
ValidationPolicy validation_policy_from_env();
/// The same rule applied to a text.
ValidationPolicy parse_validation_policy(std::string_view text);

/// Conforms a node found at `path`.
ConformOutcome conform_at(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
ConformOutcome conform_box(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
ConformOutcome conform_text(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
ConformOutcome conform_tuple(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
tl::expected<void, SpaceError> contains_discrete(const SpaceSpec& spec, const SpaceValue& value,
                                                 std::string_view path);
tl::expected<void, SpaceError> contains_multidiscrete(const SpaceSpec& spec,
                                                      const SpaceValue& value,
                                                      std::string_view path);

/// Decodes typed Box bounds expecting `expected` scalars of `dtype`.
tl::expected<std::vector<Scalar>, SpaceError> decode_typed_bounds(ByteSpan bytes,
                                                                  std::uint64_t expected,
                                                                  DType dtype,
                                                                  std::string_view path);

namespace detail {
/// Box conformance element by element, without the vectorised pre-pass.
/// Same result as `conform_box`; kept callable for equivalence tests.
ConformOutcome conform_box_exact(const SpaceSpec& spec, const SpaceValue& value,
                                 std::string_view path);
/// The pre-pass of `conform_box` for a tensor already known to match the
/// specification's shape and (specified) dtype: true only when every element
/// conforms to `box`'s bounds (no NaN, no violation). False when it finds a
/// problem or cannot decide; the exact check then gives the outcome.
bool box_conforms_fast(const BoxSpec& box, const Tensor& t);
}  // namespace detail

}  // namespace tovrel::spaces
