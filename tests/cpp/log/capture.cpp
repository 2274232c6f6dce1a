#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tovrel::log::testing {

Lines& captured() {
  static Lines* lines = new Lines();
  return *lines;
}

std::string body(const std::string& line) {
  // "2026-01-02T03:04:05.123456Z  INFO rest\n"
  constexpr std::size_t stamp = 27;
  if (line.size() < stamp + 7) return line;
  std::string rest = line.substr(stamp + 7);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

namespace {

class ProcessLogger : public ::testing::Environment {
 public:
  void SetUp() override {
    auto filter = Filter::parse("trace,quiet=warn");
    ASSERT_TRUE(filter.has_value());
    Config config;
    config.filter = *filter;
    config.ansi = false;
    config.sink = captured().sink();
    ASSERT_TRUE(install(std::move(config)));
  }
};

[[maybe_unused]] auto* const kProcessLogger = ::testing::AddGlobalTestEnvironment(new ProcessLogger());

}  // namespace
}  // namespace tovrel::log::testing
