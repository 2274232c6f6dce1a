#include <cmath>
#include <condition_variable>
#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tovrel::log {
namespace {

using testing::body;
using testing::captured;
using ::testing::ElementsAre;

std::vector<std::string> bodies() {
  std::vector<std::string> out;
  for (const auto& line : captured().take()) out.push_back(body(line));
  return out;
}

class Spans : public ::testing::Test {
 protected:
  void SetUp() override { captured().take(); }
};

TEST_F(Spans, ChainAndFieldsOnTheLine) {
  {
    auto route = TOVREL_SPAN(Level::Info, "tovrel_runtime::driver", "tovrel.route",
                             kv("session_id", "abc"), kv("num_envs", 4), kv("lanes", false));
    auto in_route = route.enter();
    TOVREL_INFO("tovrel_runtime::driver", "route started");
    {
      auto step = TOVREL_SPAN(Level::Info, "tovrel_grpc::env::client", "tovrel.grpc.client.step",
                              kv("address", "tcp://127.0.0.1:50051"));
      auto in_step = step.enter();
      auto bare = TOVREL_SPAN(Level::Debug, "tovrel_grpc::env::client", "inner");
      auto in_bare = bare.enter();
      TOVREL_WARN("tovrel_grpc::env::client", "slow step", kv("elapsed_ms", 12.5));
    }
    TOVREL_INFO("tovrel_runtime::driver", "back in route");
  }
  TOVREL_INFO("tovrel_runtime::driver", "outside");
  EXPECT_THAT(
      bodies(),
      ElementsAre("tovrel.route{session_id=abc num_envs=4 lanes=false}: route started",
                  "tovrel.route{session_id=abc num_envs=4 lanes=false}:tovrel.grpc.client.step{"
                  "address=tcp://127.0.0.1:50051}:inner: slow step elapsed_ms=12.5",
                  "tovrel.route{session_id=abc num_envs=4 lanes=false}: back in route", "outside"));
  EXPECT_FALSE(Span::current().enabled());
}

// A span keeps its name and its fields in one buffer; a span with more fields
// than it keeps inline, empty keys and values, and values of every kind still
// show whole and in order.
TEST_F(Spans, EveryFieldOfAWideSpanShowsInOrder) {
  {
    auto wide = TOVREL_SPAN(Level::Info, "a", "wide", kv("f1", 1), kv("f2", "two"), kv("f3", 3.5),
                            kv("f4", true), kv("f5", std::string("five")), kv("f6", -6),
                            kv("f7", 'x'), kv("", ""), kv("f9", 9u));
    auto entered = wide.enter();
    EXPECT_EQ(wide.name(), "wide");
    auto bare = TOVREL_SPAN(Level::Info, "a", "");
    auto in_bare = bare.enter();
    TOVREL_INFO("a", "inside");
  }
  EXPECT_THAT(
      bodies(),
      ElementsAre("wide{f1=1 f2=two f3=3.5 f4=true f5=five f6=-6 f7=x =\"\" f9=9}:: inside"));
}

// A span keeps its fields as given and renders them when a line is written:
// a span too long for its inline buffer, text that needs quoting, and a
// value whose source changed after the span opened.
TEST_F(Spans, FieldsShowAsTheyWereWhenTheSpanOpened) {
  std::string id = "grpc-req-9";
  const std::string long_value(300, 'v');
  {
    auto span = TOVREL_SPAN(Level::Info, "a", "tovrel.grpc.server.handle_request",
                            kv("request_id", id), kv("note", "two words"), kv("long", long_value),
                            kv("n", std::uint64_t{18446744073709551615u}));
    id = "changed";
    auto entered = span.enter();
    TOVREL_INFO("a", "inside");
  }
  EXPECT_THAT(bodies(),
              ElementsAre("tovrel.grpc.server.handle_request{request_id=grpc-req-9 note=\"two "
                          "words\" long=" +
                          long_value + " n=18446744073709551615}: inside"));
}

// Whatever the size of a span's text (inside the span's own block, just at
// its end, or beyond it), its fields show as an event's same fields do:
// quoted, escaped, and with bytes that are not UTF-8.
TEST_F(Spans, FieldsOfAnySizeShowAsAnEventsFieldsDo) {
  const std::string fills[] = {"v", "\xff\xfe", "a \"b\"\n"};
  for (const std::string& fill : fills) {
    std::string five;
    while (five.size() < 5) five += fill;
    five.resize(5);
    // The text grows a byte at a time: the span's text takes every size.
    for (std::size_t n = 0; n <= 420; ++n) {
      std::string text;
      while (text.size() < n) text += fill;
      text.resize(n);
      // Every kind of value, at its edges: numbers stay numbers in a span
      // and are written as an event writes them.
      const auto fields = [&](auto emit) {
        emit(kv("k", five), kv("i", -1), kv("t", text), kv("d", 0.5), kv("b", true), kv("s", five),
             kv("u", std::numeric_limits<std::uint64_t>::max()),
             kv("min", std::numeric_limits<std::int64_t>::min()), kv("f", false), kv("c", 'q'),
             kv("owned", std::string(text)), kv("e", ""), kv("nan", std::nan("")),
             kv("inf", -std::numeric_limits<double>::infinity()), kv("tiny", 4.9e-324),
             kv("z", -0.0), kv("big", 1e300), kv("u8", std::uint8_t{255}));
      };
      fields([](auto&&... f) { TOVREL_INFO("a", "m", std::move(f)...); });
      {
        Span span;
        fields([&span](auto&&... f) {
          span = TOVREL_SPAN(Level::Info, "a", "span", std::move(f)...);
        });
        auto entered = span.enter();
        TOVREL_INFO("a", "inside");
      }
      const auto lines = bodies();
      ASSERT_EQ(lines.size(), 2u);
      ASSERT_EQ(lines[0].rfind("m ", 0), 0u) << lines[0];
      EXPECT_EQ(lines[1], "span{" + lines[0].substr(2) + "}: inside")
          << "text of " << n << " bytes of " << fill;
    }
  }
}

TEST_F(Spans, CapturedContextFollowsWorkToAnotherThread) {
  std::function<void()> job;
  {
    auto request =
        TOVREL_SPAN(Level::Info, "tovrel_grpc::env::server", "tovrel.grpc.server.handle_request",
                    kv("request_id", "grpc-req-7"), kv("request_kind", "step"));
    auto entered = request.enter();
    job = bind_current(
        [] { TOVREL_DEBUG("tovrel_grpc::env::server", "env step completed", kv("lanes", 2)); });
  }
  // The span was left (and its creator's handle dropped) before the job runs.
  std::thread worker([&] {
    auto other = TOVREL_SPAN(Level::Info, "x", "worker.loop");
    auto in_other = other.enter();
    job();
    TOVREL_INFO("x", "worker idle");
  });
  worker.join();
  EXPECT_THAT(
      bodies(),
      ElementsAre("tovrel.grpc.server.handle_request{request_id=grpc-req-7 request_kind=step}: "
                  "env step completed lanes=2",
                  "worker.loop: worker idle"));
}

// A thread reuses the blocks of the spans it closed: a span opened in a
// reused block shows only its own name and fields (none of an earlier
// span's, longer or wider), spans closed on other threads, and threads that
// end with blocks kept, leave every later span whole.
TEST_F(Spans, ReusedBlocksShowOnlyTheirOwnSpan) {
  const std::string long_id(300, 'x');  // past the inline text: a buffer of its own
  for (int round = 0; round < 3; ++round) {
    {
      auto wide = TOVREL_SPAN(Level::Info, "a", "wide", kv("f1", 1), kv("f2", "two"), kv("f3", 3.5),
                              kv("f4", true), kv("f5", long_id), kv("f6", -6));
      auto entered = wide.enter();
      auto inner = TOVREL_SPAN(Level::Info, "a", "inner", kv("k", round));
      auto in_inner = inner.enter();
      TOVREL_INFO("a", "deep");
    }
    {
      auto narrow = TOVREL_SPAN(Level::Info, "a", "n");
      auto entered = narrow.enter();
      TOVREL_INFO("a", "shallow");
    }
  }
  // Spans made here and closed by threads that then end, and the reverse.
  std::vector<Span> handed;
  for (int i = 0; i < 8; ++i) handed.push_back(TOVREL_SPAN(Level::Info, "a", "handed", kv("i", i)));
  std::thread([&] {
    handed.clear();
    for (int i = 0; i < 8; ++i) handed.push_back(TOVREL_SPAN(Level::Info, "a", "made", kv("j", i)));
  }).join();
  handed.back().in_scope([] { TOVREL_INFO("a", "after"); });
  handed.clear();
  {
    auto last = TOVREL_SPAN(Level::Info, "a", "last", kv("z", "end"));
    auto entered = last.enter();
    TOVREL_INFO("a", "done");
  }
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    expected.push_back("wide{f1=1 f2=two f3=3.5 f4=true f5=" + long_id +
                       " f6=-6}:inner{k=" + std::to_string(round) + "}: deep");
    expected.push_back("n: shallow");
  }
  expected.push_back("made{j=7}: after");
  expected.push_back("last{z=end}: done");
  EXPECT_EQ(bodies(), expected);
}

TEST_F(Spans, ChildKeepsItsOwnParentWhenEnteredElsewhere) {
  Span child;
  {
    auto parent = TOVREL_SPAN(Level::Info, "a", "parent", kv("k", 1));
    auto entered = parent.enter();
    child = TOVREL_SPAN(Level::Info, "a", "child");
  }
  std::thread([&] {
    auto unrelated = TOVREL_SPAN(Level::Info, "b", "unrelated");
    auto in_unrelated = unrelated.enter();
    child.in_scope([] { TOVREL_INFO("a", "inside child"); });
    TOVREL_INFO("b", "after child");
  }).join();
  EXPECT_THAT(bodies(), ElementsAre("parent{k=1}:child: inside child", "unrelated: after child"));
}

// A span lives while any handle, entered guard or child holds it, wherever
// those go: each case drops its spans in another order, on another thread,
// or all at once, and the lines written inside show every span whole.
TEST_F(Spans, ASpanLivesWhileAnythingHoldsIt) {
  struct Case {
    std::string_view name;
    std::function<void()> run;
    std::vector<std::string> expected;
  };
  const auto say = [](const Span& span, std::string_view message) {
    span.in_scope([&] { TOVREL_INFO("a", message); });
  };
  const Case cases[] = {
      {"copies, moves and assignments share one span",
       [&] {
         auto span = TOVREL_SPAN(Level::Info, "a", "s", kv("k", std::string(40, 'k')));
         Span copy = span;
         auto& self = copy;
         copy = self;
         Span moved = std::move(span);
         EXPECT_FALSE(span.enabled());  // NOLINT(bugprone-use-after-move)
         span = moved;
         moved = Span();
         say(copy, "copy");
         copy = std::move(span);
         say(copy, "moved back");
         say(span, "disabled");  // NOLINT(bugprone-use-after-move): moved-from is disabled
       },
       {"s{k=" + std::string(40, 'k') + "}: copy", "s{k=" + std::string(40, 'k') + "}: moved back",
        "disabled"}},
      {"a parent outlives its handle while two children hold it",
       [&] {
         Span first;
         Span second;
         {
           auto parent = TOVREL_SPAN(Level::Info, "a", "parent", kv("p", 1));
           auto entered = parent.enter();
           first = TOVREL_SPAN(Level::Info, "a", "first");
           second = TOVREL_SPAN(Level::Info, "a", "second", kv("q", 2u));
         }
         first = Span();
         say(second, "one left");
       },
       {"parent{p=1}:second{q=2}: one left"}},
      {"the current span captured, its guard and handle gone",
       [&] {
         Span captured;
         {
           auto span = TOVREL_SPAN(Level::Info, "a", "outer", kv("o", true));
           auto entered = span.enter();
           auto inner = TOVREL_SPAN(Level::Info, "a", "inner");
           auto in_inner = inner.enter();
           captured = Span::current();
         }
         EXPECT_FALSE(Span::current().enabled());
         say(captured, "captured");
       },
       {"outer{o=true}:inner: captured"}},
      {"a nested chain entered on one thread, its last handles dropped on another",
       [&] {
         Span leaf;
         std::thread([&] {
           auto root = TOVREL_SPAN(Level::Info, "a", "root", kv("thread", "maker"));
           auto in_root = root.enter();
           auto mid = TOVREL_SPAN(Level::Info, "a", "mid", kv("n", -3));
           auto in_mid = mid.enter();
           leaf = TOVREL_SPAN(Level::Info, "a", "leaf", kv("d", 2.5));
         }).join();
         std::thread([&] {
           say(leaf, "handed");
           leaf = Span();  // the whole chain goes here, on a thread that keeps blocks
           auto next = TOVREL_SPAN(Level::Info, "a", "next", kv("x", 1));
           auto in_next = next.enter();
           auto deeper = TOVREL_SPAN(Level::Info, "a", "deeper");
           say(deeper, "reused");
         }).join();
       },
       {"root{thread=maker}:mid{n=-3}:leaf{d=2.5}: handed", "next{x=1}:deeper: reused"}},
      {"a long chain closes at once, from its last span",
       [&] {
         constexpr int kDepth = 50'000;
         auto span = TOVREL_SPAN(Level::Info, "a", "root");
         for (int i = 0; i < kDepth; ++i) {
           auto entered = span.enter();
           span = TOVREL_SPAN(Level::Info, "a", "d", kv("i", i));
         }
         EXPECT_EQ(span.name(), "d");
         span = Span();
         say(TOVREL_SPAN(Level::Info, "a", "after"), "whole");
       },
       {"after: whole"}},
  };
  for (const auto& c : cases) {
    c.run();
    EXPECT_EQ(bodies(), c.expected) << c.name;
    EXPECT_FALSE(Span::current().enabled()) << c.name;
  }
}

TEST_F(Spans, FilteredSpansAndEventsCostNothingAndChangeNothing) {
  int evaluated = 0;
  auto counted = [&evaluated] {
    ++evaluated;
    return 1;
  };
  auto outer = TOVREL_SPAN(Level::Info, "a", "outer");
  auto in_outer = outer.enter();
  auto quiet = TOVREL_SPAN(Level::Info, "quiet::inner", "quiet.span", kv("n", counted()));
  EXPECT_FALSE(quiet.enabled());
  EXPECT_TRUE(quiet.name().empty());
  {
    auto in_quiet = quiet.enter();
    TOVREL_INFO("quiet::inner", "dropped", kv("n", counted()));
    TOVREL_WARN("quiet::inner", "kept", kv("n", counted()));
    TOVREL_INFO("a", "still in outer");
  }
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(bodies(), ElementsAre("outer: kept n=1", "outer: still in outer"));
  EXPECT_FALSE(enabled("quiet", Level::Info));
  EXPECT_TRUE(enabled("quiet", Level::Warn));
  EXPECT_EQ(max_level(), LevelFilter::Trace);
}

TEST_F(Spans, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto lane = TOVREL_SPAN(Level::Info, "lanes", "lane", kv("i", t));
      auto entered = lane.enter();
      for (int e = 0; e < kEvents; ++e) TOVREL_INFO("lanes", "tick", kv("e", e));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto written = bodies();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::set<std::string> unique(written.begin(), written.end());
  EXPECT_EQ(unique.size(), written.size());
  EXPECT_EQ(unique.count("lane{i=3}: tick e=199"), 1u);
}

}  // namespace
}  // namespace tovrel::log
