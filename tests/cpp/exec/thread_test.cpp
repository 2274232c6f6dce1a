#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tovrel/exec/thread.hpp"

namespace tovrel::exec {
namespace {

TEST(ThreadNames, OsNameIsCutTo15BytesOnCharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"tovrel-lane-0", "tovrel-lane-0"},
      {"tovrel-env-srvr", "tovrel-env-srvr"},    // exactly 15
      {"tovrel-env-server", "tovrel-env-serv"},  // 17 -> 15
      {"tovrel-av1-encode", "tovrel-av1-enco"},
      {"\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1",  // nine 2-byte
                                                                                    // letters
       "\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1\xce\xb1"},                 // seven fit
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

TEST(ThreadNames, SpawnedThreadKeepsFullNameAndSetsOsName) {
  std::string full, os;
  auto t = spawn_thread("tovrel-viewer-http", [&] {
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  t->join();
  EXPECT_EQ(full, "tovrel-viewer-http");
  EXPECT_EQ(os, "tovrel-viewer-h");
}

TEST(ThreadNames, UnnamedThreadReportsItsOsName) {
  std::string name;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "plain-thread");
    name = current_thread_name();
  });
  t.join();
  EXPECT_EQ(name, "plain-thread");
}

// The failure a test arms hits the next spawn of that name only, once.
TEST(ThreadSpawn, AnArmedFailureRefusesTheNextSpawnOfItsNameOnce) {
  fail_next_spawn_for_testing("tovrel-env-session", "Resource temporarily unavailable");
  bool ran = false;
  auto other = spawn_thread("tovrel-lane-0", [&] { ran = true; });
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  other->join();
  EXPECT_TRUE(ran);
  auto refused = spawn_thread("tovrel-env-session", [&] { ran = false; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Resource temporarily unavailable");
  auto next = spawn_thread("tovrel-env-session", [] {});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  next->join();
  EXPECT_TRUE(ran);  // the refused body never ran
}

// The exit status of a forked child that runs `body` and exits with what it returns.
template <class F>
int in_forked_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ThreadSpawn, AForkAfterThreadsStartedKnowsItHasNone) {
  auto t = spawn_thread("tovrel-fork-test", [] {});
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(threads_started_in(), ::getpid());
  EXPECT_FALSE(forked_after_threads());
  const pid_t parent = ::getpid();
  // 1: the child knows; 2: so does its own fork, and both name the first process; 3: a spawn
  // in the child changes neither.
  EXPECT_EQ(in_forked_child([parent] {
              if (!forked_after_threads() || threads_started_in() != parent) return 10;
              auto child_thread = spawn_thread("tovrel-fork-child", [] {});
              if (!child_thread) return 11;
              child_thread->join();
              if (!forked_after_threads() || threads_started_in() != parent) return 12;
              return in_forked_child([parent] {
                return forked_after_threads() && threads_started_in() == parent ? 0 : 13;
              });
            }),
            0);
  EXPECT_FALSE(forked_after_threads());
}

}  // namespace
}  // namespace tovrel::exec
