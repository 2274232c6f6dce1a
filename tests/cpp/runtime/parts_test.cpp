// The runtime's pieces on their own: errors, specification checks, route state, seeds and
// telemetry.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/runtime/state.hpp"
#include "tovrel/runtime/telemetry.hpp"

#include "mocks.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::make_spec;

// ---- errors ------------------------------------------------------------------------------

struct OtherError {
  std::string text;
  // Supplies the source's part of the message, such as the boom expected below.
  std::string to_string() const { return text; }
};

TEST(RuntimeError, DisplayTexts) {
  // The texts are compared in full, so any change of wording, separator or duration format shows
  // up here.
  EXPECT_EQ(RuntimeError::operation_timeout("r", "c", kOpModelPredict, 7, 300s).to_string(),
            "model.predict timed out on route r component c at runtime step 7 after 300s");
  EXPECT_EQ(RuntimeError::operation_timeout("r", "c", kOpEnvStep, 1, 1500ms).to_string(),
            "env.step timed out on route r component c at runtime step 1 after 1.5s");
  EXPECT_EQ(RuntimeError::route_cancelled("r", 0, "cancelled by caller").to_string(),
            "route r cancelled at runtime step 0: cancelled by caller");
  const auto env =
      RuntimeError::env_rpc_with_recoverability(kOpEnvStep, 3, true, OtherError{"boom"});
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with this
  // string. What follows the prefix is left open.
  EXPECT_EQ(
      env.to_string().rfind("environment env.step failed at runtime step 3: boom. If the source is "
                            "'transport error: connection closed', the environment server exited",
                            0),
      0u);
  EXPECT_TRUE(env.as<RuntimeError::EnvRpc>()->recoverable);
  // The source is stored with its type erased but can be recovered by its exact type; asking for
  // another type gives null, as the next check shows.
  ASSERT_NE(env.as<RuntimeError::EnvRpc>()->source->get<OtherError>(), nullptr);
  EXPECT_EQ(env.as<RuntimeError::EnvRpc>()->source->get<int>(), nullptr);
  EXPECT_EQ(RuntimeError::model_rpc_with_recoverability("m", false, OtherError{"x"}).to_string(),
            "model endpoint m request failed: x");
  EXPECT_EQ(RuntimeError::mismatched_route_identity("m", "q").to_string(),
            "model endpoint m returned mismatched route identity for request q");
  EXPECT_EQ(RuntimeError::protocol("p").to_string(), "protocol error: p");
  EXPECT_EQ(RuntimeError::hook(HookError{"h"}).to_string(), "runtime hook failed: h");
  EXPECT_EQ(RuntimeError::invalid_spec("s").to_string(), "invalid runtime session spec: s");
  // Durations use the largest unit that gives at least one, with a fraction where needed: 1500us
  // becomes 1.5ms. Zero has no such unit and prints as 0ns.
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(1500us), "1.5ms");
}

// Exercises the defaults of the interfaces directly, without a driver or a runtime.
TEST(RuntimeInterfaces, DefaultsPassValuesThroughAndReleaseAtOnce) {
  NoopRuntimeHooks hooks;
  ActionReceivedEvent a;
  a.action.emplace().add_leaves("x");
  EXPECT_EQ(hooks.transform_action(a)->value().leaves(0), "x");
  // An event without an observation must come back as an empty optional, not as an empty value.
  EXPECT_FALSE(hooks.transform_observation(ObservationEmittedEvent{}).value().has_value());
  // Overrides only two methods, so that the release_adapter called below is the default of
  // RuntimeModel.
  struct Model : RuntimeModel {
    Future<PredictResults> predict_group(std::vector<pb::model::PredictRequest>) override {
      return ready(PredictResults{});
    }
    Future<RuntimeResult<void>> reset_adapter(pb::model::ResetAdapterRequest) override {
      return ready(RuntimeResult<void>{});
    }
  } m;
  auto f = m.release_adapter({}, 1s);
  // Checked before the value is taken: no runtime exists here, so a future that needed one to
  // finish would never become ready.
  ASSERT_TRUE(f.is_ready());
  EXPECT_TRUE(f.try_recv().value().has_value());
  EagerScheduler s;
  // The eager plan hands back the given entries in the same order.
  EXPECT_EQ(s.plan({1, 3}, 2), (std::vector<std::size_t>{1, 3}));
}

TEST(RuntimeInterfaces, PredictWireSizesAreTheMessagesOwn) {
  // The telemetry counts a predict in this process at the size of the messages a served model
  // gets and gives: the sums must give exactly what the messages give, varint edges included.
  pb::spaces::SpaceValue small;
  small.add_leaves("abc");
  pb::spaces::SpaceValue large;
  // Protobuf length prefixes take one byte up to 127, two up to 16,383 and three above. The leaves
  // of 3, 300 and 20,000 characters therefore cover all three sizes.
  large.add_leaves(std::string(300, 'x'));
  large.add_leaves(std::string(20000, 'y'));
  pb::model::ObservationHistoryFrame frame;
  *frame.mutable_observation() = small;
  frame.add_episode_info()->set_episode_id("h");
  frame.set_step(7);
  // 127 is the last length with a one-byte prefix and 128 the first with two; an error in either
  // size calculation shows at this step.
  const std::string id127(127, 'i'), id128(128, 'j'), id200(200, 'k');
  struct Case {
    const char* name;
    PredictInput input;
    PredictRoute route;
  };
  // The rows cover each optional part both present and absent: ids, seeds, observation, history
  // and step. Seeds of 0, 127, 128, -1 and INT64_MAX vary the encoded width of the number itself.
  const Case cases[] = {
      {"nothing", PredictInput{}, {"", ""}},
      {"one lane",
       PredictInput{"e:step_observation:000001", {{"ep", 3}}, small, {}, {}},
       {"local-1", "env"}},
      {"empty and long ids, seeds at their edges",
       PredictInput{id128,
                    {{"", std::nullopt}, {id127, 0}, {id200, -1}, {"z", INT64_MAX}, {"q", 127}},
                    large,
                    {},
                    {}},
       {id200, id127}},
      {"history and steps", PredictInput{"r", {{"a", 1}}, small, {frame, frame}, -5}, {"s", "e"}},
      {"step zero without an observation", PredictInput{"r", {{"a", 128}}, {}, {}, 0}, {"s", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = to_predict_request(c.input, c.route);
    // The calculated size is held against protobuf's own count for the message built from the same
    // input, so a field added to the request but not to the sum fails here.
    EXPECT_EQ(predict_request_bytes(c.input, c.route), request.ByteSizeLong());
    EXPECT_EQ(request.context().session_id(), c.route.session_id);
    EXPECT_EQ(request.context().env_id(), c.route.env_id);
    EXPECT_EQ(request.context().request_id(), c.input.request_id);
    EXPECT_EQ(request.episode_info_size(), static_cast<int>(c.input.episodes.size()));
    // A step of 0 must still be sent as present. Testing the number instead of the optional would
    // lose the difference between step zero and no step.
    EXPECT_EQ(request.has_step(), c.input.step.has_value());
    EXPECT_EQ(request.has_observation(), c.input.observation.has_value());

    pb::model::PredictResponse answer;
    *answer.add_actions() = small;
    if (c.input.observation) *answer.add_actions() = *c.input.observation;
    // Computed while the answer has no context, as a model in this process gives it. The context
    // is added afterwards, and the result must already have counted it from the route and the
    // length of the request id alone.
    const std::uint64_t without =
        predict_response_bytes(answer, c.route, c.input.request_id.size());
    *answer.mutable_context() = request.context();
    EXPECT_EQ(without, answer.ByteSizeLong());
  }
}

// ---- specification -----------------------------------------------------------------------

TEST(RuntimeSpec, EveryValidationMessage) {
  using Mode = pb::core::AutoresetMode;
  // Each row breaks or bends one valid specification. The expected message is compared in full,
  // and nullopt means the specification is accepted.
  struct Case {
    const char* name;
    std::function<void(RuntimeSessionSpec&)> edit;
    std::optional<std::string> message;
  };
  const std::string vector_msg =
      "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset unless the env steps "
      "lanes individually (the `subset_step` capability); DISABLED autoreset needs per-lane reset, "
      "which a stock gymnasium vector env cannot do. Use NEXT_STEP autoreset, serve lanes, or run "
      "with num_envs == 1.";
  const std::string seeds_msg =
      "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env "
      "seeds its own episode rolls, so explicit per-episode seeds cannot apply";
  const std::string trial_msg =
      "trial_index_base requires an env with autoreset disabled: under NEXT_STEP autoreset the env "
      "restarts its own lanes, so the runtime has no reset on which to deliver a trial ordinal";
  const std::string limits_msg =
      "max_episode_steps / max_episode_seconds require an env with autoreset disabled: under "
      "NEXT_STEP autoreset the env owns lane resets, so the runtime cannot truncate an episode";
  const std::string seconds_msg = "runtime max_episode_seconds must be greater than zero when set";
  // Sets the mode by its number on the wire, so that rows can use values without an enumerator,
  // such as 7 and -1. The rows use 0 for unspecified, 1 for NEXT_STEP and 2 for SAME_STEP.
  auto mode = [](int m) {
    return [m](RuntimeSessionSpec& s) { s.env_contract.set_autoreset_mode(static_cast<Mode>(m)); };
  };
  const std::vector<Case> cases = {
      {"valid", [](RuntimeSessionSpec&) {}, std::nullopt},
      {"padded session id", [](RuntimeSessionSpec& s) { s.session_id = " s "; }, std::nullopt},
      {"blank session", [](RuntimeSessionSpec& s) { s.session_id = " \t"; },
       "runtime session_id must not be empty"},
      {"blank env", [](RuntimeSessionSpec& s) { s.env_id = ""; },
       "runtime env_id must not be empty"},
      {"blank env component", [](RuntimeSessionSpec& s) { s.env_component_id = " "; },
       "runtime env_component_id must not be empty"},
      {"blank model component", [](RuntimeSessionSpec& s) { s.model_component_id = ""; },
       "runtime model_component_id must not be empty"},
      {"no lanes before contract",
       [](RuntimeSessionSpec& s) {
         // Breaks both the lane count and the contract. Only one message is returned, so this row
         // fixes that the lane count is checked first.
         s.num_envs = 0;
         s.env_contract.Clear();
       },
       "runtime num_envs must be greater than zero"},
      {"no spec", [](RuntimeSessionSpec& s) { s.env_contract.clear_spec(); },
       "runtime env_contract is missing observation_space"},
      {"no observation space",
       [](RuntimeSessionSpec& s) { s.env_contract.mutable_spec()->clear_observation_space(); },
       "runtime env_contract is missing observation_space"},
      {"no action space",
       [](RuntimeSessionSpec& s) { s.env_contract.mutable_spec()->clear_action_space(); },
       "runtime env_contract is missing action_space"},
      {"zero episodes", [](RuntimeSessionSpec& s) { s.max_episodes = 0; },
       "runtime max_episodes must be greater than zero when set"},
      {"negative steps", [](RuntimeSessionSpec& s) { s.max_episode_steps = -1; },
       "runtime max_episode_steps must be greater than zero when set"},
      {"zero seconds", [](RuntimeSessionSpec& s) { s.max_episode_seconds = 0.0; }, seconds_msg},
      {"negative zero seconds", [](RuntimeSessionSpec& s) { s.max_episode_seconds = -0.0; },
       seconds_msg},
      {"NaN seconds", [](RuntimeSessionSpec& s) { s.max_episode_seconds = std::nan(""); },
       std::nullopt},
      {"infinite seconds",
       [](RuntimeSessionSpec& s) {
         // Infinity is accepted and so is NaN in the row above, while both zeros are refused. A
         // check written as !(x > 0) would refuse NaN and change this.
         s.max_episode_seconds = std::numeric_limits<double>::infinity();
       },
       std::nullopt},
      {"negative infinite seconds",
       [](RuntimeSessionSpec& s) {
         // Unlike positive infinity this lies below zero, so the ordinary range message applies.
         s.max_episode_seconds = -std::numeric_limits<double>::infinity();
       },
       seconds_msg},
      {"next step seeds",
       [&](RuntimeSessionSpec& s) {
         // mode(1) returns an editing function, which is applied at once so that the row can make
         // a second change.
         mode(1)(s);
         s.episode_seeds = {1};
       },
       seeds_msg},
      {"next step trial 0",
       [&](RuntimeSessionSpec& s) {
         mode(1)(s);
         // A base of 0 is accepted under NEXT_STEP, while the next row's 5 is refused: only a
         // nonzero base asks for something the runtime cannot deliver.
         s.trial_index_base = 0;
       },
       std::nullopt},
      {"next step trial 5",
       [&](RuntimeSessionSpec& s) {
         mode(1)(s);
         s.trial_index_base = 5;
       },
       trial_msg},
      {"next step limit",
       [&](RuntimeSessionSpec& s) {
         mode(1)(s);
         // One second is a valid limit by itself, so the refusal comes from the combination with
         // NEXT_STEP.
         s.max_episode_seconds = 1.0;
       },
       limits_msg},
      {"mode 7 with seeds",
       [&](RuntimeSessionSpec& s) {
         // Mode 7 is unknown, yet the seeds message is expected. The seeds rule is therefore
         // checked before the mode itself, and it applies to more than NEXT_STEP.
         mode(7)(s);
         s.episode_seeds = {1};
       },
       seeds_msg},
      {"edition", [](RuntimeSessionSpec& s) { s.workflow_edition = "2025.01"; },
       "runtime cannot drive workflow edition \"2025.01\"; this build implements "
       "[\"2026.06-0.1.0-rc.10\"]"},
      {"edition trailing blank", [](RuntimeSessionSpec& s) { s.workflow_edition += " "; },
       std::nullopt},
      {"mode -1", mode(-1),
       "unknown autoreset mode -1 on the wire; this build supports UNSPECIFIED, NEXT_STEP, "
       "SAME_STEP, DISABLED only"},
      {"same step", mode(2),
       "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env "
       "with NEXT_STEP or DISABLED autoreset"},
      {"disabled vector", [](RuntimeSessionSpec& s) { s.num_envs = 4; }, vector_msg},
      {"unspecified vector",
       [&](RuntimeSessionSpec& s) {
         // An unspecified mode gets the same refusal as DISABLED when there are several lanes.
         mode(0)(s);
         s.num_envs = 4;
       },
       vector_msg},
      {"disabled lanes",
       [](RuntimeSessionSpec& s) {
         // The same four lanes that were refused above pass once the environment can step lanes
         // individually.
         s.num_envs = 4;
         s.subset_step = true;
       },
       std::nullopt},
      {"next step vector",
       [&](RuntimeSessionSpec& s) {
         // NEXT_STEP needs no subset_step for several lanes, because the environment restarts them
         // itself.
         mode(1)(s);
         s.num_envs = 4;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh specification, so no edit reaches the next row.
    RuntimeSessionSpec s = make_spec();
    c.edit(s);
    EXPECT_EQ(validate(s), c.message);
  }
}

TEST(RuntimeSpec, SpacesFallBackToOneEmptySpecification) {
  RuntimeSessionSpec s = make_spec();
  EXPECT_TRUE(observation_space_validated(s).has_box());
  EXPECT_TRUE(action_space_validated(s).has_discrete());
  s.env_contract.clear_spec();
  // Compares addresses, not contents: the functions return references, so the fallback must be an
  // object that outlives the call. Both functions share the same one.
  EXPECT_EQ(&observation_space_validated(s), &observation_space_validated(s));
  EXPECT_EQ(&observation_space_validated(s), &action_space_validated(s));
}

// ---- route state -------------------------------------------------------------------------

TEST(RouteState, RequestIdsShareOneCounter) {
  // The expected numbers run 1, 2, 3 across differently named requests, so an id is unique within
  // the route whatever its name part says.
  RouteState r(make_spec());
  EXPECT_EQ(r.next_request_id("a"), "env-1:a:000001");
  EXPECT_EQ(r.reset_adapter_request({}).context().request_id(), "env-1:reset_adapter:000002");
  EXPECT_EQ(r.release_adapter_request("x").context().request_id(), "env-1:release_adapter:000003");
  // The number is padded to six digits but not cut to them: the step after 999,999 prints all
  // seven digits of 1,000,000.
  r.request_counter = 999'999;
  EXPECT_EQ(r.next_request_id("b"), "env-1:b:1000000");
}

// Walks one route through claims, episode starts, a prediction request and an episode change. The
// steps build on each other, so inserting a call can shift the counters and keys expected later.
TEST(RouteState, ClaimsSeedsAndSlots) {
  auto spec = make_spec(4, pb::core::AUTORESET_MODE_DISABLED, true);
  spec.max_episodes = 4;
  RouteState r(spec);
  r.next_episode_ordinal = 3;
  // With true, a claim of two that would run past max_episodes (3 + 2 > 4) gets nothing and leaves
  // the counter alone. With false the same claim is granted in full and the counter moves to 5.
  EXPECT_TRUE(r.claim_slots(2, true).empty());
  EXPECT_EQ(r.next_episode_ordinal, 3u);
  EXPECT_EQ(r.claim_slots(2, false), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(r.next_episode_ordinal, 5u);
  // Trial indices are the base plus the counter: 10 + 3 gives 13 and 14, and the counter becomes
  // 5.
  r.trial_counter = 3;
  EXPECT_EQ(r.claim_trial_indices(10, 2), (std::vector<std::uint64_t>{13, 14}));
  // Ordinals stop at the largest value instead of wrapping round to 0.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // The counter is 5 here, so the first index is kTop - 6 + 5 = kTop - 1 and the second lands
  // exactly on the top without being capped. The counter becomes 7.
  EXPECT_EQ(r.claim_trial_indices(kTop - 6, 2), (std::vector<std::uint64_t>{kTop - 1, kTop}));
  // kTop - 1 + 7 would overflow, so all three indices are held at the top.
  EXPECT_EQ(r.claim_trial_indices(kTop - 1, 3), (std::vector<std::uint64_t>{kTop, kTop, kTop}));
  // The counter advances by the number claimed even when the indices are capped: 3 + 2 + 2 + 3 =
  // 10.
  EXPECT_EQ(r.trial_counter, 10u);

  const std::uint32_t lanes[] = {1};
  // Ordinals count from 0 and record keys from 1, so ordinal 0 gets ep-000001.
  auto started = r.start_episodes_at(lanes, {"e1"}, false, {0});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].record_key, "ep-000001");
  r.note_episode_seeds({"e1"}, {9});
  // Lane 0 has no episode and lane 1 runs e1. The request keeps an entry for both, with an empty
  // id and no seed for lane 0, so that entries still match lanes by position. The claims above
  // took no request number, which leaves 000001 for this one.
  auto req =
      to_predict_request(r.predict_input_at(std::vector<std::uint32_t>{0, 1}, std::nullopt, true),
                         {r.session_id, r.env_id});
  ASSERT_EQ(req.episode_info_size(), 2);
  EXPECT_EQ(req.episode_info(0).episode_id(), "");
  EXPECT_FALSE(req.episode_info(0).has_seed());
  EXPECT_EQ(req.episode_info(1).seed(), 9);
  EXPECT_FALSE(req.has_observation());
  EXPECT_EQ(req.context().request_id(), "env-1:step_observation:000001");

  // Same id without restart keeps the counters; another id clears the old seed and record
  // (a route without an episode limit keeps only its running episodes' records).
  r.record_step_at(lanes, std::vector<double>{2.5});
  r.observe_episode_ids_at(lanes, {"e1"}, {});
  EXPECT_EQ(r.slots[1].steps, 1);
  EXPECT_DOUBLE_EQ(r.slots[1].reward, 2.5);
  ASSERT_NE(r.registry.find("e1"), nullptr);
  auto more = r.observe_episode_ids_at(lanes, {"e2"}, {std::optional<std::uint64_t>(6)});
  // Ordinal 6 was passed in for the new episode, which gives key number 7.
  EXPECT_EQ(more.at(0).record_key, "ep-000007");
  EXPECT_EQ(r.slots[1].steps, 0);
  EXPECT_FALSE(r.seed_for_episode("e1"));
  EXPECT_EQ(r.registry.find("e1"), nullptr);
  // Completing an episode returns its record, with the key it was given when it started.
  EXPECT_EQ(r.complete_episode("e2").value().key, "ep-000007");
  // Counts the records ever created, e1 and e2, although e1 has already been removed from the
  // registry.
  EXPECT_EQ(r.registry.created(), 2);
  // The same single lane is named in the context only when the flag is true.
  EXPECT_EQ(r.group_context(lanes, true).lane_index, std::optional<std::int32_t>(1));
  EXPECT_EQ(r.group_context(lanes, false).lane_index, std::nullopt);
  EXPECT_EQ(episode_record_key(1234567), "ep-1234567");
}

// Rolls are looked up by lane number and written at that lane's position in the group. Lane 3 is
// at position 0 here, and the roll of lane 5 is ignored.
TEST(RouteState, RollsReplaceOnlyTheGroupsLanes) {
  const std::uint32_t lanes[] = {3};
  const std::map<std::uint32_t, std::string> roll = {{3, "new"}, {5, "other"}};
  EXPECT_EQ(episode_ids_with_roll({"old"}, lanes, roll), std::vector<std::string>{"new"});
  // Neither lane has a roll, so the ids come back untouched and in order.
  const std::uint32_t two[] = {0, 1};
  EXPECT_EQ(episode_ids_with_roll({"a", "b"}, two, roll), (std::vector<std::string>{"a", "b"}));
}

// A step's request takes its ids straight from the route: the same list as the ids of the
// lanes with the rolled ones in their places, for lanes out of range, lanes without an episode,
// repeated lanes and rolls of other lanes.
TEST(RouteState, StepRequestIdsAreTheLanesIdsWithTheirRolls) {
  RouteState r(make_spec(4, pb::core::AUTORESET_MODE_DISABLED, true));
  const std::uint32_t started[] = {0, 2, 3};
  // Lane 1 is left without an episode and lanes from 4 up do not exist, which gives the rows below
  // both kinds of gap.
  r.start_episodes_at(started, {"e0", "e2", "e3"}, false, {0, 0, 0});
  using Roll = std::map<std::uint32_t, std::string>;
  struct Case {
    std::vector<std::uint32_t> lanes;
    Roll roll;
  };
  const Case cases[] = {
      {{0}, {}},
      {{3}, {{3, "rolled"}}},
      {{0, 1, 2, 3}, {{1, "r1"}, {2, "r2"}, {9, "none"}}},
      {{2, 7, 3}, {{3, "r3"}}},  // an unknown lane shortens the list: the roll lands by position
      {{7, 0}, {{0, "r0"}}},
      {{2, 2}, {{2, "r2"}}},
      {{}, {{0, "r0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lanes " << c.lanes.size() << " rolls " << c.roll.size());
    // The expected list is built in two steps, ids first and rolls second. The one-pass method
    // must agree with it, including for groups where an unknown lane shifts the positions.
    const auto want = episode_ids_with_roll(r.episode_ids_at(c.lanes), c.lanes, c.roll);
    google::protobuf::RepeatedPtrField<std::string> got;
    got.Add()->assign("before");  // appended after what is there
    r.add_episode_ids_at(c.lanes, c.roll, got);
    // One more than expected because of the entry placed in front. This is an ASSERT because the
    // loop below reads the entries by index.
    ASSERT_EQ(static_cast<std::size_t>(got.size()), want.size() + 1);
    EXPECT_EQ(got.Get(0), "before");
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(got.Get(static_cast<int>(i) + 1), want[i]) << "at " << i;
  }
}

// The constants pin the seeds for given inputs: any change to the order, width or separation of
// the hashed fields alters them, and with them the episodes of a repeated run. The sv suffix on
// the text with a NUL keeps the bytes after it, which a plain C string would cut off.
TEST(RouteState, ResetSeedsAreFnv1aComputedByHand) {
  EXPECT_EQ(deterministic_reset_seed(42, "s1", 0, 0), 5902351270775204697ULL);
  EXPECT_EQ(deterministic_reset_seed(0, "", 0, 0), 1532794181926107567ULL);
  EXPECT_EQ(deterministic_reset_seed(1, "x", 2, 3), 4629504075093585991ULL);
  // Differs from the line above only in the session text, which must be enough to give another
  // seed.
  EXPECT_EQ(deterministic_reset_seed(1, "y", 2, 3), 7890667972855524832ULL);
  // Every 64-bit input at its top, bytes above 0x7F and a NUL in the text, the separator
  // bytes inside the text (golden values of an independent FNV-1a).
  EXPECT_EQ(deterministic_reset_seed(~0ULL, "\xC3\xA9-\xC3\xBC\0x"sv, ~0ULL, 1ULL << 32),
            436150692248444882ULL);
  EXPECT_EQ(deterministic_reset_seed(1ULL << 63, "session", 7, 0), 5459471086694950530ULL);
  // These bytes are not valid UTF-8, so the text has to be hashed as raw bytes, without
  // conversion.
  EXPECT_EQ(deterministic_reset_seed(3, "\xFF\xFD", 1, 1), 5090737927296555556ULL);
}

TEST(RouteState, EpisodeIdsAreVersion7Uuids) {
  const std::string a = mint_episode_id(), b = mint_episode_id();
  EXPECT_EQ(a.size(), 36u);
  // In the 36-character form, index 14 holds the version digit. Index 19 holds the variant, whose
  // top two bits are 1 and 0, which leaves only 8, 9, a or b.
  EXPECT_EQ(a[14], '7');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  EXPECT_NE(a, b);
  EXPECT_GT(now_unix_ns(), 0);
}

TEST(RouteState, SuccessFromFinalInfo) {
  auto info = [](std::function<void(pb::spaces::MetaMap&)> f) {
    pb::spaces::MetaMap m;
    f(m);
    return m;
  };
  // Indexing a protobuf map creates the entry when the key is new, so the helper gives a writable
  // value for any key.
  auto e = [](pb::spaces::MetaMap& m, const char* k) -> pb::spaces::MetaValue& {
    return (*m.mutable_entries())[k];
  };
  struct Case {
    pb::spaces::MetaMap map;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {info([&](auto& m) {
         // When both keys hold usable values, is_success decides, even though success says the
         // opposite.
         e(m, "is_success").set_bool_(true);
         e(m, "success").set_bool_(false);
       }),
       true},
      {info([&](auto& m) {
         // Text is not a usable value, so the search falls through to success, where the integer 1
         // counts as true.
         e(m, "is_success").set_text("y");
         e(m, "success").set_integer(1);
       }),
       true},
      {info([&](auto& m) { e(m, "success").set_text("y"); }), std::nullopt},
      {info([&](auto& m) { e(m, "other").set_bool_(true); }), std::nullopt},
      {info([&](auto& m) { e(m, "is_success").set_number(0.0); }), false},
      {info([](auto&) {}), std::nullopt},
  };
  // The result has three states: true, false and not known. An empty map and a null pointer both
  // give the last.
  for (const auto& c : cases) EXPECT_EQ(success_from_final_info(&c.map), c.want);
  EXPECT_EQ(success_from_final_info(nullptr), std::nullopt);
}

// ---- telemetry ---------------------------------------------------------------------------

TEST(Telemetry, ReservoirsStayBoundedAndDeterministic) {
  // Two aggregators get the same values, so that a choice of samples depending on time or on a
  // random seed would show as a difference.
  Aggregator a, b;
  for (int i = 0; i < 10000; ++i) {
    a.record("env.step", "env", "rpc.total", MetricUnit::Milliseconds, i);
    b.record("env.step", "env", "rpc.total", MetricUnit::Milliseconds, i);
  }
  const Series* s = a.find("env.step", "env", "rpc.total");
  ASSERT_NE(s, nullptr);
  // The samples stop at the capacity while seen goes on counting. The row's count comes from seen,
  // so it reports 10,000 and not the number kept.
  EXPECT_EQ(s->window.samples().size(), Reservoir::kCapacity);
  EXPECT_EQ(s->window.seen(), 10000u);
  EXPECT_EQ(s->window.samples(), b.find("env.step", "env", "rpc.total")->window.samples());
  auto rows = a.snapshot(false).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 10000u);
  // Clears the window only. The whole-session reservoir is separate and still reports all 10,000
  // values.
  a.flush_window();
  EXPECT_TRUE(a.snapshot(false).rows.empty());
  EXPECT_EQ(a.snapshot(true).rows.at(0).count, 10000u);
}

// Reservoir sampling and summaries as an independent reading of their definition: every
// reservoir starts its xorshift64* generator at 0x9E3779B97F4A7C15; once 8,192 samples are kept,
// the n-th value offered (n counted from 1) replaces sample (x * 0x2545F4914F6CDD1D) mod n when
// that is below 8,192. A summary's mean adds the kept samples in order from -0.0; its
// percentiles are the sorted samples at ceil(q * (n - 1)).
struct ReferenceReservoir {
  std::vector<double> kept;
  std::uint64_t seen = 0;
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;

  // The generator is advanced only once the reservoir is full. Drawing a number earlier would
  // shift the sequence and change every later replacement.
  void offer(double v) {
    seen += 1;
    if (kept.size() < 8192) {
      kept.push_back(v);
      return;
    }
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t j = (x * 0x2545F4914F6CDD1DULL) % seen;
    // The 10,000th value is kept when j, from 0 to 9,999, is below 8,192, a chance of about 82
    // percent. It then overwrites slot j, so the kept samples are not in order of arrival.
    if (j < 8192) kept[j] = v;
  }
  void flush() {
    kept.clear();
    seen = 0;  // the generator goes on
  }
  // Needs at least one sample: with none, the mean divides by zero and size() - 1 wraps round.
  TelemetrySummary row() const {
    TelemetrySummary r;
    r.count = seen;
    // Adding -0.0 to 0.0 gives 0.0, so a sum that started from 0.0 would lose the sign of a lone
    // -0.0.
    double sum = -0.0;
    for (double v : kept) sum += v;
    // The mean is that of the kept samples, while count tells how many were offered. After 10,000
    // values the divisor is 8,192.
    r.avg = sum / static_cast<double>(kept.size());
    std::vector<double> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    const double last = static_cast<double>(sorted.size() - 1);
    // With 3,000 samples the index is ceil(0.5 * 2999) = 1500, an actual sample and not an
    // interpolated value.
    r.p50 = sorted[static_cast<std::size_t>(std::ceil(0.5 * last))];
    r.p95 = sorted[static_cast<std::size_t>(std::ceil(0.95 * last))];
    r.p99 = sorted[static_cast<std::size_t>(std::ceil(0.99 * last))];
    return r;
  }
};

TEST(Telemetry, ReservoirsAndSummariesMatchAnIndependentReference) {
  // Three windows of different lengths (the first beyond capacity, the second far beyond it,
  // the last below it) and one whole session, with values whose sum depends on their order.
  Aggregator agg;
  ReferenceReservoir window, whole;
  std::uint64_t lcg = 12345;
  auto next_value = [&] {
    // The generator has a fixed start and relies on unsigned arithmetic wrapping modulo 2^64, so
    // every run tests the same values.
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits become a fraction from 0 up to but not including 1, scaled by a power of ten
    // from 1 to 1,000,000. Such mixed sizes make the rounding of a sum depend on its order.
    return static_cast<double>(lcg >> 11) * 0x1.0p-53 * std::pow(10.0, static_cast<int>(lcg % 7));
  };
  auto same = [](const TelemetrySummary& got, const TelemetrySummary& want) {
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.avg, want.avg);  // exact: same values, same order
    EXPECT_EQ(got.p50, want.p50);
    EXPECT_EQ(got.p95, want.p95);
    EXPECT_EQ(got.p99, want.p99);
  };
  // The whole-session reservoirs are not flushed between rounds and so take in all 63,000 values.
  for (const int n : {10'000, 50'000, 3'000}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < n; ++i) {
      const double v = next_value();
      agg.record("env.step", "env", "rpc.total", MetricUnit::Milliseconds, v);
      window.offer(v);
      whole.offer(v);
    }
    const Series* s = agg.find("env.step", "env", "rpc.total");
    ASSERT_NE(s, nullptr);
    // Compares values and positions alike, since the exact mean below depends on the order of the
    // kept samples.
    EXPECT_EQ(s->window.samples(), window.kept);
    EXPECT_EQ(s->whole.samples(), whole.kept);
    const auto rows = agg.snapshot(false).rows;
    ASSERT_EQ(rows.size(), 1u);
    same(rows[0], window.row());
    same(agg.snapshot(true).rows.at(0), whole.row());
    // Both sides are flushed together and only after the comparison. Their generators carry on
    // from where they were, so the second window checks that a flush does not restart the
    // sequence.
    agg.flush_window();
    window.flush();
  }
  // An empty window has no row; the whole session still has its one.
  EXPECT_TRUE(agg.snapshot(false).rows.empty());
  EXPECT_EQ(agg.snapshot(true).rows.size(), 1u);
  // The mean starts from -0.0, so a lone -0.0 keeps its sign.
  auto neg = summary({-0.0});
  ASSERT_TRUE(neg);
  // -0.0 == 0.0 is true, so an ordinary comparison could not tell the signs apart.
  EXPECT_TRUE(std::signbit(neg->avg));
}

TEST(Telemetry, SummaryPercentiles) {
  // With two samples the median index is ceil(0.5 * 1) = 1, so all percentiles give the larger
  // value while the mean stays 15.
  auto two = summary({10, 20});
  ASSERT_TRUE(two);
  EXPECT_DOUBLE_EQ(two->avg, 15);
  EXPECT_EQ(two->p50, 20);
  EXPECT_EQ(two->p95, 20);
  EXPECT_EQ(two->p99, 20);
  std::vector<double> hundred;
  // Filled in descending order, so the results below are right only if summary sorts its input.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  auto s = summary(hundred);
  EXPECT_EQ(s->p50, 51);  // sorted[ceil(0.5 * 99)]
  EXPECT_EQ(s->p95, 96);  // sorted[ceil(94.05)]
  // The index is ceil(0.99 * 99) = ceil(98.01) = 99, the last sample.
  EXPECT_EQ(s->p99, 100);
  // No samples give no summary, rather than one full of zeros.
  EXPECT_FALSE(summary({}));
}

TEST(Telemetry, RecordOpWritesItsMetricsInKeyOrder) {
  TelemetryStore store;
  OperationTimings t;
  // Timings go in as nanoseconds and come out as milliseconds, so this value appears as 2.5 in the
  // row checked below.
  t.endpoint_total_ns = 2'500'000;
  t.user_ns = 1'000'000;
  record_op(store, "model.predict", "model", 3ms, t, 0, 10);
  // Recorded second but expected first, because rows are sorted by key and not by arrival. Without
  // endpoint timings the operation gets no endpoint rows.
  record_op(store, "env.step", "env", 1ms, {}, 5, 6);
  auto rows = store.aggregator.snapshot(true).rows;
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.op + " " + r.metric);
  // The request size of 0 given for model.predict still produces its row: zero bytes is a
  // measurement, whereas an unset timing is left out.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"env.step request.bytes", "env.step response.bytes",
                                      "env.step rpc.total", "model.predict endpoint.total",
                                      "model.predict endpoint.user", "model.predict request.bytes",
                                      "model.predict response.bytes", "model.predict rpc.total"}));
  EXPECT_DOUBLE_EQ(rows[3].avg, 2.5);
  EXPECT_EQ(rows[0].unit, MetricUnit::Bytes);
  // The unit follows from the name of the metric alone.
  EXPECT_EQ(metric_unit("group.size"), MetricUnit::Count);
}

TEST(Telemetry, TickerReportsWindowsFromItsOwnThread) {
  auto store = std::make_shared<TelemetryStore>();
  auto hooks = std::make_shared<testing::RecordingHooks>();
  std::mutex m;
  std::condition_variable cv;
  int windows = 0;
  // Runs on the ticker's thread and uses locals of this test by reference, so the ticker must be
  // stopped before they go out of scope.
  hooks->on_window = [&] {
    std::lock_guard g(m);
    ++windows;
    cv.notify_all();
  };
  {
    std::lock_guard g(store->mutex);
    store->aggregator.record("op", "c", "rpc.total", MetricUnit::Milliseconds, 1.0);
  }
  auto ticker = TelemetryTicker::spawn(store, hooks, 500us, "s", RuntimeEnvContext{});
  {
    std::unique_lock lk(m);
    // The predicate covers a window that was reported before the wait began, and the five seconds
    // only bound a failure.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return windows >= 1; }));
  }
  ticker->stop();
  // The window was flushed; empty windows call no hook.
  std::lock_guard g(hooks->m);
  // Many 500us periods can pass before the stop, but only the first window held a sample, so
  // exactly one snapshot is expected.
  ASSERT_EQ(hooks->telemetry.size(), 1u);
  EXPECT_EQ(hooks->telemetry_threads[0], "tovrel-telemetry");
  EXPECT_FALSE(hooks->telemetry[0].whole_session);
  EXPECT_EQ(hooks->telemetry[0].rows.at(0).count, 1u);
}

TEST(Telemetry, APeriodBeyondTheClockNeverTicks) {
  // The first tick of the longest period lies beyond the clock's range: no window comes (not
  // one at once and then one after another), and the ticker still stops when told.
  auto store = std::make_shared<TelemetryStore>();
  auto hooks = std::make_shared<testing::RecordingHooks>();
  {
    std::lock_guard g(store->mutex);
    store->aggregator.record("op", "c", "rpc.total", MetricUnit::Milliseconds, 1.0);
  }
  // Adding this period to the current time would overflow a signed 64-bit count of nanoseconds,
  // and a wrapped deadline would lie in the past and fire at once.
  auto ticker = TelemetryTicker::spawn(store, hooks, std::chrono::nanoseconds::max(), "s",
                                       RuntimeEnvContext{});
  std::this_thread::sleep_for(50ms);  // time for a wrongly early tick to show
  ticker->stop();
  std::lock_guard g(hooks->m);
  EXPECT_TRUE(hooks->telemetry.empty());
}

TEST(Telemetry, AFailingWindowHookIsWarnedAndTheTickerGoesOn) {
  // The hook fails every window and records a sample for the next one, so that windows keep
  // coming; once the second window is being reported, the first one's failure was warned.
  struct Failing : RuntimeHooks {
    std::shared_ptr<TelemetryStore> store;
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    HookResult on_telemetry(TelemetrySnapshotEvent e) override {
      {
        // Works only because the ticker does not hold the store's mutex while it calls the hook;
        // otherwise this lock would deadlock.
        std::lock_guard g(store->mutex);
        store->aggregator.record("op", "c", "rpc.total", MetricUnit::Milliseconds, 1.0);
      }
      {
        std::lock_guard g(m);
        ++calls;
      }
      cv.notify_all();
      // The error text shows which kind of snapshot failed and is the last word of the log line
      // searched for below.
      return tl::unexpected(HookError{e.whole_session ? "whole" : "window"});
    }
  };
  // Installs the capture before the ticker starts, so that its first warning is already caught.
  testing::LogCapture::get();
  auto store = std::make_shared<TelemetryStore>();
  auto hooks = std::make_shared<Failing>();
  hooks->store = store;
  {
    std::lock_guard g(store->mutex);
    store->aggregator.record("op", "c", "rpc.total", MetricUnit::Milliseconds, 1.0);
  }
  // Taken before the ticker starts, so the search covers all of this test's warnings and none from
  // earlier tests.
  const auto mark = testing::LogCapture::get().mark();
  auto ticker = TelemetryTicker::spawn(store, hooks, 1ms, "s", RuntimeEnvContext{});
  {
    std::unique_lock lk(hooks->m);
    // Waiting for one call would not be enough: the warning is written after the hook returns, and
    // a second call on the same thread shows that this has happened.
    ASSERT_TRUE(hooks->cv.wait_for(lk, 10s, [&] { return hooks->calls >= 2; }));
  }
  ticker->stop();
  EXPECT_FALSE(testing::LogCapture::get()
                   .find("runtime hook on_telemetry (window) failed: window", mark)
                   .empty());
}

}  // namespace
}  // namespace tovrel::runtime
