#pragma once
// Route resolution from Python: PyRouteResolver calls a model's configure_fn
// for every new route and turns its answer into the route's configuration;
// PyCustomTransform and PyEncodings carry the answer's Python transforms
// into the adapter's per-step work.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tovrel/adapters/apply/obs.hpp"
#include "tovrel/adapters/stateful.hpp"
#include "tovrel/core/model/predict_fn.hpp"

#include "model/python_call.hpp"
#include "model/user_error.hpp"

namespace tovrel::python::model {

namespace sm = ::tovrel::service::model;
namespace ad = ::tovrel::adapters;

/// Fills custom inputs by calling the Python transform registered under the
/// input's transform name with the raw observation as a dict.
class PyCustomTransform final : public ad::CustomTransform {
 public:
  PyCustomTransform(std::unordered_map<std::string, HeldRef> transforms,
                    std::shared_ptr<UserExceptions> exceptions)
      // NOLINTNEXTLINE(bugprone-throw-keyword-missing): keeps exceptions, is none
      : transforms_(std::move(transforms)), exceptions_(std::move(exceptions)) {}
  ad::Result<std::optional<ad::Value>> apply(std::string_view key, std::string_view transform,
                                             const ad::ObsMap& obs) const override;

 private:
  std::unordered_map<std::string, HeldRef> transforms_;
  std::shared_ptr<UserExceptions> exceptions_;  ///< null: a served model (logged instead)
};

/// Re-packs observations and actions of custom encodings through Python; an
/// absent callable leaves the value as it is without taking the interpreter
/// lock.
class PyEncodings final : public ad::EncodingTransform {
 public:
  PyEncodings(HeldRef obs_encodings, HeldRef action_encodings,
              std::shared_ptr<UserExceptions> exceptions)
      : obs_(std::move(obs_encodings)),
        action_(std::move(action_encodings)),
        // NOLINTNEXTLINE(bugprone-throw-keyword-missing): keeps exceptions, is none
        exceptions_(std::move(exceptions)) {}
  ad::Result<void> repack_obs(ad::Value& value) override;
  ad::Result<void> repack_action(ad::Value& value) override;

 private:
  HeldRef obs_;
  HeldRef action_;
  std::shared_ptr<UserExceptions> exceptions_;
};

/// Configures every new route with the model's configure_fn: None gives a
/// route without plan; a dict gives the plan ("plan"), custom transforms
/// ("customs") and encodings ("obs_encodings", "action_encodings"). Called by
/// the engine on a blocking-pool thread, without the interpreter lock.
class PyRouteResolver final : public sm::RouteResolver {
 public:
  /// `exceptions` keeps what the user's callables raise for a local run's
  /// caller; null for a served model, whose log shows them instead.
  PyRouteResolver(HeldRef configure_fn, std::shared_ptr<UserExceptions> exceptions)
      // NOLINTNEXTLINE(bugprone-throw-keyword-missing): keeps exceptions, is none
      : configure_fn_(std::move(configure_fn)), exceptions_(std::move(exceptions)) {}
  tl::expected<std::optional<sm::RouteConfig>, service::Error> resolve(
      const std::string& env_id, const spaces::EnvContract& contract) override;

 private:
  HeldRef configure_fn_;
  std::shared_ptr<UserExceptions> exceptions_;
};

}  // namespace tovrel::python::model
