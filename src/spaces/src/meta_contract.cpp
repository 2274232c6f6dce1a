/*
 * Compares metadata values in depth and translates autoreset modes to names and from integer
 * codes. Equality first matches the held alternative, then its content, calling itself for the
 * elements of lists and maps. The two autoreset functions share no table, so a new mode needs an
 * entry in each.
 */
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/meta.hpp"

namespace tovrel::spaces {

bool operator==(const MetaValue& a, const MetaValue& b) {
  if (a.value.index() != b.value.index()) return false;
  // The fixed std::get indices rely on each Kind matching its place in the variant; a mismatch
  // would throw.
  switch (a.kind()) {
    case MetaValue::Kind::None:
      return true;
    case MetaValue::Kind::Bool:
      return std::get<1>(a.value) == std::get<1>(b.value);
    case MetaValue::Kind::Integer:
      return std::get<2>(a.value) == std::get<2>(b.value);
    case MetaValue::Kind::Number:
      // NaN is unequal to itself, so a value holding one does not equal its own copy.
      return std::get<3>(a.value) == std::get<3>(b.value);
    case MetaValue::Kind::Text:
      return std::get<4>(a.value) == std::get<4>(b.value);
    case MetaValue::Kind::Bytes:
      return std::get<5>(a.value) == std::get<5>(b.value);
    case MetaValue::Kind::List: {
      const MetaList& x = std::get<6>(a.value);
      const MetaList& y = std::get<6>(b.value);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case MetaValue::Kind::Map: {
      const MetaMap& x = std::get<7>(a.value);
      const MetaMap& y = std::get<7>(b.value);
      if (x.size() != y.size()) return false;
      // Equal sizes let the test on i guard the end of both maps.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !(i->second == j->second)) return false;
      return true;
    }
  }
  return false;
}

std::string_view autoreset_mode_name(AutoresetMode m) {
  switch (m) {
    case AutoresetMode::NextStep:
      return "NEXT_STEP";
    case AutoresetMode::SameStep:
      return "SAME_STEP";
    case AutoresetMode::Disabled:
      return "DISABLED";
  }
  return "DISABLED";
}

tl::expected<AutoresetMode, UnknownAutoresetMode> autoreset_mode_from_wire(std::int32_t code) {
  switch (code) {
    case 0:
      return AutoresetMode::Disabled;
    case 1:
      return AutoresetMode::NextStep;
    case 2:
      return AutoresetMode::SameStep;
    // Codes 0 and 3 both give Disabled; a code outside 0 to 3 comes back in the error.
    case 3:
      return AutoresetMode::Disabled;
    default:
      return tl::unexpected(UnknownAutoresetMode{code});
  }
}

}  // namespace tovrel::spaces
