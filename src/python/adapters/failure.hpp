#pragma once
// How failures of the adapter library reach Python: a ValueError whose text is
// the failure's own display text, optionally behind a prefix. Every place that
// turns an adapter failure into an exception goes through these helpers.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/adapters/json.hpp"

#include "spaces/common.hpp"

namespace tovrel::python::adapters {

/// The display text of an adapter failure (a message text, or an error
/// record with `to_string()`).
template <class E>
std::string failure_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else {
    return std::string(error.to_string());
  }
}

/// Raises ValueError with `prefix` followed by the failure's text.
template <class E>
[[noreturn]] void raise_failure(const E& error, std::string_view prefix = {}) {
  raise(PyExc_ValueError, std::string(prefix) + failure_text(error));
}

/// The value of an adapter result, or ValueError with its failure's text.
template <class T, class E>
T value_or_raise(tl::expected<T, E>&& result, std::string_view prefix = {}) {
  if (!result) raise_failure(result.error(), prefix);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// A failed document reading: "invalid {label} at {path}: {text}", or
/// "invalid {label}: {text}" at the document root; the text loses its line
/// and column.
inline std::string read_failure_text(std::string_view label,
                                     const ::tovrel::adapters::Error& failure) {
  const std::string text = failure.message_without_position();
  if (failure.path.empty()) return fmt::format("invalid {}: {}", label, text);
  return fmt::format("invalid {} at {}: {}", label, failure.path_display(), text);
}

/// A strict gate's finding (none when the document passes), raised as
/// ValueError behind `prefix`.
template <class E>
void raise_finding(const tl::expected<void, E>& finding, std::string_view prefix) {
  if (!finding) raise_failure(finding.error(), prefix);
}

}  // namespace tovrel::python::adapters
