#pragma once
// The command tool's error: a chain of messages, the outermost first (the
// error chain of the platform layer), and the texts it prints.

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"

namespace tovrel::cli {

/// The error chain shared with the sandbox: `context` adds an outer message,
/// `full_text` joins every message with ": ".
using Error = exec::ErrorChain;

/// An operating-system error: its text as the system gives it, with the code kept.
inline Error os_error(int errno_value) {
  return Error::io(std::error_code(errno_value, std::generic_category()));
}

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error(std::move(message)));
}

/// The result with its error wrapped in `outer`.
template <class T>
Result<T> context(Result<T> r, std::string_view outer) {
  if (!r) return tl::unexpected(std::move(r).error().context(std::string(outer)));
  return r;
}

/// Asked every few tens of milliseconds while the tool waits (a pause, a
/// request): true when the user interrupted the run. An empty one never does.
using Interrupt = std::function<bool()>;

/// The error of a run that the user interrupted (Ctrl-C); the dispatcher ends
/// such a run with status 130 and no report.
Error interrupted_error();
bool is_interrupted(const Error& error);

/// A platform answer that the tool refuses to take (too large, a redirect it
/// will not follow): the request got an answer, so the caller words it as a
/// refusal rather than as an unreachable address.
Error refusal_error(std::string message);
bool is_refusal(const Error& error);

/// A name the user gave, in double quotes with quote marks, backslashes and
/// control characters escaped.
std::string quote_name(std::string_view text);

/// Whether a character must never reach a terminal raw: C0 and C1 controls,
/// DEL and the bidirectional embeddings, overrides and isolates (U+202A to
/// U+202E, U+2066 to U+2069).
bool unsafe_for_terminal(char32_t cp);

/// Text from a server with every character that is unsafe for a terminal, and
/// every byte that is not UTF-8, replaced by U+FFFD.
std::string sanitize(std::string_view text);

/// JSON text (as the JSON writer made it: valid UTF-8, C0 controls already
/// escaped) with every other character that is unsafe for a terminal written
/// as a \u escape: the same JSON value, safe to print.
std::string escape_unsafe_json(std::string_view json_text);

}  // namespace tovrel::cli
