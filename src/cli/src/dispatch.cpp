/*
 * Turns a list of arguments into the run of one command and an exit status. run_cli answers
 * display and usage outcomes of the parser directly, runs version and the viewer test without a
 * profile store, and passes the rest to run_body with a loaded one. Failures travel back as Result
 * errors and are printed by report. The status is 1 for an error, 2 for wrong usage,
 * kInterruptedStatus after an interrupt, and otherwise what the command returned.
 */
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "tovrel/base/overloaded.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/cli/args.hpp"
#include "tovrel/cli/cli.hpp"
#include "tovrel/cli/http.hpp"

#include "commands.hpp"
#include "files.hpp"
#include "viewtest.hpp"

namespace tovrel::cli {

// Unset, blank and non-UTF-8 values all give "standalone"; others lose the whitespace around them.
std::string cli_distribution() {
  const char* v = std::getenv("TOVREL_CLI_DISTRIBUTION");
  if (v == nullptr || !is_utf8(v)) return "standalone";
  std::string_view t(v);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = t.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "standalone";
  auto e = t.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the 1: for " pkg " they are 1 and 3, which gives 3
  // characters.
  return std::string(t.substr(b, e - b + 1));
}

Result<> version(OutStream& out, const Style& style) {
  TOVREL_TRY(write_heading(out, style, "Tovrel CLI"));
  TOVREL_TRY(write_key_value(out, style, "Version", kCliVersion));
  TOVREL_TRY(write_key_value(out, style, "Edition", kCliEdition));
  return write_key_value(out, style, "Distribution", cli_distribution());
}

Result<std::string> read_process_stdin(const Interrupt& interrupt) {
  // Standard input may stay open without end (a terminal, a waiting writer).
  std::string data = TOVREL_TRY(read_descriptor(STDIN_FILENO, interrupt));
  // Checked once all the input is there, since a character may be split between two reads.
  if (!is_utf8(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

namespace {

using base::Overloaded;

// Runs the body of a command that needs the profile store.
Result<int> run_body(const Command& command, ProfileStore& store, OutStream& out,
                     const Style& style, const RunContext& ctx) {
  // Fits bodies that have no exit status of their own to the common return type: success becomes 0
  // and an error passes through.
  auto ok = [](Result<> r) -> Result<int> {
    if (!r) return tl::unexpected(std::move(r).error());
    return 0;
  };
  return std::visit(
      Overloaded{
          [&](const cmd::Logout& c) { return ok(logout(store, c.profile.profile, out, style)); },
          [&](const cmd::Whoami& c) { return whoami(store, c.profile.profile, out, style, ctx); },
          [&](const cmd::ProfileList&) { return ok(profile_list(store, out, style)); },
          [&](const cmd::ProfileUse& c) { return ok(profile_use(store, c.name, out, style)); },
          [&](const cmd::ProfileRemove& c) {
            return ok(profile_remove(store, c.name, out, style));
          },
          [&](const cmd::Login& c) { return ok(login(store, c.args, out, style, ctx)); },
          [&](const cmd::RegistryLogin& c) {
            return ok(registry_login(store, c.profile.profile, out, style, ctx));
          },
          [&](const cmd::CredentialHelper& c) {
            return credential_helper(store, c.operation, out, ctx);
          },
          [&](const cmd::OrgList& c) {
            return ok(org_list(store, c.profile.profile, out, style, ctx));
          },
          [&](const cmd::OrgSwitch& c) {
            return ok(org_switch(store, c.id, c.profile.profile, out, style, ctx));
          },
          [&](const cmd::Token& c) { return ok(token(store, c.args, out, ctx)); },
          [&](const cmd::EvalSubmit& c) { return eval_submit(store, c.args, out, style, ctx); },
          [&](const cmd::EvalList& c) { return ok(eval_list(store, c.args, out, style, ctx)); },
          [&](const cmd::EvalGet& c) { return ok(eval_get(store, c.args, out, ctx)); },
          [&](const cmd::EvalWait& c) { return eval_wait(store, c.args, out, style, ctx); },
          [&](const cmd::EvalCancel& c) { return ok(eval_cancel(store, c.args, out, style, ctx)); },
          [&](const auto&) -> Result<int> {
            // The generic case takes each command type without a lambda above. A newly added type
            // therefore still compiles and ends here at run time until it gets its own case.
            return fail("this command is not available in this build");
          },
      },
      command);
}

}  // namespace

// An error is returned to the caller only when writing or flushing the messages fails; a failed
// command is reported here and gives a status.
Result<int> run_cli(const std::vector<std::string>& args, OutStream& out, OutStream& err,
                    bool out_tty, bool err_tty, const RunContext& context) {
  // Each stream has its own style, as one may be redirected while the other is a terminal.
  const Style out_style = Style::for_terminal(out_tty);
  const Style err_style = Style::for_terminal(err_tty);
  RunContext ctx = context;
  // A reader supplied by the caller is kept. The interrupt check is captured by value, so the
  // function does not depend on the lifetime of ctx.
  if (!ctx.read_stdin)
    ctx.read_stdin = [interrupt = ctx.interrupted] { return read_process_stdin(interrupt); };

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  // The parser expects the program name as the first word, which args does not contain.
  words.emplace_back("tovrel");
  words.insert(words.end(), args.begin(), args.end());
  ParseOutcome parsed = parse_command_line(words);
  if (parsed.kind == ParseOutcome::Kind::Display) {
    TOVREL_TRY(out.write(parsed.text));
    TOVREL_TRY(out.flush());
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Usage) {
    // Usage problems go to the err stream, so they do not mix with output that a script reads.
    TOVREL_TRY(err.write(parsed.text));
    TOVREL_TRY(err.flush());
    return 2;
  }

  // If the error itself cannot be written, that new failure is returned in place of status 1.
  auto report = [&](const Error& e) -> Result<int> {
    TOVREL_TRY(write_error(err, err_style, e));
    TOVREL_TRY(err.flush());
    return 1;
  };
  const Command& command = parsed.command;
  Result<int> status = 0;
  if (std::holds_alternative<cmd::Version>(command)) {
    auto r = version(out, out_style);
    if (!r) status = tl::unexpected(std::move(r).error());
  } else if (const auto* vt = std::get_if<cmd::Viewtest>(&command)) {
    auto r = viewtest::run(vt->args, err, ctx.interrupted);
    if (!r) status = tl::unexpected(std::move(r).error());
  } else {
    auto store = ProfileStore::load(ctx.interrupted);
    // Loading can be interrupted as well, and this is checked before report so that nothing is
    // printed for it.
    if (!store && is_interrupted(store.error())) return kInterruptedStatus;
    if (!store) return report(store.error());
    status = run_body(command, *store, out, out_style, ctx);
  }
  // The viewer test writes to the err stream only: the out stream, which it never touched, has
  // nothing to deliver and cannot fail it (a closed standard output is None in Python).
  if (status && !std::holds_alternative<cmd::Viewtest>(command)) {
    // Output that cannot be delivered turns a successful run into a failed one. The flush is tried
    // only after success, so it cannot replace the command's own error.
    if (auto flushed = out.flush(); !flushed) status = tl::unexpected(std::move(flushed).error());
  }
  // An interrupted run ends quietly, with the status of a process stopped by SIGINT.
  if (!status && is_interrupted(status.error())) return kInterruptedStatus;
  if (!status) return report(status.error());
  return *status;
}

}  // namespace tovrel::cli
