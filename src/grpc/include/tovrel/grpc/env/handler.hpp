#pragma once
// Handling of one Join request by the environment server: lane-set checks,
// the environment operation under the request's deadline, episode
// bookkeeping, timing fields and in-band error records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "tovrel/exec/function.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/env/environment.hpp"
#include "tovrel/grpc/env/episode.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::env {

inline constexpr std::string_view kServerLogTarget = "tovrel_grpc::env::server";

// The tracker of one served environment, shared by all its sessions and
// requests. The lock is held only for bookkeeping, never across an
// environment operation, a deadline wait or the sending of an answer.
struct TrackerCell {
  std::mutex mutex;
  EpisodeTracker tracker;
};
using SharedTracker = std::shared_ptr<TrackerCell>;

// What every request of a served environment is handled with.
struct RequestContext {
  std::shared_ptr<Environment> env;
  SharedTracker tracker;
  bool steps_lanes = false;    // the environment's steps_lanes()
  exec::RuntimeHandle timers;  // arms the request deadlines
};

// The wire form of an EnvError: no interrupted episodes, an absent debug
// text as the empty text.
pb::env::EnvError env_error_to_proto(const EnvError& error);

// Nothing when not partial; otherwise the first refusal, in this order:
// seeds length, episode ids length, then index by index out of range and
// duplicate ("partial reset: ..." texts).
std::optional<std::string> validate_partial_reset(bool partial,
                                                  std::span<const std::uint32_t> env_indices,
                                                  std::span<const std::int64_t> seeds,
                                                  std::size_t episode_ids_len,
                                                  std::uint64_t num_envs);

// Checks a step answer against its lanes (in response order) and, under
// NEXT_STEP autoreset, against the tracker. Refusals are Internal, not
// recoverable.
tl::expected<void, EnvError> validate_step_lanes(const pb::env::StepResponse& response,
                                                 std::span<const std::uint32_t> lanes,
                                                 bool next_step, const EpisodeTracker& tracker);

// Counts, completes and (under NEXT_STEP) restarts the episodes of a step
// and replaces the response's completed_episodes with the interrupted
// episodes followed by those completed now.
void apply_step_to_tracker(pb::env::StepResponse& response, std::span<const std::uint32_t> lanes,
                           bool next_step,
                           const google::protobuf::RepeatedPtrField<std::string>& episode_ids,
                           EpisodeTracker& tracker);

// The sum of the leaf byte lengths; 0 for none.
std::size_t space_value_len(const pb::spaces::SpaceValue* value);
// Observation leaves plus encoded infos (reset, step), frame length (render),
// message plus debug text (error), else 0.
std::size_t join_response_payload_bytes(const pb::env::JoinResponse& response);

// A reward as plain decimal text with the fewest digits that read back as
// the same value (never in exponent form); "NaN", "inf", "-inf".
std::string format_reward(double reward);

// The monotonic deadline of a request: none for 0 and for a time-out too
// large for the clock.
exec::Deadline request_deadline(std::uint64_t timeout_ms);

namespace detail {

struct DeadlineState {
  enum class Phase : unsigned char { Pending, TimedOut, Done };
  std::mutex mutex;
  Phase phase = Phase::Pending;
  exec::TimerHandle timer;
};

void log_deadline_exceeded(std::string_view operation, std::uint64_t timeout_ms);
void log_late_outcome(std::string_view operation, const EnvError* error);
EnvError deadline_error(std::string_view operation, std::uint64_t timeout_ms);
EnvError lost_operation_error(std::string_view operation);

// Hands the outcome on; an exception from `done` stops here (the thread
// completing the operation belongs to the environment).
template <class R, class Done>
void deliver(Done& done, EnvResult<R>&& result) noexcept {
  try {
    done(std::move(result));
  } catch (...) {
  }
}

// Hands on the outcome received, in place; a dropped operation as an
// Internal error.
template <class R, class Done>
void deliver_received(Done& done, exec::RecvResult<EnvResult<R>>& received,
                      std::string_view operation) noexcept {
  if (received) {
    deliver<R>(done, std::move(*received));
    return;
  }
  try {
    deliver<R>(done, EnvResult<R>(tl::unexpect, lost_operation_error(operation)));
  } catch (...) {
  }
}

}  // namespace detail

// Runs one environment operation under a request's deadline and hands its
// outcome to `done` (on the thread that completed the operation, or the
// caller's when it is already complete). With timeout_ms 0 there is no
// deadline. When the deadline passes first, a warning is logged and the same
// operation is still awaited to its end; its late outcome is logged and
// dropped, and only then `done` receives the recoverable Timeout error
// "{operation} timed out after {timeout_ms}ms". The operation is never
// cancelled. An operation whose sender is dropped unanswered yields an
// Internal error.
// `operation` names the operation for as long as the program runs (a
// literal): without a deadline it is kept as it is, so that a small `done`
// (a callable taking EnvResult<R>&&) waits for the outcome without an
// allocation of its own.
template <class R, class Done>
void run_env_op_with_deadline(std::string_view operation, std::uint64_t timeout_ms,
                              EnvFuture<R> future, const exec::RuntimeHandle& timers, Done done,
                              exec::UniqueFunction<void(EnvOutput<R>&)> performed_late = {}) {
  static_assert(std::is_invocable_v<Done&, EnvResult<R>&&>);
  const exec::Deadline when = timeout_ms == 0 ? exec::kNoDeadline : request_deadline(timeout_ms);
  if (when == exec::kNoDeadline) {
    std::move(future).on_ready(
        [operation, done = std::move(done)](exec::RecvResult<EnvResult<R>>&& received) mutable {
          detail::deliver_received<R>(done, received, operation);
        });
    return;
  }
  auto state = std::make_shared<detail::DeadlineState>();
  {
    std::lock_guard g(state->mutex);
    state->timer = timers.call_at(when, [state, op = std::string(operation), timeout_ms] {
      std::lock_guard g(state->mutex);
      if (state->phase != detail::DeadlineState::Phase::Pending) return;
      state->phase = detail::DeadlineState::Phase::TimedOut;
      detail::log_deadline_exceeded(op, timeout_ms);
    });
  }
  std::move(future).on_ready([state, op = std::string(operation), timeout_ms,
                              done = std::move(done), performed_late = std::move(performed_late)](
                                 exec::RecvResult<EnvResult<R>>&& received) mutable {
    bool late = false;
    exec::TimerHandle timer;
    {
      std::lock_guard g(state->mutex);
      late = state->phase == detail::DeadlineState::Phase::TimedOut;
      state->phase = detail::DeadlineState::Phase::Done;
      timer = std::move(state->timer);
    }
    timer.cancel();
    if (late) {
      EnvResult<R> result = received ? std::move(*received)
                                     : EnvResult<R>(tl::unexpect, detail::lost_operation_error(op));
      detail::log_late_outcome(op, result ? nullptr : &result.error());
      // What the environment did still counts (episode tracking).
      if (result && performed_late) performed_late(*result);
      detail::deliver<R>(done, EnvResult<R>(tl::unexpect, detail::deadline_error(op, timeout_ms)));
      return;
    }
    detail::deliver_received<R>(done, received, op);
  });
}

// Turns one request into exactly one answer, handed to `answer` (on the
// thread that completed the environment operation, or the caller's). Never
// fails: every failure is an in-band error record.
// The request is taken from (its parts are moved out), not kept.
void handle_env_request(const RequestContext& context, pb::env::JoinRequest&& request,
                        exec::UniqueFunction<void(pb::env::JoinResponse&&)> answer);

// The same, waiting for the answer on the calling thread.
pb::env::JoinResponse handle_env_request_blocking(const RequestContext& context,
                                                  pb::env::JoinRequest request);

// Answer kind names of the log ("reset_ok", ..., "error", "empty"); the
// request kinds are request_kind() in stream.hpp.
std::string_view response_kind_name(const pb::env::JoinResponse& response);

}  // namespace tovrel::rpc::env
