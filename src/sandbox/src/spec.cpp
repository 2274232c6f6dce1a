/*
 * Turns a sandbox request into one checked spec that names the image to build.
 * EffectiveSandboxSpec::resolve drives it: unset options fall back to environment variables or
 * defaults, text is trimmed and checked, package and source are resolved, and the inputs that
 * define the image go into a JSON document whose SHA-256 becomes the build hash. The first failure
 * ends the work with an Error. Order matters: the package choice needs the final base image, and
 * the source policy must pass before a revision is resolved.
 */
#include "tovrel/sandbox/spec.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/process.hpp"
#include "tovrel/sandbox/hub.hpp"
#include "tovrel/sandbox/text.hpp"

namespace tovrel::sandbox {
namespace {

using exec::ErrorChain;

// The variable's value when set and valid UTF-8.
std::optional<std::string> read_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

tl::expected<void, Error> check_policy(const EnvironmentSourceRef& source,
                                       const SandboxOptions& options) {
  const auto* hf = source.hugging_face();
  if (hf == nullptr) return {};
  if (!options.trust_remote_code) {
    return tl::unexpected(
        Error(Error::Kind::HuggingFacePolicy,
              "hf:// sandbox sources execute remote code from env.py and requirements.txt; pass "
              "trust_remote_code=True only for sources you trust"));
  }
  if (options.allow_unpinned_hf) return {};
  if (!hf->revision) {
    return tl::unexpected(
        Error(Error::Kind::HuggingFacePolicy,
              "hf:// sandbox sources must pin a full 40-character git SHA by default; pass "
              "allow_unpinned_hf=True to opt into branch/tag resolution"));
  }
  if (!is_pinned_revision(*hf->revision)) {
    return tl::unexpected(
        Error(Error::Kind::HuggingFacePolicy,
              "hf:// sandbox revision must be a full 40-character git SHA by default; pass "
              "allow_unpinned_hf=True to opt into branch/tag resolution"));
  }
  return {};
}

// Returns trimmed copies in the given order with duplicates kept; the first bad item fails the
// whole list. `requirements` adds the leading-dash check, which resolve asks for on packages but
// not on imports.
tl::expected<std::vector<std::string>, Error> validate_list(std::string_view name,
                                                            const std::vector<std::string>& items,
                                                            bool requirements) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto checked = validate_nonempty(name, item);
    if (!checked) return tl::unexpected(Error::invalid_option(std::move(checked.error())));
    if (requirements) {
      if (auto plain = refuse_option_like(name, *checked); !plain)
        return tl::unexpected(Error::invalid_option(std::move(plain.error())));
    }
    out.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace

// A value that reaches a tool's command line (docker's FROM, pip) as a word of its own:
// one that begins with "-" would be read there as an option.
tl::expected<void, ErrorChain> refuse_option_like(std::string_view name, std::string_view value) {
  // Looks at the first character alone, so resolve trims its values beforehand; a leading space
  // would hide the dash. An empty value passes.
  if (!value.starts_with('-')) return {};
  return tl::unexpected(
      ErrorChain(fmt::format("{} must not begin with \"-\": {}", name, debug_quote(value))));
}

std::string_view to_string(VectorizationMode mode) {
  for (const auto& entry : kVectorizationModes) {
    if (entry.mode == mode) return entry.name;
  }
  return "sync";
}

tl::expected<VectorizationMode, Error> parse_vectorization_mode(
    std::optional<std::string_view> text) {
  // An absent value means Sync, but a present one must equal a table name after trimming, in the
  // same letter case.
  if (!text) return VectorizationMode::Sync;
  std::string_view value = trim(*text);
  for (const auto& entry : kVectorizationModes) {
    if (entry.name == value) return entry.mode;
  }
  return tl::unexpected(
      Error(Error::Kind::InvalidOption,
            fmt::format("vectorization_mode must be 'sync' or 'async', got '{}'", value)));
}

std::string SandboxOptions::resolved_base_image() const {
  // A blank option selects the default outright and does not fall through to the variable, while a
  // blank variable counts as unset. Other values come back untrimmed; resolve trims them through
  // validate_nonempty.
  if (base_image) return is_blank(*base_image) ? std::string(kDefaultBaseImage) : *base_image;
  if (auto var = read_var(kBaseImageVar); var && !is_blank(*var)) return *var;
  return std::string(kDefaultBaseImage);
}

std::optional<std::string> SandboxOptions::resolved_build_memory() const {
  // The variable is read only when the option is unset, so an option of "  " hides the variable
  // and yields no value.
  std::optional<std::string> value = build_memory ? build_memory : read_var(kBuildMemoryVar);
  if (!value) return std::nullopt;
  std::string trimmed(trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

tl::expected<std::string, ErrorChain> validate_nonempty(std::string_view name,
                                                        std::string_view value) {
  std::string_view trimmed = trim(value);
  if (trimmed.empty()) return tl::unexpected(ErrorChain(fmt::format("{} must not be empty", name)));
  if (trimmed.find('\n') != std::string_view::npos ||
      trimmed.find('\r') != std::string_view::npos) {
    return tl::unexpected(ErrorChain(fmt::format("{} must not contain newlines", name)));
  }
  return std::string(trimmed);
}

// The text of this document is what gets hashed, so key order and list order count: packages ["a",
// "b"] and ["b", "a"] give different hashes. ordered_json keeps insertion order, so moving an
// assignment would change the hashes too.
tl::expected<std::string, ErrorChain> build_hash_document(
    const ResolvedEnvironmentSourceRef& source, std::string_view base_image,
    const ResolvedTovrelPackage& package, const std::vector<std::string>& packages,
    const std::vector<std::string>& imports) {
  auto package_json = TOVREL_TRY(package.to_json());
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schema_version"] = 1;
  doc["source"] = source.to_json();
  doc["base_image"] = std::string(base_image);
  doc["tovrel_package"] = std::move(package_json);
  doc["packages"] = packages;
  doc["imports"] = imports;
  // dump throws on a string that is not valid UTF-8; the exception becomes an error value here.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(ErrorChain(e.what()));
  }
}

std::string build_hash(std::string_view document) { return sha256_hex(document); }

std::string default_tovrel_package() {
  // Rewrites a pre-release suffix into the Python form: "1.2.0-beta.3" is cut at "-beta.", "b"
  // goes in and "3" follows, giving "tovrel==1.2.0b3". Other versions are used as they are.
  std::string version(kProductVersion);
  for (auto [marker, letter] :
       {std::pair{"-alpha.", "a"}, std::pair{"-beta.", "b"}, std::pair{"-rc.", "rc"}}) {
    std::string_view m = marker;
    if (auto at = version.find(m); at != std::string::npos) {
      version = version.substr(0, at) + letter + version.substr(at + m.size());
      break;
    }
  }
  return fmt::format("tovrel=={}", version);
}

std::string EffectiveSandboxSpec::image_tag() const {
  return fmt::format("tovrel-sandbox-{}:{}", resolved_source.slug(), build_hash.substr(0, 12));
}

tl::expected<EffectiveSandboxSpec, Error> EffectiveSandboxSpec::resolve(EnvironmentSourceRef source,
                                                                        SandboxOptions options) {
  std::optional<std::string> build_memory = options.resolved_build_memory();

  auto base_image = validate_nonempty("base_image", options.resolved_base_image());
  if (!base_image) return tl::unexpected(Error::invalid_option(std::move(base_image.error())));
  if (auto plain = refuse_option_like("base_image", *base_image); !plain)
    return tl::unexpected(Error::invalid_option(std::move(plain.error())));

  std::string package_value;
  // An explicit blank package is not replaced by a default: it reaches validate_nonempty and
  // fails, whereas a blank variable is skipped.
  if (options.tovrel_package) {
    package_value = *options.tovrel_package;
  } else if (auto var = read_var(kPackageVar); var && !is_blank(*var)) {
    package_value = *var;
  } else {
    package_value = default_tovrel_package();
  }
  auto package_text = validate_nonempty("tovrel_package", package_value);
  if (!package_text) return tl::unexpected(Error::wheel(std::move(package_text.error())));
  auto package = resolve_tovrel_package(*package_text, *base_image);
  if (!package) return tl::unexpected(Error::wheel(std::move(package.error())));
  // Only a pip spec needs the dash check; a wheel is named by its install path, which begins with
  // "/".
  if (const auto* pip = package->pip()) {
    if (auto plain = refuse_option_like("tovrel_package", pip->spec); !plain)
      return tl::unexpected(Error::wheel(std::move(plain.error())));
  }

  auto packages = TOVREL_TRY(validate_list("packages", options.packages, true));
  auto imports = TOVREL_TRY(validate_list("imports", options.imports, false));

  TOVREL_TRY(check_policy(source, options));
  if (options.num_envs == 0)
    return tl::unexpected(Error(Error::Kind::InvalidOption, "num_envs must be at least 1"));

  std::optional<ResolvedEnvironmentSourceRef> resolved;
  if (const auto* gym = source.gym()) {
    resolved.emplace(*gym);
  } else {
    const auto& hf = *source.hugging_face();
    // The commit found here goes into the hash, so the image is tied to that commit and not to a
    // branch or tag that can move.
    auto commit = resolve_revision(hf);
    if (!commit) return tl::unexpected(Error::source_resolution(std::move(commit.error())));
    resolved.emplace(ResolvedHuggingFaceSource{hf.repo, std::move(*commit), hf.suite, hf.task});
  }

  // Must come before the moves below empty its inputs. Build memory, kwargs, num_envs and the
  // vectorization mode stay out, so changing them keeps the same image tag.
  auto document = build_hash_document(*resolved, *base_image, *package, packages, imports);
  if (!document) return tl::unexpected(Error::invalid_option(std::move(document.error())));

  // The values follow the member order of the struct. The call is qualified because the member
  // build_hash hides the function inside this class.
  return EffectiveSandboxSpec{
      std::move(source),
      std::move(*resolved),
      std::move(*base_image),
      std::move(build_memory),
      std::move(*package),
      std::move(packages),
      std::move(imports),
      std::move(options.kwargs),
      options.num_envs,
      options.vectorization_mode,
      sandbox::build_hash(*document),
  };
}

}  // namespace tovrel::sandbox
