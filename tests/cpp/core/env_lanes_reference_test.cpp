// Lanes, the lane adapter and the remote vector environment compared with a
// small model of what they must do, written from their rules alone: the
// model (RefLanes) keeps per lane its episode step and the ids a client
// must hold, and each table row drives both.
#include <algorithm>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/wire/spaces.hpp"

#include "env_fixture.hpp"

namespace tovrel::service::testing::lanes_reference {
namespace {

std::unique_ptr<Served> serve_lanes(int n, const std::shared_ptr<Script>& script,
                                    AutoresetMode mode = AutoresetMode::NextStep) {
  return Served::start(std::make_shared<WireLaneAdapter>(fake_lanes(n, script, mode),
                                                         spaces::ValidationPolicy::Warn));
}

RemoteVectorEnv connect(const Served& s) {
  auto env = RemoteVectorEnv::connect_to(s.address);
  EXPECT_TRUE(env.has_value()) << env.error().to_string();
  return std::move(*env);
}

// ---------------------------------------------------------------------------
// The model. One served lane of the fake environment (env_fixture.hpp) as the
// endpoint's rules make of it, and the id its client must hold.
struct RefLane {
  int t = 0;                   // the fake's step within its episode
  bool autoreset_due = false;  // next step is the fake's autoreset step
  bool tracked = false;        // the endpoint has an open episode on the lane
  std::int64_t steps = 0;      // recorded steps of that episode
  double reward = 0;           // and their rewards
  std::string open_id;         // the id it was opened under
};

// What a reference run expects of one ended episode.
struct RefEnded {
  std::string id;
  int lane = 0;
  std::int64_t steps = 0;
  double reward = 0;
  bool terminated = false;
  bool operator<(const RefEnded& o) const {
    return std::tie(lane, id, steps, terminated) < std::tie(o.lane, o.id, o.steps, o.terminated);
  }
  bool operator==(const RefEnded& o) const {
    return id == o.id && lane == o.lane && steps == o.steps && reward == o.reward &&
           terminated == o.terminated;
  }
};

std::ostream& operator<<(std::ostream& os, const RefEnded& e) {
  return os << "{lane " << e.lane << " id " << e.id << " steps " << e.steps << " reward "
            << e.reward << (e.terminated ? " terminated}" : " truncated}");
}

struct RefEndpoint {
  AutoresetMode mode;
  int episode_len;
  std::vector<RefLane> lanes;
  std::vector<RefEnded> ended;  // every episode the endpoint must report, in any order

  RefEndpoint(int n, AutoresetMode m, int len) : mode(m), episode_len(len), lanes(n) {}

  float reset_lane(int i, std::optional<std::int64_t> seed, const std::string& id) {
    RefLane& l = lanes[static_cast<std::size_t>(i)];
    if (l.tracked) ended.push_back({l.open_id, i, l.steps, l.reward, false});
    l.t = 0;
    l.autoreset_due = false;
    l.tracked = true;
    l.steps = 0;
    l.reward = 0;
    l.open_id = id;
    return seed ? static_cast<float>(*seed % 100) : 0.0f;
  }

  struct LaneStep {
    float obs = 0;
    double reward = 0;
    bool terminated = false;
    bool ended_here = false;  // an episode of the endpoint ended on this step
  };
  LaneStep step_lane(int i, float action, const std::string& carried_id) {
    RefLane& l = lanes[static_cast<std::size_t>(i)];
    LaneStep out;
    if (l.autoreset_due) {
      l.autoreset_due = false;
      l.t = 0;
      // The autoreset observation opens the next episode under the id the
      // step carried; its reward is not counted.
      l.tracked = true;
      l.steps = 0;
      l.reward = 0;
      l.open_id = carried_id;
      return out;
    }
    ++l.t;
    out.reward = static_cast<double>(action) + i;
    out.terminated = l.t >= episode_len;
    out.obs = static_cast<float>(l.t);
    if (out.terminated && mode == AutoresetMode::NextStep) l.autoreset_due = true;
    if (out.terminated && mode == AutoresetMode::SameStep) {
      l.t = 0;
      out.obs = 0;
    }
    if (l.tracked) {
      ++l.steps;
      l.reward += out.reward;
      if (out.terminated) {
        ended.push_back({l.open_id, i, l.steps, l.reward, true});
        l.tracked = false;
        out.ended_here = true;
      }
    }
    return out;
  }

  void close_all() {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].tracked)
        ended.push_back(
            {lanes[i].open_id, static_cast<int>(i), lanes[i].steps, lanes[i].reward, false});
      lanes[i].tracked = false;
    }
  }
};

RefEnded seen(const EpisodeMetadata& e) {
  return {e.episode_id, e.env_index, static_cast<std::int64_t>(e.step_count), e.cumulative_reward,
          e.terminated};
}

std::vector<float> floats_of(const std::vector<SpaceValue>& vs) {
  std::vector<float> out;
  for (const auto& v : vs) out.push_back(value_of(v));
  return out;
}

struct SequenceCase {
  int lanes;
  AutoresetMode mode;
  int episode_len;
  unsigned seed;
};

std::string case_name(const ::testing::TestParamInfo<SequenceCase>& info) {
  const char* mode = info.param.mode == AutoresetMode::NextStep   ? "NextStep"
                     : info.param.mode == AutoresetMode::SameStep ? "SameStep"
                                                                  : "Disabled";
  return std::to_string(info.param.lanes) + "Lanes" + mode + "Len" +
         std::to_string(info.param.episode_len) + "Seed" + std::to_string(info.param.seed);
}

class LaneSequences : public ::testing::TestWithParam<SequenceCase> {};

// Random runs of whole and partial resets (some refused), steps and renders,
// then a close: every observation, reward and flag lands on its lane and in
// the order asked; the handle's ids change exactly where the rules say; and
// the episodes reported (by steps and by the close) are exactly the model's,
// each under the id the handle showed for it.
TEST_P(LaneSequences, MatchTheModel) {
  const SequenceCase c = GetParam();
  auto script = std::make_shared<Script>();
  script->episode_len = c.episode_len;
  auto served = serve_lanes(c.lanes, script, c.mode);
  auto env = connect(*served);
  RefEndpoint ref(c.lanes, c.mode, c.episode_len);
  std::mt19937 rng(c.seed);
  const auto pick = [&](int below) {
    return static_cast<int>(rng() % static_cast<unsigned>(below));
  };
  std::set<std::string> ids_seen;
  std::vector<RefEnded> reported;
  std::vector<std::string> ids;  // what the handle must hold

  const auto fresh = [&](const std::string& id) {
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(ids_seen.insert(id).second) << "id handed out twice: " << id;
  };

  // Start with a whole reset: under NEXT_STEP a lane never reset refuses steps.
  {
    auto r = env.reset({});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ids = env.episode_ids();
    ASSERT_EQ(r->episode_ids, ids);
    for (int i = 0; i < c.lanes; ++i) {
      fresh(ids[static_cast<std::size_t>(i)]);
      ref.reset_lane(i, std::nullopt, ids[static_cast<std::size_t>(i)]);
    }
  }
  for (int op = 0; op < 40; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    const int kind = pick(20);
    if (kind < 2) {  // whole reset, with one seed per lane or none
      ResetRequest req;
      if (pick(2) == 0)
        for (int i = 0; i < c.lanes; ++i) req.seeds.push_back(pick(1000));
      auto r = env.reset(req);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      const auto now = env.episode_ids();
      ASSERT_EQ(r->episode_ids, now);
      std::vector<float> want;
      for (int i = 0; i < c.lanes; ++i) {
        fresh(now[static_cast<std::size_t>(i)]);
        std::optional<std::int64_t> seed;
        if (!req.seeds.empty()) seed = req.seeds[static_cast<std::size_t>(i)];
        want.push_back(ref.reset_lane(i, seed, now[static_cast<std::size_t>(i)]));
      }
      EXPECT_EQ(floats_of(r->observations), want);
      ids = now;
    } else if (kind < 5) {  // a reset of distinct lanes in random order
      std::vector<std::int32_t> all(static_cast<std::size_t>(c.lanes));
      std::iota(all.begin(), all.end(), 0);
      std::shuffle(all.begin(), all.end(), rng);
      all.resize(static_cast<std::size_t>(pick(c.lanes)) + 1);
      ResetRequest req;
      req.env_indices = all;
      if (pick(2) == 0)
        for (std::size_t k = 0; k < all.size(); ++k) req.seeds.push_back(pick(1000));
      auto r = env.reset(req);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      const auto now = env.episode_ids();
      ASSERT_EQ(r->episode_ids, now);
      std::vector<float> want;
      std::vector<std::string> expect_ids = ids;
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto lane = static_cast<std::size_t>(all[k]);
        fresh(now[lane]);
        expect_ids[lane] = now[lane];
        std::optional<std::int64_t> seed;
        if (!req.seeds.empty()) seed = req.seeds[k];
        want.push_back(ref.reset_lane(all[k], seed, now[lane]));
      }
      EXPECT_EQ(now, expect_ids);  // lanes not named keep their ids
      EXPECT_EQ(floats_of(r->observations), want);
      ids = now;
    } else if (kind < 7) {  // a reset the endpoint (or the handle) refuses
      ResetRequest req;
      const int how = pick(4);
      if (how == 0) req.env_indices = {0, static_cast<std::int32_t>(c.lanes)};
      if (how == 1) req.env_indices = {static_cast<std::int32_t>(pick(c.lanes)), 0, 0};
      if (how == 2) req.env_indices = {0, -1};
      if (how == 3) {
        req.env_indices = {0};
        req.seeds = {1, 2};
      }
      if (how == 1 && req.env_indices[0] != 0) req.env_indices.push_back(req.env_indices[0]);
      auto r = env.reset(req);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(env.episode_ids(), ids) << r.error().to_string();
    } else if (kind < 8) {  // render one lane, or one the endpoint lacks
      const int lane = pick(c.lanes + 1);
      RenderRequest req;
      req.env_index = static_cast<std::uint64_t>(lane);
      auto r = env.render(req);
      if (lane < c.lanes) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_TRUE(r->frame.has_value());
        const std::string want = "frame-" + std::to_string(lane);
        EXPECT_EQ(std::string(r->frame->begin(), r->frame->end()), want);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("environment error: [INTERNAL] lane {} out of range for {} lanes",
                              lane, c.lanes));
      }
      EXPECT_EQ(env.episode_ids(), ids);
    } else {  // step every lane
      StepRequest req;
      std::vector<float> actions;
      for (int i = 0; i < c.lanes; ++i) {
        actions.push_back(static_cast<float>(pick(8)) / 8.0f - 0.5f);
        req.actions.push_back(value(actions.back()));
      }
      auto r = env.step(std::move(req));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->episode_ids, ids);
      std::vector<float> want_obs;
      std::vector<double> want_rewards;
      std::vector<bool> want_terminated;
      std::vector<std::string> want_ids = ids;
      const std::size_t ended_before = ref.ended.size();
      for (int i = 0; i < c.lanes; ++i) {
        const auto s = ref.step_lane(i, actions[static_cast<std::size_t>(i)],
                                     ids[static_cast<std::size_t>(i)]);
        want_obs.push_back(s.obs);
        want_rewards.push_back(s.reward);
        want_terminated.push_back(s.terminated);
      }
      EXPECT_EQ(floats_of(r->observations), want_obs);
      EXPECT_EQ(r->rewards, want_rewards);
      EXPECT_EQ(r->terminated, want_terminated);
      EXPECT_EQ(r->truncated, std::vector<bool>(static_cast<std::size_t>(c.lanes), false));
      // An episode that ended on this step is reported by it, under the id
      // the step carried for its lane.
      for (std::size_t k = ended_before; k < ref.ended.size(); ++k) {
        const RefEnded& e = ref.ended[k];
        const bool found = std::any_of(r->completed_episodes.begin(), r->completed_episodes.end(),
                                       [&](const EpisodeMetadata& m) { return seen(m) == e; });
        EXPECT_TRUE(found) << "step does not report " << e;
        EXPECT_EQ(e.id, ids[static_cast<std::size_t>(e.lane)]);
      }
      for (const auto& m : r->completed_episodes) reported.push_back(seen(m));
      // Only under NEXT_STEP does a lane whose episode ended get a fresh id.
      const auto now = env.episode_ids();
      for (int i = 0; i < c.lanes; ++i) {
        const auto lane = static_cast<std::size_t>(i);
        const bool renews =
            c.mode == AutoresetMode::NextStep &&
            std::any_of(ref.ended.begin() + static_cast<std::ptrdiff_t>(ended_before),
                        ref.ended.end(),
                        [&](const RefEnded& e) { return e.lane == i && e.terminated; });
        if (renews) {
          fresh(now[lane]);
        } else {
          EXPECT_EQ(now[lane], ids[lane]) << "lane " << i;
        }
      }
      ids = now;
    }
  }
  auto closed = env.close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  for (const auto& m : closed->final_episodes) reported.push_back(seen(m));
  ref.close_all();
  std::vector<RefEnded> want = ref.ended;
  std::sort(want.begin(), want.end());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, want);
}

std::vector<SequenceCase> sequence_cases() {
  std::vector<SequenceCase> out;
  unsigned seed = 1;
  for (int lanes : {1, 2, 4})
    for (AutoresetMode mode :
         {AutoresetMode::NextStep, AutoresetMode::SameStep, AutoresetMode::Disabled})
      for (int len : {1, 3}) out.push_back({lanes, mode, len, seed++});
  return out;
}

INSTANTIATE_TEST_SUITE_P(LanesReference, LaneSequences, ::testing::ValuesIn(sequence_cases()),
                         case_name);

TEST(LanesReference, RefusedResetOfARepeatedLaneGivesItsIdBack) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(3, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  const auto ids = env.episode_ids();
  ResetRequest twice;
  twice.env_indices = {1, 1};
  auto refused = env.reset(twice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(env.episode_ids(), ids) << refused.error().to_string();
}

// A one-lane endpoint whose environment throws: the session's driver runs
// on that lane's thread, which ends. The step is answered with the lane's
// failure, later requests with its end, and the endpoint keeps serving.
TEST(LanesReference, ThrowingLaneOfAOneLaneEndpoint) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(1, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  script->throw_lane = 0;
  StepRequest one;
  one.actions.push_back(value(0));
  auto died = env.step(one);
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().to_string(),
            "environment error: [INTERNAL] lane 0 stopped before answering (its thread panicked?)");
  auto later = env.step(one);
  if (!later.has_value()) {
    // The session ended with the lane that drove it; a new one is served.
    env = connect(*served);
    later = env.step(one);
  }
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().to_string(), "environment error: [INTERNAL] lane 0 is no longer running");
}

// A lane whose reset and step infos hold keys of the merged forms.
class InfoEnv final : public Env {
 public:
  tl::expected<spaces::StepResult, EnvRuntimeError> step(SpaceValue, std::int64_t) override {
    spaces::StepResult r;
    r.observation = value(0);
    r.info = own_info();
    return r;
  }
  tl::expected<spaces::CloseResult, EnvRuntimeError> close(bool) override { return {}; }
  tl::expected<spaces::ResetResult, EnvRuntimeError> reset(std::optional<std::int64_t>,
                                                           ResetOptions, std::int64_t) override {
    spaces::ResetResult r;
    r.observation = value(0);
    r.info = own_info();
    return r;
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest) override {
    return spaces::RenderResult{};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }

  static MetaMap own_info() {
    return MetaMap{{"_final_info", MetaValue::text("mine")},
                   {"final_info", MetaValue::text("too")}};
  }

 private:
  spaces::EnvContract contract_ = make_contract(1, AutoresetMode::NextStep);
};

std::shared_ptr<WireLaneAdapter> info_lanes(int n) {
  std::vector<std::unique_ptr<Env>> envs;
  for (int i = 0; i < n; ++i) envs.push_back(std::make_unique<InfoEnv>());
  auto lanes = LaneEnv::create(std::move(envs));
  EXPECT_TRUE(lanes.has_value());
  return std::make_shared<WireLaneAdapter>(std::move(*lanes), spaces::ValidationPolicy::Warn);
}

// The infos a reset answers with: one lane's own info, keys and all, and
// several lanes' infos as "final_info" alone (a reset finishes no lane).
TEST(LanesReference, ResetInfosOfOneLaneAreTheLanesOwn) {
  struct Case {
    int lanes;
    std::vector<std::uint32_t> named;
    bool merged;
  };
  for (const Case& c : {Case{1, {}, false}, Case{2, {1}, false}, Case{3, {2}, false},
                        Case{2, {}, true}, Case{3, {2, 0}, true}}) {
    SCOPED_TRACE(std::to_string(c.lanes) + " lanes, " + std::to_string(c.named.size()) + " named");
    auto adapter = info_lanes(c.lanes);
    pb::env::ResetRequest request;
    for (std::uint32_t lane : c.named) request.add_env_indices(lane);
    auto got = adapter->reset(std::move(request)).recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << (*got).error().message;
    ASSERT_TRUE((*got)->response.has_infos());
    const MetaMap infos =
        rpc::wire::meta_map_from_proto(std::move(*(*got)->response.mutable_infos()));
    if (!c.merged) {
      EXPECT_EQ(infos, InfoEnv::own_info());
      continue;
    }
    const std::size_t count = c.named.empty() ? static_cast<std::size_t>(c.lanes) : c.named.size();
    EXPECT_FALSE(infos.contains("_final_info"));
    const auto& list = std::get<spaces::MetaList>(infos.at("final_info").value);
    ASSERT_EQ(list.size(), count);
    for (const auto& item : list) EXPECT_EQ(std::get<MetaMap>(item.value), InfoEnv::own_info());
  }
}

}  // namespace
}  // namespace tovrel::service::testing::lanes_reference
