/*
 * Ends a route in a fixed order: running environment calls are dropped, the model is taken back
 * from a grouped predict, queued evictions go out and telemetry is snapshotted before the adapter
 * is released and the environment closed. Session::route_end drives this and returns a report or
 * the error the loop ended with, while shutdown_terminal_route does the bounded release and close.
 * Hook, release and close failures that are reported as errors are logged and leave that result
 * unchanged. The order matters because eviction and release both need d_.model, which a grouped
 * predict holds until it is handed back.
 */
#include <exception>

#include "session.hpp"

namespace tovrel::runtime::detail {

namespace {

// The text a failed close or release is logged with: the failure's own message, without the
// sentence an environment or model call failure ends a run with.
std::string close_failure_text(const RuntimeError& error) {
  if (const auto* e = error.as<RuntimeError::EnvRpc>()) return e->message;
  if (const auto* m = error.as<RuntimeError::ModelRpc>()) return m->message;
  return error.to_string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Route end

RuntimeResult<RuntimeReport> Session::route_end(RuntimeResult<std::string> loop_result) {
  // Environment calls still running are abandoned; their late answers are discarded.
  tasks_.clear();
  deadlines_.clear();
  const Duration grace = d_.spec.route_end_grace;
  // The batch carries the model, so the route waits up to the grace to recover it. On a timeout
  // d_.model is not restored, and if it is empty the eviction flush and the adapter release below
  // skip themselves.
  if (batch_) {
    const Deadline deadline = deadline_from(Clock::now(), grace);
    bool done = false;
    {
      std::unique_lock lk(inbox_->m);
      inbox_->waiting = true;
      // Matching on the id keeps an answer to a different batch from ending the wait.
      const auto arrived = [&] { return inbox_->predict && inbox_->predict->first == batch_->id; };
      done = exec::detail::wait_until(inbox_->cv, lk, deadline, arrived);
      inbox_->waiting = false;
    }
    if (done) {
      d_.model = std::move(batch_->model);
      std::lock_guard g(inbox_->m);
      inbox_->predict.reset();
    } else {
      TOVREL_WARN(kTarget, "grouped predict still in flight at route end; model release skipped");
    }
    batch_.reset();
  }
  flush_evictions();
  if (ticker_) {
    ticker_->stop();
    ticker_.reset();
  }
  TelemetryReport telemetry;
  {
    // The lock covers the snapshot alone, so on_telemetry runs without holding the store's mutex.
    std::lock_guard g(store_->mutex);
    telemetry = store_->aggregator.snapshot(true);
  }
  if (auto h = d_.hooks->on_telemetry(
          TelemetrySnapshotEvent{route_.session_id, route_.env_context(), telemetry.rows, true});
      !h) {
    warn_hook("on_telemetry", h.error());
  }
  if (loop_result) {
    const std::string reason = std::move(*loop_result);
    shutdown_terminal_route(reason);
    if (auto h = d_.hooks->session_ended(SessionEndedEvent{route_.session_id, route_.env_context(),
                                                           reason, route_.step_counter,
                                                           route_.completed_counter});
        !h) {
      warn_hook("session_ended", h.error());
    }
    return RuntimeReport{route_.session_id,    d_.spec.env_id,      std::move(route_.summaries),
                         std::move(telemetry), route_.step_counter, route_.completed_counter};
  }
  RuntimeError error = std::move(loop_result.error());
  const std::string reason = error.to_string();
  shutdown_terminal_route(reason);
  if (auto h = d_.hooks->session_failed(
          EnvConnectedEvent{route_.session_id, route_.env_context(), reason});
      !h) {
    warn_hook("session_failed", h.error());
  }
  return tl::unexpected(std::move(error));
}

// Both calls are started before either is waited for, and deadlines are absolute, so time spent
// waiting for the close also counts against the release. With a grace of 5 s, two calls that
// return futures at once but never answer cost about 5 s, not 10.
void Session::shutdown_terminal_route(const std::string& reason) {
  const Duration grace = d_.spec.route_end_grace;
  enum class End : std::uint8_t { Ok, Failed, TimedOut };
  struct Pending {
    // Empty when the call was skipped or threw before giving a future; finish then leaves `end` as
    // it is, so a skipped call stays Ok and logs nothing.
    std::optional<Future<CloseResult>> future;
    Deadline deadline = kNoDeadline;
    End end = End::Ok;
    std::string error;
  };
  auto start = [&](auto&& call) {
    Pending p;
    // Taken before call(), so time spent inside the call itself is part of the grace.
    p.deadline = deadline_from(Clock::now(), grace);
    try {
      p.future.emplace(call());
    } catch (const std::exception& e) {
      p.end = End::Failed;
      p.error = e.what();
    }
    return p;
  };
  auto finish = [](Pending& p) {
    if (!p.future) return;
    auto r = p.future->recv_until(p.deadline);
    if (!r) {
      if (r.error() == exec::RecvError::Timeout) {
        p.end = End::TimedOut;
      } else {
        p.end = End::Failed;
        p.error = std::string(kLostResult);
      }
    } else if (!*r) {
      p.end = End::Failed;
      p.error = close_failure_text(r->error());
    }
  };

  // The release and the close run together, each bounded by the grace from its own start.
  Pending release;
  if (d_.model) {
    auto req = route_.release_adapter_request(reason);
    release = start([&] { return d_.model->release_adapter(std::move(req), grace); });
  }
  Pending close;
  if (!d_.spec.close_env) {
    TOVREL_DEBUG(kTarget,
                 "skipping environment close for adapter; endpoint remains owned by the run",
                 log::kv("env_id", route_.env_id), log::kv("reason", reason));
  } else if (d_.env) {
    close = start([&] { return d_.env->close(grace); });
  }
  finish(close);
  finish(release);
  if (d_.spec.close_env) {
    if (close.end == End::Failed) {
      TOVREL_WARN(kTarget, "environment close failed during route shutdown",
                  log::kv("error", close.error));
    } else if (close.end == End::TimedOut) {
      TOVREL_WARN(kTarget, "environment close timed out during route shutdown; abandoning close",
                  log::kv("timeout_ms", whole_ms(grace)));
    }
  }
  if (release.end == End::Failed) {
    TOVREL_WARN(kTarget,
                "model route close failed during route shutdown; relying on owner shutdown",
                log::kv("error", release.error), log::kv("reason", reason));
  } else if (release.end == End::TimedOut) {
    TOVREL_WARN(kTarget,
                "model route close timed out during route shutdown; relying on owner shutdown",
                log::kv("timeout_ms", whole_ms(grace)), log::kv("reason", reason));
  }
}

}  // namespace tovrel::runtime::detail
