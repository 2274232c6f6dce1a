/*
 * Translates steps, resets, renders and closes between native types and protobuf messages, and
 * serves environments to an endpoint through two adapters. The vector adapter decodes a request on
 * the calling thread, queues it as a job, and runs the environment and the encoding on one worker
 * thread. The lane adapter spreads a request over the lanes it concerns, and the lane that answers
 * last builds the response. Both answer through one-shot channels, check actions and observations
 * against the spaces, and add the resulting warnings to the infos of the answer. Step, reset and
 * render answers also carry phase timings, combined by apply_timing_rule.
 */
#include "tovrel/core/env/wire.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tovrel/base/saturating.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/function.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/interaction.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::service {

namespace {

constexpr std::string_view kWireLogTarget = "tovrel_core::env::wire";

using Clock = std::chrono::steady_clock;
using rpc::EnvError;
using rpc::EnvErrorCode;
using rpc::env::EnvFuture;
using rpc::env::EnvOutput;
using rpc::env::EnvResult;

using base::saturating_add;

EnvError plain_error(EnvErrorCode code, std::string message, bool recoverable) {
  return EnvError{code, std::move(message), recoverable, std::nullopt};
}

// One byte per flag, in lane order: {true, false, true} becomes 01 00 01, which is how finish_step
// in remote.cpp reads it back.
std::string mask_bytes(const std::vector<bool>& flags) {
  std::string out(flags.size(), '\0');
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] ? '\x01' : '\x00';
  return out;
}

std::span<const std::uint32_t> span_of(const google::protobuf::RepeatedField<std::uint32_t>& f) {
  return {f.data(), static_cast<std::size_t>(f.size())};
}

// The text belongs to the exception object, so callers copy it into a std::string while they are
// still inside their catch block.
const char* what_of(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared conversions

rpc::wire::Parallelism step_parallelism(std::uint64_t payload_bytes) noexcept {
  // The limit itself counts as large: a payload of exactly kStepParallelMinBytes gets Auto, one
  // byte less stays Sequential.
  return payload_bytes < kStepParallelMinBytes ? rpc::wire::Parallelism::Sequential
                                               : rpc::wire::Parallelism::Auto;
}

// A null value counts as 0 bytes. The sum saturates, so very large leaves cannot wrap round to a
// small total and be taken for a small payload.
rpc::wire::Parallelism step_parallelism(const pb::spaces::SpaceValue* value) noexcept {
  std::uint64_t total = 0;
  if (value != nullptr)
    for (const auto& leaf : value->leaves()) total = saturating_add(total, leaf.size());
  return step_parallelism(total);
}

rpc::wire::Parallelism step_parallelism(std::span<const spaces::SpaceValue> values) {
  std::uint64_t total = 0;
  for (const auto& v : values) total = saturating_add(total, spaces::space_value_size(v));
  return step_parallelism(total);
}

// Only a Runtime failure is reported as Internal and not recoverable. Every other kind is put down
// to the request: InvalidAction, recoverable, so the caller may go on with a corrected one.
EnvError env_runtime_error_to_env_error(const EnvRuntimeError& error) {
  if (error.kind == EnvRuntimeError::Kind::Runtime)
    return plain_error(EnvErrorCode::Internal, error.message, false);
  return plain_error(EnvErrorCode::InvalidAction, error.message, true);
}

// Used where an observation cannot be encoded, which is the environment's side of the exchange,
// hence Internal. An action that cannot be decoded is the caller's and becomes InvalidAction in
// decode_actions.
EnvError protocol_error_to_env_error(const rpc::ProtocolError& error) {
  return plain_error(EnvErrorCode::Internal, error.to_string(), false);
}

Error protocol_error_to_error(const rpc::ProtocolError& error) {
  return Error::internal(error.to_string());
}

// Recoverable, because the check comes before the environment is stepped. For 4 lanes and 3
// actions the message reads "expected 4 actions, got 3".
tl::expected<void, EnvError> validate_action_count(std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return tl::unexpected(plain_error(EnvErrorCode::InvalidAction,
                                    fmt::format("expected {} actions, got {}", expected, got),
                                    true));
}

// Gives exactly `count` actions that passed the action space, or an error. Every failure to decode
// or to match the count is a recoverable InvalidAction. What conformance only warns about is added
// to `warnings`, which the step paths later put into the infos of the answer.
tl::expected<std::vector<spaces::SpaceValue>, EnvError> decode_actions(
    const Conformance& conformance, const spaces::SpaceSpec& action_space,
    const pb::spaces::SpaceValue* action, std::size_t count,
    std::vector<ConformanceWarning>& warnings) {
  std::vector<spaces::SpaceValue> actions;
  // A request without an action leaves the list empty, and the count check below then refuses it
  // unless no actions were expected.
  if (action != nullptr) {
    auto decoded = rpc::wire::decode_batched_partial_values(action, action_space, count,
                                                            step_parallelism(action));
    if (!decoded)
      return tl::unexpected(
          plain_error(EnvErrorCode::InvalidAction, decoded.error().to_string(), true));
    actions = std::move(*decoded);
  }
  TOVREL_TRY(validate_action_count(count, actions.size()));
  if (auto ok = conformance.enforce_all(action_space, actions, "action", warnings); !ok)
    return tl::unexpected(std::move(ok.error()));
  return actions;
}

namespace {

// Enforces the observation space on an answer's observations; the warnings, with those
// gathered before, go into the answer's infos.
tl::expected<void, EnvError> enforce_observations(const Conformance& conformance,
                                                  const spaces::SpaceSpec& observation_space,
                                                  std::span<const spaces::SpaceValue> observations,
                                                  std::vector<ConformanceWarning>&& warnings,
                                                  std::optional<spaces::MetaMap>& infos) {
  // New warnings are added behind those from the actions, and all of them move into the infos
  // together. On a failure the function returns before the infos are touched.
  TOVREL_TRY(conformance.enforce_all(observation_space, observations, "observation", warnings));
  inject_conformance_warnings(infos, std::move(warnings));
  return {};
}

// Writes an answer's observations into `out` as one batched value. They are not needed after:
// a batch laid out as its slab is the slab.
tl::expected<void, EnvError> encode_taken_observations(
    std::vector<spaces::SpaceValue>&& observations, const spaces::SpaceSpec& observation_space,
    pb::spaces::SpaceValue& out) {
  auto observation = rpc::wire::encode_taken_batched_partial_values(
      std::move(observations), observation_space, step_parallelism(observations));
  if (!observation) return tl::unexpected(protocol_error_to_env_error(observation.error()));
  // `out` is written only after the encoding succeeded.
  out = std::move(*observation);
  return {};
}

}  // namespace

// `expected` is the number of lanes in the answer. All four per-lane lists are counted first,
// since the receiver matches them by position. The index list is written as given: it is empty for
// a step of the whole vector and names the lanes otherwise.
tl::expected<pb::env::StepResponse, EnvError> encode_step_response(
    const Conformance& conformance, const spaces::SpaceSpec& observation_space, StepResult&& result,
    std::size_t expected, std::vector<ConformanceWarning>&& warnings,
    std::span<const std::uint32_t> env_indices) {
  if (auto ok = validate_count(result.observations.size(), expected, "observations"); !ok)
    return tl::unexpected(std::move(ok.error()));
  if (auto ok = validate_count(result.terminated.size(), expected, "terminated values"); !ok)
    return tl::unexpected(std::move(ok.error()));
  if (auto ok = validate_count(result.truncated.size(), expected, "truncated values"); !ok)
    return tl::unexpected(std::move(ok.error()));
  if (auto ok = validate_count(result.rewards.size(), expected, "rewards values"); !ok)
    return tl::unexpected(std::move(ok.error()));
  // This has to come before the encoding, which takes the observations away, and before the infos
  // are written below, since it adds the warnings to them.
  TOVREL_TRY(enforce_observations(conformance, observation_space, result.observations,
                                  std::move(warnings), result.infos));
  pb::env::StepResponse out;
  TOVREL_TRY(encode_taken_observations(std::move(result.observations), observation_space,
                                       *out.mutable_observation()));
  out.mutable_rewards()->Reserve(static_cast<int>(result.rewards.size()));
  for (double r : result.rewards) out.add_rewards(r);
  out.set_terminated_mask(mask_bytes(result.terminated));
  out.set_truncated_mask(mask_bytes(result.truncated));
  if (result.infos) *out.mutable_infos() = rpc::wire::meta_map_to_proto(*result.infos);
  for (const auto& episode : result.completed_episodes)
    *out.add_completed_episodes() = public_episode_metadata_to_proto(episode);
  for (std::uint32_t index : env_indices) out.add_env_indices(index);
  return out;
}

namespace {

// encode_step_response for the answer of one lane, without gathering it into
// per-lane vectors first; written into `out` (an empty message), which is
// left unfinished on a failure.
tl::expected<void, EnvError> encode_lane_step_response(const Conformance& conformance,
                                                       const spaces::SpaceSpec& observation_space,
                                                       spaces::StepResult&& lane,
                                                       std::vector<ConformanceWarning>&& warnings,
                                                       std::span<const std::uint32_t> env_indices,
                                                       pb::env::StepResponse& out) {
  // Besides reporting a missing observation, this return keeps the next line from dereferencing an
  // empty optional.
  if (auto ok = validate_count(lane.observation ? 1 : 0, 1, "observations"); !ok)
    return tl::unexpected(std::move(ok.error()));
  const std::span<const spaces::SpaceValue> observations(&*lane.observation, 1);
  // Taken out of the lane first, so the warnings can be added to it before it is written.
  std::optional<spaces::MetaMap> infos = std::move(lane.info);
  TOVREL_TRY(enforce_observations(conformance, observation_space, observations, std::move(warnings),
                                  infos));
  auto observation = rpc::wire::encode_batched_partial_values(observations, observation_space,
                                                              step_parallelism(observations));
  if (!observation) return tl::unexpected(protocol_error_to_env_error(observation.error()));

  *out.mutable_observation() = std::move(*observation);
  out.add_rewards(lane.reward);
  // Masks of one lane are one byte long, laid out as mask_bytes does it.
  out.set_terminated_mask(std::string(1, lane.terminated ? '\x01' : '\x00'));
  out.set_truncated_mask(std::string(1, lane.truncated ? '\x01' : '\x00'));
  if (infos) *out.mutable_infos() = rpc::wire::meta_map_to_proto(*infos);
  for (std::uint32_t index : env_indices) out.add_env_indices(index);
  return {};
}

}  // namespace

tl::expected<pb::env::ResetResponse, EnvError> encode_reset_response(
    const Conformance& conformance, const spaces::SpaceSpec& observation_space,
    ResetResult&& result, std::size_t expected) {
  if (auto ok = validate_count(result.observations.size(), expected, "observations"); !ok)
    return tl::unexpected(std::move(ok.error()));
  // Starts empty, unlike in a step: a reset has no actions that could have been warned about.
  std::vector<ConformanceWarning> warnings;
  TOVREL_TRY(enforce_observations(conformance, observation_space, result.observations,
                                  std::move(warnings), result.infos));
  pb::env::ResetResponse out;
  TOVREL_TRY(encode_taken_observations(std::move(result.observations), observation_space,
                                       *out.mutable_observation()));
  if (result.infos) *out.mutable_infos() = rpc::wire::meta_map_to_proto(*result.infos);
  return out;
}

// No index gives an empty optional, [3] gives 3, and two or more are refused as Unsupported.
tl::expected<std::optional<std::uint64_t>, EnvError> render_env_index(
    std::span<const std::uint32_t> env_indices) {
  if (env_indices.empty()) return std::optional<std::uint64_t>();
  if (env_indices.size() == 1) return std::optional<std::uint64_t>(env_indices[0]);
  return tl::unexpected(plain_error(EnvErrorCode::Unsupported,
                                    "render requests support at most one env_index", true));
}

// Keeps the order and any repeats. An index too large for the signed type is held at 2147483647; a
// plain cast would make 3000000000 the negative -1294967296.
std::vector<std::int32_t> proto_env_indices_to_native(std::span<const std::uint32_t> env_indices) {
  std::vector<std::int32_t> out;
  out.reserve(env_indices.size());
  for (std::uint32_t index : env_indices)
    out.push_back(index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                      ? std::numeric_limits<std::int32_t>::max()
                      : static_cast<std::int32_t>(index));
  return out;
}

// Values beyond the signed range are held at its maximum, as a cast would make them negative. 0
// stays 0.
std::int64_t clamp_timeout_ms(std::uint64_t timeout_ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(timeout_ms > kMax ? kMax : timeout_ms);
}

// Takes the id and the final info out of `msg`, which must not be used for them afterwards. The
// index is held at the signed maximum, as in proto_env_indices_to_native.
EpisodeMetadata proto_episode_metadata_to_public(pb::env::EpisodeMetadata&& msg) {
  EpisodeMetadata out;
  out.episode_id = std::move(*msg.mutable_episode_id());
  // Set only when present, so that an episode without a seed can be told from one seeded with 0.
  if (msg.has_seed()) out.seed = msg.seed();
  out.env_index =
      msg.env_index() > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
          ? std::numeric_limits<std::int32_t>::max()
          : static_cast<std::int32_t>(msg.env_index());
  // Cast as it is: only a count of 0 or more keeps its value in the unsigned field.
  out.step_count = static_cast<std::uint64_t>(msg.step_count());
  out.cumulative_reward = msg.cumulative_reward();
  out.terminated = msg.terminated();
  out.truncated = msg.truncated();
  out.start_timestamp_ns = msg.start_timestamp_ns();
  out.end_timestamp_ns = msg.end_timestamp_ns();
  if (msg.has_final_info())
    out.final_info = rpc::wire::meta_map_from_proto(std::move(*msg.mutable_final_info()));
  return out;
}

// The counterpart of proto_episode_metadata_to_public. A missing seed or final info stays unset in
// the message, so its absence survives the round trip.
pb::env::EpisodeMetadata public_episode_metadata_to_proto(const EpisodeMetadata& episode) {
  pb::env::EpisodeMetadata out;
  out.set_episode_id(episode.episode_id);
  if (episode.seed) out.set_seed(*episode.seed);
  // The message field is unsigned, so a negative index is written as 0 instead of wrapping to a
  // very large lane number.
  out.set_env_index(episode.env_index < 0 ? 0u : static_cast<std::uint32_t>(episode.env_index));
  out.set_step_count(static_cast<std::int64_t>(episode.step_count));
  out.set_cumulative_reward(episode.cumulative_reward);
  out.set_terminated(episode.terminated);
  out.set_truncated(episode.truncated);
  out.set_start_timestamp_ns(episode.start_timestamp_ns);
  out.set_end_timestamp_ns(episode.end_timestamp_ns);
  if (episode.final_info)
    *out.mutable_final_info() = rpc::wire::meta_map_to_proto(*episode.final_info);
  return out;
}

// `user` is measured around the whole call, so it contains the decode and encode time the callee
// recorded in `inner`. That part is moved to the matching phases. With own decode 5, user 100, own
// encode 7 and inner 10 and 20, the result is decode 15, user 70, encode 27: 112 in total before
// and after.
proto::EndpointPhases apply_timing_rule(std::uint64_t own_decode, std::uint64_t user,
                                        std::uint64_t own_encode, std::uint64_t queue,
                                        const proto::EndpointPhases& inner) {
  proto::EndpointPhases out;
  const std::uint64_t inner_total = saturating_add(inner.decode_ns, inner.encode_ns);
  // If the inner times exceed the measured one, the subtraction would wrap below zero. With user
  // 25 and inner 10 and 20, the outer figures are kept and the inner decode and encode are left
  // out.
  if (user >= inner_total) {
    out.decode_ns = saturating_add(own_decode, inner.decode_ns);
    out.user_ns = user - inner_total;
    out.encode_ns = saturating_add(own_encode, inner.encode_ns);
  } else {
    out.decode_ns = own_decode;
    out.user_ns = user;
    out.encode_ns = own_encode;
  }
  // The queue time and the lane skew are passed on whichever branch was taken, and neither is
  // subtracted from the user phase.
  out.queue_ns = queue;
  out.lane_skew_ns = inner.lane_skew_ns;
  return out;
}

namespace {

// Answers with an encoded response and the timing of every phase (its
// encoding counted from `encode_start`), or with the encoding's error.
template <class R>
void send_encoded(exec::OneShotSender<EnvResult<R>>& tx, tl::expected<R, EnvError>&& response,
                  Clock::time_point encode_start, std::uint64_t own_decode, std::uint64_t user,
                  std::uint64_t queue, const proto::EndpointPhases& inner) {
  if (!response) {
    (void)tx.send(EnvResult<R>(tl::unexpect, std::move(response.error())));
    return;
  }
  // The response was already built by the caller, so encode_start must be read before that work
  // begins; the span then covers it.
  const std::uint64_t own_encode = proto::elapsed_ns(encode_start);
  EnvResult<R> result(tl::in_place);
  result->response = std::move(*response);
  result->phases = apply_timing_rule(own_decode, user, own_encode, queue, inner);
  (void)tx.send(std::move(result));
}

// Answers with the error of the first lane that failed; false when every lane answered.
template <class R, class T>
bool send_lane_failure(exec::OneShotSender<EnvResult<R>>& tx,
                       const std::vector<LaneReply<T>>& replies) {
  // One failed lane fails the whole request, as the response has a place for each lane. The error
  // reported is the first in list order, not the first to occur, which makes it the same whichever
  // lane answered sooner.
  for (const auto& reply : replies) {
    if (!reply) {
      (void)tx.send(EnvResult<R>(tl::unexpect, env_runtime_error_to_env_error(reply.error())));
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Vector adapter

// One operation waiting for the vector environment's thread, or a session
// that the thread hosts. Named rather than file-local: WireEnvAdapter::Inner
// holds a sender of them.
namespace vector_jobs {
struct VectorJob {
  exec::UniqueFunction<void(std::uint64_t queue_ns)> run;
  // Set when the job is posted; the time from here until the worker picks the job up is its queue
  // phase.
  Clock::time_point enqueued_at;
  // Filled only by host_session, which leaves `run` empty. The worker looks at this field first.
  exec::UniqueFunction<void(rpc::env::OwnerThread&)> host;
};
}  // namespace vector_jobs

using vector_jobs::VectorJob;

namespace {

void run_vector_job(VectorJob& job) {
  // Read before the job runs, so the operation's own time does not count as waiting.
  const std::uint64_t queue_ns = proto::elapsed_ns(job.enqueued_at);
  try {
    if (job.run) job.run(queue_ns);
  } catch (...) {
    // The operations catch the environment's own exceptions; anything else
    // leaves the job's answer dropped, which the server reports.
    TOVREL_ERROR(kWireLogTarget, "vector environment job failed",
                 log::kv("error", std::string(what_of(std::current_exception()))));
  }
}

// The vector environment's thread lent to a session.
class VectorOwner final : public rpc::env::OwnerThread {
 public:
  // Refers to the worker's own receiver and waker, so it must not outlive the hosting call in
  // run_vector_worker.
  VectorOwner(exec::Receiver<VectorJob>& rx, OwnerWaker& waker) : rx_(rx), waker_(waker) {}
  // While a session is hosted, the worker loop stands still inside it, and the session has to call
  // this for posted operations to run. It takes what is queued, one job after the other on this
  // same thread, and returns when the queue has nothing ready.
  bool run_posted() override {
    for (;;) {
      auto got = rx_.try_recv();
      if (!got) return true;
      run_vector_job(*got);
    }
  }
  // A post notifies this waker, which lets a session that is busy or asleep elsewhere learn that
  // run_posted has work.
  void set_waker(std::function<void()> wake) override { waker_.set(std::move(wake)); }

 private:
  exec::Receiver<VectorJob>& rx_;
  OwnerWaker& waker_;
};

// Runs on the one thread that touches the environment. The loop ends when recv fails, which
// happens once every sender is gone; jobs hold the state that owns the sender, so queued work is
// done before that.
void run_vector_worker(exec::Receiver<VectorJob> rx, std::shared_ptr<OwnerWaker> waker) {
  for (;;) {
    auto got = rx.recv();
    if (!got) return;
    VectorJob job = std::move(*got);
    if (job.host) {
      VectorOwner owner(rx, *waker);
      try {
        job.host(owner);
      } catch (...) {
        // An exception from a session is logged and stops here. Leaving the thread function, it
        // would end the process.
        TOVREL_ERROR(kWireLogTarget, "a session hosted on the vector environment's thread threw");
      }
      // Cleared as soon as the session is over, also when it threw, so that later posts do not
      // call into a session that no longer exists.
      waker->set({});
      continue;
    }
    run_vector_job(job);
  }
}

// Calls the environment, turning an exception into a Runtime failure.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // `f` must return an expected whose error is an EnvRuntimeError. An exception becomes a Runtime
  // failure, which the client sees as Internal and not recoverable, and the worker goes on with
  // the next job.
  try {
    return f();
  } catch (...) {
    const std::string what = what_of(std::current_exception());
    TOVREL_ERROR(kWireLogTarget, "vector environment threw", log::kv("error", what));
    return tl::unexpected(
        EnvRuntimeError::runtime(fmt::format("the environment threw an exception: {}", what)));
  }
}

// Runs one operation of the vector environment on its thread and answers through `tx`: with
// the environment's failure, else with `encode(result)` and the timing of every phase (the
// operation's own time as the user phase).
template <class R, class Call, class Encode>
void answer_from_env(VectorEnv& env, exec::OneShotSender<EnvResult<R>>& tx,
                     std::uint64_t own_decode, std::uint64_t queue_ns, Call&& call,
                     Encode&& encode) {
  const auto user_start = Clock::now();
  auto result = guarded(std::forward<Call>(call));
  // Stopped before the result is looked at or encoded, so the user phase holds the environment's
  // call alone.
  const std::uint64_t user = proto::elapsed_ns(user_start);
  if (!result) {
    (void)tx.send(EnvResult<R>(tl::unexpect, env_runtime_error_to_env_error(result.error())));
    return;
  }
  // The environment's own record of the call, handed to apply_timing_rule as `inner`. It is read
  // on the worker thread right after the call, before another operation can run.
  const proto::EndpointPhases recorded = env.take_phases();
  // Read in its own statement, because the encoding runs while the arguments of the next call are
  // evaluated.
  const auto encode_start = Clock::now();
  send_encoded(tx, std::forward<Encode>(encode)(std::move(*result)), encode_start, own_decode, user,
               queue_ns, recorded);
}

}  // namespace

struct WireEnvAdapter::Inner {
  // Everything that requests need to know is copied out of the environment before the worker
  // exists, so other threads can read it without touching `env`. The initialisers go through the
  // member `env`, since the parameter is moved from; it has to stay declared first.
  Inner(std::unique_ptr<VectorEnv> e, spaces::ValidationPolicy policy)
      : env(std::move(e)),
        contract(env->contract()),
        observation_space(env->observation_space()),
        action_space(env->action_space()),
        num_envs(env->num_envs()),
        spreads_one_seed(env->spreads_one_seed()),
        conformance(policy) {}

  std::unique_ptr<VectorEnv> env;  // touched on the worker thread only
  spaces::EnvContract contract;
  spaces::SpaceSpec observation_space;
  spaces::SpaceSpec action_space;
  std::uint64_t num_envs;
  bool spreads_one_seed;
  Conformance conformance;
  mutable exec::Sender<VectorJob> tx;  // sends are thread-safe
  // Shared with the worker, which may still use it after the last job has destroyed this object on
  // the worker's own thread.
  std::shared_ptr<OwnerWaker> waker = std::make_shared<OwnerWaker>();

  void post(exec::UniqueFunction<void(std::uint64_t)> run) const {
    // The worker lives as long as this sender: the post cannot fail.
    (void)tx.send(VectorJob{std::move(run), Clock::now(), {}});
    // A worker waiting in recv is woken by the send. One that is hosting a session is not in recv,
    // and needs this call to notice the job.
    waker->notify();
  }
};

WireEnvAdapter::WireEnvAdapter(std::unique_ptr<VectorEnv> env)
    : WireEnvAdapter(std::move(env), spaces::validation_policy_from_env()) {}

// The queue is made and its sender stored before the thread starts; no job can be posted until the
// constructor is done.
WireEnvAdapter::WireEnvAdapter(std::unique_ptr<VectorEnv> env, spaces::ValidationPolicy policy)
    : inner_(std::make_shared<Inner>(std::move(env), policy)) {
  auto [tx, rx] = exec::Channel<VectorJob>::unbounded();
  inner_->tx = std::move(tx);
  // The worker gets the receiver and the waker but not inner_. Holding inner_ would keep the
  // sender alive, so recv would never fail and neither the thread nor the environment would ever
  // go away.
  auto thread = exec::spawn_thread("tovrel-vector-env",
                                   [rx = std::move(rx), waker = inner_->waker]() mutable {
                                     run_vector_worker(std::move(rx), std::move(waker));
                                   });
  // Without the worker no posted job would run and no request would be answered, so the process
  // stops here.
  if (!thread) {
    std::fprintf(stderr, "spawn vector environment thread: %s\n", thread.error().message.c_str());
    std::abort();
  }
  // Detached, not joined: the last job may destroy the state on the worker's own thread, and a
  // thread cannot join itself.
  thread->detach();
}

// Jobs still queued hold the state; the last of them drops the environment
// and, with the sender, ends the worker.
WireEnvAdapter::~WireEnvAdapter() = default;

const spaces::EnvContract& WireEnvAdapter::contract() const { return inner_->contract; }
std::uint64_t WireEnvAdapter::lane_count() const { return inner_->num_envs; }
bool WireEnvAdapter::spreads_one_seed() const { return inner_->spreads_one_seed; }
const Conformance& WireEnvAdapter::conformance() const { return inner_->conformance; }

// Puts the session in line behind the operations already posted. True means that it was queued,
// not that it has started or finished.
bool WireEnvAdapter::host_session(exec::UniqueFunction<void(rpc::env::OwnerThread&)>& session) {
  return inner_->tx.send(VectorJob{{}, Clock::now(), std::move(session)}).has_value();
}

EnvFuture<pb::env::StepResponse> WireEnvAdapter::step(pb::env::StepRequest request) {
  using R = pb::env::StepResponse;
  // Refused before anything is decoded or queued, so the environment does not see the request.
  if (!request.env_indices().empty())
    return rpc::env::ready_error<R>(
        plain_error(EnvErrorCode::Unsupported,
                    "this environment steps its whole vector in lockstep; a step naming lanes "
                    "(StepRequest.env_indices) needs a "
                    "lane endpoint",
                    true));
  const auto decode_start = Clock::now();
  std::vector<ConformanceWarning> warnings;
  // Done on the calling thread: a bad action is answered at once, without waiting for the worker.
  auto actions = decode_actions(inner_->conformance, inner_->action_space,
                                request.has_action() ? &request.action() : nullptr,
                                inner_->num_envs, warnings);
  if (!actions) return rpc::env::ready_error<R>(std::move(actions.error()));
  const std::uint64_t own_decode = proto::elapsed_ns(decode_start);
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms());

  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  // The job holds its own reference to the state, so the environment is still there when the job
  // runs, even if the adapter has been destroyed meanwhile.
  inner_->post([inner = inner_, tx = std::move(tx), actions = std::move(*actions),
                warnings = std::move(warnings), own_decode,
                timeout_ms](std::uint64_t queue_ns) mutable {
    answer_from_env(
        *inner->env, tx, own_decode, queue_ns,
        [&] {
          return inner->env->step(StepRequest{std::move(actions), timeout_ms});
        },
        [&](StepResult&& result) {
          // The warnings gathered while decoding the actions join those about the observations
          // here.
          return encode_step_response(inner->conformance, inner->observation_space,
                                      std::move(result), inner->num_envs, std::move(warnings), {});
        });
  });
  return std::move(rx);
}

EnvFuture<pb::env::ResetResponse> WireEnvAdapter::reset(pb::env::ResetRequest request) {
  using R = pb::env::ResetResponse;
  const auto decode_start = Clock::now();
  ResetRequest core;
  if (request.has_options())
    core.options = rpc::wire::meta_map_from_proto(std::move(*request.mutable_options()));
  core.env_indices = proto_env_indices_to_native(span_of(request.env_indices()));
  core.seeds.assign(request.seeds().begin(), request.seeds().end());
  core.timeout_ms = clamp_timeout_ms(request.timeout_ms());
  // The number of observations the environment must return: for indices [1, 3] of 8 lanes it is 2,
  // for no indices it is 8.
  const std::size_t expected =
      core.env_indices.empty() ? inner_->num_envs : core.env_indices.size();
  const std::uint64_t own_decode = proto::elapsed_ns(decode_start);

  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  inner_->post([inner = inner_, tx = std::move(tx), core = std::move(core), expected,
                own_decode](std::uint64_t queue_ns) mutable {
    // Read before the call below moves `core` away.
    const bool partial = !core.env_indices.empty();
    answer_from_env(
        *inner->env, tx, own_decode, queue_ns,
        [&] {
          return partial ? inner->env->reset_subset(std::move(core))
                         : inner->env->reset(std::move(core));
        },
        [&](ResetResult&& result) {
          return encode_reset_response(inner->conformance, inner->observation_space,
                                       std::move(result), expected);
        });
  });
  return std::move(rx);
}

EnvFuture<pb::env::RenderResponse> WireEnvAdapter::render(pb::env::RenderRequest request) {
  using R = pb::env::RenderResponse;
  auto index = render_env_index(span_of(request.env_indices()));
  if (!index) return rpc::env::ready_error<R>(std::move(index.error()));
  // An empty index is passed on as such, leaving the choice of lane to the environment.
  RenderRequest core{*index, clamp_timeout_ms(request.timeout_ms())};

  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  inner_->post([inner = inner_, tx = std::move(tx), core](std::uint64_t queue_ns) mutable {
    // The decode phase is given as 0, because the little decoding a render request needs is not
    // timed.
    answer_from_env(
        *inner->env, tx, 0, queue_ns, [&] { return inner->env->render(core); },
        [](spaces::RenderResult&& result) -> tl::expected<R, EnvError> {
          return rpc::wire::render_result_to_proto(result);
        });
  });
  return std::move(rx);
}

// Queued like any operation, so it runs after everything posted before it. It does not end the
// worker, which stays until the last reference to the state is gone; a close that throws is
// answered as an error by way of guarded.
rpc::env::CloseFuture WireEnvAdapter::close() {
  auto [tx, rx] = exec::OneShot<rpc::env::CloseResult>::make();
  inner_->post([inner = inner_, tx = std::move(tx)](std::uint64_t) mutable {
    auto result = guarded([&] { return inner->env->close(); });
    if (!result) {
      (void)tx.send(
          rpc::env::CloseResult(tl::unexpect, env_runtime_error_to_env_error(result.error())));
      return;
    }
    std::vector<pb::env::EpisodeMetadata> episodes;
    episodes.reserve(result->final_episodes.size());
    for (const auto& episode : result->final_episodes)
      episodes.push_back(public_episode_metadata_to_proto(episode));
    (void)tx.send(rpc::env::CloseResult(std::move(episodes)));
  });
  return std::move(rx);
}

// ---------------------------------------------------------------------------
// Lane adapter

struct WireLaneAdapter::Inner {
  Inner(LaneEnv l, spaces::ValidationPolicy policy) : lanes(std::move(l)), conformance(policy) {}
  LaneEnv lanes;
  Conformance conformance;

  // The lane list of a step or reset: the named lanes as given, else all.
  std::vector<std::size_t> lane_list(
      const google::protobuf::RepeatedField<std::uint32_t>& named) const {
    // Named lanes keep the order of the request, since actions, seeds and answers are matched to
    // them by position. For 3 lanes and no names the list is 0, 1, 2.
    std::vector<std::size_t> out;
    if (named.empty()) {
      out.resize(lanes.num_lanes());
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    } else {
      out.assign(named.begin(), named.end());
    }
    return out;
  }
};

namespace {

// Collects the answers of one fanned-out request; the lane that answers last
// finishes the request on its own thread.
template <class T, class Finish>
struct Gather {
  // The reply slots are sized from the member `lanes`, as the parameter is already moved from;
  // `lanes` must stay declared before `replies`.
  Gather(std::vector<std::size_t> l, Finish f)
      : lanes(std::move(l)), replies(lanes.size()), finish(std::move(f)) {
    // A relaxed store is enough: no other thread can see the object yet.
    remaining.store(lanes.size(), std::memory_order_relaxed);
  }
  std::vector<std::size_t> lanes;
  // Slot k is written only by the callback for lanes[k], so no lock is needed. `finish` reads them
  // after the last one is in.
  std::vector<LaneReply<T>> replies;
  std::atomic<std::size_t> remaining;
  Finish finish;
};

template <class T, class Finish>
void fan_out(std::vector<std::size_t> lane_list,
             const std::function<LaneReplyReceiver<T>(std::size_t k)>& post, Finish finish) {
  // Each callback keeps a reference, so the object lives until the last lane has answered, long
  // after fan_out has returned.
  auto gather = std::make_shared<Gather<T, Finish>>(std::move(lane_list), std::move(finish));
  const std::size_t n = gather->lanes.size();
  for (std::size_t k = 0; k < n; ++k) {
    post(k).on_ready([gather, k](exec::RecvResult<LaneReply<T>> received) {
      gather->replies[k] = lane_reply<T>(gather->lanes[k], std::move(received));
      // fetch_sub gives the value before the subtraction: with three lanes the callbacks see 3, 2
      // and 1, and the one that sees 1 finishes. The acquire and release order makes the replies
      // written by the other threads visible to it.
      if (gather->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
        gather->finish(gather->replies);
    });
  }
}

}  // namespace

WireLaneAdapter::WireLaneAdapter(LaneEnv lanes)
    : WireLaneAdapter(std::move(lanes), spaces::validation_policy_from_env()) {}
WireLaneAdapter::WireLaneAdapter(LaneEnv lanes, spaces::ValidationPolicy policy)
    : inner_(std::make_shared<Inner>(std::move(lanes), policy)) {}
WireLaneAdapter::~WireLaneAdapter() = default;

const spaces::EnvContract& WireLaneAdapter::contract() const { return inner_->lanes.contract(); }
std::uint64_t WireLaneAdapter::lane_count() const { return inner_->lanes.num_lanes(); }
const Conformance& WireLaneAdapter::conformance() const { return inner_->conformance; }

bool WireLaneAdapter::host_session(exec::UniqueFunction<void(rpc::env::OwnerThread&)>& session) {
  // A session can run only on a single thread that owns the whole environment, and with several
  // lanes each has its own. False leaves `session` untouched, so the caller can still run it
  // another way.
  if (inner_->lanes.num_lanes() != 1) return false;
  return inner_->lanes.host(0, session);
}
const LaneEnv& WireLaneAdapter::lanes() const { return inner_->lanes; }

EnvFuture<pb::env::StepResponse> WireLaneAdapter::step(pb::env::StepRequest request) {
  using R = pb::env::StepResponse;
  const auto decode_start = Clock::now();
  // A step of a single lane, either named or the only one there is, skips the gathering.
  if (request.env_indices_size() == 1 ||
      (request.env_indices().empty() && inner_->lanes.num_lanes() == 1))
    return step_one(request, decode_start);
  std::vector<std::size_t> lane_list = inner_->lane_list(request.env_indices());
  std::vector<ConformanceWarning> warnings;
  auto actions = decode_actions(inner_->conformance, inner_->lanes.action_space(),
                                request.has_action() ? &request.action() : nullptr,
                                lane_list.size(), warnings);
  if (!actions) return rpc::env::ready_error<R>(std::move(actions.error()));
  const std::uint64_t own_decode = proto::elapsed_ns(decode_start);
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms());
  // Copied because the request is gone by the time the last lane answers.
  std::vector<std::uint32_t> named(request.env_indices().begin(), request.env_indices().end());

  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  const auto user_start = Clock::now();
  auto finish = [inner = inner_, tx = std::move(tx), warnings = std::move(warnings),
                 named = std::move(named), own_decode,
                 user_start](std::vector<LaneReply<spaces::StepResult>>& replies) mutable {
    // Taken when the last lane has answered, so the user phase lasts as long as the slowest lane.
    const std::uint64_t user = proto::elapsed_ns(user_start);
    if (send_lane_failure(tx, replies)) return;
    const auto encode_start = Clock::now();
    StepResult result;
    std::vector<std::optional<spaces::MetaMap>> infos;
    std::vector<bool> done;
    std::vector<proto::EndpointPhases> records;
    infos.reserve(replies.size());
    records.reserve(replies.size());
    for (auto& reply : replies) {
      auto& lane = reply->result;
      // A lane without an observation leaves the list one short, and encode_step_response then
      // refuses the answer by its count.
      if (lane.observation) result.observations.push_back(std::move(*lane.observation));
      result.rewards.push_back(lane.reward);
      result.terminated.push_back(lane.terminated);
      result.truncated.push_back(lane.truncated);
      // Tells batch_infos which lanes finished an episode in this step.
      done.push_back(lane.terminated || lane.truncated);
      infos.push_back(std::move(lane.info));
      records.push_back(reply->phases);
    }
    result.infos = batch_infos(std::move(infos), &done);
    auto response =
        encode_step_response(inner->conformance, inner->lanes.observation_space(),
                             std::move(result), replies.size(), std::move(warnings), named);
    const proto::EndpointPhases merged = fold_phases(records);
    send_encoded(tx, std::move(response), encode_start, own_decode, user, merged.queue_ns, merged);
  };
  std::vector<spaces::SpaceValue>& acts = *actions;
  const LaneEnv& lanes = inner_->lanes;
  // The first list is moved into fan_out, but the posting function still has to look up its lanes.
  // For the named lanes [4, 2], k = 0 sends the first action to lane 4 and k = 1 the second to
  // lane 2.
  const std::vector<std::size_t> list_copy = lane_list;
  // The posting function captures locals by reference, which holds because fan_out calls it only
  // before returning, once for each k; each action is thus moved out once. `finish` runs later and
  // owns all it needs.
  fan_out<spaces::StepResult>(
      std::move(lane_list),
      [&](std::size_t k) { return lanes.post_step(list_copy[k], std::move(acts[k]), timeout_ms); },
      std::move(finish));
  return std::move(rx);
}

// A request for one lane goes to that lane's thread and its answer comes
// straight back, encoded on that thread: no gathering of several lanes.
EnvFuture<pb::env::StepResponse> WireLaneAdapter::step_one(
    const pb::env::StepRequest& request, std::chrono::steady_clock::time_point decode_start) {
  using R = pb::env::StepResponse;
  // Remembered because the answer repeats the index only when the request named one; an unnamed
  // request means lane 0.
  const bool named = !request.env_indices().empty();
  const std::uint32_t lane = named ? request.env_indices(0) : 0;
  std::vector<ConformanceWarning> warnings;
  auto actions = decode_actions(inner_->conformance, inner_->lanes.action_space(),
                                request.has_action() ? &request.action() : nullptr, 1, warnings);
  if (!actions) return rpc::env::ready_error<R>(std::move(actions.error()));
  const std::uint64_t own_decode = proto::elapsed_ns(decode_start);
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms());

  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  const auto user_start = Clock::now();
  // front() is there, as decode_actions has made sure of exactly one action.
  inner_->lanes.post_step(lane, std::move(actions->front()), timeout_ms)
      .on_ready([inner = inner_, tx = std::move(tx), warnings = std::move(warnings), named, lane,
                 own_decode,
                 user_start](exec::RecvResult<LaneReply<spaces::StepResult>> received) mutable {
        const std::uint64_t user = proto::elapsed_ns(user_start);
        auto reply = lane_reply<spaces::StepResult>(lane, std::move(received));
        if (!reply) {
          (void)tx.send(EnvResult<R>(tl::unexpect, env_runtime_error_to_env_error(reply.error())));
          return;
        }
        const auto encode_start = Clock::now();
        // Encoded in the place it is sent from.
        EnvResult<R> result(tl::in_place);
        // The index span points at the callback's own copy of `lane`, so it stays valid after
        // step_one has returned.
        auto encoded = encode_lane_step_response(
            inner->conformance, inner->lanes.observation_space(), std::move(reply->result),
            std::move(warnings),
            named ? std::span<const std::uint32_t>(&lane, 1) : std::span<const std::uint32_t>(),
            result->response);
        // The response may be half written at this point, so a fresh error result is sent in its
        // place.
        if (!encoded) {
          (void)tx.send(EnvResult<R>(tl::unexpect, std::move(encoded.error())));
          return;
        }
        // The encode time is read here, after the encoding above. The wait in the lane's queue
        // comes from the lane's own record.
        result->phases = apply_timing_rule(own_decode, user, proto::elapsed_ns(encode_start),
                                           reply->phases.queue_ns, reply->phases);
        (void)tx.send(std::move(result));
      });
  return std::move(rx);
}

EnvFuture<pb::env::ResetResponse> WireLaneAdapter::reset(pb::env::ResetRequest request) {
  using R = pb::env::ResetResponse;
  const auto decode_start = Clock::now();
  std::vector<std::size_t> lane_list = inner_->lane_list(request.env_indices());
  // Decoded once; every lane reads the same map.
  ResetOptions options;
  if (request.has_options())
    options = std::make_shared<const spaces::MetaMap>(
        rpc::wire::meta_map_from_proto(std::move(*request.mutable_options())));
  // The map has been moved out. The rest of the request is still needed, as the seeds are read
  // from it when the lanes are posted.
  request.clear_options();
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms());
  const std::uint64_t own_decode = proto::elapsed_ns(decode_start);

  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  const auto user_start = Clock::now();
  auto finish = [inner = inner_, tx = std::move(tx), own_decode,
                 user_start](std::vector<LaneReply<spaces::ResetResult>>& replies) mutable {
    const std::uint64_t user = proto::elapsed_ns(user_start);
    if (send_lane_failure(tx, replies)) return;
    const auto encode_start = Clock::now();
    ResetResult result;
    std::vector<std::optional<spaces::MetaMap>> infos;
    std::vector<proto::EndpointPhases> records;
    for (auto& reply : replies) {
      // As in a step, a missing observation shows up as a wrong count when the response is
      // encoded.
      if (reply->result.observation)
        result.observations.push_back(std::move(*reply->result.observation));
      infos.push_back(std::move(reply->result.info));
      records.push_back(reply->phases);
    }
    // A reset finishes no episode: several lanes' infos travel as
    // "final_info" without the "_final_info" mask, as a vector environment
    // reports no finished lane at a reset. One lane's info is its own, keys
    // and all.
    const bool merged_lanes = infos.size() > 1;
    result.infos = batch_infos(std::move(infos), nullptr);
    if (result.infos && merged_lanes) result.infos->erase("_final_info");
    // Read from the replies, since `result` is moved away in the next statement.
    const std::size_t expected = replies.size();
    auto response = encode_reset_response(inner->conformance, inner->lanes.observation_space(),
                                          std::move(result), expected);
    const proto::EndpointPhases merged = fold_phases(records);
    send_encoded(tx, std::move(response), encode_start, own_decode, user, merged.queue_ns, merged);
  };
  const LaneEnv& lanes = inner_->lanes;
  // Kept for the same reason as in step: fan_out takes the other list, while the posting function
  // still reads lane numbers.
  const std::vector<std::size_t> list_copy = lane_list;
  const auto& seeds = request.seeds();
  fan_out<spaces::ResetResult>(
      std::move(lane_list),
      [&](std::size_t k) {
        std::optional<std::int64_t> seed;
        // Seeds go by position in the list, not by lane number: for lanes [5, 2] and the single
        // seed 10, lane 5 gets 10 and lane 2 gets none. Seeds beyond the number of lanes are not
        // used.
        if (k < static_cast<std::size_t>(seeds.size())) seed = seeds.Get(static_cast<int>(k));
        return lanes.post_reset(list_copy[k], seed, options, timeout_ms);
      },
      std::move(finish));
  return std::move(rx);
}

EnvFuture<pb::env::RenderResponse> WireLaneAdapter::render(pb::env::RenderRequest request) {
  using R = pb::env::RenderResponse;
  if (request.env_indices_size() >= 2)
    return rpc::env::ready_error<R>(plain_error(
        EnvErrorCode::Unsupported, "render requests support at most one env_index", true));
  // Without an index, lane 0 is rendered.
  const std::size_t lane = request.env_indices().empty() ? 0 : request.env_indices(0);
  auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
  const auto user_start = Clock::now();
  // The lane is picked by the first argument, so the request itself names index 0 whatever lane
  // was asked for.
  inner_->lanes
      .post_render(lane, RenderRequest{std::uint64_t{0}, clamp_timeout_ms(request.timeout_ms())})
      .on_ready([tx = std::move(tx), lane,
                 user_start](exec::RecvResult<LaneReply<spaces::RenderResult>> got) mutable {
        const std::uint64_t user = proto::elapsed_ns(user_start);
        auto reply = lane_reply<spaces::RenderResult>(lane, std::move(got));
        if (!reply) {
          (void)tx.send(EnvResult<R>(tl::unexpect, env_runtime_error_to_env_error(reply.error())));
          return;
        }
        const auto encode_start = Clock::now();
        R response = rpc::wire::render_result_to_proto(reply->result);
        // Kept in a variable of its own so that the clock stops right after the conversion, before
        // the answer is put together.
        const std::uint64_t own_encode = proto::elapsed_ns(encode_start);
        (void)tx.send(EnvResult<R>(EnvOutput<R>{
            std::move(response),
            apply_timing_rule(0, user, own_encode, reply->phases.queue_ns, reply->phases)}));
      });
  return std::move(rx);
}

namespace {

// Closes lane `lane` and, once it answered, the next one, up to the last:
// a lane whose close fails leaves the later lanes to be closed all the same.
// The answer is the first failure, in lane order.
void close_from(std::shared_ptr<WireLaneAdapter::Inner> inner, std::size_t lane,
                exec::OneShotSender<rpc::env::CloseResult> tx, std::optional<EnvError> failed);

}  // namespace

rpc::env::CloseFuture WireLaneAdapter::close() {
  auto [tx, rx] = exec::OneShot<rpc::env::CloseResult>::make();
  // Starts a chain at lane 0 and returns; each answer starts the next close, so the caller does
  // not wait here.
  close_from(inner_, 0, std::move(tx), std::nullopt);
  return std::move(rx);
}

namespace {

// Each call handles one lane and passes the sender and the first failure along. If lanes 1 and 2
// of three both fail, all three have been asked to close and the answer is the error of lane 1.
void close_from(std::shared_ptr<WireLaneAdapter::Inner> inner, std::size_t lane,
                exec::OneShotSender<rpc::env::CloseResult> tx, std::optional<EnvError> failed) {
  if (lane >= inner->lanes.num_lanes()) {
    // Reached when the last lane has answered, or at once when there are none. A success carries
    // an empty list of episodes.
    if (failed) {
      (void)tx.send(rpc::env::CloseResult(tl::unexpect, std::move(*failed)));
    } else {
      (void)tx.send(rpc::env::CloseResult(std::vector<pb::env::EpisodeMetadata>{}));
    }
    return;
  }
  // `inner` is copied into the callback because this very expression still uses it to reach the
  // lanes; the callback can then move its copy on.
  inner->lanes.post_close(lane, false)
      .on_ready([inner, lane, tx = std::move(tx), failed = std::move(failed)](
                    exec::RecvResult<LaneReply<spaces::CloseResult>> got) mutable {
        auto reply = lane_reply<spaces::CloseResult>(lane, std::move(got));
        // An earlier failure is kept, so a later lane's error cannot replace it.
        if (!reply && !failed) failed = env_runtime_error_to_env_error(reply.error());
        close_from(std::move(inner), lane + 1, std::move(tx), std::move(failed));
      });
}

}  // namespace

}  // namespace tovrel::service
