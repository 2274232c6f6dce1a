#pragma once
// The command tool's error: a chain of messages, the outermost first. An
// operation adds context by wrapping a chain in a new outer message; the full
// text joins the messages with ": ".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tovrel::cli {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  /// An operating-system error: its text as strerror gives it, with the errno kept.
  static Error os(int errno_value);

  /// A new error whose outermost message is `outer`, over this chain.
  Error wrap(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error wrap(std::string outer) const& { return Error(*this).wrap(std::move(outer)); }

  /// The outermost message.
  const std::string& message() const { return chain_.front(); }
  /// Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  /// The errno of the innermost cause when it is an operating-system error, else 0.
  int os_error() const { return errno_; }
  /// The full text: the messages joined by ": ", outermost first.
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;
  int errno_ = 0;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error(std::move(message)));
}

/// The result with its error wrapped in `outer`.
template <class T>
Result<T> context(Result<T> r, std::string_view outer) {
  if (!r) return tl::unexpected(std::move(r).error().wrap(std::string(outer)));
  return r;
}

/// A name the user gave, in double quotes with quote marks, backslashes and
/// control characters escaped.
std::string quote_name(std::string_view text);

/// Text from a server with every control character replaced by U+FFFD, so that
/// it cannot drive the terminal.
std::string sanitize(std::string_view text);

}  // namespace tovrel::cli
