/*
 * Turns measured durations into unsigned nanosecond counts and copies them into the environment
 * and model join responses. The plain counts are written only when they are not zero, so a zero
 * leaves the field unset.
 */
#include "tovrel/proto/phases.hpp"

#include <limits>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/model/v1/model.pb.h"
#include "tovrel/proto/pb.hpp"

namespace tovrel::proto {
namespace {

// A negative duration becomes 0, because a bare cast would wrap: -1 ns would turn into 2^64 - 1.
std::uint64_t to_ns(std::chrono::nanoseconds d) {
  // chrono nanoseconds are signed 64-bit, so they never exceed 2^64 - 1.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

EndpointPhases EndpointPhases::from_durations(std::chrono::nanoseconds decode,
                                              std::chrono::nanoseconds user,
                                              std::chrono::nanoseconds encode) {
  EndpointPhases p;
  p.decode_ns = to_ns(decode);
  p.user_ns = to_ns(user);
  p.encode_ns = to_ns(encode);
  return p;
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  auto now = std::chrono::steady_clock::now();
  // A start point equal to now or still ahead of it counts as no time passed, which also keeps a
  // negative difference out of the code below.
  if (now <= since) return 0;
  auto d = now - since;
  // The difference of two steady_clock readings can overflow its signed
  // representation only in theory; saturate instead of wrapping.
  using rep = std::chrono::steady_clock::rep;
  if (d.count() == std::numeric_limits<rep>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return to_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

void write_phases(const EndpointPhases& p, pb::env::JoinResponse& r) {
  if (p.decode_ns != 0) r.set_decode_ns(p.decode_ns);
  if (p.user_ns != 0) r.set_user_ns(p.user_ns);
  if (p.encode_ns != 0) r.set_encode_ns(p.encode_ns);
  if (p.queue_ns != 0) r.set_queue_ns(p.queue_ns);
  // Tested for presence, not for zero: a measured skew of 0 is written and stays distinct from no
  // measurement.
  if (p.lane_skew_ns) r.set_lane_skew_ns(*p.lane_skew_ns);
}

void write_phases(const EndpointPhases& p, pb::model::JoinResponse& r) {
  if (p.decode_ns != 0) r.set_decode_ns(p.decode_ns);
  if (p.user_ns != 0) r.set_user_ns(p.user_ns);
  if (p.encode_ns != 0) r.set_encode_ns(p.encode_ns);
  if (p.queue_ns != 0) r.set_queue_ns(p.queue_ns);
  if (p.adapter_ns != 0) r.set_adapter_ns(p.adapter_ns);
  if (p.in_flight != 0) r.set_in_flight(p.in_flight);
  // These two follow the presence rule as well, so holding 0 episodes is reported, unlike an
  // in_flight of 0.
  if (p.held_episodes) r.set_held_episodes(*p.held_episodes);
  if (p.held_state_bytes) r.set_held_state_bytes(*p.held_state_bytes);
}

}  // namespace tovrel::proto
