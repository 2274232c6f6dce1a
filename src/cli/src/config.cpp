/*
 * Finds, reads and writes the TOML config and resolves profiles from it. Config is the in-memory
 * form: load checks the bytes for UTF-8 and parses them, and save sends to_toml through
 * write_private. ProfileStore pairs a Config with a CredentialsStore. Its config edits go through
 * change, which rereads the file under a lock so that edits of concurrent processes are kept.
 * Lookups such as resolve use config_ as last loaded, without touching the disk. Tokens are not
 * part of the TOML; they go to credentials_.
 */
#include "tovrel/cli/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tovrel/base/json_text.hpp"
#include "tovrel/base/try.hpp"

#include "files.hpp"

namespace tovrel::cli {
namespace fs = std::filesystem;

// ---------------------------------------------------------------- locations

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset; taken as it is, it would make the later paths relative to the
  // working directory.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  // The password entry lives in storage owned by the C library, so the folder is copied into a
  // path before returning.
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

// Only an absolute value of the variable is used; an empty or relative one is ignored. With
// XDG_CONFIG_HOME=conf and HOME=/home/u, the config folder is /home/u/.config.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

// Only computes the path and creates nothing. XDG_CONFIG_HOME=/x gives /x/tovrel/config.toml.
Result<fs::path> config_path() {
  auto dir = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!dir) return fail("cannot locate the user config directory");
  return *dir / "tovrel" / "config.toml";
}

Result<fs::path> credentials_path() {
  auto dir = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!dir) return fail("cannot locate the local data directory");
  return *dir / "tovrel" / "credentials.json";
}

// ---------------------------------------------------------------- TOML reading

namespace {

// Names a value for type_error. Scalars show their value, containers only their kind, and the date
// and time types share the default case.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return fmt::format("string {}", quote_name(n.as_string()->get()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "a date or time";
  }
}

// For `profiles = 3` this gives: invalid type: integer `3`, expected a map for key `profiles`.
Error type_error(const toml::node& n, std::string_view expected, std::string_view key) {
  return Error(
      fmt::format("invalid type: {}, expected {} for key `{}`", describe(n), expected, key));
}

Result<std::string> read_string(const toml::node& n, std::string_view key) {
  if (auto s = n.as_string()) return s->get();
  return tl::unexpected(type_error(n, "a string", key));
}

// The fields of a record given as a table (matched by key) or as an array (by position).
Result<std::vector<const toml::node*>> record_fields(const toml::node& n, std::string_view record,
                                                     const std::vector<std::string_view>& keys,
                                                     std::string_view key) {
  // One slot per key, null where the field is absent, so callers treat a missing table key and a
  // short array alike. The pointers lead into the parsed document and are valid only while it
  // lives. A Profile given as an array of two strings fills slots 0 and 1 and leaves the identity
  // null.
  std::vector<const toml::node*> out(keys.size(), nullptr);
  if (const auto* t = n.as_table()) {
    // Table keys that are not in the list are passed over without an error.
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = t->get(keys[i]);
    return out;
  }
  if (const auto* a = n.as_array()) {
    // An array has no names to tell extra elements by, so one longer than the key list is refused.
    if (a->size() > keys.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array for key `{}`",
                              a->size(), key));
    for (std::size_t i = 0; i < a->size(); ++i) out[i] = a->get(i);
    return out;
  }
  return tl::unexpected(type_error(n, fmt::format("struct {}", record), key));
}

Result<Identity> read_identity(const toml::node& n, const std::string& key) {
  static const std::vector<std::string_view> keys = {
      "user_id", "email", "first_name", "last_name", "organization_id", "organization_name"};
  auto f = TOVREL_TRY(record_fields(n, "Identity", keys, key));
  // The slots must stay in the order of keys, because f, keys and slots are all indexed by the
  // same position.
  std::string* slots[6];
  Identity id;
  slots[0] = &id.user_id;
  slots[1] = &id.email;
  slots[2] = &id.first_name;
  slots[3] = &id.last_name;
  slots[4] = &id.organization_id;
  slots[5] = &id.organization_name;
  // An absent field keeps the value of a default-constructed Identity; a present one of the wrong
  // type fails the whole read, with its dotted key in the message.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (f[i] != nullptr)
      *slots[i] = TOVREL_TRY(read_string(*f[i], fmt::format("{}.{}", key, keys[i])));
  return id;
}

Result<Profile> read_profile(const toml::node& n, const std::string& key) {
  // The order is also the meaning of the array form, so moving an entry changes how such configs
  // are read.
  static const std::vector<std::string_view> keys = {"platform_url", "registry_host", "identity"};
  auto f = TOVREL_TRY(record_fields(n, "Profile", keys, key));
  Profile p;
  if (f[0] != nullptr) p.platform_url = TOVREL_TRY(read_string(*f[0], key + ".platform_url"));
  if (f[1] != nullptr) p.registry_host = TOVREL_TRY(read_string(*f[1], key + ".registry_host"));
  if (f[2] != nullptr) p.identity = TOVREL_TRY(read_identity(*f[2], key + ".identity"));
  return p;
}

// ---------------------------------------------------------------- TOML writing

bool is_bare_key(std::string_view k) {
  // TOML allows an empty key only in quotes.
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// A TOML basic string: JSON's escapes, and DEL escaped too.
std::string toml_string(std::string_view s) {
  std::string out;
  // TOML forbids a raw DEL inside a basic string while JSON permits it, hence the extra option.
  base::append_json_string(out, s, {.escape_del = true});
  return out;
}

// The key dev-1 stays bare, while a.b is written as "a.b"; without the quotes the dot would start
// a nested table.
std::string toml_key(std::string_view k) {
  return is_bare_key(k) ? std::string(k) : toml_string(k);
}

}  // namespace

// Unknown keys are accepted and dropped. As to_toml writes only the fields of Config, neither they
// nor comments in a file edited by hand survive the next save.
Result<Config> Config::parse(std::string_view text) {
  toml::table doc;
  try {
    // The parser reports bad syntax by throwing; the exception is turned into an ordinary error
    // with line and column here.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return fail(fmt::format("{} at line {}, column {}", e.description(), b.line, b.column));
  }
  Config c;
  if (const toml::node* d = doc.get("default_profile"))
    c.default_profile = TOVREL_TRY(read_string(*d, "default_profile"));
  if (const toml::node* p = doc.get("profiles")) {
    const auto* t = p->as_table();
    // The set of profiles has to be a table because the names are its keys; the array form is
    // accepted only for the records below it.
    if (t == nullptr) return tl::unexpected(type_error(*p, "a map", "profiles"));
    for (const auto& [k, v] : *t) {
      std::string name(k.str());
      // The name is quoted in the error path as it would be in the file, so a profile a.b is
      // reported as profiles."a.b".
      c.profiles[name] = TOVREL_TRY(read_profile(v, "profiles." + toml_key(name)));
    }
  }
  return c;
}

std::string Config::to_toml() const {
  std::string out;
  // Has to come before the first table header: in TOML a key after a header belongs to that table.
  if (default_profile) out += fmt::format("default_profile = {}\n", toml_string(*default_profile));
  // With no profiles a bare header is written, which parse reads back as an empty set.
  if (profiles.empty()) {
    if (!out.empty()) out += '\n';
    out += "[profiles]\n";
    return out;
  }
  for (const auto& [name, p] : profiles) {
    if (!out.empty()) out += '\n';
    const std::string key = "profiles." + toml_key(name);
    out += fmt::format("[{}]\n", key);
    if (p.platform_url) out += fmt::format("platform_url = {}\n", toml_string(*p.platform_url));
    if (p.registry_host) out += fmt::format("registry_host = {}\n", toml_string(*p.registry_host));
    if (p.identity) {
      const Identity& i = *p.identity;
      // Goes after the profile's own keys, since keys following this header belong to the
      // identity. Headers are absolute, so the full path is repeated.
      out += fmt::format("\n[{}.identity]\n", key);
      out += fmt::format("user_id = {}\n", toml_string(i.user_id));
      out += fmt::format("email = {}\n", toml_string(i.email));
      out += fmt::format("first_name = {}\n", toml_string(i.first_name));
      out += fmt::format("last_name = {}\n", toml_string(i.last_name));
      out += fmt::format("organization_id = {}\n", toml_string(i.organization_id));
      out += fmt::format("organization_name = {}\n", toml_string(i.organization_name));
    }
  }
  return out;
}

Result<Config> Config::load(const Interrupt& interrupt) {
  const fs::path path = TOVREL_TRY(config_path());
  auto bytes = read_file(path, interrupt);
  if (!bytes)
    return tl::unexpected(
        std::move(bytes).error().context(fmt::format("reading config {}", path.string())));
  // A successful read that yields no content counts as an empty config, so callers need no special
  // case for a first run.
  if (!*bytes) return Config{};
  if (!is_utf8(**bytes))
    return tl::unexpected(Error("stream did not contain valid UTF-8")
                              .context(fmt::format("reading config {}", path.string())));
  return context(parse(**bytes), fmt::format("parsing config {}", path.string()));
}

// Takes no lock itself. ProfileStore::change calls it with the folder lock held; a caller without
// the lock could overwrite another process's edit.
Result<> Config::save() const {
  const fs::path path = TOVREL_TRY(config_path());
  return context(write_private(path, to_toml()), fmt::format("writing config {}", path.string()));
}

// The explicit name wins, then the configured default, then the literal "default". The result need
// not name an existing profile.
std::string Config::profile_name(const std::optional<std::string>& explicit_name) const {
  if (explicit_name) return *explicit_name;
  if (default_profile) return *default_profile;
  return "default";
}

// ---------------------------------------------------------------- profiles

std::string ResolvedProfile::login_hint() const {
  // The default profile needs no option, as resolve picks it when no name is given.
  if (is_default) return "tovrel login";
  // A known platform can be left out of the hint because resolve_login takes it from the stored
  // profile.
  if (platform && !platform->empty()) return fmt::format("tovrel login --profile {}", name);
  return fmt::format("tovrel login --profile {} --platform <url>", name);
}

Result<ProfileStore> ProfileStore::load(const Interrupt& interrupt) {
  return load(system_keychain(), interrupt);
}

Result<ProfileStore> ProfileStore::load(std::shared_ptr<Keychain> keychain,
                                        const Interrupt& interrupt) {
  // The config is read at once, while the credentials file is only located here; CredentialsStore
  // reads it when tokens are asked for.
  Config config = TOVREL_TRY(Config::load(interrupt));
  fs::path file = TOVREL_TRY(credentials_path());
  return ProfileStore(std::move(config),
                      CredentialsStore(std::move(file), std::move(keychain), interrupt), interrupt);
}

// Applies an edit to the config on disk and in memory. The edit returns true when there is
// something to write, false when there is not, or an error to stop. It can run twice, on two
// separately loaded Configs, so it must work from its argument alone and set any captured result
// afresh on each run.
template <class Edit>
Result<> ProfileStore::change(const Edit& edit) {
  // First without the lock: an edit that fails or changes nothing creates no folder.
  Config now = TOVREL_TRY(Config::load(interrupt_));
  if (!TOVREL_TRY(edit(now))) {
    // Nothing is written, but config_ still takes up what the file holds now.
    config_ = std::move(now);
    return {};
  }
  // The folder is made and locked ahead of the write: its failures are the write's.
  const fs::path path = TOVREL_TRY(config_path());
  const fs::path dir = path.parent_path();
  const std::string writing = fmt::format("writing config {}", path.string());
  TOVREL_TRY(context(make_private_dir(dir), writing));
  // The folder is locked rather than config.toml, because write_private replaces the file by a
  // rename and a lock on the old file would not cover the new one.
  const FileLock lock = TOVREL_TRY(context(FileLock::take(dir, interrupt_), writing));
  // The copy read before the lock may be out of date by now, so the file is read again and the
  // edit repeated on that content.
  config_ = TOVREL_TRY(Config::load(interrupt_));
  if (!TOVREL_TRY(edit(config_))) return {};
  return config_.save();
}

// A name without a stored profile is no error: the result then has no platform and no identity,
// which is what a first sign-in starts from.
ResolvedProfile ProfileStore::resolve(const std::optional<std::string>& name) const {
  ResolvedProfile r;
  r.name = config_.profile_name(name);
  if (auto it = config_.profiles.find(r.name); it != config_.profiles.end()) {
    if (it->second.platform_url) r.platform = normalize_base_url(*it->second.platform_url);
    r.identity = it->second.identity;
  }
  // With no default configured, the profile called "default" counts as the default one.
  r.is_default = r.name == config_.default_profile.value_or("default");
  return r;
}

Result<ResolvedProfile> ProfileStore::resolve_login(
    const std::optional<std::string>& name, const std::optional<std::string>& platform) const {
  ResolvedProfile r = resolve(name);
  // The platform given by the caller wins over the stored one, and the built-in URL is used only
  // when neither exists. A URL that is present but empty is not replaced and is refused below.
  if (platform)
    r.platform = normalize_base_url(*platform);
  else if (!r.platform)
    r.platform = std::string(kDefaultPlatformUrl);
  if (r.platform->empty()) {
    ResolvedProfile hint = r;
    hint.platform.reset();
    return fail(
        fmt::format("profile {} has no platform; run `{}`", quote_name(r.name), hint.login_hint()));
  }
  return r;
}

// Writes the config first, so a failed config write leaves the tokens unsaved. The returned path
// names the file that holds the tokens and is empty when the keychain took them.
Result<std::optional<fs::path>> ProfileStore::record_login(const ResolvedProfile& profile,
                                                           const std::optional<Identity>& identity,
                                                           const Credentials& credentials) {
  if (!profile.platform) return fail("cannot record a login without a platform");
  TOVREL_TRY(change([&](Config& c) -> Result<bool> {
    // Creates the profile if this is its first sign-in.
    Profile& p = c.profiles[profile.name];
    // The registry host was named by the platform signed in to before: the credential helper
    // would hand another platform's tokens to it.
    if (p.platform_url && normalize_base_url(*p.platform_url) != *profile.platform)
      p.registry_host.reset();
    p.platform_url = *profile.platform;
    // Also replaces an earlier identity with none when the caller has none to give.
    p.identity = identity;
    // The first profile signed in to becomes the default; later sign-ins leave the choice alone.
    if (!c.default_profile) c.default_profile = profile.name;
    return true;
  }));
  return credentials_.save(profile.name, credentials);
}

Result<> ProfileStore::update_identity(const std::string& name, const Identity& identity) {
  return change([&](Config& c) -> Result<bool> {
    // Looks up without inserting, so a profile that another process removed in the meantime gives
    // an error and is not brought back.
    auto it = c.profiles.find(name);
    if (it == c.profiles.end()) return fail(fmt::format("no profile named {}", quote_name(name)));
    it->second.identity = identity;
    return true;
  });
}

Result<> ProfileStore::set_registry_host(const std::string& name, const std::string& host) {
  return change([&](Config& c) -> Result<bool> {
    if (!c.profiles.contains(name))
      return fail(fmt::format("no profile named {}", quote_name(name)));
    // Keeps a host with at most one profile, because resolve_registry returns the first match. If
    // profile a holds host h and h is set on b, a loses it in the same write.
    for (auto& [n, p] : c.profiles) {
      if (n == name)
        p.registry_host = host;
      else if (p.registry_host == host)
        p.registry_host.reset();
    }
    return true;
  });
}

std::optional<ResolvedProfile> ProfileStore::resolve_registry(const std::string& host) const {
  // Compares the text exactly, so the host must be spelled as it was stored.
  for (const auto& [n, p] : config_.profiles)
    if (p.registry_host == host) return resolve(n);
  return std::nullopt;
}

namespace {
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}
}  // namespace

Result<CredentialStatus> ProfileStore::credential_status(const std::string& name) {
  auto c = TOVREL_TRY(credentials_.get(name));
  if (!c) return CredentialStatus::SignedOut;
  // Tokens that are present but only whitespace are told apart from having none at all.
  if (blank(c->access_token) || blank(c->refresh_token)) return CredentialStatus::Incomplete;
  return CredentialStatus::SignedIn;
}

Result<std::optional<Credentials>> ProfileStore::credentials(const std::string& name) {
  return credentials_.get(name);
}

Result<> ProfileStore::replace_credentials(const std::string& name,
                                           const Credentials& credentials) {
  // Drops the path that save returns; callers learn only whether it worked.
  TOVREL_TRY(credentials_.save(name, credentials));
  return {};
}

Result<> ProfileStore::set_default(const std::string& name) {
  return change([&](Config& c) -> Result<bool> {
    if (!c.profiles.contains(name))
      return fail(
          fmt::format("no profile named {}; run `tovrel login --profile <name>` to create it",
                      quote_name(name)));
    c.default_profile = name;
    return true;
  });
}

// Removes only the tokens. The profile stays in the config, and the result says whether there was
// anything to delete.
Result<bool> ProfileStore::logout(const std::string& name) { return credentials_.remove(name); }

// The tokens go first: if deleting them fails, the profile is still listed and the command can be
// repeated.
Result<RemoveOutcome> ProfileStore::remove(const std::string& name) {
  const bool deleted = TOVREL_TRY(credentials_.remove(name));
  RemoveOutcome outcome;
  TOVREL_TRY(change([&](Config& c) -> Result<bool> {
    // Set anew on each run, because change may call this twice and the profile may disappear
    // between the two runs.
    outcome = RemoveOutcome{deleted, false};
    // Returning false skips the write. The outcome still carries whether tokens were deleted for a
    // name the config does not know.
    if (c.profiles.erase(name) == 0) return false;
    outcome.removed = true;
    if (c.default_profile == name) {
      // Without a default, profile_name falls back to "default" until another one is set.
      c.default_profile.reset();
      outcome.was_default = true;
    }
    return true;
  }));
  return outcome;
}

}  // namespace tovrel::cli
