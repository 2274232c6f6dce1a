#pragma once
// The bytes of a Join answer for gRPC's write, with the observation's large
// slabs handed over rather than copied.
#include <cstddef>
#include <optional>

#include <grpcpp/support/byte_buffer.h>

#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::env {

/// The answer's wire bytes, exactly as protobuf writes them. When a step or
/// reset answer's observation holds slabs of `wire::kLargeSlabBytes` or
/// more, those slabs move out of `response` into slices of their own (no
/// copy), and each goes back to the calling thread's `wire::SlabPool` once
/// gRPC lets go of it; the rest of the answer is written as usual. Nothing
/// but an observation's slabs is taken from `response`. False when protobuf
/// cannot write the answer. `size`, when given, is the answer's
/// ByteSizeLong() as just worked out, nothing changed since: it is not
/// worked out again.
bool answer_bytes(pb::env::JoinResponse& response, ::grpc::ByteBuffer* out,
                  std::optional<std::size_t> size = std::nullopt);

/// Whether a peer can read the answer: no message in it nests more than
/// `wire::kMaxNesting` levels below the answer. Only metadata trees (infos,
/// final infos) nest without bound; they are walked no deeper than the limit.
bool answer_nesting_fits(const pb::env::JoinResponse& response);

}  // namespace tovrel::rpc::env
