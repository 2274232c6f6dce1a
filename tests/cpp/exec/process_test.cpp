/*
 * Tests run_process, which starts a child program and returns its status and output or an error
 * code, and ErrorChain, which wraps messages around such an error. A child that starts and then
 * fails is still a result, with its exit code or signal in the status; the errors checked here
 * belong to commands that could not be started. Most cases pass a small script to sh(), so they
 * need a POSIX shell and its usual tools. Tests that need files use a temporary directory named
 * after the process id, which keeps parallel runs apart.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tovrel/exec/error_chain.hpp"
#include "tovrel/exec/process.hpp"

namespace tovrel::exec {
namespace {

// Runs the script through sh -c. The other fields stay empty, and tests that need a working
// directory or environment set them on the returned Command.
Command sh(std::string script) {
  return Command{"sh", {"-c", std::move(script)}, std::nullopt, {}, {}};
}

TEST(RunProcess, MissingProgramIsNotFound) {
  auto out = run_process(Command{"tovrel-no-such-program-here", {}, std::nullopt, {}, {}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), std::errc::no_such_file_or_directory);
  // The added context is a layer without an I/O error of its own, so the lookup has to go past it
  // to find the cause.
  auto chain = ErrorChain::io(out.error()).context("failed to start docker container");
  EXPECT_TRUE(chain.first_io_is_not_found());
  EXPECT_EQ(chain.full_text(), "failed to start docker container: No such file or directory");

  // A name with a slash is used as a path and not searched for in PATH, yet a missing program must
  // give the same error.
  auto by_path = run_process(Command{"/nonexistent/dir/prog", {}, std::nullopt, {}, {}});
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error(), std::errc::no_such_file_or_directory);
}

TEST(RunProcess, NotExecutableIsPermissionDenied) {
  auto dir = std::filesystem::temp_directory_path() / ("tovrel-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "plain";
  {
    // fopen gives a new file no execute permission, so this one exists and begins like a proper
    // script but cannot be started.
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
  }
  auto out = run_process(Command{file.string(), {}, std::nullopt, {}, {}});
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), std::errc::permission_denied);
  EXPECT_FALSE(ErrorChain::io(out.error()).first_io_is_not_found());
}

TEST(RunProcess, ExitCodesAndOutputs) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::string out, err;
  };
  const Case cases[] = {
      {"printf 'built\\n'", 0, "built\n", ""},
      {"echo boom >&2; exit 3", 3, "", "boom\n"},
      {"cat; echo done", 0, "done\n", ""},  // standard input is empty
      {"printf '%s|' \"$0\" a 'b c'", 0, "sh|a|b c|", ""},
  };
  for (const auto& c : cases) {
    // With nothing after the script, $0 is the shell's own name, so the fourth case prints sh
    // ahead of its two arguments.
    auto out = run_process(sh(c.script));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->stdout_bytes, c.out) << c.script;
    EXPECT_EQ(out->stderr_bytes, c.err) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0);
  }
  // Arguments reach the program one by one, never through a shell.
  auto echo = run_process(Command{"printf", {"%s|", "a b", "$HOME", "*"}, std::nullopt, {}, {}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->stdout_bytes, "a b|$HOME|*|");
}

TEST(RunProcess, SignalEndsChild) {
  auto out = run_process(sh("kill -9 $$"));
  ASSERT_TRUE(out);
  // A child ended by a signal has no exit code at all, neither 0 nor the 128 + 9 that a shell
  // would report.
  EXPECT_FALSE(out->status.code);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{1, std::nullopt, false}).to_string(), "1");
  EXPECT_EQ((ExitStatus{std::nullopt, SIGSEGV, true}).to_string(),
            "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Far beyond a pipe's buffer on both streams, interleaved.
  auto out = run_process(
      sh("i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
         "i=$((i+1)); done"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  // That is 2621440 bytes per stream. Reading one pipe to its end before the other would hang: the
  // child blocks on the full pipe while the parent waits for the other one.
  EXPECT_EQ(out->stdout_bytes.size(), 40u * 65536u);
  EXPECT_EQ(out->stderr_bytes.size(), 40u * 65536u);
}

TEST(RunProcess, WorkingDirectoryAndEnvironment) {
  ::setenv("TOVREL_PROCESS_TEST_DROP", "x", 1);
  Command cmd = sh("pwd; echo \"${TOVREL_PROCESS_TEST_SET}|${TOVREL_PROCESS_TEST_DROP-unset}\"");
  cmd.cwd = "/";
  // An entry with a value sets the variable and one with nullopt removes it. The script prints
  // unset only for a variable that does not exist, so the x set above must not reach the child.
  cmd.env = {{"TOVREL_PROCESS_TEST_SET", "1"}, {"TOVREL_PROCESS_TEST_DROP", std::nullopt}};
  auto out = run_process(cmd);
  ::unsetenv("TOVREL_PROCESS_TEST_DROP");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "/\n1|unset\n");
}

TEST(RunProcess, TextHoldingANulIsRefusedBeforeAnythingRuns) {
  // A C string ends at its NUL: "abc\0def" would reach the child as "abc".
  using namespace std::string_literals;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tovrel-proc-nul-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The script creates this file, so its absence after each call proves that the child did not
  // run.
  const std::string marker = (dir / "ran").string();
  // Each case spoils one field of an otherwise valid command, so a refusal can only come from that
  // field. The s suffix on the literals keeps the text after the NUL, which a plain literal would
  // lose on its way into a std::string.
  auto with = [&](auto&& change) {
    Command cmd = sh("touch '" + marker + "'");
    change(cmd);
    return cmd;
  };
  const Command cases[] = {
      with([](Command& c) { c.program = "sh\0x"s; }),
      with([](Command& c) { c.args.push_back("abc\0def"s); }),
      with([](Command& c) { c.env.emplace_back("TOVREL_PROCESS_TEST_SET", "a\0b"s); }),
      with([](Command& c) { c.env.emplace_back("TOVREL_PROCESS\0X"s, "1"); }),
      with([](Command& c) { c.env.emplace_back("TOVREL_PROCESS\0X"s, std::nullopt); }),
      with([&](Command& c) { c.cwd = dir.string() + "\0/sub"s; }),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto out = run_process(cases[i]);
    ASSERT_FALSE(out) << i;
    EXPECT_EQ(out.error(), std::errc::invalid_argument) << i;
    EXPECT_FALSE(std::filesystem::exists(marker)) << i;
  }
  std::filesystem::remove_all(dir);
}

TEST(ErrorChain, LayersAndFullText) {
  // Each context() goes on the outside, so the message added last comes first in the text.
  ErrorChain chain = ErrorChain("inner").context("middle").context("outer");
  EXPECT_EQ(chain.message(), "outer");
  EXPECT_EQ(chain.full_text(), "outer: middle: inner");
  EXPECT_FALSE(chain.first_io_error());
  // Only the first I/O layer from the outside counts.
  ErrorChain deep =
      ErrorChain::io(std::make_error_code(std::errc::no_such_file_or_directory)).context("x");
  deep = ErrorChain::io(std::make_error_code(std::errc::permission_denied), deep.full_text())
             .context("top");
  EXPECT_FALSE(deep.first_io_is_not_found());
  EXPECT_EQ(*deep.first_io_error(), std::errc::permission_denied);
}

}  // namespace
}  // namespace tovrel::exec

namespace tovrel::exec {
namespace {

TEST(RunProcess, OutputCallbackReceivesEveryByte) {
  // 200000 bytes are more than a pipe usually holds, so the output arrives in pieces and the
  // callback has to add up their sizes.
  Command cmd{"sh", {"-c", "head -c 200000 /dev/zero; printf e >&2"}, std::nullopt, {}, {}};
  std::size_t out = 0, err = 0;
  cmd.on_output = [&](bool is_stderr, std::string_view chunk) {
    (is_stderr ? err : out) += chunk.size();
  };
  auto result = run_process(cmd);
  ASSERT_TRUE(result);
  EXPECT_EQ(out, 200000u);
  EXPECT_EQ(err, 1u);
  // With a callback set, the output goes there and is not collected in the result as well.
  EXPECT_TRUE(result->stdout_bytes.empty());
}

}  // namespace
}  // namespace tovrel::exec
