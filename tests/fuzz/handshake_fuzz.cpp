// A peer's handshake as each side reads it: the protocol generation, the workflow editions
// it offers (negotiated against this build's and, for a session, against two other lists),
// its capabilities, and the texts quoted back in refusals. The same bytes also go through the
// raw readers that run before protobuf does: the servers' decode of a Handshake request, the
// clients' of its answer, and the field count that bounds every message a peer shapes (both
// Join streams' requests and answers), in one slice and cut in three.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "tovrel/grpc/handshake_request.hpp"
#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

#include "fuzz_proto.hpp"

namespace pr = tovrel::proto;
namespace rpc = tovrel::rpc;
using tovrel_fuzz::check;

namespace {

// The bytes as a gRPC message: one slice, or cut at a third and two thirds of its size.
::grpc::ByteBuffer buffer(const std::uint8_t* data, std::size_t size, bool cut) {
  if (!cut) {
    ::grpc::Slice whole(data, size);
    return ::grpc::ByteBuffer(&whole, 1);
  }
  const std::size_t a = size / 3, b = 2 * size / 3;
  ::grpc::Slice parts[] = {::grpc::Slice(data, a), ::grpc::Slice(data + a, b - a),
                           ::grpc::Slice(data + b, size - b)};
  return ::grpc::ByteBuffer(parts, 3);
}

// The message's bytes with its map entries in key order (a map's own order is unspecified).
std::string deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

std::size_t count(const std::uint8_t* data, std::size_t size, bool cut,
                  const google::protobuf::Descriptor& type, std::size_t limit) {
  auto bytes = buffer(data, size, cut);
  return rpc::count_request_fields(bytes, type, limit);
}

// The field count of the bytes read as `type`: the same in one slice and in three, never more
// than the bytes (the bound's shortcut skips messages no longer than it), and a limit only
// caps it.
void check_count(const std::uint8_t* data, std::size_t size,
                 const google::protobuf::Descriptor& type) {
  const std::size_t unbounded = size + 1;
  const std::size_t all = count(data, size, false, type, unbounded);
  const auto detail = [&](std::size_t other) {
    return type.full_name() + ": " + std::to_string(all) + " fields in one slice, " +
           std::to_string(other) + " now";
  };
  check(all <= size, "more fields counted than bytes", detail(size));
  const std::size_t cut = count(data, size, true, type, unbounded);
  check(cut == all, "the count depends on the slices", detail(cut));
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, all / 2, all}) {
    const std::size_t capped = count(data, size, size % 2 == 0, type, limit);
    check(capped == std::min(all, limit + 1), "a limit does more than cap the count",
          detail(capped));
  }
}

void raw_readers(const std::uint8_t* data, std::size_t size) {
  for (const auto* type :
       {tovrel::pb::env::HandshakeRequest::descriptor(),
        tovrel::pb::env::HandshakeResponse::descriptor(),
        tovrel::pb::model::HandshakeResponse::descriptor(),
        tovrel::pb::env::JoinRequest::descriptor(), tovrel::pb::env::JoinResponse::descriptor(),
        tovrel::pb::model::JoinRequest::descriptor(),
        tovrel::pb::model::JoinResponse::descriptor()})
    check_count(data, size, *type);

  // The servers' decode agrees with protobuf's own parse of bytes too short to be refused for
  // their fields, in one slice and in three.
  if (size > rpc::kMaxHandshakeFields) return;
  tovrel::pb::env::HandshakeRequest direct;
  const bool parses = direct.ParseFromArray(data, static_cast<int>(size));
  for (const bool cut : {false, true}) {
    tovrel::pb::env::HandshakeRequest request;
    const auto status = rpc::decode_handshake_request(buffer(data, size, cut), request);
    check(status.ok() == parses, "the raw handshake decode disagrees with protobuf",
          status.error_message());
    if (parses)
      check(deterministic(request) == deterministic(direct),
            "the raw handshake decode reads other values than protobuf");
  }
  for (const bool cut : {false, true}) {
    auto bytes = buffer(data, size, cut);
    tovrel::pb::env::HandshakeResponse env_answer;
    (void)rpc::decode_handshake_answer(bytes, env_answer);
    auto again = buffer(data, size, cut);
    tovrel::pb::model::HandshakeResponse model_answer;
    (void)rpc::decode_handshake_answer(again, model_answer);
  }
}

void write_seeds(const std::string& dir) {
  std::vector<std::string> caps = {std::string(pr::kSubsetStepCapability)};
  tovrel_fuzz::write_seed(dir, "env",
                          pr::core_handshake_request(pr::kEnvComponent, caps).SerializeAsString());
  tovrel_fuzz::write_seed(
      dir, "model",
      pr::core_handshake_request(pr::kModelComponent, pr::CapabilityMap{}).SerializeAsString());
  tovrel::pb::env::HandshakeRequest wrapped;
  *wrapped.mutable_base() = pr::core_handshake_request(pr::kEnvComponent, caps);
  tovrel_fuzz::write_seed(dir, "env_wrapped", wrapped.SerializeAsString());
  // Found: a tag that does not read inside a nested message ended that message as its
  // bytes' end would (the count then went on past it when the bytes came in slices), and
  // a packed field cut short counted the elements it said it had.
  tovrel_fuzz::write_seed(
      dir, "malformed_tag",
      std::string("aloate-\0\0\x12\xc2\x01\x0a\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xffi", 25));
  tovrel_fuzz::write_seed(dir, "packed_cut_short", std::string("\x12\x0b\x12\x30", 4));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovrel_fuzz::start_proto_harness(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  raw_readers(data, size);
  tovrel::pb::core::HandshakeRequest req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (!pr::evaluate_handshake(req.protocol_generation()))
    (void)pr::generation_mismatch_message(req.protocol_generation());
  (void)pr::has_capability(req.capabilities(), pr::kSubsetStepCapability);
  const auto offered = pr::to_vector(req.supported_workflow_editions());
  if (auto edition = pr::negotiate_workflow_edition(offered))
    check(pr::is_supported_edition(*edition), "negotiated an edition this build lacks", *edition);
  for (const auto& e : offered) {
    const std::string quoted = pr::quote_peer_edition(e);
    check(quoted.size() <= pr::kMaxQuotedEditionBytes * 6 + 64, "quoted edition too long");
  }
  // The peer's list as environment, its reversed list as model.
  pr::SessionOffer env{offered}, model{{offered.rbegin(), offered.rend()}};
  if (auto floor = pr::negotiate_session_floor(env, model, pr::supported_workflow_editions()))
    check(pr::compare_editions(floor->env_model, floor->session) != std::strong_ordering::less,
          "the environment-model edition ranks below the session's");
  if (offered.size() >= 2) {
    // The edition order is a total order.
    const auto ab = pr::compare_editions(offered[0], offered[1]);
    const auto ba = pr::compare_editions(offered[1], offered[0]);
    check((ab == std::strong_ordering::less) == (ba == std::strong_ordering::greater),
          "edition order is not antisymmetric");
  }
  const auto& peer = req.peer_info();
  (void)peer.component();
  return 0;
}
