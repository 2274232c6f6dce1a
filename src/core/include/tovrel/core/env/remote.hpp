// The core's handle on a remote vector environment: an environment endpoint
// reached through one environment client, with what the handshake told about
// it and the identifier of the episode each lane is playing.
//
//   auto env = RemoteVectorEnv::connect_to(*ConnectAddress::parse("127.0.0.1:50051"));
//   auto reset = env->reset({.seeds = {1, 2}});
//   auto step = env->step({.actions = std::move(actions)});
//   env->close();
//
// Every operation runs on the calling thread and blocks until the endpoint
// answered. One operation at a time: step, reset, render and close need the
// handle exclusively; shutdown and detach may come from another thread.
//
// A caller that bounds the wait itself starts the operation instead
// (start_step and friends): the request is written by the calling thread,
// and the returned RemoteCall is waited for with the caller's own deadlines.
// Dropping an unfinished RemoteCall abandons it: the endpoint still runs the
// request and its late answer is dropped. An abandoned step's late answer
// is still read for the episodes it ended: the next step result carries
// their records before its own (so does a step answered with a failure
// that ended episodes). Under next-step autoreset the next step (or reset
// of some lanes) waits for that answer before it is sent, so that it
// carries fresh ids for those lanes, whose new episodes the endpoint opens
// under them. The handle must stay where it is
// while one of its calls is waited for. Started calls may overlap (several
// threads stepping one handle): the lanes' episode identifiers are kept
// under a lock of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/address.hpp"
#include "tovrel/core/env/env.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/function.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/env/client.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::service {

/// Fails with Internal when the contract lacks its observation or action
/// space.
tl::expected<void, Error> validate_env_contract(const spaces::EnvContract& contract);

/// An operation sent to the endpoint, waiting for its answer.
template <class T>
class RemoteCall {
 public:
  using Result = tl::expected<T, Error>;

  RemoteCall() = default;
  RemoteCall(RemoteCall&& other) noexcept
      : ready_(std::move(other.ready_)),
        wait_(std::move(other.wait_)),
        abandon_(std::move(other.abandon_)) {}
  RemoteCall& operator=(RemoteCall&& other) noexcept {
    if (this != &other) {
      give_up();
      ready_ = std::move(other.ready_);
      wait_ = std::move(other.wait_);
      abandon_ = std::move(other.abandon_);
    }
    return *this;
  }
  ~RemoteCall() { give_up(); }

  /// The outcome, or none when `deadline` passed first (waiting again is
  /// allowed). An operation that failed before anything was sent is ready
  /// at once.
  std::optional<Result> wait_until(exec::Deadline deadline) {
    if (ready_) {
      std::optional<Result> out = std::move(ready_);
      ready_.reset();
      return out;
    }
    std::optional<Result> out = wait_(deadline);
    if (out) abandon_ = nullptr;
    return out;
  }
  Result wait() { return *wait_until(exec::kNoDeadline); }

 private:
  friend class RemoteVectorEnv;
  using Wait = exec::UniqueFunction<std::optional<Result>(exec::Deadline)>;
  explicit RemoteCall(Result ready) : ready_(std::move(ready)) {}
  // `abandon` runs when the call is dropped before its outcome was taken.
  explicit RemoteCall(Wait wait, exec::UniqueFunction<void()> abandon = nullptr)
      : wait_(std::move(wait)), abandon_(std::move(abandon)) {}

  void give_up() noexcept {
    if (!abandon_) return;
    exec::UniqueFunction<void()> abandon = std::move(abandon_);
    abandon();
  }

  std::optional<Result> ready_;
  Wait wait_;
  exec::UniqueFunction<void()> abandon_;
};

class RemoteVectorEnv {
 public:
  /// Connects without a token (no "authorization" metadata).
  static tl::expected<RemoteVectorEnv, Error> connect_to(
      ConnectAddress address, const exec::CancellationToken* cancel = nullptr);
  /// Connects, handshakes and checks the contract. An empty token sends none.
  /// `cancel` ends the connect and the handshake (Cancelled).
  static tl::expected<RemoteVectorEnv, Error> connect_to_with_token(
      ConnectAddress address, std::string_view token,
      const exec::CancellationToken* cancel = nullptr);

  RemoteVectorEnv(RemoteVectorEnv&&) noexcept = default;
  RemoteVectorEnv& operator=(RemoteVectorEnv&&) noexcept = default;

  /// Steps every lane: one action per lane.
  tl::expected<StepResult, Error> step(StepRequest request);
  /// Resets the whole vector, or the named lanes: then the result holds the
  /// observations of those lanes only, in the order of the indices.
  tl::expected<ResetResult, Error> reset(ResetRequest request);
  tl::expected<spaces::RenderResult, Error> render(RenderRequest request);

  /// The same three operations, written now and waited for by the caller.
  /// A start waits for the Join stream to open and for room in it at most
  /// until `send_until`; the call then goes on sending while it is waited for.
  RemoteCall<StepResult> start_step(StepRequest request,
                                    exec::Deadline send_until = exec::kNoDeadline);
  RemoteCall<ResetResult> start_reset(ResetRequest request,
                                      exec::Deadline send_until = exec::kNoDeadline);
  RemoteCall<spaces::RenderResult> start_render(RenderRequest request,
                                                exec::Deadline send_until = exec::kNoDeadline);

  /// Closes the session (sends a close when a Join stream is open) and
  /// returns the episodes the close ended. `cancel` abandons the close (as
  /// a dropped call: Cancelled, the handle left as it was).
  tl::expected<CloseResult, Error> close(const exec::CancellationToken* cancel = nullptr);
  /// Asks the endpoint to shut down; true when it accepted (the handle is
  /// then closed). `cancel` ends the call (Cancelled).
  tl::expected<bool, Error> shutdown(std::string_view reason,
                                     const exec::CancellationToken* cancel = nullptr);
  /// Lets go of the endpoint without sending anything; the handle is closed.
  void detach();

  const spaces::EnvContract& contract() const noexcept { return contract_; }
  const std::shared_ptr<const spaces::SpaceSpec>& observation_space() const noexcept {
    return observation_space_;
  }
  const std::shared_ptr<const spaces::SpaceSpec>& action_space() const noexcept {
    return action_space_;
  }
  const proto::SessionOffer& session_offer() const noexcept { return session_offer_; }
  const std::string& client_id() const noexcept { return client_id_; }
  /// The episode each lane is playing (a copy: calls may update them).
  std::vector<std::string> episode_ids() const;
  std::uint32_t num_envs() const noexcept { return num_envs_; }
  /// The client, for its state and the timing of the last answer.
  const rpc::env::EnvClient& client() const noexcept { return client_; }

 private:
  RemoteVectorEnv(rpc::env::EnvClient client, spaces::EnvContract contract,
                  proto::SessionOffer offer, std::uint32_t num_envs);
  tl::expected<StepResult, Error> finish_step(pb::env::StepResponse&& answer);
  tl::expected<ResetResult, Error> finish_reset(pb::env::ResetResponse answer,
                                                std::size_t expected);

  using StepCall = rpc::env::PendingCall<pb::env::StepResponse>;
  // Puts the step on the stream with the lanes' ids as they are then.
  RemoteCall<StepResult> send_step(pb::env::StepRequest&& wire, exec::Deadline send_until);
  // Mints the reset lanes' ids (every lane's when none is named) and puts
  // the reset on the stream. A reset the endpoint refuses (or whose
  // environment fails it) gives its lanes their ids back. `resets`: the
  // whole reset's number (0 for a reset of named lanes).
  RemoteCall<ResetResult> send_reset(pb::env::ResetRequest&& wire,
                                     const std::vector<std::uint32_t>& lanes,
                                     exec::Deadline send_until, std::uint64_t resets);
  // A lane's id a reset replaced, and the one it minted.
  struct ReplacedId {
    std::size_t lane = 0;
    std::string before;
    std::string minted;
  };
  // Gives the lanes back the ids a reset replaced, where they still hold
  // the ones it minted.
  void restore_ids(const std::vector<ReplacedId>& replaced);
  // Whether steps end episodes whose lanes then need fresh ids.
  bool renews_ids() const noexcept;
  // Gives `lane` a fresh id when a step's answer reports the episode it was
  // playing as ended: one recorded under the lane's id, or under none (an
  // endpoint that keeps no ids). A record under another id is an episode
  // that a reset interrupted before: the lane's id, minted by that reset,
  // stays. An index beyond the lanes is passed over. Under ids_mutex_.
  void renew_id_locked(std::int64_t lane, const std::string& ended_id);
  // Waits, at most until `deadline`, for the answers of the steps whose
  // callers gave up on them, keeping the records of the episodes they ended
  // for the next step result and renewing their lanes' ids: true once none
  // is due any more. With `answered_only`, stops at the first step whose
  // answer is not in yet.
  bool settle_abandoned(exec::Deadline deadline, bool answered_only = false);
  // The episodes that a step sent after `resets` whole resets ended: their
  // records wait for the next step result; under next-step autoreset their
  // lanes get fresh ids, unless a whole reset was taken since the step was
  // sent. Under ids_mutex_.
  void ended_locked(const google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>& ended,
                    std::uint64_t resets);
  // A step answered with a failure may still have ended episodes (a step
  // past its deadline that the endpoint took all the same reports them as
  // the error's interrupted episodes).
  void ended_by_failure(const StepCall& call, std::uint64_t resets);
  // A whole reset (the `resets`-th) that the endpoint refused: the steps
  // sent before it were not followed by a reset after all.
  void reset_refused(std::uint64_t resets);
  // Lets go of the abandoned steps: their answers, when they come, are
  // dropped.
  void forget_abandoned();
  // Starts a call with `send` once the abandoned steps' answers are in;
  // `send(send_until)` gives the call.
  template <class T, class Send>
  RemoteCall<T> after_abandoned(Send send, exec::Deadline send_until);

  rpc::env::EnvClient client_;
  spaces::EnvContract contract_;
  std::shared_ptr<const spaces::SpaceSpec> observation_space_;
  std::shared_ptr<const spaces::SpaceSpec> action_space_;
  proto::SessionOffer session_offer_;
  std::string client_id_;
  std::unique_ptr<std::mutex> ids_mutex_ = std::make_unique<std::mutex>();  // guards episode_ids_
  std::vector<std::string> episode_ids_;
  // A sent step whose caller gave up on it before its answer, and the whole
  // resets sent before it.
  struct Abandoned {
    std::shared_ptr<StepCall> call;
    std::uint64_t resets = 0;
  };
  // The abandoned steps, oldest first; under ids_mutex_. Such a step may
  // have ended episodes: the next step result reports them, and under
  // next-step autoreset the step after it must carry fresh ids for their
  // lanes.
  std::deque<Abandoned> abandoned_steps_;
  // Records of ended episodes that no result has reported yet (from
  // abandoned or failed steps), oldest first; under ids_mutex_.
  std::vector<EpisodeMetadata> carried_;
  // Whole resets so far, under ids_mutex_: an abandoned answer read across
  // one renews nothing.
  std::uint64_t whole_resets_ = 0;
  std::uint32_t num_envs_ = 1;
};

}  // namespace tovrel::service
