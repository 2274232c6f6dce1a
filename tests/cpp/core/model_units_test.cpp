// The model side without a server: request checks and conversions, route
// gates, and the arms of request handling against a fake handler.
#include <chrono>

#include <gtest/gtest.h>

#include "tovrel/core/model/engine_steps.hpp"
#include "tovrel/core/model/gates.hpp"
#include "tovrel/core/model/requests.hpp"
#include "tovrel/proto/handshake.hpp"

#include "model_fixture.hpp"

namespace tovrel::service::model::testing {
namespace {

TEST(PredictSeed, HashesSeedMarkerAndIndexBytes) {
  // FNV-1a 64 over 00*8, fe, 00*8, low half.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto eat = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
  for (int i = 0; i < 8; ++i) eat(0);
  eat(0xfe);
  for (int i = 0; i < 8; ++i) eat(0);
  EXPECT_EQ(predict_seed(0, 0), static_cast<std::uint32_t>(h));
  EXPECT_EQ(predict_seed(static_cast<std::uint64_t>(-1), 5),
            predict_seed(0xffffffffffffffffULL, 5));
  EXPECT_NE(predict_seed(1, 2), predict_seed(2, 1));
}

TEST(ObservationFromRequest, ChecksInOrder) {
  std::string long_id_start;
  for (std::size_t i = 0; i < engine::kMaxEpisodeIdBytes; ++i) long_id_start += "\\u{1}";
  struct Case {
    std::string name;
    std::function<void(pb::model::PredictRequest&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no context first",
       [](auto& p) {
         p.clear_context();
         p.clear_episode_info();
       },
       "internal error: model request missing adapter context"},
      {"empty env", [](auto& p) { p.mutable_context()->clear_env_id(); },
       "internal error: model env_id is empty"},
      {"empty request id", [](auto& p) { p.mutable_context()->clear_request_id(); },
       "internal error: model request_id is empty"},
      {"no episodes", [](auto& p) { p.clear_episode_info(); },
       "internal error: model predict must include at least one episode_id"},
      {"second id empty", [](auto& p) { p.mutable_episode_info(1)->clear_episode_id(); },
       "internal error: model predict episode_info[1].episode_id is empty"},
      {"duplicate", [](auto& p) { p.mutable_episode_info(1)->set_episode_id("A-ep0"); },
       "internal error: model predict has duplicate episode_id \"A-ep0\""},
      // A peer's id may be as long as a message: only its start is quoted.
      {"long duplicate",
       [](auto& p) {
         const std::string id(40 << 20, '\x01');
         p.mutable_episode_info(0)->set_episode_id(id);
         p.mutable_episode_info(1)->set_episode_id(id);
       },
       "internal error: model predict has duplicate episode_id \"" + long_id_start +
           "\"... (41943040 bytes)"},
  };
  for (const auto& c : cases) {
    auto p = predict_body("A", "r", {1, 2});
    c.edit(p);
    auto obs = model_observation_from_endpoint_request(std::move(p));
    ASSERT_FALSE(obs) << c.name;
    EXPECT_EQ(obs.error().to_string(), c.message) << c.name;
  }
  auto ok = model_observation_from_endpoint_request(predict_body("A", "r", {1, 2}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lanes, 2u);
  EXPECT_EQ(ok->route.episodes[1].episode_id, "A-ep1");
  EXPECT_EQ(ok->step, 1);
  EXPECT_FALSE(ok->contract);
  auto no_contract = ok->decoded_lanes();
  ASSERT_FALSE(no_contract);
  EXPECT_EQ(no_contract.error().to_string(),
            "model error: observation missing env contract; cannot decode");
  ok->contract = std::make_shared<const spaces::EnvContract>(contract());
  auto rows = ok->decoded_lanes();
  ASSERT_TRUE(rows);
  EXPECT_EQ(discrete_of((*rows)[1]), 2);
}

// Few lanes and many are checked for repeated ids in different ways; both
// report the first lane whose id repeats an earlier one, and both accept
// lanes whose ids are all different.
TEST(ObservationFromRequest, RepeatedIdsAtAnyLaneCount) {
  struct Case {
    std::size_t lanes;
    std::vector<std::pair<int, int>> copies;  // lane `first` takes lane `second`'s id
    std::string repeated;                     // empty: accepted
  };
  const std::vector<Case> cases = {
      {3, {{2, 0}}, "A-ep0"},
      {16, {{15, 14}, {9, 3}}, "A-ep3"},
      {17, {}, ""},
      {40, {{31, 7}, {22, 30}, {39, 1}}, "A-ep30"},
      {40, {{39, 0}}, "A-ep0"},
      {40, {}, ""},
  };
  for (const auto& c : cases) {
    auto p = predict_body("A", "r", std::vector<std::int64_t>(c.lanes, 1));
    for (auto [first, second] : c.copies)
      p.mutable_episode_info(first)->set_episode_id(p.episode_info(second).episode_id());
    auto obs = model_observation_from_endpoint_request(std::move(p));
    if (c.repeated.empty()) {
      ASSERT_TRUE(obs) << c.lanes;
      EXPECT_EQ(obs->lanes, c.lanes);
      continue;
    }
    ASSERT_FALSE(obs) << c.lanes;
    EXPECT_EQ(obs.error().to_string(),
              "internal error: model predict has duplicate episode_id \"" + c.repeated + "\"")
        << c.lanes;
  }
}

TEST(ActionChecks, SpecErrorsFailMismatchesPass) {
  auto box = *spaces::BoxSpaceBuilder{{1}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
                  .build();
  // A wrong kind is a spec-level error, naming its lane.
  auto wrong = check_actions_conform(box, {SpaceValue::discrete(1)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string().rfind(
                "model error: model action for lane 0 does not match the action space: ", 0),
            0u);
  // Out of bounds is a mismatch that passes.
  float v = 3.0f;
  spaces::Bytes bytes(sizeof v);
  std::memcpy(bytes.data(), &v, sizeof v);
  auto out_of_bounds =
      SpaceValue::tensor(*spaces::Tensor::from_vec(std::move(bytes), spaces::DType::Float32, {1}));
  EXPECT_TRUE(check_actions_conform(box, {out_of_bounds}));

  auto short_frame = encode_replay_frames({{SpaceValue::discrete(1), SpaceValue::discrete(2)}}, 3,
                                          discrete_space());
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().to_string(),
            "model error: chunk replay frame produced 2 actions for 3 lanes");
}

TEST(RouteTails, OrdersOneRouteAndLetsOthersPass) {
  RouteTails tails;
  auto a1 = tails.next_keyed_gate("A");
  auto a2 = tails.next_keyed_gate("A");
  auto b1 = tails.next_keyed_gate("B");
  auto none = tails.next_keyed_gate(std::nullopt);
  EXPECT_TRUE(a1.waits.empty());
  EXPECT_EQ(a2.waits.size(), 1u);
  EXPECT_TRUE(b1.waits.empty());
  EXPECT_TRUE(none.waits.empty());
  auto grouped = tails.next_multi_keyed_gate({"A", "B"});
  EXPECT_EQ(grouped.waits.size(), 2u);  // a2 and b1
  EXPECT_EQ(grouped.opens.size(), 2u);

  bool a2_ran = false;
  std::move(a2).wait_then([&] { a2_ran = true; });
  EXPECT_FALSE(a2_ran);
  a1.open();
  EXPECT_TRUE(a2_ran);  // continued by the opener, no thread parked

  auto close = tails.close_all_gate();
  EXPECT_EQ(close.waits.size(), 2u);  // the grouped predict holds both routes
  EXPECT_TRUE(close.opens.empty());
  EXPECT_EQ(tails.size(), 0u);
  bool close_ran = false;
  std::move(close).wait_then([&] { close_ran = true; });
  grouped.opens.clear();  // dropped unsignalled counts as opened
  EXPECT_TRUE(close_ran);
}

// Many routes pending (grouped predicts of thousands of routes each) must
// not make every later gate look at all of them: the sweeps of handled
// entries cost about as much as the gates made, whatever the map holds.
// (Sweeping at every gate looked at 10,000 entries per gate here, 2,000 gates
// 20 million entries; with 33 grouped predicts of 65,536 routes in flight
// each keyed gate took about 250 ms on the thread that admits requests.)
TEST(RouteTails, SweepsCostTheGatesNotTheMapTimesTheGates) {
  RouteTails tails;
  std::vector<std::string> keys;
  for (int i = 0; i < 10'000; ++i) keys.push_back("g" + std::to_string(i));
  auto grouped = tails.next_multi_keyed_gate(keys);

  // A route whose requests are handled one by one, and routes seen once.
  std::vector<RequestGate> pending;
  for (int i = 0; i < 1000; ++i) {
    auto a = tails.next_keyed_gate("A");
    EXPECT_TRUE(a.is_open());  // the previous request of A was handled
    a.open();
    auto once = tails.next_keyed_gate("once-" + std::to_string(i));
    once.open();
  }
  EXPECT_LE(tails.swept(), 4 * (keys.size() + 2000));

  // A route behind the pending grouped predict still waits for it, and a
  // later request of that route waits for the one before.
  auto g7 = tails.next_keyed_gate("g7");
  EXPECT_FALSE(g7.is_open());
  auto g7_next = tails.next_keyed_gate("g7");
  grouped.open();
  EXPECT_TRUE(g7.is_open());
  EXPECT_FALSE(g7_next.is_open());
  g7.open();
  EXPECT_TRUE(g7_next.is_open());
  g7_next.open();

  // Handled entries do not pile up: the map stays within about twice what
  // is pending.
  for (int i = 0; i < 100'000; ++i) tails.next_keyed_gate("late-" + std::to_string(i)).open();
  EXPECT_LE(tails.size(), 2 * RouteTails::kMinSweep);
  auto close = tails.close_all_gate();
  EXPECT_TRUE(close.is_open());
  EXPECT_EQ(tails.size(), 0u);
}

TEST(RouteKeys, OnlyNamedRoutesOrder) {
  EXPECT_EQ(join_request_route_key(predict("r", "A")), "A");
  EXPECT_EQ(join_request_route_key(predict("r", "")), std::nullopt);
  EXPECT_EQ(join_request_route_key(close_request("c")), std::nullopt);
  pb::model::GroupedPredictRequest g;
  *g.add_groups() = predict_body("B", "1", {1});
  *g.add_groups() = predict_body("", "2", {1});
  *g.add_groups() = predict_body("A", "3", {1});
  *g.add_groups() = predict_body("B", "4", {1});
  EXPECT_EQ(grouped_predict_route_keys(g), (std::vector<std::string>{"B", "A"}));
}

class Arms : public ::testing::Test {
 protected:
  Arms() {
    shared.handler = handler;
    shared.route_setup = handler->setup;
  }
  pb::model::JoinResponse handle(pb::model::JoinRequest r, std::uint64_t stream = 1) {
    return handle_model_request(std::move(r), std::chrono::steady_clock::now(), 1, shared, stream);
  }
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  ModelShared shared;
};

TEST_F(Arms, ResolveFloorAndReplacement) {
  auto trimmed = handle(resolve("r1", "A", "  2026.06-0.1.0-rc.10 "));
  ASSERT_TRUE(trimmed.has_resolve_adapter()) << trimmed.DebugString();
  EXPECT_EQ(shared.routes->get("A")->selected_workflow_edition, "  2026.06-0.1.0-rc.10 ");
  EXPECT_EQ(trimmed.resolve_adapter().native_chunk(), 4u);
  EXPECT_TRUE(trimmed.has_endpoint_total_ns());
  EXPECT_EQ(trimmed.in_flight(), 1u);
  EXPECT_FALSE(trimmed.has_queue_ns() || trimmed.has_decode_ns() || trimmed.has_user_ns() ||
               trimmed.has_encode_ns() || trimmed.has_adapter_ns());

  auto refused = handle(resolve("r2", "B", "1999"));
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().code(), pb::model::MODEL_ERROR_CODE_INVALID_REQUEST);
  EXPECT_EQ(refused.error().message(),
            "runtime pinned this route to workflow edition \"1999\", which this model build does "
            "not implement "
            "(implements [\"2026.06-0.1.0-rc.10\"])");
  EXPECT_FALSE(shared.routes->get("B"));
  // A peer's edition of any length gives a refusal of bounded length.
  auto huge = handle(resolve("r2", "B", std::string(40 << 20, '\x01')));
  ASSERT_TRUE(huge.has_error());
  EXPECT_LT(huge.error().message().size(), 8 * tovrel::proto::kMaxQuotedEditionBytes);
  EXPECT_NE(huge.error().message().find("\"... (41943040 bytes), which this model build"),
            std::string::npos);

  auto failed = handle(resolve("r3", "fail-1"));
  ASSERT_TRUE(failed.has_error());
  EXPECT_EQ(failed.error().code(), pb::model::MODEL_ERROR_CODE_INTERNAL);
  EXPECT_EQ(failed.error().message(), "model error: resolver refused");
  EXPECT_TRUE(failed.error().is_recoverable());
  EXPECT_FALSE(shared.routes->get("fail-1"));

  auto hist = handle(resolve("r4", "hist-1"));
  EXPECT_EQ(hist.resolve_adapter().history().keys(0), "pixels");
  EXPECT_TRUE(hist.resolve_adapter().history().prunable());
}

TEST_F(Arms, PredictPathsAndTheirFailures) {
  // A predict that fails still reports the time it waited before it ran, and no user time.
  const auto arrived = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  auto unresolved = handle_model_request(predict("p0", "A"), arrived, 1, shared, 1);
  ASSERT_TRUE(unresolved.has_error());
  EXPECT_EQ(unresolved.error().code(), pb::model::MODEL_ERROR_CODE_INTERNAL);
  EXPECT_EQ(unresolved.error().message(), "model error: model env adapter was not resolved");
  ASSERT_TRUE(unresolved.has_queue_ns());
  EXPECT_GE(unresolved.queue_ns(), 5'000'000u);
  EXPECT_FALSE(unresolved.has_user_ns());

  auto no_context = predict("p1", "A");
  no_context.mutable_predict()->clear_context();
  auto missing = handle(std::move(no_context));
  EXPECT_EQ(missing.error().message(), "internal error: model request missing adapter context");

  handle(resolve("r", "A"));
  auto ok = handle(predict("p2", "A", {4, 9}));
  ASSERT_TRUE(ok.has_predict()) << ok.DebugString();
  EXPECT_EQ(actions_of(ok.predict(), 2), (std::vector<std::int64_t>{5, 10}));
  EXPECT_EQ(ok.predict().context().env_id(), "A");
  EXPECT_EQ(ok.request_id(), "p2");
  EXPECT_TRUE(ok.has_user_ns() && ok.has_encode_ns() && ok.has_decode_ns());
  EXPECT_EQ(ok.adapter_ns(), 7u);
  EXPECT_EQ(ok.held_episodes(), 3u);
  EXPECT_EQ(ok.held_state_bytes(), 300u);

  handle(resolve("r", "chunk-A"));
  auto chunk = handle(predict("p3", "chunk-A", {1}));
  EXPECT_EQ(chunk.predict().actions_size(), 2);

  handle(resolve("r", "bad-A"));
  auto bad = handle(predict("p4", "bad-A", {1}));
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().message().rfind(
                "model error: model action for lane 0 does not match the action space", 0),
            0u);
}

TEST_F(Arms, GroupedPredictKeepsOneResultPerGroup) {
  handle(resolve("r", "A"));
  handle(resolve("r", "B"));
  pb::model::JoinRequest r;
  r.set_request_id("g");
  *r.mutable_grouped_predict()->add_groups() = predict_body("A", "1", {1});
  auto second = predict_body("B", "2", {2});
  second.clear_context();
  *r.mutable_grouped_predict()->add_groups() = second;
  *r.mutable_grouped_predict()->add_groups() = predict_body("B", "3", {3});
  auto out = handle(r);
  ASSERT_EQ(out.grouped_predict().results_size(), 3);
  EXPECT_EQ(actions_of(out.grouped_predict().results(0).response(), 1),
            std::vector<std::int64_t>{2});
  EXPECT_EQ(out.grouped_predict().results(1).error().message(),
            "internal error: model request missing adapter context");
  EXPECT_EQ(actions_of(out.grouped_predict().results(2).response(), 1),
            std::vector<std::int64_t>{4});

  handler->short_grouped = true;
  auto r2 = r;
  r2.mutable_grouped_predict()->mutable_groups(1)->CopyFrom(predict_body("B", "2", {2}));
  auto short_out = handle(r2);
  ASSERT_EQ(short_out.grouped_predict().results_size(), 3);
  EXPECT_EQ(short_out.grouped_predict().results(2).error().message(),
            "model error: predict_grouped returned fewer results than prepared groups");
}

// A group costs a client two bytes: 20 M of them in a 40 MB request took the
// server to 14 GB. Up to kMaxGroupedPredictGroups groups are answered one by
// one; one more and the request is refused before any group is looked at.
TEST_F(Arms, GroupedPredictOfTooManyGroupsIsRefused) {
  handle(resolve("r", "A"));
  for (const std::size_t groups : {kMaxGroupedPredictGroups, kMaxGroupedPredictGroups + 1}) {
    pb::model::JoinRequest r;
    r.set_request_id("g");
    auto* grouped = r.mutable_grouped_predict();
    *grouped->add_groups() = predict_body("A", "1", {1});
    for (std::size_t i = 1; i < groups; ++i) grouped->add_groups();
    auto out = handle(r);
    if (groups == kMaxGroupedPredictGroups) {
      ASSERT_EQ(static_cast<std::size_t>(out.grouped_predict().results_size()), groups);
      EXPECT_EQ(actions_of(out.grouped_predict().results(0).response(), 1),
                std::vector<std::int64_t>{2});
      EXPECT_EQ(out.grouped_predict().results(1).error().message(),
                "internal error: model request missing adapter context");
    } else {
      EXPECT_EQ(out.error().code(), pb::model::MODEL_ERROR_CODE_INVALID_REQUEST);
      EXPECT_EQ(out.error().message(),
                "grouped predict has 65537 groups, above the limit of 65536 groups");
      EXPECT_FALSE(out.error().is_recoverable());
    }
  }
}

TEST_F(Arms, ResetReleaseCloseAndUnknown) {
  pb::model::JoinRequest reset;
  reset.set_request_id("x");
  *reset.mutable_reset_adapter()->mutable_context() = context("A");
  reset.mutable_reset_adapter()->add_episode_ids("e1");
  EXPECT_TRUE(handle(reset).has_reset_adapter());
  EXPECT_EQ(handler->resets.at(0).second, std::vector<std::string>{"e1"});
  reset.mutable_reset_adapter()->clear_context();
  EXPECT_EQ(handle(reset).error().message(), "reset_adapter missing env_id");

  auto unknown_release = handle(release("rel", "nobody"));
  EXPECT_TRUE(unknown_release.has_release_adapter());
  EXPECT_EQ(handler->setup->released_now(), std::vector<std::string>{"nobody"});

  pb::model::JoinRequest empty;
  empty.set_request_id("e");
  auto unknown = handle(empty);
  EXPECT_EQ(unknown.error().code(), pb::model::MODEL_ERROR_CODE_UNSUPPORTED);
  EXPECT_TRUE(unknown.error().is_recoverable());
  EXPECT_EQ(
      unknown.error().message(),
      "empty or unrecognized Join request (a newer-edition arm this build does not implement?)");

  // A failing release during close leaves every route of the stream in place.
  handle(resolve("r", "A"), 1);
  handle(resolve("r", "B"), 1);
  handler->setup->fail_release = "A";
  auto failed_close = handle(close_request("c"), 1);
  ASSERT_TRUE(failed_close.has_error());
  EXPECT_EQ(failed_close.error().code(), pb::model::MODEL_ERROR_CODE_INTERNAL);
  EXPECT_EQ(shared.routes->size(), 2u);
}

TEST_F(Arms, CloseReleasesOnlyTheClosingStreamsRoutes) {
  handle(resolve("r", "mine"), 1);
  handle(resolve("r", "theirs"), 2);
  auto closed = handle(close_request("c"), 1);
  ASSERT_TRUE(closed.has_close());
  EXPECT_EQ(handler->setup->released_now(), std::vector<std::string>{"mine"});
  EXPECT_FALSE(shared.routes->get("mine"));
  EXPECT_TRUE(shared.routes->get("theirs"));
  // Still usable by the other stream.
  EXPECT_TRUE(handle(predict("p", "theirs"), 2).has_predict());
}

}  // namespace
}  // namespace tovrel::service::model::testing
