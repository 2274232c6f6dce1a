// Device sign-in: the records of the conversation, the configuration the
// platform advertises, and the login command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"

#include "auth.hpp"
#include "commands.hpp"

// Signs a user in with the OAuth device flow. login resolves the profile, fetches the endpoints
// the platform advertises, requests a device code, shows its URL and user code, then polls the
// token endpoint until a token, a refusal or the deadline ends the wait. The JSON readers open a
// record with a list of field names and then pick values by position in that list, so names and
// indexes must change together. Failures travel back as Result values through TOVREL_TRY, and the
// login is recorded only after the token has arrived and the identity lookup has returned.
extern char** environ;

namespace tovrel::cli {

namespace {
constexpr std::string_view kIdentityHost = "https://id.tovrel.dev";

// An empty string counts as blank, because the search finds no other character in it either.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}
}  // namespace

std::string fallback_device_authorization_endpoint() {
  return fmt::format("{}/oauth2/device_authorization", kIdentityHost);
}
std::string fallback_token_endpoint() { return fmt::format("{}/oauth2/token", kIdentityHost); }

// Descends through auth and cli to clientId, and an error at any level ends the read; only the two
// endpoints have substitutes.
Result<AuthConfig> read_platform_info(const json::Node& node) {
  auto info = TOVREL_TRY(json::Record::open(node, "PlatformInfo", {"auth"}));
  const json::Node* auth = TOVREL_TRY(info.required(0));
  auto a = TOVREL_TRY(json::Record::open(*auth, "AuthConfig",
                                         {"cli", "deviceAuthorizationEndpoint", "tokenEndpoint"}));
  const json::Node* cli = TOVREL_TRY(a.required(0));
  auto app = TOVREL_TRY(json::Record::open(*cli, "AppAuth", {"clientId"}));
  AuthConfig c;
  c.client_id = TOVREL_TRY(app.string(0));
  // Only an absent field selects the fallback. A present one must pass as_string, whose error ends
  // the read.
  c.device_authorization_endpoint =
      a.get(1) ? TOVREL_TRY(json::as_string(*a.get(1))) : fallback_device_authorization_endpoint();
  c.token_endpoint = a.get(2) ? TOVREL_TRY(json::as_string(*a.get(2))) : fallback_token_endpoint();
  return c;
}

Result<DeviceAuthorization> read_device_authorization(const json::Node& node) {
  auto r = TOVREL_TRY(json::Record::open(node, "DeviceAuthorization",
                                         {"device_code", "user_code", "verification_uri",
                                          "verification_uri_complete", "expires_in", "interval"}));
  DeviceAuthorization d;
  d.device_code = TOVREL_TRY(r.string(0));
  d.user_code = TOVREL_TRY(r.string(1));
  d.verification_uri = TOVREL_TRY(r.string(2));
  // Without this value login shows the plain verification_uri instead; without interval,
  // poll_for_token waits 5 seconds between requests.
  d.verification_uri_complete = TOVREL_TRY(r.opt_string(3));
  d.expires_in = TOVREL_TRY(r.u64(4));
  d.interval = TOVREL_TRY(r.opt_u64(5));
  return d;
}

Result<TokenResponse> read_token_response(const json::Node& node) {
  auto r = TOVREL_TRY(json::Record::open(
      node, "TokenResponse", {"access_token", "refresh_token", "organization_id", "user"}));
  TokenResponse t;
  t.access_token = TOVREL_TRY(r.string(0));
  t.refresh_token = TOVREL_TRY(r.string_or_empty(1));
  t.organization_id = TOVREL_TRY(r.opt_string(2));
  // A missing user and an explicit null both leave t.user empty, which into_login_result accepts.
  if (const json::Node* u = r.get(3); u != nullptr && !u->is_null()) {
    auto ur =
        TOVREL_TRY(json::Record::open(*u, "AuthUser", {"id", "email", "first_name", "last_name"}));
    AuthUser user;
    user.id = TOVREL_TRY(ur.string(0));
    user.email = TOVREL_TRY(ur.string_or_empty(1));
    user.first_name = TOVREL_TRY(ur.string_or_empty(2));
    user.last_name = TOVREL_TRY(ur.string_or_empty(3));
    t.user = std::move(user);
  }
  return t;
}

// An empty error code is not a failure here: poll_for_token treats it like authorization_pending
// and keeps waiting.
Result<TokenDenial> read_token_denial(const json::Node& node) {
  auto r = TOVREL_TRY(json::Record::open(node, "TokenDenial", {"error", "error_description"}));
  TokenDenial d;
  d.error = TOVREL_TRY(r.string_or_empty(0));
  d.error_description = TOVREL_TRY(r.string_or_empty(1));
  return d;
}

// Joins code and description, so "invalid_scope" with "unknown scope" gives "invalid_scope:
// unknown scope", while a blank description leaves the code alone. The text comes from the server,
// hence the limit on its length.
std::string TokenDenial::detail() const {
  const std::string candidate =
      is_blank(error_description) ? error : fmt::format("{}: {}", error, error_description);
  return first_chars(candidate, 300);
}

LoginResult into_login_result(TokenResponse t) {
  LoginResult r;
  r.credentials = Credentials{std::move(t.access_token), std::move(t.refresh_token)};
  // An identity needs both the user and the organization id. With either missing it stays empty,
  // and login depends on fetch_identity to supply one.
  if (t.user && t.organization_id)
    r.identity = Identity{t.user->id,        t.user->email,      t.user->first_name,
                          t.user->last_name, *t.organization_id, ""};
  return r;
}

FormPairs refresh_form(const std::string& client_id, const std::string& refresh_token,
                       const std::optional<std::string>& organization_id) {
  FormPairs f{
      {"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  // Without an organization the pair is left out of the form rather than sent with an empty value.
  if (organization_id) f.emplace_back("organization_id", *organization_id);
  return f;
}

// The path is appended directly, so base_url must not end in a slash; normalize_base_url produces
// that form. Both endpoints are checked here, fallbacks included, before a caller can post to
// them.
Result<AuthConfig> fetch_auth_config(HttpClient& client, const std::string& base_url) {
  AuthConfig c =
      TOVREL_TRY(get_json<AuthConfig>(client, base_url + "/v1/info", std::nullopt,
                                      "fetching sign-in configuration", read_platform_info));
  TOVREL_TRY(
      require_trusted_endpoint(c.device_authorization_endpoint, "device authorization endpoint"));
  TOVREL_TRY(require_trusted_endpoint(c.token_endpoint, "token endpoint"));
  return c;
}

// True means only that the opener process was started, not that a page appeared, which is why
// login prints the URL in either case.
bool try_open_browser(const std::string& url) {
  // Only web addresses are handed to the desktop's opener.
  if (!base::starts_with_ascii_nocase(url, "https://") &&
      !base::starts_with_ascii_nocase(url, "http://"))
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null for its standard streams so that its output cannot mix with the
  // progress login writes to the terminal.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The URL is an argument of its own and no shell parses it on the way to xdg-open, so characters
  // such as & need no quoting.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
  // Destroyed before rc is examined, so that the failure path releases the actions too.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // The opener is not awaited by the command; a detached thread reaps it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

namespace {

// Ends with a token, or with an error on refusal, expiry, a failed request or an interrupted
// pause. The interactive flag affects only the progress dots.
Result<LoginResult> poll_for_token(HttpClient& client, const AuthConfig& config,
                                   const DeviceAuthorization& device, OutStream& out,
                                   bool interactive) {
  using Clock = std::chrono::steady_clock;
  // Lifetimes and intervals are whole numbers up to 2^64 - 1 seconds; beyond
  // about 290 years the clock's nanoseconds overflow, so longer waits are cut
  // to a century, which no sign-in outlives.
  constexpr std::uint64_t kLongest = 100ULL * 365 * 24 * 3600;
  // The cap is applied to the unsigned count, before conversion to the signed seconds type could
  // turn a huge value negative.
  auto seconds = [&](std::uint64_t s) { return std::chrono::seconds(std::min(s, kLongest)); };
  // A steady clock keeps the deadline in place when the system's wall clock is changed.
  const auto deadline = Clock::now() + seconds(device.expires_in);
  // An absent interval becomes 5 seconds and 0 becomes 1, so the loop cannot poll without pausing.
  std::chrono::seconds interval =
      seconds(device.interval ? std::max<std::uint64_t>(*device.interval, 1) : 5);
  const std::string expired = "the sign-in code expired; run `tovrel login` again";
  for (;;) {
    if (Clock::now() >= deadline) return fail(expired);
    // The pause precedes even the first request and is cut to the remaining lifetime: with a 5
    // second interval and 3 seconds left it waits 3, and the check below then ends the loop
    // without another request.
    TOVREL_TRY(pause_for(std::min<Clock::duration>(interval, deadline - Clock::now()),
                         client.interrupt()));
    if (Clock::now() >= deadline) return fail(expired);
    auto response = client.post_form(
        config.token_endpoint, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                {"device_code", device.device_code},
                                {"client_id", config.client_id}});
    // A request that yields no response ends the sign-in at once, whereas an unreadable reply with
    // a non-2xx status is simply polled past.
    if (!response)
      return tl::unexpected(request_error(std::move(response).error(),
                                          "polling for sign-in approval",
                                          "polling for sign-in approval"));
    // A parse error is kept in node for now, because its meaning depends on the status: fatal for
    // a 2xx reply, ignored for others, such as an HTML page from a gateway.
    auto node = json::parse(response->body);
    if (response->status >= 200 && response->status <= 299) {
      auto token =
          node ? read_token_response(*node) : Result<TokenResponse>(tl::unexpected(node.error()));
      if (!token) return tl::unexpected(std::move(token).error().context("parsing token response"));
      return into_login_result(std::move(*token));
    }
    if (!node) continue;
    auto denial = read_token_denial(*node);
    if (!denial) continue;
    const std::string& code = denial->error;
    if (code == "authorization_pending" || code.empty()) {
      if (interactive) {
        TOVREL_TRY(out.write("."));
        TOVREL_TRY(out.flush());
      }
    } else if (code == "slow_down") {
      // The increase lasts for all later rounds: 5 seconds becomes 10, then 15 after a second
      // slow_down. The cap keeps repeated additions within the clock's range.
      interval = std::min(interval + std::chrono::seconds(5), seconds(kLongest));
    } else if (code == "access_denied") {
      return fail("sign-in was declined");
    } else if (code == "expired_token") {
      return fail(expired);
    } else {
      return fail(
          fmt::format("the token endpoint rejected the sign-in: {}", sanitize(denial->detail())));
    }
  }
}

}  // namespace

Result<> login(ProfileStore& store, const LoginArgs& args, OutStream& out, const Style& style,
               const RunContext& ctx) {
  const ResolvedProfile profile =
      TOVREL_TRY(store.resolve_login(args.profile.profile, args.platform));
  const std::string& base = *profile.platform;
  // Checked before the client is created, so a refused platform address causes no request.
  TOVREL_TRY(require_trusted_platform(base));
  HttpClient client = TOVREL_TRY(http_client(ctx.interrupted));
  TOVREL_TRY(write_heading(out, style, "Sign in to Tovrel"));
  TOVREL_TRY(write_key_value(out, style, "Profile", sanitize(profile.name)));
  TOVREL_TRY(write_key_value(out, style, "Platform", sanitize(base)));
  TOVREL_TRY(write_line(out, ""));
  // Makes the heading visible before the network requests, which may take a while.
  TOVREL_TRY(out.flush());

  const AuthConfig config = TOVREL_TRY(fetch_auth_config(client, base));
  const std::string label = "requesting device authorization";
  // The request carries only the public client id, and its answer sends no
  // credential anywhere: it may follow a redirect to another origin.
  auto response = client.post_form(config.device_authorization_endpoint,
                                   {{"client_id", config.client_id}}, Redirects::AnyOrigin);
  if (!response) return tl::unexpected(request_error(std::move(response).error(), label, label));
  if (response->status < 200 || response->status > 299)
    return tl::unexpected(http_failure(label, *response));
  // The lambda gives TOVREL_TRY a function of its own to return from, so parse and field errors
  // both land in device and receive the same context below.
  auto device = [&]() -> Result<DeviceAuthorization> {
    auto node = TOVREL_TRY(json::parse(response->body));
    return read_device_authorization(node);
  }();
  if (!device)
    return tl::unexpected(
        std::move(device).error().context(fmt::format("parsing {} response", label)));

  const std::string url = device->verification_uri_complete.value_or(device->verification_uri);
  // Without a terminal the browser is not tried at all, and the user is asked to open the URL by
  // hand.
  if (style.terminal && try_open_browser(url)) {
    TOVREL_TRY(write_line(out, style.success("Browser opened")));
    TOVREL_TRY(write_line(out, "  If it did not open, visit:"));
  } else {
    TOVREL_TRY(write_line(out, "Open this URL in your browser:"));
  }
  TOVREL_TRY(write_line(out, "  " + style.cyan(sanitize(url))));
  TOVREL_TRY(write_line(out, ""));
  TOVREL_TRY(write_key_value(out, style, "Confirm code", style.bold(sanitize(device->user_code))));
  TOVREL_TRY(write_line(out, ""));
  // Rounds up without first adding to expires_in, which could overflow: 900 gives 15, 901 gives 16
  // and 30 gives 1.
  const std::uint64_t minutes = device->expires_in / 60 + (device->expires_in % 60 != 0 ? 1 : 0);
  TOVREL_TRY(out.write(
      fmt::format("{} Waiting for approval (expires in {} min)", style.muted("◌"), minutes)));
  // The line has no newline yet, because the polling dots are appended to it, so it must be
  // flushed to show.
  TOVREL_TRY(out.flush());
  auto result = poll_for_token(client, config, *device, out, style.terminal);
  // Closes the line of dots before either outcome is reported.
  TOVREL_TRY(write_line(out, ""));
  if (!result) return tl::unexpected(std::move(result).error());

  // Starts with the identity from the token response. A successful lookup replaces it; a failed
  // one, unless interrupted, is dropped, since the credentials have already been obtained.
  std::optional<Identity> identity = result->identity;
  auto fetched = fetch_identity(client, base, result->credentials.access_token, result->identity);
  if (fetched)
    identity = std::move(*fetched);
  else if (is_interrupted(fetched.error()))  // stopped before anything is stored
    return tl::unexpected(std::move(fetched).error());
  const auto file = TOVREL_TRY(store.record_login(profile, identity, result->credentials));
  TOVREL_TRY(write_line(out, ""));
  TOVREL_TRY(write_line(
      out, style.success(fmt::format("Signed in as profile {}", quote_name(profile.name)))));
  if (file)
    TOVREL_TRY(
        write_line(out, "  " + style.muted(fmt::format(
                                   "No usable OS keychain; credentials stored in {} (mode 0600)",
                                   file->string()))));
  return write_line(out, "  " + style.muted("Next: tovrel registry login"));
}

}  // namespace tovrel::cli
