#pragma once
// Terminal output: per-stream styles, the writers of headings, key-value rows
// and error reports, and the profile table.

#include <cstddef>
#include <string>
#include <string_view>

#include "tovrel/cli/error.hpp"
#include "tovrel/cli/stream.hpp"

namespace tovrel::cli {

class Config;
class ProfileStore;
enum class CredentialStatus;

/// The output style of one stream: whether colour codes are written and
/// whether the stream is a terminal.
struct Style {
  bool color = false;
  bool terminal = false;

  /// Colour only on a terminal, and only when NO_COLOR is unset or empty and
  /// TERM is not exactly "dumb".
  static Style for_terminal(bool is_terminal);

  std::string bold(std::string_view text) const { return paint("1", text); }
  std::string cyan(std::string_view text) const { return paint("36", text); }
  std::string green(std::string_view text) const { return paint("32", text); }
  std::string muted(std::string_view text) const { return paint("2", text); }
  std::string yellow(std::string_view text) const { return paint("33", text); }
  std::string red_bold(std::string_view text) const { return paint("1;31", text); }

  /// The label of a sign-in state in its colour.
  std::string status(CredentialStatus status) const;
  /// A green check mark, a blank and the message.
  std::string success(std::string_view message) const;

 private:
  std::string paint(std::string_view code, std::string_view text) const;
};

/// "Error:" in bold red, a blank, the error's full chain and a line break.
Result<> write_error(OutStream& out, const Style& style, const Error& error);
/// The text in bold and a line break.
Result<> write_heading(OutStream& out, const Style& style, std::string_view text);
/// Two blanks, the label padded to 12 and muted, two blanks, the value, a line break.
Result<> write_key_value(OutStream& out, const Style& style, std::string_view label,
                         std::string_view value);
/// Writes a line: the text and a line break.
Result<> write_line(OutStream& out, std::string_view text);

/// The text followed by blanks up to `width` visible characters (escape
/// sequences ESC '[' ... 'm' do not count).
std::string pad_styled(std::string_view text, std::size_t width);
/// Unicode scalar values in UTF-8 text (bytes that are not UTF-8 count as the U+FFFD that
/// `sanitize` shows for them).
std::size_t char_count(std::string_view text);
/// The first `n` Unicode scalar values of UTF-8 text (counted as `char_count` counts).
std::string first_chars(std::string_view text, std::size_t n);

/// The profile table of `profile list`.
Result<std::string> render_profiles(const Config& config, ProfileStore& store, const Style& style);

}  // namespace tovrel::cli
