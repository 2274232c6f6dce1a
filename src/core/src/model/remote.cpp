/*
 * Drives a model that sits behind an RPC endpoint, for one env and one observation at a time.
 * Connecting checks the contract, shakes hands and settles an edition; the adapter itself is
 * resolved by the first predict. A predict either hands out an action left over from an earlier
 * chunk or sends a request and queues the rest of the new chunk. reset() changes local state
 * alone, so the ids of ended episodes wait in a list until the next predict or close sends them.
 * Requests after the handshake wait for their answers in await, under the caller's limit.
 */
#include "tovrel/core/model/remote.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/core/address.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/core/id.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/floor.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"

namespace tovrel::service::model {

namespace {

// When a start stops waiting for its request to go out: at once. A request
// queued behind a write the server does not take goes out while await waits
// for its answer, within the caller's limit and interrupt checks.
exec::Deadline sent_by_waiting() { return exec::Clock::now(); }

// The answer of a started request, within the caller's limit. Running out
// abandons the request (its answer is dropped when it comes).
template <class T>
tl::expected<T, Error> await(tl::expected<rpc::model::PendingCall<T>, rpc::Error> call,
                             const CallLimit& limit) {
  // The request could not be started, so there is nothing to wait for.
  if (!call) return tl::unexpected(from_grpc_error(std::move(call.error())));
  // With an interrupt callback the wait is cut into slices no longer than kInterruptCheck; without
  // one it runs to the deadline in one piece and the loop below is skipped.
  auto got = call->wait_until(
      limit.interrupted ? std::min(limit.deadline, exec::deadline_after(CallLimit::kInterruptCheck))
                        : limit.deadline,
      limit.cancel);
  // Without an answer by the check, the caller is asked whether to stop.
  while (!got && limit.interrupted && exec::Clock::now() < limit.deadline &&
         !(limit.cancel && limit.cancel->is_cancelled())) {
    // Returning here drops the pending call, as running out of time does.
    if (limit.interrupted()) return tl::unexpected(Error::connection("interrupted"));
    got = call->wait_until(
        std::min(limit.deadline, exec::deadline_after(CallLimit::kInterruptCheck)), limit.cancel);
  }
  // Cancellation is looked at before the timeout, so a call that was cancelled and also ran out of
  // time reports "cancelled".
  if (!got) {
    if (limit.cancel && limit.cancel->is_cancelled())
      return tl::unexpected(Error::connection("cancelled"));
    // The error carries the length of time the caller asked for, not the deadline computed from
    // it.
    return tl::unexpected(Error{Error::Timeout{limit.limit}});
  }
  // Two layers are unwrapped: got says whether an answer came at all, *got whether that answer is
  // a value or an RPC error.
  if (!*got) return tl::unexpected(from_grpc_error(std::move(got->error())));
  return std::move(**got);
}

}  // namespace

// The deadline is fixed here, not at each request, so requests sent under one limit share its
// time. With a limit of 5 s, a resolve that takes 3 s leaves about 2 s for the predict that
// follows it.
CallLimit CallLimit::after(std::chrono::nanoseconds d, const exec::CancellationToken* cancel) {
  CallLimit out;
  out.deadline = exec::deadline_after(std::chrono::duration_cast<exec::Duration>(d));
  out.limit = d;
  out.cancel = cancel;
  return out;
}

// Accepts a contract for one lane. A num_envs of 0 is taken as unset and becomes 1, 1 passes
// unchanged, and a value such as 4 is refused, because predict encodes exactly one observation.
tl::expected<spaces::EnvContract, Error> single_lane_contract(spaces::EnvContract contract) {
  if (contract.num_envs == 0) contract.num_envs = 1;
  if (contract.num_envs != 1)
    return tl::unexpected(
        Error::internal(fmt::format("RemoteModel drives a single env, but the env contract reports "
                                    "num_envs={}; use num_envs=1 (this client "
                                    "sends one observation per predict on lane 0)",
                                    contract.num_envs)));
  return contract;
}

std::string new_session_id() { return "remote-model-" + mint_random_id(); }

// Both space pointers are dereferenced without a check, so a caller must have ruled out null
// first, as connect_with_env_offer does. The spaces are read from contract_ because the parameter
// has been moved from by then, which needs contract_ to be declared ahead of them in the class.
RemoteModel::RemoteModel(rpc::model::ModelClient client, spaces::EnvContract contract,
                         std::string edition)
    : env_id(mint_id()),
      client_(std::move(client)),
      contract_(std::move(contract)),
      observation_space_(std::make_shared<const spaces::SpaceSpec>(*contract_.observation_space)),
      action_space_(std::make_shared<const spaces::SpaceSpec>(*contract_.action_space)),
      session_id_(new_session_id()),
      selected_workflow_edition_(std::move(edition)) {}

tl::expected<RemoteModel, Error> RemoteModel::connect(std::string_view address,
                                                      spaces::EnvContract contract,
                                                      const exec::CancellationToken* cancel) {
  return connect_with_token(address, std::move(contract), "", cancel);
}

// Stands in for an env that offers the editions this build supports, for callers with no env offer
// of their own.
tl::expected<RemoteModel, Error> RemoteModel::connect_with_token(
    std::string_view address, spaces::EnvContract contract, std::string_view token,
    const exec::CancellationToken* cancel) {
  return connect_with_env_offer(address, std::move(contract),
                                proto::SessionOffer{proto::supported_workflow_editions()}, token,
                                cancel);
}

// The address and the contract are checked before the network is touched, so a bad contract fails
// without opening a connection. The model is built last, once the handshake and the choice of
// edition have both succeeded.
tl::expected<RemoteModel, Error> RemoteModel::connect_with_env_offer(
    std::string_view address, spaces::EnvContract contract, const proto::SessionOffer& env_offer,
    std::string_view token, const exec::CancellationToken* cancel) {
  auto parsed = TOVREL_TRY(ConnectAddress::parse(address));
  if (!contract.observation_space)
    return tl::unexpected(Error::internal("env contract missing observation_space"));
  if (!contract.action_space)
    return tl::unexpected(Error::internal("env contract missing action_space"));
  auto single = TOVREL_TRY(single_lane_contract(std::move(contract)));

  auto session_address = rpc::normalize_tcp_session_address(parsed.to_string());
  if (!session_address) return tl::unexpected(from_grpc_error(std::move(session_address.error())));
  std::string uri = std::move(*session_address);
  if (auto at = uri.find("tcp://"); at != std::string::npos) uri.replace(at, 6, "http://");

  auto client = rpc::model::ModelClient::connect(uri, token);
  if (!client) return tl::unexpected(from_grpc_error(std::move(client.error())));
  if (auto ok = client->handshake(cancel); !ok)
    return tl::unexpected(from_grpc_error(std::move(ok.error())));

  // The model's offer is read after the handshake. If no edition can be settled between the two
  // sides, connecting fails here; otherwise the chosen one is stored and sent with
  // resolve_adapter.
  auto floor = rpc::env_floor(env_offer.editions, client->model_session_offer().editions);
  if (!floor) return tl::unexpected(from_grpc_error(std::move(floor.error())));
  return RemoteModel(std::move(*client), std::move(single), std::move(floor->session));
}

void RemoteModel::set_route_context(pb::model::AdapterContext& context,
                                    std::string request_id) const {
  context.set_session_id(session_id_);
  context.set_env_id(env_id);
  context.set_request_id(std::move(request_id));
}

// Also used on a message kept from the last predict, so an episode without a seed must clear the
// field or it would still carry the previous episode's seed.
void RemoteModel::set_episode_info(pb::model::EpisodeInfo& info,
                                   const std::string& episode_id) const {
  info.set_episode_id(episode_id);
  if (episode_seed_) {
    info.set_seed(*episode_seed_);
  } else {
    info.clear_seed();
  }
}

pb::model::EpisodeInfo RemoteModel::episode_info(const std::string& episode_id) const {
  pb::model::EpisodeInfo info;
  set_episode_info(info, episode_id);
  return info;
}

// The counter is raised before use and is shared with the reset_adapter ids, so predict numbers
// can skip: a first predict numbered 1, then an episode end numbered 2, makes the next predict 3.
std::string RemoteModel::next_request_id() {
  // "<env_id>:predict:<n>", made on every predict.
  constexpr std::string_view kPredict = ":predict:";
  std::string id;
  // 20 is the number of decimal digits in the largest 64-bit unsigned value, so the id is built in
  // one allocation.
  id.reserve(env_id.size() + kPredict.size() + 20);
  id.append(env_id).append(kPredict);
  base::append_decimal(id, ++request_seq_);
  return id;
}

// Sends the contract and the chosen edition, and learns from the answer whether the model wants
// history. The resolved flag is set last, so a failed attempt is repeated by the next predict.
tl::expected<void, Error> RemoteModel::resolve_adapter(const CallLimit& limit) {
  pb::model::ResolveAdapterRequest request;
  set_route_context(*request.mutable_context(), fmt::format("{}:resolve_adapter", env_id));
  *request.mutable_env_spec() = rpc::wire::env_spec_to_proto(contract_);
  request.set_selected_workflow_edition(selected_workflow_edition_);
  request.set_execution_horizon(execution_horizon);
  // Tells the model side that observations seen during replay can be delivered, which predict does
  // through history_frames_.
  request.set_delivers_history(true);
  auto answer = TOVREL_TRY(await(
      client_.start_resolve_adapter(std::move(request), limit.cancel, sent_by_waiting()), limit));
  model_wants_history_ = answer.has_history();
  adapter_resolved_ = true;
  return {};
}

tl::expected<void, Error> RemoteModel::flush_pending_end(const CallLimit& limit) {
  // With no ended episodes no request is sent, which keeps this cheap enough to call on each
  // predict.
  if (ended_episodes_.empty()) return {};
  // The list is emptied before the request goes out, so an id is put into one request at most.
  std::vector<std::string> ended = std::exchange(ended_episodes_, {});
  pb::model::ResetAdapterRequest request;
  set_route_context(*request.mutable_context(),
                    fmt::format("{}:reset_adapter:{}", env_id, ++request_seq_));
  for (auto& id : ended) request.add_episode_ids(std::move(id));
  TOVREL_TRY(await(client_.start_reset_adapter(std::move(request), limit.cancel, sent_by_waiting()),
                   limit));
  return {};
}

// Returns one action for one observation. Suppose a request at step 10 brings a chunk of 4: that
// call returns the first action, and steps 11 to 13 return the others without a predict request.
// If the model wants history, those three observations are stored and travel with the request at
// step 14.
tl::expected<spaces::SpaceValue, Error> RemoteModel::predict(spaces::SpaceValue observation,
                                                             const CallLimit& limit) {
  // The episode id is minted by reset(), so without one there is no episode to name in the
  // request.
  if (!episode_id_) return tl::unexpected(Error::internal("call reset() before predict()"));
  const std::string& episode = *episode_id_;
  if (!adapter_resolved_) TOVREL_TRY(resolve_adapter(limit));
  // Ended episodes are reported before the new episode's first predict, and after the resolve,
  // since the reset refers to the same env id.
  TOVREL_TRY(flush_pending_end(limit));
  const std::uint64_t step = step_++;

  auto encode = [&]() -> tl::expected<pb::spaces::SpaceValue, Error> {
    auto encoded =
        rpc::wire::encode_batched_partial_values(std::span(&observation, 1), *observation_space_);
    if (!encoded) return tl::unexpected(protocol_error_to_error(encoded.error()));
    return std::move(*encoded);
  };

  if (!action_replay_.empty()) {
    // The frame is encoded before the action is taken from the queue, so an observation that fails
    // to encode leaves the action there.
    if (model_wants_history_) {
      pb::model::ObservationHistoryFrame frame;
      *frame.mutable_observation() = TOVREL_TRY(encode());
      *frame.add_episode_info() = episode_info(episode);
      frame.set_step(static_cast<std::int64_t>(step));
      history_frames_.push_back(std::move(frame));
    }
    spaces::SpaceValue action = std::move(action_replay_.front());
    action_replay_.pop_front();
    return action;
  }

  // Every field of the kept request is set again (or cleared) here.
  pb::model::PredictRequest& request = *predict_join_.mutable_predict();
  *request.mutable_observation() = TOVREL_TRY(encode());
  set_route_context(*request.mutable_context(), next_request_id());
  // A single lane needs exactly one entry; when it is already there it is overwritten in place
  // instead of being built again.
  if (request.episode_info_size() != 1) {
    request.clear_episode_info();
    request.add_episode_info();
  }
  set_episode_info(*request.mutable_episode_info(0), episode);
  request.clear_history();
  request.mutable_history()->Reserve(static_cast<int>(history_frames_.size()));
  for (auto& frame : history_frames_) *request.add_history() = std::move(frame);
  // The frames were moved into the request, so the emptied shells are dropped and the next replay
  // starts a new history.
  history_frames_.clear();
  if (model_wants_history_) {
    request.set_step(static_cast<std::int64_t>(step));
  } else {
    request.clear_step();
  }
  auto started = client_.start_predict_in(predict_join_, limit.cancel, sent_by_waiting());
  request.clear_history();  // what the frames held is not kept past its predict
  auto answer = TOVREL_TRY(await(std::move(started), limit));
  if (answer.actions_size() == 0)
    return tl::unexpected(Error::internal("predict returned no actions for a single-env route"));
  auto decode =
      [&](const pb::spaces::SpaceValue& frame) -> tl::expected<spaces::SpaceValue, Error> {
    // One frame holds one step of a chunk, batched over lanes, so it must decode to a single
    // action here.
    auto decoded = rpc::wire::decode_batched_partial_values(&frame, *action_space_, 1);
    if (!decoded) return tl::unexpected(protocol_error_to_error(decoded.error()));
    if (decoded->size() != 1)
      return tl::unexpected(Error::internal(fmt::format(
          "predict frame decoded to {} actions for a single-env route", decoded->size())));
    return std::move(decoded->front());
  };
  // A chunk of one is handed out as it is: the replay is empty here.
  if (answer.actions_size() == 1) return decode(answer.actions(0));
  // The whole chunk decodes before any of it is kept: a chunk with one bad
  // frame fails this call and leaves nothing behind for later calls to replay.
  std::vector<spaces::SpaceValue> chunk;
  chunk.reserve(static_cast<std::size_t>(answer.actions_size()));
  for (const auto& frame : answer.actions()) chunk.push_back(TOVREL_TRY(decode(frame)));
  std::move(chunk.begin(), chunk.end(), std::back_inserter(action_replay_));
  spaces::SpaceValue action = std::move(action_replay_.front());
  action_replay_.pop_front();
  return action;
}

// Starts a new episode without contacting the server. Three resets in a row before a predict leave
// two ended ids, which then go out in one request. Replay and history are cleared because they
// belong to the old episode: its queued actions must not answer the new episode's observations.
void RemoteModel::reset(std::optional<std::int64_t> seed) {
  std::string next = mint_id();
  if (episode_id_) ended_episodes_.push_back(std::move(*episode_id_));
  episode_id_ = std::move(next);
  episode_seed_ = seed;
  action_replay_.clear();
  history_frames_.clear();
}

// Ends the current episode and then releases the adapter. If the adapter was never resolved, the
// server holds no route for this env and nothing is sent. The episode end goes first, and if it
// fails the release is not sent.
tl::expected<void, Error> RemoteModel::close(const CallLimit& limit) {
  if (!adapter_resolved_) return {};
  if (episode_id_) {
    ended_episodes_.push_back(std::move(*episode_id_));
    // Moving the string out leaves the optional engaged, so it is cleared explicitly; predict then
    // refuses until reset() is called.
    episode_id_.reset();
  }
  TOVREL_TRY(flush_pending_end(limit));
  pb::model::ReleaseAdapterRequest request;
  set_route_context(*request.mutable_context(), fmt::format("{}:release_adapter", env_id));
  request.set_reason(std::string(kRemoteReleaseReason));
  TOVREL_TRY(await(
      client_.start_release_adapter(std::move(request), limit.cancel, sent_by_waiting()), limit));
  return {};
}

}  // namespace tovrel::service::model
