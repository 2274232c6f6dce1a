#pragma once
// The interface through which the environment server reaches a served
// environment.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/exec/function.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/phases.hpp"
#include "tovrel/spaces/contract.hpp"

namespace tovrel::rpc::env {

// A successful operation: the wire answer and where its time went.
template <class R>
struct EnvOutput {
  R response;
  proto::EndpointPhases phases;
};

template <class R>
using EnvResult = tl::expected<EnvOutput<R>, EnvError>;

// The pending result of an operation. The implementation completes it from
// whatever thread did the work; dropping the sender without sending counts as
// an internal failure of the operation.
template <class R>
using EnvFuture = exec::OneShotReceiver<EnvResult<R>>;

using CloseResult = tl::expected<std::vector<pb::env::EpisodeMetadata>, EnvError>;
using CloseFuture = exec::OneShotReceiver<CloseResult>;

// The thread that calls an environment for its whole life (a lane's thread,
// the vector environment's thread), lent to a Join session: the session's
// driver runs there as one job and runs the jobs posted to that thread
// itself, between reading and writing its stream. So an operation on the
// owner's environment runs inline, on the thread that reads its request and
// writes its answer.
class OwnerThread {
 public:
  virtual ~OwnerThread() = default;
  // Runs the jobs posted to this thread so far, here (the caller is the
  // owner). False once the environment has failed for good (its thread would
  // have ended): the session should end.
  virtual bool run_posted() = 0;
  // `wake` is called, from the posting thread, after each job that another
  // thread posts to the owner while the session holds it; empty: none.
  virtual void set_waker(std::function<void()> wake) = 0;
};

// A served environment. step, reset and render are handed their request by
// value and must return promptly: the work runs on the implementation's own
// threads (lane threads, the vector environment's thread), never on a gRPC
// thread. When the caller is the owner thread hosting the session (see
// host_session), the work is posted to it and the caller runs it with
// run_posted(). They may run concurrently (resets and steps that name lanes
// run as parallel tasks when steps_lanes() is true), so an implementation
// guards its own state. The server never calls close(): the host does, after
// serving has ended.
class Environment {
 public:
  virtual ~Environment() = default;

  virtual EnvFuture<pb::env::StepResponse> step(pb::env::StepRequest request) = 0;
  virtual EnvFuture<pb::env::ResetResponse> reset(pb::env::ResetRequest request) = 0;
  virtual EnvFuture<pb::env::RenderResponse> render(pb::env::RenderRequest request) = 0;
  // Closes the environment; yields the final episodes it reports.
  virtual CloseFuture close() = 0;

  // Announced in the handshake; its autoreset mode steers episode tracking.
  virtual const spaces::EnvContract& contract() const = 0;
  // The number of lanes served: it bounds lane indices and is announced as
  // num_envs.
  virtual std::uint64_t lane_count() const = 0;
  // Whether steps may name lanes (StepRequest.env_indices); resets and steps
  // that name lanes then run as concurrent tasks.
  virtual bool steps_lanes() const = 0;
  // Whether a whole reset given one seed seeds every lane, lane k with the
  // seed plus k (a Gymnasium vector environment's rule), rather than lane 0
  // alone. The episode records note the seed each lane got.
  virtual bool spreads_one_seed() const { return false; }

  // Runs `session` as one job on the thread that owns the environment (a
  // one-lane or vector environment's). False when there is no such thread to
  // lend, or when lending it would hold up other work (the lanes of an
  // endpoint of several: its driver would read nothing while its own lane
  // runs); the server then drives the session on a thread of its own and
  // `session` is dropped unrun.
  virtual bool host_session(exec::UniqueFunction<void(OwnerThread&)>& session) { return false; }
};

// An already completed future, for implementations that answer at once.
template <class T>
exec::OneShotReceiver<T> ready_future(T value) {
  auto [tx, rx] = exec::OneShot<T>::make();
  (void)tx.send(std::move(value));
  return std::move(rx);
}

template <class R>
EnvFuture<R> ready_output(R response, proto::EndpointPhases phases = {}) {
  return ready_future(EnvResult<R>(EnvOutput<R>{std::move(response), phases}));
}

template <class R>
EnvFuture<R> ready_error(EnvError error) {
  return ready_future(EnvResult<R>(tl::unexpect, std::move(error)));
}

}  // namespace tovrel::rpc::env
