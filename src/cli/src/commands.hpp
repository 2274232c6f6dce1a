/*
 * Bodies that take a ProfileStore work on one the dispatcher has already loaded and print to the
 * OutStream they are given. Where a body returns Result<>, the dispatcher turns success into exit
 * status 0; where it returns Result<int>, the number is the exit status of a run that did not
 * fail. A RunContext brings the interrupt check and the standard input reader. The registry
 * section also declares helpers that edit docker's config and look at the search path.
 */
#pragma once
// The command bodies (one per command path) that the dispatcher runs.

#include <optional>
#include <string>

#include "tovrel/cli/args.hpp"
#include "tovrel/cli/cli.hpp"
#include "tovrel/cli/config.hpp"
#include "tovrel/cli/stream.hpp"
#include "tovrel/cli/style.hpp"

namespace tovrel::cli {

// Profiles.
Result<> profile_list(ProfileStore& store, OutStream& out, const Style& style);
Result<> profile_use(ProfileStore& store, const std::string& name, OutStream& out,
                     const Style& style);
Result<> profile_remove(ProfileStore& store, const std::string& name, OutStream& out,
                        const Style& style);

// Session.
Result<> logout(ProfileStore& store, const std::optional<std::string>& profile, OutStream& out,
                const Style& style);
// The int becomes the process exit status unchanged, so a non-zero answer can be given without an
// error being printed.
Result<int> whoami(ProfileStore& store, const std::optional<std::string>& profile, OutStream& out,
                   const Style& style, const RunContext& ctx);

// Sign-in.
Result<> login(ProfileStore& store, const LoginArgs& args, OutStream& out, const Style& style,
               const RunContext& ctx);

// Organisations and tokens.
Result<> org_list(ProfileStore& store, const std::optional<std::string>& profile, OutStream& out,
                  const Style& style, const RunContext& ctx);
Result<> org_switch(ProfileStore& store, const std::string& id,
                    const std::optional<std::string>& profile, OutStream& out, const Style& style,
                    const RunContext& ctx);
// Gets no Style, so the styling the dispatcher picked for the out stream does not reach what is
// printed here.
Result<> token(ProfileStore& store, const TokenArgs& args, OutStream& out, const RunContext& ctx);

// Evaluations.
Result<int> eval_submit(ProfileStore& store, const EvalSubmitArgs& args, OutStream& out,
                        const Style& style, const RunContext& ctx);
Result<> eval_list(ProfileStore& store, const EvalListArgs& args, OutStream& out,
                   const Style& style, const RunContext& ctx);
Result<> eval_get(ProfileStore& store, const EvalIdArgs& args, OutStream& out,
                  const RunContext& ctx);
// Has its own exit status, which lets a script tell outcomes apart without reading the output.
Result<int> eval_wait(ProfileStore& store, const EvalIdArgs& args, OutStream& out,
                      const Style& style, const RunContext& ctx);
Result<> eval_cancel(ProfileStore& store, const EvalIdArgs& args, OutStream& out,
                     const Style& style, const RunContext& ctx);

// Registry.
std::string registry_host_key(std::string_view text);
std::string registry_username(const std::optional<Identity>& identity);
Result<std::filesystem::path> docker_config_path();
bool helper_on_path();
// Names the tovrel helper for `host` in docker's config at `path`, under a lock on its folder
// (commands of several processes each add their own entry, none lost); `interrupt` is asked
// while another one holds it.
Result<> register_credential_helper(const std::filesystem::path& path, const std::string& host,
                                    const Interrupt& interrupt = {});
Result<> registry_login(ProfileStore& store, const std::optional<std::string>& profile,
                        OutStream& out, const Style& style, const RunContext& ctx);
// Docker judges a credential helper by its exit status and output, so this body chooses the status
// itself.
Result<int> credential_helper(ProfileStore& store, const std::string& operation, OutStream& out,
                              const RunContext& ctx);

}  // namespace tovrel::cli
