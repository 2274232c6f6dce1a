#pragma once
// Handshake negotiation: the protocol generation both peers must share, the
// workflow editions they can agree on, and the capability maps they announce.
#include <compare>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/core/v1/core.pb.h"
#include "tovrel/proto/pb.hpp"

namespace tovrel::proto {

inline constexpr std::string_view kProtocolGeneration = "tovrel-wire-v1";
inline constexpr std::string_view kWorkflowEdition = "2026.06-0.1.0-rc.10";
inline constexpr std::string_view kPackageVersion = "0.1.0-rc.10";
inline constexpr std::string_view kWorkflowBase = "2026.06";
inline constexpr std::string_view kBuildSource = "release";

// Component names used in handshakes of the two services.
inline constexpr std::string_view kEnvComponent = "tovrel-env";
inline constexpr std::string_view kModelComponent = "tovrel-model";

// Announced by an environment endpoint whose steps and resets may name single
// lanes (a lane endpoint); a vector endpoint announces no capability.
inline constexpr std::string_view kSubsetStepCapability = "subset_step";

// Keys of PeerInfo.extra that every process sends.
inline constexpr std::string_view kExtraWorkflowBase = "tovrel.workflow.base";
inline constexpr std::string_view kExtraWorkflowEdition = "tovrel.workflow.edition";
inline constexpr std::string_view kExtraBuildCohort = "tovrel.build.cohort";
inline constexpr std::string_view kExtraBuildSource = "tovrel.build.source";

using CapabilityMap = std::map<std::string, std::string>;

// The editions a peer offered in its handshake, as received.
struct SessionOffer {
  std::vector<std::string> editions;
  bool operator==(const SessionOffer&) const = default;
};

// The editions settled for a session of environment, model and runtime:
// `session` is common to all three, `env_model` to environment and model
// (never below `session`).
struct SessionFloor {
  std::string session;
  std::string env_model;
  bool operator==(const SessionFloor&) const = default;
};

// Edition order: split at the first '-' into prefix and optional suffix;
// prefixes compare byte by byte, then an edition with a suffix ranks above
// one without, then suffixes compare byte by byte. No trimming here.
std::strong_ordering compare_editions(std::string_view a, std::string_view b);

// Maps each capability name to "true".
CapabilityMap capability_map(std::span<const std::string> names);

// True only when the map holds `name` with the value exactly "true".
bool has_capability(const CapabilityMap& capabilities, std::string_view name);
bool has_capability(const google::protobuf::Map<std::string, std::string>& capabilities,
                    std::string_view name);

// True when the peer's generation equals ours after trimming.
bool evaluate_handshake(std::string_view peer_generation);

// "protocol generation {peer} not compatible with server tovrel-wire-v1".
std::string generation_mismatch_message(std::string_view peer_generation);

// The editions this build implements, in their fixed order.
std::vector<std::string> supported_workflow_editions();

// The most of a peer's edition an error text quotes. Editions are a few
// dozen bytes; a peer's text may be as long as a message, and quoted whole
// (a control byte takes up to six) it made an answer five times its request.
inline constexpr std::size_t kMaxQuotedEditionBytes = 1024;

// A peer's edition in quoted debug form: whole up to kMaxQuotedEditionBytes,
// else its start (cut at a character boundary), then "... ({} bytes)" with
// the whole length.
std::string quote_peer_edition(std::string_view edition);

// The most of a peer's editions an error text lists. A peer offers one or a
// few; its list may hold millions, and listed whole it made an error text the
// size of the message it came in.
inline constexpr std::size_t kMaxListedEditions = 16;

enum class EditionSpelling { Plain, Quoted };

// A peer's editions for an error text, joined with ", ": each as received
// (Plain) or in quoted debug form (Quoted), either cut after
// kMaxQuotedEditionBytes as quote_peer_edition cuts; at most
// kMaxListedEditions of them, then "... ({} more)" with the count left out.
std::string list_peer_editions(std::span<const std::string> editions, EditionSpelling spelling);
std::string list_peer_editions(const google::protobuf::RepeatedPtrField<std::string>& editions,
                               EditionSpelling spelling);

// True when, after trimming, `edition` equals a supported edition.
bool is_supported_edition(std::string_view edition);

// The highest supported edition that the peer offered (this build's text of
// it), or none.
std::optional<std::string> negotiate_workflow_edition(std::span<const std::string> offered);
std::optional<std::string> negotiate_workflow_edition(
    const google::protobuf::RepeatedPtrField<std::string>& offered);

// The highest edition of the first list that every other list also holds
// (trimmed), or none. With a single list: its highest non-empty entry.
std::optional<std::string> highest_mutual(std::span<const std::vector<std::string>> lists);

// Settles a session: none when no edition is common to all three lists.
std::optional<SessionFloor> negotiate_session_floor(const SessionOffer& env,
                                                    const SessionOffer& model,
                                                    std::span<const std::string> runtime);

// The core handshake request of this process for `component`.
pb::core::HandshakeRequest core_handshake_request(std::string_view component,
                                                  std::span<const std::string> capabilities);
pb::core::HandshakeRequest core_handshake_request(std::string_view component,
                                                  const CapabilityMap& capabilities);

// Copies a repeated text field (a handshake's edition list) into a vector.
std::vector<std::string> to_vector(const google::protobuf::RepeatedPtrField<std::string>& texts);

}  // namespace tovrel::proto
