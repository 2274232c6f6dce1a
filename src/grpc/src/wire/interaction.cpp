#include "tovrel/grpc/wire/interaction.hpp"

#include <algorithm>
#include <limits>

#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::wire {

pb::env::RenderRequest render_request_to_proto(std::optional<std::uint64_t> lane,
                                               std::int64_t timeout_ms) {
  pb::env::RenderRequest msg;
  // A lane beyond 32 bits names no lane of any environment; keep it out of
  // range instead of letting it wrap onto a real one.
  if (lane)
    msg.add_env_indices(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*lane, std::numeric_limits<std::uint32_t>::max())));
  msg.set_timeout_ms(timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0);
  return msg;
}

pb::env::RenderResponse render_result_to_proto(const spaces::RenderResult& result) {
  pb::env::RenderResponse msg;
  if (result.frame) {
    msg.set_frame(std::string(result.frame->begin(), result.frame->end()));
    msg.set_format(pb::env::RENDER_FORMAT_PNG);
  } else {
    msg.set_format(pb::env::RENDER_FORMAT_UNSPECIFIED);
  }
  return msg;
}

spaces::RenderResult render_result_from_proto(pb::env::RenderResponse&& msg) {
  spaces::RenderResult out;
  const auto format = static_cast<std::uint32_t>(msg.format());
  if (msg.has_frame() && format <= 1) {
    const std::string& f = msg.frame();
    out.frame = spaces::Bytes(f.begin(), f.end());
  }
  return out;
}

}  // namespace tovrel::rpc::wire
