#pragma once
// Values of several lanes in one SpaceValue message: one slab per leaf of the
// space, lanes in the order the caller gives them. Batches of at least two
// leaves (or lanes of one column, on decode) and 65,536 bytes of payload are
// handled on the data-parallel pool; results and errors do not depend on the
// path taken.
#include <span>
#include <vector>

#include "tovrel/grpc/wire/errors.hpp"
#include "tovrel/grpc/wire/leaves.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::rpc::wire {

WireResult<pb::spaces::SpaceValue> encode_batched_partial_values(
    std::span<const spaces::SpaceValue> lanes, const spaces::SpaceSpec& spec,
    Parallelism mode = Parallelism::Auto);

// As above, taking the lanes: a Box leaf (the whole space, or a leaf of a
// Dict or Tuple) whose values are, lane after lane, the whole of one adopted
// byte string that nothing else holds (a batch read from NumPy into a slab)
// gives that string as its slab, without a copy. The bytes are the same
// either way, failures included; `lanes` is left empty or unspecified.
WireResult<pb::spaces::SpaceValue> encode_taken_batched_partial_values(
    std::vector<spaces::SpaceValue>&& lanes, const spaces::SpaceSpec& spec,
    Parallelism mode = Parallelism::Auto);

// `msg` may be null (an absent message), which gives no values whatever
// `lanes` says.
WireResult<std::vector<spaces::SpaceValue>> decode_batched_partial_values(
    const pb::spaces::SpaceValue* msg, const spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism mode = Parallelism::Auto);

// As `decode_batched_partial_values`, taking the message's slabs over (the
// message is left without leaves): Box lanes are windows of the received
// bytes, kept alive by the values, instead of copies. For answers and
// requests that are decoded once and then dropped.
WireResult<std::vector<spaces::SpaceValue>> take_batched_partial_values(
    pb::spaces::SpaceValue* msg, const spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism mode = Parallelism::Auto);

}  // namespace tovrel::rpc::wire
