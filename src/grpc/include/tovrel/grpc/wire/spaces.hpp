#pragma once
// Space specifications, metadata trees and environment contracts to and from
// their protobuf messages (packages tovrel.spaces.v1 and tovrel.core.v1).
//
// Conversions towards the wire never fail. Conversions from the wire consume
// the message (its byte strings, texts and key lists are moved out) and fail
// with a ProtocolError::DecodeError; every specification read back has been
// validated exactly as a local builder would validate it.
#include <cstdint>
#include <span>

#include <google/protobuf/message_lite.h>

#include "tovrel/grpc/wire/errors.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/spec.hpp"

namespace tovrel::rpc::wire {

pb::spaces::SpaceSpec space_spec_to_proto(const spaces::SpaceSpec& spec);
WireResult<spaces::SpaceSpec> space_spec_from_proto(pb::spaces::SpaceSpec&& msg);

// One bound scalar of `dtype`, little-endian, from a double: saturating for
// the integer dtypes (NaN gives 0, fractions cut towards zero), non-zero for
// bool, correctly rounded for the float dtypes; the double's own bits for
// float64 and unspecified.
spaces::Bytes encode_float_bound(double value, spaces::DType dtype);
void encode_float_bound_into(spaces::Bytes& out, double value, spaces::DType dtype);
// Reads one float16/float32 scalar (widened exactly) or a float64 for every
// other dtype. The caller has checked that `bytes` holds enough.
double decode_float_bound(spaces::ByteSpan bytes, spaces::DType dtype);
WireResult<void> validate_bound_byte_lengths(std::size_t low_len, std::size_t high_len,
                                             std::uint64_t count, spaces::DType dtype);
WireResult<std::uint64_t> checked_box_shape_numel(std::span<const std::int64_t> shape);

}  // namespace tovrel::rpc::wire

#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/meta.hpp"

namespace tovrel::rpc::wire {

// Metadata trees: lists keep their order; maps travel as protobuf maps and
// come back ordered by key. Both directions never fail.
pb::spaces::MetaValue meta_value_to_proto(const spaces::MetaValue& value);
spaces::MetaValue meta_value_from_proto(pb::spaces::MetaValue&& msg);
pb::spaces::MetaMap meta_map_to_proto(const spaces::MetaMap& map);
spaces::MetaMap meta_map_from_proto(pb::spaces::MetaMap&& msg);

// How deep protobuf's parser lets messages nest below the one it reads (its
// default recursion limit, which the peers keep): a message nested deeper
// is refused whole.
inline constexpr int kMaxNesting = 100;
// Whether `map`, with everything in it, takes at most `levels` levels of
// messages, its own included (a map entry is a message of its own, between
// a map and each of its values). Walks no deeper than `levels`.
bool meta_map_fits(const pb::spaces::MetaMap& map, int levels);
// Whether `message` reads back when the parser may go at most `levels`
// levels below it: what a sender asks before it sends a message whose peer
// reads it that far below its own, and would refuse it whole.
bool reads_back_within(const google::protobuf::MessageLite& message, int levels);

// The specification part of a contract (id, spaces, metadata).
pb::core::EnvSpec env_spec_to_proto(const spaces::EnvContract& contract);
// A contract with num_envs 0, no render mode and autoreset DISABLED.
WireResult<spaces::EnvContract> env_spec_from_proto(pb::core::EnvSpec&& msg);
pb::core::EnvContract env_contract_to_proto(const spaces::EnvContract& contract);
WireResult<spaces::EnvContract> env_contract_from_proto(pb::core::EnvContract&& msg);

}  // namespace tovrel::rpc::wire
