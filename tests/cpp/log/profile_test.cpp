/*
 * Tests the profiling switches, the collector that gathers timings per phase, and the summary it
 * logs. A collector reads the environment when created; samples then reach it through record or
 * through guards from start, and log_summary_once writes one line per phase to the process logger.
 * The tests read those lines back through captured(), a buffer shared by the whole program, so the
 * Collector fixture empties it before each test. Several tests also inspect phases() directly,
 * since samples can be kept without being logged.
 */
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovrel/log/profile.hpp"

#include "test_support.hpp"

namespace tovrel::log {
namespace {

using namespace std::chrono_literals;
using testing::body;
using testing::captured;
using ::testing::ElementsAre;
using testing::ScopedEnv;

// The two switches, with profiling on or off for the scope.
struct Profiling {
  // TOVREL_PROFILE is unset in both cases, so a value inherited from the surrounding environment
  // cannot turn profiling on when the test wants it off.
  explicit Profiling(bool on)
      : phases("TOVREL_PROFILE_PHASES", on ? "1" : nullptr), profile("TOVREL_PROFILE", nullptr) {}
  ScopedEnv phases;
  ScopedEnv profile;
};

struct FlagCase {
  const char* value;
  bool expected;
};

// A null pointer stands for an unset variable and must not reach std::string. PrintToString quotes
// and escapes the rest, so a trailing newline or blank shows up in a failure message.
std::string shown(const char* value) {
  return value ? ::testing::PrintToString(std::string(value)) : std::string("unset");
}

void PrintTo(const FlagCase& c, std::ostream* os) { *os << shown(c.value); }

class EnvFlag : public ::testing::TestWithParam<FlagCase> {};

// The match is exact, with no trimming and no general case folding: TRUE and true count, while
// True and a 1 with a blank beside it do not.
TEST_P(EnvFlag, OnlyExactWords) {
  ScopedEnv env("TOVREL_TEST_FLAG", GetParam().value);
  EXPECT_EQ(env_flag("TOVREL_TEST_FLAG"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, EnvFlag,
    ::testing::Values(FlagCase{"1", true}, FlagCase{"on", true}, FlagCase{"ON", true},
                      FlagCase{"yes", true}, FlagCase{"YES", true}, FlagCase{"true", true},
                      FlagCase{"TRUE", true}, FlagCase{nullptr, false}, FlagCase{"", false},
                      FlagCase{"0", false}, FlagCase{"2", false}, FlagCase{"True", false},
                      FlagCase{"On", false}, FlagCase{"Yes", false}, FlagCase{" 1", false},
                      FlagCase{"1 ", false}, FlagCase{"yes\n", false}, FlagCase{"off", false},
                      FlagCase{"\xff", false}));

struct SwitchCase {
  const char* phases;
  const char* profile;
  bool expected;
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << shown(c.phases) << ", " << shown(c.profile);
}

class ProfilingSwitch : public ::testing::TestWithParam<SwitchCase> {};

// Either variable is enough, and a false value in one does not veto the other: phases 0 with
// profile 1 is on, and so is phases true with profile 0.
TEST_P(ProfilingSwitch, PhasesThenProfile) {
  const auto& c = GetParam();
  ScopedEnv phases("TOVREL_PROFILE_PHASES", c.phases);
  ScopedEnv profile("TOVREL_PROFILE", c.profile);
  EXPECT_EQ(profiling_enabled(), c.expected);
  EXPECT_EQ(ProfileCollector::create("env_server")->enabled(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProfilingSwitch,
    ::testing::Values(SwitchCase{nullptr, nullptr, false}, SwitchCase{"yes", nullptr, true},
                      SwitchCase{"Yes", nullptr, false}, SwitchCase{"0", "1", true},
                      SwitchCase{nullptr, "TRUE", true}, SwitchCase{"1", "garbage", true},
                      SwitchCase{"true", "0", true}, SwitchCase{"no", "default", false}));

class Collector : public ::testing::Test {
 protected:
  // Drops lines left by earlier tests, because the cases below count exactly what they log
  // themselves.
  void SetUp() override { captured().take(); }
};

// The first collector outlives the scope that switched profiling on and must stay enabled, even
// while the variables say off for the second one.
TEST_F(Collector, SwitchIsReadAtCreationOnly) {
  std::shared_ptr<ProfileCollector> early;
  {
    Profiling on(true);
    early = ProfileCollector::create("env_client");
  }
  Profiling off(false);
  const auto late = ProfileCollector::create("env_client");
  EXPECT_TRUE(early->enabled());
  EXPECT_FALSE(late->enabled());
}

// Callers may use the elapsed time that finish returns, so the guard has to measure it even when
// the collector stores nothing. The summary is not marked as logged either.
TEST_F(Collector, DisabledStillTimesButRecordsAndLogsNothing) {
  Profiling off(false);
  const auto collector = ProfileCollector::create("env_server");
  auto guard = collector->start("server.step.total");
  const auto begun = std::chrono::steady_clock::now();
  // Waits for the clock to tick at least once. The guard started before begun was read, so its
  // elapsed time must then be above zero even on a coarse clock.
  while (std::chrono::steady_clock::now() == begun) {
  }
  const Duration elapsed = std::move(guard).finish(100);
  EXPECT_GT(elapsed, 0ns);
  collector->record("server.step.total", 1ms, 10);
  collector->log_summary_once();
  EXPECT_TRUE(collector->phases().empty());
  EXPECT_FALSE(collector->summary_logged());
  EXPECT_TRUE(captured().take().empty());
}

// The key=value words of a line body, in order.
std::vector<std::pair<std::string, std::string>> fields_of(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream words(text);
  // Splits on whitespace, so it suits only values without blanks. Words without an equals sign,
  // such as the message profiling summary, are skipped, which puts process_role at index 0.
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

TEST_F(Collector, SummaryHasEveryFieldInOrder) {
  Profiling on(true);
  const auto collector = ProfileCollector::create("env_server");
  // The smallest sample comes first and the largest in the middle, so keeping just the latest
  // value would fail. The three add up to 6 ms and 60 bytes, giving averages of 2 ms and 20 bytes.
  collector->record("server.step.total", 1ms, 10);
  collector->record("server.step.total", 3ms, 30);
  collector->record("server.step.total", 2ms, 20);
  collector->log_summary_once();
  const auto lines = captured().take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string text = body(lines[0]);
  ASSERT_TRUE(text.starts_with("profiling summary ")) << text;
  const auto fields = fields_of(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : fields) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("process_role", "phase", "count", "total_ms", "avg_ms", "min_ms",
                                "max_ms", "total_bytes", "avg_bytes"));
  EXPECT_EQ(fields[0].second, "env_server");
  EXPECT_EQ(fields[1].second, "server.step.total");
  EXPECT_EQ(fields[2].second, "3");
  EXPECT_DOUBLE_EQ(std::stod(fields[3].second), 6.0);
  EXPECT_DOUBLE_EQ(std::stod(fields[4].second), 2.0);
  EXPECT_DOUBLE_EQ(std::stod(fields[5].second), 1.0);
  EXPECT_DOUBLE_EQ(std::stod(fields[6].second), 3.0);
  EXPECT_EQ(fields[7].second, "60");
  EXPECT_DOUBLE_EQ(std::stod(fields[8].second), 20.0);
}

TEST_F(Collector, MillisecondsKeepSecondsAndNanoseconds) {
  Profiling on(true);
  const auto collector = ProfileCollector::create("model_worker");
  // 2 s plus 500 us is 2000.5 ms, and 250 ns adds 0.00025 ms, for a total of 2000.50025. Losing
  // either the whole seconds or the nanoseconds would show.
  collector->record("model.serve.total", 2s + 500us, 0);
  collector->record("model.serve.total", 250ns, 0);
  collector->log_summary_once();
  const auto lines = captured().take();
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = fields_of(body(lines[0]));
  EXPECT_DOUBLE_EQ(std::stod(fields[3].second), 2000.50025);  // total_ms
  EXPECT_DOUBLE_EQ(std::stod(fields[5].second), 0.00025);     // min_ms
  EXPECT_DOUBLE_EQ(std::stod(fields[6].second), 2000.5);      // max_ms
  EXPECT_EQ(fields[7].second, "0");
  EXPECT_DOUBLE_EQ(std::stod(fields[8].second), 0.0);
}

TEST_F(Collector, PhasesInNameOrderAndOnlyOnce) {
  Profiling on(true);
  const auto collector = ProfileCollector::create("env_server");
  // Recorded out of name order on purpose, so the sorted result cannot come from insertion order.
  for (const char* phase :
       {"server.reset.total", "server.reset.python_call", "server.reset.encode_obs"}) {
    collector->record(phase, 1ms, 1);
  }
  collector->log_summary_once();
  std::vector<std::string> phases;
  for (const auto& line : captured().take()) phases.push_back(fields_of(body(line))[1].second);
  EXPECT_THAT(phases, ElementsAre("server.reset.encode_obs", "server.reset.python_call",
                                  "server.reset.total"));
  EXPECT_TRUE(collector->summary_logged());

  collector->record("server.reset.total", 1ms, 1);  // kept, never logged
  collector->log_summary_once();
  EXPECT_TRUE(captured().take().empty());
  EXPECT_EQ(collector->phases().at("server.reset.total").count, 2u);
}

// An empty summary still uses up the single chance to log: the collector is marked although no
// line was written.
TEST_F(Collector, EmptyCollectorLogsNothingButIsMarked) {
  Profiling on(true);
  const auto collector = ProfileCollector::create("vector_env_client");
  collector->log_summary_once();
  EXPECT_TRUE(collector->summary_logged());
  EXPECT_TRUE(captured().take().empty());
}

// Covers the ways a guard can end: dropped with or without bytes, moved to another owner, or
// finished explicitly. Each must leave exactly one sample, so callers that return early are still
// measured.
TEST_F(Collector, DroppedGuardRecordsItsBytes) {
  Profiling on(true);
  const auto collector = ProfileCollector::create("env_client");
  {
    auto guard = collector->start("client.step.rpc");
    guard.set_bytes(64);
  }
  { auto unfinished = collector->start("client.connect"); }
  {
    auto guard = collector->start("client.reset.rpc");
    // Both variables are destroyed at the end of this scope, but the moved-from guard must stay
    // silent, or the count would be 2.
    auto moved = std::move(guard);  // recorded once, by the new owner
  }
  {
    auto guard = collector->start("client.render.rpc");
    // The bytes passed to finish replace these: the total is 7, not 5 or 12. The destructor then
    // adds nothing more, so the count stays 1.
    guard.set_bytes(5);
    (void)std::move(guard).finish(7);
  }
  const auto phases = collector->phases();
  EXPECT_EQ(phases.at("client.step.rpc").count, 1u);
  EXPECT_EQ(phases.at("client.step.rpc").total_bytes, 64u);
  EXPECT_EQ(phases.at("client.connect").total_bytes, 0u);
  EXPECT_EQ(phases.at("client.reset.rpc").count, 1u);
  EXPECT_EQ(phases.at("client.render.rpc").count, 1u);
  EXPECT_EQ(phases.at("client.render.rpc").total_bytes, 7u);
  // With a single sample, minimum, maximum and total are all the same duration.
  const auto& s = phases.at("client.step.rpc");
  ASSERT_TRUE(s.minimum.has_value());
  EXPECT_EQ(*s.minimum, s.maximum);
  EXPECT_EQ(s.total, s.maximum);
}

TEST_F(Collector, ConcurrentGuardsAndSummaries) {
  Profiling on(true);
  auto collector = ProfileCollector::create("env_server");
  constexpr int kThreads = 8;
  constexpr int kSamples = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The collector is captured by value, so each thread holds its own shared pointer to the same
    // object.
    threads.emplace_back([collector] {
      for (int i = 0; i < kSamples; ++i) {
        auto guard = collector->start(i % 2 == 0 ? "server.step.total" : "server.step.python_call");
        (void)std::move(guard).finish(3);
      }
    });
  }
  // Recording must be over before a summary starts, because samples added after the summary are
  // kept but not logged, and the total below would fall short.
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([collector] { collector->log_summary_once(); });
  for (auto& thread : threads) thread.join();

  const auto lines = captured().take();
  // Eight threads ask for the summary, yet there is one line for each of the two phases rather
  // than sixteen.
  ASSERT_EQ(lines.size(), 2u);
  std::uint64_t total = 0;
  for (const auto& line : lines) {
    const auto fields = fields_of(body(line));
    total += std::stoull(fields[2].second);
    // Each sample carries 3 bytes. Even and odd iterations split the 4000 samples evenly, so a
    // line should show a count of 2000 and 6000 bytes.
    EXPECT_EQ(std::stoull(fields[7].second), std::stoull(fields[2].second) * 3);
  }
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kSamples));
}

// The switch is read on each init_tracing call, so the same process stays silent with profiling
// off and announces the role once it is on.
TEST_F(Collector, InitTracingAnnouncesTheRoleWhenProfiling) {
  {
    Profiling off(false);
    init_tracing("env_server");
    EXPECT_TRUE(captured().take().empty());
  }
  Profiling on(true);
  init_tracing("vector_env_client");
  const auto lines = captured().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0]), "Tovrel profiling enabled process_role=vector_env_client");
  // The logger installed for the tests stays in place.
  EXPECT_FALSE(install_once());
  // The process logger from the test environment was installed with ansi off, so colours here
  // would mean it had been replaced.
  EXPECT_FALSE(global_logger()->ansi());
}

}  // namespace
}  // namespace tovrel::log
