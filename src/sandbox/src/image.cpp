/*
 * Finds or builds the docker image for a resolved sandbox spec and returns its id. ensure_image
 * returns early when the spec's tag already exists; otherwise it fills a temporary folder with the
 * wheel, the hub source and a generated Dockerfile, builds there, and looks the tag up again. The
 * folder names "packages" and "source" are shared between the code that fills the context and the
 * COPY lines of the Dockerfile. The build_memory setting decides between a plain docker build and
 * a buildx builder with a memory cap.
 */
#include "tovrel/sandbox/image.hpp"

#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/sandbox/docker.hpp"
#include "tovrel/sandbox/hub.hpp"
#include "tovrel/sandbox/text.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;
using exec::ErrorChain;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::string_view kPipInstall = "python -m pip install --no-cache-dir";

// Strict parse: the whole text must be digits after an optional '+'. Empty text, a minus sign,
// trailing characters as in "42kB" and values above 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A float in the usual text form (sign, digits, fraction, exponent, or a word for infinity).
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  const std::string lower = base::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return text.starts_with('-') ? -INFINITY : INFINITY;
  // Letting through only number characters keeps out "nan", which from_chars would accept.
  if (body.empty() || lower.find_first_not_of("0123456789.e+-") != std::string::npos)
    return std::nullopt;
  double value = 0;
  // from_chars understands a leading '-' but not a leading '+', so the plus is dropped first.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Strips an optional 'b' and then one unit letter, and requires a positive number in what remains.
// "20GB" becomes "20gb", "20g" and then "20", which passes; "g" leaves nothing and "0g" leaves
// zero, so both fail.
bool is_docker_size(std::string_view value) {
  std::string text = base::ascii_lower(value);
  if (text.ends_with('b')) text.pop_back();
  if (!text.empty() &&
      (text.back() == 'k' || text.back() == 'm' || text.back() == 'g' || text.back() == 't')) {
    text.pop_back();
  }
  if (text.empty()) return false;
  auto number = parse_float(text);
  return number && *number > 0;
}

// A temporary folder removed with the scope.
class BuildContext {
 public:
  static tl::expected<BuildContext, ErrorChain> create() {
    std::error_code ec;
    // Absolute: its path goes to git and docker as an argument, where a relative TMPDIR that
    // begins with "-" would be read as options.
    fs::path base = fs::temp_directory_path(ec);
    if (!ec) base = fs::absolute(base, ec);
    if (ec)
      return tl::unexpected(ErrorChain::io(ec).context("failed to create sandbox build context"));
    std::string pattern = (base / "tovrel-sandbox-build-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return tl::unexpected(ErrorChain::io(std::error_code(errno, std::generic_category()))
                                .context("failed to create sandbox build context"));
    }
    return BuildContext(fs::path(pattern));
  }
  // A moved-from path has an unspecified value, so it is cleared explicitly. Otherwise the source
  // object's destructor could delete the folder that the new owner is using.
  BuildContext(BuildContext&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  // Assigning over an owner would drop its folder without removing it.
  BuildContext& operator=(BuildContext&&) = delete;
  // An empty path marks an object that was moved from and owns nothing. Removal errors are
  // dropped, as a destructor has no way to return them.
  ~BuildContext() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit BuildContext(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The string returned on success is empty and carries nothing; callers only look at success or
// failure. start_failure describes docker not starting at all, as distinct from a build that ran
// and failed, whose output goes into the error.
tl::expected<std::string, ErrorChain> run_build(std::vector<std::string> args,
                                                const fs::path& context,
                                                std::string_view start_failure) {
  auto out = docker::run_docker(std::move(args), context.string());
  if (!out) return tl::unexpected(ErrorChain::io(out.error()).context(std::string(start_failure)));
  if (!out->status.success()) {
    return tl::unexpected(
        ErrorChain(fmt::format("docker build failed:\n{}", docker::command_output(*out))));
  }
  return std::string();
}

}  // namespace

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds a double-quoted ' and opens it again, so it's becomes 'it'"'"'s'. Empty text
// becomes '', which is still one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Joins the install steps with "&&", so the first failure stops the chain and fails the image
// build. Pip is upgraded first so that the later steps run with the new version, and the spec's
// extra packages come last. The Tovrel package must be either a pip spec or a wheel, as the wheel
// is dereferenced whenever pip() is null.
std::string install_chain(const EffectiveSandboxSpec& spec) {
  std::vector<std::string> commands;
  commands.push_back(fmt::format("{} --upgrade pip", kPipInstall));
  const std::string& package = spec.tovrel_package.pip()
                                   ? spec.tovrel_package.pip()->spec
                                   : spec.tovrel_package.wheel()->install_path;
  commands.push_back(fmt::format("{} {}", kPipInstall, shell_quote(package)));
  commands.push_back(fmt::format("{} gymnasium", kPipInstall));
  // The file test runs inside the image at build time. An "if" without a match exits with 0, so a
  // source without requirements.txt does not break the "&&" chain.
  if (spec.resolved_source.hugging_face()) {
    commands.push_back(
        fmt::format("if [ -f /opt/tovrel/source/requirements.txt ]; then {} -r "
                    "/opt/tovrel/source/requirements.txt; fi",
                    kPipInstall));
  }
  // pip install fails when it is given no requirement, so the step is left out for an empty list.
  // Each name is quoted because a specifier such as "numpy<2" would otherwise be read as a
  // redirection.
  if (!spec.packages.empty()) {
    std::vector<std::string> quoted;
    for (const auto& p : spec.packages) quoted.push_back(shell_quote(p));
    commands.push_back(fmt::format("{} {}", kPipInstall, fmt::join(quoted, " ")));
  }
  return fmt::format("{}", fmt::join(commands, " && "));
}

std::string dockerfile_text(const EffectiveSandboxSpec& spec) {
  std::string out;
  // A syntax directive counts only at the top of a Dockerfile, before any instruction or other
  // comment.
  out += "# syntax=docker/dockerfile:1.7\n\n";
  // base_image is inserted as it stands; ensure_image refuses line breaks in it before calling
  // this.
  out += fmt::format("FROM {}\n\n", spec.base_image);
  out += fmt::format("ENV TOVREL_PORT={}\n", docker::kEnvPort);
  out += "ENV PYTHONUNBUFFERED=1\n\n";
  out += "WORKDIR /opt/tovrel\n";
  // Both COPY lines must precede RUN, because the install chain reads the wheel and
  // requirements.txt from these folders.
  if (spec.resolved_source.hugging_face()) out += "COPY source /opt/tovrel/source\n";
  if (spec.tovrel_package.wheel()) out += "COPY packages /opt/tovrel/packages\n";
  out += "\n";
  // The chain is quoted a second time here. Docker's shell undoes the outer layer and passes the
  // chain as one argument to sh -lc, which then undoes the inner quotes around package names.
  out += fmt::format("RUN sh -lc {}\n\n", shell_quote(install_chain(spec)));
  out += fmt::format("EXPOSE {}\n", docker::kEnvPort);
  out += "ENTRYPOINT [\"python\", \"-m\", \"tovrel._bootstrap.sandbox_env\"]\n";
  return out;
}

// Tries /proc/meminfo, then sysctl as on macOS, then assumes 12 GiB. With that fallback, "auto" in
// build_memory_limit comes to 12 - 8 = 4 GiB.
std::uint64_t host_total_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (meminfo && std::getline(meminfo, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view rest = trim(std::string_view(line).substr(9));
    auto word = rest.substr(0, rest.find_first_of(" \t"));
    // MemTotal is given in KiB, hence the factor of 1024.
    if (auto kib = parse_u64(word)) return *kib * 1024;
    break;
  }
  auto out = exec::run_process(exec::Command{"sysctl", {"-n", "hw.memsize"}, std::nullopt, {}, {}});
  if (out && out->status.success()) {
    if (auto bytes = parse_u64(trim(base::decode_utf8_lossy(out->stdout_bytes)))) return *bytes;
  }
  return 12 * kGiB;
}

// nullopt means a build without a cap, for a missing or empty setting as well as for the "off"
// words. total_memory is called only for "auto", so the host is not probed otherwise.
tl::expected<std::optional<std::string>, ErrorChain> build_memory_limit(
    const std::optional<std::string>& build_memory,
    const std::function<std::uint64_t()>& total_memory) {
  if (!build_memory) return std::optional<std::string>();
  std::string_view value = trim(*build_memory);
  const std::string lower = base::ascii_lower(value);
  if (lower.empty() || lower == "unbounded" || lower == "none" || lower == "off")
    return std::optional<std::string>();
  if (lower == "auto") {
    std::uint64_t total = total_memory();
    // Leaves 8 GiB to the host but never goes below a 4 GiB cap: 32 GiB gives 24, while 10 GiB
    // gives 2 and is raised to 4. The comparison comes first because the unsigned subtraction
    // would wrap on a host with less than 8 GiB.
    std::uint64_t limit = total > 8 * kGiB ? total - 8 * kGiB : 0;
    return std::optional<std::string>(fmt::format("{}", std::max(limit, 4 * kGiB)));
  }
  if (is_docker_size(value)) return std::optional<std::string>(std::string(value));
  return tl::unexpected(ErrorChain(
      fmt::format("build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got {}",
                  debug_quote(value))));
}

// Puts the limit into the builder's name, so a different limit gets a different builder. "20G" and
// "20g" both give "tovrel-build-20g", and "1.5g" gives "tovrel-build-1-5g".
std::string builder_name(std::string_view limit) {
  std::string out = "tovrel-build-";
  for (char c : limit) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('-');
    }
  }
  return out;
}

// A failing exit status is taken as "no such builder"; only docker not starting is an error.
tl::expected<bool, ErrorChain> builder_exists(const std::string& name) {
  auto out = docker::run_docker({"buildx", "inspect", name});
  if (!out)
    return tl::unexpected(
        ErrorChain::io(out.error()).context("failed to inspect docker buildx builder"));
  return out->status.success();
}

// Reuses a builder by name alone without reading back its limit, since the name carries it.
tl::expected<std::string, ErrorChain> ensure_bounded_builder(const std::string& limit) {
  const std::string name = builder_name(limit);
  if (TOVREL_TRY(builder_exists(name))) return name;
  // The docker-container driver runs builds in a container of its own, which is what the memory
  // option caps. Docker counts memory-swap as memory plus swap, so equal values leave no swap to
  // use.
  auto out = docker::run_docker({"buildx", "create", "--name", name, "--driver", "docker-container",
                                 "--driver-opt", fmt::format("memory={}", limit), "--driver-opt",
                                 fmt::format("memory-swap={}", limit)});
  if (!out)
    return tl::unexpected(
        ErrorChain::io(out.error()).context("failed to create bounded docker buildx builder"));
  if (out->status.success()) return name;
  // Another start may have created it meanwhile.
  if (TOVREL_TRY(builder_exists(name))) return name;
  return tl::unexpected(ErrorChain(fmt::format(
      "failed to create bounded docker buildx builder:\n{}", docker::command_output(*out))));
}

tl::expected<std::string, ErrorChain> ensure_image(const EffectiveSandboxSpec& spec) {
  const std::string tag = spec.image_tag();
  if (auto id = TOVREL_TRY(docker::inspect_image_id(tag))) return std::move(*id);

  // Lives until the function returns, so the folder is removed after success and after every error
  // below.
  BuildContext context = TOVREL_TRY(BuildContext::create());
  std::error_code ec;
  if (const auto* wheel = spec.tovrel_package.wheel()) {
    // The file name is kept in the copy because pip reads the package's name, version and platform
    // tags from a wheel's file name.
    const fs::path file_name = wheel->source_path.filename();
    if (file_name.empty())
      return tl::unexpected(ErrorChain("Tovrel wheel path must have a filename"));
    fs::create_directories(context.path() / "packages", ec);
    if (ec)
      return tl::unexpected(
          ErrorChain::io(ec).context("failed to create sandbox package build context"));
    fs::copy_file(wheel->source_path, context.path() / "packages" / file_name, ec);
    if (ec) {
      return tl::unexpected(ErrorChain::io(ec).context(
          fmt::format("failed to copy Tovrel wheel {}", wheel->source_path.string())));
    }
    // The tag names the wheel by the hash taken when it was selected: a wheel rebuilt since
    // then would go into an image under the old wheel's tag, which later starts with the old
    // wheel would reuse.
    const std::string copied = TOVREL_TRY(file_sha256(context.path() / "packages" / file_name));
    // The copy is hashed rather than the source file, since the copy is what goes into the image.
    if (copied != wheel->sha256) {
      return tl::unexpected(ErrorChain(fmt::format("Tovrel wheel {} changed since it was selected",
                                                   wheel->source_path.string())));
    }
  }
  if (const auto* resolved = spec.resolved_source.hugging_face()) {
    // The repository name comes from the requested source and the commit from the resolved one, so
    // both must be Hugging Face sources.
    const auto* requested = spec.source.hugging_face();
    if (requested == nullptr)
      return tl::unexpected(ErrorChain("resolved HF source did not match requested source"));
    TOVREL_TRY(materialize_source(requested->repo, resolved->resolved_revision,
                                  context.path() / "source"));
  }
  // A line break here would end the FROM line and turn the rest into further Dockerfile
  // instructions.
  if (spec.base_image.find_first_of("\r\n") != std::string::npos) {
    return tl::unexpected(ErrorChain("base_image must not contain newlines"));
  }
  {
    std::ofstream file(context.path() / "Dockerfile", std::ios::binary);
    file << dockerfile_text(spec);
    // Closing flushes the buffer, so a write that fails late, for example on a full disk, is seen
    // by the test below. It also completes the file before docker reads it.
    file.close();
    if (!file) {
      return tl::unexpected(ErrorChain::io(std::make_error_code(std::errc::io_error))
                                .context("failed to write generated Dockerfile"));
    }
  }
  auto limit = TOVREL_TRY(build_memory_limit(spec.build_memory, host_total_memory));
  if (!limit) {
    TOVREL_TRY(
        run_build({"build", "-t", tag, "."}, context.path(), "failed to invoke docker build"));
  } else {
    const std::string builder = TOVREL_TRY(ensure_bounded_builder(*limit));
    // A docker-container builder keeps its result to itself. Without --load the image would not
    // reach the local image store, and the lookup of the tag below would find nothing.
    TOVREL_TRY(run_build({"buildx", "build", "--builder", builder, "--load", "-t", tag, "."},
                         context.path(), "failed to invoke docker buildx build"));
  }
  auto id = TOVREL_TRY(docker::inspect_image_id(tag));
  if (!id) return tl::unexpected(ErrorChain("docker build completed but image id was not found"));
  return std::move(*id);
}

}  // namespace tovrel::sandbox
