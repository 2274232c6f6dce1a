/*
 * Points HOME at a fresh directory under /tmp for the lifetime of one object, so code that finds
 * its paths through the environment works on throwaway files. The constructor records the old
 * variables before changing them; the destructor replays that record and deletes the directory.
 * The environment belongs to the whole process, so overlapping instances have to be nested, the
 * later one destroyed first.
 */
#pragma once
// A temporary HOME with XDG variables cleared, restored on destruction.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tovrel::cli::testing {

class TestHome {
 public:
  TestHome() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/tovrel-cli-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    save("HOME");
    save("XDG_CONFIG_HOME");
    save("XDG_DATA_HOME");
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TestHome() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path config() const { return dir / ".config/tovrel/config.toml"; }
  std::filesystem::path credentials() const { return dir / ".local/share/tovrel/credentials.json"; }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  std::filesystem::path dir;

 private:
  void save(const char* k) {
    const char* v = ::getenv(k);
    // nullopt marks a variable that was unset, which is restored by unsetting it, not by an empty
    // value.
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tovrel::cli::testing
