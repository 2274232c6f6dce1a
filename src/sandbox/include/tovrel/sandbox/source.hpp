#pragma once
// Environment source references: a Gymnasium id ("gym://CartPole-v1" or the
// bare id) or a hub repository ("hf://org/repo[@revision][:suite[/task]]"),
// and the resolved form in which a hub revision is pinned to a commit.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"
#include "tovrel/sandbox/error.hpp"

namespace tovrel::sandbox {

struct GymSource {
  std::string env_id;
  bool operator==(const GymSource&) const = default;
};

struct HuggingFaceSource {
  std::string repo;  ///< "owner/name" exactly as written
  std::optional<std::string> revision;
  std::optional<std::string> suite;
  std::optional<std::string> task;  ///< only together with a suite
  bool operator==(const HuggingFaceSource&) const = default;
};

struct ResolvedHuggingFaceSource {
  std::string repo;
  std::string resolved_revision;  ///< the commit
  std::optional<std::string> suite;
  std::optional<std::string> task;
  bool operator==(const ResolvedHuggingFaceSource&) const = default;
};

class EnvironmentSourceRef {
 public:
  using Value = std::variant<GymSource, HuggingFaceSource>;
  explicit EnvironmentSourceRef(Value value) : value_(std::move(value)) {}

  /// Parses a source text; failures are InvalidSource errors.
  static tl::expected<EnvironmentSourceRef, Error> parse(std::string_view text);

  const Value& value() const noexcept { return value_; }
  const GymSource* gym() const { return std::get_if<GymSource>(&value_); }
  const HuggingFaceSource* hugging_face() const { return std::get_if<HuggingFaceSource>(&value_); }
  /// "gym://{id}" or "hf://{repo}[@{revision}][:{suite}[/{task}]]".
  std::string to_string() const;
  bool operator==(const EnvironmentSourceRef&) const = default;

 private:
  Value value_;
};

class ResolvedEnvironmentSourceRef {
 public:
  using Value = std::variant<GymSource, ResolvedHuggingFaceSource>;
  explicit ResolvedEnvironmentSourceRef(Value value) : value_(std::move(value)) {}

  const Value& value() const noexcept { return value_; }
  const GymSource* gym() const { return std::get_if<GymSource>(&value_); }
  const ResolvedHuggingFaceSource* hugging_face() const {
    return std::get_if<ResolvedHuggingFaceSource>(&value_);
  }
  /// "gym://{id}" or "hf://{repo}@{commit}[:{suite}[/{task}]]".
  std::string to_string() const;
  /// {"kind":"gym","env_id":..} or
  /// {"kind":"hf","repo":..,"resolved_revision":..,"suite":..,"task":..}.
  nlohmann::ordered_json to_json() const;
  /// The name part of image tags and container names.
  std::string slug() const;
  bool operator==(const ResolvedEnvironmentSourceRef&) const = default;

 private:
  Value value_;
};

/// Lower-case ASCII letters and digits kept, every run of anything else one "-",
/// no "-" at either end; "env" when nothing is left.
std::string sanitize_slug(std::string_view text);

/// The trimmed text, or "{name} must not be empty" / "... must not contain whitespace" /
/// "... must not start with '-'".
tl::expected<std::string, exec::ErrorChain> validate_ref_part(std::string_view name,
                                                              std::string_view text);

/// validate_ref_part, then the hub's rules for an owner or repository name.
tl::expected<void, exec::ErrorChain> validate_hf_repo_part(std::string_view name,
                                                           std::string_view text);

}  // namespace tovrel::sandbox
