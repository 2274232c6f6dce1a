#include "model/local_run.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/core/address.hpp"
#include "tovrel/core/model/local.hpp"
#include "tovrel/core/model/worker.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/log/log.hpp"

#include "client/race.hpp"
#include "errors.hpp"
#include "host/args.hpp"
#include "host/py_ref.hpp"
#include "model/user_error.hpp"

namespace tovrel::python::model {

namespace sm = ::tovrel::service::model;

namespace {

using host::Signature;
using host::with_note;
using service::Error;
using Report = tl::expected<runtime::RuntimeReport, Error>;

// ---- arguments

std::uint32_t u32_arg(py::handle obj) {
  const std::uint64_t v = to_u64(obj);
  if (v > std::numeric_limits<std::uint32_t>::max())
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

bool strict_bool_arg(py::handle obj) {
  if (!PyBool_Check(obj.ptr())) raise_not_instance(obj, "bool");
  return obj.ptr() == Py_True;
}

// A sequence of signed 64-bit seeds, none of them negative.
std::vector<std::int64_t> seeds_arg(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  std::vector<std::int64_t> seeds = to_i64_list(obj);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (seeds[i] < 0)
      raise(PyExc_ValueError,
            fmt::format("seeds[{}] must be a non-negative episode seed, got {}", i, seeds[i]));
  }
  return seeds;
}

// ---- the race

struct RunOutcome {
  Report result;
  std::optional<py::error_already_set> interrupted;
};

constexpr std::string_view kTarget = "_tovrel::model";

// Runs the local run on the shared model runtime, checking Python's signal
// handlers at once and then every 100 ms. A handler that raises cancels the
// run, as `token` is when a callable of the run raised KeyboardInterrupt or
// SystemExit (which the caller then raises); the call then waits for the run to end (the handler is
// closed on its way out) and comes back with that exception, dropping the run's result. While it
// waits, a second raising handler stops the wait at once: the run is left to finish in the
// background, and the interpreter's exit does not wait for its model calls. Called with the
// interpreter lock released.
RunOutcome run_local_blocking(std::shared_ptr<sm::ModelHandler> handler,
                              sm::RunLocalOptions options, const exec::CancellationToken& token) {
  auto rx = exec::model_runtime().handle().submit_blocking([handler = std::move(handler),
                                                            options = std::move(options), token,
                                                            span = log::Span::current()]() mutable {
    auto entered = span.enter();
    return sm::ModelWorker(std::move(handler)).run_local(std::move(options), token);
  });
  constexpr auto period = std::chrono::duration_cast<exec::Duration>(client::kSignalCheckPeriod);
  exec::Deadline tick = exec::Clock::now();  // the first check is immediate
  std::optional<py::error_already_set> kept;
  for (;;) {
    auto done = rx.recv_until(tick);
    if (done) return RunOutcome{std::move(*done), std::nullopt};
    if (done.error() == exec::RecvError::Closed)
      return RunOutcome{
          Report(tl::unexpect, Error::internal("local model run was dropped before it ended")),
          std::nullopt};
    if (auto raised = client::check_signals_released()) {
      kept.emplace(std::move(*raised));
      break;
    }
    if (token.is_cancelled()) break;  // a callable raised an interrupt: the caller raises it
    const exec::Deadline now = exec::Clock::now();
    tick += period;
    if (tick <= now) tick = now + period;  // ticks missed while held up are not made up for
  }

  token.cancel();
  TOVREL_WARN(
      kTarget,
      "local run interrupted; waiting for it to wind down (interrupt again to stop waiting)");
  for (;;) {
    auto done = rx.recv_for(period);
    if (done || done.error() == exec::RecvError::Closed) break;
    if (auto again = client::check_signals_released()) {
      // The interpreter's exit does not wait for the model calls left running.
      host::PythonGate::abandon(host::GateKind::Model);
      TOVREL_WARN(kTarget,
                  "interrupted again while the local run winds down; it is left to finish in the "
                  "background");
      break;
    }
  }
  return RunOutcome{Report(tl::unexpect, Error::internal(std::string(sm::kInterruptedReason))),
                    std::move(kept)};
}

// ---- the two methods

const Signature kRunLocalSig{"run_local", {"env_address", "execution_horizon"}, 2, 1};
const Signature kRunForEpisodesSig{
    "run_local_for_episodes",
    {"env_address", "max_episodes", "execution_horizon", "seeds", "max_episode_steps",
     "max_episode_seconds", "close_env", "trial_index_base", "on_episode"},
    9,
    2};

struct RunArgs {
  std::string env_address;
  std::optional<std::uint64_t> max_episodes;
  std::uint32_t execution_horizon = 1;
  std::vector<std::int64_t> seeds;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  bool close_env = false;
  std::optional<std::uint64_t> trial_index_base;
  HeldRef on_episode;  ///< null: not given
};

// Hands each finished episode's record to the caller's callable; a failure of
// the callable is logged and the run goes on, except a KeyboardInterrupt or
// SystemExit, which ends the run as a Ctrl-C does.
std::function<void(const runtime::EpisodeSummary&)> episode_callback(
    HeldRef fn, std::shared_ptr<UserExceptions> exceptions) {
  if (!fn) return {};
  auto held = std::make_shared<HeldRef>(std::move(fn));
  return [held, exceptions = std::move(exceptions)](const runtime::EpisodeSummary& e) {
    auto called = run_python("on_episode", [&] {
      try {
        (void)call_positional(held->get(), episode_to_py(e));
      } catch (py::error_already_set& error) {
        if (!exceptions->keep_interrupt(error)) throw;
      }
    });
    if (!called)
      TOVREL_WARN(kTarget, "on_episode failed",
                  log::kv("error", to_py_err(std::move(called.error())).message),
                  log::kv("episode", e.index));
  };
}

py::object run(PyModel& self, RunArgs a, log::Span span) {
  auto borrow = Borrow::shared(self.flag);
  release_deferred();
  auto entered = span.enter();
  auto phase = self.profile->start("model.run_local.total");

  auto address = service::ConnectAddress::parse(a.env_address);
  if (!address) raise_core_error(std::move(address.error()));
  // The run is carried by the model runtime and its environment client ends its calls on the
  // client runtime: one that cannot be built fails here, before anything started.
  (void)exec::model_runtime();
  (void)exec::client_runtime();
  exec::CancellationToken token;  // the run's: cancelled by an interrupt, raised or signalled
  auto exceptions = std::make_shared<UserExceptions>(token);
  auto handler = build_handler(self, exceptions);

  auto options = sm::RunLocalOptions::for_env(std::move(*address))
                     .with_execution_horizon(a.execution_horizon)
                     .with_episode_seeds(std::move(a.seeds));
  options.max_episodes = a.max_episodes;
  options.max_episode_steps = a.max_episode_steps;
  options.max_episode_seconds = a.max_episode_seconds;
  options.close_env = a.close_env;
  options.trial_index_base = a.trial_index_base;
  options.on_episode = episode_callback(std::move(a.on_episode), exceptions);

  RunOutcome outcome;
  {
    host::ReleasedGil release;
    outcome = run_local_blocking(std::move(handler), std::move(options), token);
  }
  release_deferred();
  if (outcome.interrupted) throw std::move(*outcome.interrupted);
  exceptions->raise_interrupt();
  if (!outcome.result) {
    // An exception of the model's own callables behind the failure becomes its cause.
    PyErrSpec error = to_py_err(std::move(outcome.result.error()));
    error.raise_from(exceptions->cause_of(error.message).ptr());
  }
  (void)std::move(phase).finish(0);
  self.profile->log_summary_once();
  return report_to_py(*outcome.result);
}

}  // namespace

py::object run_local(PyModel& self, const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kRunLocalSig, args, kwargs);
  RunArgs r;
  r.env_address = with_note("env_address", [&] { return to_text(a[0]); });
  if (a[1]) r.execution_horizon = with_note("execution_horizon", [&] { return u32_arg(a[1]); });
  refuse_in_forked_process("PyModel.run_local");
  log::Span span = TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.model.run_local",
                               log::kv("env_address", r.env_address));
  return run(self, std::move(r), std::move(span));
}

py::object run_local_for_episodes(PyModel& self, const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kRunForEpisodesSig, args, kwargs);
  RunArgs r;
  r.env_address = with_note("env_address", [&] { return to_text(a[0]); });
  r.max_episodes = with_note("max_episodes", [&] { return to_u64(a[1]); });
  if (a[2]) r.execution_horizon = with_note("execution_horizon", [&] { return u32_arg(a[2]); });
  if (a[3] && !a[3].is_none()) r.seeds = with_note("seeds", [&] { return seeds_arg(a[3]); });
  if (a[4] && !a[4].is_none()) {
    r.max_episode_steps = with_note("max_episode_steps", [&] {
      const std::int64_t v = to_i64(a[4]);
      if (v < 0)
        raise(PyExc_ValueError, fmt::format("max_episode_steps must not be negative, got {}", v));
      return v;
    });
  }
  if (a[5] && !a[5].is_none())
    r.max_episode_seconds = with_note("max_episode_seconds", [&] { return to_f64(a[5]); });
  if (a[6]) r.close_env = with_note("close_env", [&] { return strict_bool_arg(a[6]); });
  if (a[7] && !a[7].is_none())
    r.trial_index_base = with_note("trial_index_base", [&] { return to_u64(a[7]); });
  if (a[8] && !a[8].is_none() && PyCallable_Check(a[8].ptr()) == 0)
    raise(PyExc_TypeError,
          fmt::format("on_episode must be a callable or None, not '{}'", type_name(a[8])));
  if (a[8]) r.on_episode = HeldRef::take(a[8], true);
  refuse_in_forked_process("PyModel.run_local_for_episodes");
  log::Span span =
      TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.model.run_local_for_episodes",
                  log::kv("env_address", r.env_address), log::kv("max_episodes", *r.max_episodes));
  return run(self, std::move(r), std::move(span));
}

// ---- the report

namespace {

double summary_avg(const runtime::RuntimeReport& report, std::string_view op) {
  for (const auto& row : report.telemetry.rows)
    if (row.op == op && row.metric == "rpc.total") return row.avg;
  return 0.0;
}

const char* unit_name(runtime::MetricUnit unit) {
  switch (unit) {
    case runtime::MetricUnit::Milliseconds:
      return "ms";
    case runtime::MetricUnit::Bytes:
      return "bytes";
    case runtime::MetricUnit::Count:
      return "count";
  }
  return "ms";
}

template <class T>
py::object optional_int(const std::optional<T>& v) {
  if (!v) return py::none();
  return py::int_(*v);
}

}  // namespace

py::dict episode_to_py(const runtime::EpisodeSummary& e) {
  py::dict d;
  d["index"] = py::int_(e.index);
  d["env_index"] = py::int_(e.env_index);
  d["seed"] = optional_int(e.seed);
  d["trial"] = optional_int(e.trial);
  d["steps"] = py::int_(e.steps);
  d["reward"] = py::float_(e.reward);
  d["terminated"] = py::bool_(e.terminated);
  d["truncated"] = py::bool_(e.truncated);
  d["success"] = e.success ? py::object(py::bool_(*e.success)) : py::object(py::none());
  d["duration_s"] = py::float_(static_cast<double>(e.duration_ms) / 1000.0);
  return d;
}

py::dict report_to_py(const runtime::RuntimeReport& report) {
  py::dict out;
  const double predict_ms = summary_avg(report, runtime::kOpModelPredict);
  const double step_ms = summary_avg(report, runtime::kOpEnvStep);
  py::list episodes;
  for (const auto& e : report.episodes) {
    py::dict d = episode_to_py(e);
    d["predict_ms"] = py::float_(predict_ms);
    d["step_ms"] = py::float_(step_ms);
    episodes.append(std::move(d));
  }
  out["episodes"] = std::move(episodes);
  py::list telemetry;
  for (const auto& row : report.telemetry.rows) {
    py::dict d;
    d["op"] = py::str(row.op);
    d["component"] = py::str(row.component);
    d["metric"] = py::str(row.metric);
    d["unit"] = py::str(unit_name(row.unit));
    d["count"] = py::int_(row.count);
    d["avg"] = py::float_(row.avg);
    d["p50"] = py::float_(row.p50);
    d["p95"] = py::float_(row.p95);
    d["p99"] = py::float_(row.p99);
    telemetry.append(std::move(d));
  }
  out["telemetry"] = std::move(telemetry);
  return out;
}

}  // namespace tovrel::python::model
