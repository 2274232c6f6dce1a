#pragma once
// Sign-in records, session refresh and the signed-in platform client.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tovrel/cli/config.hpp"
#include "tovrel/cli/http.hpp"
#include "tovrel/cli/json.hpp"

namespace tovrel::cli {

struct AuthConfig {
  std::string client_id;
  std::string device_authorization_endpoint;
  std::string token_endpoint;
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

struct AuthUser {
  std::string id, email, first_name, last_name;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> organization_id;
  std::optional<AuthUser> user;
};

struct TokenDenial {
  std::string error;
  std::string error_description;
  /// The code, with ": " and the description when that is not blank; at most 300 characters.
  std::string detail() const;
};

struct LoginResult {
  Credentials credentials;
  std::optional<Identity> identity;
};

std::string fallback_device_authorization_endpoint();
std::string fallback_token_endpoint();

Result<AuthConfig> read_platform_info(const json::Node& node);
Result<DeviceAuthorization> read_device_authorization(const json::Node& node);
Result<TokenResponse> read_token_response(const json::Node& node);
Result<TokenDenial> read_token_denial(const json::Node& node);
LoginResult into_login_result(TokenResponse response);
FormPairs refresh_form(const std::string& client_id, const std::string& refresh_token,
                       const std::optional<std::string>& organization_id);

/// GET /v1/info and the checked endpoints of the identity service.
Result<AuthConfig> fetch_auth_config(HttpClient& client, const std::string& base_url);

/// Exchanges the stored refresh token for new credentials and stores them.
Result<LoginResult> refresh_session_in(HttpClient& client, ProfileStore& store,
                                       const ResolvedProfile& profile,
                                       const std::optional<std::string>& organization_id);
/// GET /v1/me as an Identity (names from the previous identity).
Result<Identity> fetch_identity(HttpClient& client, const std::string& base_url,
                                const std::string& access_token,
                                const std::optional<Identity>& previous);

/// Starts the browser on an http(s) URL; true when the command could be started.
bool try_open_browser(const std::string& url);

/// The signed-in client of one command.
class Platform {
 public:
  static Result<Platform> connect(ProfileStore& store, const std::optional<std::string>& profile,
                                  Interrupt interrupt = {});
  Result<nlohmann::json> get(const std::string& path, const FormPairs& query = {});
  Result<nlohmann::json> post(const std::string& path, const nlohmann::json& body);
  const std::string& base_url() const { return base_url_; }
  const std::string& access_token() const { return access_token_; }
  const Interrupt& interrupt() const { return client_.interrupt(); }

 private:
  Platform(HttpClient client, std::string base, std::string token)
      : client_(std::move(client)), base_url_(std::move(base)), access_token_(std::move(token)) {}
  HttpClient client_;
  std::string base_url_;
  std::string access_token_;
};

}  // namespace tovrel::cli
