// Lanes: N single environments served as the lanes of one endpoint. Each
// environment lives on a thread of its own ("tovrel-lane-{i}") from its first
// call to its close, and no other thread ever calls it (environments that
// keep per-thread state, such as an OpenGL context made current once, rely
// on that). Every operation on a lane is a job posted to that thread through
// an unbounded channel and answered on a one-shot. Lanes run in parallel; the
// jobs of one lane run one after the other, in posting order. Between jobs a
// lane's thread spins for a short while before it blocks (exec::SpinPolicy,
// tovrel/exec/spin.hpp), so that a job that follows quickly starts without a
// wake-up.
//
//   auto lanes = LaneEnv::create(std::move(envs));
//   auto reply = lanes->step(2, action, 0);              // waits
//   auto pending = lanes->post_step(2, action, 0);       // or post now ...
//   std::move(pending).on_ready([](auto r) { ... });     // ... continue later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/env/env.hpp"
#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/grpc/env/environment.hpp"

namespace tovrel::service {

/// A lane's answer: the result with the phases of the job (its queue time
/// being the time the job waited in the lane's channel), or the failure.
template <class T>
struct LaneOutput {
  T result;
  proto::EndpointPhases phases;
};
template <class T>
using LaneReply = tl::expected<LaneOutput<T>, EnvRuntimeError>;
template <class T>
using LaneReplySender = exec::OneShotSender<LaneReply<T>>;
/// A posted job's answer on its way. A receiver whose sender was dropped
/// unanswered is mapped by `lane_reply`.
template <class T>
using LaneReplyReceiver = exec::OneShotReceiver<LaneReply<T>>;

namespace lanes {

struct ResetJob {
  std::optional<std::int64_t> seed;
  ResetOptions options;
  std::int64_t timeout_ms = 0;
  LaneReplySender<spaces::ResetResult> reply;
};
struct StepJob {
  spaces::SpaceValue action;
  std::int64_t timeout_ms = 0;
  LaneReplySender<spaces::StepResult> reply;
};
struct RenderJob {
  RenderRequest request;
  LaneReplySender<spaces::RenderResult> reply;
};
struct CloseJob {
  bool flag = false;
  LaneReplySender<spaces::CloseResult> reply;
};
/// A Join session lent the lane's thread (see rpc::env::OwnerThread).
struct HostJob {
  exec::UniqueFunction<void(rpc::env::OwnerThread&)> session;
};
using Job = std::variant<ResetJob, StepJob, RenderJob, CloseJob, HostJob>;

/// One posted job and the monotonic time just before it was posted.
struct Envelope {
  Job job;
  std::chrono::steady_clock::time_point enqueued_at;
};

}  // namespace lanes

/// The waker a session hosted on an owner thread installs: posts from other
/// threads call it; posts from the owner itself do not (it runs them next).
class OwnerWaker {
 public:
  /// Called on the owner thread; empty removes the waker.
  void set(std::function<void()> wake) {
    std::lock_guard g(mutex_);
    wake_ = std::move(wake);
    owner_ = std::this_thread::get_id();
    armed_.store(static_cast<bool>(wake_), std::memory_order_release);
  }
  void notify() const {
    if (!armed_.load(std::memory_order_acquire)) return;
    std::function<void()> wake;
    {
      std::lock_guard g(mutex_);
      if (!wake_ || owner_ == std::this_thread::get_id()) return;
      wake = wake_;
    }
    wake();
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> wake_;
  std::thread::id owner_;
  std::atomic<bool> armed_{false};
};

namespace lanes {
/// What a lane's posters share with its thread besides the channel.
struct LaneSignals {
  OwnerWaker waker;                 ///< a session hosted on the lane's thread
  std::atomic<bool> posted{false};  ///< a job was posted since the thread last looked
};
}  // namespace lanes

/// The sending end of one lane's channel. Dropping every copy closes the
/// channel; the lane's thread then finishes the job in hand and ends,
/// dropping its environment. Nobody waits for it.
class LaneActor {
 public:
  /// Starts the lane's thread "tovrel-lane-{lane}" with the environment.
  /// Fails (Runtime) when no thread can be started; the environment is then
  /// dropped.
  static tl::expected<LaneActor, EnvRuntimeError> spawn(std::size_t lane, std::shared_ptr<Env> env);

  /// Posts a job; fails with "lane {} is no longer running" once the lane's
  /// thread has ended (the job, and with it its reply sender, is dropped).
  tl::expected<void, EnvRuntimeError> send(lanes::Job job, std::size_t lane) const;

 private:
  LaneActor(exec::Sender<lanes::Envelope> tx, std::shared_ptr<lanes::LaneSignals> signals)
      : tx_(std::move(tx)), signals_(std::move(signals)) {}
  mutable exec::Sender<lanes::Envelope> tx_;  // sends are thread-safe
  std::shared_ptr<lanes::LaneSignals> signals_;
};

/// Maps a lane's reply: a sender dropped unanswered (the thread died while
/// running the job, or ended before taking it) becomes "lane {} stopped
/// before answering (its thread panicked?)".
template <class T>
LaneReply<T> lane_reply(std::size_t lane, exec::RecvResult<LaneReply<T>> received);
/// Waits for a reply and maps it with `lane_reply`.
template <class T>
LaneReply<T> await_reply(std::size_t lane, LaneReplyReceiver<T> receiver) {
  return lane_reply<T>(lane, receiver.recv());
}

class LaneEnv {
 public:
  /// Takes the environments in lane order. Every lane's contract must equal
  /// lane 0's; no thread is started unless they all do. An empty list fails
  /// with "LaneEnv needs at least one lane".
  static tl::expected<LaneEnv, EnvRuntimeError> create(std::vector<std::unique_ptr<Env>> envs);

  const spaces::EnvContract& contract() const noexcept { return contract_; }
  const spaces::SpaceSpec& observation_space() const noexcept { return observation_space_; }
  const spaces::SpaceSpec& action_space() const noexcept { return action_space_; }
  std::size_t num_lanes() const noexcept { return actors_.size(); }

  /// Posts a job and returns its pending answer at once (never blocks). A job
  /// that cannot be posted (lane out of range, thread ended) gives a receiver
  /// that already holds the failure.
  LaneReplyReceiver<spaces::StepResult> post_step(std::size_t lane, spaces::SpaceValue action,
                                                  std::int64_t timeout_ms) const;
  LaneReplyReceiver<spaces::ResetResult> post_reset(std::size_t lane,
                                                    std::optional<std::int64_t> seed,
                                                    ResetOptions options,
                                                    std::int64_t timeout_ms) const;
  LaneReplyReceiver<spaces::RenderResult> post_render(std::size_t lane,
                                                      RenderRequest request) const;
  LaneReplyReceiver<spaces::CloseResult> post_close(std::size_t lane, bool flag) const;

  /// Post and wait.
  LaneReply<spaces::StepResult> step(std::size_t lane, spaces::SpaceValue action,
                                     std::int64_t timeout_ms) const {
    return await_reply(lane, post_step(lane, std::move(action), timeout_ms));
  }
  LaneReply<spaces::ResetResult> reset(std::size_t lane, std::optional<std::int64_t> seed,
                                       ResetOptions options, std::int64_t timeout_ms) const {
    return await_reply(lane, post_reset(lane, seed, std::move(options), timeout_ms));
  }
  LaneReply<spaces::RenderResult> render(std::size_t lane, RenderRequest request) const {
    return await_reply(lane, post_render(lane, request));
  }

  /// Lends the thread of `lane` to a session (see
  /// rpc::env::Environment::host_session); false when that lane has ended.
  bool host(std::size_t lane, exec::UniqueFunction<void(rpc::env::OwnerThread&)>& session) const;

  /// Closes lane 0, 1, ... in turn, each answer awaited before the next lane
  /// is asked; the first failure ends the close (later lanes get no job).
  tl::expected<void, EnvRuntimeError> close(bool flag) const;

 private:
  LaneEnv() = default;
  template <class T, class MakeJob>
  LaneReplyReceiver<T> post(std::size_t lane, MakeJob&& make) const;

  spaces::EnvContract contract_;
  spaces::SpaceSpec observation_space_;
  spaces::SpaceSpec action_space_;
  std::vector<LaneActor> actors_;
};

/// Merges per-lane infos. One lane: its info unchanged. No lane with an info:
/// none. Otherwise {"final_info": [info or {} per lane], "_final_info":
/// [mask[i], or true without a mask]}.
std::optional<spaces::MetaMap> batch_infos(std::vector<std::optional<spaces::MetaMap>> infos,
                                           const std::vector<bool>* mask);

/// Merges per-lane timings: sums of decode, user and encode (saturating),
/// the largest queue time, and the lane skew (largest minus smallest user
/// time) when the largest user time is not zero. One record is returned
/// unchanged; none gives all zero.
proto::EndpointPhases fold_phases(std::span<const proto::EndpointPhases> records);

// ---------------------------------------------------------------------------

template <class T>
LaneReply<T> lane_reply(std::size_t lane, exec::RecvResult<LaneReply<T>> received) {
  if (received) return std::move(*received);
  return tl::unexpected(EnvRuntimeError::runtime(
      "lane " + std::to_string(lane) + " stopped before answering (its thread panicked?)"));
}

}  // namespace tovrel::service
