#pragma once
// The command tool's error: a chain of messages, the outermost first (the
// error chain of the platform layer), and the texts it prints.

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

/// A name the user gave, in double quotes with quote marks, backslashes and
/// control characters escaped.
std::string quote_name(std::string_view text);

/// Text from a server with every control character replaced by U+FFFD, so that
/// it cannot drive the terminal.
std::string sanitize(std::string_view text);

}  // namespace tovrel::cli
