#pragma once
/// A remote model driven for one environment lane: connects to a model
/// endpoint, resolves the model's route for the environment on the first
/// predict, hands out the rest of every action chunk without a round trip,
/// reports ended episodes and releases the route on close.
///
///   auto model = RemoteModel::connect("127.0.0.1:50051", contract);
///   model->reset(seed);
///   auto action = model->predict(observation);   // resolve + predict
///   model->close();                               // reports the episode, releases
///
/// Every operation runs on the calling thread, which writes its requests and
/// reads their answers. predict and close take an optional deadline and
/// cancellation token: when either comes first the call stops at the request
/// it was waiting for (which the endpoint still answers; the answer is
/// dropped) and fails with Timeout (or Connection "cancelled"). One caller
/// at a time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/model/client.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::service::model {

/// The reason a closing remote model gives when it releases its route.
inline constexpr std::string_view kRemoteReleaseReason = "remote model session complete";

/// The contract with num_envs 1 (0 counts as 1); Internal for two or more lanes.
tl::expected<spaces::EnvContract, Error> single_lane_contract(spaces::EnvContract contract);
/// "remote-model-{uuid v4}".
std::string new_session_id();

/// How long a predict or close may wait: a deadline (and the limit it came
/// from, which a Timeout error reports) and an optional cancellation token.
struct CallLimit {
  exec::Deadline deadline = exec::kNoDeadline;
  std::chrono::nanoseconds limit{0};
  const exec::CancellationToken* cancel = nullptr;
  /// Asked on the waiting thread about every `kInterruptCheck` while a request
  /// waits for its answer; true ends the call at once (the request is
  /// abandoned, its late answer dropped) with the Connection error "interrupted".
  std::function<bool()> interrupted;

  static constexpr std::chrono::milliseconds kInterruptCheck{100};

  /// A limit of `d` from now (none for a duration the clock cannot hold).
  static CallLimit after(std::chrono::nanoseconds d,
                         const exec::CancellationToken* cancel = nullptr);
};

class RemoteModel {
 public:
  /// Without a token, offering this build's workflow editions as the environment's.
  static tl::expected<RemoteModel, Error> connect(std::string_view address,
                                                  spaces::EnvContract contract,
                                                  const exec::CancellationToken* cancel = nullptr);
  static tl::expected<RemoteModel, Error> connect_with_token(
      std::string_view address, spaces::EnvContract contract, std::string_view token,
      const exec::CancellationToken* cancel = nullptr);
  /// Parses the address ("tcp://", "http://" or bare host and port), checks
  /// the contract, connects, handshakes, opens the Join stream and settles
  /// the session edition over the environment's offer, the model's and this
  /// build's. Nothing is sent on the Join stream.
  static tl::expected<RemoteModel, Error> connect_with_env_offer(
      std::string_view address, spaces::EnvContract contract, const proto::SessionOffer& env_offer,
      std::string_view token, const exec::CancellationToken* cancel = nullptr);

  RemoteModel(RemoteModel&&) noexcept = default;
  RemoteModel& operator=(RemoteModel&&) noexcept = default;

  /// The action for one observation of the current episode: from the rest of
  /// the last action chunk when there is one, else from the model (resolving
  /// the route first on the first call, reporting ended episodes before).
  tl::expected<spaces::SpaceValue, Error> predict(spaces::SpaceValue observation,
                                                  const CallLimit& limit = {});
  /// Begins a new episode (a fresh id, the given seed); the previous one is
  /// reported as ended with the next request. Sends nothing.
  void reset(std::optional<std::int64_t> seed = std::nullopt);
  /// Reports the current episode as ended and releases the route; nothing is
  /// sent when no predict ever resolved it.
  tl::expected<void, Error> close(const CallLimit& limit = {});

  /// The route key: env_id of every request, first part of every request id.
  std::string env_id;
  /// Actions per model call; may be set before the first predict.
  std::uint32_t execution_horizon = 1;

  const std::string& session_id() const noexcept { return session_id_; }
  const std::string& selected_workflow_edition() const noexcept {
    return selected_workflow_edition_;
  }
  const spaces::EnvContract& contract() const noexcept { return contract_; }
  const std::shared_ptr<const spaces::SpaceSpec>& observation_space() const noexcept {
    return observation_space_;
  }
  const std::shared_ptr<const spaces::SpaceSpec>& action_space() const noexcept {
    return action_space_;
  }
  const std::optional<std::string>& episode_id() const noexcept { return episode_id_; }
  bool adapter_resolved() const noexcept { return adapter_resolved_; }
  bool model_wants_history() const noexcept { return model_wants_history_; }
  /// Actions of the last chunk not yet handed out.
  std::size_t replay_len() const noexcept { return action_replay_.size(); }
  const rpc::model::ModelClient& client() const noexcept { return client_; }

 private:
  RemoteModel(rpc::model::ModelClient client, spaces::EnvContract contract, std::string edition);

  // The route's ids into `context`, which may be kept from an earlier request.
  void set_route_context(pb::model::AdapterContext& context, std::string request_id) const;
  // The episode and its seed (or none) into `info`, which may be kept from an earlier request.
  void set_episode_info(pb::model::EpisodeInfo& info, const std::string& episode_id) const;
  pb::model::EpisodeInfo episode_info(const std::string& episode_id) const;
  std::string next_request_id();
  tl::expected<void, Error> resolve_adapter(const CallLimit& limit);
  tl::expected<void, Error> flush_pending_end(const CallLimit& limit);

  rpc::model::ModelClient client_;
  spaces::EnvContract contract_;
  std::shared_ptr<const spaces::SpaceSpec> observation_space_;
  std::shared_ptr<const spaces::SpaceSpec> action_space_;
  std::string session_id_;
  std::string selected_workflow_edition_;
  bool adapter_resolved_ = false;
  bool model_wants_history_ = false;
  std::optional<std::string> episode_id_;
  std::optional<std::int64_t> episode_seed_;
  std::vector<std::string> ended_episodes_;
  std::deque<spaces::SpaceValue> action_replay_;
  std::vector<pb::model::ObservationHistoryFrame> history_frames_;
  // The Join request of every predict, filled again each time: its messages
  // and strings are kept rather than made and freed per predict.
  pb::model::JoinRequest predict_join_;
  std::uint64_t request_seq_ = 0;
  std::uint64_t step_ = 0;
};

}  // namespace tovrel::service::model
