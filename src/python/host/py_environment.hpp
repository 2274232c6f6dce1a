#pragma once
// A Python environment object (Gymnasium API) seen by the core: the wrapper
// PyEnvironment reads it once into a contract, and its two kinds present it
// as one lane (`service::Env`) or as a vector of lanes (`service::VectorEnv`).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/env/env.hpp"
#include "tovrel/log/profile.hpp"
#include "tovrel/proto/phases.hpp"
#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/errors.hpp"

#include "host/py_ref.hpp"
#include "spaces/common.hpp"

namespace tovrel::python::host {

inline constexpr std::string_view kEnvLogTarget = "_tovrel::server::py_environment";
inline constexpr std::string_view kConformanceKey = "tovrel.conformance.warning";

// One reported conformance problem.
struct ConformanceWarning {
  std::string kind;    // "action" or "observation"
  std::string path;    // "$" at the root
  std::string detail;  // "{path}: {message}"
};
using WarnedSet = std::set<std::pair<std::string, std::string>>;

// TOVREL_VALIDATION_POLICY, read now.
spaces::ValidationPolicy validation_policy_from_env();

// Checks one value under the policy: a mismatch not reported before (by kind
// and path) is added to `warnings`; a refusal is an invalid value for the
// kind "action" (the wire's recoverable InvalidAction), a Runtime error
// otherwise, with the text "{path}: {message}".
tl::expected<void, spaces::EnvRuntimeError> enforce(spaces::ValidationPolicy policy,
                                                    WarnedSet& warned,
                                                    const spaces::SpaceSpec& spec,
                                                    const spaces::SpaceValue& value,
                                                    std::string_view kind,
                                                    std::vector<ConformanceWarning>& warnings);

// Puts the warnings under "tovrel.conformance.warning" (replacing what was
// there); with none the info is left exactly as it was.
void inject_conformance_warnings(std::optional<spaces::MetaMap>& info,
                                 std::vector<ConformanceWarning> warnings);

// "{qualified type name}: {str(exc)}" (or ": <exception str() failed>").
std::string describe_py_exception(const py::error_already_set& error);

// Whether this thread is inside a call of the environment of the server
// numbered `server` (`PyServerEnv::server`): its reset, step, render or close.
// Such a call holds that server's serving run up, which therefore cannot end
// before the call returns.
bool in_environment_call_of(std::uint64_t server) noexcept;

class PyEnvironment {
 public:
  // Reads the object (lock held). Raises the Python exception of a failed
  // construction.
  PyEnvironment(py::handle env, bool native_values);
  PyEnvironment(const PyEnvironment&) = delete;
  PyEnvironment& operator=(const PyEnvironment&) = delete;
  // Writes the profiling summary (once per collector), then lets go of the
  // Python object.
  ~PyEnvironment();

  const spaces::EnvContract& contract() const noexcept { return contract_; }
  const spaces::SpaceSpec& observation_space() const noexcept { return observation_space_; }
  const spaces::SpaceSpec& action_space() const noexcept { return action_space_; }
  std::uint64_t num_envs() const noexcept { return num_envs_; }
  bool vectorized() const noexcept { return vectorized_; }
  const std::shared_ptr<log::ProfileCollector>& profiler() const noexcept { return profiler_; }
  PyObject* object() const noexcept { return env_.get(); }
  // The lane this environment plays on a lane endpoint, named in the report
  // of a call still running when the process exits.
  void set_lane(std::uint64_t lane) noexcept { lane_ = lane; }
  // The server this environment is served by (`PyServerEnv::server`).
  void set_server(std::uint64_t server) noexcept { server_ = server; }
  // Lists the Python object in `held` (lock held) for as long as this holds it.
  void list_in(std::shared_ptr<HeldObjects> held) {
    held->add(env_.get());
    held_ = std::move(held);
  }

  // The timings of the last successful reset, step or render, handed over
  // and reset to the empty value.
  proto::EndpointPhases take_last_phases() noexcept {
    return std::exchange(last_phases_, proto::EndpointPhases{});
  }

  // The environment's operations. A failure is the environment's error: a
  // refused action or render request an invalid value, anything else
  // (a Python exception, a refused observation) a Runtime error.
  tl::expected<spaces::ResetResult, spaces::EnvRuntimeError> reset_single(
      std::optional<std::int64_t> seed, const spaces::MetaMap* options);
  tl::expected<service::ResetResult, spaces::EnvRuntimeError> reset_vector(
      service::ResetRequest request);
  tl::expected<spaces::StepResult, spaces::EnvRuntimeError> step_single(
      std::optional<spaces::SpaceValue> action);
  tl::expected<service::StepResult, spaces::EnvRuntimeError> step_vector(
      service::StepRequest request);
  tl::expected<spaces::RenderResult, spaces::EnvRuntimeError> render_single(
      const service::RenderRequest& request);
  tl::expected<spaces::RenderResult, spaces::EnvRuntimeError> render_vector(
      const service::RenderRequest& request);
  tl::expected<void, spaces::EnvRuntimeError> close_single();
  tl::expected<void, spaces::EnvRuntimeError> close_vector();

 private:
  tl::expected<std::optional<std::vector<std::uint8_t>>, spaces::EnvRuntimeError> render_python();
  tl::expected<void, spaces::EnvRuntimeError> close_python();

  PyRef env_;
  spaces::EnvContract contract_;
  spaces::SpaceSpec observation_space_;
  spaces::SpaceSpec action_space_;
  std::uint64_t num_envs_ = 1;
  bool vectorized_ = false;
  bool native_values_ = false;
  spaces::ValidationPolicy validation_policy_ = spaces::ValidationPolicy::Warn;
  WarnedSet warned_;
  std::shared_ptr<log::ProfileCollector> profiler_;
  proto::EndpointPhases last_phases_;
  std::optional<std::uint64_t> lane_;
  std::uint64_t server_ = 0;
  std::shared_ptr<HeldObjects> held_;
};

// One Python environment playing one lane.
class PySingleEnv final : public service::Env {
 public:
  // `lane`: this environment's lane on its endpoint (0 for one environment).
  PySingleEnv(std::unique_ptr<PyEnvironment> inner, std::uint64_t lane)
      : inner_(std::move(inner)), lane_(lane) {
    inner_->set_lane(lane);
  }

  tl::expected<spaces::StepResult, spaces::EnvRuntimeError> step(spaces::SpaceValue action,
                                                                 std::int64_t timeout_ms) override;
  tl::expected<spaces::CloseResult, spaces::EnvRuntimeError> close(bool flag) override;
  tl::expected<spaces::ResetResult, spaces::EnvRuntimeError> reset(
      std::optional<std::int64_t> seed, service::ResetOptions options,
      std::int64_t timeout_ms) override;
  tl::expected<spaces::RenderResult, spaces::EnvRuntimeError> render(
      service::RenderRequest request) override;

  const spaces::EnvContract& contract() const override { return inner_->contract(); }
  const spaces::SpaceSpec& observation_space() const override {
    return inner_->observation_space();
  }
  const spaces::SpaceSpec& action_space() const override { return inner_->action_space(); }
  proto::EndpointPhases take_phases() override { return inner_->take_last_phases(); }

  PyEnvironment& inner() noexcept { return *inner_; }
  std::uint64_t lane() const noexcept { return lane_; }

 private:
  std::unique_ptr<PyEnvironment> inner_;
  std::uint64_t lane_ = 0;
};

// One natively vectorised Python environment.
class PyVectorEnv final : public service::VectorEnv {
 public:
  explicit PyVectorEnv(std::unique_ptr<PyEnvironment> inner) : inner_(std::move(inner)) {}

  tl::expected<service::StepResult, spaces::EnvRuntimeError> step(
      service::StepRequest request) override;
  tl::expected<service::CloseResult, spaces::EnvRuntimeError> close() override;
  tl::expected<service::ResetResult, spaces::EnvRuntimeError> reset(
      service::ResetRequest request) override;
  tl::expected<spaces::RenderResult, spaces::EnvRuntimeError> render(
      service::RenderRequest request) override;

  const spaces::EnvContract& contract() const override { return inner_->contract(); }
  const spaces::SpaceSpec& observation_space() const override {
    return inner_->observation_space();
  }
  const spaces::SpaceSpec& action_space() const override { return inner_->action_space(); }
  std::uint32_t num_envs() const override { return static_cast<std::uint32_t>(inner_->num_envs()); }
  // One seed goes to the environment as an int, which Gymnasium spreads.
  bool spreads_one_seed() const override { return true; }
  proto::EndpointPhases take_phases() override { return inner_->take_last_phases(); }

  PyEnvironment& inner() noexcept { return *inner_; }

 private:
  std::unique_ptr<PyEnvironment> inner_;
};

// The environment of one server: lanes of single environments, or one
// vector environment.
struct PyServerEnv {
  using Lanes = std::vector<std::unique_ptr<PySingleEnv>>;
  std::variant<Lanes, std::unique_ptr<PyVectorEnv>> kind;
  // A number of this server's own (from 1), which its environments' calls
  // carry on their thread (`in_environment_call_of`).
  std::uint64_t server = 0;
  // The environment objects, as the collector sees them through the server.
  std::shared_ptr<HeldObjects> held;

  // The contract the server announces (lane 0's, or the vector's) with the
  // served lane count.
  spaces::EnvContract served_contract() const;
  // For a server that never served: closes lane after lane (stopping at the
  // first failure), or the vector environment once.
  tl::expected<void, spaces::EnvRuntimeError> close();
};

// The lanes of PyEnvServer (at least one scalar environment, all with equal
// contracts) and the vector environment of PyVectorEnvServer. Lock held;
// failures raise.
PyServerEnv build_lane_server_env(const std::vector<py::object>& envs, bool native_values);
PyServerEnv build_vector_server_env(py::handle env, bool native_values);

}  // namespace tovrel::python::host
