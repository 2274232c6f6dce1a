/*
 * Checks values against a space specification and sorts mismatches by policy into those that fail
 * the call and those that are only reported. enforce_all appends the reportable ones to the
 * caller's list, and inject_conformance_warnings later moves that list into the infos of a step or
 * reset result. What was already reported is remembered in the Conformance object under a mutex,
 * so repeated findings do not fill every reply.
 */
#include "tovrel/core/env/conformance.hpp"

#include <fmt/format.h>

namespace tovrel::service {

Conformance Conformance::from_env() { return Conformance(spaces::validation_policy_from_env()); }

tl::expected<void, rpc::EnvError> Conformance::enforce_all(
    const spaces::SpaceSpec& spec, std::span<const spaces::SpaceValue> values,
    std::string_view subject, std::vector<ConformanceWarning>& warnings) const {
  // The first rejected value ends the loop: later values go unchecked, while warnings gathered
  // before it stay in the caller's list.
  for (const auto& value : values) {
    auto verdict = spaces::check(policy_, spec, value);
    switch (verdict.kind) {
      case spaces::PolicyVerdict::Kind::Pass:
        break;
      case spaces::PolicyVerdict::Kind::Warning: {
        bool fresh = false;
        {
          std::lock_guard lock(mutex_);
          // Lookup and insertion are one step under the lock, so of two threads with the same
          // finding only one sees it as fresh.
          fresh = reported_.emplace(std::string(subject), verdict.error.path).second;
        }
        if (fresh)
          warnings.push_back(ConformanceWarning{std::string(subject), verdict.error.path,
                                                verdict.error.to_string()});
        break;
      }
      case spaces::PolicyVerdict::Kind::Reject: {
        // The subject decides the blame: a bad "action" is InvalidAction, anything else the
        // environment produced is Internal.
        const bool action = subject == "action";
        return tl::unexpected(
            rpc::EnvError{action ? rpc::EnvErrorCode::InvalidAction : rpc::EnvErrorCode::Internal,
                          verdict.error.to_string(), action, std::nullopt});
      }
    }
  }
  return {};
}

void inject_conformance_warnings(std::optional<spaces::MetaMap>& infos,
                                 std::vector<ConformanceWarning>&& warnings) {
  // Leaving first keeps absent infos absent when there is nothing to report.
  if (warnings.empty()) return;
  if (!infos) infos.emplace();
  spaces::MetaList list;
  list.reserve(warnings.size());
  for (auto& w : warnings) {
    spaces::MetaMap entry;
    entry.emplace("kind", spaces::MetaValue::text(std::move(w.kind)));
    entry.emplace("path", spaces::MetaValue::text(std::move(w.path)));
    entry.emplace("detail", spaces::MetaValue::text(std::move(w.detail)));
    list.push_back(spaces::MetaValue::map(std::move(entry)));
  }
  // Moving the strings out leaves hollow entries behind, so the list is emptied for its owner. The
  // assignment below replaces an existing value under that key and leaves other keys alone.
  warnings.clear();
  (*infos)[std::string(kConformanceWarningKey)] = spaces::MetaValue::list(std::move(list));
}

void inject_conformance_warnings(StepResult& result, std::vector<ConformanceWarning>&& warnings) {
  inject_conformance_warnings(result.infos, std::move(warnings));
}

void inject_conformance_warnings(ResetResult& result, std::vector<ConformanceWarning>&& warnings) {
  inject_conformance_warnings(result.infos, std::move(warnings));
}

tl::expected<void, rpc::EnvError> validate_count(std::size_t got, std::size_t expected,
                                                 std::string_view what) {
  if (got == expected) return {};
  return tl::unexpected(rpc::EnvError{
      rpc::EnvErrorCode::Internal,
      fmt::format("env returned {} {} for {} envs", got, what, expected), false, std::nullopt});
}

}  // namespace tovrel::service
