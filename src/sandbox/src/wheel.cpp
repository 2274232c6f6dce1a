/*
 * Decides which Tovrel package goes into the image: a pip requirement or a wheel file on this
 * machine, pinned by its SHA-256. resolve_tovrel_package picks the route. For "local" it walks up
 * from the current directory to a checkout, reads the Python version and libc flavour from the
 * base image name, filters the wheels in dist/ by their file names and takes the best one. Both
 * wheel routes end in resolved_wheel_package, which checks the file and hashes it.
 */
#include "tovrel/sandbox/wheel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/process.hpp"

namespace tovrel::sandbox {
namespace {

using exec::ErrorChain;
namespace fs = std::filesystem;

constexpr std::string_view kInstallDir = "/opt/tovrel/packages/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text must be a number that fits 32 bits: empty text, a stray character or "4294967296"
// gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Owns one OpenSSL digest context, freed in the destructor; copying is deleted because two owners
// would free it twice. Feed it with update, then call hex once, as that finalizes the context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    std::string out;
    // Two digits per byte keep leading zeros, so the 32 bytes of SHA-256 always give 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Cuts `text` into words at every character for which `separator` holds.
template <class Sep>
std::vector<std::string_view> words(std::string_view text, Sep separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so the last word is pushed too; the size test comes first, so
  // text[i] is not read there. Empty words are kept: "a--b" cut at "-" gives "a", "" and "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separator(text[i])) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Whether a folder can hold the checkout whose wheel goes into the image: one owned by this
// user or root that not everyone may write to. Anyone can create the marker files and a
// dist/ folder in /tmp, and another user's folder is theirs to fill.
bool trusted_folder(const fs::path& dir) {
  struct stat st {};
  // A folder that cannot be examined is turned down. stat follows symbolic links, so owner and
  // mode are those of the target.
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

tl::expected<nlohmann::ordered_json, ErrorChain> ResolvedTovrelPackage::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* p = pip()) {
    out["kind"] = "pip";
    out["spec"] = p->spec;
    return out;
  }
  const auto& w = std::get<Wheel>(value);
  std::string source = w.source_path.string();
  // The result goes into the build hash document, whose dump would throw on invalid UTF-8, so the
  // path is refused here with a clearer message.
  if (!base::is_valid_utf8(source))
    return tl::unexpected(ErrorChain("path contains invalid UTF-8 characters"));
  out["kind"] = "wheel";
  out["source_path"] = source;
  out["install_path"] = w.install_path;
  // With the content hash in the document, a wheel rebuilt with different bytes at the same path
  // gives a new build hash.
  out["sha256"] = w.sha256;
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex();
}

tl::expected<std::string, ErrorChain> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return tl::unexpected(ErrorChain(fmt::format("failed to read Tovrel wheel {}", path.string())));
  Sha256 hash;
  std::vector<char> buf(1 << 16);
  // Reads blocks of 65,536 bytes. The last, short read sets eof and fail, yet gcount still tells
  // how much arrived: a file of 100,000 bytes is hashed as 65,536 and then 34,464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also leaves the stream failed, so only bad() tells a real read error from a
  // normal finish.
  if (in.bad())
    return tl::unexpected(ErrorChain(fmt::format("failed to read Tovrel wheel {}", path.string())));
  return hash.hex();
}

tl::expected<ResolvedTovrelPackage, ErrorChain> resolved_wheel_package(const fs::path& path) {
  std::error_code ec;
  // A path holding a NUL names no file: the system would read it cut at the NUL, another file.
  if (path.native().find('\0') != std::string::npos)
    ec = std::make_error_code(std::errc::invalid_argument);
  // Resolves symbolic links, so the checks below and the install name use the target's file name.
  // An error already set for a NUL skips the lookup and shares the error branch.
  fs::path canonical = ec ? fs::path() : fs::canonical(path, ec);
  if (ec) {
    return tl::unexpected(ErrorChain::io(ec).context(
        fmt::format("failed to resolve Tovrel wheel path {}", path.string())));
  }
  if (!fs::is_regular_file(canonical, ec)) {
    return tl::unexpected(
        ErrorChain(fmt::format("Tovrel wheel path must point to a file: {}", canonical.string())));
  }
  if (canonical.extension() != ".whl") {
    return tl::unexpected(
        ErrorChain(fmt::format("Tovrel wheel path must end in .whl: {}", canonical.string())));
  }
  std::string file_name = canonical.filename().string();
  if (!base::is_valid_utf8(file_name))
    return tl::unexpected(ErrorChain("Tovrel wheel path must have a UTF-8 filename"));
  // The install path is written into the Dockerfile's RUN line, where a line break would
  // begin an instruction of its own.
  if (file_name.find_first_of("\r\n") != std::string::npos)
    return tl::unexpected(ErrorChain("Tovrel wheel path must have a filename without newlines"));
  auto sha = TOVREL_TRY(file_sha256(canonical));
  return ResolvedTovrelPackage{
      ResolvedTovrelPackage::Wheel{canonical, std::string(kInstallDir) + file_name, sha}};
}

// Reads the digits of a wheel tag: the first is the major version and the rest the minor, so "312"
// gives 3.12 and "39" gives 3.9. A lone "3" has no minor and gives nullopt.
std::optional<PythonVersion> parse_cp_version(std::string_view digits) {
  if (digits.size() < 2 || !std::all_of(digits.begin(), digits.end(), is_digit))
    return std::nullopt;
  auto minor = parse_u32(digits.substr(1));
  if (!minor) return std::nullopt;
  return PythonVersion{static_cast<std::uint32_t>(digits[0] - '0'), *minor};
}

// Reads "major.minor" at the start and ignores what follows: "3.12.1-slim" gives 3.12. Without a
// dot and a digit after it, as in "3-slim", there is no version.
std::optional<PythonVersion> parse_version_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  auto major = parse_u32(text.substr(0, i));
  if (!major || i >= text.size() || text[i] != '.') return std::nullopt;
  std::size_t j = i + 1;
  while (j < text.size() && is_digit(text[j])) ++j;
  auto minor = parse_u32(text.substr(i + 1, j - i - 1));
  if (!minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

std::optional<PythonVersion> base_image_python_version(std::string_view image) {
  std::string_view tag, text = image;
  if (auto colon = image.rfind(':'); colon != std::string_view::npos) {
    tag = image.substr(colon + 1);
    text = image.substr(0, colon);
  }
  std::string_view name = text;
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) name = text.substr(slash + 1);
  // An official image carries the version in its tag: "python:3.12-slim" splits into name "python"
  // and tag "3.12-slim", giving 3.12. If that fails, the word search below still runs.
  if ((name == "python" || name == "pypy") && !tag.empty()) {
    if (auto v = parse_version_prefix(tag)) return v;
  }
  // The dot counts as part of a word so that a version stays whole: "team/app:py3.11-slim" yields
  // the word "py3.11", hence 3.11. The first word with a version wins.
  auto separator = [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.');
  };
  for (std::string_view word : words(image, separator)) {
    if (word.starts_with("python")) {
      if (auto v = parse_version_prefix(word.substr(6))) return v;
    }
    if (word.starts_with("py")) {
      if (auto v = parse_version_prefix(word.substr(2))) return v;
    }
  }
  return std::nullopt;
}

bool base_image_is_musl(std::string_view image) {
  // The dot separates here, unlike in the version search. "python:3.12-alpine" yields the word
  // "alpine" and so counts as musl.
  auto separator = [](char c) { return c == '-' || c == '/' || c == '.' || c == ':' || c == '_'; };
  for (std::string_view word : words(image, separator)) {
    if (word == "musl" || word == "alpine") return true;
  }
  return false;
}

std::optional<WheelCandidate> local_wheel_candidate(std::string_view file_name,
                                                    const fs::path& path, PythonVersion image,
                                                    bool musl) {
  if (!base::is_valid_utf8(file_name) || !file_name.ends_with(".whl")) return std::nullopt;
  auto parts = words(file_name.substr(0, file_name.size() - 4), [](char c) { return c == '-'; });
  if (parts.size() < 5 || parts[0] != "tovrel") return std::nullopt;
  // Tags are counted from the end because a wheel name may hold an optional build number after the
  // version, which shifts positions from the front.
  std::string_view python_tag = parts[parts.size() - 3];
  std::string_view abi_tag = parts[parts.size() - 2];
  std::string_view platform = parts[parts.size() - 1];
  if (!python_tag.starts_with("cp") && !python_tag.starts_with("pp")) return std::nullopt;
  auto version = parse_cp_version(python_tag.substr(2));
  if (!version) return std::nullopt;
  WheelCandidate out{std::string(file_name), path, false, false};
  // An abi3 wheel works on its own Python version and later ones, so cp310-abi3 fits a 3.12 image.
  // Any other wheel must match exactly: cp312-cp312 fits 3.12 alone.
  if (abi_tag == "abi3") {
    if (*version > image) return std::nullopt;
  } else {
    if (abi_tag != python_tag || *version != image) return std::nullopt;
    out.exact = true;
  }
  if (platform.find("x86_64") == std::string_view::npos) return std::nullopt;
  // musl and glibc wheels do not mix. Under glibc a bare "linux_" platform is accepted but marked
  // plain, which ranks it behind manylinux.
  if (musl) {
    if (!platform.starts_with("musllinux")) return std::nullopt;
  } else if (platform.starts_with("linux_")) {
    out.plain = true;
  } else if (!platform.starts_with("manylinux")) {
    return std::nullopt;
  }
  return out;
}

std::optional<fs::path> find_checkout_root(const fs::path& start) {
  std::error_code ec;
  // Tries the start folder and then each parent; a folder that fails a test is passed over and the
  // walk goes on. The root is its own parent, which ends the loop, and an empty path ends it for a
  // relative start.
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "CMakeLists.txt", ec) &&
        fs::is_regular_file(dir / "pyproject.toml", ec) && trusted_folder(dir))
      return dir;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

tl::expected<ResolvedTovrelPackage, ErrorChain> select_wheel_in(const fs::path& directory,
                                                                std::string_view base_image) {
  auto version = base_image_python_version(base_image);
  if (!version) {
    return tl::unexpected(
        ErrorChain(fmt::format("could not determine the Python version of base image '{}' for "
                               "tovrel_package='local'; use an official "
                               "python:X.Y image or pass an explicit wheel path",
                               base_image)));
  }
  const bool musl = base_image_is_musl(base_image);
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    return tl::unexpected(ErrorChain::io(ec).context(
        fmt::format("failed to read Tovrel wheel directory {}", directory.string())));
  }
  std::vector<WheelCandidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // A cheap test on the extension first; local_wheel_candidate then judges the tags in the file
    // name.
    if (path.extension() != ".whl") continue;
    if (auto candidate = local_wheel_candidate(path.filename().string(), path, *version, musl)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  if (candidates.empty()) {
    return tl::unexpected(
        ErrorChain(fmt::format("tovrel_package='local' could not find a compatible Linux Tovrel "
                               "wheel in {}; build one on a Linux host with "
                               "the project's wheel build or pass an explicit wheel path",
                               directory.string())));
  }
  auto best =
      std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        // false sorts before true, so manylinux or musllinux beats plain linux, then abi3 beats an
        // exact match. The file name breaks ties, which keeps the choice independent of the order
        // the directory is listed in.
        return std::tie(a.plain, a.exact, a.file_name) < std::tie(b.plain, b.exact, b.file_name);
      });
  return resolved_wheel_package(best->path);
}

tl::expected<ResolvedTovrelPackage, ErrorChain> select_local_tovrel_wheel(
    std::string_view base_image) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return tl::unexpected(ErrorChain::io(ec).context("failed to inspect current directory"));
  auto root = find_checkout_root(cwd);
  if (!root) {
    return tl::unexpected(
        ErrorChain("tovrel_package='local' must be run from inside a Tovrel checkout or use an "
                   "explicit wheel path"));
  }
  return select_wheel_in(*root / "dist", base_image);
}

tl::expected<ResolvedTovrelPackage, ErrorChain> resolve_tovrel_package(
    std::string_view value, std::string_view base_image) {
  if (value == "local") return select_local_tovrel_wheel(base_image);
  // Tested before the extension so that a URL ending in ".whl" goes to pip and is not looked up as
  // a local file. Text that is neither, such as "tovrel==1.2.0", is also left to pip.
  if (value.find("://") != std::string_view::npos)
    return ResolvedTovrelPackage{ResolvedTovrelPackage::Pip{std::string(value)}};
  if (fs::path(value).extension() == ".whl") return resolved_wheel_package(fs::path(value));
  return ResolvedTovrelPackage{ResolvedTovrelPackage::Pip{std::string(value)}};
}

}  // namespace tovrel::sandbox
