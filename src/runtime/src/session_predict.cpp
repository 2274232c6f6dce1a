/*
 * Sends waiting groups' inputs to the model as one batch and spreads the answers back over the
 * groups. dispatch_predict moves the model handle into the batch, so a second batch cannot start
 * until on_predict_outcome puts the handle back. The answer itself crosses through the inbox under
 * its lock, tagged with the batch id. A group goes from Waiting to InFlight here, and from there
 * to filled actions, a stored chunk, a fresh wait or idle.
 */
#include "session.hpp"

namespace tovrel::runtime::detail {

// ---------------------------------------------------------------------------------------------
// Predictions

void Session::dispatch_predict(bool force) {
  if (batch_ || !d_.model) return;
  // Only a group an answer touched can have begun to wait (see touch); one that waits stays
  // listed until a batch takes it. The waiting go to the scheduler in group order.
  std::vector<std::size_t>& due = predict_due_;
  // Pruning also clears predict_listed, so list and flag stay in step and a dropped group can be
  // listed again later.
  std::erase_if(due, [this](std::size_t i) {
    Group& g = groups_[i];
    if (g.predict.kind == PredictState::Kind::Waiting) return false;
    g.predict_listed = false;
    return true;
  });
  if (due.empty()) return;
  std::sort(due.begin(), due.end());
  std::vector<std::size_t>& waiting = predict_waiting_;
  waiting.assign(due.begin(), due.end());
  std::vector<std::size_t>& planned = predict_planned_;
  planned.clear();
  // The plan is filtered before use: with four groups, a plan of 2, 2, 9 leaves just 2, since the
  // planned flag stops the repeat and the range test stops the 9. The order the scheduler chose is
  // kept.
  for (std::size_t i : d_.scheduler->plan(waiting, busy_)) {
    if (i < groups_.size() && !groups_[i].planned &&
        groups_[i].predict.kind == PredictState::Kind::Waiting) {
      groups_[i].planned = true;
      planned.push_back(i);
    }
  }
  // The flags serve this one pass; one left set would shut its group out of later plans.
  for (std::size_t i : planned) groups_[i].planned = false;
  if (planned.empty()) {
    // With force, an empty plan sends every waiting group instead of holding them back.
    if (!force) return;
    planned = waiting;
  }
  // A model in this process takes the inputs as they are and answers without a route identity;
  // a served one gets them as wire requests, whose answers must echo it.
  const bool in_process = d_.model->in_process();
  const PredictRoute route{route_.session_id, route_.env_id};
  std::vector<PredictInput> inputs;
  inputs.reserve(planned.size());
  std::vector<BatchEntry> entries;
  entries.reserve(planned.size());
  std::uint64_t max_step = 0;
  for (std::size_t gi : planned) {
    Group& g = groups_[gi];
    // The request is moved out before idle() resets the predict state, and the kind is set last so
    // that the group ends as InFlight.
    PredictInput input = std::move(*g.predict.request);
    g.predict.idle();
    g.predict.kind = PredictState::Kind::InFlight;
    BatchEntry e;
    e.group = gi;
    if (!in_process) e.request_id = input.request_id;
    // The id's length is kept for both kinds of model, because on_predict_outcome needs it to size
    // an in-process answer.
    e.request_id_bytes = input.request_id.size();
    e.request_bytes = predict_request_bytes(input, route);
    max_step = std::max(max_step, group_runtime_step(g));
    entries.push_back(std::move(e));
    inputs.push_back(std::move(input));
  }
  const std::uint64_t id = ++next_batch_;
  const auto start = Clock::now();
  Batch b{id,
          std::move(entries),
          max_step,
          start,
          deadline_from(start, d_.spec.predict_timeout),
          std::move(d_.model),
          in_process};
  d_.model.reset();
  auto inbox = inbox_;
  // Captures the inbox and the id rather than the session, so a late callback touches nothing but
  // the inbox.
  auto deliver = [inbox, id](exec::RecvResult<RuntimeModel::PredictResults> r) {
    std::unique_lock lk(inbox->m);
    // A late answer of an abandoned batch never hides a later batch's.
    if (inbox->predict && inbox->predict->first > id) return;
    inbox->predict.emplace(id, std::move(r));
    inbox->predict_at = Clock::now();
    inbox->posted.fetch_add(1, std::memory_order_release);
    const bool wake = inbox->waiting;
    // Unlocking first lets the woken thread take the mutex without blocking on this one.
    lk.unlock();
    if (wake) inbox->cv.notify_one();
  };
  // Copied before b is moved away, because the call below still needs the model.
  std::shared_ptr<RuntimeModel> model = b.model;
  batch_ = std::move(b);
  try {
    model->predict_inputs(std::move(inputs), route).on_ready(std::move(deliver));
  } catch (...) {
    deliver(tl::unexpected(exec::RecvError::Closed));
  }
}

RuntimeResult<void> Session::on_predict_outcome(PredictOutcome outcome) {
  // The handle goes back before any error return, or dispatch_predict would find no model
  // afterwards.
  d_.model = std::move(outcome.model);
  if (!outcome.result) return tl::unexpected(std::move(outcome.result.error()));
  auto& results = *outcome.result;
  // Answers are matched to entries by position alone, so a differing count makes every pairing
  // doubtful.
  if (results.size() != outcome.entries.size()) {
    return tl::unexpected(RuntimeError::protocol(
        fmt::format("model endpoint {} answered {} of {} grouped predicts",
                    route_.model_component_id, results.size(), outcome.entries.size())));
  }
  for (const BatchEntry& e : outcome.entries) touch(e.group);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const BatchEntry& e = outcome.entries[i];
    auto& res = results[i];
    if (!res) return tl::unexpected(std::move(res.error()));
    RuntimeModelPrediction& p = *res;
    if (!outcome.in_process) {
      const bool has_ctx = p.response.has_context();
      // The answer must carry a context exactly when the entry kept a request id; a context on one
      // side only is a mismatch.
      bool same = has_ctx == e.request_id.has_value();
      if (same && has_ctx) {
        const auto& a = p.response.context();
        same = a.session_id() == route_.session_id && a.env_id() == route_.env_id &&
               a.request_id() == *e.request_id;
      }
      if (!same) {
        return tl::unexpected(RuntimeError::mismatched_route_identity(
            route_.model_component_id, e.request_id.value_or(std::string())));
      }
    }
    if (i == 0) {
      // An answer in this process is counted at the size it would have on the wire, the route's
      // context included.
      const std::uint64_t response_bytes =
          outcome.in_process
              ? predict_response_bytes(p.response, {route_.session_id, route_.env_id},
                                       e.request_id_bytes)
              : p.response.ByteSizeLong();
      const std::uint64_t gs = results.size() == 1 ? p.group_size.value_or(1) : results.size();
      OperationTimings t = timings_from(p.endpoint_total_ns, p.phases, std::nullopt);
      // The whole batch gives one record, taken from the first answer. Three answers record a
      // group size of 3, while a lone answer passes on the size the endpoint reported, which may
      // be absent.
      t.group_size = results.size() == 1 ? p.group_size : std::optional<std::uint64_t>(gs);
      record_op(*store_, predict_series_, "model.predict", "model", outcome.elapsed, t,
                e.request_bytes, response_bytes);
    }
    if (p.response.actions().empty()) {
      return tl::unexpected(RuntimeError::protocol(
          fmt::format("model endpoint {} returned a predict response with no actions",
                      route_.model_component_id)));
    }
    // The actions go straight into the deque that holds them from here (which keeps its room).
    auto take_actions = [&p](std::deque<pb::spaces::SpaceValue>& into) {
      for (auto& a : *p.response.mutable_actions()) into.push_back(std::move(a));
    };
    Group& g = groups_[e.group];
    if (g.predict.kind != PredictState::Kind::InFlight) continue;
    if (!g.predict.discard) {
      // Actions are still queued, so this answer was a prefetch. It is parked as a chunk, which
      // dispatch_steps moves into the queue once that runs empty.
      if (!g.buffered.empty()) {
        g.predict.idle();
        g.predict.kind = PredictState::Kind::Buffered;
        take_actions(g.predict.chunk);
      } else {
        take_actions(g.buffered);
        g.predict.idle();
      }
    } else if (g.state == GroupState::Ready && g.latest && g.buffered.empty()) {
      g.predict.wait(*g.latest);
    } else {
      g.predict.idle();
    }
  }
  return {};
}

}  // namespace tovrel::runtime::detail
