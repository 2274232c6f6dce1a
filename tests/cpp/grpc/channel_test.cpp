#include <cstdlib>
#include <string>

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

TEST(ChannelTarget, EscapesWhatAUriReadsSpecially) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://h:1", "dns:///h:1"},
      {"h-1.example_x~:65535", "dns:///h-1.example_x~:65535"},
      {"[::1]:5", "dns:///[::1]:5"},
      {"h?x:1", "dns:///h%3Fx:1"},
      {"h#x:1", "dns:///h%23x:1"},
      {"h%41:1", "dns:///h%2541:1"},
      {"h x/y@z:1", "dns:///h%20x%2Fy%40z:1"},
      {"unix:/tmp/e.sock", "unix:/tmp/e.sock"},
      {"unix:/tmp/a?b#c%41 d:e.sock", "unix:/tmp/a%3Fb%23c%2541%20d%3Ae.sock"},
      {"unix://tmp/e.sock", "unix:/tmp/e.sock"},
      {"unix:///tmp//e.sock", "unix:/tmp//e.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(tovrel::rpc::channel_target(c.in), c.out) << c.in;
}

}  // namespace
