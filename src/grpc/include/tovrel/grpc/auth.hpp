#pragma once
// Endpoint tokens carried in the "authorization" metadata entry.
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/grpc/error.hpp"

namespace tovrel::rpc {

inline constexpr std::string_view kAuthorizationKey = "authorization";

// Whether a caller presenting `presented` is accepted by an endpoint whose
// token is `expected`: always when `expected` is empty; otherwise only for the
// same bytes, compared in time that depends on the length alone.
bool bearer_token_matches(std::string_view expected, std::string_view presented);

// Client side: a token may only hold bytes 0x20 to 0x7E (gRPC aborts the
// process on any other byte in a metadata value). An empty token sends no
// metadata. Failure: Transport InvalidAddress "invalid token".
tl::expected<void, Error> check_client_token(std::string_view token);

// Server side: the presented value as text, or empty when the entry is
// missing or holds a byte outside 0x20 to 0x7E (the client's rule).
std::string_view presented_token(std::optional<std::string_view> metadata_value);

}  // namespace tovrel::rpc
