#pragma once
// Timing and load figures of one operation at a serving endpoint.
#include <chrono>
#include <cstdint>
#include <optional>

#include "tovrel/proto/pb.hpp"

namespace tovrel::env::v1 {
class JoinResponse;
}
namespace tovrel::model::v1 {
class JoinResponse;
}

namespace tovrel::proto {

struct EndpointPhases {
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::optional<std::uint64_t> lane_skew_ns;  // environment answers only
  std::uint64_t adapter_ns = 0;               // model answers only
  std::uint32_t in_flight = 0;                // model answers only
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;

  // Decode, user and encode times in nanoseconds (negative durations count
  // as 0); every other figure zero or absent.
  static EndpointPhases from_durations(std::chrono::nanoseconds decode,
                                       std::chrono::nanoseconds user,
                                       std::chrono::nanoseconds encode);

  bool operator==(const EndpointPhases&) const = default;
};

// Nanoseconds elapsed since `since` on the monotonic clock (0 if it lies in
// the future), saturating at 2^64 - 1.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since);

// Writes the figures an environment answer carries: the plain ones only when
// not 0, lane_skew_ns as it stands. endpoint_total_ns is the server's own.
void write_phases(const EndpointPhases& phases, pb::env::JoinResponse& response);

// Writes the figures a model answer carries: decode, user, encode, queue,
// adapter and in_flight only when not 0; held_episodes and held_state_bytes
// as they stand. endpoint_total_ns is the server's own.
void write_phases(const EndpointPhases& phases, pb::model::JoinResponse& response);

}  // namespace tovrel::proto
