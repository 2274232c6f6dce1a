// Lanes, the lane adapter and the remote vector environment compared with a
// small model of what they must do, written from their rules alone: the
// model (RefLanes) keeps per lane its episode step and the ids a client
// must hold, and each table row drives both.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovrel::service::testing::lanes_reference
