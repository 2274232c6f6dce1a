// The grammar of the command tool on top of CLI11: long options only, every
// option but --tag at most once, decimal range-checked integers, a `help`
// subcommand in every group, hidden commands, and the group's help as a usage
// error when a group is given nothing at all.
#include <charconv>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tovrel/cli/args.hpp"
#include "tovrel/cli/config.hpp"

#include "files.hpp"

namespace tovrel::cli {

namespace {

constexpr const char* kDescription =
    "Tovrel - cross-process environment and model serving infrastructure for model-environment "
    "evaluation";
constexpr const char* kProfileHelp = "Profile name (defaults to the configured default profile)";
constexpr const char* kHelpCommandHelp =
    "Print this message or the help of the given subcommand(s)";

// Builds the check behind every integer option. CLI11 takes an empty string as acceptance and
// anything else as the error text. The value stays as typed, so `number` parses it again after the
// parse. With a `max` of 65535, "8080" passes and "70000" gives "70000 is not in 0..=65535".
CLI::Validator decimal(std::uint64_t max, const char* name) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        std::uint64_t v = 0;
        const char* b = value.data();
        const char* e = b + value.size();
        bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        auto [p, ec] = std::from_chars(b, e, v);
        // An overlong number passes this test: on overflow `from_chars` still consumes all the
        // digits, so `p == e`, and the range message below answers it. Empty text, a sign ("-5",
        // "+5") or a trailing letter ("5x") stops here.
        if (!digits || ec == std::errc::invalid_argument || p != e)
          return fmt::format("invalid digit found in {}", quote_name(value));
        // `from_chars` leaves `v` at 0 on overflow, so `v > max` alone would let a number beyond
        // 64 bits through; the error code has to be tested as well.
        if (ec == std::errc::result_out_of_range || v > max)
          return fmt::format("{} is not in 0..={}", value, max);
        return {};
      },
      "", name);
}

// No variable is bound to the option: its value stays in CLI11's results until `extract` reads it
// by name through `text`. The Throw policy makes a second occurrence a parse error, which is why
// `text` may take the first result as the only one.
CLI::Option* text_option(CLI::App* app, const char* name, const char* value_name,
                         const char* help) {
  return app->add_option(name)
      ->description(help)
      ->type_name(value_name)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* int_option(CLI::App* app, const char* name, const char* value_name, std::uint64_t max,
                        const char* help) {
  return text_option(app, name, value_name, help)->check(decimal(max, value_name));
}

// `flag_set` looks only at whether the flag occurred, so `--json=false` would count as set;
// disabling the override makes the parser reject that spelling instead.
CLI::Option* flag(CLI::App* app, const char* name, const char* help) {
  return app->add_flag(name)
      ->description(help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

void profile_option(CLI::App* app) {
  // CLI11 consults the variable only when the option is absent from the command line, and then
  // records its value as an ordinary result. `text` therefore can't tell the two sources apart.
  text_option(app, "--profile", "NAME", kProfileHelp)->envname("TOVREL_PROFILE");
}

// A name without dashes makes the option positional. The command is returned rather than the
// option, so that calls nest, as in `profile_option(positional(...))`, and so that `group("")` can
// be applied to the result.
CLI::App* positional(CLI::App* app, const char* name, const char* help) {
  app->add_option(name)->description(help)->required()->type_name("");
  return app;
}

CLI::App* group(CLI::App* parent, const char* name, const char* help) {
  CLI::App* g = parent->add_subcommand(name, help);
  // Exactly one subcommand is required. `extract` relies on this when it uses `chosen` without a
  // null check, and `parse_command_line` recognises a group by its minimum being above zero.
  g->require_subcommand(1);
  return g;
}

// Every group gets a `help` subcommand; added last, so that it is listed last.
void add_help_commands(CLI::App* app) {
  bool has_subcommands = false;
  // The empty filter selects all defined subcommands; the overload without an argument, used in
  // `chosen`, gives only those that were parsed. Commands without subcommands get no `help`, so
  // the word stays usable as their argument.
  for (CLI::App* s : app->get_subcommands({})) {
    has_subcommands = true;
    add_help_commands(s);
  }
  if (has_subcommands)
    app->add_subcommand("help", kHelpCommandHelp)
        ->add_option("COMMAND")
        ->type_name("")
        ->expected(0, CLI::detail::expected_max_vector_size);
}

// Declares the whole command tree. The root owns every command and option below it, so the raw
// pointers used here and in the readers are valid only while the returned object lives. Names and
// option spellings must match those in `extract`, which looks them up as strings.
std::unique_ptr<CLI::App> build() {
  auto app = std::make_unique<CLI::App>(kDescription, "tovrel");
  app->set_version_flag("-V,--version", fmt::format("tovrel {}", kCliVersion));
  app->require_subcommand(1);

  app->add_subcommand("version", "Print Tovrel CLI version and distribution details");

  CLI::App* login =
      app->add_subcommand("login", "Sign in to a Tovrel managed platform (OAuth device flow)");
  profile_option(login);
  static const std::string platform_help = fmt::format(
      "Platform base URL, e.g. https://platform.example.com (defaults to the hosted platform, {}; "
      "remembered per "
      "profile afterwards)",
      kDefaultPlatformUrl);
  text_option(login, "--platform", "URL", platform_help.c_str())->envname("TOVREL_PLATFORM_URL");

  profile_option(app->add_subcommand("logout", "Delete the stored credential for a profile"));
  profile_option(app->add_subcommand("whoami",
                                     "Show the active profile, its platform, and sign-in state "
                                     "(exits nonzero unless signed in with a verified "
                                     "session)"));

  CLI::App* registry = group(app.get(), "registry",
                             "Authenticate container tooling with the platform's image registry");
  profile_option(registry->add_subcommand(
      "login", "Log Docker in to the platform's image registry using the current session"));
  // The empty group name keeps the command out of the help listing while it still parses;
  // `viewtest` is hidden in the same way.
  positional(
      registry->add_subcommand("credential-helper",
                               "Docker credential-helper protocol endpoint (invoked by docker as "
                               "docker-credential-tovrel, not by hand)"),
      "OPERATION", "")
      ->group("");

  CLI::App* profile = group(app.get(), "profile", "Manage named platform profiles");
  profile->add_subcommand("list",
                          "List profiles, marking the default and each profile's sign-in state");
  positional(profile->add_subcommand(
                 "use", "Set the default profile used when --profile/TOVREL_PROFILE is absent"),
             "NAME", "");
  positional(profile->add_subcommand(
                 "remove", "Delete a profile: its stored credential and its config entry"),
             "NAME", "");

  CLI::App* org =
      group(app.get(), "org", "List the organizations you belong to, or switch the active one");
  profile_option(
      org->add_subcommand("list", "List the organizations the signed-in user belongs to"));
  profile_option(positional(
      org->add_subcommand(
          "switch",
          "Make an organization the profile's active one (identity-service org id, org_...)"),
      "ID", ""));

  CLI::App* token = app->add_subcommand(
      "token", "Print a fresh access token for scripts: `Authorization: Bearer $(tovrel token)`");
  profile_option(token);
  flag(token, "--json", "Print `{\"platform\", \"token\"}` instead of the bare token");

  CLI::App* eval = group(app.get(), "eval",
                         "Submit, list, watch, and cancel evaluations on the signed-in platform");
  CLI::App* submit = positional(
      eval->add_subcommand("submit", "Submit an evaluation request (JSON file, or `-` for stdin)"),
      "REQUEST", "Path to the request JSON (`-` reads stdin)");
  flag(submit, "--preview", "Validate and size the request without launching it");
  flag(submit, "--wait", "Block until the evaluation finishes");
  profile_option(submit);
  flag(submit, "--json", "Print the raw API response");
  CLI::App* list = eval->add_subcommand("list", "List evaluations, newest first");
  text_option(list, "--status", "STATUS",
              "Filter by status (queued, running, completed, failed, cancelled, ...)");
  // Replaces the Throw policy set by `text_option`, so every occurrence is kept; `extract` reads
  // the full result list for this option instead of calling `text`.
  text_option(list, "--tag", "KEY:VALUE",
              "Filter by tag as key:value; repeatable, every pair must match")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  text_option(list, "--q", "Q", "Case-insensitive substring match on the evaluation name");
  // `default_str` only feeds the help text and leaves the option's count at zero. The 25 that
  // takes effect is the fallback in `extract`, so the two must be changed together; the same holds
  // for `--fps` and `--frames`.
  int_option(list, "--limit", "LIMIT", UINT32_MAX, "")->default_str("25");
  profile_option(list);
  flag(list, "--json", "Print the raw API response");
  // These three take the same arguments, which lets `extract` fill one `EvalIdArgs` for whichever
  // was chosen.
  for (auto [name, help] :
       {std::pair{"get", "Print one evaluation as JSON"},
        std::pair{"wait",
                  "Poll an evaluation until it finishes; exits nonzero unless it completed"},
        std::pair{"cancel", "Cancel a running evaluation"}})
    profile_option(positional(eval->add_subcommand(name, help), "ID", "Evaluation id (eval_...)"));

  CLI::App* viewtest = app->add_subcommand(
      "viewtest", "Smoke-test the terminal/HTTP renderer with synthetic frames (diagnostic)");
  viewtest->group("");
  int_option(viewtest, "--http", "PORT", UINT16_MAX,
             "Serve a full-res browser view on this port instead of the terminal");
  flag(viewtest, "--both", "Drive the terminal AND the browser at once (use with --http)");
  int_option(viewtest, "--fps", "FPS", UINT32_MAX, "Target frames per second")->default_str("30");
  int_option(viewtest, "--frames", "FRAMES", UINT32_MAX, "Stop after this many frames")
      ->default_str("900");
  flag(viewtest, "--no-frames",
       "Feed only the HUD, never an image (mimics an env with no camera frames)");

  // Has to follow the last `add_subcommand` above, since it visits only commands that already
  // exist: a group added later would have no `help`.
  add_help_commands(app.get());
  return app;
}

// None means the option came neither from the command line nor from its environment variable.
// `get_option` throws for a name the command doesn't define, so each caller must ask only for what
// `build` gave that command.
std::optional<std::string> text(CLI::App* app, const char* name) {
  CLI::Option* o = app->get_option(name);
  if (o->count() == 0) return std::nullopt;
  return o->results().front();
}

// Used for positionals that `build` marks as required, so after a successful parse the value is
// there and the empty fallback isn't reached.
std::string required_text(CLI::App* app, const char* name) { return text(app, name).value_or(""); }

bool flag_set(CLI::App* app, const char* name) { return app->get_option(name)->count() > 0; }

std::uint64_t number(CLI::App* app, const char* name, std::uint64_t fallback) {
  auto t = text(app, name);
  if (!t) return fallback;
  std::uint64_t v = fallback;
  // The result needs no check, because `decimal` has already refused anything that isn't a number
  // within the option's range. That range also makes the narrowing casts in `extract` lossless.
  std::from_chars(t->data(), t->data() + t->size(), v);
  return v;
}

ProfileArgs profile_of(CLI::App* app) { return ProfileArgs{text(app, "--profile")}; }

// Gives the subcommand that the parse selected, or null at a leaf command or before a parse.
// Groups accept just one, so the front element is the whole choice.
CLI::App* chosen(CLI::App* app) {
  auto subs = app->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// Turns a successful parse into a typed command; it must not run after a failed one, as `chosen`
// may then be null. The last command of each group is returned without testing its name, and
// `eval` itself is what remains at the top level. A new command therefore needs its own branch
// before that fallthrough, or it would run as, say, `profile remove` or `eval cancel`.
Command extract(CLI::App* top) {
  CLI::App* c = chosen(top);
  const std::string name = c->get_name();
  if (name == "version") return cmd::Version{};
  if (name == "login") return cmd::Login{LoginArgs{profile_of(c), text(c, "--platform")}};
  if (name == "logout") return cmd::Logout{profile_of(c)};
  if (name == "whoami") return cmd::Whoami{profile_of(c)};
  if (name == "token") return cmd::Token{TokenArgs{profile_of(c), flag_set(c, "--json")}};
  if (name == "viewtest") {
    ViewtestArgs a;
    // Assigned only when given, so that an explicit port 0, which the range check admits, stays
    // distinct from no `--http` at all.
    if (auto p = text(c, "--http")) a.http = static_cast<std::uint16_t>(number(c, "--http", 0));
    a.both = flag_set(c, "--both");
    a.fps = static_cast<std::uint32_t>(number(c, "--fps", 30));
    a.frames = static_cast<std::uint32_t>(number(c, "--frames", 900));
    a.no_frames = flag_set(c, "--no-frames");
    return cmd::Viewtest{a};
  }
  // The commands without subcommands have all returned above, so `c` is a group here and the parse
  // has ensured that it has a chosen subcommand.
  CLI::App* s = chosen(c);
  const std::string sub = s->get_name();
  if (name == "registry") {
    if (sub == "login") return cmd::RegistryLogin{profile_of(s)};
    return cmd::CredentialHelper{required_text(s, "OPERATION")};
  }
  if (name == "profile") {
    if (sub == "list") return cmd::ProfileList{};
    if (sub == "use") return cmd::ProfileUse{required_text(s, "NAME")};
    return cmd::ProfileRemove{required_text(s, "NAME")};
  }
  if (name == "org") {
    if (sub == "list") return cmd::OrgList{profile_of(s)};
    return cmd::OrgSwitch{required_text(s, "ID"), profile_of(s)};
  }
  // eval
  if (sub == "submit")
    return cmd::EvalSubmit{EvalSubmitArgs{required_text(s, "REQUEST"), flag_set(s, "--preview"),
                                          flag_set(s, "--wait"), profile_of(s),
                                          flag_set(s, "--json")}};
  if (sub == "list") {
    EvalListArgs a;
    a.status = text(s, "--status");
    if (s->get_option("--tag")->count() > 0) a.tags = s->get_option("--tag")->results();
    a.q = text(s, "--q");
    a.limit = static_cast<std::uint32_t>(number(s, "--limit", 25));
    a.profile = profile_of(s);
    a.json = flag_set(s, "--json");
    return cmd::EvalList{a};
  }
  EvalIdArgs id{required_text(s, "ID"), profile_of(s)};
  if (sub == "get") return cmd::EvalGet{id};
  if (sub == "wait") return cmd::EvalWait{id};
  return cmd::EvalCancel{id};
}

// Whether every value of the chosen command path is UTF-8.
bool values_are_utf8(CLI::App* app) {
  // Walks from the root down the selected commands only, so a malformed environment variable
  // matters just when the chosen command has an option that reads it.
  for (; app != nullptr; app = chosen(app))
    for (const CLI::Option* o : app->get_options())
      for (const std::string& v : o->results())
        if (!is_utf8(v)) return false;
  return true;
}

// The deepest command of the parse.
CLI::App* deepest(CLI::App* app) {
  while (CLI::App* c = chosen(app)) app = c;
  // When nothing was chosen this is `app` itself, which is how a bare `tovrel` is seen as a group
  // without a subcommand.
  return app;
}

std::string usage_error(std::string_view message) {
  return fmt::format("{}\nRun with --help for more information.\n", message);
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

CLI::App* find_subcommand(CLI::App* app, const std::string& name) {
  // Searches the defined commands, not the parsed ones, so it works before any parse has run.
  for (CLI::App* s : app->get_subcommands({}))
    if (s->get_name() == name) return s;
  return nullptr;
}

// `help [COMMAND...]` after a path of groups: the help of the named command.
std::optional<ParseOutcome> help_command(CLI::App& top, const std::vector<std::string>& words) {
  // `path` collects the names above `node`, without `node` itself, because CLI11's `help` appends
  // that name. For `tovrel eval help submit` the first loop ends with path "tovrel" at `eval`, the
  // second with "tovrel eval" at `submit`, and the usage line reads "tovrel eval submit".
  CLI::App* node = &top;
  std::string path;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    if (words[i] == "help") break;
    CLI::App* next = find_subcommand(node, words[i]);
    // Only groups may precede `help`. In `tovrel eval submit help` the walk stops at `submit`, and
    // the parser then takes "help" as the REQUEST value.
    if (next == nullptr || next->get_subcommands({}).empty()) return std::nullopt;
    path += path.empty() ? node->get_name() : " " + node->get_name();
    node = next;
  }
  if (i == words.size()) return std::nullopt;
  ParseOutcome out;
  for (++i; i < words.size(); ++i) {
    // A second `help` is refused like an unknown word, although a subcommand of that name exists
    // in the tree.
    CLI::App* next = words[i] == "help" ? nullptr : find_subcommand(node, words[i]);
    if (next == nullptr) {
      out.text =
          usage_error(fmt::format("The subcommand {} wasn't recognized", quote_name(words[i])));
      return out;
    }
    path += path.empty() ? node->get_name() : " " + node->get_name();
    node = next;
  }
  out.kind = ParseOutcome::Kind::Display;
  out.text = node->help(path);
  return out;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& words) {
  // Only the help, version and run results set `kind`; the usage errors leave it as constructed
  // and fill `text` alone.
  ParseOutcome out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!is_utf8(words[i])) {
      out.text = usage_error("invalid UTF-8 was detected in one or more arguments");
      return out;
    }
  }
  auto app = build();
  // Must come before the parse: CLI11 would accept `help` as an ordinary subcommand, and `extract`
  // has no branch for it.
  if (auto help = help_command(*app, words)) return *help;
  std::vector<const char*> argv;
  // The parser skips the first entry, so a fixed name stands in for `words[0]`. The other pointers
  // borrow from `words`, which outlives the parse.
  argv.push_back("tovrel");
  for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].c_str());
  try {
    // The help, version and required-argument exceptions all derive from `ParseError`, so their
    // handlers have to stand before the general one at the end.
    app->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out.kind = ParseOutcome::Kind::Display;
    // Called on the root, `help` descends to the selected subcommand, so `tovrel eval list --help`
    // describes `list`.
    out.text = app->help();
    return out;
  } catch (const CLI::CallForAllHelp&) {
    out.kind = ParseOutcome::Kind::Display;
    out.text = app->help("", CLI::AppFormatMode::All);
    return out;
  } catch (const CLI::CallForVersion& e) {
    out.kind = ParseOutcome::Kind::Display;
    out.text = fmt::format("{}\n", e.what());
    return out;
  } catch (const CLI::RequiredError& e) {
    // CLI11 throws the same exception for a missing subcommand and a missing positional. `tovrel
    // eval` stops at a group with nothing chosen and is handled inside the branch; `tovrel eval
    // get` stops at a leaf, whose minimum is zero, and gets the parser's own message below.
    CLI::App* d = deepest(app.get());
    if (d->get_require_subcommand_min() > 0 && chosen(d) == nullptr) {
      // A group that was given no subcommand: words it did not know, or nothing at all.
      auto rest = d->remaining();
      // `tovrel eval` leaves no words over and shows the help of `eval`, while `tovrel eval foo
      // bar` reports "The following arguments were not expected: foo bar".
      out.text = rest.empty()
                     ? app->help()
                     : usage_error(fmt::format("The following argument{} not expected: {}",
                                               rest.size() == 1 ? " was" : "s were", join(rest)));
      return out;
    }
    out.text = usage_error(e.what());
    return out;
  } catch (const CLI::ParseError& e) {
    out.text = usage_error(e.what());
    return out;
  }
  // The words were checked above; a value the parser took from an environment variable
  // (TOVREL_PROFILE, TOVREL_PLATFORM_URL) was not, and a profile name that is not UTF-8
  // would be written into files that must be.
  if (!values_are_utf8(app.get())) {
    out.text = usage_error("invalid UTF-8 was detected in one or more arguments");
    return out;
  }
  out.kind = ParseOutcome::Kind::Run;
  out.command = extract(app.get());
  return out;
}

}  // namespace tovrel::cli
