// Each scenario runs in a fresh child process, since the process logger can be
// installed only once. A scenario returns an empty text on success, or what
// went wrong.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/log/profile.hpp"

#include "test_support.hpp"

namespace tovrel::log {
namespace {

using testing::Lines;
using testing::ScopedEnv;

// Ends the child through _exit, which skips static destructors and atexit handlers, so the exit
// code depends only on the scenario's text: 0 when it is empty, 1 otherwise.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) {
    std::fprintf(stderr, "scenario failed: %s\n", failure.c_str());
    std::fflush(stderr);
    _exit(1);
  }
  _exit(0);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Sends standard error to a file while alive; text() reads what was written.
class StderrToFile {
 public:
  // Swaps descriptor 2 itself, so writes are caught whichever stream or call they come through.
  // The duplicate in saved_ keeps the real standard error reachable for restore().
  StderrToFile() {
    char name[] = "/tmp/tovrel-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void restore() {
    // Scenarios may call restore() early and the destructor calls it again; saved_ at -1 turns the
    // second call into a no-op.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Opens the file anew by its path, so it reads from the start, whatever the position of fd_. It
  // must run before the destructor unlinks the file.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Walks through the life of the default logger in one process: events before installation are
// dropped, init_tracing installs it, and later installs are refused. An early return destroys
// capture first, so finish prints the reason on the real standard error.
std::string stderr_logger_from_environment() {
  ScopedEnv filter(kFilterVariable, "tovrel_grpc=loud");  // invalid: INFO everywhere
  ScopedEnv colour("NO_COLOR", "");                       // empty: colours stay on
  ScopedEnv phases("TOVREL_PROFILE_PHASES", "1");
  StderrToFile capture;

  // Needs a process in which no logger has been installed yet.
  if (enabled("tovrel_grpc::env::server", Level::Error)) return "enabled before installation";
  TOVREL_ERROR("tovrel_grpc::env::server", "before install");
  init_tracing("env_server");
  if (global_logger() == nullptr) return "init_tracing installed nothing";
  TOVREL_INFO("tovrel_grpc::env::server", "after install", kv("lanes", 2));
  TOVREL_DEBUG("tovrel_grpc::env::server", "debug hidden");
  Lines other;
  Config replacement;
  replacement.sink = other.sink();
  if (install(std::move(replacement))) return "a second logger was installed";
  if (install_once()) return "install_once installed twice";
  // The logger is already in place, so this call installs nothing, but it still announces its own
  // role, which the env_client check below relies on.
  init_tracing("env_client");
  TOVREL_WARN("tovrel_grpc::env::server", "still on stderr");
  capture.restore();

  const std::string text = capture.text();
  if (!other.take().empty()) return "the refused logger received lines";
  if (contains(text, "before install")) return "an event before installation was written";
  if (contains(text, "debug hidden")) return "DEBUG passed the fallback filter";
  if (!contains(text, "after install") || !contains(text, "still on stderr"))
    return "events missing: " + text;
  // With colours on, the key is wrapped in italics (3) and the equals sign in dim (2), each
  // followed by a reset (0), so the plain text process_role=env_server would not be found here.
  if (!contains(text,
                "Tovrel profiling enabled \x1b[3mprocess_role\x1b[0m\x1b[2m=\x1b[0menv_server"))
    return "no announcement for env_server: " + text;
  if (!contains(text, "env_client")) return "no announcement on the second call: " + text;
  if (!contains(text, "\x1b[32m INFO\x1b[0m")) return "no colour: " + text;
  if (contains(text, "tovrel_grpc::env::server")) return "the target was written: " + text;
  return {};
}

// A host that installs its own logger before init_tracing keeps it, and the profiling announcement
// goes to the host's sink. TOVREL_PROFILE alone switches profiling on here, as the other variable
// is unset.
std::string host_logger_installed_first_is_kept() {
  ScopedEnv phases("TOVREL_PROFILE_PHASES", nullptr);
  ScopedEnv profile("TOVREL_PROFILE", "on");
  Lines lines;
  Config host;
  host.ansi = false;
  host.sink = lines.sink();
  if (!install(std::move(host))) return "the first install was refused";
  init_tracing("model_worker");
  if (install_once()) return "install_once replaced the host logger";
  const auto written = lines.take();
  if (written.size() != 1 ||
      testing::body(written[0]) != "Tovrel profiling enabled process_role=model_worker")
    return "announcement not delivered to the host logger";
  return {};
}

std::string concurrent_first_calls_install_once() {
  ScopedEnv filter(kFilterVariable, "debug");
  ScopedEnv colour("NO_COLOR", "1");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> installed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that their install_once calls overlap as
      // closely as possible.
      while (ready.load() < kThreads) {
      }
      if (install_once()) installed.fetch_add(1);
      // Every caller returns only once the logger is in place.
      if (global_logger() == nullptr) installed.fetch_add(100);
    });
  }
  for (auto& thread : threads) thread.join();
  // A caller that returned without seeing a logger added 100, so one install plus two such callers
  // would show as 201 and not pass as 1.
  if (installed.load() != 1) return "installed " + std::to_string(installed.load()) + " times";
  if (global_logger()->ansi()) return "NO_COLOR=1 left colours on";
  if (global_logger()->max_level() != LevelFilter::Debug) return "TOVREL_LOG=debug not applied";
  return {};
}

class Install : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for each death test instead of only forking,
  // so a scenario does not inherit state from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Install, StderrLoggerFromEnvironment) {
  EXPECT_EXIT(finish(stderr_logger_from_environment()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Install, HostLoggerInstalledFirstIsKept) {
  EXPECT_EXIT(finish(host_logger_installed_first_is_kept()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Install, ConcurrentFirstCallsInstallOnce) {
  EXPECT_EXIT(finish(concurrent_first_calls_install_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrel::log
