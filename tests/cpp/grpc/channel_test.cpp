#include <cstdlib>

#include <absl/synchronization/mutex.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/channel.hpp"

namespace {

// Takes two absl mutexes in one order and then in the other, one thread, no
// real deadlock: with absl's lock-order graph on (a build with assertions),
// the second order is reported as a potential deadlock and the process aborts.
void lock_in_both_orders() {
  absl::Mutex a;
  absl::Mutex b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  {
    absl::MutexLock lb(&b);
    absl::MutexLock la(&a);
  }
}

TEST(ChannelSettingsTest, ClientSettingsTurnTheLockOrderGraphOff) {
  EXPECT_EXIT(
      {
        ::grpc::ChannelArguments args;
        tovrel::rpc::apply_client_channel_settings(args);
        lock_in_both_orders();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
