// Handshake negotiation: generations, capabilities, edition order, session
// floors, peer information and endpoint phases.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/peer_info.hpp"
#include "tovrel/proto/phases.hpp"
#include "tovrel/proto/text.hpp"

namespace {

using namespace tovrel::proto;
using Strings = std::vector<std::string>;

// The multi-byte cases are UTF-8 for U+00A0, U+3000, U+200A, U+2028 and U+205F, so the trim has to
// work on characters and not on single bytes. Space inside the text stays, as in "a b", and a lone
// 0xC2 lead byte comes back unchanged instead of being dropped as the start of a broken character.
TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\t\v\f\r x", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"   ", ""},
      {"\xC2", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

// The peer's generation is trimmed at both ends and must then equal the server's string exactly: a
// trailing newline passes, while another version, a shorter prefix, different case or an empty
// string fails.
TEST(Negotiation, ProtocolGeneration) {
  struct Case {
    std::string peer;
    bool ok;
  } cases[] = {
      {"tovrel-wire-v1", true},  {"tovrel-wire-v1\n", true}, {"  tovrel-wire-v1 ", true},
      {"tovrel-wire-v2", false}, {"tovrel-wire-v", false},   {"", false},
      {"TOVREL-WIRE-V1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_handshake(c.peer), c.ok) << c.peer;
  EXPECT_EQ(generation_mismatch_message("tovrel-wire-v2"),
            "protocol generation tovrel-wire-v2 not compatible with server tovrel-wire-v1");
  // The message repeats the peer's string as it was sent, unlike the check, which trims it. The
  // leading space of " x\n" therefore gives two spaces after "generation".
  EXPECT_EQ(generation_mismatch_message(" x\n"),
            "protocol generation  x\n not compatible with server tovrel-wire-v1");
}

TEST(Negotiation, Capabilities) {
  Strings names{"tovrel.model.concurrent_predict.v1", "tovrel.model.observation_history.v1"};
  // Each announced name becomes a key whose value is the text "true", the same spelling that
  // has_capability looks for below.
  auto map = capability_map(names);
  EXPECT_EQ(map, (CapabilityMap{{names[0], "true"}, {names[1], "true"}}));
  struct Case {
    std::string value;
    bool present;
  } cases[] = {{"true", true}, {"True", false}, {"true ", false}, {"1", false}, {"", false}};
  // A key that is present does not count as a capability unless its value is exactly "true", with
  // no trimming and no case folding. The std-style map and the protobuf map are both checked, so
  // the two overloads cannot drift apart.
  for (const auto& c : cases) {
    CapabilityMap m{{"cap", c.value}};
    EXPECT_EQ(has_capability(m, "cap"), c.present) << c.value;
    google::protobuf::Map<std::string, std::string> pm;
    pm["cap"] = c.value;
    EXPECT_EQ(has_capability(pm, "cap"), c.present) << c.value;
  }
  EXPECT_FALSE(has_capability(map, "missing"));
}

// Every pair here agrees with plain byte order of the strings: a string sorts before any longer
// string it begins, so "2026.06" comes before "2026.06-" and that before "2026.06-0". The pair
// "a-z" and "b" shows that a suffix does not lift an edition above a greater first part.
TEST(Negotiation, EditionOrder) {
  struct Case {
    std::string low, high;
  } cases[] = {
      {"2026.06", "2026.06-x"},
      {"2026.09", "2026.10"},
      {"a-z", "b"},
      {"2026.06-a", "2026.06-b"},
      {"2026", "2026.06"},
      {"2026.06-", "2026.06-0"},
      {"2026.06", "2026.06-"},
      {"2026.06-0.1.0-rc.9", "2026.06-0.1.0-rc.90"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_editions(c.low, c.high), std::strong_ordering::less)
        << c.low << " < " << c.high;
    // The reversed call guards against a comparison that gives the same answer whichever way round
    // its arguments come.
    EXPECT_EQ(compare_editions(c.high, c.low), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_editions("2026.06-x-y", "2026.06-x-y"), std::strong_ordering::equal);
}

// An edition has to be in all the lists to win, and the greatest such edition is returned whatever
// the order within a list. In the three-list case "2026.06-x" is missing from the middle list, so
// the answer falls back to "2026.06". Entries are trimmed before matching, blank entries never
// match, and one empty list is enough to leave no result.
TEST(Negotiation, HighestMutual) {
  struct Case {
    std::vector<Strings> lists;
    std::optional<std::string> want;
  } cases[] = {
      {{{"2026.06", "2026.06-x"}}, "2026.06-x"},
      {{{"2026.10", "2026.09"}}, "2026.10"},
      {{{"a-z", "b"}}, "b"},
      {{{"", "  "}}, std::nullopt},
      {{{}}, std::nullopt},
      {{{" 2026.06 ", "2026.05"}, {"2026.06"}}, "2026.06"},
      {{{"2026.06-x", "2026.06"}, {"2026.06"}, {"2026.06", "2026.06-x"}}, "2026.06"},
      {{{"a"}, {"b"}}, std::nullopt},
      {{{"a", "b"}, {"a", "b"}, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(highest_mutual(c.lists), c.want);
}

TEST(Negotiation, WorkflowEdition) {
  // With a single supported edition, the negotiation below can yield just that edition or nothing.
  // A newer offer such as "2027.01" is passed over, and the base "2026.06" alone is not accepted
  // in place of the full name.
  EXPECT_EQ(supported_workflow_editions(), Strings{"2026.06-0.1.0-rc.10"});
  struct Case {
    Strings offered;
    std::optional<std::string> want;
  } cases[] = {
      {{"  2026.06-0.1.0-rc.10\t"}, "2026.06-0.1.0-rc.10"},
      {{"2026.06"}, std::nullopt},
      {{}, std::nullopt},
      {{"2027.01", "2026.06-0.1.0-rc.10"}, "2026.06-0.1.0-rc.10"},
      {{"2026.06-0.1.0-RC.10"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_workflow_edition(c.offered), c.want);
  // The repeated-field overload takes offers straight from a protobuf message and has to trim them
  // as the vector overload does.
  google::protobuf::RepeatedPtrField<std::string> repeated;
  *repeated.Add() = "2026.06-0.1.0-rc.10 ";
  EXPECT_EQ(negotiate_workflow_edition(repeated), "2026.06-0.1.0-rc.10");

  EXPECT_TRUE(is_supported_edition("2026.06-0.1.0-rc.10"));
  EXPECT_TRUE(is_supported_edition("\n2026.06-0.1.0-rc.10 "));
  EXPECT_FALSE(is_supported_edition("2026.06"));
  EXPECT_FALSE(is_supported_edition(""));
}

// The first member of the floor is the highest edition shared by env, model and runtime; the
// second is the highest shared by env and model alone. In the first case the runtime knows just
// "2026.06", so the pair is "2026.06" and "2026.06-x". When env and model agree on "2026.07" but
// the runtime lacks it, there is no floor at all.
TEST(Negotiation, SessionFloor) {
  struct Case {
    Strings env, model, runtime;
    std::optional<SessionFloor> want;
  } cases[] = {
      {{"2026.06", "2026.06-x"},
       {"2026.06-x", "2026.06"},
       {"2026.06"},
       SessionFloor{"2026.06", "2026.06-x"}},
      {{"2026.06-0.1.0-rc.10"},
       {"2026.06-0.1.0-rc.10"},
       {"2026.06-0.1.0-rc.10"},
       SessionFloor{"2026.06-0.1.0-rc.10", "2026.06-0.1.0-rc.10"}},
      {{"2026.07"}, {"2026.07"}, {"2026.06"}, std::nullopt},
      {{}, {"2026.06"}, {"2026.06"}, std::nullopt},
      {{" 2026.06 "}, {"2026.06"}, {"2026.06\n"}, SessionFloor{"2026.06", "2026.06"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(negotiate_session_floor(SessionOffer{c.env}, SessionOffer{c.model}, c.runtime),
              c.want);
}

// An edition a peer asks for is quoted in the refusal. Quoted whole, a 40 MiB
// edition of control bytes made a 200 MiB answer (and a 738 MB peak); past
// kMaxQuotedEditionBytes only its start is quoted, cut at a character.
TEST(Negotiation, PeerEditionsAreQuotedUpToALimit) {
  constexpr std::size_t limit = kMaxQuotedEditionBytes;
  // Exactly at the limit the edition is still quoted whole, without the byte count; one more byte
  // brings the cut.
  const std::string at_limit(limit, 'a');
  std::string escaped_controls;
  for (std::size_t i = 0; i < limit; ++i) escaped_controls += "\\u{1}";
  struct Case {
    std::string edition;
    std::string want;
  } cases[] = {
      {"2027.01-0.2.0", "\"2027.01-0.2.0\""},
      {"", "\"\""},
      {at_limit, "\"" + at_limit + "\""},
      {at_limit + "b", "\"" + at_limit + "\"... (" + std::to_string(limit + 1) + " bytes)"},
      {std::string(40 << 20, '\x01'), "\"" + escaped_controls + "\"... (41943040 bytes)"},
      // A two-byte character across the limit is left out whole.
      {std::string(limit - 1, 'a') + "\xc3\xa9",
       "\"" + std::string(limit - 1, 'a') + "\"... (" + std::to_string(limit + 1) + " bytes)"},
  };
  // The failure note carries the size and not the edition, which can be 40 MiB of control bytes.
  for (const auto& c : cases) EXPECT_EQ(quote_peer_edition(c.edition), c.want) << c.edition.size();
}

TEST(Negotiation, PeerEditionListsAreCutAtALimit) {
  using S = EditionSpelling;
  const std::vector<std::string> two{"2025.01", "a\"b"};
  // Three entries over the limit, which is where "(3 more)" in the expected text comes from.
  std::vector<std::string> many(kMaxListedEditions + 3, "e");
  const std::string long_one(kMaxQuotedEditionBytes + 6, 'z');
  std::string sixteen_plain, sixteen_quoted;
  // The expected lists follow kMaxListedEditions, so they stay right if that constant changes,
  // even though the variable names say sixteen.
  for (std::size_t i = 0; i < kMaxListedEditions; ++i) {
    sixteen_plain += i ? ", e" : "e";
    sixteen_quoted += i ? ", \"e\"" : "\"e\"";
  }
  struct Case {
    std::vector<std::string> editions;
    S spelling;
    std::string want;
  } cases[] = {
      {{}, S::Plain, ""},
      {two, S::Plain, "2025.01, a\"b"},
      {two, S::Quoted, "\"2025.01\", \"a\\\"b\""},
      {std::vector<std::string>(many.begin(), many.begin() + kMaxListedEditions), S::Plain,
       sixteen_plain},
      {many, S::Plain, sixteen_plain + ", ... (3 more)"},
      {many, S::Quoted, sixteen_quoted + ", ... (3 more)"},
      {{long_one},
       S::Plain,
       std::string(kMaxQuotedEditionBytes, 'z') + "... (" +
           std::to_string(kMaxQuotedEditionBytes + 6) + " bytes)"},
      {{long_one}, S::Quoted, quote_peer_edition(long_one)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_peer_editions(c.editions, c.spelling), c.want) << c.editions.size();
}

// The override is process-wide and never cleared, so the defaults are checked
// first and the overrides after, in one test.
TEST(PeerInfo, DefaultsThenOverrides) {
  auto info = peer_info("tovrel-env");
  EXPECT_EQ(info.component(), "tovrel-env");
  EXPECT_EQ(info.package_version(), "0.1.0-rc.10");
  EXPECT_EQ(info.language(), "c++");
  EXPECT_EQ(info.language_version(), "");
  EXPECT_EQ(info.os(), "linux");
  EXPECT_EQ(info.os_version(), "");
  // The architecture depends on the machine that runs the test, so no fixed value is expected.
  EXPECT_FALSE(info.arch().empty());
  EXPECT_TRUE(info.framework_versions().empty());
  // Copying into an ordered std::map lets the whole set be compared at once, so an unexpected
  // extra key fails as well as a missing one.
  std::map<std::string, std::string> extra(info.extra().begin(), info.extra().end());
  EXPECT_EQ(extra,
            (std::map<std::string, std::string>{{"tovrel.workflow.base", "2026.06"},
                                                {"tovrel.workflow.edition", "2026.06-0.1.0-rc.10"},
                                                {"tovrel.build.cohort", "0.1.0-rc.10"},
                                                {"tovrel.build.source", "release"}}));

  auto req = core_handshake_request("tovrel-model", Strings{"tovrel.model.concurrent_predict.v1"});
  EXPECT_EQ(req.protocol_generation(), "tovrel-wire-v1");
  EXPECT_EQ(req.peer_info().component(), "tovrel-model");
  EXPECT_EQ(req.capabilities().at("tovrel.model.concurrent_predict.v1"), "true");
  EXPECT_EQ(req.capabilities().size(), 1u);
  ASSERT_EQ(req.supported_workflow_editions_size(), 1);
  EXPECT_EQ(req.supported_workflow_editions(0), "2026.06-0.1.0-rc.10");

  // An override with one member set changes that field alone; the language and package version
  // keep their defaults.
  PeerInfoOverride o;
  o.language_version = "3.11.2";
  set_peer_info_override(o);
  info = peer_info("tovrel-env");
  EXPECT_EQ(info.language(), "c++");
  EXPECT_EQ(info.language_version(), "3.11.2");
  EXPECT_EQ(info.package_version(), "0.1.0-rc.10");

  PeerInfoOverride full;
  full.language = "python";
  full.package_version = "9";
  full.os = "os";
  full.os_version = "1";
  full.arch = "arch";
  full.framework_versions = {{"numpy", "2.0"}};
  full.extra = {{"tovrel.build.source", "dev"}, {"host", "h"}};
  set_peer_info_override(full);
  info = peer_info("tovrel-model");
  EXPECT_EQ(info.language(), "python");
  EXPECT_EQ(info.language_version(), "");  // replaced override, not merged
  EXPECT_EQ(info.package_version(), "9");
  EXPECT_EQ(info.os(), "os");
  EXPECT_EQ(info.os_version(), "1");
  EXPECT_EQ(info.arch(), "arch");
  EXPECT_EQ(info.framework_versions().at("numpy"), "2.0");
  // The four default entries stay and the override is laid over them by key: "tovrel.build.source"
  // replaces a default and "host" is new, which makes five.
  EXPECT_EQ(info.extra().size(), 5u);
  EXPECT_EQ(info.extra().at("tovrel.build.source"), "dev");
  EXPECT_EQ(info.extra().at("tovrel.workflow.base"), "2026.06");
  EXPECT_EQ(info.extra().at("host"), "h");

  // Readers and a writer at once.
  std::vector<std::thread> threads;
  // Thread 0 replaces the override 200 times while three others read. The readers check the
  // component because it comes from their own argument and holds whatever override is in force.
  // The last override written stays set after the test.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          PeerInfoOverride w;
          w.os_version = std::to_string(i);
          set_peer_info_override(w);
        } else {
          EXPECT_EQ(peer_info("c").component(), "c");
        }
      }
    });
  for (auto& th : threads) th.join();
}

TEST(Phases, FromDurationsAndWriting) {
  using namespace std::chrono;
  // The arguments are decode, user and encode time, in that order. A negative duration becomes 0,
  // since the fields are unsigned and would otherwise wrap to a huge value.
  auto p = EndpointPhases::from_durations(5ns, 2ms, -3ns);
  EXPECT_EQ(p.decode_ns, 5u);
  EXPECT_EQ(p.user_ns, 2'000'000u);
  EXPECT_EQ(p.encode_ns, 0u);
  EXPECT_EQ(p.queue_ns, 0u);
  EXPECT_FALSE(p.lane_skew_ns);
  EXPECT_FALSE(p.held_episodes);
  EXPECT_EQ(EndpointPhases{}, EndpointPhases::from_durations(0ns, 0ns, 0ns));

  tovrel::pb::env::JoinResponse er;
  // An optional set to 0 counts as measured and is written, whereas a plain counter of 0, such as
  // encode_ns here, is left off the message.
  p.lane_skew_ns = 0;
  write_phases(p, er);
  EXPECT_TRUE(er.has_decode_ns());
  EXPECT_TRUE(er.has_user_ns());
  EXPECT_FALSE(er.has_encode_ns());
  EXPECT_FALSE(er.has_queue_ns());
  EXPECT_TRUE(er.has_lane_skew_ns());
  EXPECT_FALSE(er.has_endpoint_total_ns());

  tovrel::pb::model::JoinResponse mr;
  EndpointPhases m;
  m.adapter_ns = 7;
  m.held_episodes = 0;
  write_phases(m, mr);
  EXPECT_EQ(mr.adapter_ns(), 7u);
  EXPECT_FALSE(mr.has_in_flight());
  EXPECT_TRUE(mr.has_held_episodes());
  EXPECT_FALSE(mr.has_held_state_bytes());
  EXPECT_FALSE(mr.has_decode_ns());

  auto start = steady_clock::now();
  EXPECT_GE(elapsed_ns(start - 1ms), 1'000'000u);
  // A start time in the future gives 0 and not a wrapped unsigned difference.
  EXPECT_EQ(elapsed_ns(steady_clock::now() + hours(1)), 0u);
}

}  // namespace
