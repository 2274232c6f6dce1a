// A peer's handshake as each side reads it: the protocol generation, the workflow editions
// it offers (negotiated against this build's and, for a session, against two other lists),
// its capabilities, and the texts quoted back in refusals.
#include <google/protobuf/stubs/logging.h>

#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

#include "fuzz_util.hpp"

namespace pr = tovrel::proto;
using tovrel_fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  if (const char* dir = tovrel_fuzz::seed_dir()) {
    std::vector<std::string> caps = {std::string(pr::kSubsetStepCapability)};
    tovrel_fuzz::write_seed(
        dir, "env", pr::core_handshake_request(pr::kEnvComponent, caps).SerializeAsString());
    tovrel_fuzz::write_seed(
        dir, "model",
        pr::core_handshake_request(pr::kModelComponent, pr::CapabilityMap{}).SerializeAsString());
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
