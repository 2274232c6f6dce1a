/*
 * Keeps requests of the same route in order while letting different routes overlap. RouteTails
 * stores, per key, the signal of the latest request; a new request takes that signal into its
 * gate's waits and leaves its own in its place. The holder of a gate waits on it, does its work,
 * then calls open to let the successor through.
 */
#include "tovrel/core/model/gates.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>

namespace tovrel::service::model {

// Runs the callback at once, on this thread, if there is nothing to wait for; otherwise the last
// signal to arrive runs it.
void RequestGate::wait_then(exec::UniqueFunction<void()> then) && {
  if (waits.empty()) {
    then();
    return;
  }
  struct Join {
    std::atomic<std::size_t> left;
    exec::UniqueFunction<void()> then;
  };
  auto join = std::make_shared<Join>();
  // The full count is stored before any callback is registered, so an early signal cannot bring it
  // to zero too soon.
  join->left.store(waits.size());
  join->then = std::move(then);
  auto pending = std::move(waits);
  waits.clear();
  for (auto& w : pending) {
    // The result is ignored: an error counts down just as a signal does.
    std::move(w).on_ready([join](exec::RecvResult<std::monostate>) {
      if (join->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto f = std::move(join->then);
        f();
      }
    });
  }
}

bool RequestGate::is_open() const {
  for (const auto& w : waits)
    if (!w.is_ready()) return false;
  return true;
}

void RequestGate::wait() && {
  for (auto& w : waits) (void)w.recv();
  waits.clear();
}

void RequestGate::open() {
  // A failed send is ignored, since a request without a successor may have no receiver left.
  for (auto& s : opens) (void)s.send(std::monostate{});
  opens.clear();
}

// Drops entries whose request has finished. The threshold then doubles with the survivors, so
// sweeps stay rare: 60 left means the next one at 120, or at kMinSweep if that is larger.
void RouteTails::prune() {
  if (tails_.size() < sweep_at_) return;
  swept_ += tails_.size();
  for (auto it = tails_.begin(); it != tails_.end();) {
    if (it->second.is_ready()) {
      it = tails_.erase(it);
    } else {
      ++it;
    }
  }
  sweep_at_ = std::max(kMinSweep, 2 * tails_.size());
}

RequestGate RouteTails::next_keyed_gate(std::optional<std::string_view> key) {
  RequestGate gate;
  auto [tx, rx] = exec::OneShot<std::monostate>::make();
  gate.opens.push_back(std::move(tx));
  if (key) {
    // A route's entry stays where it is and takes the new request's signal.
    if (auto it = tails_.find(*key); it != tails_.end()) {
      gate.waits.push_back(std::exchange(it->second, std::move(rx)));
    } else {
      tails_.emplace(std::string(*key), std::move(rx));
    }
  }
  prune();
  return gate;
}

// Keys must be distinct: a repeated key would find the signal just stored for this same gate and
// wait on itself.
RequestGate RouteTails::next_multi_keyed_gate(const std::vector<std::string>& keys) {
  RequestGate gate;
  for (const auto& key : keys) {
    if (auto it = tails_.find(key); it != tails_.end()) {
      gate.waits.push_back(std::move(it->second));
      tails_.erase(it);
    }
    auto [tx, rx] = exec::OneShot<std::monostate>::make();
    tails_.emplace(key, std::move(rx));
    gate.opens.push_back(std::move(tx));
  }
  prune();
  return gate;
}

// Waits for every stored request but leaves no signal, so later requests do not queue behind it.
RequestGate RouteTails::close_all_gate() {
  RequestGate gate;
  for (auto& [key, rx] : tails_) gate.waits.push_back(std::move(rx));
  tails_.clear();
  return gate;
}

// The view points into the request, which must outlive it.
std::optional<std::string_view> join_request_route_key(const pb::model::JoinRequest& request) {
  const pb::model::AdapterContext* context = nullptr;
  switch (request.kind_case()) {
    case pb::model::JoinRequest::kResolveAdapter:
      if (request.resolve_adapter().has_context()) context = &request.resolve_adapter().context();
      break;
    case pb::model::JoinRequest::kPredict:
      if (request.predict().has_context()) context = &request.predict().context();
      break;
    case pb::model::JoinRequest::kReleaseAdapter:
      if (request.release_adapter().has_context()) context = &request.release_adapter().context();
      break;
    case pb::model::JoinRequest::kResetAdapter:
      if (request.reset_adapter().has_context()) context = &request.reset_adapter().context();
      break;
    default:
      break;
  }
  if (context == nullptr || context->env_id().empty()) return std::nullopt;
  return context->env_id();
}

std::vector<std::string> grouped_predict_route_keys(
    const pb::model::GroupedPredictRequest& request) {
  std::vector<std::string> keys;
  // The views refer to strings in the request, so growth of keys cannot invalidate them.
  std::unordered_set<std::string_view> seen;
  for (const auto& group : request.groups()) {
    if (!group.has_context() || group.context().env_id().empty()) continue;
    if (seen.insert(group.context().env_id()).second) keys.push_back(group.context().env_id());
  }
  return keys;
}

}  // namespace tovrel::service::model
