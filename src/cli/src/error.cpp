#include "tovrel/cli/error.hpp"

#include <fmt/format.h>

namespace tovrel::cli {

namespace {

// Decodes one UTF-8 scalar at text[i]; returns its length, or 0 for an invalid byte.
std::size_t utf8_len(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  return n;
}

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

bool unsafe_for_terminal(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string quote_name(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_len(text, i, cp);
    if (n == 0) {  // not UTF-8: show the byte
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (unsafe_for_terminal(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        else
          out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_len(text, i, cp);
    if (n == 0 || unsafe_for_terminal(cp)) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string escape_unsafe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_len(json_text, i, cp);
    if (n == 0) {  // the writer replaces what is not UTF-8; should a byte slip through, so do we
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Outside strings the writer puts only ASCII structure and white space,
    // which this never touches; inside them C0 controls are already escaped.
    if (cp >= 0x7f && unsafe_for_terminal(cp))
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else
      out.append(json_text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace tovrel::cli
