#pragma once
// The describe envelope: the canonical JSON document in which an environment
// or a model publishes what it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/adapters/error.hpp"

namespace tovrel::adapters {

inline constexpr int kDescribeSchemaVersion = 1;
inline constexpr std::size_t kMaxPiecesBytes = 4194304;

enum class EnvelopeKind : std::uint8_t { Env, Model };

// The pieces (a JSON object) checked against the kind ("env" or "model"),
// stamped with the schema version and written in the envelope's key order,
// compact, object keys sorted at every depth.
Result<std::string> build_describe_envelope(std::string_view kind, std::string_view pieces,
                                            const std::optional<std::string>& generated_at);

// The character shape of an RFC 3339 timestamp (field values unchecked).
bool is_rfc3339_shape(std::string_view text);

}  // namespace tovrel::adapters
