/*
 * Keeps the token pair of each profile, in a keychain if one opens and otherwise in a private JSON
 * file. CredentialsStore looks in its cache, then the keychain, then the file, and its save and
 * remove keep the three in step. A file change takes the lock, rereads the map, edits it and
 * writes it whole. Plain reads take no lock, since write_private swaps the finished file in by a
 * rename. The private folder and file functions serve the config as well.
 */
#include "tovrel/cli/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/cli/http.hpp"
#include "tovrel/cli/json.hpp"

#include "files.hpp"

namespace tovrel::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kService = "tovrel";

// Linux has no keychain here: every item fails to open, and the store falls
// back to the private file.
class NoKeychain final : public Keychain {
 public:
  tl::expected<void, KeychainError> open(std::string_view, std::string_view) override {
    return none();
  }
  tl::expected<std::string, KeychainError> read(std::string_view, std::string_view) override {
    return none();
  }
  tl::expected<void, KeychainError> set(std::string_view, std::string_view,
                                        std::string_view) override {
    return none();
  }
  tl::expected<void, KeychainError> remove(std::string_view, std::string_view) override {
    return none();
  }

 private:
  static tl::unexpected<KeychainError> none() {
    // Since open already fails with this, CredentialsStore goes straight to its file and does not
    // call the other methods.
    return tl::unexpected(KeychainError{false, "no OS keychain is available on this system"});
  }
};

Error io_error(std::string outer, int err) { return os_error(err).context(std::move(outer)); }

// Closes a descriptor on every path.
struct Fd {
  // A value of -1 means there is nothing to close. Code that closes the descriptor itself must set
  // it, or the destructor would close the number a second time, when it may belong to another open
  // file.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() { return std::make_shared<NoKeychain>(); }

// Creates the folder with its missing parents and limits the last one to its owner. An existing
// folder is tightened too, on each call.
Result<> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return tl::unexpected(
        io_error(fmt::format("creating config directory {}", dir.string()), ec.value()));
  // A folder that is another user's link (tovrel -> /etc, planted for a command run with sudo
  // and the user's HOME) is not made private through the link.
  struct stat st {};
  // lstat looks at the link itself, where stat would report its target. A link owned by the
  // current user is accepted.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    return tl::unexpected(
        io_error(fmt::format("securing config directory {}", dir.string()), ELOOP));
  // Set explicitly, because a new folder's mode depends on the umask and an existing one may be
  // wider.
  if (::chmod(dir.c_str(), 0700) != 0)
    return tl::unexpected(
        io_error(fmt::format("securing config directory {}", dir.string()), errno));
  return {};
}

// Replaces the file in one step: the bytes go to a temporary file beside it, which is then renamed
// over it. A reader sees either the old content or the new, and a failure before the rename leaves
// the old file in place.
Result<> write_private(const fs::path& link, std::string_view bytes) {
  const fs::path dir = link.parent_path();
  if (dir.empty()) return fail("file has no parent directory");
  TOVREL_TRY(make_private_dir(dir));
  // A file kept elsewhere behind a symbolic link (dotfiles) is replaced at its target: the
  // link stays, and no copy of what it held is left behind.
  const fs::path path =
      TOVREL_TRY(context(follow_links(link), fmt::format("writing {}", link.string())));

  // Built from the resolved target, so both names are in one folder and the rename stays within a
  // file system. For config.toml and process 42 the name is config.tmp-42.
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("tmp-{}", ::getpid()));
  // The temporary name differs between processes but not between threads of one, so the threads
  // take turns.
  const std::lock_guard<std::mutex> hold(temporary_file_mutex());
  // A fresh file only: never follow a link planted under the temporary name,
  // never reuse a file that someone else opened.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd{::open(tmp.c_str(), flags, 0600)};
  if (fd.fd < 0 && errno == EEXIST) {
    // A leftover of an earlier process with our id; the folder is ours alone.
    ::unlink(tmp.c_str());
    fd.fd = ::open(tmp.c_str(), flags, 0600);
  }
  if (fd.fd < 0)
    return tl::unexpected(io_error(fmt::format("opening temporary file {}", tmp.string()), errno));

  // Gives up on the temporary file and passes the error on. Callers build the error as the
  // argument, so errno is read before close and unlink can change it.
  auto discard = [&](Error e) {
    ::close(fd.fd);
    fd.fd = -1;
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  if (auto w = write_all(fd.fd, bytes); !w)
    return discard(
        std::move(w).error().context(fmt::format("writing temporary file {}", tmp.string())));
  // Syncing before the rename keeps a crash from leaving the final name on a file whose content
  // never reached the disk.
  if (::fsync(fd.fd) != 0)
    return discard(io_error(fmt::format("syncing temporary file {}", tmp.string()), errno));
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.fd, 0600) != 0)
    return discard(io_error(fmt::format("securing temporary file {}", tmp.string()), errno));
  // Closed by hand because close can report a late write error, which the destructor would ignore.
  // The descriptor is given up even on failure.
  if (::close(fd.fd) != 0) {
    fd.fd = -1;
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(io_error(fmt::format("writing temporary file {}", tmp.string()), err));
  }
  fd.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // Names the path the caller asked for, which may be a link, and not the resolved target.
    return tl::unexpected(io_error(fmt::format("writing {}", link.string()), err));
  }
  return {};
}

namespace {

Result<Credentials> read_credentials(const json::Node& node) {
  // The indexes used below follow the order of this name list.
  auto rec = TOVREL_TRY(json::Record::open(node, "Credentials", {"access_token", "refresh_token"}));
  Credentials c;
  c.access_token = TOVREL_TRY(rec.string(0));
  c.refresh_token = TOVREL_TRY(rec.string(1));
  return c;
}

nlohmann::json to_json(const Credentials& c) {
  nlohmann::json o = nlohmann::json::object();
  o["access_token"] = c.access_token;
  o["refresh_token"] = c.refresh_token;
  return o;
}

}  // namespace

Result<Credentials> parse_credentials(std::string_view text) {
  auto node = TOVREL_TRY(json::parse(text));
  return read_credentials(node);
}

std::string credentials_json(const Credentials& credentials) {
  return json::compact(to_json(credentials));
}

// Locks a separate file, since the credential file itself is replaced on a write and deleted when
// empty. The action is only a word for error messages.
Result<FileLock> take_credentials_lock(const fs::path& credentials_file, const Interrupt& interrupt,
                                       std::string_view action) {
  // The folder is made and locked ahead of the change: its failures are the change's.
  const std::string changing =
      fmt::format("{} credential file {}", action, credentials_file.string());
  TOVREL_TRY(context(make_private_dir(credentials_file.parent_path()), changing));
  fs::path lock = credentials_file;
  // Appends to the whole name, giving credentials.json.lock.
  lock += ".lock";
  return context(FileLock::take(lock, interrupt), changing);
}

Result<CredentialMap> read_credentials_file(const fs::path& path, const Interrupt& interrupt) {
  auto bytes =
      context(read_file(path, interrupt), fmt::format("reading credential file {}", path.string()));
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  // No content means nobody is signed in, not an error.
  if (!*bytes) return CredentialMap{};
  // Wrapped in a lambda so that each early return inside gets the same parsing context below. One
  // malformed entry fails the whole file.
  auto parsed = [&]() -> Result<CredentialMap> {
    auto node = TOVREL_TRY(json::parse(**bytes));
    if (!node.is_object()) return tl::unexpected(json::invalid_type(node, "a map"));
    CredentialMap map;
    for (const auto& [name, value] : node.as_object())
      map[name] = TOVREL_TRY(read_credentials(value));
    return map;
  }();
  return context(std::move(parsed), fmt::format("parsing credential file {}", path.string()));
}

Result<> write_credentials_file(const fs::path& path, const CredentialMap& map) {
  // When the last profile goes, the file is deleted instead of being left as an empty object. A
  // file that is already gone counts as success.
  if (map.empty()) {
    // Behind a link, the file that holds the tokens goes; the link stays for the next write.
    const fs::path target = TOVREL_TRY(
        context(follow_links(path), fmt::format("deleting credential file {}", path.string())));
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      return tl::unexpected(
          io_error(fmt::format("deleting credential file {}", path.string()), errno));
    return {};
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, c] : map) doc[name] = to_json(c);
  // With the replace handler, invalid UTF-8 in a name or token is written as a replacement
  // character; the default handler would throw.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return context(write_private(path, text),
                 fmt::format("writing credential file {}", path.string()));
}

Result<bool> remove_file_credentials(const fs::path& path, const std::string& name,
                                     const Interrupt& interrupt) {
  // Nothing to remove leaves the folder as it is, lock file included.
  const CredentialMap before = TOVREL_TRY(read_credentials_file(path, interrupt));
  if (!before.contains(name)) return false;
  // A map of size 1 that contains the name will be empty after the removal, so the error text says
  // deleting and not writing.
  const FileLock lock = TOVREL_TRY(
      take_credentials_lock(path, interrupt, before.size() == 1 ? "deleting" : "writing"));
  // Read again under the lock: another process may have added or removed entries since the first
  // look, and writing back the earlier map would undo that.
  auto map = TOVREL_TRY(read_credentials_file(path, interrupt));
  if (map.erase(name) == 0) return false;
  TOVREL_TRY(write_credentials_file(path, map));
  return true;
}

Result<std::optional<Credentials>> CredentialsStore::get(const std::string& name) {
  // Only credentials that were found are cached, so a profile without any is looked up again each
  // time. Changes made by other processes to a cached entry are not seen.
  if (auto it = cache_.find(name); it != cache_.end())
    return std::optional<Credentials>(it->second);
  auto opened = keychain_->open(kService, name);
  // If the item does not open, its error stands in for the read's and the lookup moves on to the
  // file.
  auto text = opened ? keychain_->read(kService, name)
                     : tl::expected<std::string, KeychainError>(tl::unexpected(opened.error()));
  if (text) {
    auto parsed = parse_credentials(*text);
    if (!parsed) return std::optional<Credentials>();  // unusable item: signed out
    cache_[name] = *parsed;
    return std::optional<Credentials>(*parsed);
  }
  auto map = TOVREL_TRY(read_credentials_file(file_, interrupt_));
  auto it = map.find(name);
  if (it == map.end()) return std::optional<Credentials>();
  cache_[name] = it->second;
  return std::optional<Credentials>(it->second);
}

Result<std::optional<fs::path>> CredentialsStore::save(const std::string& name,
                                                       const Credentials& credentials) {
  // If the item opens but cannot be set, it is removed before falling back to the file. Since get
  // asks the keychain first, an older item left there would hide the newer tokens.
  if (keychain_->open(kService, name)) {
    const std::string text = credentials_json(credentials);
    if (keychain_->set(kService, name, text)) {
      // The file copy goes only after the keychain has accepted the tokens, so there is a stored
      // copy throughout.
      TOVREL_TRY(remove_file_credentials(file_, name, interrupt_));
      cache_[name] = credentials;
      return std::optional<fs::path>();
    }
    (void)keychain_->remove(kService, name);
  }
  const FileLock lock = TOVREL_TRY(take_credentials_lock(file_, interrupt_));
  auto map = TOVREL_TRY(read_credentials_file(file_, interrupt_));
  map[name] = credentials;
  TOVREL_TRY(write_credentials_file(file_, map));
  // Cached only once the write has succeeded.
  cache_[name] = credentials;
  return std::optional<fs::path>(file_);
}

Result<bool> CredentialsStore::remove(const std::string& name) {
  // Forgotten first, so that even after a failed removal the next get looks at the real stores.
  cache_.erase(name);
  bool deleted = false;
  // Held back until the file has been dealt with: a keychain failure does not keep the file's
  // tokens from being deleted. An item that was not found is no failure.
  std::optional<KeychainError> keychain_error;
  if (keychain_->open(kService, name)) {
    auto r = keychain_->remove(kService, name);
    if (r)
      deleted = true;
    else if (!r.error().not_found)
      keychain_error = r.error();
  }
  const bool file_deleted = TOVREL_TRY(remove_file_credentials(file_, name, interrupt_));
  if (keychain_error)
    return tl::unexpected(Error(keychain_error->message)
                              .context(fmt::format("deleting keychain credentials for profile {}",
                                                   quote_name(name))));
  return deleted || file_deleted;
}

}  // namespace tovrel::cli
