/*
 * Shared helpers that keep the resolution tests short. One group builds SpaceView values by hand,
 * another wraps JSON fragments into tags and model documents and parses them, and the last turns a
 * plan or a refusal into plain text. resolve_outcome chains the parsing, resolving and printing
 * steps, so a table case needs only input text, two views and an expected string.
 */
#pragma once
// Builders of space views and documents for the resolution tests, and the
// text outcomes the case tables compare.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/adapters/describe.hpp"
#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/join.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/resolver.hpp"
#include "tovrel/adapters/space_view.hpp"

namespace tovrel::adapters::testing {

// Leaves low and high unset, which stands for a box without known bounds.
inline SpaceView box(std::vector<std::int64_t> shape) {
  SpaceView v;
  v.kind = SpaceViewKind::Box;
  v.shape = std::move(shape);
  v.dtype = "float32";
  return v;
}
// A uniform bound is stored as one element whatever the shape, the same form SpaceView::from gives
// for uniform bounds.
inline SpaceView box(std::vector<std::int64_t> shape, double lo, double hi) {
  SpaceView v = box(std::move(shape));
  v.low = std::vector<double>{lo};
  v.high = std::vector<double>{hi};
  return v;
}
// Takes one bound per element. The lengths are not compared with the shape here, so the caller has
// to match them.
inline SpaceView box_el(std::vector<std::int64_t> shape, std::vector<double> lo,
                        std::vector<double> hi) {
  SpaceView v = box(std::move(shape));
  v.low = std::move(lo);
  v.high = std::move(hi);
  return v;
}
inline SpaceView image_box(std::int64_t h, std::int64_t w, std::int64_t c) {
  SpaceView v = box({h, w, c}, 0, 255);
  // Replaces the float32 that box sets.
  v.dtype = "uint8";
  return v;
}
inline SpaceView kind(SpaceViewKind k, std::vector<std::int64_t> shape = {}) {
  SpaceView v;
  v.kind = k;
  v.shape = std::move(shape);
  return v;
}
// keys and children run in parallel: entry i of one belongs to entry i of the other, in the order
// given.
inline SpaceView dict(std::vector<std::pair<std::string, SpaceView>> entries) {
  SpaceView v;
  v.kind = SpaceViewKind::Dict;
  for (auto& [k, c] : entries) {
    v.keys.push_back(k);
    v.children.push_back(std::move(c));
  }
  return v;
}
inline SpaceView tuple(std::vector<SpaceView> items) {
  SpaceView v;
  v.kind = SpaceViewKind::Tuple;
  v.children = std::move(items);
  return v;
}

// {"observation": obs, "action": {"components": [components]}}
inline std::string tags_doc(const std::string& obs, const std::string& components = "") {
  // Doubled braces are literal braces to fmt. With no components the brackets stay empty, which is
  // still valid JSON.
  return fmt::format(R"({{"observation":{},"action":{{"components":[{}]}}}})", obs, components);
}
inline std::string model_doc(const std::string& input, const std::string& components = "") {
  return fmt::format(R"({{"input":{},"output":{{"components":[{}]}}}})", input, components);
}

// A parse failure is recorded with the source text, then an empty EnvTags is returned so the
// caller never dereferences an error.
inline EnvTags tags(const std::string& text) {
  auto t = read_env_tags(text);
  EXPECT_TRUE(t.has_value()) << text << "\n" << (t ? "" : t.error().message);
  return t ? *t : EnvTags{};
}
inline ModelSpec model(const std::string& text) {
  auto m = read_model_spec(text);
  EXPECT_TRUE(m.has_value()) << text << "\n" << (m ? "" : m.error().message);
  return m ? *m : ModelSpec{};
}

// Each entry starts with its own newline, so the result can be appended directly and an empty list
// adds nothing.
inline std::string advisories_text(const std::vector<Advisory>& list) {
  std::string out;
  for (const auto& a : list) out += fmt::format("\n  {}: {}", tier_name(a.tier), a.text);
  return out;
}

// The description, then every advisory of the plan with its tier; or "ERR "
// and the refusal.
inline std::string plan_outcome(const Result<ResolvedAdapter>& plan) {
  if (!plan) return "ERR " + plan.error().message;
  std::string out = plan->describe();
  auto all = plan->advisories();
  if (!all.empty()) out += "\nadvisories:" + advisories_text(all);
  return out;
}

// The parse helpers run first, so a malformed document shows up as a test failure of its own
// besides the mismatch in the outcome.
inline std::string resolve_outcome(const std::string& tags_text, const SpaceView& obs,
                                   const SpaceView& act, const std::string& model_text,
                                   bool trust = true) {
  return plan_outcome(resolve(tags(tags_text), obs, act, model(model_text), trust));
}

}  // namespace tovrel::adapters::testing
