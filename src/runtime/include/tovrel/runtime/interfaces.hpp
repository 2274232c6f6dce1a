#pragma once
// The two ends of a session (environment and model), the futures they answer with, and the
// scheduler that picks which waiting lane groups get a prediction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/exec/oneshot.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/phases.hpp"
#include "tovrel/runtime/error.hpp"

namespace tovrel::runtime {

/// The pending result of an asynchronous operation. An implementation may answer at once
/// (`ready`), later from any thread (`make_promise`), or run blocking work on a pool
/// (`exec::RuntimeHandle::submit_blocking` returns exactly such a future). Dropping the promise
/// without a value reports the operation as ended without a result.
template <class T>
using Future = exec::OneShotReceiver<T>;
template <class T>
using Promise = exec::OneShotSender<T>;

template <class T>
std::pair<Promise<T>, Future<T>> make_promise() {
  return exec::OneShot<T>::make();
}

/// A future that already holds `value`.
template <class T>
Future<T> ready(T value) {
  auto [tx, rx] = exec::OneShot<T>::make();
  (void)tx.send(std::move(value));
  return std::move(rx);
}

/// Success or the failure of an environment close (`EnvRpc`, operation "env.close") or of a
/// model route release (`ModelRpc`). The runtime only logs it, by its message.
using CloseResult = tl::expected<void, RuntimeError>;

/// An environment's answer to a step, with the endpoint timing that came with it.
struct RuntimeEnvStep {
  pb::env::StepResponse response;
  std::optional<std::uint64_t> endpoint_total_ns;
  proto::EndpointPhases phases;
};

/// An environment's answer to a reset, with the endpoint timing that came with it.
struct RuntimeEnvReset {
  pb::env::ResetResponse response;
  std::optional<std::uint64_t> endpoint_total_ns;
  proto::EndpointPhases phases;
};

/// A lane's episode as a predict names it (an empty id: the lane holds none).
struct PredictEpisode {
  std::string episode_id;
  std::optional<std::int64_t> seed;
};

/// One predict as the session holds it until it is sent. The route's session and environment
/// ids, the same for every predict of the route, are not repeated in it. A served model gets it
/// as the `PredictRequest` that `to_predict_request` makes; a model in this process takes it as
/// it is.
struct PredictInput {
  std::string request_id;
  std::vector<PredictEpisode> episodes;  // one per lane
  std::optional<pb::spaces::SpaceValue> observation;
  std::vector<pb::model::ObservationHistoryFrame> history;
  std::optional<std::int64_t> step;
};

/// The ids of the route every predict request carries in its context.
struct PredictRoute {
  std::string_view session_id;
  std::string_view env_id;
};

/// Writes `episode` into a request's (or a history frame's) `info`.
void set_episode_info(pb::model::EpisodeInfo& info, const PredictEpisode& episode);
/// The wire request of `input` on `route`.
pb::model::PredictRequest to_predict_request(PredictInput input, PredictRoute route);
/// What `to_predict_request(input, route).ByteSizeLong()` gives, without making the message.
std::uint64_t predict_request_bytes(const PredictInput& input, PredictRoute route);
/// What `response.ByteSizeLong()` gives once its context holds the route's ids and a request id
/// of `request_id_bytes` bytes (`response` carries no context of its own).
std::uint64_t predict_response_bytes(const pb::model::PredictResponse& response, PredictRoute route,
                                     std::size_t request_id_bytes);

/// One answered predict: the response (the echoed adapter context, when any, and the action
/// chunk, one value per step) and the endpoint's measurements.
struct RuntimeModelPrediction {
  pb::model::PredictResponse response;
  std::optional<std::uint64_t> endpoint_total_ns;
  proto::EndpointPhases phases;
  std::optional<std::uint64_t> group_size;
};

/// The environment side of a session. The driver gives every lane group a copy of the shared
/// handle, and groups call it concurrently: implementations must accept calls from several
/// threads at once. A call's future may be abandoned (a time-out, the route end): the
/// implementation must then still finish safely on its own.
class RuntimeEnv {
 public:
  virtual ~RuntimeEnv() = default;
  virtual Future<RuntimeResult<RuntimeEnvStep>> step(pb::env::StepRequest request) = 0;
  virtual Future<RuntimeResult<RuntimeEnvReset>> reset(pb::env::ResetRequest request) = 0;
  /// Closes the environment; `timeout` bounds the close.
  virtual Future<CloseResult> close(std::chrono::nanoseconds timeout) = 0;
};

/// The model endpoint of a session. The driver lends it to one prediction batch at a time.
class RuntimeModel {
 public:
  using PredictResults = std::vector<RuntimeResult<RuntimeModelPrediction>>;

  virtual ~RuntimeModel() = default;
  /// One entry per request, in request order; the call itself has no failure of its own.
  virtual Future<PredictResults> predict_group(std::vector<pb::model::PredictRequest> requests) = 0;
  /// The same for the session's inputs on `route` (whose ids it may read during the call only).
  /// By default each input is made its wire request and handed to predict_group; a model in this
  /// process (`in_process`) takes them as they are.
  virtual Future<PredictResults> predict_inputs(std::vector<PredictInput> inputs,
                                                PredictRoute route);
  /// Whether predict_inputs answers in this process without the wire's messages: its answers
  /// carry no context (nothing could mix up their route identity), only their actions.
  virtual bool in_process() const { return false; }
  /// Drops the model's per-episode state of the given episodes.
  virtual Future<RuntimeResult<void>> reset_adapter(pb::model::ResetAdapterRequest request) = 0;
  /// Releases the route; `timeout` bounds the release. Default: succeeds at once.
  virtual Future<CloseResult> release_adapter(pb::model::ReleaseAdapterRequest request,
                                              std::chrono::nanoseconds timeout) {
    return ready<CloseResult>(CloseResult{});
  }
  /// Whether the model negotiated observation history for this route.
  virtual bool history_negotiated() const { return false; }
};

/// Chooses which waiting lane groups get a prediction now.
class PredictScheduler {
 public:
  virtual ~PredictScheduler() = default;
  /// `waiting`: indices of the waiting groups, ascending; `busy`: groups with an environment
  /// operation in flight. Returns the groups to predict now, in sending order.
  virtual std::vector<std::size_t> plan(const std::vector<std::size_t>& waiting,
                                        std::size_t busy) = 0;
};

/// Predicts every waiting group at once.
class EagerScheduler final : public PredictScheduler {
 public:
  std::vector<std::size_t> plan(const std::vector<std::size_t>& waiting, std::size_t) override {
    return waiting;
  }
};

}  // namespace tovrel::runtime
