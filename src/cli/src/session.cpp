// Session state of a profile: whoami and logout.
#include <fmt/format.h>

#include "commands.hpp"
#include "tovrel/base/try.hpp"

namespace tovrel::cli {

namespace {

// Checks the stored session against the platform, keeping the identity slot current.
Result<> verify_session(ProfileStore& store, const ResolvedProfile& profile, std::optional<Identity>& identity) {
  if (!profile.platform) return fail(fmt::format("profile {} has no configured platform", quote_name(profile.name)));
  return fail("verifying a session needs the platform client, which this build lacks");
}

}  // namespace

Result<int> whoami(ProfileStore& store, const std::optional<std::string>& name, OutStream& out, const Style& style) {
  const ResolvedProfile profile = store.resolve(name);
  const CredentialStatus status = TOVREL_TRY(store.credential_status(profile.name));
  std::optional<Identity> identity = profile.identity;
  std::optional<Result<>> verified;
  if (status == CredentialStatus::SignedIn) verified = verify_session(store, profile, identity);

  TOVREL_TRY(write_heading(out, style, "Authentication"));
  TOVREL_TRY(write_key_value(out, style, "Profile",
                             profile.is_default ? fmt::format("{} {}", profile.name, style.muted("(default)"))
                                                : profile.name));
  TOVREL_TRY(write_key_value(out, style, "Platform", profile.platform.value_or("not configured")));
  TOVREL_TRY(write_key_value(out, style, "Status", style.status(status)));
  if (status == CredentialStatus::SignedIn && identity) {
    if (!identity->email.empty()) TOVREL_TRY(write_key_value(out, style, "Account", sanitize(identity->email)));
    if (!identity->user_id.empty()) TOVREL_TRY(write_key_value(out, style, "User", sanitize(identity->user_id)));
    TOVREL_TRY(write_key_value(out, style, "Organization", sanitize(identity->organization_id)));
  }
  if (verified) {
    if (*verified) {
      TOVREL_TRY(write_key_value(out, style, "Session", style.green("✓ verified")));
      return 0;
    }
    TOVREL_TRY(write_key_value(out, style, "Session",
                               style.yellow(fmt::format("not verified — {}", sanitize(verified->error().to_string())))));
    return 1;
  }
  TOVREL_TRY(write_line(out, ""));
  TOVREL_TRY(write_line(out, fmt::format("  Run {} to sign in.", style.bold(profile.login_hint()))));
  return 1;
}

Result<> logout(ProfileStore& store, const std::optional<std::string>& name, OutStream& out, const Style& style) {
  const ResolvedProfile profile = store.resolve(name);
  const bool deleted = TOVREL_TRY(store.logout(profile.name));
  if (deleted) return write_line(out, style.success(fmt::format("Signed out of profile {}", quote_name(profile.name))));
  return write_line(out, style.muted(fmt::format("Profile {} is already signed out.", quote_name(profile.name))));
}

}  // namespace tovrel::cli
