/*
 * Checks how a directive string such as warn,tovrel_grpc=debug becomes a level for a log target,
 * and what happens when it cannot be parsed. Two parameterised tables run their strings through
 * both Filter::parse and Filter::from_env: the valid table expects both to agree, while the
 * invalid one expects parse to fail and from_env to answer INFO. The plain tests cover an unset
 * variable, the combined maximum level and a Logger running on the fallback. ScopedEnv has to set
 * the variable before from_env is called.
 */
#include <gtest/gtest.h>

#include "tovrel/log/filter.hpp"

#include "test_support.hpp"

namespace tovrel::log {
namespace {

using testing::ScopedEnv;

struct FilterCase {
  const char* directives;
  const char* target;
  LevelFilter expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe a failing
// case, so it must stay in the namespace of FilterCase.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.directives << "\" @ " << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, LevelForTarget) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.directives);
  ASSERT_TRUE(filter.has_value()) << filter.error().to_string();
  EXPECT_EQ(filter->level_for(c.target), c.expected);
  // The process filter, built from the variable, agrees.
  ScopedEnv env(kFilterVariable, c.directives);
  EXPECT_EQ(Filter::from_env().level_for(c.target), c.expected);
}

constexpr auto T = LevelFilter::Trace;
constexpr auto D = LevelFilter::Debug;
constexpr auto I = LevelFilter::Info;
constexpr auto W = LevelFilter::Warn;
constexpr auto E = LevelFilter::Error;
constexpr auto O = LevelFilter::Off;

// Prefixes are compared as plain text, not by :: segments: with error,tovrel=trace the target
// tovrel_runtime::driver gets TRACE, but _tovrel::telemetry starts with an underscore and stays at
// ERROR. When the same target, or the bare default, is given twice, the last one wins, so
// info,debug means DEBUG.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        FilterCase{"debug", "tovrel_grpc::env::server", D},
        FilterCase{"debug", "_tovrel::telemetry", D}, FilterCase{"DEBUG", "anything", D},
        FilterCase{"Warn", "anything", W}, FilterCase{"off", "anything", O},
        // a target directive leaves everything else at the default INFO
        FilterCase{"tovrel_grpc=debug", "tovrel_grpc::env::server", D},
        FilterCase{"tovrel_grpc=debug", "tovrel_grpc", D},
        FilterCase{"tovrel_grpc=debug", "tovrel_runtime::driver", I},
        FilterCase{"tovrel_grpc::env=trace,info", "tovrel_grpc::env::client", T},
        FilterCase{"tovrel_grpc::env=trace,info", "tovrel_grpc::floor", I},
        FilterCase{"tovrel_grpc::env=trace,info", "_tovrel::telemetry", I},
        // longest matching prefix wins, whatever the order of the directives
        FilterCase{"tovrel_grpc=warn,tovrel_grpc::env=debug,tovrel_grpc::env::server=error",
                   "tovrel_grpc::env::server", E},
        FilterCase{"tovrel_grpc::env::server=error,tovrel_grpc::env=debug,tovrel_grpc=warn",
                   "tovrel_grpc::env::server", E},
        FilterCase{"tovrel_grpc::env::server=error,tovrel_grpc::env=debug,tovrel_grpc=warn",
                   "tovrel_grpc::env::client", D},
        FilterCase{"tovrel_grpc::env::server=error,tovrel_grpc::env=debug,tovrel_grpc=warn",
                   "tovrel_grpc::floor", W},
        FilterCase{"error,tovrel=trace", "tovrel_runtime::driver", T},
        FilterCase{"error,tovrel=trace", "_tovrel::telemetry", E},
        FilterCase{"warn,tovrel_grpc=off", "tovrel_grpc::env::stream", O},
        FilterCase{"warn,tovrel_grpc=off", "tovrel_viewer", W},
        // a prefix matches only at the start, and case matters for targets
        FilterCase{"env=debug", "tovrel_grpc::env", I},
        FilterCase{"Tovrel_grpc=trace", "tovrel_grpc::env", I},
        // blanks, empty directives and repeats
        FilterCase{" tovrel_grpc = debug , error ", "tovrel_grpc::env", D},
        FilterCase{" tovrel_grpc = debug , error ", "other", E}, FilterCase{"debug,", "x", D},
        FilterCase{"info,debug", "x", D}, FilterCase{"x=warn,x=error", "x::y", E}));

class InvalidFilter : public ::testing::TestWithParam<const char*> {};

// One bad directive rejects the whole string. In debug,bogus the valid first half is dropped too,
// so from_env gives INFO and not DEBUG.
TEST_P(InvalidFilter, FallsBackToInfo) {
  const char* directives = GetParam();
  EXPECT_FALSE(Filter::parse(directives).has_value());
  ScopedEnv env(kFilterVariable, directives);
  const Filter filter = Filter::from_env();
  // The list includes verbose because that word is also a directive under test: it must not be
  // taken for a target name that gets its own level.
  for (const char* target :
       {"tovrel_grpc::env::server", "tovrel_grpc", "verbose", "_tovrel::telemetry"}) {
    EXPECT_EQ(filter.level_for(target), LevelFilter::Info) << target;
  }
  EXPECT_EQ(filter.max_level(), LevelFilter::Info);
}

INSTANTIATE_TEST_SUITE_P(Directives, InvalidFilter,
                         ::testing::Values("verbose", "tovrel_grpc=loud", "=debug",
                                           "tovrel grpc=debug", "tovrel_grpc=", "tovrel_grpc",
                                           "debug,bogus", "tovrel_grpc=debug,=info", "[span]=debug",
                                           "", " ", ",", "\xff\xfe", "tovrel_grpc=debug\xff"));

TEST(Filter, UnsetVariableMeansInfo) {
  ScopedEnv env(kFilterVariable, nullptr);
  const Filter filter = Filter::from_env();
  EXPECT_EQ(filter.level_for("tovrel_grpc::env::server"), LevelFilter::Info);
  EXPECT_TRUE(filter.enabled("x", Level::Info));
  EXPECT_FALSE(filter.enabled("x", Level::Debug));
}

// The maximum also counts the default for unmatched targets. In tovrel=error the only directive
// says ERROR, yet the result is INFO because other targets still log at that level.
TEST(Filter, MaxLevelCoversEveryDirective) {
  EXPECT_EQ(Filter::parse("warn,tovrel_grpc=trace")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("trace,tovrel_grpc=off")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::Off);
  EXPECT_EQ(Filter::parse("tovrel=error")->max_level(), LevelFilter::Info);
}

TEST(Filter, InvalidDirectiveKeepsInfoAndDropsDebug) {
  ScopedEnv env(kFilterVariable, "tovrel_grpc=chatty");
  testing::Lines lines;
  Config config = Config::from_env();
  config.sink = lines.sink();
  const Logger logger(std::move(config));
  // Levels run from most to least severe, and the enabled check lets through ERROR, WARN and INFO.
  // That makes three lines, with INFO at index 2.
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (logger.enabled("tovrel_grpc::env::server", level))
      logger.write(level, level_name(level), {});
  }
  const auto written = lines.take();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_NE(written[2].find("INFO"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::log
