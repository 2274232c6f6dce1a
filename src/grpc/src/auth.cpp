/*
 * Screens tokens for bytes outside printable ASCII, reporting an error or an empty view, and
 * compares two tokens.
 */
#include "tovrel/grpc/auth.hpp"

namespace tovrel::rpc {

bool bearer_token_matches(std::string_view expected, std::string_view presented) {
  // An empty expected token matches whatever is presented.
  if (expected.empty()) return true;
  if (expected.size() != presented.size()) return false;
  // No early exit: the time depends on the length only.
  volatile unsigned char diff = 0;
  // Differing bits stay set: 'a' against 'c' leaves 0x02, whatever follows.
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(expected[i]) ^
                                              static_cast<unsigned char>(presented[i])));
  return diff == 0;
}

tl::expected<void, Error> check_client_token(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c > 0x7E) return tl::unexpected(Error::invalid_address("invalid token"));
  return {};
}

std::string_view presented_token(std::optional<std::string_view> metadata_value) {
  if (!metadata_value) return {};
  // One bad byte gives the same empty view as absent metadata, which matches no non-empty expected
  // token.
  for (unsigned char c : *metadata_value)
    if (c < 0x20 || c > 0x7E) return {};
  return *metadata_value;
}

}  // namespace tovrel::rpc
