#pragma once
// The command line of the tool: the typed records a successful parse yields,
// and the parse itself.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrel::cli {

inline constexpr const char* kCliVersion = "0.1.0-rc.10";
inline constexpr const char* kCliEdition = "2026.06-0.1.0-rc.10";

struct ProfileArgs {
  std::optional<std::string> profile;
};
struct LoginArgs {
  ProfileArgs profile;
  std::optional<std::string> platform;
};
struct TokenArgs {
  ProfileArgs profile;
  bool json = false;
};
struct EvalSubmitArgs {
  std::string request;
  bool preview = false;
  bool wait = false;
  ProfileArgs profile;
  bool json = false;
};
struct EvalListArgs {
  std::optional<std::string> status;
  std::vector<std::string> tags;
  std::optional<std::string> q;
  std::uint32_t limit = 25;
  ProfileArgs profile;
  bool json = false;
};
struct EvalIdArgs {
  std::string id;
  ProfileArgs profile;
};
struct ViewtestArgs {
  std::optional<std::uint16_t> http;
  bool both = false;
  std::uint32_t fps = 30;
  std::uint32_t frames = 900;
  bool no_frames = false;
};

// One alternative per runnable command path.
namespace cmd {
struct Version {};
struct Login {
  LoginArgs args;
};
struct Logout {
  ProfileArgs profile;
};
struct Whoami {
  ProfileArgs profile;
};
struct RegistryLogin {
  ProfileArgs profile;
};
struct CredentialHelper {
  std::string operation;
};
struct ProfileList {};
struct ProfileUse {
  std::string name;
};
struct ProfileRemove {
  std::string name;
};
struct OrgList {
  ProfileArgs profile;
};
struct OrgSwitch {
  std::string id;
  ProfileArgs profile;
};
struct Token {
  TokenArgs args;
};
struct EvalSubmit {
  EvalSubmitArgs args;
};
struct EvalList {
  EvalListArgs args;
};
struct EvalGet {
  EvalIdArgs args;
};
struct EvalWait {
  EvalIdArgs args;
};
struct EvalCancel {
  EvalIdArgs args;
};
struct Viewtest {
  ViewtestArgs args;
};
}  // namespace cmd

using Command =
    std::variant<cmd::Version, cmd::Login, cmd::Logout, cmd::Whoami, cmd::RegistryLogin,
                 cmd::CredentialHelper, cmd::ProfileList, cmd::ProfileUse, cmd::ProfileRemove,
                 cmd::OrgList, cmd::OrgSwitch, cmd::Token, cmd::EvalSubmit, cmd::EvalList,
                 cmd::EvalGet, cmd::EvalWait, cmd::EvalCancel, cmd::Viewtest>;

struct ParseOutcome {
  enum class Kind {
    Run,      // `command` holds the parsed command
    Display,  // requested help or version: `text` goes to the out stream, status 0
    Usage,    // the parser refused the line: `text` goes to the err stream, status 2
  };
  Kind kind = Kind::Usage;
  std::string text;
  Command command;
};

/// Parses the words of a command line, the program name first. Environment
/// variables named by the grammar are read now.
ParseOutcome parse_command_line(const std::vector<std::string>& words);

}  // namespace tovrel::cli
