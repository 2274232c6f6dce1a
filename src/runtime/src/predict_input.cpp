// A predict in the session's own form, the wire request made from it and the sizes of the wire's
// request and answer (the telemetry's byte counts, the same whether the model is served or in
// this process).
#include <google/protobuf/io/coded_stream.h>

#include "tovrel/runtime/interfaces.hpp"

namespace tovrel::runtime {

namespace {

using google::protobuf::io::CodedOutputStream;

// Every field of these messages has a number below 16: its tag is one byte.
std::uint64_t varint_bytes(std::uint64_t value) { return CodedOutputStream::VarintSize64(value); }

// An empty string is not written and costs nothing. Length 5 takes 1 + 1 + 5 = 7 bytes; length 200
// needs a two-byte length, so 203.
std::uint64_t string_field(std::size_t length) {
  return length == 0 ? 0 : 1 + varint_bytes(length) + length;
}

// Unlike an empty string, a present but empty message still costs two bytes: its tag and a zero
// length.
std::uint64_t message_field(std::uint64_t size) { return 1 + varint_bytes(size) + size; }

std::uint64_t context_field(PredictRoute route, std::size_t request_id_bytes) {
  return message_field(string_field(route.session_id.size()) + string_field(route.env_id.size()) +
                       string_field(request_id_bytes));
}

}  // namespace

void set_episode_info(pb::model::EpisodeInfo& info, const PredictEpisode& episode) {
  if (!episode.episode_id.empty()) info.set_episode_id(episode.episode_id);
  if (episode.seed) info.set_seed(*episode.seed);
}

// Consumes the input, so its size must be taken with predict_request_bytes beforehand. Each
// episode gets an entry, even one with neither id nor seed, which keeps the entries in step with
// the input's order.
pb::model::PredictRequest to_predict_request(PredictInput input, PredictRoute route) {
  pb::model::PredictRequest req;
  for (const PredictEpisode& episode : input.episodes)
    set_episode_info(*req.add_episode_info(), episode);
  if (input.observation) *req.mutable_observation() = std::move(*input.observation);
  for (auto& frame : input.history) *req.add_history() = std::move(frame);
  if (input.step) req.set_step(*input.step);
  auto* ctx = req.mutable_context();
  ctx->set_session_id(std::string(route.session_id));
  ctx->set_env_id(std::string(route.env_id));
  ctx->set_request_id(std::move(input.request_id));
  return req;
}

// Computes the size without building the request. It must mirror to_predict_request field by
// field: a field added there has to be counted here too.
std::uint64_t predict_request_bytes(const PredictInput& input, PredictRoute route) {
  std::uint64_t n = context_field(route, input.request_id.size());
  if (input.observation) n += message_field(input.observation->ByteSizeLong());
  for (const PredictEpisode& episode : input.episodes) {
    std::uint64_t info = string_field(episode.episode_id.size());
    // The widening cast makes a negative value count ten varint bytes, as protobuf encodes
    // negative integers of the plain int types.
    if (episode.seed) info += 1 + varint_bytes(static_cast<std::uint64_t>(*episode.seed));
    n += message_field(info);
  }
  for (const auto& frame : input.history) n += message_field(frame.ByteSizeLong());
  if (input.step) n += 1 + varint_bytes(static_cast<std::uint64_t>(*input.step));
  return n;
}

// The route identity is added on top of the response's own size, so a response that already
// carried it would count it twice.
std::uint64_t predict_response_bytes(const pb::model::PredictResponse& response, PredictRoute route,
                                     std::size_t request_id_bytes) {
  return response.ByteSizeLong() + context_field(route, request_id_bytes);
}

// Converts the inputs in order and hands them on as one group. The route's views are copied into
// each request before predict_group is called.
Future<RuntimeModel::PredictResults> RuntimeModel::predict_inputs(std::vector<PredictInput> inputs,
                                                                  PredictRoute route) {
  std::vector<pb::model::PredictRequest> requests;
  requests.reserve(inputs.size());
  for (auto& input : inputs) requests.push_back(to_predict_request(std::move(input), route));
  return predict_group(std::move(requests));
}

}  // namespace tovrel::runtime
