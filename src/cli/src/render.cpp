/*
 * Builds the text that commands show on a terminal. Style::for_terminal decides on color once, and
 * paint returns plain text when it is off, so callers style freely without checking. The labelled
 * and heading writers all end in write_line, which adds the newline. render_profiles returns the
 * whole table as one string, so a failed status lookup gives an error and not half a table.
 */
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/cli/config.hpp"
#include "tovrel/cli/style.hpp"

namespace tovrel::cli {

// Color needs a terminal, a NO_COLOR that is unset or empty, and a TERM other than "dumb". An
// unset TERM still allows color.
Style Style::for_terminal(bool is_terminal) {
  Style s;
  s.terminal = is_terminal;
  if (!is_terminal) return s;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  s.color = !(no_color != nullptr && *no_color != '\0') &&
            !(term != nullptr && std::strcmp(term, "dumb") == 0);
  return s;
}

std::string Style::paint(std::string_view code, std::string_view text) const {
  if (!color) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string Style::status(CredentialStatus status) const {
  switch (status) {
    case CredentialStatus::SignedIn:
      return green("● signed in");
    case CredentialStatus::Incomplete:
      return yellow("◐ incomplete");
    case CredentialStatus::SignedOut:
      return muted("○ signed out");
  }
  return {};
}

std::string Style::success(std::string_view message) const {
  return fmt::format("{} {}", green("✓"), message);
}

Result<> write_line(OutStream& out, std::string_view text) {
  // The newline is joined to the text first so that the line goes out in a single write.
  std::string line(text);
  line += '\n';
  return out.write(line);
}

Result<> write_error(OutStream& out, const Style& style, const Error& error) {
  return write_line(out,
                    fmt::format("{} {}", style.red_bold("Error:"), sanitize(error.full_text())));
}

Result<> write_heading(OutStream& out, const Style& style, std::string_view text) {
  return write_line(out, style.bold(text));
}

Result<> write_key_value(OutStream& out, const Style& style, std::string_view label,
                         std::string_view value) {
  return write_line(out, fmt::format("  {}  {}", style.muted(pad_styled(label, 12)), value));
}

std::size_t char_count(std::string_view text) { return base::utf8_length(text); }

// Cuts after n characters, not bytes, so a multibyte character is never split: for "éa" and n = 1,
// end becomes 2. Shorter text is returned whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < n && end < text.size(); ++seen)
    end += base::decode_utf8(text, end).len;
  return std::string(text.substr(0, end));
}

// Pads to a width in visible characters, skipping color sequences in the count. A painted "●
// signed in" counts as 11, so width 12 adds one space. Text that is already wider is returned
// uncut.
std::string pad_styled(std::string_view text, std::size_t width) {
  std::string visible;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // A sequence without its closing "m" hides the rest of the text from the count.
      auto m = text.find('m', i + 2);
      i = m == std::string_view::npos ? text.size() : m + 1;
      continue;
    }
    visible += text[i++];
  }
  const std::size_t count = char_count(visible);
  std::string out(text);
  if (width > count) out.append(width - count, ' ');
  return out;
}

Result<std::string> render_profiles(const Config& config, ProfileStore& store, const Style& style) {
  if (config.profiles.empty())
    return fmt::format("{}\n\n  Run {} to create one.\n", style.muted("No profiles configured."),
                       style.bold("tovrel login"));
  struct Row {
    bool is_default;
    std::string name, platform, status;
  };
  // When the config names no default, the profile called "default" gets the marker, if there is
  // one.
  const std::string default_name = config.default_profile.value_or("default");
  std::vector<Row> rows;
  // The starting widths are the lengths of the headings PROFILE and PLATFORM. The status width
  // fits the longest label, "◐ incomplete", with 12 characters.
  std::size_t name_w = 7, platform_w = 8;
  const std::size_t status_w = 12;
  for (const auto& [name, p] : config.profiles) {
    const CredentialStatus st = TOVREL_TRY(store.credential_status(name));
    // Names and platforms come from the user's file, which anything may have written.
    Row r{name == default_name, sanitize(name), sanitize(p.platform_url.value_or("—")),
          style.status(st)};
    name_w = std::max(name_w, char_count(r.name));
    platform_w = std::max(platform_w, char_count(r.platform));
    rows.push_back(std::move(r));
  }
  std::string out = style.bold("Profiles") + "\n";
  out += fmt::format("   {}  {}  {}\n", style.muted(pad_styled("PROFILE", name_w)),
                     style.muted(pad_styled("PLATFORM", platform_w)),
                     style.muted(pad_styled("STATUS", status_w)));
  std::string rule;
  // The 7 covers the one-character marker and three gaps of two spaces. At the smallest widths the
  // rule is 7 + 8 + 12 + 7 = 34 characters long.
  for (std::size_t i = 0; i < name_w + platform_w + status_w + 7; ++i) rule += "─";
  out += style.muted(rule) + "\n";
  for (const Row& r : rows) {
    const std::string marker = r.is_default ? style.yellow("◆") : " ";
    const std::string name_cell = r.is_default ? style.yellow(pad_styled(r.name, name_w))
                                               : style.cyan(pad_styled(r.name, name_w));
    out += fmt::format("{}  {}  {}  {}\n", marker, name_cell, pad_styled(r.platform, platform_w),
                       pad_styled(r.status, status_w));
  }
  out += "\n";
  out += style.muted("◆ default profile") + "\n";
  return out;
}

}  // namespace tovrel::cli
