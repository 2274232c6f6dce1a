/*
 * Waits until the environment server inside a sandbox container accepts a connection and a
 * handshake. wait_for_ready runs each attempt on its own thread and waits a limited time for the
 * result; between attempts it checks the deadline and whether the container still runs. An attempt
 * that overruns is cancelled and set aside, and is joined when the wait returns.
 */
#include "tovrel/sandbox/readiness.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/env/client.hpp"
#include "tovrel/sandbox/docker.hpp"
#include "tovrel/sandbox/text.hpp"

namespace tovrel::sandbox::docker {
namespace {

using exec::ErrorChain;
using Attempt = tl::expected<void, rpc::Error>;

// Attempts that ran out their time: cancelled, and joined before wait_for_ready returns
// (a cancelled connect or handshake ends at once, so the wait ends at its own deadline).
class AbandonedAttempts {
 public:
  // Cancelling at once lets the thread wind down while further attempts run, so little is left to
  // wait for at the final join.
  void add(std::thread thread, exec::CancellationToken token) {
    token.cancel();
    threads_.push_back(std::move(thread));
  }
  // Destroying a std::thread that is still joinable ends the process, so each one is joined here.
  ~AbandonedAttempts() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

// A connection alone does not count as ready; the handshake has to succeed too. The client is
// dropped on return, as only the outcome matters.
tl::expected<void, rpc::Error> readiness_attempt(const std::string& endpoint,
                                                 const exec::CancellationToken* cancel) {
  auto client = TOVREL_TRY(rpc::env::EnvClient::connect_with_token(endpoint, "", cancel));
  TOVREL_TRY(client.handshake(cancel));
  return {};
}

// A refusal means the server is up and said no, so wait_for_ready gives up on it at once. Other
// errors are retried until the deadline.
bool is_handshake_refusal(const rpc::Error& error) {
  const auto* protocol = std::get_if<rpc::ProtocolError>(&error.kind);
  return protocol != nullptr &&
         std::holds_alternative<rpc::ProtocolError::HandshakeFailed>(protocol->kind);
}

// The deadline is tested only after an attempt, so even a timeout of zero makes one attempt, and
// the wait can run past the timeout by the length of the last one.
tl::expected<void, ErrorChain> wait_for_ready(const std::string& endpoint,
                                              const std::string& container_id,
                                              std::chrono::seconds timeout) {
  const auto deadline = exec::Clock::now() + timeout;
  AbandonedAttempts abandoned;
  auto exited = [&]() -> std::optional<ErrorChain> {
    if (auto summary = container_terminated(container_id)) {
      return ErrorChain(fmt::format("sandbox container exited before ready ({})", *summary));
    }
    return std::nullopt;
  };
  while (true) {
    auto [sender, receiver] = exec::OneShot<Attempt>::make();
    exec::CancellationToken token;
    // The endpoint and token are captured by value because an abandoned thread outlives this pass
    // of the loop and its locals.
    auto thread = exec::spawn_thread("tovrel-sandbox-ready",
                                     [sender = std::move(sender), endpoint, token]() mutable {
                                       (void)sender.send(readiness_attempt(endpoint, &token));
                                     });
    if (!thread)
      return tl::unexpected(
          ErrorChain(thread.error().to_string()).context("failed to start a readiness attempt"));
    auto result = receiver.recv_until(exec::deadline_after(kAttemptLimit));
    if (result) {
      // The result has already been sent, so the thread is about to end and this join is short.
      thread->join();
      if (*result) return {};
      // Checked before the attempt's own error, so that a dead container is reported as such and
      // not as a failed connection.
      if (auto gone = exited()) return tl::unexpected(std::move(*gone));
      if (is_handshake_refusal(result->error()) || exec::Clock::now() >= deadline) {
        // The refusal quotes the environment server's own text.
        return tl::unexpected(ErrorChain(shown_output(result->error().to_string())));
      }
    } else {
      abandoned.add(std::move(*thread), token);
      if (exec::Clock::now() >= deadline) {
        return tl::unexpected(ErrorChain(
            fmt::format("sandbox container did not respond within {} seconds", timeout.count())));
      }
      if (auto gone = exited()) return tl::unexpected(std::move(*gone));
    }
    std::this_thread::sleep_for(kAttemptPause);
  }
}

}  // namespace tovrel::sandbox::docker
