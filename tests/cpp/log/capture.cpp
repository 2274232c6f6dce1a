/*
 * Gives the test program one process-wide logger, installed before the first test runs, whose
 * uncoloured lines collect in the buffer behind captured(); targets starting with quiet stop at
 * WARN, others pass TRACE.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tovrel::log::testing {

Lines& captured() {
  static Lines* lines = new Lines();
  return *lines;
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

[[maybe_unused]] auto* const kProcessLogger =
    ::testing::AddGlobalTestEnvironment(new ProcessLogger());

}  // namespace
}  // namespace tovrel::log::testing
