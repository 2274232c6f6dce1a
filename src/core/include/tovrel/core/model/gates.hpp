#pragma once
/// Route ordering on one model Join stream: requests of one route run one
/// after the other in arrival order, requests of different routes run side by
/// side. Each admitted request gets a RequestGate: the signals it waits for
/// (the latest earlier request of each of its routes) and the signals it gives
/// once handled. Waiting continues by callback; no thread is parked.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrel/exec/function.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::service::model {

using GateSignal = exec::OneShotSender<std::monostate>;
using GateWait = exec::OneShotReceiver<std::monostate>;

/// What one request must wait for and what it signals when handled. A wait
/// whose sender was dropped without a signal counts as opened.
class RequestGate {
 public:
  std::vector<GateWait> waits;
  std::vector<GateSignal> opens;

  /// Calls `then` once every wait has opened: at once on this thread when all
  /// already are, else on the thread that opens the last one. `then` must be
  /// short (spawn longer work).
  void wait_then(exec::UniqueFunction<void()> then) &&;
  /// True when every wait has opened already.
  bool is_open() const;
  /// Blocks until every wait has opened.
  void wait() &&;
  /// Signals every sender of `opens` (the routes' next requests may start).
  void open();
};

/// The latest admitted request of each route with a request still pending.
/// Entries of routes whose latest request was handled are dropped whenever
/// the map has doubled since the last sweep (so it holds at most about twice
/// the pending routes): a sweep at every gate made each gate cost the whole
/// map, and a client whose grouped predicts keep many thousand routes pending
/// stalled the thread that admits requests for each later request.
class RouteTails {
 public:
  /// With a key: waits for the route's latest request and becomes it.
  /// Without: waits for nothing and holds up nothing.
  RequestGate next_keyed_gate(std::optional<std::string_view> key);
  /// Waits for the latest request of each key and becomes it for all of them.
  RequestGate next_multi_keyed_gate(const std::vector<std::string>& keys);
  /// Waits for the latest request of every route; the map is left empty.
  RequestGate close_all_gate();

  /// Entries held, handled ones not yet swept included.
  std::size_t size() const { return tails_.size(); }
  /// How many entries the sweeps have looked at so far.
  std::size_t swept() const { return swept_; }

  /// Below this size the map is not swept.
  static constexpr std::size_t kMinSweep = 64;

 private:
  void prune();
  std::map<std::string, GateWait, std::less<>> tails_;
  std::size_t sweep_at_ = kMinSweep;
  std::size_t swept_ = 0;
};

/// The route key of a request: the context's env_id for resolve, predict,
/// release and reset when present and not empty; none otherwise. It views the
/// request's own text.
std::optional<std::string_view> join_request_route_key(const pb::model::JoinRequest& request);
/// The distinct non-empty env_ids of a grouped predict, in order of first appearance.
std::vector<std::string> grouped_predict_route_keys(
    const pb::model::GroupedPredictRequest& request);

}  // namespace tovrel::service::model
