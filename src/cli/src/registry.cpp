// Registry login and docker's credential-helper protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"

#include "auth.hpp"
#include "commands.hpp"
#include "files.hpp"

namespace tovrel::cli {

namespace fs = std::filesystem;

// Reduces a URL or bare host to the form under which registries are stored and looked up: trimmed,
// without http or https scheme, cut at the first slash, question mark or hash, and lowercased. A
// port stays, so "Host:5000/v2" becomes "host:5000". Blank text gives an empty key, which callers
// have to check for.
std::string registry_host_key(std::string_view text) {
  auto b = text.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(" \t\n\r\f\v");
  std::string_view t = text.substr(b, e - b + 1);
  if (base::starts_with_ascii_nocase(t, "https://"))
    t.remove_prefix(8);
  else if (base::starts_with_ascii_nocase(t, "http://"))
    t.remove_prefix(7);
  // With no separator find_first_of returns npos, the largest value, so std::min picks the full
  // length.
  return base::ascii_lower(t.substr(0, std::min(t.find_first_of("/?#"), t.size())));
}

// The Username reported to docker is never empty: a missing identity or an empty user id falls
// back to a fixed name.
std::string registry_username(const std::optional<Identity>& identity) {
  if (identity && !identity->user_id.empty()) return identity->user_id;
  return "tovrel";
}

// DOCKER_CONFIG names the folder, not the file, so config.json is appended to it just as it is to
// .docker under the home directory.
Result<fs::path> docker_config_path() {
  // docker takes an empty DOCKER_CONFIG as unset; so must we, or the helper would be
  // registered in ./config.json, a file docker never reads.
  if (const char* d = std::getenv("DOCKER_CONFIG"); d != nullptr && *d != '\0')
    return fs::path(d) / "config.json";
  auto home = home_dir();
  if (!home) return fail("cannot locate the home directory");
  return *home / ".docker" / "config.json";
}

// Looks for the helper in each PATH folder in turn and stops at the first hit. An empty PATH entry
// leaves the bare file name, which is looked up in the current directory, as POSIX reads such an
// entry.
bool helper_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    // In the last entry colon is npos, and substr then takes all that is left.
    std::string dir(rest.substr(0, colon));
    for (const char* name : {"docker-credential-tovrel", "docker-credential-tovrel.exe"}) {
      // The error code overload keeps an unreadable folder from throwing; it counts as not holding
      // the helper.
      std::error_code ec;
      if (fs::is_regular_file(fs::path(dir) / name, ec)) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

// Writes the text to a temporary file beside `target` and renames it over
// `target`: a crash mid-write never loses other registries' entries. A file
// this process may not write (write-protected, or another user's in a folder
// of ours) is refused as writing it in place would be: the rename needs only
// the folder, and would replace it.
Result<> replace_file(const fs::path& target, const std::string& text, unsigned mode) {
  // AT_EACCESS checks with the effective user id, the one a real write would use. ENOENT passes
  // because a file that does not exist yet is simply created.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return tl::unexpected(os_error(errno));
  fs::path tmp = target;
  tmp += fmt::format(".tmp-{}", ::getpid());
  // The temporary name varies only by process id, so two threads replacing the same target would
  // collide on it. The lock is held until the cleanup at the end is done.
  const std::lock_guard<std::mutex> hold(temporary_file_mutex());
  auto written = [&]() -> Result<> {
    // O_EXCL and O_NOFOLLOW make sure the file is newly created and no link under that name is
    // followed. A leftover from an earlier process with the same id is unlinked and creation is
    // tried once more. Mode 0600 keeps the text private until the final mode is set.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      ::unlink(tmp.c_str());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return tl::unexpected(os_error(errno));
    if (auto w = write_all(fd, text); !w) {
      ::close(fd);
      return w;
    }
    // fchmod sets the exact mode, which open would have narrowed by the umask. The fsync comes
    // before the rename so that the target name never points at data that has not reached the
    // disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
      // close can overwrite errno, so the first error is kept before it runs.
      int err = errno;
      ::close(fd);
      return tl::unexpected(os_error(err));
    }
    if (::close(fd) != 0) return tl::unexpected(os_error(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return tl::unexpected(os_error(errno));
    return {};
  }();
  // After a successful rename the temporary name is gone; only a failed attempt has something to
  // remove.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace

// Sets the host's entry under credHelpers to "tovrel" and carries the document's other settings
// over. Docker puts "docker-credential-" before that value to find the program to run. An entry
// that already says "tovrel" is accepted, so repeating a login works; one naming another helper is
// an error and leaves the file untouched.
Result<> register_credential_helper(const fs::path& path, const std::string& host,
                                    const Interrupt& interrupt) {
  // A config.json that is a symbolic link (dotfiles kept elsewhere) is
  // updated at its target, so the link stays.
  auto target = follow_links(path);
  if (!target)
    return tl::unexpected(
        std::move(target).error().context(fmt::format("reading docker config {}", path.string())));
  // Read and written back under a lock on its folder (no lock file is left beside docker's
  // file): two logins to different registries at once would otherwise each write back what
  // they read, and one entry would be lost.
  const fs::path dir = target->parent_path();
  // Stays clear when the parent path is empty and no folder has to be created, so the check below
  // passes.
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec)
    return tl::unexpected(
        os_error(ec.value())
            .context(fmt::format("creating docker config directory {}", dir.string())));
  // For a bare file name the parent is empty, and appending "." turns it into the current folder.
  // The lock lives until the function returns, past the final write.
  const FileLock lock = TOVREL_TRY(context(FileLock::take(dir / ".", interrupt),
                                           fmt::format("writing docker config {}", path.string())));
  auto bytes = read_file(*target);
  if (!bytes)
    return tl::unexpected(
        std::move(bytes).error().context(fmt::format("reading docker config {}", path.string())));
  nlohmann::json doc = nlohmann::json::object();
  // A new file is private to its user. An existing one passes its own permission bits on, since
  // the rename puts a different file in its place.
  unsigned mode = 0600;
  if (*bytes) {
    auto node = json::parse(**bytes);
    if (!node)
      return tl::unexpected(
          std::move(node).error().context(fmt::format("parsing docker config {}", path.string())));
    doc = json::to_json(*node);
    if (!doc.is_object())
      return fail(fmt::format("docker config {} is not a JSON object", path.string()));
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  // Indexing inserts a null when the key is missing, so a missing credHelpers and an explicit null
  // both become an empty object on the next line.
  auto& helpers = doc["credHelpers"];
  if (helpers.is_null()) helpers = nlohmann::json::object();
  if (!helpers.is_object())
    return fail(fmt::format("credHelpers in docker config {} is not a JSON object", path.string()));
  // Docker hands a registry's logins to the helper named here: another
  // helper's entry is never taken over.
  if (auto it = helpers.find(host); it != helpers.end() && *it != "tovrel") {
    // A value that is not a string is shown as compact JSON, since the message must still name
    // what stands in the way.
    const std::string other =
        it->is_string() ? quote_name(it->get<std::string>()) : json::compact(*it);
    return fail(fmt::format(
        "docker config {} already names the credential helper {} for {}; refusing to replace "
        "it. To let tovrel serve that registry, remove the entry {} from \"credHelpers\" in {} "
        "and run the command again",
        path.string(), other, quote_name(host), quote_name(host), path.string()));
  }
  helpers[host] = "tovrel";
  if (auto written = replace_file(*target, json::pretty(doc), mode); !written)
    return tl::unexpected(
        std::move(written).error().context(fmt::format("writing docker config {}", path.string())));
  return {};
}

namespace {

// The platform's answer about its registry. The host is kept as received and still has to go
// through registry_host_key before it is stored or compared.
struct RegistryInfo {
  std::string host;
  std::vector<std::string> namespaces;
};

// The numbers passed to the record are positions in the name list given to open: 0 is host, 1 is
// namespaces. When get yields no node the list stays empty, but a present value must be an array
// of strings.
Result<RegistryInfo> read_registry_info(const json::Node& node) {
  auto r = TOVREL_TRY(json::Record::open(node, "RegistryInfo", {"host", "namespaces"}));
  RegistryInfo info;
  info.host = TOVREL_TRY(r.string(0));
  if (const json::Node* ns = r.get(1)) {
    if (!ns->is_array()) return tl::unexpected(json::invalid_type(*ns, "a sequence"));
    for (const json::Node& n : ns->as_array())
      info.namespaces.push_back(TOVREL_TRY(json::as_string(n)));
  }
  return info;
}

// Answers docker's "get" with a newly refreshed access token as the Secret. The int is the exit
// code: 1 means a refusal explained on the output stream, while an error result is left for the
// caller to report.
Result<int> credential_get(ProfileStore& store, const std::string& server_url, OutStream& out,
                           const Interrupt& interrupt) {
  const std::string key = registry_host_key(server_url);
  auto profile = store.resolve_registry(key);
  if (!profile) {
    // Docker recognizes this exact text as "no credentials stored" and carries on without a login;
    // other wording would be treated as a failure.
    TOVREL_TRY(write_line(out, "credentials not found in native keychain"));
    return 1;
  }
  HttpClient client = TOVREL_TRY(http_client(interrupt));
  auto session = refresh_session_in(client, store, *profile, std::nullopt);
  // An interruption is passed up as an error, not written out as if it were an answer about the
  // credentials.
  if (!session && is_interrupted(session.error())) return tl::unexpected(session.error());
  if (!session) {
    // Docker takes a helper's error message from standard output, so the reason goes to the same
    // stream as the credentials would.
    TOVREL_TRY(write_line(out, sanitize(session.error().full_text())));
    return 1;
  }
  nlohmann::ordered_json o;
  // Returned exactly as docker sent it, not in the shortened key form used for the lookup.
  o["ServerURL"] = server_url;
  o["Username"] = registry_username(session->identity);
  o["Secret"] = session->credentials.access_token;
  return write_line(out, json::compact(o)).map([] { return 0; });
}

// Maps each remembered registry host to a username without contacting the platform. Profiles
// without a host are skipped, and if two share one, the profile visited later sets the name.
Result<> credential_list(ProfileStore& store, OutStream& out) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [name, p] : store.config().profiles)
    if (p.registry_host) o[*p.registry_host] = registry_username(p.identity);
  return write_line(out, json::compact(o));
}

}  // namespace

// Refreshes the session, asks the platform for its registry, remembers the host in the profile and
// then registers the helper with docker. A failure at any step ends the login, but a host already
// stored in the profile stays there.
Result<> registry_login(ProfileStore& store, const std::optional<std::string>& name, OutStream& out,
                        const Style& style, const RunContext& ctx) {
  const ResolvedProfile profile = store.resolve(name);
  if (!profile.platform)
    return fail(fmt::format("profile {} has no configured platform; run `{}`",
                            quote_name(profile.name), profile.login_hint()));
  TOVREL_TRY(write_heading(out, style, "Container registry"));
  TOVREL_TRY(write_key_value(out, style, "Profile", sanitize(profile.name)));
  TOVREL_TRY(write_key_value(out, style, "Platform", sanitize(*profile.platform)));
  TOVREL_TRY(write_line(out, ""));
  TOVREL_TRY(write_line(out, style.muted("◌") + " Refreshing session…"));
  // Flushed so that the progress line shows before the network request makes the user wait.
  TOVREL_TRY(out.flush());
  HttpClient client = TOVREL_TRY(http_client(ctx.interrupted));
  LoginResult session = TOVREL_TRY(refresh_session_in(client, store, profile, std::nullopt));
  TOVREL_TRY(write_line(out, style.muted("◌") + " Looking up registry…"));
  TOVREL_TRY(out.flush());
  RegistryInfo info = TOVREL_TRY(get_json<RegistryInfo>(
      client, *profile.platform + "/v1/registry/info", session.credentials.access_token,
      "fetching registry info", read_registry_info));
  const std::string key = registry_host_key(info.host);
  // An empty key would be remembered and registered in docker's file as a
  // registry, and the login reported as done.
  if (key.empty())
    return fail(
        fmt::format("the platform named no registry host (host {})", quote_name(info.host)));
  // Stored before docker's file is touched, so docker is not pointed at the helper for a host the
  // profile does not have yet. If the next step fails, the login can be run again.
  TOVREL_TRY(store.set_registry_host(profile.name, key));
  const fs::path path = TOVREL_TRY(docker_config_path());
  TOVREL_TRY(register_credential_helper(path, key, ctx.interrupted));
  TOVREL_TRY(write_line(out, style.success(fmt::format(
                                 "Docker will authenticate to {} with the tovrel credential helper",
                                 sanitize(key)))));
  TOVREL_TRY(write_line(out, "  " + style.muted(fmt::format("Registered in {}", path.string()))));
  // A missing helper is only a warning: the registration stands and works once the program is
  // installed.
  if (!helper_on_path())
    TOVREL_TRY(write_line(
        out, "  " + style.yellow("Warning: docker-credential-tovrel is not on PATH; docker cannot "
                                 "invoke it. Install it alongside the tovrel binary.")));
  if (!info.namespaces.empty()) {
    TOVREL_TRY(write_line(out, ""));
    TOVREL_TRY(write_line(out, style.bold("Push targets")));
    for (const std::string& ns : info.namespaces)
      TOVREL_TRY(write_line(out, fmt::format("  • {}/{}", sanitize(key), sanitize(ns))));
  }
  return {};
}

// Entry point for docker's calls; the int becomes the exit code. Input is read before the
// operation is examined, so a read failure ends even those operations that ignore it.
Result<int> credential_helper(ProfileStore& store, const std::string& operation, OutStream& out,
                              const RunContext& ctx) {
  auto input = ctx.read_stdin();
  if (!input)
    return tl::unexpected(std::move(input).error().context("reading credential-helper input"));
  if (operation == "get") {
    std::string_view t = *input;
    auto b = t.find_first_not_of(" \t\n\r\f\v");
    // For blank input both positions are npos, and the conditional below passes an empty server
    // instead of calling substr out of range.
    auto e = t.find_last_not_of(" \t\n\r\f\v");
    return credential_get(store,
                          b == std::string_view::npos ? "" : std::string(t.substr(b, e - b + 1)),
                          out, ctx.interrupted);
  }
  if (operation == "list") {
    TOVREL_TRY(credential_list(store, out));
    return 0;
  }
  // Both succeed without doing anything: the helper derives its answers from the profiles, so
  // docker has nothing to save or delete here.
  if (operation == "store" || operation == "erase") return 0;
  return fail(fmt::format("unknown credential-helper operation {}", quote_name(operation)));
}

}  // namespace tovrel::cli
