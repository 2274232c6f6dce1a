/*
 * Converts between the protobuf predict messages and the model-side structs, and checks the data
 * on the way. A request becomes a ModelObservation with its strings and messages moved out of the
 * proto and its route validated; the observation stays encoded until decoded_lanes turns it into
 * per-lane values using the env contract. On the way back, a ModelAction becomes a
 * PredictResponse, and replayed action chunks are checked against the action space and encoded
 * frame by frame. The lane count comes from the number of episodes in the route. Failures travel
 * as tl::expected errors, which the last two functions help express as wire errors.
 */
#include "tovrel/core/model/types.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/core/model/engine_steps.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/spaces/conform.hpp"

namespace tovrel::service::model {
namespace {

// Moves each episode_id out of the message, so the caller must not read those ids from the proto
// again. A seed is assigned only when the field is present, so a missing seed isn't turned into an
// explicit zero.
std::vector<EpisodeInfo> episodes_from_proto(
    google::protobuf::RepeatedPtrField<pb::model::EpisodeInfo>* infos) {
  std::vector<EpisodeInfo> out;
  out.reserve(static_cast<std::size_t>(infos->size()));
  for (auto& info : *infos) {
    EpisodeInfo e;
    e.episode_id = std::move(*info.mutable_episode_id());
    if (info.has_seed()) e.seed = info.seed();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

tl::expected<std::vector<spaces::SpaceValue>, Error> ModelObservation::decode_rows(
    const std::shared_ptr<const spaces::EnvContract>& contract,
    const pb::spaces::SpaceValue& leaves, std::size_t lanes) {
  // Both pointers are tested before the dereference below, and each gets its own message so a
  // missing contract can be told from one without an observation space.
  if (!contract)
    return tl::unexpected(model_failure("observation missing env contract; cannot decode"));
  if (!contract->observation_space)
    return tl::unexpected(model_failure("env contract missing observation space"));
  auto rows =
      rpc::wire::decode_batched_partial_values(&leaves, *contract->observation_space, lanes);
  if (!rows) return tl::unexpected(model_failure(rows.error().to_string()));
  return std::move(*rows);
}

tl::expected<std::vector<spaces::SpaceValue>, Error> ModelObservation::decoded_lanes() const {
  if (!observation)
    return tl::unexpected(
        model_failure("observation absent; cannot decode lanes (check is_some() first)"));
  return decode_rows(contract, *observation, lanes);
}

// Tests the same preconditions as decoded_lanes without doing the decoding. Success therefore
// doesn't promise that the payload matches the space; decoded_lanes can still return a decoder
// error.
tl::expected<void, Error> ModelObservation::ensure_decodable() const {
  if (!observation)
    return tl::unexpected(
        model_failure("observation absent; a predict request must carry an observation"));
  if (contract && contract->observation_space) return {};
  if (contract) return tl::unexpected(model_failure("env contract missing observation space"));
  return tl::unexpected(model_failure("observation missing env contract; cannot decode"));
}

// Hashes both numbers with 64-bit FNV-1a and keeps the low 32 bits, so the same pair gives the
// same seed on every call. Changing the constants, the byte order or the middle byte changes the
// derived seeds.
std::uint32_t predict_seed(std::uint64_t episode_seed, std::uint64_t predict_index) {
  constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = kOffset;
  auto eat = [&h](std::uint8_t b) {
    h ^= b;
    h *= kPrime;
  };
  // Shifting feeds the least significant byte first whatever the host's endianness. A value of 258
  // (0x0102) goes in as 0x02, 0x01, then six zero bytes.
  for (int i = 0; i < 8; ++i) eat(static_cast<std::uint8_t>(episode_seed >> (8 * i)));
  eat(0xfe);
  for (int i = 0; i < 8; ++i) eat(static_cast<std::uint8_t>(predict_index >> (8 * i)));
  return static_cast<std::uint32_t>(h);
}

pb::model::AdapterContext to_adapter_context(ModelRouteContext route) {
  pb::model::AdapterContext out;
  out.set_session_id(std::move(route.session_id));
  out.set_env_id(std::move(route.env_id));
  out.set_request_id(std::move(route.request_id));
  return out;
}

HistoryFrame history_frame_from_proto(pb::model::ObservationHistoryFrame frame) {
  HistoryFrame h;
  if (frame.has_observation()) h.observation = std::move(*frame.mutable_observation());
  h.episode_info = episodes_from_proto(frame.mutable_episode_info());
  h.step = frame.step();
  return h;
}

tl::expected<void, Error> check_predict_route(const ModelRouteContext& route) {
  if (route.env_id.empty()) return tl::unexpected(Error::internal("model env_id is empty"));
  if (route.request_id.empty()) return tl::unexpected(Error::internal("model request_id is empty"));
  if (route.episodes.empty())
    return tl::unexpected(Error::internal("model predict must include at least one episode_id"));
  // A few lanes (one, most often) are compared pairwise, more through a set;
  // either way the first id that repeats an earlier one is reported.
  constexpr std::size_t kPairwiseLanes = 16;
  const std::size_t count = route.episodes.size();
  // The views point into the strings of route.episodes, which stay unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& id = route.episodes[i].episode_id;
    // Tested before the duplicate check, so two empty ids are reported as an empty id at the first
    // index, not as a repeat.
    if (id.empty())
      return tl::unexpected(
          Error::internal(fmt::format("model predict episode_info[{}].episode_id is empty", i)));
    bool repeated = false;
    if (count <= kPairwiseLanes) {
      // Compares only with earlier lanes. For ids a, b, a the match comes at i = 2, j = 0, and a
      // is reported.
      for (std::size_t j = 0; j < i && !repeated; ++j)
        repeated = route.episodes[j].episode_id == id;
    } else {
      repeated = !seen.insert(id).second;
    }
    if (repeated)
      return tl::unexpected(
          Error::internal(fmt::format("model predict has duplicate episode_id {}",
                                      base::debug_quote_start(id, engine::kMaxEpisodeIdBytes))));
  }
  return {};
}

// Takes the request by value and empties it as it goes. The contract isn't assigned here, so it
// has to be set on the result before decoded_lanes can succeed.
tl::expected<ModelObservation, Error> model_observation_from_endpoint_request(
    pb::model::PredictRequest request) {
  if (!request.has_context())
    return tl::unexpected(Error::internal("model request missing adapter context"));
  auto& context = *request.mutable_context();
  ModelObservation obs;
  obs.route.session_id = std::move(*context.mutable_session_id());
  obs.route.env_id = std::move(*context.mutable_env_id());
  obs.route.request_id = std::move(*context.mutable_request_id());
  obs.route.episodes = episodes_from_proto(request.mutable_episode_info());
  // Runs once the route is filled, since it reads the moved-in ids, and before the history is
  // converted, so a bad route stops the work early.
  TOVREL_TRY(check_predict_route(obs.route));
  obs.history.reserve(static_cast<std::size_t>(request.history_size()));
  for (auto& frame : *request.mutable_history())
    obs.history.push_back(history_frame_from_proto(std::move(frame)));
  if (request.has_observation()) obs.observation = std::move(*request.mutable_observation());
  // Three episode_info entries give three lanes; the route check has already ruled out zero.
  obs.lanes = obs.route.episodes.size();
  if (request.has_step()) obs.step = request.step();
  return obs;
}

pb::model::PredictResponse model_action_to_endpoint_response(ModelAction action) {
  pb::model::PredictResponse out;
  *out.mutable_context() = to_adapter_context(std::move(action.route));
  for (auto& frame : action.frames) *out.add_actions() = std::move(frame);
  return out;
}

tl::expected<void, Error> check_actions_conform(const spaces::SpaceSpec& action_space,
                                                const std::vector<spaces::SpaceValue>& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto outcome = spaces::conform(action_space, actions[i]);
    // Only Invalid is rejected. Any other outcome passes and its result is dropped, so the actions
    // themselves are left as they were.
    if (outcome.kind == spaces::ConformOutcome::Kind::Invalid)
      return tl::unexpected(
          model_failure(fmt::format("model action for lane {} does not match the action space: {}",
                                    i, outcome.error.to_string())));
  }
  return {};
}

// The outer vector is indexed by frame and the inner one by lane, so two frames of three lanes
// yield two batched messages. The first failing frame ends the call and discards those already
// encoded; an empty replay gives an empty result.
tl::expected<std::vector<pb::spaces::SpaceValue>, Error> encode_replay_frames(
    const std::vector<std::vector<spaces::SpaceValue>>& replay, std::size_t lanes,
    const spaces::SpaceSpec& action_space) {
  std::vector<pb::spaces::SpaceValue> out;
  out.reserve(replay.size());
  for (const auto& frame : replay) {
    if (frame.size() != lanes)
      return tl::unexpected(model_failure(
          fmt::format("chunk replay frame produced {} actions for {} lanes", frame.size(), lanes)));
    TOVREL_TRY(check_actions_conform(action_space, frame));
    auto encoded = rpc::wire::encode_batched_partial_values(frame, action_space);
    if (!encoded) return tl::unexpected(model_failure(encoded.error().to_string()));
    out.push_back(std::move(*encoded));
  }
  return out;
}

pb::model::ModelError model_error(std::string message) {
  pb::model::ModelError out;
  out.set_code(pb::model::MODEL_ERROR_CODE_INVALID_REQUEST);
  out.set_message(std::move(message));
  out.set_is_recoverable(false);
  return out;
}

pb::model::ModelError model_error_from_error(const Error& error) {
  pb::model::ModelError out;
  out.set_code(pb::model::MODEL_ERROR_CODE_INTERNAL);
  out.set_message(error.to_string());
  // Only an error whose kind holds a ModelError can be marked recoverable; every other kind yields
  // false.
  const auto* model = std::get_if<ModelError>(&error.kind);
  out.set_is_recoverable(model != nullptr && model->is_recoverable);
  return out;
}

}  // namespace tovrel::service::model
