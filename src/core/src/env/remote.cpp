/*
 * Drives a vector environment that lives behind a gRPC endpoint. Connecting performs the handshake
 * and checks the contract; each step or reset is then encoded, sent through the client and handed
 * back as a RemoteCall whose wait decodes the answer. This side mints the episode ids, so the id
 * list, the count of whole resets, the queue of abandoned steps and the records carried over from
 * them are shared state guarded by ids_mutex_. A step given up on after it was sent stays queued,
 * because its answer may end episodes whose lanes need fresh ids and whose records still have to
 * be reported.
 */
#include "tovrel/core/env/remote.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/core/env/conformance.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/core/id.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/interaction.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::service {

namespace {

// The wire field is unsigned: a plain cast would turn -1 into 18446744073709551615 ms. Negative
// time-outs go out as 0, and 250 stays 250.
std::uint64_t wire_timeout(std::int64_t timeout_ms) {
  return timeout_ms < 0 ? 0 : static_cast<std::uint64_t>(timeout_ms);
}

}  // namespace

// The constructor dereferences both optional spaces without looking, so this has to pass before a
// RemoteVectorEnv is built.
tl::expected<void, Error> validate_env_contract(const spaces::EnvContract& contract) {
  if (!contract.observation_space)
    return tl::unexpected(Error::internal("remote env contract missing observation_space"));
  if (!contract.action_space)
    return tl::unexpected(Error::internal("remote env contract missing action_space"));
  return {};
}

// The spaces are read from the member contract_, as the parameter is already moved from; contract_
// must therefore be declared before them in the class. The id list starts with one empty string
// per lane and gets its first minted ids from a reset.
RemoteVectorEnv::RemoteVectorEnv(rpc::env::EnvClient client, spaces::EnvContract contract,
                                 proto::SessionOffer offer, std::uint32_t num_envs)
    : client_(std::move(client)),
      contract_(std::move(contract)),
      observation_space_(std::make_shared<const spaces::SpaceSpec>(*contract_.observation_space)),
      action_space_(std::make_shared<const spaces::SpaceSpec>(*contract_.action_space)),
      session_offer_(std::move(offer)),
      client_id_(mint_id()),
      episode_ids_(num_envs),
      num_envs_(num_envs) {}

tl::expected<RemoteVectorEnv, Error> RemoteVectorEnv::connect_to(
    ConnectAddress address, const exec::CancellationToken* cancel) {
  return connect_to_with_token(std::move(address), "", cancel);
}

tl::expected<RemoteVectorEnv, Error> RemoteVectorEnv::connect_to_with_token(
    ConnectAddress address, std::string_view token, const exec::CancellationToken* cancel) {
  const std::string target = address.to_string();
  auto client = rpc::env::EnvClient::connect_with_token(target, token, cancel);
  if (!client) return tl::unexpected(from_grpc_error(std::move(client.error())));
  auto handshake = client->handshake(cancel);
  if (!handshake) return tl::unexpected(from_grpc_error(std::move(handshake.error())));
  proto::SessionOffer offer = handshake->session_offer();
  // Only env_contract is moved out of the handshake, so num_envs can still be read from it when
  // the handle is built below.
  auto contract = rpc::wire::env_contract_from_proto(std::move(handshake->env_contract));
  if (!contract)
    return tl::unexpected(Error::internal(
        fmt::format("invalid spaces spec from remote env: {}", contract.error().to_string())));
  TOVREL_TRY(validate_env_contract(*contract));
  return RemoteVectorEnv(std::move(*client), std::move(*contract), std::move(offer),
                         handshake->num_envs);
}

tl::expected<CloseResult, Error> RemoteVectorEnv::close(const exec::CancellationToken* cancel) {
  // The request runs inside its own lambda so that the early return of TOVREL_TRY leaves only the
  // lambda. A close that failed to send still reaches the settling and clean-up below.
  auto answer = [&]() -> tl::expected<pb::env::CloseEnvsResponse, rpc::Error> {
    auto call = TOVREL_TRY(client_.start_close(cancel));
    // There is no deadline, so a wait that ends without an answer was ended by the cancel token
    // and is reported as Cancelled.
    auto got = call.wait_until(exec::kNoDeadline, cancel);
    if (got) return std::move(*got);
    return tl::unexpected(
        rpc::Error{rpc::Error::Cancelled{"cancelled while waiting for the answer"}});
  }();
  // A close given up on leaves the handle as it was, as a dropped call does.
  if (!answer && cancel && cancel->is_cancelled() &&
      client_.state() != rpc::env::ClientState::Closed)
    return tl::unexpected(from_grpc_error(std::move(answer.error())));
  // The endpoint answered the abandoned steps before the close: the
  // episodes they ended come first, as no step result will report them.
  settle_abandoned(exec::kNoDeadline, true);
  // Swapped out under the mutex, which leaves carried_ empty: a record handed over here cannot be
  // reported a second time.
  std::vector<EpisodeMetadata> carried;
  {
    std::lock_guard lock(*ids_mutex_);
    carried.swap(carried_);
  }
  // This runs for a failed close too. Steps that were still unanswered in the settling above are
  // dropped here without being read.
  forget_abandoned();
  if (!answer) return tl::unexpected(from_grpc_error(std::move(answer.error())));
  // Carried records come first, then the episodes the close itself ended. With two carried and
  // three final ones the caller gets five, the carried two in front.
  CloseResult out = {std::move(carried)};
  out.final_episodes.reserve(out.final_episodes.size() +
                             static_cast<std::size_t>(answer->final_episodes_size()));
  for (auto& episode : *answer->mutable_final_episodes())
    out.final_episodes.push_back(proto_episode_metadata_to_public(std::move(episode)));
  return out;
}

// The abandoned steps are dropped only when the endpoint accepted the shutdown. After a refusal or
// an error they stay queued, so later calls can still settle them.
tl::expected<bool, Error> RemoteVectorEnv::shutdown(std::string_view reason,
                                                    const exec::CancellationToken* cancel) {
  auto accepted = client_.shutdown(reason, cancel);
  if (!accepted) return tl::unexpected(from_grpc_error(std::move(accepted.error())));
  if (*accepted) forget_abandoned();
  return *accepted;
}

// The queue is dropped without settling it, so whatever those answers would have reported is not
// read.
void RemoteVectorEnv::detach() {
  client_.detach();
  forget_abandoned();
}

void RemoteVectorEnv::forget_abandoned() {
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the mutex
  // is released first. With the two lines swapped, the pending calls would be destroyed while
  // ids_mutex_ is held.
  std::deque<Abandoned> dropped;
  std::lock_guard lock(*ids_mutex_);
  dropped.swap(abandoned_steps_);
  // (dropped after the lock: their answers, when they come, are dropped.)
}

// Returns a copy made under the mutex, since resets and renewals rewrite the list in place.
std::vector<std::string> RemoteVectorEnv::episode_ids() const {
  std::lock_guard lock(*ids_mutex_);
  return episode_ids_;
}

namespace {

// Waits on a sent request; the answer, mapped by `finish`, once it is in.
template <class T, class W, class Finish>
exec::UniqueFunction<std::optional<tl::expected<T, Error>>(exec::Deadline)> waiter(
    tl::expected<rpc::env::PendingCall<W>, rpc::Error> call, Finish finish) {
  // The caller must have checked that `call` holds a value, as it is dereferenced here at once. An
  // empty result means the deadline passed first, and the function may then be called again; once
  // it has returned an answer, that answer has been moved out.
  return [call = std::make_unique<rpc::env::PendingCall<W>>(std::move(*call)),
          finish = std::move(finish)](
             exec::Deadline deadline) mutable -> std::optional<tl::expected<T, Error>> {
    auto answer = call->wait_until(deadline);
    if (!answer) return std::nullopt;
    if (!*answer)
      return tl::expected<T, Error>(tl::unexpect, from_grpc_error(std::move(answer->error())));
    return finish(std::move(**answer));
  };
}

}  // namespace

tl::expected<StepResult, Error> RemoteVectorEnv::step(StepRequest request) {
  return start_step(std::move(request)).wait();
}

tl::expected<ResetResult, Error> RemoteVectorEnv::reset(ResetRequest request) {
  return start_reset(std::move(request)).wait();
}

tl::expected<spaces::RenderResult, Error> RemoteVectorEnv::render(RenderRequest request) {
  return start_render(request).wait();
}

// Under next-step autoreset a lane goes on to a new episode without a reset call, so this side has
// to mint the next id itself. In the other modes ids change only through resets.
bool RemoteVectorEnv::renews_ids() const noexcept {
  return contract_.autoreset_mode == spaces::AutoresetMode::NextStep;
}

// The caller holds ids_mutex_. A lane out of range is ignored, and so is news of an episode the
// lane has already left: if the lane now plays "b", a report that "a" ended changes nothing, while
// one for "b", or one without an id, mints a new id.
void RemoteVectorEnv::renew_id_locked(std::int64_t lane, const std::string& ended_id) {
  if (lane < 0 || static_cast<std::uint64_t>(lane) >= episode_ids_.size()) return;
  std::string& id = episode_ids_[static_cast<std::size_t>(lane)];
  if (ended_id.empty() || ended_id == id) id = mint_id();
}

// Reads the abandoned answers oldest first and returns true once the queue is empty. With
// answered_only it stops at the first unanswered step instead of waiting for it, even if later
// ones have their answers, so records keep the order in which the steps were given up.
bool RemoteVectorEnv::settle_abandoned(exec::Deadline deadline, bool answered_only) {
  for (;;) {
    Abandoned oldest;
    {
      std::lock_guard lock(*ids_mutex_);
      if (abandoned_steps_.empty()) return true;
      if (answered_only && !abandoned_steps_.front().call->answered()) return false;
      oldest = std::move(abandoned_steps_.front());
      abandoned_steps_.pop_front();
    }
    // The step was taken off the queue so that this wait, which may be long, runs without the
    // mutex.
    auto answer = oldest.call->wait_until(deadline);
    if (!answer) {
      std::lock_guard lock(*ids_mutex_);
      // Back to the front, not the end: the next settling has to meet it first again.
      abandoned_steps_.push_front(std::move(oldest));
      return false;
    }
    // A step that failed can still have cut episodes short, and those are recorded before the loop
    // goes on to the next one.
    if (!*answer) {
      ended_by_failure(*oldest.call, oldest.resets);
      continue;
    }
    // An answer a waiting caller would refuse reports nothing.
    if (!rpc::env::check_completed_episodes(**answer, num_envs_)) continue;
    std::lock_guard lock(*ids_mutex_);
    ended_locked((*answer)->completed_episodes(), oldest.resets);
  }
}

// The caller holds ids_mutex_, and `resets` is the whole-reset count at the time the step was
// sent. If a whole reset came later, every lane already has a fresh id: a step stamped 2 read
// while whole_resets_ is 3 renews nothing, yet its episodes are still added to carried_ for the
// next step result or close.
void RemoteVectorEnv::ended_locked(
    const google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>& ended,
    std::uint64_t resets) {
  if (renews_ids() && whole_resets_ == resets) {
    for (const auto& episode : ended)
      renew_id_locked(static_cast<std::int64_t>(episode.env_index()), episode.episode_id());
  }
  carried_.reserve(carried_.size() + static_cast<std::size_t>(ended.size()));
  for (const auto& episode : ended) {
    // (Records a step result would refuse are not reported: see finish_step.)
    if (episode.env_index() >= num_envs_ || episode.step_count() < 0) continue;
    // The conversion consumes its argument and `ended` is const, hence the copy.
    carried_.push_back(proto_episode_metadata_to_public(pb::env::EpisodeMetadata(episode)));
  }
}

// Takes ids_mutex_ itself, unlike ended_locked, and only when the failed call names interrupted
// episodes.
void RemoteVectorEnv::ended_by_failure(const StepCall& call, std::uint64_t resets) {
  if (call.interrupted_episodes().empty()) return;
  std::lock_guard lock(*ids_mutex_);
  ended_locked(call.interrupted_episodes(), resets);
}

// After a refused whole reset the lanes go on in their old episodes, so abandoned steps sent just
// before it must be able to renew ids again. Say a step was stamped 4 and the reset raised the
// count to 5: 4 + 1 == 5, so the step is restamped 5. If another whole reset has started since,
// its fresh ids stand and nothing changes.
void RemoteVectorEnv::reset_refused(std::uint64_t resets) {
  std::lock_guard lock(*ids_mutex_);
  if (whole_resets_ != resets) return;
  for (auto& step : abandoned_steps_)
    if (step.resets + 1 == resets) step.resets = resets;
}

// Sends at once, unless abandoned steps may still renew ids that the new request has to carry. In
// that case the sending is put off into the wait, and `send` gets the deadline of that wait
// instead of send_until. The returned call keeps `this`, so the environment must stay in place
// until the call is done.
template <class T, class Send>
RemoteCall<T> RemoteVectorEnv::after_abandoned(Send send, exec::Deadline send_until) {
  bool due = false;
  if (renews_ids() && client_.state() == rpc::env::ClientState::Ready) {
    std::lock_guard lock(*ids_mutex_);
    due = !abandoned_steps_.empty();
  }
  if (!due) return send(send_until);
  // Nothing is sent before the abandoned answers are in: a call given up on
  // meanwhile leaves nothing behind on the endpoint.
  return RemoteCall<T>(
      [this, send = std::move(send), call = std::optional<RemoteCall<T>>()](
          exec::Deadline deadline) mutable -> std::optional<typename RemoteCall<T>::Result> {
        // The first wait that manages to settle everything sends the request; later waits only
        // wait on the stored call. If the deadline passes while settling, nothing has been sent
        // and the next wait tries again.
        if (!call) {
          if (!settle_abandoned(deadline)) return std::nullopt;
          call.emplace(send(deadline));
        }
        return call->wait_until(deadline);
      });
}

RemoteCall<StepResult> RemoteVectorEnv::start_step(StepRequest request, exec::Deadline send_until) {
  using Call = RemoteCall<StepResult>;
  // Counting and encoding come before any sending, so a bad action list gives an error and leaves
  // the endpoint and the ids untouched.
  if (auto ok = validate_action_count(num_envs_, request.actions.size()); !ok)
    return Call(tl::unexpected(Error{std::move(ok.error())}));
  auto action = rpc::wire::encode_batched_partial_values(request.actions, *action_space_,
                                                         step_parallelism(request.actions));
  if (!action) return Call(tl::unexpected(protocol_error_to_error(action.error())));

  // The episode ids are left out here and filled in by send_step, since settling abandoned steps
  // may renew some of them in between.
  pb::env::StepRequest wire;
  *wire.mutable_action() = std::move(*action);
  wire.set_timeout_ms(wire_timeout(request.timeout_ms));
  return after_abandoned<StepResult>(
      [this, wire = std::move(wire)](exec::Deadline until) mutable {
        return send_step(std::move(wire), until);
      },
      send_until);
}

RemoteCall<StepResult> RemoteVectorEnv::send_step(pb::env::StepRequest&& wire,
                                                  exec::Deadline send_until) {
  using Call = RemoteCall<StepResult>;
  // The ids and the whole-reset count are read under one lock so that they belong together. The
  // count later tells ended_locked whether these ids were replaced by a whole reset.
  std::uint64_t resets = 0;
  {
    std::lock_guard lock(*ids_mutex_);
    wire.mutable_episode_ids()->Reserve(static_cast<int>(episode_ids_.size()));
    for (const auto& id : episode_ids_) wire.add_episode_ids(id);
    resets = whole_resets_;
  }
  auto sent = client_.start_step(std::move(wire), nullptr, send_until);
  if (!sent) return Call(tl::unexpected(from_grpc_error(std::move(sent.error()))));
  // Shared between the wait and the give-up function below, and afterwards by the abandoned queue,
  // which outlives both.
  auto call = std::make_shared<StepCall>(std::move(*sent));
  Call::Wait wait = [this, call, resets](exec::Deadline deadline) -> std::optional<Call::Result> {
    auto answer = call->wait_until(deadline);
    if (!answer) return std::nullopt;
    if (!*answer) {
      ended_by_failure(*call, resets);
      return Call::Result(tl::unexpect, from_grpc_error(std::move(answer->error())));
    }
    return finish_step(std::move(**answer));
  };
  // Given up on once on the stream: its answer is still read for the
  // episodes it ended (settle_abandoned). One never sent ran nowhere.
  return Call(std::move(wait), [this, call, resets] {
    if (!call->sent()) return;
    std::lock_guard lock(*ids_mutex_);
    abandoned_steps_.push_back(Abandoned{call, resets});
  });
}

// All checks and decoding come before the shared state is touched: a refused answer returns
// without renewing an id or taking the carried records.
tl::expected<StepResult, Error> RemoteVectorEnv::finish_step(pb::env::StepResponse&& answer) {
  // Records of episodes on lanes this endpoint does not have, or with
  // impossible counts, are a broken answer, not results.
  if (auto ok = rpc::env::check_completed_episodes(answer, num_envs_); !ok)
    return tl::unexpected(from_grpc_error(std::move(ok.error())));
  StepResult out;
  // The answer is this call's own: the observations keep its slabs rather
  // than copies of them.
  pb::spaces::SpaceValue* observation =
      answer.has_observation() ? answer.mutable_observation() : nullptr;
  auto observations = rpc::wire::take_batched_partial_values(
      observation, *observation_space_, num_envs_, step_parallelism(observation));
  if (!observations) return tl::unexpected(protocol_error_to_error(observations.error()));
  out.observations = std::move(*observations);
  // One byte per lane, in lane order, with any non-zero byte meaning true: the bytes 00 01 say
  // that lane 1 terminated and lane 0 did not.
  for (char c : answer.terminated_mask()) out.terminated.push_back(c != 0);
  for (char c : answer.truncated_mask()) out.truncated.push_back(c != 0);
  out.rewards.assign(answer.rewards().begin(), answer.rewards().end());
  out.completed_episodes.reserve(static_cast<std::size_t>(answer.completed_episodes_size()));
  for (auto& episode : *answer.mutable_completed_episodes())
    out.completed_episodes.push_back(proto_episode_metadata_to_public(std::move(episode)));

  const std::pair<std::size_t, std::string_view> counts[] = {
      {out.observations.size(), "observations"},
      {out.terminated.size(), "terminated values"},
      {out.truncated.size(), "truncated values"},
      {out.rewards.size(), "rewards values"},
  };
  for (const auto& [got, what] : counts) {
    if (auto ok = validate_count(got, num_envs_, what); !ok)
      return tl::unexpected(Error{std::move(ok.error())});
  }
  if (answer.has_infos())
    out.infos = rpc::wire::meta_map_from_proto(std::move(*answer.mutable_infos()));
  // Steps given up on before this one were answered before it: what they
  // ended is reported here (under next-step autoreset they were settled
  // before this step was sent).
  settle_abandoned(exec::kNoDeadline, true);
  std::lock_guard lock(*ids_mutex_);
  // Copied before the renewal below, so the result names the episodes this step belonged to. If
  // "a" ends on lane 2, the result still shows "a" there and the next step sends the new id.
  out.episode_ids = episode_ids_;

  if (renews_ids()) {
    for (const auto& episode : out.completed_episodes)
      renew_id_locked(episode.env_index, episode.episode_id);
  }
  // These episodes ended in earlier steps, so they go in front of the ones this step completed.
  if (!carried_.empty()) {
    out.completed_episodes.insert(out.completed_episodes.begin(),
                                  std::make_move_iterator(carried_.begin()),
                                  std::make_move_iterator(carried_.end()));
    carried_.clear();
  }
  return out;
}

RemoteCall<ResetResult> RemoteVectorEnv::start_reset(ResetRequest request,
                                                     exec::Deadline send_until) {
  using Call = RemoteCall<ResetResult>;
  std::vector<std::uint32_t> lanes;
  lanes.reserve(request.env_indices.size());
  // Checked before the cast to unsigned, which would turn -1 into lane 4294967295.
  for (std::int32_t index : request.env_indices) {
    if (index < 0)
      return Call(tl::unexpected(Error{EnvironmentError{
          ErrorCode::InvalidAction,
          fmt::format("partial reset: env_index {} must be a non-negative lane offset", index),
          false, std::nullopt}}));
    lanes.push_back(static_cast<std::uint32_t>(index));
  }

  pb::env::ResetRequest wire;
  for (std::int64_t seed : request.seeds) wire.add_seeds(seed);
  if (request.options) *wire.mutable_options() = rpc::wire::meta_map_to_proto(*request.options);
  // The server's parser refuses a request nested deeper than it reads, and
  // the session ends with it: such options are refused before they go.
  if (request.options && !rpc::wire::meta_map_fits(wire.options(), rpc::wire::kMaxNesting - 1))
    return Call(tl::unexpected(Error{EnvironmentError{
        ErrorCode::InvalidAction,
        fmt::format("reset options nest too deep: the server reads messages nested at most {} "
                    "levels",
                    rpc::wire::kMaxNesting),
        false, std::nullopt}}));
  wire.set_timeout_ms(wire_timeout(request.timeout_ms));
  for (std::uint32_t lane : lanes) wire.add_env_indices(lane);
  // A whole reset gives every lane a fresh id: the abandoned steps before it
  // renew none, and it does not wait for them (their answers are still read
  // for the episodes they ended). Lanes a reset does not name keep their
  // ids, which an abandoned step may have ended.
  if (lanes.empty()) {
    // Raised before sending, so an abandoned answer read from now on cannot replace one of the ids
    // this reset is about to mint.
    std::uint64_t resets = 0;
    {
      std::lock_guard lock(*ids_mutex_);
      resets = ++whole_resets_;
    }
    return send_reset(std::move(wire), lanes, send_until, resets);
  }
  return after_abandoned<ResetResult>(
      [this, wire = std::move(wire), lanes = std::move(lanes)](exec::Deadline until) mutable {
        // The 0 marks a reset of named lanes: it raised no count, so a refusal has none to put
        // right.
        return send_reset(std::move(wire), lanes, until, 0);
      },
      send_until);
}

// The new ids are installed before the request goes out, so a step started before the answer
// arrives already carries them. `replaced` remembers what each lane had, for the case that the
// reset is refused.
RemoteCall<ResetResult> RemoteVectorEnv::send_reset(pb::env::ResetRequest&& wire,
                                                    const std::vector<std::uint32_t>& lanes,
                                                    exec::Deadline send_until,
                                                    std::uint64_t resets) {
  using Call = RemoteCall<ResetResult>;
  std::vector<std::string> minted;
  std::vector<ReplacedId> replaced;
  std::unique_lock lock(*ids_mutex_);
  if (!lanes.empty()) {
    minted.reserve(lanes.size());
    for (std::size_t k = 0; k < lanes.size(); ++k) minted.push_back(mint_id());
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      // A lane beyond the list still gets a minted id on the wire, which keeps ids and indices
      // paired. With 4 lanes and indices 0 and 9, two ids are sent and one is installed.
      if (lanes[k] >= episode_ids_.size()) continue;
      std::string& id = episode_ids_[lanes[k]];
      replaced.push_back({lanes[k], std::exchange(id, minted[k]), minted[k]});
    }
  } else {
    minted.reserve(num_envs_);
    for (std::uint32_t i = 0; i < num_envs_; ++i) minted.push_back(mint_id());
    replaced.reserve(num_envs_);
    for (std::uint32_t i = 0; i < num_envs_ && i < episode_ids_.size(); ++i)
      replaced.push_back({i, episode_ids_[i], minted[i]});
    // Copied, not moved: the same strings are moved into the request below.
    episode_ids_ = minted;
  }
  // Released before sending, which may take until send_until, and because restore_ids locks the
  // same mutex on failure.
  lock.unlock();
  for (auto& id : minted) wire.add_episode_ids(std::move(id));

  auto sent = client_.start_reset(std::move(wire), nullptr, send_until);
  if (!sent) {
    restore_ids(replaced);  // nothing was sent
    if (resets != 0) reset_refused(resets);
    return Call(tl::unexpected(from_grpc_error(std::move(sent.error()))));
  }
  // A reset of named lanes is answered with the observations of those lanes,
  // in the order of the indices.
  const std::size_t expected = lanes.empty() ? num_envs_ : lanes.size();
  return Call(
      [this,
       call = std::make_unique<rpc::env::PendingCall<pb::env::ResetResponse>>(std::move(*sent)),
       expected, replaced = std::move(replaced),
       resets](exec::Deadline deadline) mutable -> std::optional<Call::Result> {
        auto answer = call->wait_until(deadline);
        if (!answer) return std::nullopt;
        if (!*answer) {
          Error error = from_grpc_error(std::move(answer->error()));
          // The endpoint refused the reset, or the environment failed it: its
          // lanes go on in the episodes they were playing, under their ids. (A
          // reset answered with its time-out was still taken.)
          const auto* refused = std::get_if<EnvironmentError>(&error.kind);
          // Only a refusal other than a time-out puts the old ids back. After other kinds of
          // error, the new ids stay.
          if (refused != nullptr && refused->code != ErrorCode::Timeout) {
            restore_ids(replaced);
            if (resets != 0) reset_refused(resets);
          }
          return Call::Result(tl::unexpect, std::move(error));
        }
        return finish_reset(std::move(**answer), expected);
      });
}

void RemoteVectorEnv::restore_ids(const std::vector<ReplacedId>& replaced) {
  std::lock_guard lock(*ids_mutex_);
  // Last replaced first: a lane named twice goes back through the id its
  // first naming minted to the one it had before.
  for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) {
    // A lane is put back only while it still holds the id this reset gave it, so an id from a
    // later reset survives. For lane 1 named twice, "a" became m0 and then m1; going backwards, m1
    // gives m0 and m0 gives "a".
    if (r->lane < episode_ids_.size() && episode_ids_[r->lane] == r->minted)
      episode_ids_[r->lane] = r->before;
  }
}

// `expected` is the number of named lanes, or num_envs_ for a whole reset; an answer with another
// number of observations is an error.
tl::expected<ResetResult, Error> RemoteVectorEnv::finish_reset(pb::env::ResetResponse answer,
                                                               std::size_t expected) {
  ResetResult out;
  pb::spaces::SpaceValue* observation =
      answer.has_observation() ? answer.mutable_observation() : nullptr;
  auto observations = rpc::wire::take_batched_partial_values(
      observation, *observation_space_, expected, step_parallelism(observation));
  if (!observations) return tl::unexpected(protocol_error_to_error(observations.error()));
  out.observations = std::move(*observations);
  if (auto ok = validate_count(out.observations.size(), expected, "observations"); !ok)
    return tl::unexpected(Error{std::move(ok.error())});
  if (answer.has_infos())
    out.infos = rpc::wire::meta_map_from_proto(std::move(*answer.mutable_infos()));
  // The ids of all lanes, also after a reset of some: resetting two of four lanes gives two
  // observations and four ids.
  out.episode_ids = episode_ids();
  return out;
}

// A render request is built from an index and a time-out and carries no episode ids, so it does
// not wait for abandoned steps.
RemoteCall<spaces::RenderResult> RemoteVectorEnv::start_render(RenderRequest request,
                                                               exec::Deadline send_until) {
  using Call = RemoteCall<spaces::RenderResult>;
  auto call = client_.start_render(
      rpc::wire::render_request_to_proto(request.env_index, request.timeout_ms), nullptr,
      send_until);
  // This check is what allows waiter to dereference the call.
  if (!call) return Call(tl::unexpected(from_grpc_error(std::move(call.error()))));
  return Call(waiter<spaces::RenderResult>(std::move(call), [](pb::env::RenderResponse answer) {
    return tl::expected<spaces::RenderResult, Error>(
        rpc::wire::render_result_from_proto(std::move(answer)));
  }));
}

}  // namespace tovrel::service
