#pragma once
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"

namespace tovrel::adapters::testing {

// Canonical text of a model specification, or "ERR <path>: <message>" with
// the position suffix cut. A canonical text is also checked to read back to
// the same document and to be a fixed point of the writer.
inline std::string model_outcome(std::string_view text) {
  auto spec = read_model_spec(text);
  if (!spec)
    return "ERR " + spec.error().path_display() + ": " + spec.error().message_without_position();
  std::string out = write_model_spec(*spec);
  auto again = read_model_spec(out);
  EXPECT_TRUE(again.has_value()) << out;
  if (again) {
    EXPECT_TRUE(*again == *spec) << "round trip differs: " << out;
    EXPECT_EQ(write_model_spec(*again), out);
  }
  return out;
}

inline std::string env_outcome(std::string_view text) {
  auto tags = read_env_tags(text);
  if (!tags)
    return "ERR " + tags.error().path_display() + ": " + tags.error().message_without_position();
  std::string out = write_env_tags(*tags);
  auto again = read_env_tags(out);
  EXPECT_TRUE(again.has_value()) << out;
  if (again) {
    EXPECT_TRUE(*again == *tags) << "round trip differs: " << out;
    EXPECT_EQ(write_env_tags(*again), out);
  }
  return out;
}

struct Case {
  std::string doc;
  std::string expected;
};

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return "case" + std::to_string(info.index);
}

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.doc; }

}  // namespace tovrel::adapters::testing
