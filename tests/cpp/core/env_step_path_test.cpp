// The step path: the session's driver runs the work of its own environment
// inline, on that environment's thread, while other lanes run on theirs;
// deadlines, drains and idle shutdown keep their rules around it.
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "env_fixture.hpp"

namespace tovrel::service::testing {
namespace {

using namespace std::chrono_literals;

// Lanes whose resets take a set time; every call records the thread it ran on.
struct Pace {
  std::array<std::atomic<int>, 4> reset_ms{};
  std::atomic<int> step_ms{0};
  std::atomic<int> inside{0};     // calls running now
  std::atomic<int> performed{0};  // calls that ended
  std::mutex mutex;
  std::map<int, std::set<std::string>> threads;  // lane -> thread names
};

class PacedEnv final : public Env {
 public:
  PacedEnv(int lane, std::shared_ptr<Pace> pace) : lane_(lane), pace_(std::move(pace)) {}

  tl::expected<spaces::StepResult, EnvRuntimeError> step(SpaceValue, std::int64_t) override {
    enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(pace_->step_ms.load()));
    spaces::StepResult r;
    r.observation = value(1);
    leave();
    return r;
  }
  tl::expected<spaces::ResetResult, EnvRuntimeError> reset(std::optional<std::int64_t>,
                                                           ResetOptions, std::int64_t) override {
    enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(pace_->reset_ms[lane_].load()));
    spaces::ResetResult r;
    r.observation = value(static_cast<float>(lane_));
    leave();
    return r;
  }
  tl::expected<spaces::CloseResult, EnvRuntimeError> close(bool) override {
    return spaces::CloseResult{};
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest) override {
    return spaces::RenderResult{};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }

 private:
  void enter() {
    ++pace_->inside;
    std::lock_guard g(pace_->mutex);
    pace_->threads[lane_].insert(exec::current_thread_name());
  }
  void leave() {
    --pace_->inside;
    ++pace_->performed;
  }

  int lane_;
  std::shared_ptr<Pace> pace_;
  spaces::EnvContract contract_ = make_contract(1, AutoresetMode::NextStep);
};

std::unique_ptr<Served> serve_paced(int lanes, const std::shared_ptr<Pace>& pace,
                                    rpc::ServeOptions options = {}) {
  std::vector<std::unique_ptr<Env>> envs;
  for (int i = 0; i < lanes; ++i) envs.push_back(std::make_unique<PacedEnv>(i, pace));
  auto lane_env = LaneEnv::create(std::move(envs));
  EXPECT_TRUE(lane_env.has_value());
  return Served::start(std::make_shared<WireLaneAdapter>(std::move(*lane_env)), options);
}

RemoteVectorEnv connect_to(const Served& s) {
  auto env = RemoteVectorEnv::connect_to(s.address);
  EXPECT_TRUE(env.has_value()) << env.error().to_string();
  return std::move(*env);
}

ResetRequest reset_lane(int lane, std::int64_t timeout_ms = 0) {
  ResetRequest r;
  r.env_indices = {lane};
  r.timeout_ms = timeout_ms;
  return r;
}

StepRequest step_all_of(int n) {
  StepRequest r;
  for (int i = 0; i < n; ++i) r.actions.push_back(value(0));
  return r;
}

std::string text_of(const auto& result) {
  return result.has_value() ? "(success)" : result.error().to_string();
}

TEST(StepPath, EachLaneIsCalledFromItsOwnThreadAlsoWhenTheSessionRunsItInline) {
  auto pace = std::make_shared<Pace>();
  auto served = serve_paced(3, pace);
  auto env = connect_to(*served);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(env.reset({}).has_value());
    for (int lane = 0; lane < 3; ++lane) ASSERT_TRUE(env.reset(reset_lane(lane)).has_value());
  }
  std::lock_guard g(pace->mutex);
  for (int lane = 0; lane < 3; ++lane)
    EXPECT_EQ(pace->threads[lane], std::set<std::string>{"tovrel-lane-" + std::to_string(lane)})
        << "lane " << lane;
}

// Every lane answers every call, whole or lane by lane, from its own thread,
// also while another lane is in a long call; the session's driver learns of
// each answer whether it spins or sleeps at that moment.
TEST(StepPath, EveryLaneAnswersEveryCallFromItsOwnThread) {
  auto pace = std::make_shared<Pace>();
  auto served = serve_paced(4, pace);
  auto env = connect_to(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  for (int round = 0; round < 300; ++round) {
    auto whole = env.step(step_all_of(4));
    ASSERT_TRUE(whole.has_value()) << text_of(whole);
    ASSERT_EQ(whole->observations.size(), 4u);
    auto single = env.reset(reset_lane(round % 4));
    ASSERT_TRUE(single.has_value()) << text_of(single);
    // Now and then the driver has gone to sleep before the answer comes.
    if (round % 50 == 0) std::this_thread::sleep_for(5ms);
    // And now and then one lane is held up while the others go on.
    if (round % 100 == 0) {
      pace->reset_ms[2] = 30;
      ASSERT_TRUE(env.reset({}).has_value());
      pace->reset_ms[2] = 0;
    }
  }
  std::lock_guard g(pace->mutex);
  for (int lane = 0; lane < 4; ++lane)
    EXPECT_EQ(pace->threads[lane], std::set<std::string>{"tovrel-lane-" + std::to_string(lane)})
        << "lane " << lane;
}

TEST(StepPath, ADeadlineFiresWhileTheDriverRunsItsOwnLaneInline) {
  auto pace = std::make_shared<Pace>();
  auto served = serve_paced(2, pace);
  auto env = connect_to(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  // Lane 0 runs on the driver's thread, for longer than lane 1's deadline;
  // lane 1's answer is held until the driver is back, and is the time-out.
  pace->reset_ms[0] = 400;
  pace->reset_ms[1] = 150;
  auto own = env.start_reset(reset_lane(0));
  auto other = env.start_reset(reset_lane(1, 50));
  auto other_answer = other.wait_until(exec::deadline_after(20s));
  ASSERT_TRUE(other_answer.has_value());
  EXPECT_EQ(text_of(*other_answer), "environment error: [TIMEOUT] env.reset timed out after 50ms");
  auto own_answer = own.wait_until(exec::deadline_after(20s));
  ASSERT_TRUE(own_answer.has_value());
  ASSERT_TRUE(own_answer->has_value()) << text_of(*own_answer);
  // The session goes on.
  pace->reset_ms[0] = 0;
  pace->reset_ms[1] = 0;
  EXPECT_TRUE(env.reset({}).has_value());
}

TEST(StepPath, ABoundedDrainDoesNotWaitForAnInlineStep) {
  auto pace = std::make_shared<Pace>();
  rpc::ServeOptions options;
  options.drain_timeout = 100ms;
  auto served = serve_paced(1, pace, options);
  auto env = connect_to(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  pace->step_ms = 3000;
  auto step = env.start_step(step_all_of(1));
  ASSERT_TRUE(eventually([&] { return pace->inside.load() == 1; }));
  served->server->shutdown("test");
  ASSERT_TRUE(served->server->wait().has_value());
  EXPECT_EQ(pace->inside.load(), 1)
      << "serving ended while the environment was still inside its step";
  auto answer = step.wait_until(exec::deadline_after(20s));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  served->server.reset();
  ASSERT_TRUE(eventually([&] { return pace->inside.load() == 0; }, 20s));
}

TEST(StepPath, AnInlineStepInFlightKeepsTheEndpointFromGoingIdle) {
  auto pace = std::make_shared<Pace>();
  rpc::ServeOptions options;
  options.idle_timeout = 100ms;
  auto served = serve_paced(1, pace, options);
  auto env = connect_to(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  pace->step_ms = 600;
  auto step = env.step(step_all_of(1));
  ASSERT_TRUE(step.has_value()) << text_of(step);
  EXPECT_FALSE(served->server->trigger().reason().has_value()) << "idle while a session was open";
  ASSERT_TRUE(env.close().has_value());
  // Once the session is over, the idle time-out ends serving.
  ASSERT_TRUE(served->server->wait().has_value());
  EXPECT_TRUE(served->server->trigger().reason().has_value());
}

TEST(StepPath, AClientThatLeavesMidStepFreesTheSessionWhenTheStepEnds) {
  auto pace = std::make_shared<Pace>();
  auto served = serve_paced(1, pace);
  {
    auto env = connect_to(*served);
    ASSERT_TRUE(env.reset({}).has_value());
    pace->step_ms = 300;
    auto step = env.start_step(step_all_of(1));
    ASSERT_TRUE(eventually([&] { return pace->inside.load() == 1; }));
  }  // the client goes away mid-step
  const int performed = pace->performed.load();
  pace->step_ms = 0;
  // The next client is admitted once the step in hand has ended.
  auto next = connect_to(*served);
  ASSERT_TRUE(eventually([&] { return next.reset({}).has_value(); }, 20s));
  EXPECT_EQ(pace->performed.load(), performed + 2) << "the step in hand, then the new reset";
}

}  // namespace
}  // namespace tovrel::service::testing
