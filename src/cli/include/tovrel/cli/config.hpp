#pragma once
// The configuration file config.toml and the profile store through which every
// command reads and changes profiles and their credentials.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel/cli/credentials.hpp"
#include "tovrel/cli/error.hpp"

namespace tovrel::cli {

/// The platform used when neither the command line nor the profile names one.
inline constexpr std::string_view kDefaultPlatformUrl = "https://api.tovrel.dev";

struct Identity {
  std::string user_id;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string organization_id;
  std::string organization_name;
  bool operator==(const Identity&) const = default;
};

struct Profile {
  std::optional<std::string> platform_url;
  std::optional<std::string> registry_host;
  std::optional<Identity> identity;
};

class Config {
 public:
  std::optional<std::string> default_profile;
  std::map<std::string, Profile> profiles;  // byte order of the names

  /// Reads config.toml; `interrupt` is asked while the read waits (the file may be a FIFO).
  static Result<Config> load(const Interrupt& interrupt = {});
  Result<> save() const;
  /// The explicit name when given (also when empty), else the default, else "default".
  std::string profile_name(const std::optional<std::string>& explicit_name) const;

  /// Reads TOML text.
  static Result<Config> parse(std::string_view text);
  /// The TOML text, keys in their fixed order.
  std::string to_toml() const;
};

/// $XDG_CONFIG_HOME (else ~/.config) / tovrel / config.toml.
Result<std::filesystem::path> config_path();
/// $XDG_DATA_HOME (else ~/.local/share) / tovrel / credentials.json.
Result<std::filesystem::path> credentials_path();
/// The user's home directory: HOME, else the user database.
std::optional<std::filesystem::path> home_dir();

struct ResolvedProfile {
  std::string name;
  std::optional<std::string> platform;
  std::optional<Identity> identity;
  bool is_default = false;

  /// The command line that signs this profile in.
  std::string login_hint() const;
};

enum class CredentialStatus { SignedOut, Incomplete, SignedIn };

struct RemoveOutcome {
  bool removed = false;
  bool was_default = false;
};

class ProfileStore {
 public:
  /// Loads config.toml and opens the credential store over the system keychain.
  static Result<ProfileStore> load(const Interrupt& interrupt = {});
  static Result<ProfileStore> load(std::shared_ptr<Keychain> keychain,
                                   const Interrupt& interrupt = {});

  /// `interrupt` is asked while a change waits for another command's (see change).
  ProfileStore(Config config, CredentialsStore credentials, Interrupt interrupt = {})
      : config_(std::move(config)),
        credentials_(std::move(credentials)),
        interrupt_(std::move(interrupt)) {}

  const Config& config() const { return config_; }

  ResolvedProfile resolve(const std::optional<std::string>& name) const;
  Result<ResolvedProfile> resolve_login(const std::optional<std::string>& name,
                                        const std::optional<std::string>& platform) const;
  Result<std::optional<std::filesystem::path>> record_login(const ResolvedProfile& profile,
                                                            const std::optional<Identity>& identity,
                                                            const Credentials& credentials);
  Result<> update_identity(const std::string& name, const Identity& identity);
  Result<> set_registry_host(const std::string& name, const std::string& host);
  std::optional<ResolvedProfile> resolve_registry(const std::string& host) const;
  Result<CredentialStatus> credential_status(const std::string& name);
  Result<std::optional<Credentials>> credentials(const std::string& name);
  Result<> replace_credentials(const std::string& name, const Credentials& credentials);
  Result<> set_default(const std::string& name);
  Result<bool> logout(const std::string& name);
  Result<RemoveOutcome> remove(const std::string& name);

  /// Drops the cached credentials of a profile (see CredentialsStore::forget).
  void forget_cached_credentials(const std::string& name) { credentials_.forget(name); }
  /// The credential file this store falls back to.
  const std::filesystem::path& credentials_file() const { return credentials_.file(); }

 private:
  /// Applies `edit` (Result<bool>(Config&): whether it changed anything) to config.toml as it
  /// is now, under the lock of its folder, and saves it when changed; the store then holds
  /// that copy. So a command that loaded the file long before (a sign-in waiting for its
  /// approval) never puts back what others changed meanwhile.
  template <class Edit>
  Result<> change(const Edit& edit);

  Config config_;
  CredentialsStore credentials_;
  Interrupt interrupt_;
};

/// Trims, drops trailing slashes and adds a scheme: http for loopback hosts, else https.
std::string normalize_base_url(std::string_view text);
/// Whether the authority of the text (a URL without scheme) names a loopback host.
bool is_loopback_host(std::string_view text);
/// A platform base URL that tokens may be sent to: https, or http to a loopback host.
Result<> require_trusted_platform(std::string_view url);
/// Accepts https, or http to a loopback host; else refuses to send credentials.
Result<> require_trusted_endpoint(std::string_view url, std::string_view label);

}  // namespace tovrel::cli
