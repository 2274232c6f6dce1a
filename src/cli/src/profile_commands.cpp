/*
 * Carries out the list, use and remove actions on stored profiles. Each function goes through the
 * ProfileStore first and writes to the stream only once that has succeeded, so a failed change is
 * never announced as done. Errors go back to the caller through TOVREL_TRY.
 */
#include <fmt/format.h>

#include "tovrel/base/try.hpp"

#include "commands.hpp"

namespace tovrel::cli {

Result<> profile_list(ProfileStore& store, OutStream& out, const Style& style) {
  const Config config = store.config();
  const std::string text = TOVREL_TRY(render_profiles(config, store, style));
  return out.write(text);
}

Result<> profile_use(ProfileStore& store, const std::string& name, OutStream& out,
                     const Style& style) {
  TOVREL_TRY(store.set_default(name));
  return write_line(out,
                    style.success(fmt::format("Using profile {} by default", quote_name(name))));
}

Result<> profile_remove(ProfileStore& store, const std::string& name, OutStream& out,
                        const Style& style) {
  const RemoveOutcome outcome = TOVREL_TRY(store.remove(name));
  if (!outcome.removed) return fail(fmt::format("no profile named {}", quote_name(name)));
  TOVREL_TRY(write_line(out, style.success(fmt::format("Removed profile {}", quote_name(name)))));
  // The hint needs at least one profile left: after the last one is removed there is nothing to
  // choose.
  if (outcome.was_default && !store.config().profiles.empty())
    TOVREL_TRY(write_line(
        out, "  " + style.muted("Choose a new default with `tovrel profile use <name>`.")));
  return {};
}

}  // namespace tovrel::cli
