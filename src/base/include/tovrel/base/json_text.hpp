#pragma once
// JSON string literals, shared by the writers that produce JSON text by hand (and TOML's basic
// strings, which take the same escapes).

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovrel::base {

/// How `append_json_string` writes.
struct JsonStringOptions {
  /// DEL as \u007f too: TOML's basic strings may not hold it as it is (JSON's may).
  bool escape_del = false;
};

/// Appends `s` to `out` as a JSON string literal: quotes, backslashes and the short escapes
/// (\b \f \n \r \t) escaped, other control bytes as \u00XX (lower-case hexadecimal digits),
/// every other byte as it is.
inline void append_json_string(std::string& out, std::string_view s,
                               JsonStringOptions options = {}) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20 || (c == 0x7F && options.escape_del)) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tovrel::base
