/*
 * Checks the declared tags of an environment against its observation and action spaces and merges
 * both into one feature set. The two observation trees are walked in step, and a recognized leaf
 * or a role-carrying field of a split layout becomes a feature. The action components are
 * validated next, and advisories come last because they read what the two earlier steps stored.
 * Both sides share the helpers that settle ranges and role widths, and those address part of a
 * leaf by a start and a count. Failures travel back as results with an error kind, while
 * advisories never fail the join.
 */
#include "tovrel/adapters/join.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tovrel/adapters/roles.hpp"

namespace tovrel::adapters {

namespace {

// Held in 64 bits so that sums and products can be compared with the 32-bit limit before they are
// narrowed.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

using JoinResult = Result<void>;

// Returns the bare unexpected value rather than a JoinResult, so the same helper serves functions
// whose results carry different value types, such as range_rule.
tl::unexpected<Error> join_fail(ErrorKind kind, std::string message) {
  return tl::unexpected(Error{kind, std::move(message)});
}

std::string quoted_path(const NodePath& p) { return debug_quote(p.to_string()); }

std::string pair_text(double a, double b) {
  return fmt::format("({}, {})", float_debug(a), float_debug(b));
}

// Kinds that may back a state leaf. Text, Dict, Tuple and Unspecified are refused.
bool is_numeric(SpaceViewKind k) {
  return k == SpaceViewKind::Box || k == SpaceViewKind::Discrete ||
         k == SpaceViewKind::MultiBinary || k == SpaceViewKind::MultiDiscrete;
}

std::string describe(const SpaceView& v) { return describe_space(v.kind, v.shape.size()); }

// The uniform bound of one side over [start, start + n).
std::optional<double> uniform_bound(const std::optional<std::vector<double>>& side,
                                    std::uint64_t start, std::uint64_t n) {
  // An absent side and a non-uniform side both give nullopt, so callers cannot tell them apart.
  if (!side) return std::nullopt;
  const auto& v = *side;
  // A single stored value stands for every element, whatever slice is asked for.
  if (v.size() == 1) return v[0];
  // An empty slice has no first element to compare with, and a vector shorter than the slice's end
  // cannot describe it.
  if (n == 0 || v.size() < start + n) return std::nullopt;
  const double first = v[start];
  // Starts at the first element on purpose: NaN never equals itself, so a slice that begins with
  // NaN yields no bound. With [-1, -1, 0], the slice from 0 of length 2 gives -1, while length 3
  // gives nothing.
  for (std::uint64_t i = start; i < start + n; ++i)
    if (!(v[i] == first)) return std::nullopt;
  return first;
}

// Needs both sides uniform and finite; one infinite or mixed side discards the other as well. The
// finiteness test also catches a NaN that came through the single-value shortcut of uniform_bound.
std::optional<Range> finite_bounds(const SpaceView& view, std::uint64_t start, std::uint64_t n) {
  auto lo = uniform_bound(view.low, start, n);
  auto hi = uniform_bound(view.high, start, n);
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) return std::nullopt;
  return Range{*lo, *hi};
}

// Relative tolerance of one millionth, with the scale never below 1 so that values near zero still
// get an absolute margin. For 255 and 255.0002 the gap of 0.0002 is under about 0.000255, so they
// agree.
bool agrees(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  return std::fabs(a - b) <= std::max({std::fabs(a), std::fabs(b), 1.0}) * 0.000001;
}

// The declared range against the space's finite bounds over the slice.
Result<std::optional<Range>> range_rule(const std::optional<Range>& declared, const SpaceView& view,
                                        std::uint64_t start, std::uint64_t n,
                                        const std::string& who_quoted) {
  // Without usable space bounds the declaration stands unchecked, and may itself be empty. Without
  // a declaration the space's bounds are adopted. When both exist they must agree, and the
  // declared numbers are the ones kept.
  auto b = finite_bounds(view, start, n);
  if (!b) return declared;
  if (!declared) return std::optional<Range>{*b};
  if (!agrees(b->min, declared->min) || !agrees(b->max, declared->max))
    return join_fail(
        ErrorKind::RangeDisagrees,
        fmt::format("{} tag range {} disagrees with the space's finite bounds {}", who_quoted,
                    pair_text(declared->min, declared->max), pair_text(b->min, b->max)));
  return declared;
}

// A custom encoding is judged by its base rotation. The result is empty when it has none, and the
// caller then skips the width check.
std::optional<RotationEncoding> single_rotation(const SingleEncoding& e) {
  if (const auto* r = std::get_if<RotationEncoding>(&e)) return *r;
  return std::get<CustomEncoding>(e).base;
}

// Sizes that are negative or do not fit 32 bits collapse to 0 instead of wrapping. The advisory
// test later ignores a 0 on the axis it compares.
std::uint32_t dim_or_zero(std::int64_t d) {
  return d < 0 || static_cast<std::uint64_t>(d) > kU32Max ? 0 : static_cast<std::uint32_t>(d);
}

bool is_blessed_or_escaped(const std::string& role) {
  return role.starts_with("x/") || role_def(role) != nullptr;
}

std::string registry_advisory(const std::string& role) {
  return fmt::format(
      "role {} is not in the role registry; it resolves only when the env and model agree on its "
      "exact string. "
      "Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for "
      "dims no model reads "
      "-- use a role-less (opaque) actuator",
      debug_quote(role));
}

// Walks the declaration and the space together and appends to the referenced result, which must
// outlive it. A failure partway leaves earlier features in place, so the result is usable only
// after node succeeds at the root.
class Joiner {
 public:
  explicit Joiner(EnvFeatures& out) : out_(out) {}

  JoinResult node(const ObsNode& node, const SpaceView& view, const NodePath& path) {
    // Declared keys drive the loop, so keys that exist only in the space are passed over without
    // an error.
    if (const auto* d = node.dict()) {
      if (view.kind != SpaceViewKind::Dict) return mismatch(path, "a Dict space", view);
      for (const auto& [key, child] : *d) {
        const NodePath p = path.push_key(key);
        // The key count doubles as the "not found" marker; the first matching key replaces it.
        std::size_t at = view.keys.size();
        for (std::size_t i = 0; i < view.keys.size(); ++i)
          if (view.keys[i] == key) {
            at = i;
            break;
          }
        // Keys and children are parallel lists, so a found key still needs a child at the same
        // position before it can be indexed.
        if (at == view.keys.size() || at >= view.children.size())
          return join_fail(
              ErrorKind::UnresolvedKey,
              fmt::format("observation key {} does not resolve to a leaf of the observation space",
                          quoted_path(p)));
        if (auto r = this->node(child, view.children[at], p); !r) return r;
      }
      return {};
    }
    if (const auto* t = node.tuple()) {
      if (view.kind != SpaceViewKind::Tuple) return mismatch(path, "a Tuple space", view);
      // Tuples match by position, so the lengths must be equal, unlike dicts, where the space may
      // hold more.
      if (t->size() != view.children.size())
        return join_fail(
            ErrorKind::TupleArity,
            fmt::format("observation tuple at {} declares {} item(s) but the space has {}",
                        quoted_path(path), t->size(), view.children.size()));
      for (std::size_t i = 0; i < t->size(); ++i)
        if (auto r = this->node((*t)[i], view.children[i], path.push_index(i)); !r) return r;
      return {};
    }
    // A node that is neither dict nor tuple is taken to be a leaf, and the pointer is dereferenced
    // on that basis.
    const ObsLeaf& leaf = *node.leaf();
    // Unrecognized tags are recorded with their path, kind and role but not compared with the
    // space. They do not fail the join; reject_referenced_unknown turns one into an error when a
    // model input needs its role.
    if (const auto* u = std::get_if<UnknownTag>(&leaf)) {
      out_.unknown.push_back(UnknownFeature{path, u->kind, u->role});
      return {};
    }
    // Overload resolution on the tag type picks the matching feature method below, so a new leaf
    // alternative needs its own overload to compile.
    return std::visit([&](const auto& tag) { return feature(tag, view, path); },
                      std::get<ObsLeafKnown>(leaf));
  }

 private:
  static JoinResult mismatch(const NodePath& path, std::string_view wanted, const SpaceView& view) {
    return join_fail(ErrorKind::KindMismatch,
                     fmt::format("observation {} is tagged as {} but the space is {}",
                                 quoted_path(path), wanted, describe(view)));
  }

  static JoinResult encoding_width(const NodePath& path,
                                   const std::optional<AcceptSet<RotationEncoding>>& enc,
                                   std::uint64_t width) {
    // Only the first recognized entry of the accept set is measured. A set without one passes,
    // since there is no known width to compare.
    if (!enc) return {};
    auto first = first_recognized(*enc);
    // The parameter hides the function of the same name, hence the qualified call.
    if (!first || adapters::width(*first) == width) return {};
    return join_fail(
        ErrorKind::EncodingWidth,
        fmt::format("state {} declares encoding {} ({} dims) but the space width is {}",
                    quoted_path(path), wire_name(*first), adapters::width(*first), width));
  }

  JoinResult feature(const ImageTag& tag, const SpaceView& view, const NodePath& path) {
    if (view.kind != SpaceViewKind::Box || view.shape.size() != 3)
      return mismatch(path, "an image (3-D Box)", view);
    const std::uint32_t d0 = dim_or_zero(view.shape[0]), d1 = dim_or_zero(view.shape[1]),
                        d2 = dim_or_zero(view.shape[2]);
    EnvImage img;
    img.path = path;
    img.role = tag.role;
    img.layout = tag.layout;
    img.upside_down = tag.upside_down;
    // The layout decides which axis is which: [480, 640, 3] under Hwc gives height 480, width 640
    // and 3 channels, while Chw expects [3, 480, 640] for the same picture.
    if (tag.layout == ImageLayout::Hwc) {
      img.height = d0, img.width = d1, img.channels = d2;
    } else {
      img.channels = d0, img.height = d1, img.width = d2;
    }
    // Covers every element of the image. Mixed or infinite limits leave the bounds empty without
    // rejecting the image.
    img.bounds = finite_bounds(view, 0, space_width(view));
    out_.features.emplace_back(std::move(img));
    return {};
  }

  JoinResult feature(const StateTag& tag, const SpaceView& view, const NodePath& path) {
    if (!is_numeric(view.kind)) return mismatch(path, "a numeric state", view);
    const std::uint32_t w = space_width(view);
    if (auto r = encoding_width(path, tag.encoding, w); !r) return r;
    TOVREL_TRY(check_role_dim_law(tag.role, w, path.to_string()));
    auto range = TOVREL_TRY(range_rule(tag.range, view, 0, w, quoted_path(path)));
    // Reached only after all checks passed, so a rejected leaf adds no feature. The nullopt is the
    // offset, which is filled only for fields of a split layout; here the state spans the whole
    // leaf.
    out_.features.emplace_back(
        EnvState{path, tag.role, range, tag.encoding, tag.frame, std::nullopt, w});
    return {};
  }

  JoinResult feature(const SplitLayout& split, const SpaceView& view, const NodePath& path) {
    if (!is_numeric(view.kind)) return mismatch(path, "a numeric state", view);
    const std::uint32_t w = space_width(view);
    // Summed in 64 bits and tested after each addition. Passing this loop is also what guarantees
    // that the 32-bit offset below cannot wrap.
    std::uint64_t sum = 0;
    for (const auto& f : split.fields) {
      sum += f.dim;
      if (sum > kU32Max)
        return join_fail(
            ErrorKind::LayoutOverflow,
            fmt::format("state layout for {} declares dims that overflow u32", quoted_path(path)));
    }
    if (sum != w)
      return join_fail(ErrorKind::LayoutWidth,
                       fmt::format("state layout for {} sums to {} dims but the space width is {}",
                                   quoted_path(path), sum, w));
    std::uint32_t offset = 0;
    // Points at the role strings inside the layout, which stays unchanged during the call, so no
    // copies are needed.
    std::vector<const std::string*> seen;
    for (const auto& f : split.fields) {
      // The offset advances before any skip, so fields without a role still take up room. Dims 3,
      // 1, 3 with a role-less middle field place the two features at 0 and 4.
      const std::uint32_t at = offset;
      offset += f.dim;
      if (!f.role) continue;
      const std::string& role = *f.role;
      if (f.encoding) {
        auto first = first_recognized(*f.encoding);
        if (first && adapters::width(*first) != f.dim)
          return join_fail(
              ErrorKind::EncodingWidth,
              fmt::format("state {} declares encoding {} ({} dims) but the space width is {}",
                          quoted_path(path), wire_name(*first), adapters::width(*first), f.dim));
      }
      TOVREL_TRY(check_role_dim_law(role, f.dim, path.to_string()));
      // Roles must be unique within one layout only; the same role on another leaf is not looked
      // for here.
      for (const auto* s : seen)
        if (*s == role)
          return join_fail(ErrorKind::LayoutDuplicateRole,
                           fmt::format("state layout for {} declares role {} more than once",
                                       quoted_path(path), debug_quote(role)));
      seen.push_back(&role);
      // Compares the field's range with its own slice, so fields of one leaf may have different
      // limits.
      auto range = TOVREL_TRY(range_rule(f.range, view, at, f.dim, quoted_path(path)));
      out_.features.emplace_back(EnvState{path, role, range, f.encoding, f.frame, at, f.dim});
    }
    return {};
  }

  JoinResult feature(const TextTag& tag, const SpaceView& view, const NodePath& path) {
    if (view.kind != SpaceViewKind::Text) return mismatch(path, "a text space", view);
    out_.features.emplace_back(EnvText{path, tag.role});
    return {};
  }

  EnvFeatures& out_;
};

// Writes the declared action into joined, with ranges filled from the space where possible. The
// total width is verified before joined is touched, but a later component error can leave it half
// filled.
JoinResult join_action(const Action& declared, const SpaceView& view, Action& joined) {
  if (view.kind != SpaceViewKind::Box)
    return join_fail(
        ErrorKind::ActionNotBox,
        fmt::format("the action space must be a flat Box but it is {}", describe(view)));
  std::uint64_t sum = 0;
  for (const auto& c : declared.components) {
    sum += c.dim;
    if (sum > kU32Max)
      return join_fail(ErrorKind::ActionOverflow, "action component dims overflow u32");
  }
  const std::uint32_t w = space_width(view);
  if (sum != w)
    return join_fail(
        ErrorKind::ActionWidth,
        fmt::format("action component dims sum to {} but the action space width is {}", sum, w));
  joined.clip = declared.clip;
  joined.components.clear();
  std::uint32_t start = 0;
  for (const auto& c : declared.components) {
    const std::uint32_t at = start;
    start += c.dim;
    // The copy keeps everything as declared. Only a component with a role is checked and may get
    // its range replaced; a role-less one goes through as it is, though it still advances the
    // start.
    Actuator copy = c;
    if (c.role) {
      const std::string& role = *c.role;
      if (c.encoding) {
        auto e = single_rotation(*c.encoding);
        if (e && adapters::width(*e) != c.dim)
          return join_fail(
              ErrorKind::ActuatorEncodingDim,
              fmt::format("action component {} declares encoding {} ({} dims) but its dim is {}",
                          debug_quote(role), wire_name(*e), adapters::width(*e), c.dim));
      }
      // There is no observation path here, so the role itself serves as the location in the error
      // text.
      TOVREL_TRY(check_role_dim_law(role, c.dim, role));
      auto range = TOVREL_TRY(range_rule(c.range, view, at, c.dim, debug_quote(role)));
      copy.range = range;
    }
    joined.components.push_back(std::move(copy));
  }
  return {};
}

// Must run after features and action components are filled. Layout hints come first, then feature
// roles, then actuator roles, and a role used twice is reported twice.
void add_advisories(EnvFeatures& out) {
  for (const auto& f : out.features) {
    const auto* img = std::get_if<EnvImage>(&f);
    if (!img) continue;
    // The other layout's channel axis: hwc reads the first, chw the last.
    const std::uint32_t other = img->layout == ImageLayout::Hwc ? img->height : img->width;
    const ImageLayout other_layout =
        img->layout == ImageLayout::Hwc ? ImageLayout::Chw : ImageLayout::Hwc;
    // Fires when the declared channel count is too large and the rival axis looks like one. Shape
    // [3, 480, 640] declared as Hwc reads as 640 channels with height 3, so Chw is suggested.
    if (img->channels > 4 && other >= 1 && other <= 4)
      out.advisories.push_back(
          {AdvisoryTier::Info,
           fmt::format("image {}: shape implies {} channels under layout={}; this looks like {} "
                       "\u2014 declare "
                       "layout=\"{}\" if so",
                       debug_quote(img->role), img->channels, wire_name(img->layout),
                       wire_name(other_layout), wire_name(other_layout))});
  }
  for (const auto& f : out.features) {
    const std::string& role = feature_role(f);
    if (!is_blessed_or_escaped(role))
      out.advisories.push_back({AdvisoryTier::Info, registry_advisory(role)});
  }
  for (const auto& c : out.action.components)
    if (c.role && !is_blessed_or_escaped(*c.role))
      out.advisories.push_back({AdvisoryTier::Info, registry_advisory(*c.role)});
}

}  // namespace

// Returns a reference into the feature, valid only as long as that feature lives. The explicit
// return type on the lambda matters: without it the lambda would return a copy and the reference
// would dangle.
const std::string& feature_role(const EnvFeature& f) {
  return std::visit([](const auto& x) -> const std::string& { return x.role; }, f);
}

std::string describe_space(SpaceViewKind kind, std::size_t ndims) {
  switch (kind) {
    case SpaceViewKind::Box:
      return fmt::format("a {}-D Box", ndims);
    case SpaceViewKind::Discrete:
      return "a Discrete space";
    case SpaceViewKind::MultiBinary:
      return "a MultiBinary space";
    case SpaceViewKind::MultiDiscrete:
      return "a MultiDiscrete space";
    case SpaceViewKind::Text:
      return "a Text space";
    case SpaceViewKind::Dict:
      return "a Dict space";
    case SpaceViewKind::Tuple:
      return "a Tuple space";
    case SpaceViewKind::Unspecified:
      break;
  }
  // Shared by Unspecified and by any value outside the enumerators.
  return "an unspecified space";
}

// Multiplies the dimensions and saturates at the 32-bit maximum. [480, 640, 3] gives 921600, and
// an empty shape gives 1.
std::uint32_t space_width(const SpaceView& view) {
  // Any dimension below 1 makes the product 0 before an overflow can matter.
  for (auto d : view.shape)
    if (d < 1) return 0;
  std::uint64_t w = 1;
  for (auto d : view.shape) {
    const auto u = static_cast<std::uint64_t>(d);
    // Testing the factor first keeps both operands within 32 bits, so the 64-bit product cannot
    // overflow before it is compared.
    if (u > kU32Max || w * u > kU32Max) return static_cast<std::uint32_t>(kU32Max);
    w *= u;
  }
  return static_cast<std::uint32_t>(w);
}

// Only roles found in the registry with a fixed width are constrained; unknown roles and other
// width laws pass. The path text is used just for the message.
Result<void> check_role_dim_law(std::string_view role, std::uint32_t width,
                                std::string_view path_text) {
  const RoleDef* def = role_def(role);
  if (!def) return {};
  const auto* fixed = std::get_if<WidthFixed>(&def->width_law);
  if (!fixed || fixed->dim == width) return {};
  return join_fail(
      ErrorKind::RoleDimLaw,
      fmt::format("{} declares role {}, which is {}-D by convention, but its width is {}",
                  debug_quote(path_text), debug_quote(role), fixed->dim, width));
}

Result<void> reject_referenced_unknown(const std::string& role, const NodePath& path,
                                       const UnknownRoles& unknown) {
  auto it = unknown.find(role);
  if (it == unknown.end()) return {};
  return fail(
      fmt::format("model input {} needs role {} but the env declares it as unrecognized "
                  "observation kind {}; upgrade the runtime",
                  quoted_path(path), debug_quote(role), debug_quote(it->second)));
}

// Entry order matters: the earliest recognized encoding wins, and unrecognized ones before it are
// skipped.
std::optional<RotationEncoding> first_recognized(const AcceptSet<RotationEncoding>& set) {
  for (const auto& e : set.entries)
    if (e.recognized()) return std::get<RotationEncoding>(e.value);
  return std::nullopt;
}

Result<EnvFeatures> join(const EnvTags& tags, const SpaceView& observation,
                         const SpaceView& action) {
  EnvFeatures out;
  // Holds a reference to the local result, so it must be declared after it.
  Joiner joiner(out);
  // Observation errors take precedence, because the action is examined only once the observation
  // tree has passed.
  TOVREL_TRY(joiner.node(tags.observation, observation, NodePath{}));
  TOVREL_TRY(join_action(tags.action, action, out.action));
  add_advisories(out);
  return out;
}

}  // namespace tovrel::adapters
