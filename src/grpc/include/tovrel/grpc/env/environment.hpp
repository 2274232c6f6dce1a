#pragma once
// The interface through which the environment server reaches a served
// environment.
#include <cstdint>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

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

// A served environment. step, reset and render are handed their request by
// value and must return promptly: the work runs on the implementation's own
// threads (lane threads, a blocking pool), never on the caller's, which is a
// gRPC thread. They may run concurrently (resets and steps that name lanes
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
