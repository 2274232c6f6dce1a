/*
 * Compares, matches and lists workflow editions and builds the handshake request that announces
 * ours. Editions match when their trimmed texts are equal, and `compare_editions` ranks those that
 * match. `negotiate_session_floor` rests on `highest_mutual`, while `negotiate_workflow_edition`
 * picks from `supported_workflow_editions`, the same list that `core_handshake_request` sends.
 * Protobuf lists are either copied with `to_vector` first or read in place by the template behind
 * `list_peer_editions`.
 */
#include "tovrel/proto/handshake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/peer_info.hpp"
#include "tovrel/proto/text.hpp"

namespace tovrel::proto {
namespace {

// Bytes compare as unsigned values, and a text that is a prefix of another ranks below it.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Only the list's entries are trimmed here; the caller must pass `trimmed` already trimmed, or
// nothing with outer white space would match.
bool holds_trimmed(const std::vector<std::string>& list, std::string_view trimmed) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return trim_whitespace(e) == trimmed; });
}

}  // namespace

// "2026.06-0.1.0-rc.10" splits into "2026.06" and "0.1.0-rc.10"; later dashes stay in the suffix.
// Numbers are not read as numbers: with equal prefixes, a suffix "rc.10" ranks below "rc.9"
// because '1' is less than '9'.
std::strong_ordering compare_editions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view e) {
    auto dash = e.find('-');
    if (dash == std::string_view::npos) return std::pair{e, std::optional<std::string_view>{}};
    // A trailing dash gives a suffix that is present but empty, so "2026.06-" ranks above
    // "2026.06".
    return std::pair{e.substr(0, dash), std::optional<std::string_view>{e.substr(dash + 1)}};
  };
  auto [pa, sa] = split(a);
  auto [pb, sb] = split(b);
  if (auto c = compare_bytes(pa, pb); c != 0) return c;
  if (sa.has_value() != sb.has_value())
    return sa.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!sa) return std::strong_ordering::equal;
  return compare_bytes(*sa, *sb);
}

CapabilityMap capability_map(std::span<const std::string> names) {
  CapabilityMap map;
  // Repeated names collapse into one entry.
  for (const auto& n : names) map[n] = "true";
  return map;
}

bool has_capability(const CapabilityMap& capabilities, std::string_view name) {
  auto it = capabilities.find(std::string(name));
  return it != capabilities.end() && it->second == "true";
}

bool has_capability(const google::protobuf::Map<std::string, std::string>& capabilities,
                    std::string_view name) {
  auto it = capabilities.find(std::string(name));
  return it != capabilities.end() && it->second == "true";
}

bool evaluate_handshake(std::string_view peer_generation) {
  // Only outer white space is forgiven; a difference in case or an added suffix fails the
  // handshake.
  return trim_whitespace(peer_generation) == kProtocolGeneration;
}

std::string generation_mismatch_message(std::string_view peer_generation) {
  return fmt::format("protocol generation {} not compatible with server {}", peer_generation,
                     kProtocolGeneration);
}

std::vector<std::string> supported_workflow_editions() { return {std::string(kWorkflowEdition)}; }

std::string quote_peer_edition(std::string_view edition) {
  return base::debug_quote_start(edition, kMaxQuotedEditionBytes);
}

namespace {

// The first editions of a list of `total`, spelled and joined.
template <class Editions>
std::string list_first_editions(const Editions& editions, std::size_t total,
                                EditionSpelling spelling) {
  // `total` is passed in because the two list types report their size in different integer types.
  // For 20 editions the text holds the first 16 and ends with ", ... (4 more)".
  std::string out;
  const std::size_t shown = std::min(total, kMaxListedEditions);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    // The cast to `int` cannot overflow, since `i` stays below `kMaxListedEditions`.
    const std::string_view edition = editions[static_cast<int>(i)];
    if (spelling == EditionSpelling::Quoted) {
      out += quote_peer_edition(edition);
    } else if (edition.size() <= kMaxQuotedEditionBytes) {
      out += edition;
    } else {
      // The cut never splits a character, so it may fall a little short of the limit. An ASCII
      // edition of 3000 bytes shows its first 1024, then "... (3000 bytes)".
      out += fmt::format("{}... ({} bytes)",
                         edition.substr(0, base::utf8_cut(edition, kMaxQuotedEditionBytes)),
                         edition.size());
    }
  }
  if (total > shown) out += fmt::format(", ... ({} more)", total - shown);
  return out;
}

}  // namespace

std::string list_peer_editions(std::span<const std::string> editions, EditionSpelling spelling) {
  return list_first_editions(editions, editions.size(), spelling);
}

std::string list_peer_editions(const google::protobuf::RepeatedPtrField<std::string>& editions,
                               EditionSpelling spelling) {
  return list_first_editions(editions, static_cast<std::size_t>(editions.size()), spelling);
}

bool is_supported_edition(std::string_view edition) {
  auto t = trim_whitespace(edition);
  for (const auto& s : supported_workflow_editions())
    if (trim_whitespace(s) == t) return true;
  return false;
}

// Walks our own editions and keeps the highest one the peer also offered. The result is our
// spelling, so white space around the peer's text never reaches the caller. An empty offer gives
// none.
std::optional<std::string> negotiate_workflow_edition(std::span<const std::string> offered) {
  std::optional<std::string> best;
  for (const auto& own : supported_workflow_editions()) {
    auto own_trimmed = trim_whitespace(own);
    if (own_trimmed.empty()) continue;
    bool wanted = std::any_of(offered.begin(), offered.end(), [&](const std::string& o) {
      return trim_whitespace(o) == own_trimmed;
    });
    if (wanted && (!best || compare_editions(trim_whitespace(*best), own_trimmed) <= 0)) best = own;
  }
  return best;
}

std::optional<std::string> negotiate_workflow_edition(
    const google::protobuf::RepeatedPtrField<std::string>& offered) {
  // The vector must outlive the span made from it; the returned string is a copy of our own
  // edition and does not depend on it.
  auto v = to_vector(offered);
  return negotiate_workflow_edition(std::span<const std::string>(v));
}

std::optional<std::string> highest_mutual(std::span<const std::vector<std::string>> lists) {
  // `lists.front()` below needs at least one list.
  if (lists.empty()) return std::nullopt;
  // A view into the first list's text, copied into a string only on return.
  std::optional<std::string_view> best;
  for (const auto& entry : lists.front()) {
    auto candidate = trim_whitespace(entry);
    if (candidate.empty()) continue;
    // With a single list the range is empty and `all_of` is true, so each non-empty entry
    // qualifies.
    bool everywhere = std::all_of(lists.begin() + 1, lists.end(), [&](const auto& other) {
      return holds_trimmed(other, candidate);
    });
    if (!everywhere) continue;
    if (!best || compare_editions(*best, candidate) <= 0) best = candidate;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<SessionFloor> negotiate_session_floor(const SessionOffer& env,
                                                    const SessionOffer& model,
                                                    std::span<const std::string> runtime) {
  // The runtime's list goes last so that `pop_back` can drop it for the second round. If
  // environment and model both offer A and a higher B, and the runtime only A, `session` is A and
  // `env_model` is B.
  std::vector<std::vector<std::string>> three{
      env.editions, model.editions, std::vector<std::string>(runtime.begin(), runtime.end())};
  auto session = highest_mutual(three);
  if (!session) return std::nullopt;
  three.pop_back();
  auto env_model = highest_mutual(three);
  // Whatever all three share, environment and model share too.
  return SessionFloor{*session, env_model.value_or(*session)};
}

pb::core::HandshakeRequest core_handshake_request(std::string_view component,
                                                  const CapabilityMap& capabilities) {
  pb::core::HandshakeRequest req;
  req.set_protocol_generation(std::string(kProtocolGeneration));
  *req.mutable_peer_info() = peer_info(component);
  auto& caps = *req.mutable_capabilities();
  // Values are sent as given, not only "true".
  for (const auto& [k, v] : capabilities) caps[k] = v;
  // The temporary vector lives until the loop ends, so its strings can be moved out.
  for (auto& e : supported_workflow_editions()) req.add_supported_workflow_editions(std::move(e));
  return req;
}

pb::core::HandshakeRequest core_handshake_request(std::string_view component,
                                                  std::span<const std::string> capabilities) {
  return core_handshake_request(component, capability_map(capabilities));
}

std::vector<std::string> to_vector(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace tovrel::proto
