/*
 * Converts sandbox sources between their text form and typed references, and derives the JSON and
 * slug forms of resolved ones. Parsing picks the kind by prefix and, for hub sources, cuts the
 * text from the right into selector, revision and repository, validating the pieces before storing
 * them. Errors inside travel as ErrorChain and become an invalid-source Error only at the public
 * parse call.
 */
#include "tovrel/sandbox/source.hpp"

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/sandbox/text.hpp"

namespace tovrel::sandbox {
namespace {

using exec::ErrorChain;

constexpr std::string_view kGymPrefix = "gym://";
constexpr std::string_view kHfPrefix = "hf://";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

tl::expected<HuggingFaceSource, ErrorChain> parse_hub(std::string_view rest) {
  std::string_view text = trim(rest);
  if (text.empty()) return tl::unexpected(ErrorChain("hugging face source must include org/repo"));

  HuggingFaceSource out;
  std::string_view body = text;
  auto colon = text.rfind(':');
  // A colon at the very start or end does not open a selector and stays in the body. For
  // "org/repo:" it becomes part of the repo name, where the character check refuses it.
  if (colon != std::string_view::npos && colon != 0 && colon + 1 != text.size()) {
    std::string_view selector = text.substr(colon + 1);
    body = text.substr(0, colon);
    std::string_view suite = selector;
    std::optional<std::string_view> task;
    if (auto slash = selector.find('/'); slash != std::string_view::npos) {
      // At most one slash, with text on both sides: "a/b/c", "/task" and "suite/" are refused.
      if (selector.find('/', slash + 1) != std::string_view::npos || slash == 0 ||
          slash + 1 == selector.size()) {
        return tl::unexpected(
            ErrorChain("hugging face selector must look like :suite or :suite/task"));
      }
      suite = selector.substr(0, slash);
      task = selector.substr(slash + 1);
    }
    out.suite = TOVREL_TRY(validate_ref_part("suite", suite));
    if (task) out.task = TOVREL_TRY(validate_ref_part("task", *task));
  }

  // Only the part before the selector is searched, so the '@' in "org/repo:s@1" belongs to the
  // suite name.
  if (auto at = body.rfind('@'); at != std::string_view::npos) {
    if (at == 0 || at + 1 == body.size()) {
      return tl::unexpected(ErrorChain("hugging face revision must look like @revision"));
    }
    out.revision = TOVREL_TRY(validate_ref_part("revision", body.substr(at + 1)));
    body = body.substr(0, at);
  }

  // Exactly one slash may remain. Slashes in a revision are already cut off by now, so
  // "org/repo@feature/x" is accepted while "org/repo/x" is not.
  auto slash = body.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == body.size() ||
      body.find('/', slash + 1) != std::string_view::npos) {
    return tl::unexpected(
        ErrorChain("hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"));
  }
  TOVREL_TRY(validate_hf_repo_part("owner", body.substr(0, slash)));
  TOVREL_TRY(validate_hf_repo_part("repo", body.substr(slash + 1)));
  out.repo = std::string(body);
  return out;
}

tl::expected<EnvironmentSourceRef, ErrorChain> parse_source(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty()) return tl::unexpected(ErrorChain("sandbox source must not be empty"));
  if (text.starts_with(kGymPrefix)) {
    std::string_view id = trim(text.substr(kGymPrefix.size()));
    if (id.empty()) return tl::unexpected(ErrorChain("gym source must include an environment id"));
    return EnvironmentSourceRef(GymSource{std::string(id)});
  }
  if (text.starts_with(kHfPrefix))
    return EnvironmentSourceRef(TOVREL_TRY(parse_hub(text.substr(kHfPrefix.size()))));
  if (text.find("://") != std::string_view::npos) {
    return tl::unexpected(ErrorChain(fmt::format("unsupported sandbox source '{}'", text)));
  }
  return EnvironmentSourceRef(GymSource{std::string(text)});
}

// A task makes sense only after a suite, and parse_hub never sets one without the other being
// there. Alone it would be written as "/task" straight after the repository or revision.
void append_selector(std::string& out, const std::optional<std::string>& suite,
                     const std::optional<std::string>& task) {
  if (suite) out += ":" + *suite;
  if (task) out += "/" + *task;
}

// An absent value becomes null, so the key is present in the JSON either way.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

tl::expected<EnvironmentSourceRef, Error> EnvironmentSourceRef::parse(std::string_view text) {
  auto parsed = parse_source(text);
  if (!parsed) return tl::unexpected(Error::invalid_source(std::move(parsed.error())));
  return std::move(*parsed);
}

std::string EnvironmentSourceRef::to_string() const {
  if (const auto* g = gym()) return fmt::format("gym://{}", g->env_id);
  const auto& hf = std::get<HuggingFaceSource>(value_);
  std::string out = fmt::format("hf://{}", hf.repo);
  if (hf.revision) out += "@" + *hf.revision;
  append_selector(out, hf.suite, hf.task);
  return out;
}

// Uses the same syntax as the requested form, but the part after '@' is the resolved revision and
// is present for every hub source.
std::string ResolvedEnvironmentSourceRef::to_string() const {
  if (const auto* g = gym()) return fmt::format("gym://{}", g->env_id);
  const auto& hf = std::get<ResolvedHuggingFaceSource>(value_);
  std::string out = fmt::format("hf://{}@{}", hf.repo, hf.resolved_revision);
  append_selector(out, hf.suite, hf.task);
  return out;
}

// ordered_json keeps keys in insertion order, so reordering these assignments changes the
// serialized text.
nlohmann::ordered_json ResolvedEnvironmentSourceRef::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* g = gym()) {
    out["kind"] = "gym";
    out["env_id"] = g->env_id;
    return out;
  }
  const auto& hf = std::get<ResolvedHuggingFaceSource>(value_);
  out["kind"] = "hf";
  out["repo"] = hf.repo;
  out["resolved_revision"] = hf.resolved_revision;
  out["suite"] = optional_json(hf.suite);
  out["task"] = optional_json(hf.task);
  return out;
}

// The revision is left out, so two commits of one repository share a slug. Repo "org/Repo" with
// suite "s" gives "org-repo-s".
std::string ResolvedEnvironmentSourceRef::slug() const {
  if (const auto* g = gym()) return sanitize_slug(g->env_id);
  const auto& hf = std::get<ResolvedHuggingFaceSource>(value_);
  std::string text = hf.repo;
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  if (hf.suite) text += "-" + *hf.suite;
  if (hf.task) text += "-" + *hf.task;
  return sanitize_slug(text);
}

// Yields lower-case ASCII letters and digits with single hyphens between them. Each run of other
// characters, hyphens included, becomes one '-', and hyphens at the ends are cut: "My__Env/v1."
// gives "my-env-v1". If nothing else is left, the result is "env".
std::string sanitize_slug(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      in_run = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      in_run = false;
    } else if (!in_run) {
      // Every byte of a non-ASCII character joins the same run.
      out.push_back('-');
      in_run = true;
    }
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "env";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Returns a trimmed copy, so callers must store the result and not their input. The name appears
// only in error messages.
tl::expected<std::string, ErrorChain> validate_ref_part(std::string_view name,
                                                        std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return tl::unexpected(ErrorChain(fmt::format("{} must not be empty", name)));
  if (contains_unicode_whitespace(trimmed)) {
    return tl::unexpected(ErrorChain(fmt::format("{} must not contain whitespace", name)));
  }
  if (trimmed.front() == '-')
    return tl::unexpected(ErrorChain(fmt::format("{} must not start with '-'", name)));
  return std::string(trimmed);
}

tl::expected<void, ErrorChain> validate_hf_repo_part(std::string_view name, std::string_view text) {
  // Only the check is used here, not the trimmed copy. It guarantees that text is not empty, which
  // front() and back() below rely on.
  TOVREL_TRY(validate_ref_part(name, text));
  auto edge = [](char c) { return c == '-' || c == '.'; };
  if (edge(text.front()) || edge(text.back())) {
    return tl::unexpected(
        ErrorChain(fmt::format("hugging face {} must not start or end with '-' or '.'", name)));
  }
  if (text.find("--") != std::string_view::npos || text.find("..") != std::string_view::npos) {
    return tl::unexpected(
        ErrorChain(fmt::format("hugging face {} must not contain '--' or '..'", name)));
  }
  // The text is checked untrimmed, so a space at either end is refused here. The characters
  // allowed need no escaping in a URL, and hub_repo_url inserts the repository name without any.
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.') {
      return tl::unexpected(ErrorChain(fmt::format(
          "hugging face {} may only contain ASCII letters, digits, '-', '_', and '.'", name)));
    }
  }
  return {};
}

}  // namespace tovrel::sandbox
