#include "tovrel/cli/error.hpp"

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"

namespace tovrel::cli {

namespace {

// The two kinds of stop that ride in an error chain as a code.
enum class Stop { Interrupted = 1, Refused = 2 };

class StopCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tovrel-cli-stop"; }
  std::string message(int code) const override {
    return code == static_cast<int>(Stop::Interrupted) ? "interrupted" : "refused";
  }
};

const std::error_category& stop_category() {
  static const StopCategory category;
  return category;
}

bool has_stop(const Error& error, Stop stop) {
  for (const auto& layer : error.layers())
    if (layer.io && layer.io->category() == stop_category() &&
        layer.io->value() == static_cast<int>(stop))
      return true;
  return false;
}

}  // namespace

Error interrupted_error() {
  return Error::io(std::error_code(static_cast<int>(Stop::Interrupted), stop_category()),
                   "interrupted");
}

bool is_interrupted(const Error& error) { return has_stop(error, Stop::Interrupted); }

Error refusal_error(std::string message) {
  return Error::io(std::error_code(static_cast<int>(Stop::Refused), stop_category()),
                   std::move(message));
}

bool is_refusal(const Error& error) { return has_stop(error, Stop::Refused); }

bool unsafe_for_terminal(char32_t cp) { return base::unsafe_for_terminal(cp); }

std::string quote_name(std::string_view text) {
  return base::debug_quote(text, {.also_escape = &unsafe_for_terminal, .escape_invalid = true});
}

std::string sanitize(std::string_view text) { return base::terminal_safe(text); }

std::string escape_unsafe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size();) {
    const base::Utf8Char c = base::decode_utf8(json_text, i);
    // Outside strings the writer puts only ASCII structure and white space, which this never
    // touches; inside them C0 controls are already escaped. The writer replaces what is not
    // UTF-8; should a byte slip through, so do we.
    if (!c.valid())
      out += "\\ufffd";
    else if (c.cp >= 0x7f && unsafe_for_terminal(c.cp))
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c.cp));
    else
      out.append(json_text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace tovrel::cli
