#pragma once
// Which build of the product's Python package the sandbox image installs: a
// pip requirement, a wheel file given by path, or "local" (the best wheel in
// the dist/ folder of the source checkout that holds the current directory).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"

namespace tovrel::sandbox {

struct ResolvedTovrelPackage {
  struct Pip {
    std::string spec;  ///< handed to pip unchanged
    bool operator==(const Pip&) const = default;
  };
  struct Wheel {
    std::filesystem::path source_path;  ///< canonical path on the host
    std::string install_path;           ///< "/opt/tovrel/packages/{file name}"
    std::string sha256;                 ///< lower-case hex of the file's SHA-256
    bool operator==(const Wheel&) const = default;
  };
  std::variant<Pip, Wheel> value;

  const Pip* pip() const { return std::get_if<Pip>(&value); }
  const Wheel* wheel() const { return std::get_if<Wheel>(&value); }
  /// {"kind":"pip","spec":..} or {"kind":"wheel","source_path":..,"install_path":..,"sha256":..};
  /// fails with "path contains invalid UTF-8 characters" for such a source path.
  tl::expected<nlohmann::ordered_json, exec::ErrorChain> to_json() const;
  bool operator==(const ResolvedTovrelPackage&) const = default;
};

struct PythonVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  auto operator<=>(const PythonVersion&) const = default;
};

/// A wheel of the local selection and its sort keys.
struct WheelCandidate {
  std::string file_name;
  std::filesystem::path path;
  bool plain = false;  ///< platform tag "linux_*"
  bool exact = false;  ///< built for one Python version rather than the stable ABI
};

/// `value` trimmed and non-empty; `base_image` trimmed.
tl::expected<ResolvedTovrelPackage, exec::ErrorChain> resolve_tovrel_package(
    std::string_view value, std::string_view base_image);
tl::expected<ResolvedTovrelPackage, exec::ErrorChain> resolved_wheel_package(
    const std::filesystem::path& path);
tl::expected<std::string, exec::ErrorChain> file_sha256(const std::filesystem::path& path);
/// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

/// "311" -> 3.11, "39" -> 3.9.
std::optional<PythonVersion> parse_cp_version(std::string_view digits);
/// "3.11-slim" -> 3.11, "3.12.4-bookworm" -> 3.12.
std::optional<PythonVersion> parse_version_prefix(std::string_view text);
/// The Python version an image reference names (tag of python/pypy images, then a word scan).
std::optional<PythonVersion> base_image_python_version(std::string_view image);
/// True when the image reference names musl or alpine.
bool base_image_is_musl(std::string_view image);

/// The candidate for a file name, or nothing when the wheel does not fit the image.
std::optional<WheelCandidate> local_wheel_candidate(std::string_view file_name,
                                                    const std::filesystem::path& path,
                                                    PythonVersion image, bool musl);

/// The checkout root at or above `start`: the first directory holding CMakeLists.txt
/// and pyproject.toml that is owned by this user or root and not writable by everyone.
std::optional<std::filesystem::path> find_checkout_root(const std::filesystem::path& start);

/// The "local" selection from the current directory.
tl::expected<ResolvedTovrelPackage, exec::ErrorChain> select_local_tovrel_wheel(
    std::string_view base_image);
/// The "local" selection within one wheel directory.
tl::expected<ResolvedTovrelPackage, exec::ErrorChain> select_wheel_in(
    const std::filesystem::path& directory, std::string_view base_image);

}  // namespace tovrel::sandbox
