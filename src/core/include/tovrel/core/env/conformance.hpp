// Conformance of the values a served environment exchanges: actions before
// they reach the environment, observations before they cross the wire.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/env/env.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/spaces/conform.hpp"

namespace tovrel::service {

/// The info key under which conformance warnings travel.
inline constexpr std::string_view kConformanceWarningKey = "tovrel.conformance.warning";

/// One reported mismatch.
struct ConformanceWarning {
  std::string kind;    // the subject: "action" or "observation"
  std::string path;    // where in the value, rooted at "$"
  std::string detail;  // the space error's display text

  friend bool operator==(const ConformanceWarning&, const ConformanceWarning&) = default;
};

/// The validation policy of one served environment and the mismatches it has
/// already reported: a (subject, path) pair is reported once for the life of
/// the value. Shared by every operation of its adapter.
class Conformance {
 public:
  explicit Conformance(spaces::ValidationPolicy policy) : policy_(policy) {}
  /// The policy from TOVREL_VALIDATION_POLICY, read now.
  static Conformance from_env();

  Conformance(const Conformance&) = delete;
  Conformance& operator=(const Conformance&) = delete;

  spaces::ValidationPolicy policy() const noexcept { return policy_; }

  /// Grades each value in order. A mismatch the policy passes as a warning is
  /// appended to `warnings` unless this (subject, path) was reported before;
  /// the first value the policy rejects ends the check with an error
  /// (InvalidAction for the subject "action", Internal otherwise). Warnings
  /// appended before that stay in `warnings`.
  tl::expected<void, rpc::EnvError> enforce_all(const spaces::SpaceSpec& spec,
                                                std::span<const spaces::SpaceValue> values,
                                                std::string_view subject,
                                                std::vector<ConformanceWarning>& warnings) const;

 private:
  spaces::ValidationPolicy policy_;
  mutable std::mutex mutex_;
  mutable std::set<std::pair<std::string, std::string>, std::less<>> reported_;
};

/// Moves the warnings into the result's infos under kConformanceWarningKey
/// (replacing what the key held), creating the infos when absent. Nothing
/// happens when there is no warning.
void inject_conformance_warnings(StepResult& result, std::vector<ConformanceWarning>&& warnings);
void inject_conformance_warnings(ResetResult& result, std::vector<ConformanceWarning>&& warnings);
void inject_conformance_warnings(std::optional<spaces::MetaMap>& infos,
                                 std::vector<ConformanceWarning>&& warnings);

/// Internal, not recoverable: "env returned {got} {what} for {expected} envs".
tl::expected<void, rpc::EnvError> validate_count(std::size_t got, std::size_t expected,
                                                 std::string_view what);

}  // namespace tovrel::service
