#pragma once
// The credential store: each profile's tokens in the system keychain when it
// works, else in the private file credentials.json.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/cli/error.hpp"

namespace tovrel::cli {

struct Credentials {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const Credentials&) const = default;
};

/// A keychain failure; only a missing item is told apart.
struct KeychainError {
  bool not_found = false;
  std::string message;
};

/// Generic-password items of (service, account).
class Keychain {
 public:
  virtual ~Keychain() = default;
  /// Opens the item; fails when there is no usable keychain.
  virtual tl::expected<void, KeychainError> open(std::string_view service,
                                                 std::string_view account) = 0;
  virtual tl::expected<std::string, KeychainError> read(std::string_view service,
                                                        std::string_view account) = 0;
  virtual tl::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                std::string_view password) = 0;
  virtual tl::expected<void, KeychainError> remove(std::string_view service,
                                                   std::string_view account) = 0;
};

/// The keychain of this system. Linux has none: opening any item fails, so
/// every credential goes to the private file.
std::shared_ptr<Keychain> system_keychain();

/// Creates the folder and its missing ancestors and makes the folder 0700.
Result<> make_private_dir(const std::filesystem::path& dir);
/// Writes `bytes` to `path` atomically, the folder 0700 and the file 0600.
Result<> write_private(const std::filesystem::path& path, std::string_view bytes);

using CredentialMap = std::map<std::string, Credentials>;

/// Reads credentials from JSON text (an object of the two tokens, or an array of them).
Result<Credentials> parse_credentials(std::string_view text);
/// The compact JSON text of the two tokens.
std::string credentials_json(const Credentials& credentials);

/// `interrupt` is asked while a read waits or goes on (the file may be a FIFO).
Result<CredentialMap> read_credentials_file(const std::filesystem::path& path,
                                            const Interrupt& interrupt = {});
Result<> write_credentials_file(const std::filesystem::path& path, const CredentialMap& map);
Result<bool> remove_file_credentials(const std::filesystem::path& path, const std::string& name,
                                     const Interrupt& interrupt = {});

class CredentialsStore {
 public:
  /// `interrupt` is asked while the file is read and while its lock is waited for.
  CredentialsStore(std::filesystem::path file, std::shared_ptr<Keychain> keychain,
                   Interrupt interrupt = {})
      : file_(std::move(file)), keychain_(std::move(keychain)), interrupt_(std::move(interrupt)) {}

  Result<std::optional<Credentials>> get(const std::string& name);
  /// The path of credentials.json when the file took the credentials; none when the keychain did.
  Result<std::optional<std::filesystem::path>> save(const std::string& name,
                                                    const Credentials& credentials);
  /// True when a keychain item or a file entry was deleted.
  Result<bool> remove(const std::string& name);

  const std::filesystem::path& file() const { return file_; }
  /// Drops the cached copy, so that the next get reads what another process stored.
  void forget(const std::string& name) { cache_.erase(name); }

 private:
  std::filesystem::path file_;
  std::shared_ptr<Keychain> keychain_;
  Interrupt interrupt_;
  std::map<std::string, Credentials> cache_;
};

}  // namespace tovrel::cli
