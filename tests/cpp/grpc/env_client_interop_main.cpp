// Drives an environment endpoint with the project's environment client, for
// the Python interop tests (the endpoint there is written with grpcio).
//
//   env_client_interop TARGET [TOKEN]
//
// Runs: connect, handshake, three echo steps, reset, render, concurrent echo
// steps from eight threads, a second client whose Join is refused, close,
// and a remote shutdown from a fresh client. Prints one line per stage and
// "DONE" at the end; exits 1 at the first stage that does not go as expected.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tovrel/grpc/env/client.hpp"
#include "tovrel/proto/pb.hpp"

namespace {

using tovrel::rpc::Error;
using tovrel::rpc::env::EnvClient;

// Goes to stdout with the stage lines, so a reader finds the failure in sequence after the last
// good stage. Being noreturn, it lets callers use the checked value right after the test without
// an else branch.
[[noreturn]] void fail(const std::string& stage, const std::string& why) {
  std::printf("FAIL %s: %s\n", stage.c_str(), why.c_str());
  std::fflush(stdout);
  std::exit(1);
}

tovrel::pb::env::StepRequest step_with(const std::string& payload) {
  tovrel::pb::env::StepRequest s;
  s.mutable_action()->add_leaves(payload);
  return s;
}

// `stage` names the caller's stage, so a failed connect or handshake of a later client is not
// reported as the first client's.
EnvClient connect_ready(const std::string& target, const std::string& token, const char* stage) {
  auto client = EnvClient::connect_with_token(target, token);
  if (!client) fail(stage, client.error().to_string());
  auto hs = client->handshake();
  if (!hs) fail(stage, hs.error().to_string());
  return std::move(*client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: env_client_interop TARGET [TOKEN]\n");
    // 2 marks wrong usage, apart from the 1 of a failed stage.
    return 2;
  }
  const std::string target = argv[1];
  // A missing token argument and an empty one mean the same here.
  const std::string token = argc > 2 ? argv[2] : "";

  auto connected = EnvClient::connect_with_token(target, token);
  if (!connected) fail("connect", connected.error().to_string());
  EnvClient client = std::move(*connected);
  std::printf("connected %s\n", client.address().c_str());

  auto hs = client.handshake();
  if (!hs) fail("handshake", hs.error().to_string());
  std::string caps;
  // Each capability becomes "name=value;", for example "subset_step=true;".
  for (const auto& [k, v] : hs->capabilities) caps += fmt::format("{}={};", k, v);
  // Both lane counts are printed because they may differ: a contract that announces 0 lanes is
  // taken as 1 in num_envs.
  std::printf("handshake edition=%s num_envs=%u contract_num_envs=%u id=%s offered=%s caps=%s\n",
              hs->selected_workflow_edition.c_str(), hs->num_envs, hs->env_contract.num_envs(),
              hs->env_contract.spec().id().c_str(),
              fmt::format("{}", fmt::join(hs->offered.editions, ",")).c_str(), caps.c_str());

  for (int i = 1; i <= 3; ++i) {
    const std::string payload = fmt::format("step-{}", i);
    auto answer = client.step(step_with(payload));
    if (!answer) fail("step", answer.error().to_string());
    // The endpoint must echo the payload; a different one means that answers and requests were
    // matched wrongly.
    if (answer->observation().leaves(0) != payload) fail("step", "answer for another request");
  }
  auto timing = client.last_timing();
  // The endpoint's total may be absent from an answer and is then printed as "none" rather than as
  // zero.
  std::printf("steps ok total_ns=%s decode_ns=%llu\n",
              timing.endpoint_total_ns ? std::to_string(*timing.endpoint_total_ns).c_str() : "none",
              static_cast<unsigned long long>(timing.phases.decode_ns));

  if (auto r = client.reset(tovrel::pb::env::ResetRequest()); !r)
    fail("reset", r.error().to_string());
  if (auto r = client.render(tovrel::pb::env::RenderRequest()); !r)
    fail("render", r.error().to_string());
  std::printf("reset and render ok\n");

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads with five steps each send 40 requests over one client. Each payload is unique,
  // such as "thread-3-4", so a swapped answer cannot pass unnoticed.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string payload = fmt::format("thread-{}-{}", t, i);
        auto answer = client.step(step_with(payload));
        // Counted rather than reported through fail(), which would exit the process while the
        // other threads are still using the client.
        if (!answer || answer->observation().leaves(0) != payload) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (wrong.load() != 0) fail("concurrent", fmt::format("{} wrong answers", wrong.load()));
  std::printf("concurrent ok\n");

  {
    // The first client still holds its session, so this one may handshake but not join. The scope
    // ends it before the first client closes.
    EnvClient second = connect_ready(target, token, "second");
    auto opened = second.ensure_join_stream();
    // An opened stream is the failure here; the error is the expected outcome.
    if (opened) fail("second", "a second session was admitted");
    std::printf("second refused: %s\n", opened.error().to_string().c_str());
  }

  auto closed = client.close();
  if (!closed) fail("close", closed.error().to_string());
  std::printf("closed final_episodes=%d\n", closed->final_episodes_size());

  // A closed client refuses further calls, so the shutdown needs a new one. It opens no Join
  // stream, only the handshake and the shutdown RPC.
  EnvClient last = connect_ready(target, token, "shutdown");
  auto accepted = last.shutdown("interop done");
  if (!accepted) fail("shutdown", accepted.error().to_string());
  // A refused shutdown is not a failed stage: the line says "false" and the run still ends with
  // DONE, which leaves the verdict to whoever reads the output.
  std::printf("shutdown accepted=%s\n", *accepted ? "true" : "false");
  std::printf("DONE\n");
  std::fflush(stdout);
  return 0;
}
