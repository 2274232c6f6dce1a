/*
 * Exercises the text and decision helpers around docker containers: reading command output,
 * building run arguments, deciding which leftover containers to remove, preparing images and
 * waiting for a sandbox to answer. Most tests feed fixed strings to a parser and compare the exact
 * result, often from a table of cases; container rows go through the parser first and then into
 * the reaping decision. Where the outside world matters, a stub script on PATH, a PATH without
 * docker or a silent loopback socket takes its place. The wheel test depends on order: the spec is
 * resolved first, and the file is rewritten afterwards.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "tovrel/sandbox/docker.hpp"
#include "tovrel/sandbox/image.hpp"
#include "tovrel/sandbox/readiness.hpp"
#include "tovrel/sandbox/text.hpp"

#include "test_util.hpp"

namespace tovrel::sandbox::docker {
namespace {

// Builds a finished process result without running anything. A process ended by a signal is
// modelled with no exit code and a signal number, as in the SIGKILL case below.
exec::ProcessOutput output(std::string out, std::string err, std::optional<int> code,
                           std::optional<int> signal = {}) {
  return exec::ProcessOutput{std::move(out), std::move(err), exec::ExitStatus{code, signal, false}};
}

TEST(Docker, CommandOutput) {
  // Output of white space alone counts as empty, so the text falls back to the exit status. Once
  // either stream has content, the status is left out, even for a non-zero code.
  EXPECT_EQ(command_output(output(" \n", "", 1)), "exit status: 1");
  EXPECT_EQ(command_output(output("  built\n", "", 0)), "stdout:\nbuilt");
  EXPECT_EQ(command_output(output("", "boom", 1)), "stderr:\nboom");
  EXPECT_EQ(command_output(output("built", "warning: x", 0)),
            "stdout:\nbuilt\nstderr:\nwarning: x");
  EXPECT_EQ(command_output(output("", "", std::nullopt, 9)), "exit status: signal: 9 (SIGKILL)");
}

TEST(Docker, ContainerState) {
  struct Case {
    std::string output;
    std::string summary_or_error;
  };
  // The first line is the status, the second the exit code, and everything after that the error,
  // which may span lines: "OOM\nkilled" stays whole. A blank code is reported as unknown, while a
  // blank status is an error. The two long numbers lie one step outside the signed 32-bit range,
  // so they must be rejected rather than wrapped.
  const Case cases[] = {
      {"running\n0\n\n", "container state: status=running, exit_code=0"},
      {"exited\n137\nOOM\nkilled\n",
       "container state: status=exited, exit_code=137, error=OOM\nkilled"},
      {"exited\n\n", "container state: status=exited, exit_code=unknown"},
      {"dead\r\n-1\r\n", "container state: status=dead, exit_code=-1"},
      {"exited\n+3", "container state: status=exited, exit_code=3"},
      {"\n0\n", "docker inspect did not report container status"},
      {"", "docker inspect did not report container status"},
      {"exited\nx\n",
       "docker inspect reported invalid container exit code: invalid digit found in string"},
      {"exited\n2147483648\n",
       "docker inspect reported invalid container exit code: number too large to fit in target "
       "type"},
      {"exited\n-2147483649\n",
       "docker inspect reported invalid container exit code: number too small to fit in target "
       "type"},
  };
  for (const auto& c : cases) {
    auto state = parse_container_state(c.output);
    // One expected string serves both outcomes: the summary if parsing succeeded, otherwise the
    // full error text.
    EXPECT_EQ(state ? state->summary() : state.error().full_text(), c.summary_or_error) << c.output;
  }
}

TEST(Docker, PublishedPort) {
  EXPECT_EQ(*parse_published_port("0.0.0.0:49153\n[::]:49153\n"), 49153);
  EXPECT_EQ(*parse_published_port("127.0.0.1:+80"), 80);
  // Lines that yield no valid port are passed over instead of ending the search. 70000 does not
  // fit in 16 bits, so the result comes from the third line, 5000.
  EXPECT_EQ(*parse_published_port("garbage\n127.0.0.1:70000\n[::]:5000"), 5000);
  EXPECT_EQ(parse_published_port("127.0.0.1:70000").error().message(),
            "could not parse published port from docker port output: \"127.0.0.1:70000\"");
  EXPECT_EQ(parse_published_port("").error().message(),
            "could not parse published port from docker port output: \"\"");
  // The error quotes the raw output with escapes, so tabs and newlines stay visible in a one-line
  // message.
  EXPECT_EQ(parse_published_port("a\tb\n").error().message(),
            "could not parse published port from docker port output: \"a\\tb\\n\"");
}

TEST(Docker, LogsSection) {
  EXPECT_EQ(logs_section(" \n\n"), "container logs: <empty>");
  // Logs that fit are passed through untouched, including leading spaces and the final newline.
  // White space is dropped only when the logs are blank or have been truncated.
  EXPECT_EQ(logs_section("  a\n"), "container logs:\n  a\n");
  // Exactly 65536 bytes is still within the limit. One more byte in front brings the truncation
  // note and loses that first byte, the "y".
  const std::string exact(65536, 'x');
  EXPECT_EQ(logs_section(exact), "container logs:\n" + exact);
  EXPECT_EQ(logs_section("y" + exact),
            "container logs:\n[truncated to last 65536 bytes]\n" + exact);
  // The cut moves forward to a character boundary, then leading white space goes.
  std::string text = "\xC3\xA9" + std::string(65535, ' ') + "z";
  EXPECT_EQ(logs_section(text), "container logs:\n[truncated to last 65536 bytes]\nz");
}

TEST(Docker, ReapingDecisions) {
  const std::string me_ns = "pid:[1]";
  // Stands for a process with pid 100 on host-a. The liveness check is injected and reports pid
  // 200 alone as alive, so the decisions do not depend on what really runs on the machine.
  ReapContext context{100, me_ns, std::string("host-a"),
                      [](std::uint32_t pid) { return pid == 200; }};
  struct Case {
    std::string row;
    std::optional<bool> reap;  // none: the row is skipped
  };
  // Fields are separated by "|"; a full row holds id, owner pid, pid namespace, status and host. A
  // pid can be judged only where it has meaning: 300 is dead here, so its running container goes,
  // but the same pid in another or unknown namespace is left alone. Without a usable owner pid, as
  // with "-5" or an empty field, the status decides, and "running" matches in either case. A
  // container from another host is kept while running and removed once exited.
  const Case cases[] = {
      {"own|100|pid:[9]|running", false},
      {"abc|||exited", true},
      {"abc|||running", false},
      {"abc|||Running", false},
      {"abc||exited", true},
      {"abc|4242", std::nullopt},
      {"|4242|ns|exited", std::nullopt},
      {"abc|-5|ns|exited", true},
      {"live|200|pid:[1]|running|host-a", false},
      {"dead|300|pid:[1]|running|host-a", true},
      {"dead|+300|pid:[1]|exited", true},
      {"other-ns|300|pid:[2]|exited", false},
      {"no-ns|300||exited", false},
      {"other-host|300|pid:[1]|running|host-b", false},
      {"other-host-exited|300|pid:[1]|exited|host-b", true},
  };
  for (const auto& c : cases) {
    auto rows = parse_owned_containers(c.row);
    // No expected decision means the parser itself must drop the row, for lack of an id or of
    // enough fields.
    if (!c.reap) {
      EXPECT_TRUE(rows.empty()) << c.row;
      continue;
    }
    // Must be fatal, since the next line indexes the first row.
    ASSERT_EQ(rows.size(), 1u) << c.row;
    EXPECT_EQ(should_reap(rows[0], context), *c.reap) << c.row;
  }
  // Without this process's namespace, no container of another process is reaped.
  ReapContext no_ns{100, std::nullopt, std::nullopt, [](std::uint32_t) { return false; }};
  EXPECT_FALSE(should_reap(parse_owned_containers("dead|300|pid:[1]|exited")[0], no_ns));
  // A row without an owner needs no namespace comparison, so an exited one is still reaped.
  EXPECT_TRUE(should_reap(parse_owned_containers("x|||exited")[0], no_ns));
  // Fields past the fifth are ignored and do not become part of the host.
  EXPECT_EQ(parse_owned_containers("a|1|n|exited|h|extra")[0],
            (OwnedContainer{"a", 1u, std::string("n"), "exited", std::string("h")}));
  EXPECT_TRUE(parse_owned_containers("\n \n").empty());
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_alive(1));         // alive whether or not this user may signal it
  EXPECT_FALSE(process_alive(4194305));  // above Linux's pid limit
  // The shell prints its own pid and exits, which gives a pid that was real a moment ago but has
  // no process now. The trailing newline is harmless because std::stoul stops at the first
  // non-digit.
  auto gone = exec::run_process(exec::Command{"sh", {"-c", "echo $$"}, std::nullopt, {}, {}});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(std::stoul(gone->stdout_bytes))));
}

TEST(Docker, RunArguments) {
  auto args = docker_run_args("n", "img", 4242);
  const bool ns = current_pid_namespace_id().has_value();
  const bool host = current_host_id().has_value();
  // The namespace and host id may be unavailable on some machines. Each one that is known adds two
  // arguments, a flag and its value, so the count is 17, 19 or 21.
  EXPECT_EQ(args.size(), 17u + (ns ? 2 : 0) + (host ? 2 : 0));
  EXPECT_EQ(args[9], "tovrel.sandbox.owner-pid=4242");
  // The payload's variable is named only: its value stays out of the process table.
  std::vector<std::string> tail(args.end() - 7, args.end());
  // Host port 0 lets docker choose a free port, bound to loopback, for port 50051 in the
  // container. The image has to come last, because docker takes whatever follows it as the
  // container's command.
  EXPECT_EQ(tail, (std::vector<std::string>{"--env", "TOVREL_BOOTSTRAP_JSON", "--name", "n", "-p",
                                            "127.0.0.1:0:50051", "img"}));
}

TEST(Docker, ContainerIdIsHexDigitsOnly) {
  const std::string full(64, 'a');
  struct Case {
    std::string output;
    std::optional<std::string> id;
  };
  // White space around the id is trimmed, but inside it makes the output invalid. Shortened ids
  // and upper-case digits pass, and 64 digits is the upper bound. Values such as "-f" or "--rm"
  // must fail, since a later docker command given one as an id would read it as an option.
  const Case cases[] = {
      {full + "\n", full},       {"  0123456789abcdefABCDEF\r\n", "0123456789abcdefABCDEF"},
      {"-f\n", std::nullopt},    {"", std::nullopt},
      {" \n", std::nullopt},     {full + "0", std::nullopt},  // longer than docker's ids
      {"abc def", std::nullopt}, {"abc\ndef", std::nullopt},
      {"--rm", std::nullopt},    {"g123", std::nullopt},
      {"../x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = parse_container_id(c.output);
    if (c.id) {
      ASSERT_TRUE(id) << c.output;
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id) << c.output;
      EXPECT_EQ(id.error().full_text(),
                "docker run printed no valid container id (expected hexadecimal digits): " +
                    debug_quote(c.output));
    }
  }
}

// Fills a spec in which the caller chooses just the parts that the payload test varies. The
// requested source is fixed to "x", which differs from the resolved ones, so a payload built from
// the wrong source would show up.
EffectiveSandboxSpec spec_of(ResolvedEnvironmentSourceRef resolved, nlohmann::json kwargs,
                             std::vector<std::string> imports, std::uint64_t num_envs,
                             VectorizationMode mode) {
  return EffectiveSandboxSpec{EnvironmentSourceRef(GymSource{"x"}),
                              std::move(resolved),
                              "python:3.11-slim",
                              std::nullopt,
                              ResolvedTovrelPackage{ResolvedTovrelPackage::Pip{"tovrel"}},
                              {},
                              std::move(imports),
                              std::move(kwargs),
                              num_envs,
                              mode,
                              std::string(64, '0')};
}

TEST(Docker, BootstrapPayload) {
  auto gym = spec_of(ResolvedEnvironmentSourceRef(GymSource{"Example-v0"}),
                     nlohmann::json::object(), {}, 1, VectorizationMode::Sync);
  // The comparison is on the exact text, so key order and the absence of spaces are part of what
  // is checked. The source's own fields sit beside the common ones in "spec" rather than in a
  // nested object.
  EXPECT_EQ(
      *render_bootstrap_json(gym),
      R"({"spec":{"kind":"gym","env_id":"Example-v0","imports":[],"kwargs":{},"num_envs":1,"vectorization_mode":"sync"}})");
  auto hf = spec_of(ResolvedEnvironmentSourceRef(
                        ResolvedHuggingFaceSource{"o/r", "c", std::string("s"), std::nullopt}),
                    nlohmann::json::parse(R"({"b": 2, "a": {"d": 1, "c": 0.5}, "t": true})"),
                    {"my_envs", "q\"x"}, 4, VectorizationMode::Async);
  // The kwargs come out with sorted keys at both levels: b, a, t becomes a, b, t, and d, c becomes
  // c, d. A missing task is written as null instead of being left out, and the repository name
  // does not appear; the payload points to the "source" directory.
  EXPECT_EQ(
      *render_bootstrap_json(hf),
      R"({"spec":{"kind":"hf","source_subdir":"source","suite":"s","task":null,"imports":["my_envs","q\"x"],)"
      R"("kwargs":{"a":{"c":0.5,"d":1},"b":2,"t":true},"num_envs":4,"vectorization_mode":"async"}})");
}

TEST(Image, QuotingBuilderAndMemory) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds the quote
  // within double quotes and opens again.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  // The limit becomes part of the builder's name, in lower case and with the dot turned into a
  // dash, so different limits lead to different builders.
  EXPECT_EQ(builder_name("1.5G"), "tovrel-build-1-5g");
  EXPECT_EQ(builder_name("20G"), "tovrel-build-20g");

  // Returns a function rather than a number, because the memory limit takes its source of total
  // memory as a callable. Here it yields n GiB in bytes in place of the real machine's total.
  auto gib = [](std::uint64_t n) { return [n] { return n * 1024ull * 1024 * 1024; }; };
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // "" for no limit
  };
  // No value and the words for "off" in mixed case both mean no limit. Accepted sizes are handed
  // on exactly as written, without changing case or unit.
  const Case cases[] = {
      {std::nullopt, ""}, {"off", ""},      {"Unbounded", ""},
      {"NONE", ""},       {"20G", "20G"},   {"20GB", "20GB"},
      {"512m", "512m"},   {"1.5g", "1.5g"}, {"17179869184", "17179869184"},
      {"1e3k", "1e3k"},
  };
  for (const auto& c : cases) {
    auto limit = build_memory_limit(c.value, gib(16));
    ASSERT_TRUE(limit) << c.value.value_or("none");
    EXPECT_EQ(limit->value_or(""), c.expected) << c.value.value_or("none");
  }
  // The results fit total memory less 8 GiB, with a floor of 4 GiB: 32 gives 24 GiB (25769803776
  // bytes), 12 gives 4, and 4 stays at 4 instead of going negative.
  EXPECT_EQ(**build_memory_limit(std::string("AUTO"), gib(32)), "25769803776");
  EXPECT_EQ(**build_memory_limit(std::string("auto"), gib(12)), "4294967296");
  EXPECT_EQ(**build_memory_limit(std::string("auto"), gib(4)), "4294967296");
  // Number parsers commonly accept "nan", so it is tried both bare and with a unit. Zero, negative
  // sizes, a missing number and a space before the unit must fail too.
  for (const char* bad : {"0g", "-1g", "g", "20x", "20 g", "twenty", "nan", "nang"}) {
    auto limit = build_memory_limit(std::string(bad), gib(16));
    ASSERT_FALSE(limit) << bad;
    EXPECT_EQ(limit.error().message(),
              std::string(
                  "build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got \"") +
                  bad + "\"");
  }
  EXPECT_GT(host_total_memory(), 0u);
}

// The tag carries the hash of the wheel as it was selected; the image holds the copy made
// later for the build. A wheel rebuilt in between had been built into an image under the old
// wheel's tag, which every later start with the old wheel then reused.
TEST(Image, AWheelChangedAfterItWasSelectedIsNotBuilt) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path built = dir.path() / "built-wheel";
  // docker knows no image; a build keeps the wheel it was given.
  testing::write_file(bin / "docker",
                      "#!/bin/sh\n"
                      "case \"$1\" in\n"
                      "  build) cat packages/*.whl > \"" +
                          built.string() +
                          "\"; exit 1 ;;\n"
                          "  *) exit 1 ;;\n"
                          "esac\n");
  // The stub has to be executable, or the PATH lookup would not run it.
  fs::permissions(bin / "docker", fs::perms::owner_all);
  // The stub's directory comes first so that it is found before a real docker; the system
  // directories remain for sh and cat.
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  testing::ScopedEnv package_var(std::string(kPackageVar), std::nullopt);
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());

  const fs::path wheel = dir.path() / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl";
  testing::write_file(wheel, "selected");
  SandboxOptions options;
  options.tovrel_package = wheel.string();
  // Resolving happens while the file still reads "selected", which fixes the hash that later
  // contents are compared with.
  auto spec = EffectiveSandboxSpec::resolve(*EnvironmentSourceRef::parse("x"), options);
  ASSERT_TRUE(spec) << spec.error().to_string();

  testing::write_file(wheel, "rebuilt meanwhile");
  auto image = ensure_image(*spec);
  ASSERT_FALSE(image);
  // The message names the canonical path, so the expectation must resolve symbolic links too, for
  // example when the temporary directory is reached through one.
  EXPECT_EQ(image.error().full_text(),
            "Tovrel wheel " + fs::canonical(wheel).string() + " changed since it was selected");
  // The stub writes this file whenever a build runs, so its absence shows that the change was
  // caught before docker build started.
  EXPECT_FALSE(fs::exists(built));

  // Unchanged, it reaches the build.
  testing::write_file(wheel, "selected");
  image = ensure_image(*spec);
  ASSERT_FALSE(image);
  // This failure is expected: the stub exits with 1 and prints nothing. That the build was reached
  // is shown by this message and by the copied wheel read below.
  EXPECT_EQ(image.error().full_text(), "docker build failed:\nexit status: 1");
  std::ifstream in(built, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "selected");
}

TEST(Readiness, NothingListeningIsATransportError) {
  // A port that was just free: the attempt fails to connect; it is not a refused handshake.
  testing::ScopedEnv path("PATH", "/nonexistent");  // no docker: the container state is unknown
  auto attempt = readiness_attempt("tcp://127.0.0.1:1");
  ASSERT_FALSE(attempt);
  // The two kinds of failure must stay distinguishable: a failed connection is not a refusal,
  // while an explicit handshake error is.
  EXPECT_FALSE(is_handshake_refusal(attempt.error()));
  EXPECT_EQ(attempt.error().to_string(), "transport error: failed to connect: transport error");
  EXPECT_TRUE(is_handshake_refusal(rpc::Error::handshake_failed("x")));

  auto waited = wait_for_ready("tcp://127.0.0.1:1", "cid", std::chrono::seconds(1));
  ASSERT_FALSE(waited);
  // A prefix test: rfind starting at position 0 can match only at the start. What follows the
  // transport error is left open.
  EXPECT_EQ(waited.error().message().rfind("transport error: failed to connect", 0), 0u)
      << waited.error().message();
}

TEST(Readiness, AnEndpointThatNeverAnswersEndsAtTheFirstTimedOutAttemptPastTheDeadline) {
  testing::ScopedEnv path("PATH", "/nonexistent");  // no docker: the container state is unknown
  // Connections are accepted (by the kernel's backlog) and never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the address is still zero, so the kernel picks a free one; getsockname below reads
  // it back for the endpoint.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept, so the backlog must have room for the connections of repeated
  // attempts.
  ASSERT_EQ(::listen(fd, 64), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const auto start = std::chrono::steady_clock::now();
  auto waited = wait_for_ready(endpoint, "cid", std::chrono::seconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(waited);
  // Attempts that time out give this general message, unlike the refused connection above, whose
  // transport error is passed on.
  EXPECT_EQ(waited.error().message(), "sandbox container did not respond within 1 seconds");
  // One attempt of 2 s runs past the deadline; the abandoned attempt does not hold the wait
  // for the client's own connect limit (10 s) beyond it.
  EXPECT_LT(elapsed, std::chrono::seconds(6));
}

}  // namespace
}  // namespace tovrel::sandbox::docker
