// Session state of a profile: refresh, identity, whoami and logout.
#include <fmt/format.h>

#include "tovrel/base/try.hpp"

#include "auth.hpp"
#include "commands.hpp"
#include "files.hpp"

namespace tovrel::cli {

namespace {

// An empty string counts as blank too, since the search finds nothing in it either.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Stores the new identity when it differs from the slot's; the slot follows.
Result<> record_identity(ProfileStore& store, const ResolvedProfile& profile,
                         std::optional<Identity>& slot, const Identity& identity) {
  if (slot && *slot == identity) {
    slot = identity;
    return {};
  }
  // Saved before the slot changes, so a failed save leaves the caller with the identity it had.
  TOVREL_TRY(store.update_identity(profile.name, identity));
  slot = identity;
  return {};
}

// Tests the session by asking the platform who the stored access token belongs to. If that fails
// for any reason but an interruption, the session is refreshed once and the question repeated; a
// second failure is final. The slot carries the known identity in and the confirmed one out.
Result<> verify_session(ProfileStore& store, const ResolvedProfile& profile,
                        std::optional<Identity>& slot, const Interrupt& interrupt) {
  if (!profile.platform)
    return fail(fmt::format("profile {} has no configured platform", quote_name(profile.name)));
  TOVREL_TRY(require_trusted_platform(*profile.platform));
  auto creds = TOVREL_TRY(store.credentials(profile.name));
  if (!creds)
    return fail(fmt::format("profile {} is not signed in; run `{}`", quote_name(profile.name),
                            profile.login_hint()));
  HttpClient client = TOVREL_TRY(http_client(interrupt));
  // The slot is passed along because email and names are copied from the earlier identity.
  auto id = fetch_identity(client, *profile.platform, creds->access_token, slot);
  if (id) return record_identity(store, profile, slot, *id);
  if (is_interrupted(id.error())) return tl::unexpected(std::move(id).error());
  LoginResult refreshed = TOVREL_TRY(refresh_session_in(client, store, profile, std::nullopt));
  // Set before the second request, so the caller keeps the refreshed identity even if that request
  // fails.
  slot = refreshed.identity;
  Identity fresh = TOVREL_TRY(
      fetch_identity(client, *profile.platform, refreshed.credentials.access_token, slot));
  return record_identity(store, profile, slot, fresh);
}

}  // namespace

// Trades the stored refresh token for new credentials and saves them before returning. The profile
// must have a platform that passes the trust check, which comes before any token is read or sent.
// The credentials lock is held from the second token read until the return, network requests
// included, so callers must not already hold it.
Result<LoginResult> refresh_session_in(HttpClient& client, ProfileStore& store,
                                       const ResolvedProfile& profile,
                                       const std::optional<std::string>& organization_id) {
  if (!profile.platform)
    return fail(fmt::format("profile {} has no configured platform", quote_name(profile.name)));
  TOVREL_TRY(require_trusted_platform(*profile.platform));
  const std::string name = quote_name(profile.name);
  const std::string hint = profile.login_hint();

  // Drops the cached copy first, so each call sees what is stored now. Missing credentials and a
  // blank refresh token get separate messages, both pointing to a new login.
  auto stored_tokens = [&]() -> Result<Credentials> {
    store.forget_cached_credentials(profile.name);
    auto creds = TOVREL_TRY(store.credentials(profile.name));
    if (!creds) return fail(fmt::format("profile {} is not signed in; run `{}`", name, hint));
    if (blank(creds->refresh_token))
      return fail(fmt::format("profile {} has no refresh token; run `{}`", name, hint));
    return *creds;
  };
  // Nothing to refresh is told as such, whatever the folder allows; then the tokens are read
  // again under the lock, so that no other command spends them meanwhile. A lock that cannot
  // be taken is a failure to save what the refresh would bring.
  TOVREL_TRY(stored_tokens());
  const FileLock lock =
      TOVREL_TRY(context(take_credentials_lock(store.credentials_file(), client.interrupt()),
                         "saving refreshed credentials"));
  // Another command may have refreshed while this one waited for the lock, so the values of the
  // first read are not used.
  const Credentials creds = TOVREL_TRY(stored_tokens());
  // The tokens are the ones stored now, the platform the one named when this command loaded
  // config.toml: a sign-in of the profile elsewhere meanwhile must not send them there.
  const Config now = TOVREL_TRY(Config::load(client.interrupt()));
  // A profile that is gone, has no platform, or names a different one after normalizing stops the
  // refresh before any request is made.
  const auto stored = now.profiles.find(profile.name);
  if (stored == now.profiles.end() || !stored->second.platform_url ||
      normalize_base_url(*stored->second.platform_url) != *profile.platform)
    return fail(
        fmt::format("profile {} was signed in to another platform or removed while this command "
                    "ran; run it again",
                    name));

  const AuthConfig config = TOVREL_TRY(fetch_auth_config(client, *profile.platform));
  auto response = client.post_form(
      config.token_endpoint, refresh_form(config.client_id, creds.refresh_token, organization_id));
  if (!response)
    return tl::unexpected(
        request_error(std::move(response).error(), "refreshing session", "refreshing session"));
  // Parsed before the status is checked because both outcomes need the body: a denial outside 200
  // to 299, tokens within. A parse error is reported by whichever branch applies.
  auto node = json::parse(response->body);
  if (response->status < 200 || response->status > 299) {
    auto denial =
        node ? read_token_denial(*node) : Result<TokenDenial>(tl::unexpected(node.error()));
    if (!denial)
      return tl::unexpected(std::move(denial).error().context(
          fmt::format("session refresh returned HTTP {} with an invalid response",
                      status_text(response->status))));
    return fail(fmt::format("session refresh was rejected: {}; run `{}`",
                            sanitize(denial->detail()), hint));
  }
  auto token =
      node ? read_token_response(*node) : Result<TokenResponse>(tl::unexpected(node.error()));
  if (!token)
    return tl::unexpected(std::move(token).error().context("parsing session refresh response"));
  // When the organization id is unchanged, the name already known for it replaces the one in the
  // result. For a different organization the old name would be wrong, so the result is left alone.
  LoginResult result = into_login_result(std::move(*token));
  if (result.identity && profile.identity &&
      profile.identity->organization_id == result.identity->organization_id)
    result.identity->organization_name = profile.identity->organization_name;

  // Comes before the identity update because the platform may no longer accept the old refresh
  // token; losing the new one would force another login.
  if (auto saved = store.replace_credentials(profile.name, result.credentials); !saved)
    return tl::unexpected(std::move(saved).error().context("saving refreshed credentials"));
  // A response without an identity keeps the profile's own, and the store is written only when the
  // two differ.
  if (!result.identity) {
    result.identity = profile.identity;
  } else if (!profile.identity || *profile.identity != *result.identity) {
    TOVREL_TRY(store.update_identity(profile.name, *result.identity));
  }
  return result;
}

// Builds an identity from two sources: user id and organization come from the platform's answer,
// email and names from the previous identity. Without a previous one they keep their initial
// values. Nothing is saved here; that is left to the caller.
Result<Identity> fetch_identity(HttpClient& client, const std::string& base_url,
                                const std::string& access_token,
                                const std::optional<Identity>& previous) {
  MeResponse me = TOVREL_TRY(get_json<MeResponse>(client, base_url + "/v1/me", access_token,
                                                  "fetching identity", read_me));
  Identity id;
  id.user_id = me.subject_id;
  if (previous) {
    id.email = previous->email;
    id.first_name = previous->first_name;
    id.last_name = previous->last_name;
  }
  if (me.organization) {
    const MeOrganization& o = *me.organization;
    // The organization's own id is preferred, with the provider's id standing in when it is
    // absent.
    id.organization_id = o.id ? *o.id : o.provider_id;
    id.organization_name = o.name;
  }
  return id;
}

// Shows the profile and checks its session with the platform. The exit code is 0 only for a
// verified session; signed out, incomplete and unverified all give 1, after the details have been
// printed.
Result<int> whoami(ProfileStore& store, const std::optional<std::string>& name, OutStream& out,
                   const Style& style, const RunContext& ctx) {
  const ResolvedProfile profile = store.resolve(name);
  const CredentialStatus status = TOVREL_TRY(store.credential_status(profile.name));
  std::optional<Identity> identity = profile.identity;
  // Stays empty when the profile is not signed in, which tells "not checked" apart from "checked
  // and failed" further down.
  std::optional<Result<>> verified;
  if (status == CredentialStatus::SignedIn) {
    // Runs before anything is printed, so an interruption leaves no partial report and the lines
    // below show the identity as updated by the check.
    verified = verify_session(store, profile, identity, ctx.interrupted);
    // An interruption ends the command; it is no verdict on the session.
    if (!*verified && is_interrupted(verified->error()))
      return tl::unexpected(std::move(*verified).error());
  }

  TOVREL_TRY(write_heading(out, style, "Authentication"));
  TOVREL_TRY(write_key_value(
      out, style, "Profile",
      profile.is_default ? fmt::format("{} {}", sanitize(profile.name), style.muted("(default)"))
                         : sanitize(profile.name)));
  TOVREL_TRY(write_key_value(out, style, "Platform",
                             sanitize(profile.platform.value_or("not configured"))));
  TOVREL_TRY(write_key_value(out, style, "Status", style.status(status)));
  if (status == CredentialStatus::SignedIn && identity) {
    if (!identity->email.empty())
      TOVREL_TRY(write_key_value(out, style, "Account", sanitize(identity->email)));
    if (!identity->user_id.empty())
      TOVREL_TRY(write_key_value(out, style, "User", sanitize(identity->user_id)));
    TOVREL_TRY(write_key_value(out, style, "Organization", sanitize(identity->organization_id)));
  }
  if (verified) {
    if (*verified) {
      TOVREL_TRY(write_key_value(out, style, "Session", style.green("✓ verified")));
      return 0;
    }
    TOVREL_TRY(write_key_value(
        out, style, "Session",
        style.yellow(fmt::format("not verified — {}", sanitize(verified->error().full_text())))));
    return 1;
  }
  TOVREL_TRY(write_line(out, ""));
  TOVREL_TRY(write_line(
      out, fmt::format("  Run {} to sign in.", style.bold(sanitize(profile.login_hint())))));
  return 1;
}

// Being signed out already is a success with a muted note, not an error, so the command can be
// repeated.
Result<> logout(ProfileStore& store, const std::optional<std::string>& name, OutStream& out,
                const Style& style) {
  const ResolvedProfile profile = store.resolve(name);
  const bool deleted = TOVREL_TRY(store.logout(profile.name));
  if (deleted)
    return write_line(
        out, style.success(fmt::format("Signed out of profile {}", quote_name(profile.name))));
  return write_line(
      out, style.muted(fmt::format("Profile {} is already signed out.", quote_name(profile.name))));
}

}  // namespace tovrel::cli
