#pragma once
// The one error type of the adapters: which check failed, its message, and for a document
// read from text the path of the value at fault.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/base/try.hpp"

namespace tovrel::base {
struct JsonReadError;
}

namespace tovrel::adapters {

/// A segment of a path into a document or a tree: a key or an array index.
using PathSeg = std::variant<std::string, std::uint64_t>;

/// The segments as text: keys as they are (a "." before every key but the first), indices as
/// "[i]"; `empty` when there is no segment.
std::string path_text(std::span<const PathSeg> segments, std::string_view empty);

enum class ErrorKind : std::uint8_t {
  /// A value, a transform, a plan or a parsed document refused; the message says why.
  Invalid,
  /// A document's text refused: `path` names the value at fault, the message ends with its
  /// position (" at line L column C").
  Read,
  // The join of environment tags with the spaces.
  UnresolvedKey,
  KindMismatch,
  TupleArity,
  EncodingWidth,
  LayoutWidth,
  LayoutOverflow,
  LayoutDuplicateRole,
  RangeDisagrees,
  ActionNotBox,
  ActionWidth,
  ActionOverflow,
  ActuatorEncodingDim,
  RoleDimLaw,
  // The describe envelope.
  BlobTooLarge,
  UnknownKind,
  NotAllowed,
  BadGeneratedAt,
  Parse,
  Serialize,
};

struct Error {
  ErrorKind kind = ErrorKind::Invalid;
  std::string message;
  std::vector<PathSeg> path;  // ErrorKind::Read only

  Error() = default;
  /// An Invalid error; implicit, so that a message text converts where an error is returned.
  Error(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Error(const char* text) : message(text) {}             // NOLINT(google-explicit-constructor)
  Error(ErrorKind k, std::string text, std::vector<PathSeg> at = {})
      : kind(k), message(std::move(text)), path(std::move(at)) {}
  /// A Read error: the reader's message with its position, and its path. Implicit, so that a
  /// reader's result converts where a document reading returns.
  Error(const base::JsonReadError& e);  // NOLINT(google-explicit-constructor)

  /// The display form: the message.
  const std::string& to_string() const { return message; }
  /// "." for the empty path; keys joined by ".", indices as "[i]".
  std::string path_display() const;
  /// The message without its position suffix (cut at the last " at line ").
  std::string message_without_position() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend bool operator==(const Error& e, const std::string& text) { return e.message == text; }
  friend bool operator==(const Error& e, const char* text) { return e.message == text; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e);
};

/// What every fallible function of the adapters returns.
template <class T>
using Result = tl::expected<T, Error>;

/// A failed result holding `e`.
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace tovrel::adapters
