#pragma once
// The shared core of the Python environment clients: one connected remote
// vector environment, what it declared at connect, and the operations that
// run on the shared client runtime while the calling Python thread waits with
// the interpreter lock released, racing signal checks and the call's deadline.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/core/env/env.hpp"
#include "tovrel/core/env/remote.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/log/profile.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/meta.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

#include "client/race.hpp"

namespace tovrel::python::client {

inline constexpr std::string_view kClientTarget = "_tovrel::client";
inline constexpr std::string_view kEnvClientRole = "env_client";
inline constexpr std::string_view kVectorEnvClientRole = "vector_env_client";

/// The handle and the lock that keeps its pool operations (close, shutdown)
/// one at a time. Shared with the pool jobs that run them, so an abandoned
/// operation keeps the handle alive until it ends.
struct RemoteSlot;

/// Lets go of the Join stream of every environment client of the process
/// still open, as a detach does (nothing is sent; the endpoint sees the
/// stream end). Run at interpreter exit before the servers of this process
/// stop, so that their drain does not wait for the sessions of clients the
/// script left open. Calls in flight keep their streams. From then on a
/// daemon thread whose call on one of them fails is parked for good rather
/// than given the error.
void let_go_of_open_clients();

class ClientCore {
 public:
  /// Connects for a role ("env_client" or "vector_env_client"); raises the
  /// Python exception of any failure. Called with the interpreter lock held.
  static std::unique_ptr<ClientCore> connect(std::string_view role, const std::string& address,
                                             std::optional<double> connect_timeout_seconds,
                                             std::optional<double> request_timeout_seconds);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  service::StepResult step_rpc(std::vector<spaces::SpaceValue> actions,
                               const std::optional<Timeout>& deadline);
  service::ResetResult reset_rpc(std::vector<std::int64_t> seeds,
                                 std::optional<spaces::MetaMap> options,
                                 const std::optional<Timeout>& deadline);
  std::optional<spaces::Bytes> render_message(std::uint64_t lane,
                                              const std::optional<Timeout>& deadline);
  void close_rpc();
  bool shutdown_rpc(std::string reason);

  /// The span "tovrel.client" with `op` and `address` when profiling is on
  /// and the span's level is enabled; a disabled span otherwise.
  log::Span span(std::string_view op) const;

  const std::string& address() const noexcept { return address_; }
  const std::string& env_id() const noexcept { return env_id_; }
  const spaces::EnvContract& contract() const noexcept { return contract_; }
  const spaces::SpaceSpec& observation_space() const noexcept { return observation_space_; }
  const spaces::SpaceSpec& action_space() const noexcept { return action_space_; }
  const std::optional<Timeout>& request_timeout() const noexcept { return request_timeout_; }
  std::uint64_t num_envs() const noexcept { return num_envs_; }
  const std::shared_ptr<log::ProfileCollector>& profile() const noexcept { return profile_; }

  /// The deadline of step, reset and render: `timeout_seconds` when given,
  /// else the request timeout.
  std::optional<Timeout> choose_deadline(std::optional<double> timeout_seconds) const;

 private:
  ClientCore() = default;
  // Raises RuntimeError naming "{class}.{method}" in a process forked from the one whose
  // threads serve this client (refuse_in_forked_process).
  void refuse_if_forked(std::string_view method) const;

  std::string_view role_;

  std::shared_ptr<RemoteSlot> slot_;
  std::string address_;
  std::string env_id_;
  spaces::EnvContract contract_;
  spaces::SpaceSpec observation_space_;
  spaces::SpaceSpec action_space_;
  std::optional<Timeout> request_timeout_;
  std::shared_ptr<log::ProfileCollector> profile_;
  std::uint64_t num_envs_ = 0;
};

}  // namespace tovrel::python::client
