#pragma once
// Render requests and results to and from their env.v1 messages.
#include <cstdint>
#include <optional>

#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/contract.hpp"

namespace tovrel::rpc::wire {

// `env_indices` holds the lane when one is given; a time-out that is not
// positive becomes 0 (no deadline).
pb::env::RenderRequest render_request_to_proto(std::optional<std::uint64_t> lane,
                                               std::int64_t timeout_ms);
// A frame goes with format 1 (PNG); no frame with format 0 and no bytes.
pb::env::RenderResponse render_result_to_proto(const spaces::RenderResult& result);
// The frame is kept for formats 0 and 1 and dropped for any other.
spaces::RenderResult render_result_from_proto(pb::env::RenderResponse&& msg);

}  // namespace tovrel::rpc::wire
