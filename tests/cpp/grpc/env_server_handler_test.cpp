// Handling of single Join requests against a fake environment, without gRPC:
// lane checks, deadlines, episode bookkeeping, timing fields, error records.
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_server_fixture.hpp"
#include "support/log_capture.hpp"

namespace tovrel::rpc::env {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnvironment;
using testing::reset_request;
using testing::step_request;

using ::tovrel::test_support::LogCapture;

// Runs requests through the handler on the test's own thread. The context, and with it the episode
// tracker, lives across calls, so a test can reset in one call and step in the next. A test must
// call use() before anything that touches the context.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards log lines left by earlier tests, so a later take() returns what this test caused.
    LogCapture::get("trace").take();
    rt_ = std::move(*exec::Runtime::create({}));
  }
  // Each use() makes a new tracker, so episodes opened with an earlier environment do not carry
  // over.
  void use(std::shared_ptr<FakeEnvironment> env) {
    env_ = std::move(env);
    ctx_ =
        RequestContext{env_, std::make_shared<TrackerCell>(), env_->steps_lanes(), rt_->handle()};
  }
  // Sends under a fixed id and checks on each answer, success or error, that the id is echoed and
  // the total time is present.
  pb::env::JoinResponse call(pb::env::JoinRequest request) {
    request.set_request_id("r-1");
    auto response = handle_env_request_blocking(ctx_, std::move(request));
    EXPECT_EQ(response.request_id(), "r-1");
    EXPECT_TRUE(response.has_endpoint_total_ns());
    return response;
  }
  // Read it between calls: call() blocks until the request is answered, so the handler is not
  // changing the state then.
  EpisodeTracker& tracker() { return ctx_.tracker->tracker; }

  // Declared first so that it is destroyed last, after the context that holds its handle.
  std::unique_ptr<exec::Runtime> rt_;
  std::shared_ptr<FakeEnvironment> env_;
  RequestContext ctx_;
};

// Compares the code as its wire number and expects no debug text, so an error that carries some
// has to be checked by hand. The ASSERT leaves just this helper; the calling test goes on.
void expect_error(const pb::env::JoinResponse& r, int code, bool recoverable,
                  const std::string& message) {
  ASSERT_TRUE(r.has_error()) << r.DebugString();
  EXPECT_EQ(static_cast<int>(r.error().code()), code);
  EXPECT_EQ(r.error().is_recoverable(), recoverable);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().debug_info(), "");
}

// The five phase fields must be absent, not merely zero. Used for answers that carry no measured
// phases from the environment.
void expect_only_total(const pb::env::JoinResponse& r) {
  EXPECT_FALSE(r.has_decode_ns() || r.has_user_ns() || r.has_encode_ns() || r.has_queue_ns() ||
               r.has_lane_skew_ns())
      << r.DebugString();
}

// Checks both which reset requests are refused and which reason wins when several apply.
TEST(PartialResetCheck, RefusalsInTheirOrder) {
  struct Case {
    bool partial;
    std::vector<std::uint32_t> indices;
    std::vector<std::int64_t> seeds;
    std::size_t ids;
    std::optional<std::string> refusal;
  };
  // Some rows break two rules at once. Indices {9, 9} with one seed are also out of range and
  // duplicate, yet the seed length is reported; {4, 4} is reported as out of range, not as a
  // duplicate. With num_envs 4 the valid indices are 0 to 3. The first row is not partial, so its
  // odd lengths pass.
  const Case cases[] = {
      {false, {}, {1, 2, 3}, 5, std::nullopt},
      {true, {0, 1}, {}, 0, std::nullopt},
      {true,
       {2, 0},
       {7},
       0,
       "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per "
       "reset lane, or none)"},
      {true,
       {9, 9},
       {7},
       0,
       "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per "
       "reset lane, or none)"},
      {true,
       {0, 1},
       {1, 2},
       3,
       "partial reset: episode_ids length 3 does not match env_indices length 2 (provide one "
       "episode id per reset "
       "lane, or none)"},
      {true, {1, 2, 2}, {}, 0, "partial reset: duplicate env_index 2"},
      {true, {4, 4}, {}, 0, "partial reset: env_index 4 out of range for num_envs 4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_partial_reset(c.partial, c.indices, c.seeds, c.ids, 4), c.refusal);
}

// This text appears in error messages, such as the reward refusal of the NEXT_STEP test. There is
// no exponent even for 1e21 or 1e-7, no trailing \".0\", and the non-finite values have fixed
// spellings.
TEST(RewardText, PlainDecimalWithFewestDigits) {
  EXPECT_EQ(format_reward(0.5), "0.5");
  EXPECT_EQ(format_reward(-2.0), "-2");
  EXPECT_EQ(format_reward(1e21), "1000000000000000000000");
  EXPECT_EQ(format_reward(1e-7), "0.0000001");
  EXPECT_EQ(format_reward(0.1), "0.1");
  EXPECT_EQ(format_reward(std::nan("")), "NaN");
  EXPECT_EQ(format_reward(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST_F(Handler, EmptyAndConfigureRequests) {
  use(std::make_shared<FakeEnvironment>(1, false));
  // No operation is set in the request, so the handler answers a recoverable error instead of
  // dropping it, and the client still gets a response for its id.
  auto empty = call(pb::env::JoinRequest());
  expect_error(
      empty, 5, true,
      "empty or unrecognized Join request (a newer-edition arm this build does not implement?)");
  expect_only_total(empty);

  // An edition left empty is accepted, and so is the one this build implements.
  for (const char* edition : {"", "2026.06-0.1.0-rc.10"}) {
    pb::env::JoinRequest r;
    r.mutable_configure()->set_selected_workflow_edition(edition);
    auto answer = call(std::move(r));
    EXPECT_TRUE(answer.has_configure()) << edition;
    expect_only_total(answer);
  }
  pb::env::JoinRequest r;
  // An edition that is not implemented can't be cured by a retry, so the error is not recoverable.
  // The message names both the requested and the implemented editions.
  r.mutable_configure()->set_selected_workflow_edition("2027.01-0.2.0");
  expect_error(call(std::move(r)), 2, false,
               "runtime pinned this env to workflow edition \"2027.01-0.2.0\", which this env "
               "build does not "
               "implement (implements [\"2026.06-0.1.0-rc.10\"])");
  // A peer's edition of any length gives a refusal of bounded length.
  pb::env::JoinRequest huge;
  // 40 << 20 is 41943040, the byte count the message states in place of the full text. Without the
  // cut, the refusal would be as large as the peer's request.
  huge.mutable_configure()->set_selected_workflow_edition(std::string(40 << 20, '\x01'));
  const auto refused = call(std::move(huge));
  ASSERT_TRUE(refused.has_error());
  EXPECT_LT(refused.error().message().size(), 8 * tovrel::proto::kMaxQuotedEditionBytes);
  EXPECT_NE(refused.error().message().find("\"... (41943040 bytes), which this env build"),
            std::string::npos);
}

TEST_F(Handler, ResetChecksLanesAndStartsOneEpisodePerResetLane) {
  use(std::make_shared<FakeEnvironment>(4, true));
  // One seed for two lanes is refused before the environment is called, as the reset count of 0
  // below confirms.
  expect_error(call(reset_request({2, 0}, {7})), 2, true,
               "partial reset: seeds length 1 does not match env_indices length 2 (provide one "
               "seed per reset lane, "
               "or none)");
  expect_error(call(reset_request({2, 2})), 2, true, "partial reset: duplicate env_index 2");
  EXPECT_EQ(env_->resets.load(), 0);

  // A whole reset takes the first seeds and ids and ignores the rest.
  auto whole = call(reset_request({}, {10, 11, 12, 13, 14}, {"a", "b"}));
  // Lanes 0 to 3 take seeds 10 to 13, and 14 has no lane. The two ids go to lanes 0 and 1, so lane
  // 3 gets an empty id. A partial reset with such lengths would be refused.
  ASSERT_TRUE(whole.has_reset());
  ASSERT_EQ(tracker().active_count(), 4u);
  EXPECT_EQ(tracker().active(1)->seed, 11);
  EXPECT_EQ(tracker().active(1)->episode_id, "b");
  EXPECT_EQ(tracker().active(3)->seed, 13);
  EXPECT_EQ(tracker().active(3)->episode_id, "");

  // A partial reset interrupts the open episode of lane 2.
  ASSERT_TRUE(call(reset_request({2}, {99}, {"c"})).has_reset());
  EXPECT_EQ(tracker().active(2)->episode_id, "c");
  // Just lane 2's old episode was moved to the buffer; the other three lanes stay in theirs.
  EXPECT_EQ(tracker().interrupted_count(), 1u);
}

TEST_F(Handler, SubsetStepIsRefusedByVectorEndpointsAndCheckedOnLaneEndpoints) {
  // This endpoint steps its lanes together, so any lane list is refused, even though index 1 is in
  // range for 4 lanes.
  use(std::make_shared<FakeEnvironment>(4, false));
  auto refused = call(step_request({1}));
  expect_error(refused, 5, true,
               "subset stepping (StepRequest.env_indices) is not supported by this environment");
  expect_only_total(refused);
  EXPECT_EQ(env_->steps.load(), 0);

  // The same requests now reach the index checks. Both fail there, so the step count of the new
  // fake stays 0 as well.
  use(std::make_shared<FakeEnvironment>(4, true));
  expect_error(call(step_request({3, 3})), 2, true, "subset step: duplicate env_index 3");
  expect_error(call(step_request({9})), 2, true,
               "subset step: env_index 9 out of range for num_envs 4");
  EXPECT_EQ(env_->steps.load(), 0);

  // The fake defaults to NEXT_STEP mode, in which stepping a lane without an open episode is
  // refused, so the lanes are reset first.
  call(reset_request());
  auto ok = call(step_request({2, 0}));
  ASSERT_TRUE(ok.has_step());
  // The answer lists the lanes in the order of the request, {2, 0}, not sorted, so a client can
  // match each reward to its lane.
  EXPECT_EQ(
      std::vector<std::uint32_t>(ok.step().env_indices().begin(), ok.step().env_indices().end()),
      (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(tracker().active(2)->step_count, 1);
  // Lane 1 was not in the subset, so its episode does not advance.
  EXPECT_EQ(tracker().active(1)->step_count, 0);
}

TEST_F(Handler, PartialPerLaneVectorsAreRefusedWithThePhasesOfTheStep) {
  auto env = std::make_shared<FakeEnvironment>(4, false);
  env->phases.user_ns = 1234;
  // A phase of 0 counts as not measured, and its field is left out of the answer.
  env->phases.decode_ns = 0;
  env->step_fn = [&](const pb::env::StepRequest&) {
    // Two rewards for four lanes: the handler can't tell which lanes they belong to, so it refuses
    // the whole step.
    pb::env::StepResponse out;
    out.add_rewards(1.0);
    out.add_rewards(1.0);
    return EnvResult<pb::env::StepResponse>(EnvOutput<pb::env::StepResponse>{out, env->phases});
  };
  use(env);
  call(reset_request());
  // The environment did run, so the error still reports its user time of 1234 ns. The fault lies
  // in the environment's answer, so it is not recoverable.
  auto r = call(step_request());
  expect_error(r, 10, false,
               "StepResponse.rewards has length 2, which is neither empty nor the env's lane count "
               "4; a partial "
               "per-lane vector would silently mask lanes");
  EXPECT_EQ(r.user_ns(), 1234u);
  EXPECT_FALSE(r.has_decode_ns());
  EXPECT_EQ(tracker().active(0)->step_count, 0);  // the tracker kept its state

  env->step_fn = [&](const pb::env::StepRequest&) {
    pb::env::StepResponse out;
    // The bytes are all zero, so no lane is done and the length of 3 alone causes the refusal.
    out.set_terminated_mask(std::string(3, '\0'));
    return EnvResult<pb::env::StepResponse>(EnvOutput<pb::env::StepResponse>{out, env->phases});
  };
  expect_error(call(step_request()), 10, false,
               "StepResponse.terminated_mask has length 3, which is neither empty nor the env's "
               "lane count 4; a "
               "partial per-lane vector would silently mask lanes");

  // Empty vectors pass; a successful step carries its non-zero phases only.
  env->step_fn = [&](const pb::env::StepRequest&) {
    return EnvResult<pb::env::StepResponse>(
        EnvOutput<pb::env::StepResponse>{pb::env::StepResponse(), env->phases});
  };
  // Empty per-lane vectors are allowed, unlike short ones, so this step succeeds on the episodes
  // that the refused steps left open.
  auto ok = call(step_request());
  ASSERT_TRUE(ok.has_step());
  EXPECT_EQ(ok.user_ns(), 1234u);
  EXPECT_FALSE(ok.has_decode_ns());
  EXPECT_FALSE(ok.has_lane_skew_ns());
}

// Scripted per-lane outcomes of the next step: reward, terminated, truncated.
struct LaneOutcome {
  // The defaults describe a lane that keeps running with reward 0, which is also a valid autoreset
  // observation.
  double reward = 0;
  bool terminated = false;
  bool truncated = false;
};

// Builds an environment whose step plays back the script, one entry per lane. The step reads
// script and infos through shared pointers when it runs, so a test changes the next step by
// editing them between calls. That is free of races because call() returns after the step has
// ended, even a late one. Null infos leave the field unset.
std::shared_ptr<FakeEnvironment> scripted_env(std::uint32_t lanes, bool steps_lanes,
                                              spaces::AutoresetMode mode,
                                              std::shared_ptr<std::vector<LaneOutcome>> script,
                                              std::shared_ptr<pb::spaces::MetaMap> infos) {
  auto env = std::make_shared<FakeEnvironment>(lanes, steps_lanes, mode);
  env->step_fn = [script, infos](const pb::env::StepRequest&) {
    pb::env::StepResponse out;
    std::string term, trunc;
    for (const auto& o : *script) {
      out.add_rewards(o.reward);
      // One byte per lane with the value 0 or 1, not packed bits.
      term.push_back(o.terminated ? 1 : 0);
      trunc.push_back(o.truncated ? 1 : 0);
    }
    // Both masks are sent even when no lane is done, so their length always equals the number of
    // script entries.
    out.set_terminated_mask(term);
    out.set_truncated_mask(trunc);
    if (infos) *out.mutable_infos() = *infos;
    // Whatever the environment reports here is replaced by the tracker's.
    out.add_completed_episodes()->set_episode_id("bogus");
    return EnvResult<pb::env::StepResponse>(EnvOutput<pb::env::StepResponse>{std::move(out), {}});
  };
  return env;
}

// Makes a map with one integer entry, the shape of a single lane's final info.
pb::spaces::MetaValue meta_map_value(const std::string& key, std::int64_t v) {
  pb::spaces::MetaValue value;
  (*value.mutable_map()->mutable_entries())[key].set_integer(v);
  return value;
}

// Walks one lane through the NEXT_STEP cycle. The step that ends an episode marks the lane as
// pending; the following step must bring a fresh observation with reward 0 that is not terminal,
// and opens the next episode. Each breach of that order is refused.
TEST_F(Handler, NextStepAutoresetChecksAndRestartsEpisodes) {
  auto script = std::make_shared<std::vector<LaneOutcome>>(2);
  auto infos = std::make_shared<pb::spaces::MetaMap>();
  {
    // final_info as a list of per-lane maps under the _final_info mask.
    auto& e = *infos->mutable_entries();
    auto* list = e["final_info"].mutable_list();
    *list->add_items() = meta_map_value("score", 0);
    *list->add_items() = meta_map_value("score", 42);
    auto* mask = e["_final_info"].mutable_list();
    // Lane 0's item in the list is filler, marked as unset here. Lane 1's flag makes its map with
    // score 42 count.
    mask->add_items()->set_bool_(false);
    mask->add_items()->set_bool_(true);
  }
  use(scripted_env(2, false, spaces::AutoresetMode::NextStep, script, infos));

  // A lane never reset fails the check.
  expect_error(call(step_request()), 10, false,
               "NEXT_STEP lane 0 was stepped with no active episode and no pending autoreset; "
               "reset the lane before "
               "stepping it, and the env may only autoreset the step after a completion");

  call(reset_request({}, {}, {"e0", "e1"}));
  (*script)[0] = {0.5, false, false};
  (*script)[1] = {2.0, true, false};
  // Lane 1 ends after one step, so its record has step count 1 and reward 2.0. The scripted
  // \"bogus\" record is gone, as the size of 1 shows.
  auto done = call(step_request());
  ASSERT_TRUE(done.has_step());
  ASSERT_EQ(done.step().completed_episodes_size(), 1);
  const auto& finished = done.step().completed_episodes(0);
  EXPECT_EQ(finished.episode_id(), "e1");
  EXPECT_TRUE(finished.terminated());
  EXPECT_EQ(finished.step_count(), 1);
  EXPECT_DOUBLE_EQ(finished.cumulative_reward(), 2.0);
  ASSERT_TRUE(finished.has_final_info());
  // The value comes from lane 1's own item of the list; lane 0's filler holds 0.
  EXPECT_EQ(finished.final_info().entries().at("score").integer(), 42);
  EXPECT_TRUE(tracker().pending_autoreset(1));

  // The autoreset observation must be non-terminal and carry reward 0.
  (*script)[1] = {0.5, false, false};
  // Lane 1 is still pending from the step before, so its reward of 0.5 would belong to no episode.
  expect_error(call(step_request()), 10, false,
               "NEXT_STEP lane 1 carried a non-zero reward (0.5) on its autoreset observation; the "
               "fresh observation "
               "after a completion must carry reward 0");
  (*script)[1] = {0.0, false, true};
  expect_error(call(step_request()), 10, false,
               "NEXT_STEP lane 1 reported a terminal step where its autoreset observation was "
               "expected; after a "
               "completion the env must deliver one fresh (non-terminal) observation");
  // Lane 0's outcome was valid in both refused steps, but it was not counted either: the checks
  // cover all lanes before any of them is changed.
  EXPECT_EQ(tracker().active(0)->step_count, 1);  // refused steps changed nothing

  (*script)[1] = {0.0, false, false};
  // A step can carry ids for episodes it may open by autoreset, one per lane. Lane 1 is pending
  // and takes n1, while lane 0 is in the middle of its episode and goes on in it.
  auto restart = step_request();
  restart.mutable_step()->add_episode_ids("n0");
  restart.mutable_step()->add_episode_ids("n1");
  auto ok = call(std::move(restart));
  ASSERT_TRUE(ok.has_step());
  EXPECT_EQ(ok.step().completed_episodes_size(), 0);
  ASSERT_NE(tracker().active(1), nullptr);
  EXPECT_EQ(tracker().active(1)->episode_id, "n1");
  EXPECT_EQ(tracker().active(1)->step_count, 0);  // the autoreset observation is not a step
  // One step before the refusals and this one make 2; the refused ones are not included.
  EXPECT_EQ(tracker().active(0)->step_count, 2);
}

TEST_F(Handler, OtherAutoresetModesStopTrackingAFinishedLaneUntilItsReset) {
  auto script = std::make_shared<std::vector<LaneOutcome>>(1);
  // SAME_STEP stands for the modes that have no separate autoreset step to wait for.
  use(scripted_env(1, false, spaces::AutoresetMode::SameStep, script, nullptr));
  call(reset_request());
  (*script)[0] = {1.0, false, true};
  auto r = call(step_request());
  ASSERT_EQ(r.step().completed_episodes_size(), 1);
  EXPECT_TRUE(r.step().completed_episodes(0).truncated());
  // No pending flag is set, so the following step is not held to the rules for an autoreset
  // observation.
  EXPECT_FALSE(tracker().pending_autoreset(0));
  (*script)[0] = {1.0, false, false};
  // The lane has no open episode now. In NEXT_STEP mode the same step would be refused; here it
  // passes and its reward of 1.0 is added to no episode.
  auto ignored = call(step_request());
  ASSERT_TRUE(ignored.has_step());  // no check, nothing tracked
  EXPECT_EQ(tracker().active(0), nullptr);
}

// With a single lane there is nothing to split, so the whole infos map of the ending step becomes
// the final info when it has no final_info key.
TEST_F(Handler, OneLaneInfoWithoutFinalInfoIsTheFinalInfoAndInterruptedComeFirst) {
  auto script = std::make_shared<std::vector<LaneOutcome>>(1);
  auto infos = std::make_shared<pb::spaces::MetaMap>();
  (*infos->mutable_entries())["steps"].set_integer(3);
  use(scripted_env(1, false, spaces::AutoresetMode::NextStep, script, infos));
  call(reset_request({}, {}, {"first"}));
  // The record of \"first\" waits in the tracker's buffer until a step can deliver it.
  call(reset_request({}, {}, {"second"}));  // interrupts "first"
  (*script)[0] = {1.0, true, false};
  auto r = call(step_request());
  // Two records for one lane: the buffered one comes first, which keeps the lane's episodes in the
  // order they happened.
  ASSERT_EQ(r.step().completed_episodes_size(), 2);
  EXPECT_EQ(r.step().completed_episodes(0).episode_id(), "first");
  EXPECT_TRUE(r.step().completed_episodes(0).truncated());
  EXPECT_EQ(r.step().completed_episodes(1).episode_id(), "second");
  EXPECT_EQ(r.step().completed_episodes(1).final_info().entries().at("steps").integer(), 3);
}

// A vector environment's infos come batched: one item per lane under each
// key, beside it "_key" with the flags of the lanes that set it (nested maps
// alike). A finished lane's final info is its part of them.
TEST_F(Handler, FinalInfoOfALaneIsItsPartOfBatchedInfos) {
  // Builds the list under an underscore key: one flag per lane, telling whether that lane set the
  // value.
  auto flags = [](bool a, bool b) {
    pb::spaces::MetaValue v;
    v.mutable_list()->add_items()->set_bool_(a);
    v.mutable_list()->add_items()->set_bool_(b);
    return v;
  };
  // Builds the batched values. A lane that set nothing still needs an item, here 0, to keep the
  // positions aligned.
  auto ints = [](std::int64_t a, std::int64_t b) {
    pb::spaces::MetaValue v;
    v.mutable_list()->add_items()->set_integer(a);
    v.mutable_list()->add_items()->set_integer(b);
    return v;
  };
  auto infos = std::make_shared<pb::spaces::MetaMap>();
  auto& e = *infos->mutable_entries();
  e["score"] = ints(7, 0);
  e["_score"] = flags(true, false);
  e["t"] = ints(0, 4);  // set by the running lane only
  e["_t"] = flags(false, true);
  e["_private"] = ints(9, 9);  // a key of its own, under its own flags
  e["__private"] = flags(true, true);
  e["unflagged"] = ints(1, 1);  // no flags: not a batched key
  auto& stats = *e["stats"].mutable_map()->mutable_entries();
  // Nested maps follow the same rule with flags at their own level, so lane 0 needs both _stats
  // and the inner _steps.
  stats["steps"] = ints(3, 0);
  stats["_steps"] = flags(true, false);
  e["_stats"] = flags(true, false);

  auto script = std::make_shared<std::vector<LaneOutcome>>(2);
  use(scripted_env(2, false, spaces::AutoresetMode::NextStep, script, infos));
  call(reset_request({}, {}, {"e0", "e1"}));
  (*script)[0] = {1.0, true, false};
  // Lane 0 ends, so its column of the infos is picked out. Lane 1 goes on and gets no record.
  auto r = call(step_request());
  ASSERT_EQ(r.step().completed_episodes_size(), 1);
  const auto& info = r.step().completed_episodes(0).final_info().entries();
  // What is left for lane 0 is score, _private and stats. t is flagged for lane 1 alone, unflagged
  // has no flags, and the flag lists themselves are not copied.
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info.at("score").integer(), 7);
  // _private is kept as a value because __private flags it. A leading underscore alone does not
  // make a key a flag list.
  EXPECT_EQ(info.at("_private").integer(), 9);
  EXPECT_EQ(info.at("stats").map().entries().at("steps").integer(), 3);

  // A lane that set nothing has no final info.
  (*script)[0] = {0.0, false, false};
  call(step_request());  // lane 0's autoreset step
  // Edited in place, since the script holds the same map. Now t is flagged for lane 0, but lane 1
  // is the one about to finish.
  infos->clear_entries();
  (*infos->mutable_entries())["t"] = ints(1, 5);
  (*infos->mutable_entries())["_t"] = flags(true, false);
  (*script)[1] = {1.0, true, false};
  r = call(step_request());
  ASSERT_EQ(r.step().completed_episodes_size(), 1);
  EXPECT_EQ(r.step().completed_episodes(0).episode_id(), "e1");
  // The field is absent rather than an empty map, so a client can tell that there was no info.
  EXPECT_FALSE(r.step().completed_episodes(0).has_final_info());
}

TEST_F(Handler, CloseReturnsOpenEpisodesAndLeavesTheEnvironmentOpen) {
  use(std::make_shared<FakeEnvironment>(3, true));
  // Opens one episode on each of the three lanes, for the close to return.
  call(reset_request());
  pb::env::JoinRequest close;
  close.mutable_close()->set_reason("bye");
  auto r = call(close);
  ASSERT_TRUE(r.has_close());
  // The environment is not called for a close, so there are no phases to report.
  expect_only_total(r);
  ASSERT_EQ(r.close().final_episodes_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.close().final_episodes(i).env_index(), static_cast<std::uint32_t>(i));
    EXPECT_TRUE(r.close().final_episodes(i).truncated());
  }
  // The first close took the episodes out of the tracker, so a repeated close succeeds with none.
  EXPECT_EQ(call(close).close().final_episodes_size(), 0);
  // The close ends the client's episodes, not the environment itself, which is left usable for
  // later requests.
  EXPECT_EQ(env_->closes.load(), 0);
}

// A deadline does not abandon the operation. The handler waits for it to finish, throws its result
// away and then answers with the time-out.
TEST_F(Handler, LateOperationIsAwaitedThenAnsweredWithTimeout) {
  auto env = std::make_shared<FakeEnvironment>(1, false);
  env->render_fn = [](const pb::env::RenderRequest&) {
    std::this_thread::sleep_for(300ms);
    return EnvResult<pb::env::RenderResponse>(EnvOutput<pb::env::RenderResponse>{});
  };
  use(env);
  pb::env::JoinRequest render;
  render.mutable_render()->set_timeout_ms(100);
  const auto started = std::chrono::steady_clock::now();
  auto r = call(render);
  // The render takes 300 ms against a deadline of 100 ms. An answer before 300 ms would mean that
  // the operation was left running behind it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  expect_error(r, 1, true, "env.render timed out after 100ms");
  expect_only_total(r);

  std::vector<std::string> relevant;
  // The capture holds lines from other sources too, so they are filtered to the three about this
  // render. Their order is checked: the warning at the deadline, the late end, then the error
  // record of the request.
  for (auto& line : LogCapture::get("trace").take())
    if (line.find("env.render") != std::string::npos ||
        line.find("env render failed") != std::string::npos)
      relevant.push_back(line);
  ASSERT_EQ(relevant.size(), 3u);
  EXPECT_NE(relevant[0].find("WARN"), std::string::npos);
  EXPECT_NE(
      relevant[0].find("env.render exceeded 100ms deadline; draining the in-flight operation"),
      std::string::npos);
  EXPECT_NE(relevant[1].find("env.render completed after its deadline; result discarded"),
            std::string::npos);
  EXPECT_NE(relevant[2].find("ERROR"), std::string::npos);
  EXPECT_NE(relevant[2].find("env render failed"), std::string::npos);
}

// A step past its deadline was still taken: the episodes it ended come back
// in its time-out answer, and the next step opens their lanes' new episodes
// under the ids it carries.
TEST_F(Handler, LateStepAnswersItsTimeOutWithTheEpisodesItEnded) {
  auto script = std::make_shared<std::vector<LaneOutcome>>(2);
  auto env = scripted_env(2, false, spaces::AutoresetMode::NextStep, script, nullptr);
  auto scripted = env->step_fn;
  env->step_fn = [scripted](const pb::env::StepRequest& r) {
    // Sleeps just for requests with a timeout, so one script serves both the late and the prompt
    // steps of this test.
    if (r.timeout_ms() != 0) std::this_thread::sleep_for(300ms);
    return scripted(r);
  };
  use(env);
  call(reset_request({}, {}, {"e0", "e1"}));
  (*script)[1] = {1.0, true, false};
  // 50 ms against a sleep of 300 ms, so the step is sure to be late. Lane 1 ends in it.
  auto late = call(step_request({}, 50));
  expect_error(late, 1, true, "env.step timed out after 50ms");
  // The record travels in the error, because the step response that would have carried it is
  // discarded. It is a normal completion: terminated, with its one step counted.
  ASSERT_EQ(late.error().interrupted_episodes_size(), 1);
  const auto& ended = late.error().interrupted_episodes(0);
  EXPECT_EQ(ended.episode_id(), "e1");
  EXPECT_EQ(ended.env_index(), 1u);
  EXPECT_TRUE(ended.terminated());
  EXPECT_EQ(ended.step_count(), 1);
  // The late step set the flag as a prompt one would, so the next step is judged as lane 1's
  // autoreset step.
  EXPECT_TRUE(tracker().pending_autoreset(1));

  (*script)[1] = {0.0, false, false};
  auto next = step_request();
  // Lane 0 is still in e0, so its id is repeated, while n1 names the episode that lane 1 is about
  // to open.
  next.mutable_step()->add_episode_ids("e0");
  next.mutable_step()->add_episode_ids("n1");
  auto r = call(std::move(next));
  ASSERT_TRUE(r.has_step()) << r.DebugString();
  // e1 was already delivered with the time-out, so it must not appear a second time.
  EXPECT_EQ(r.step().completed_episodes_size(), 0);
  ASSERT_NE(tracker().active(1), nullptr);
  EXPECT_EQ(tracker().active(1)->episode_id, "n1");
  // The late step and this one both count for lane 0.
  EXPECT_EQ(tracker().active(0)->step_count, 2);

  // A late step that ended nothing answers with no episodes.
  auto quiet = call(step_request({}, 50));
  expect_error(quiet, 1, true, "env.step timed out after 50ms");
  // Both lanes were still running, so there is no record to hand back, though the late step itself
  // was taken.
  EXPECT_EQ(quiet.error().interrupted_episodes_size(), 0);
}

// A reset past its deadline was still taken: its lanes are in the episodes
// it opened, and the steps after it go on in them.
TEST_F(Handler, LateResetStillOpensItsEpisodes) {
  auto script = std::make_shared<std::vector<LaneOutcome>>(2);
  auto env = scripted_env(2, false, spaces::AutoresetMode::NextStep, script, nullptr);
  env->reset_fn = [](const pb::env::ResetRequest& r) {
    // Only resets with a timeout are slow; the steps in between use the scripted step and are
    // prompt.
    if (r.timeout_ms() != 0) std::this_thread::sleep_for(300ms);
    return EnvResult<pb::env::ResetResponse>(EnvOutput<pb::env::ResetResponse>{});
  };
  use(env);
  auto first = reset_request({}, {5, 6}, {"a0", "a1"});
  first.mutable_reset()->set_timeout_ms(50);
  expect_error(call(std::move(first)), 1, true, "env.reset timed out after 50ms");
  // The client got an error, yet the environment did reset, so the tracker follows it and opens
  // both episodes with the requested seeds and ids.
  ASSERT_NE(tracker().active(1), nullptr);
  EXPECT_EQ(tracker().active(1)->episode_id, "a1");
  EXPECT_EQ(tracker().active(1)->seed, 6);
  ASSERT_TRUE(call(step_request()).has_step());  // not refused as a lane never reset
  EXPECT_EQ(tracker().active(0)->step_count, 1);

  // A late reset in the middle of episodes interrupts them, as any reset.
  auto again = reset_request({1}, {}, {"b1"});
  again.mutable_reset()->set_timeout_ms(50);
  expect_error(call(std::move(again)), 1, true, "env.reset timed out after 50ms");
  // Lane 1 moved on to b1 despite the time-out, and a1 went into the interrupted buffer.
  EXPECT_EQ(tracker().active(1)->episode_id, "b1");
  auto r = call(step_request());
  ASSERT_TRUE(r.has_step());
  ASSERT_EQ(r.step().completed_episodes_size(), 1);
  // The next successful step delivers a1, marked as truncated because the reset cut it off.
  EXPECT_EQ(r.step().completed_episodes(0).episode_id(), "a1");
  EXPECT_TRUE(r.step().completed_episodes(0).truncated());
}

TEST_F(Handler, DeadlineArithmeticSaturates) {
  // A timeout of 0 means no limit, not a deadline that has already passed.
  EXPECT_EQ(request_deadline(0), exec::kNoDeadline);
  // Added to the current time, this many milliseconds would overflow and could give a moment in
  // the past. The result is clamped to no deadline.
  EXPECT_EQ(request_deadline(std::numeric_limits<std::uint64_t>::max()), exec::kNoDeadline);
  EXPECT_NE(request_deadline(1000), exec::kNoDeadline);

  auto env = std::make_shared<FakeEnvironment>(1, false);
  env->render_fn = [](const pb::env::RenderRequest&) {
    // Long enough that a deadline wrapped into the past would turn the render into a time-out.
    std::this_thread::sleep_for(50ms);
    return EnvResult<pb::env::RenderResponse>(EnvOutput<pb::env::RenderResponse>{});
  };
  use(env);
  // The last value is about 1.8e16 ms, or 1.8e22 ns. It is far below the 64-bit maximum as
  // milliseconds, but no longer fits once converted to nanoseconds.
  for (std::uint64_t ms : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max() / 1000}) {
    pb::env::JoinRequest render;
    render.mutable_render()->set_timeout_ms(ms);
    EXPECT_TRUE(call(render).has_render()) << ms;
  }
}

// An environment that breaks its promises.
class BrokenEnvironment : public FakeEnvironment {
 public:
  BrokenEnvironment() : FakeEnvironment(1, false) {}
  // Joins the threads that hold senders, since destroying a std::thread that is still joinable
  // ends the program.
  ~BrokenEnvironment() override {
    for (auto& t : droppers_) t.join();
  }
  // Hands out a receiver whose sender never sends. By default the sender dies when this method
  // returns, so the caller sees a channel that is already closed; with drop_late set, a thread
  // keeps it alive for a while first.
  EnvFuture<pb::env::StepResponse> step(pb::env::StepRequest) override {
    auto [tx, rx] = exec::OneShot<EnvResult<pb::env::StepResponse>>::make();
    if (drop_late) {
      droppers_.emplace_back([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(300ms);
        // Moves the sender into a local, so it is destroyed at the end of the thread's body, after
        // the sleep.
        auto gone = std::move(tx);
      });
    }
    return std::move(rx);  // the sender is dropped unanswered
  }
  // Throws from the call itself, before there is any future to wait on, so the handler has to
  // catch it around the call.
  EnvFuture<pb::env::RenderResponse> render(pb::env::RenderRequest) override {
    throw std::runtime_error("no display");
  }
  // Steps are dropped unanswered on another thread, 300 ms later.
  bool drop_late = false;

 private:
  std::vector<std::thread> droppers_;
};

TEST_F(Handler, OperationsThatFailToAnswerBecomeInternalErrors) {
  auto env = std::make_shared<BrokenEnvironment>();
  use(env);
  // Uses the reset inherited from the fake, which does answer, to open an episode before the
  // broken steps.
  call(reset_request());
  // With and without a deadline to wait under.
  for (std::uint64_t timeout_ms : {std::uint64_t{100}, std::uint64_t{0}}) {
    // Waiting with a deadline and waiting without one must both notice the dropped sender and give
    // the same error. With 100 ms it must be that error and not a time-out.
    auto step = call(step_request({}, timeout_ms));
    expect_error(step, 10, false,
                 "env.step ended without a result (the environment dropped the operation)");
  }
  // Dropped after the deadline: the answer is the time-out, once the drop is
  // seen.
  env->drop_late = true;
  // The deadline of 50 ms passes before the drop at 300 ms, so the time-out is the answer and the
  // drop shows up just in the log.
  expect_error(call(step_request({}, 50)), 1, true, "env.step timed out after 50ms");
  bool logged = false;
  for (auto& line : LogCapture::get("trace").take())
    logged = logged ||
             line.find("env.step failed after its deadline; error discarded") != std::string::npos;
  EXPECT_TRUE(logged);
  env->drop_late = false;
  // The render's exception becomes an error response with the exception's text in its message,
  // instead of escaping from the handler.
  expect_error(call([] {
                 pb::env::JoinRequest r;
                 r.mutable_render();
                 return r;
               }()),
               10, false, "env.render failed: no display");
  // The environment's own error passes through with its debug text.
  env->reset_fn = [](const pb::env::ResetRequest&) {
    // An error the environment returns itself keeps its code, 3 on the wire, and stays
    // recoverable, unlike the internal errors above.
    EnvError e = EnvError::make(EnvErrorCode::NotReady, "warming up");
    e.debug_info = "trace";
    return EnvResult<pb::env::ResetResponse>(tl::unexpect, e);
  };
  auto reset = call(reset_request());
  // Checked by hand because expect_error demands empty debug text.
  ASSERT_TRUE(reset.has_error());
  EXPECT_EQ(static_cast<int>(reset.error().code()), 3);
  EXPECT_TRUE(reset.error().is_recoverable());
  EXPECT_EQ(reset.error().debug_info(), "trace");
}

}  // namespace
}  // namespace tovrel::rpc::env
