/*
 * Turns a model's flat action vector into the float32 vector an environment expects, following an
 * ActionPlan. Segments are handled in plan order and each appends its values to one output, either
 * a constant fill or a slice of the model vector. A slice passes through rotation conversion,
 * range mapping, model-side then env-side adjustments, binarizing and its own clip. A final
 * plan-wide clip covers the joined result.
 */
#include "tovrel/adapters/apply/action.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "tovrel/adapters/geometry.hpp"

namespace tovrel::adapters {

using spaces::DType;
using spaces::Tensor;

namespace {

// Clamped to [lo, hi]; NaN stays NaN.
inline float clamp_keep_nan(float x, float lo, float hi) {
  // Without this test std::max(lo, NaN) would return lo and hide the NaN as a valid-looking bound.
  if (std::isnan(x)) return x;
  return std::min(hi, std::max(lo, x));
}

void clamp_all(std::span<float> values, const Range& r) {
  const float lo = static_cast<float>(r.min);
  const float hi = static_cast<float>(r.max);
  for (float& x : values) x = clamp_keep_nan(x, lo, hi);
}

// The order matters: 0.5 with scale 2, invert and threshold 0.25 becomes 1, then -1, then -1.25.
void side(std::vector<float>& v, const std::optional<double>& scale, bool invert,
          const std::optional<double>& threshold) {
  if (scale) {
    const float s = static_cast<float>(*scale);
    for (float& x : v) x = x * s;
  }
  if (invert) {
    for (float& x : v) x = -x;
  }
  if (threshold) {
    const float t = static_cast<float>(*threshold);
    for (float& x : v) x = x - t;
  }
}

}  // namespace

Result<Tensor> transform_action(const ActionPlan& plan, const Value& action) {
  auto flat = TOVREL_TRY(numeric_vector(action));
  const std::vector<float>& model = flat;
  if (model.size() != plan.model_width) {
    return tl::unexpected(fmt::format("expected {}-dim model action, got shape ({},)",
                                      plan.model_width, model.size()));
  }

  std::vector<float> out;
  out.reserve(model.size());
  for (const auto& seg : plan.segments) {
    if (seg.fill) {
      out.insert(out.end(), seg.fill->count, static_cast<float>(seg.fill->value));
      continue;
    }
    // Both tests are needed before the iterators below are formed; start equal to end is allowed
    // and gives no values.
    if (seg.start > seg.end || seg.end > model.size()) {
      return tl::unexpected(
          fmt::format("action segment [{}, {}) lies outside the {}-dim model action", seg.start,
                      seg.end, model.size()));
    }
    std::vector<float> v(model.begin() + seg.start, model.begin() + seg.end);

    if (seg.model_encoding && seg.env_encoding && *seg.model_encoding != *seg.env_encoding) {
      // The vector is replaced whole, so later steps use its new length and not the segment's.
      auto converted = TOVREL_TRY(convert_rotation(v, *seg.model_encoding, *seg.env_encoding));
      v = std::move(converted);
    }

    // Maps linearly without clamping: from [-1, 1] to [0, 10], 0.5 gives 1.5 / 2 = 0.75, then 7.5,
    // while 2 gives 15.
    if (seg.model_range && seg.env_range) {
      const float a = static_cast<float>(seg.model_range->min);
      const float b = static_cast<float>(seg.model_range->max);
      const float w = b - a;
      // Compared after narrowing to float, so two bounds that differ only as doubles are refused
      // too, before they can cause a division by zero.
      if (w == 0.0f)
        return tl::unexpected(std::string("source range for an affine map has zero width"));
      const float c = static_cast<float>(seg.env_range->min);
      const float dc = static_cast<float>(seg.env_range->max) - c;
      for (float& x : v) {
        float t = (x - a) / w;
        t = t * dc;
        x = t + c;
      }
    }

    side(v, seg.model_scale, seg.model_invert, seg.model_threshold);
    side(v, seg.env_scale, seg.env_invert, seg.env_threshold);

    if (seg.binary) {
      // With an env threshold, a value exactly on it is 0 by now and becomes 1; without one, 0
      // stays neutral. NaN becomes -1.
      const bool keep_zero = !seg.env_threshold.has_value();
      for (float& x : v) {
        if (x < 0.0f || std::isnan(x)) {
          x = -1.0f;
        } else if (x == 0.0f && keep_zero) {
          // left as it is (0 or -0)
        } else {
          x = 1.0f;
        }
      }
    }

    // Runs after binarizing, so a clip of [0, 1] turns -1 into 0. Fill segments skip this but not
    // the plan-wide clip.
    if (seg.clip) clamp_all(v, *seg.clip);
    out.insert(out.end(), v.begin(), v.end());
  }
  if (plan.clip) clamp_all(out, *plan.clip);

  spaces::Bytes bytes(out.size() * sizeof(float));
  if (!out.empty()) std::memcpy(bytes.data(), out.data(), bytes.size());
  auto t = Tensor::from_vec(std::move(bytes), DType::Float32,
                            spaces::Shape{static_cast<std::int64_t>(out.size())});
  if (!t) return tl::unexpected(t.error().to_string());
  return std::move(*t);
}

Result<Tensor> ResolvedAdapter::transform_action(const Value& action) const {
  // Qualified because the member function hides the free one, and this-> because the parameter
  // hides the plan.
  return adapters::transform_action(this->action, action);
}

}  // namespace tovrel::adapters
