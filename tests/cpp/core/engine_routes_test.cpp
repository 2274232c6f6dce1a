// Route resolution and the route life cycle: horizon and native-chunk checks,
// warnings, the frame-history budget, history negotiation and delivery,
// adapter resets, close and the held-state counters.
#include <cstdlib>
#include <optional>

#include "tovrel/core/model/engine_steps.hpp"

#include "engine_fixture.hpp"

namespace tovrel::service::model::engine_routes_test {
namespace {

using namespace testing;

// The camera stacked over three frames.
const std::string kStackedModel = stacked_cam_model(3);

// Sets a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

struct Harness : HandlerHarness {
  std::vector<std::vector<std::uint8_t>>
      stacks;  // the first pixel of every stacked frame, per model call

  Harness() : HandlerHarness(kCamTags, kStackedModel) {
    predict->single = [this](Value input, const EpisodeInfo*) {
      const Tensor& cam = *input.as_map()->at("cam").as_tensor();
      const auto bytes = bytes_of(cam);
      std::vector<std::uint8_t> firsts;
      for (std::size_t f = 0; f < static_cast<std::size_t>(cam.shape()[0]); ++f)
        firsts.push_back(bytes[f * 48]);
      stacks.push_back(firsts);
      return tl::expected<Value, Error>(Value::tensor(f32_tensor({0.5f})));
    };
  }
  tl::expected<RouteNeeds, Error> resolve(const std::string& env_id, std::uint32_t horizon,
                                          bool delivers_history, std::uint32_t lanes = 0) {
    return setup->resolve_adapter(env_id, contract(cam_obs(), grip_act(), lanes), horizon,
                                  delivers_history);
  }
  std::shared_ptr<const spaces::EnvContract> env() const { return contract(cam_obs(), grip_act()); }
  ModelObservation request(const std::string& env_id, std::vector<std::uint8_t> values,
                           std::vector<std::string> ids, std::optional<std::int64_t> step) {
    std::vector<SpaceValue> lanes;
    for (auto v : values) lanes.push_back(cam_lane(v));
    return observation(env_id, lanes, std::move(ids), env(), step);
  }
  HistoryFrame row(std::uint8_t v, std::string id, std::int64_t step) {
    return HistoryFrame{encode({cam_lane(v)}, cam_obs()), episodes({std::move(id)}), step};
  }
};

TEST(EngineRoutes, ResolutionBounds) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> native;
    bool chunk_corner;
    std::uint32_t horizon;
    std::string expected;  // empty: resolves
  };
  const std::vector<Case> cases = {
      {"horizon at the bound", std::nullopt, false, 1024, ""},
      {"horizon over the bound", std::nullopt, false, 1025,
       "runtime pinned execution_horizon=1025, over the 1024 bound"},
      {"native chunk below the horizon", 4, true, 8,
       "runtime pinned execution_horizon=8 but the model declares native_chunk=4: it cannot "
       "produce that many actions "
       "per predict. Lower the horizon to at most 4"},
      {"native chunk equal to the horizon", 4, true, 4, ""},
      {"native chunk without a chunk corner", 4, false, 1,
       "model declares native_chunk=4 but defines no chunk corner (predict_chunk / "
       "predict_chunk_batch); drop the "
       "declaration or add the corner"},
      {"native chunk without a chunk corner at 1024", 4, false, 1024,
       "model declares native_chunk=4 but defines no chunk corner (predict_chunk / "
       "predict_chunk_batch); drop the "
       "declaration or add the corner"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.resolver->model =
        R"({"input":{"cam":{"type":"image","role":"image/primary"}},"output":{"components":[{"role":"action/gripper","dim":1}]}})";
    h.predict->native = c.native;
    if (c.chunk_corner) {
      h.predict->chunk = [](Value, std::uint32_t, const EpisodeInfo*) {
        return tl::expected<std::optional<Value>, Error>(std::nullopt);
      };
    }
    auto needs = h.resolve("r", c.horizon, false);
    if (c.expected.empty()) {
      ASSERT_TRUE(needs) << c.name << ": " << message(needs.error());
      EXPECT_EQ(needs->native_chunk, c.native) << c.name;
      EXPECT_EQ(h.resolver->calls, 1) << c.name;
    } else {
      ASSERT_FALSE(needs) << c.name;
      EXPECT_EQ(message(needs.error()), c.expected) << c.name;
      EXPECT_EQ(h.resolver->calls, 0) << c.name;  // refused before the resolver runs
    }
  }
  // A resolver's error is the result, unchanged; nothing is recorded.
  Harness h;
  h.resolver->model = "{";
  auto failed = h.resolve("r", 1, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<Error::Internal>(failed.error().kind));
  EXPECT_EQ(h.handler->held_state(), (HeldState{0, 0}));
  EXPECT_TRUE(h.setup->release_adapter("never-resolved"));
  // A failure escaping the resolver is a failed task.
  struct Throwing final : RouteResolver {
    tl::expected<std::optional<RouteConfig>, Error> resolve(const std::string&,
                                                            const spaces::EnvContract&) override {
      throw std::runtime_error("bad config callable");
    }
  };
  AdaptedModelHandler throwing(h.predict, std::make_shared<Throwing>());
  EXPECT_EQ(throwing.route_setup()
                ->resolve_adapter("r", contract(cam_obs(), grip_act()), 1, false)
                .error(),
            Error::internal("route resolver task panicked: bad config callable"));
}

TEST(EngineRoutes, WarningsAtResolution) {
  auto& logs = LogCapture::get();
  Harness h;
  h.resolver->model =
      R"({"input":{"cam":{"type":"image","role":"image/primary"}},"output":{"components":[{"role":"action/gripper","dim":1}]}})";
  const std::size_t before = logs.count("chunking is inactive");
  ASSERT_TRUE(h.resolve("warned-route", 3, false));
  const auto lines = logs.matching("warned-route");
  EXPECT_EQ(logs.count("chunking is inactive"), before + 1);
  bool horizon_line = false;
  for (const auto& l : lines) {
    if (l.find("runtime pinned execution_horizon > 1 but the model defines no chunk corner "
               "(predict_chunk); chunking "
               "is inactive \u2014 the model re-plans every step") != std::string::npos &&
        l.find("execution_horizon=3") != std::string::npos)
      horizon_line = true;
  }
  EXPECT_TRUE(horizon_line) << fmt::format("{}", fmt::join(lines, "\n"));
  // Every advisory of the plan is logged with its tier, in the plan's order.
  struct Advising final : RouteResolver {
    tl::expected<std::optional<RouteConfig>, Error> resolve(
        const std::string&, const spaces::EnvContract& env) override {
      RouteConfig config;
      config.plan.dropped = {
          adapters::Advisory{adapters::AdvisoryTier::Info, "unused feature 'x'"}};
      config.plan.notes = {
          adapters::Advisory{adapters::AdvisoryTier::Caution, "gripper range differs"}};
      config.observation_space = *env.observation_space;
      config.action_space = *env.action_space;
      return std::optional<RouteConfig>(std::move(config));
    }
  };
  AdaptedModelHandler advised(h.predict, std::make_shared<Advising>());
  ASSERT_TRUE(advised.route_setup()->resolve_adapter("advised-route",
                                                     contract(cam_obs(), grip_act()), 1, false));
  const auto advisories = logs.matching("adapter advisory: ");
  std::vector<std::string> ours;
  for (const auto& l : advisories)
    if (l.find("env_id=advised-route") != std::string::npos) ours.push_back(l);
  ASSERT_EQ(ours.size(), 2u) << fmt::format("{}", fmt::join(advisories, "\n"));
  EXPECT_NE(ours[0].find("adapter advisory: unused feature 'x'"), std::string::npos) << ours[0];
  EXPECT_NE(ours[0].find("severity=info"), std::string::npos) << ours[0];
  EXPECT_NE(ours[1].find("adapter advisory: gripper range differs"), std::string::npos) << ours[1];
  EXPECT_NE(ours[1].find("severity=caution"), std::string::npos) << ours[1];
  // The short-chunk warning is logged once per handler.
  h.predict->chunk = [](Value, std::uint32_t, const EpisodeInfo*) {
    return tl::expected<std::optional<Value>, Error>(
        Value::tensor(f32_tensor({0.1f, 0.2f}, {2, 1})));
  };
  ASSERT_TRUE(h.resolve("short", 4, false));
  const std::size_t short_before =
      logs.count("model returned a chunk shorter than the pinned execution horizon");
  for (int i = 0; i < 3; ++i) {
    auto frames = h.handler->predict_chunked(h.request("short", {1}, {"e"}, std::nullopt));
    ASSERT_TRUE(frames) << message(frames.error());
    EXPECT_EQ(frames->replay.size(), 1u);
  }
  EXPECT_EQ(logs.count("model returned a chunk shorter than the pinned execution horizon"),
            short_before + 1);
  EXPECT_EQ(logs.count("chunk_len=2"), 1u);
}

TEST(EngineRoutes, HistoryNegotiationAndBudget) {
  Harness h;
  // Stacking at a horizon above 1 needs delivered history.
  auto refused = h.resolve("r", 4, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "frame-stacking (input 'cam' stack=3) needs every env step, but the runtime did not "
            "offer observation "
            "history (delivers_history) at execution_horizon=4: the window would hold only "
            "decision-point frames. Use "
            "a runtime that delivers history, stack=1, or execution_horizon=1.");
  auto needs = h.resolve("r", 4, true);
  ASSERT_TRUE(needs) << message(needs.error());
  ASSERT_TRUE(needs->history);
  EXPECT_EQ(*needs->history, (HistoryNeeds{{"cam"}, false}));
  auto own = h.resolve("own", 1, false);  // horizon 1: the route keeps its own frames
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->history);

  // The budget: three 4x4x3 frames per lane; the lane count comes from the contract.
  {
    ScopedEnv limit("TOVREL_FRAME_HISTORY_LIMIT_BYTES", " +143 ");
    auto over = h.resolve("r2", 1, true);
    ASSERT_FALSE(over);
    EXPECT_EQ(message(over.error()),
              "frame windows would hold 144 bytes across 1 lane(s) (144 per lane), above the "
              "143-byte budget: shrink "
              "stack/size, or raise TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  }
  {
    ScopedEnv limit("TOVREL_FRAME_HISTORY_LIMIT_BYTES", "144");
    EXPECT_TRUE(h.resolve("r2", 1, true));
    auto two = h.resolve("r3", 1, true, 2);
    ASSERT_FALSE(two);
    EXPECT_EQ(message(two.error()),
              "frame windows would hold 288 bytes across 2 lane(s) (144 per lane), above the "
              "144-byte budget: shrink "
              "stack/size, or raise TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  }
  {
    ScopedEnv limit("TOVREL_FRAME_HISTORY_LIMIT_BYTES", "-5");  // unreadable: the 2 GiB default
    EXPECT_TRUE(h.resolve("r3", 1, true, 2));
  }
}

TEST(EngineRoutes, HistoryRouteDeliversTheNegotiatedFrames) {
  Harness h;
  ASSERT_TRUE(h.resolve("r", 4, true));
  // Steps 0..2 arrive as history rows, step 3 is predicted: the window holds 1, 2, 3.
  auto first = h.request("r", {3}, {"e1"}, 3);
  first.history = {h.row(0, "e1", 0), h.row(1, "e1", 1), h.row(2, "e1", 2)};
  ASSERT_TRUE(h.handler->predict_chunked(std::move(first)));
  // The next decision point: rows 4..6, step 7.
  auto second = h.request("r", {7}, {"e1"}, 7);
  second.history = {h.row(4, "e1", 4), h.row(5, "e1", 5), h.row(6, "e1", 6)};
  ASSERT_TRUE(h.handler->predict_chunked(std::move(second)));
  EXPECT_EQ(h.stacks, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {5, 6, 7}}));
  EXPECT_EQ(h.handler->held_state(), (HeldState{1, 144}));

  // The same step again: the windows advanced before are kept, the step is refused.
  auto again = h.handler->predict_chunked(h.request("r", {7}, {"e1"}, 7));
  ASSERT_FALSE(again);
  EXPECT_EQ(message(again.error()),
            "observation history for episode e1 is not consecutive: step 7 arrived after step 7 "
            "(expected 8); every env "
            "step of the episode must reach the model exactly once, in order");
  // No step on a negotiated route; rows are observed first.
  auto unstamped = h.request("r", {8}, {"e1"}, std::nullopt);
  unstamped.history = {h.row(8, "e1", 8)};
  auto no_step = h.handler->predict_chunked(std::move(unstamped));
  ASSERT_FALSE(no_step);
  EXPECT_EQ(message(no_step.error()),
            "predict request carries no step but this route negotiated observation history; stamp "
            "every request and "
            "history row with the producer's env-step counter");
  EXPECT_EQ(h.handler->predict_chunked(h.request("r", {9}, {"e1"}, 9)).has_value(),
            true);  // row 8 was observed
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{7, 8, 9}));
  // Rows without an observation, or with an empty episode id.
  auto hollow = h.request("r", {11}, {"e1"}, 11);
  hollow.history = {HistoryFrame{std::nullopt, episodes({"e1"}), 10}};
  EXPECT_EQ(message(h.handler->predict_chunked(std::move(hollow)).error()),
            "history frame carries no observation");
  auto anonymous = h.request("r", {11}, {"e1"}, 11);
  anonymous.history = {h.row(10, "", 10)};
  EXPECT_EQ(message(h.handler->predict_chunked(std::move(anonymous)).error()),
            "history row at step 10 has a lane with no episode_id");
}

// Episode ids key the frame history, whose budget counts frames only: ids
// past kMaxEpisodeIdBytes are refused, in predicted lanes and history rows,
// before anything of theirs is held.
TEST(EngineRoutes, LongEpisodeIdsAreRefused) {
  ASSERT_EQ(engine::kMaxEpisodeIdBytes, 4096u);
  const std::string longest(4096, 'a');
  const std::string over(4097, 'b');
  Harness h;
  ASSERT_TRUE(h.resolve("r", 1, false));
  ASSERT_TRUE(h.handler->predict_chunked(h.request("r", {1}, {longest}, std::nullopt)));
  auto refused = h.handler->predict_chunked(h.request("r", {1, 2}, {"e", over}, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "predict request lane 1 has an episode_id of 4097 bytes, over the 4096-byte limit");
  EXPECT_EQ(h.handler->held_state(), (HeldState{2, 288}));  // the longest and lane 0

  ASSERT_TRUE(h.resolve("h", 4, true));
  auto row = h.request("h", {3}, {"e"}, 3);
  row.history = {h.row(2, over, 2)};
  auto refused_row = h.handler->predict_chunked(std::move(row));
  ASSERT_FALSE(refused_row);
  EXPECT_EQ(message(refused_row.error()),
            "history row at step 2 has an episode_id of 4097 bytes, over the 4096-byte limit");
  auto fine = h.request("h", {3}, {longest}, 3);
  fine.history = {h.row(2, longest, 2)};
  ASSERT_TRUE(h.handler->predict_chunked(std::move(fine)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{2, 2, 3}));
}

// A step whose observation is refused keeps no frame; an episode entry it
// created held nothing the byte budget counts, so episodes whose first step
// failed piled up. Entries of episodes that had frames stay.
TEST(EngineRoutes, AFailedFirstStepLeavesNoEpisodeBehind) {
  // Lanes that decode by their own contract but lack the route's "image".
  const auto stray = contract(dict({{"other", box({4, 4, 3}, 0, 255, DType::Uint8)}}), grip_act());
  auto stray_lane = [] {
    spaces::ValueDict d;
    d.emplace("other", SpaceValue::tensor(*Tensor::from_vec(std::vector<std::uint8_t>(48, 9),
                                                            DType::Uint8, {4, 4, 3})));
    return SpaceValue::dict(std::move(d));
  };
  struct Case {
    std::string name;
    bool history_row;  // the refused lane comes as a history row, else as the predicted lane
  };
  for (const Case& c : {Case{"predicted lane", false}, Case{"history row", true}}) {
    Harness h;
    ASSERT_TRUE(h.resolve("h", 4, true)) << c.name;
    auto kept = h.request("h", {1}, {"kept"}, 0);
    ASSERT_TRUE(h.handler->predict_chunked(std::move(kept))) << c.name;
    for (int i = 0; i < 5; ++i) {
      const std::string id = fmt::format("bad{}", i);
      ModelObservation o;
      if (c.history_row) {
        o = h.request("h", {2}, {"kept"}, 2);
        o.history = {
            HistoryFrame{encode({stray_lane()}, *stray->observation_space), episodes({id}), 0}};
        o.contract = stray;
        o.observation = encode({stray_lane()}, *stray->observation_space);
      } else {
        o = observation("h", {stray_lane()}, {id}, stray, 0);
      }
      auto refused = h.handler->predict_chunked(std::move(o));
      ASSERT_FALSE(refused) << c.name;
      EXPECT_NE(message(refused.error()).find("observation is missing entry 'image'"),
                std::string::npos)
          << c.name << ": " << message(refused.error());
    }
    EXPECT_EQ(h.handler->held_state(), (HeldState{1, 144})) << c.name;  // "kept" only
    // A refused step of a known episode keeps its frames.
    auto known = observation("h", {stray_lane()}, {"kept"}, stray, 1);
    ASSERT_FALSE(h.handler->predict_chunked(std::move(known))) << c.name;
    EXPECT_EQ(h.handler->held_state(), (HeldState{1, 144})) << c.name;
  }
}

TEST(EngineRoutes, ResetEvictsAndEndsEpisodes) {
  Harness h;
  ASSERT_TRUE(h.resolve("r", 1, false));
  ASSERT_TRUE(h.handler->predict_chunked(h.request("r", {1, 2}, {"e1", "e2"}, std::nullopt)));
  EXPECT_EQ(h.handler->held_state(), (HeldState{2, 288}));
  h.predict->take_calls();

  // Naming episodes evicts them (unknown ids are ignored) and ends each once, in order.
  ASSERT_TRUE(h.handler->reset_adapter("r", {"e1", "unknown"}));
  EXPECT_EQ(h.predict->take_calls(),
            (std::vector<std::string>{"on_episode_end(e1)", "on_episode_end(unknown)"}));
  EXPECT_EQ(h.handler->held_state(), (HeldState{1, 144}));
  // e1 starts over with a padded window; e2 kept its frames.
  ASSERT_TRUE(h.handler->predict_chunked(h.request("r", {5, 6}, {"e1", "e2"}, std::nullopt)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{2, 2, 6}));
  EXPECT_EQ(h.stacks[h.stacks.size() - 2], (std::vector<std::uint8_t>{5, 5, 5}));

  // An empty list clears the route and calls nothing.
  h.predict->take_calls();
  ASSERT_TRUE(h.handler->reset_adapter("r", {}));
  EXPECT_TRUE(h.predict->take_calls().empty());
  EXPECT_EQ(h.handler->held_state(), (HeldState{0, 0}));

  // The first failing callback is the result; spec-less routes get the callbacks too.
  h.predict->episode_end = [](const std::string& id) -> tl::expected<void, Error> {
    if (id == "bad") return tl::unexpected(Error{ModelError{"cannot end bad", true}});
    return {};
  };
  EXPECT_EQ(h.handler->reset_adapter("spec-less", {"a", "bad", "c"}).error(),
            (Error{ModelError{"cannot end bad", true}}));
  EXPECT_EQ(h.predict->take_calls(),
            (std::vector<std::string>{"on_episode_end(a)", "on_episode_end(bad)"}));
  h.predict->episode_end = [](const std::string&) -> tl::expected<void, Error> {
    throw std::logic_error("oops");
  };
  EXPECT_EQ(h.handler->reset_adapter("r", {"x"}).error(),
            Error::internal("on_episode_end task panicked: oops"));
}

TEST(EngineRoutes, EpisodesThatNeverEndStayWithinTheBudget) {
  auto& logs = LogCapture::get();
  Harness h;
  // Room for ten episodes of three 4x4x3 frames.
  std::optional<ScopedEnv> limit;
  limit.emplace("TOVREL_FRAME_HISTORY_LIMIT_BYTES", "1440");
  ASSERT_TRUE(h.resolve("endless", 1, false));
  ASSERT_TRUE(h.resolve("other", 1, false));
  limit.reset();  // the route keeps the limit it was resolved with
  const std::size_t warned = logs.count("env_id=endless");

  // 800 episodes that are never reset, two per request; "kept" is asked
  // about every fourth request, so it is never the least recently used.
  for (int i = 0; i < 400; ++i) {
    const auto v = static_cast<std::uint8_t>(i % 200 + 1);
    ASSERT_TRUE(h.handler->predict_chunked(
        h.request("endless", {v, v}, {fmt::format("e{}", 2 * i), fmt::format("e{}", 2 * i + 1)},
                  std::nullopt)));
    if (i % 4 == 0) {
      ASSERT_TRUE(h.handler->predict_chunked(h.request("endless", {v}, {"kept"}, std::nullopt)));
    }
    const auto held = h.handler->held_state();
    ASSERT_TRUE(held);
    ASSERT_LE(held->second, 1440u) << "after request " << i;
  }
  EXPECT_EQ(h.handler->held_state(), (HeldState{10, 1440}));

  // The most recent episodes kept their frames; the oldest start over.
  ASSERT_TRUE(h.handler->predict_chunked(h.request("endless", {250}, {"e799"}, std::nullopt)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{200, 200, 250}));
  ASSERT_TRUE(h.handler->predict_chunked(h.request("endless", {251}, {"kept"}, std::nullopt)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{193, 197, 251}));
  ASSERT_TRUE(h.handler->predict_chunked(h.request("endless", {252}, {"e0"}, std::nullopt)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{252, 252, 252}));

  // One warning for the route, however many episodes it dropped.
  const auto lines = logs.matching("env_id=endless");
  ASSERT_EQ(lines.size(), warned + 1);
  EXPECT_NE(lines.back().find("WARN"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("frame history of this route grew past the 1440-byte budget (1584 "
                              "bytes): dropping the frames of the least recently used episodes"),
            std::string::npos)
      << lines.back();

  // A route under its budget drops nothing.
  ASSERT_TRUE(h.handler->predict_chunked(h.request("other", {1, 2}, {"a", "b"}, std::nullopt)));
  ASSERT_TRUE(h.handler->predict_chunked(h.request("other", {3}, {"a"}, std::nullopt)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{1, 1, 3}));
  EXPECT_EQ(logs.count("env_id=other"), 0u);
}

TEST(EngineRoutes, CloseClearsHistoryButKeepsRoutes) {
  Harness h;
  ASSERT_TRUE(h.resolve("r", 1, false));
  ASSERT_TRUE(h.handler->predict_chunked(h.request("r", {1}, {"e1"}, std::nullopt)));
  EXPECT_EQ(h.handler->held_state(), (HeldState{1, 144}));
  h.predict->take_calls();
  ASSERT_TRUE(h.handler->on_close());
  EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"on_close"}));
  EXPECT_EQ(h.handler->held_state(), (HeldState{0, 0}));
  // Still adapted: the plan assembles a fresh window.
  ASSERT_TRUE(h.handler->predict_chunked(h.request("r", {4}, {"e1"}, std::nullopt)));
  EXPECT_EQ(h.stacks.back(), (std::vector<std::uint8_t>{4, 4, 4}));
  // The model's close error is the result; so is a failure escaping it.
  h.predict->close = [] {
    return tl::expected<void, Error>(tl::unexpected(Error::internal("close failed")));
  };
  EXPECT_EQ(h.handler->on_close().error(), Error::internal("close failed"));
  h.predict->close = []() -> tl::expected<void, Error> { throw std::runtime_error("bye"); };
  EXPECT_EQ(h.handler->on_close().error(), Error::internal("on_close task panicked: bye"));
  // Release drops the route: its requests become spec-less.
  ASSERT_TRUE(h.setup->release_adapter("r"));
  EXPECT_EQ(h.handler->held_state(), (HeldState{0, 0}));
  h.predict->spec_less = [](ModelObservation, std::uint32_t) {
    return tl::expected<PredictFrames, Error>(PredictFrames{});
  };
  h.predict->take_calls();
  ASSERT_TRUE(h.handler->predict_chunked(h.request("r", {4}, {"e1"}, std::nullopt)));
  EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"spec_less(r, h=1)"}));
}

}  // namespace
}  // namespace tovrel::service::model::engine_routes_test
