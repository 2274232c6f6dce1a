// The Env/VectorEnv value types and default reset_subset, conformance, and
// the conversions the wire adapters share with the remote vector environment.
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/proto/pb.hpp"

#include "env_fixture.hpp"

namespace tovrel::service::testing {
namespace {

using rpc::EnvErrorCode;

// Feeds fixed inputs to the environment value types, the conformance checker and the wire
// conversions, and compares exact results; no server is started. A scripted fake logs each lane
// reset, so the reset test can tell a forwarded call from a refused one. In the conformance tests
// one warning vector passes through several calls and the checker remembers what it has reported,
// so the order of the calls and the clears between them matter. The conversion tests use boundary
// numbers to pin down clamping, absent fields and saturating sums.
TEST(EnvInterfaces, ResetSubsetDefault) {
  auto script = std::make_shared<Script>();
  FakeVectorEnv env(3, script);
  // No indices: exactly reset.
  ResetRequest all;
  all.seeds = {4, 5, 6};
  auto whole = env.reset_subset(all);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->observations.size(), 3u);
  // Taking the log also empties it. The check after the loop depends on that: it expects no calls
  // although these three resets were recorded.
  EXPECT_EQ(script->take_calls(),
            (std::vector<std::string>{"reset 0 seed=4", "reset 1 seed=5", "reset 2 seed=6"}));
  // Named lanes: refused without calling anything.
  for (const auto& [indices, shown] :
       std::vector<std::pair<std::vector<std::int32_t>, std::string>>{{{1}, "[1]"},
                                                                      {{0, 2}, "[0, 2]"}}) {
    ResetRequest some;
    some.env_indices = indices;
    auto refused = env.reset_subset(some);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, EnvRuntimeError::Kind::Runtime);
    // The refused indices are printed into the text as a bracketed list, so lanes 0 and 2 appear
    // as [0, 2].
    EXPECT_EQ(refused.error().message, "partial reset of sub-envs " + shown +
                                           " is not supported by this environment. Per-lane reset "
                                           "is only available for an env that overrides "
                                           "`VectorEnv::reset_subset`. Use NEXT_STEP autoreset "
                                           "(the env resets done lanes itself), run with "
                                           "num_envs == 1, or ensure all lanes terminate on the "
                                           "same step so the whole vector resets together.");
  }
  EXPECT_TRUE(script->take_calls().empty());
}

TEST(EnvInterfaces, EpisodeDuration) {
  EpisodeMetadata e;
  e.start_timestamp_ns = 1'000'000'000;
  // The difference is 2,999,999 ns, just under 3 ms; it is cut to 2, not rounded up.
  e.end_timestamp_ns = 1'002'999'999;
  EXPECT_EQ(e.duration_ms(), 2u);
  e.end_timestamp_ns = e.start_timestamp_ns;
  EXPECT_EQ(e.duration_ms(), 0u);
  // An end before the start gives 0, not a negative or wrapped duration.
  e.end_timestamp_ns = 0;
  EXPECT_EQ(e.duration_ms(), 0u);
  // The widest possible span is 2^64 - 1 ns. A signed 64-bit subtraction would overflow here, so
  // the difference must be formed as an unsigned number before it is divided by 1,000,000.
  e.start_timestamp_ns = std::numeric_limits<std::int64_t>::min();
  e.end_timestamp_ns = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(e.duration_ms(), std::numeric_limits<std::uint64_t>::max() / 1'000'000u);
}

TEST(Conformance, PolicyFromEnvironment) {
  // Case and surrounding blanks are ignored, but the whole word must match: "strictly" is not
  // Strict and falls back to Warn, as does an unset variable, checked last.
  const std::pair<const char*, spaces::ValidationPolicy> cases[] = {
      {" STRICT ", spaces::ValidationPolicy::Strict}, {"Off", spaces::ValidationPolicy::Off},
      {"warn", spaces::ValidationPolicy::Warn},       {"", spaces::ValidationPolicy::Warn},
      {"strictly", spaces::ValidationPolicy::Warn},
  };
  for (const auto& [text, policy] : cases) {
    ::setenv("TOVREL_VALIDATION_POLICY", text, 1);
    // The variable has to be read anew on each call; a policy cached from the first row would fail
    // the second.
    EXPECT_EQ(Conformance::from_env().policy(), policy) << "'" << text << "'";
  }
  ::unsetenv("TOVREL_VALIDATION_POLICY");
  EXPECT_EQ(Conformance::from_env().policy(), spaces::ValidationPolicy::Warn);
}

TEST(Conformance, WarningsOncePerSubjectAndPath) {
  // One instance serves the whole test because the memory of reported pairs lives in it; each step
  // below depends on the steps before it.
  Conformance c(spaces::ValidationPolicy::Warn);
  const auto obs = obs_space();
  std::vector<ConformanceWarning> w;
  // Under Warn a mismatch still succeeds, and the warning vector is the only trace of it.
  ASSERT_TRUE(c.enforce_all(obs, values({1, 500, 600}), "observation", w).has_value());
  ASSERT_EQ(w.size(), 1u);  // two lanes mismatch at "$": one warning
  EXPECT_EQ(w[0].kind, "observation");
  EXPECT_EQ(w[0].path, "$");
  EXPECT_NE(w[0].detail.find("$: "), std::string::npos) << w[0].detail;
  w.clear();
  ASSERT_TRUE(c.enforce_all(obs, values({500}), "observation", w).has_value());
  EXPECT_TRUE(w.empty());  // reported before
  ASSERT_TRUE(c.enforce_all(obs, values({500}), "action", w).has_value());
  EXPECT_EQ(w.size(), 1u);  // the subject is part of the pair
  // Conforming values take no lock and add nothing.
  w.clear();
  ASSERT_TRUE(c.enforce_all(obs, values({1, 2}), "observation", w).has_value());
  EXPECT_TRUE(w.empty());
}

TEST(Conformance, StrictAndOff) {
  const auto act = act_space();
  std::vector<ConformanceWarning> w;
  Conformance strict(spaces::ValidationPolicy::Strict);
  auto a = strict.enforce_all(act, values({0, 5}), "action", w);
  ASSERT_FALSE(a.has_value());
  // The subject decides the class of the error. A bad action can be corrected by its sender, so it
  // is InvalidAction and recoverable; a bad observation becomes Internal and is not.
  EXPECT_EQ(a.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(a.error().is_recoverable);
  // Searching backwards from position 0 is a test for a prefix: the message starts with the path
  // and a colon.
  EXPECT_EQ(a.error().message.rfind("$: ", 0), 0u) << a.error().message;
  auto o = strict.enforce_all(act, values({5}), "observation", w);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().code, EnvErrorCode::Internal);
  EXPECT_FALSE(o.error().is_recoverable);
  EXPECT_FALSE(o.error().debug_info.has_value());

  Conformance off(spaces::ValidationPolicy::Off);
  EXPECT_TRUE(off.enforce_all(act, values({5}), "observation", w).has_value());
  // The strict calls were given the same vector, so this also shows that they returned their
  // mismatches without adding warnings.
  EXPECT_TRUE(w.empty());
  // A value of the wrong kind is invalid under every policy.
  const std::vector<SpaceValue> wrong_kind{SpaceValue::discrete(1)};
  auto invalid = off.enforce_all(act, wrong_kind, "observation", w);
  EXPECT_FALSE(invalid.has_value());
}

TEST(Conformance, InjectAndCount) {
  StepResult r;
  // An empty warning list must not create infos; absent stays absent.
  inject_conformance_warnings(r, {});
  EXPECT_FALSE(r.infos.has_value());
  // The warning key is already taken by a text value. Injection replaces that value with a list
  // and leaves "k" alone, so the map still has two entries.
  r.infos = MetaMap{{"tovrel.conformance.warning", MetaValue::text("python layer")},
                    {"k", MetaValue::integer(1)}};
  inject_conformance_warnings(r, {ConformanceWarning{"action", "$", "$: out of bounds"}});
  ASSERT_EQ(r.infos->size(), 2u);
  const auto& list = std::get<spaces::MetaList>(r.infos->at("tovrel.conformance.warning").value);
  ASSERT_EQ(list.size(), 1u);
  const auto& entry = std::get<MetaMap>(list[0].value);
  EXPECT_EQ(std::get<std::string>(entry.at("kind").value), "action");
  EXPECT_EQ(std::get<std::string>(entry.at("path").value), "$");
  EXPECT_EQ(std::get<std::string>(entry.at("detail").value), "$: out of bounds");
  // With no infos to start from, the map is created and holds just the warning key.
  ResetResult reset;
  inject_conformance_warnings(reset, {ConformanceWarning{"observation", "$", "d"}});
  ASSERT_TRUE(reset.infos.has_value());
  EXPECT_EQ(reset.infos->size(), 1u);

  EXPECT_TRUE(validate_count(2, 2, "observations").has_value());
  // The count received comes first, then the count wanted.
  auto bad = validate_count(5, 4, "truncated values");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "env returned 5 truncated values for 4 envs");
  EXPECT_EQ(bad.error().code, EnvErrorCode::Internal);
  EXPECT_FALSE(bad.error().is_recoverable);
}

TEST(WireConversions, ErrorsIndicesAndTimeouts) {
  const std::pair<EnvRuntimeError, std::pair<EnvErrorCode, bool>> rules[] = {
      {EnvRuntimeError::runtime("boom"), {EnvErrorCode::Internal, false}},
      {EnvRuntimeError::invalid_space("bad space"), {EnvErrorCode::InvalidAction, true}},
      {EnvRuntimeError::invalid_value("bad value"), {EnvErrorCode::InvalidAction, true}},
  };
  for (const auto& [error, expected] : rules) {
    auto e = env_runtime_error_to_env_error(error);
    EXPECT_EQ(e.code, expected.first);
    EXPECT_EQ(e.is_recoverable, expected.second);
    EXPECT_EQ(e.message, error.message);
  }
  const std::uint32_t wire[] = {3, 0, 3, 4'294'967'295u};
  // Wire indices are unsigned, native ones signed: 4,294,967,295 is clamped to 2,147,483,647 where
  // a plain cast would give -1. Order and the repeated 3 are kept.
  EXPECT_EQ(proto_env_indices_to_native(wire), (std::vector<std::int32_t>{3, 0, 3, 2'147'483'647}));
  // 2^64 - 1 does not fit the signed result and is clamped to 2^63 - 1.
  EXPECT_EQ(clamp_timeout_ms(18'446'744'073'709'551'615ull), 9'223'372'036'854'775'807ll);
  EXPECT_EQ(clamp_timeout_ms(250), 250);

  // Naming no lane is not an error: the call succeeds and its value is an empty optional.
  EXPECT_EQ(*render_env_index({}), std::nullopt);
  const std::uint32_t seven[] = {7};
  EXPECT_EQ(*render_env_index(seven), std::optional<std::uint64_t>(7));
  const std::uint32_t two[] = {0, 1};
  auto refused = render_env_index(two);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EnvErrorCode::Unsupported);
  EXPECT_TRUE(refused.error().is_recoverable);
  EXPECT_EQ(refused.error().message, "render requests support at most one env_index");

  // The argument order is the reverse of validate_count: the expected number first, then the
  // number received.
  auto count = validate_action_count(4, 0);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message, "expected 4 actions, got 0");
  EXPECT_EQ(count.error().code, EnvErrorCode::InvalidAction);
}

TEST(WireConversions, EpisodeMetadataBothWays) {
  EpisodeMetadata e;
  e.episode_id = "ep";
  e.seed = -3;
  e.env_index = -1;
  e.step_count = 12;
  e.cumulative_reward = 2.5;
  e.terminated = true;
  e.start_timestamp_ns = 1'000'000;
  e.end_timestamp_ns = 6'000'000;
  e.final_info = MetaMap{{"x", MetaValue::integer(1)}};
  auto wire = public_episode_metadata_to_proto(e);
  EXPECT_EQ(wire.env_index(), 0u);
  // Converts a copy, because wire is edited and used again below.
  auto back = proto_episode_metadata_to_public(pb::env::EpisodeMetadata(wire));
  // The unsigned wire field cannot hold -1 and carries 0 instead, so the expected value is
  // adjusted before the two are compared.
  e.env_index = 0;
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.duration_ms(), 5u);
  wire.set_env_index(4'294'967'295u);
  // A field absent on the wire must come back as an empty optional, not as seed 0 or an empty map.
  wire.clear_seed();
  wire.clear_final_info();
  back = proto_episode_metadata_to_public(std::move(wire));
  EXPECT_EQ(back.env_index, 2'147'483'647);
  EXPECT_FALSE(back.seed.has_value());
  EXPECT_FALSE(back.final_info.has_value());
}

TEST(WireConversions, TimingRule) {
  proto::EndpointPhases inner;
  inner.decode_ns = 30;
  inner.encode_ns = 20;
  inner.lane_skew_ns = 7;
  auto moved = apply_timing_rule(1, 100, 2, 9, inner);
  // The inner 30 + 20 = 50 fits in the user time of 100, so it is moved out of it: decode 1 + 30,
  // user 100 - 50, encode 2 + 20.
  EXPECT_EQ(moved.decode_ns, 31u);
  EXPECT_EQ(moved.user_ns, 50u);
  EXPECT_EQ(moved.encode_ns, 22u);
  EXPECT_EQ(moved.queue_ns, 9u);
  EXPECT_EQ(moved.lane_skew_ns, std::optional<std::uint64_t>(7));
  // Inner times that do not fit in the user time are ignored.
  auto kept = apply_timing_rule(1, 40, 2, 0, inner);
  // Here 50 exceeds the user time of 40, so the outer numbers stand.
  EXPECT_EQ(kept.decode_ns, 1u);
  EXPECT_EQ(kept.user_ns, 40u);
  EXPECT_EQ(kept.encode_ns, 2u);
  // Saturating sums.
  inner.decode_ns = std::numeric_limits<std::uint64_t>::max();
  inner.encode_ns = 0;
  // The inner sum equals the user time exactly and still counts as fitting, which leaves 0. Decode
  // would wrap to 4 if 5 were added without saturation.
  auto big = apply_timing_rule(5, std::numeric_limits<std::uint64_t>::max(), 0, 0, inner);
  EXPECT_EQ(big.decode_ns, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.user_ns, 0u);
}

}  // namespace
}  // namespace tovrel::service::testing
