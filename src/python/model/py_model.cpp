#include "model/py_model.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "tovrel/core/model/engine.hpp"
#include "tovrel/core/model/server.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/exec/heap.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/log/log.hpp"

#include "binding.hpp"
#include "client/race.hpp"
#include "errors.hpp"
#include "host/args.hpp"
#include "host/exit_guard.hpp"
#include "host/py_ref.hpp"
#include "host/serve_options.hpp"
#include "host/signals.hpp"
#include "model/local_run.hpp"
#include "model/py_predict.hpp"
#include "model/route_resolver.hpp"
#include "registry.hpp"

namespace tovrel::python::model {

PyModel::~PyModel() {
  if (profile) profile->log_summary_once();
}

int PyModel::gc_traverse(visitproc visit, void* arg) const {
  for (const HeldRef* ref : {&predict_fn, &predict_chunk_fn, &predict_batch_fn,
                             &predict_chunk_batch_fn, &configure_fn, &on_episode_end, &on_close})
    Py_VISIT(ref->get());
  return 0;
}

void PyModel::gc_clear() noexcept {
  for (HeldRef* ref : {&predict_fn, &predict_chunk_fn, &predict_batch_fn, &predict_chunk_batch_fn,
                       &configure_fn, &on_episode_end, &on_close})
    ref->reset();
}

std::shared_ptr<sm::ModelHandler> build_handler(const PyModel& model,
                                                std::shared_ptr<UserExceptions> exceptions) {
  if (!model.predict_fn)  // always set, unless the collector cleared the model
    raise_core_error(service::Error::internal("the model was cleared by the garbage collector"));
  host::guard_exit_for_model_calls();
  PredictCallables callables;
  callables.native_chunk = model.native_chunk;
  callables.predict_fn = model.predict_fn.clone();
  callables.predict_chunk_fn = model.predict_chunk_fn.clone();
  callables.predict_batch_fn = model.predict_batch_fn.clone();
  callables.predict_chunk_batch_fn = model.predict_chunk_batch_fn.clone();
  callables.on_episode_end = model.on_episode_end.clone();
  callables.on_close = model.on_close.clone();
  callables.allow_fusion = model.allow_fusion;
  callables.exceptions = exceptions;
  auto predict = std::make_shared<PyPredict>(std::move(callables));
  std::shared_ptr<sm::RouteResolver> resolver;
  if (model.configure_fn) {
    resolver = std::make_shared<PyRouteResolver>(model.configure_fn.clone(), std::move(exceptions));
  }
  return std::make_shared<sm::AdaptedModelHandler>(std::move(predict), std::move(resolver));
}

namespace {

using host::Signature;
using host::with_note;
using service::Error;

[[noreturn]] void raise_out_of_range() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

std::uint32_t u32_value(py::handle obj) {
  const std::uint64_t v = to_u64(obj);
  if (v > std::numeric_limits<std::uint32_t>::max()) raise_out_of_range();
  return static_cast<std::uint32_t>(v);
}

// ---- construction

const Signature kModelSig{
    "PyModel",
    {"predict_fn", "configure_fn", "on_episode_end", "on_close", "predict_chunk_fn",
     "predict_batch_fn", "predict_chunk_batch_fn", "allow_fusion", "native_chunk"},
    9,
    1};

std::unique_ptr<PyModel> make_model(const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kModelSig, args, kwargs);
  auto model = std::make_unique<PyModel>();
  model->predict_fn = HeldRef::take(a[0]);
  model->configure_fn = HeldRef::take(a[1], true);
  model->on_episode_end = HeldRef::take(a[2], true);
  model->on_close = HeldRef::take(a[3], true);
  model->predict_chunk_fn = HeldRef::take(a[4], true);
  model->predict_batch_fn = HeldRef::take(a[5], true);
  model->predict_chunk_batch_fn = HeldRef::take(a[6], true);
  if (a[7]) {
    model->allow_fusion = with_note("allow_fusion", [&] {
      if (!PyBool_Check(a[7].ptr())) raise_not_instance(a[7], "bool");
      return a[7].ptr() == Py_True;
    });
  }
  if (a[8] && !a[8].is_none())
    model->native_chunk = with_note("native_chunk", [&] { return u32_value(a[8]); });
  log::init_tracing(kModelWorkerRole);
  exec::settle_heap_thresholds();
  model->profile = log::ProfileCollector::create(kModelWorkerRole);
  release_deferred();
  return model;
}

// ---- serving

// The models serving in this process, for the interpreter's exit. `done` is
// cancelled once the serve has ended (drained, socket file removed, closed).
struct Serving {
  std::weak_ptr<sm::BoundModelServer> server;
  exec::CancellationToken done;
};
std::mutex g_serving_mutex;
std::vector<Serving> g_serving;

void remember_serving(const std::shared_ptr<sm::BoundModelServer>& server,
                      const exec::CancellationToken& done) {
  std::lock_guard lk(g_serving_mutex);
  std::erase_if(g_serving, [](const Serving& s) { return s.done.is_cancelled(); });
  g_serving.push_back(Serving{server, done});
}

// Serves until the server stops, checking Python's signal handlers every
// 100 ms on the calling thread: an exception raised by a handler fires the
// shutdown trigger ("sigint"), serving drains and closes the handler as
// usual, and the exception comes back instead of the serving result. The
// checks go on while serving drains: an exception raised then (a second
// Ctrl-C, or the first after SIGTERM) cancels the streams still open, so
// that a client which does not read its answers cannot hold the drain; so
// does a SIGTERM then (a second one, or the first after Ctrl-C). One raised
// when there is nothing left to cancel (the handler's close is under way)
// stops the wait: the close is left to finish in the background. Off the
// main thread SIGTERM also goes on to a Python handler set for it
// (`pass_on`). Called with the interpreter lock released.
struct ServeOutcome {
  tl::expected<void, Error> result;
  std::optional<py::error_already_set> interrupted;
};

ServeOutcome serve_with_signal_checks(std::shared_ptr<sm::ModelHandler> handler,
                                      sm::ServeModelOptions options, bool pass_on) {
  using Result = tl::expected<void, Error>;
  auto bound = sm::BoundModelServer::bind(std::move(handler), std::move(options));
  if (!bound) return ServeOutcome{tl::unexpected(std::move(bound.error())), std::nullopt};
  std::shared_ptr<sm::BoundModelServer> server(std::move(*bound));
  // Cancelled by a SIGTERM once serving stops (the server outlives the
  // registration).
  exec::CancellationToken hurry;
  auto hurried = hurry.on_cancel([s = server.get()] { s->cancel_open_calls(); });
  // SIGTERM stops serving as a shutdown would; SIGINT stays with Python.
  auto sigterm = host::SignalTask::spawn(
      server->trigger(), exec::model_runtime().handle(),
      host::SignalWatch{false, kModelTarget, "shutdown requested via SIGTERM; stopping ModelServer",
                        pass_on},
      hurry);
  // The job lets go of the server before it answers, so that the handler
  // (and the Python objects it holds) goes with the caller's reference.
  exec::CancellationToken done;
  remember_serving(server, done);
  auto rx = exec::model_runtime().handle().submit_blocking([server, done]() mutable {
    auto served = server->serve();
    server.reset();
    (void)done.cancel();
    return served;
  });
  std::optional<py::error_already_set> interrupted;
  for (;;) {
    auto raced = client::run_rpc<Result>(
        [&](exec::Deadline until) -> std::optional<Result> {
          auto r = rx.recv_until(until);
          if (r) return std::move(*r);
          if (r.error() == exec::RecvError::Timeout) return std::nullopt;
          return Result(tl::unexpect, Error::internal("model serving was dropped before it ended"));
        },
        std::nullopt);
    if (auto* done = std::get_if<client::RpcOutcome<Result>::Completed>(&raced.kind)) {
      // After an interruption the result (drained and closed) is dropped.
      if (interrupted) return ServeOutcome{Result(), std::move(interrupted)};
      return ServeOutcome{std::move(done->result), std::nullopt};
    }
    auto& raised = std::get<client::RpcOutcome<Result>::Interrupted>(raced.kind);
    // The first exception is the one raised; later ones only hurry the end.
    if (!interrupted) interrupted.emplace(std::move(raised.error));
    if (!server->trigger().is_fired()) {
      (void)server->trigger().trigger("sigint");
    } else if (!hurry.is_cancelled() && server->serving_calls()) {
      (void)hurry.cancel();
    } else {
      // Nothing left to cut short (the drain is over, or its calls were
      // cancelled already): stop waiting for the handler's close. The
      // interpreter's exit does not wait for the model calls left running.
      host::PythonGate::abandon(host::GateKind::Model);
      TOVREL_WARN(kModelTarget,
                  "interrupted while the model server winds down; it is left to finish in the "
                  "background");
      return ServeOutcome{Result(), std::move(interrupted)};
    }
  }
}

const Signature kServeSig{"serve", {"address", "options"}, 2, 1};

py::object serve(PyModel& self, const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kServeSig, args, kwargs);
  std::string address = with_note("address", [&] { return to_text(a[0]); });
  std::optional<service::ServeOptions> options = host::serve_options_arg(a[1], "options");
  refuse_in_forked_process("PyModel.serve");
  auto borrow = Borrow::shared(self.flag);
  release_deferred();

  log::Span span = TOVREL_SPAN(log::Level::Info, kModelTarget, "tovrel.model.serve",
                               log::kv("address", address));
  auto entered = span.enter();
  auto phase = self.profile->start("model.serve.total");

  auto target = rpc::parse_bind_target(address);
  if (!target) raise_core_error(service::from_grpc_error(std::move(target.error())));
  (void)exec::model_runtime();  // one that cannot be built fails here, before the bind
  auto serve_options = sm::ServeModelOptions::for_bind(std::move(*target))
                           .with_serve_options(options.value_or(service::ServeOptions{}));
  auto handler = build_handler(self);
  const bool pass_on = !host::on_python_main_thread();

  ServeOutcome outcome;
  {
    host::ReleasedGil release;
    outcome = serve_with_signal_checks(std::move(handler), std::move(serve_options), pass_on);
  }
  release_deferred();
  if (outcome.interrupted) throw std::move(*outcome.interrupted);
  if (!outcome.result) raise_core_error(std::move(outcome.result.error()));
  (void)std::move(phase).finish(0);
  self.profile->log_summary_once();
  return py::none();
}

// ---- predict_seed

const Signature kSeedSig{"predict_seed", {"episode_seed", "predict_index"}, 2, 2};

py::object predict_seed(const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kSeedSig, args, kwargs);
  const std::int64_t episode_seed = with_note("episode_seed", [&] { return to_i64(a[0]); });
  const std::uint64_t predict_index = with_note("predict_index", [&] { return to_u64(a[1]); });
  return steal(PyLong_FromUnsignedLong(
      sm::predict_seed(static_cast<std::uint64_t>(episode_seed), predict_index)));
}

constexpr const char* kPredictSeedDoc =
    "predict_seed(episode_seed, predict_index)\n--\n\n"
    "The per-predict sampling seed for an episode's `predict_index`-th re-plan.\n\n"
    "Exported so that a model can derive the same seed that the Python layer stamps on its\n"
    "context under \"predict_seed\" (for a sampler that takes a generator rather than a global\n"
    "seed). The one mixing law serves local and served paths alike.";

constexpr const char* kModelDoc =
    "PyModel(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, "
    "predict_chunk_fn=None, predict_batch_fn=None, predict_chunk_batch_fn=None, "
    "allow_fusion=True, native_chunk=None)\n--\n\n"
    "A model (policy) made of Python callables, served as a model endpoint (`serve`) or run\n"
    "against an environment endpoint in this process (`run_local`, `run_local_for_episodes`).\n\n"
    "Every callable is called with positional arguments; `context` is a dict with\n"
    "\"episode_id\" and \"episode_seed\":\n\n"
    "- `predict_fn(observation, context)` returns one action;\n"
    "- `predict_chunk_fn(observation, horizon, context)` returns a chunk of actions (the\n"
    "  leading axis is the step), used when a route resolved through `configure_fn` runs\n"
    "  more than one step per predict (without `configure_fn` every prediction is one step);\n"
    "- `predict_batch_fn(observations, contexts)` and\n"
    "  `predict_chunk_batch_fn(observations, horizon, contexts)` take the lanes of one call\n"
    "  as lists and return one action (or chunk) per lane;\n"
    "- `configure_fn(env_contract)` configures each new route (its adapter);\n"
    "- `on_episode_end(episode_id)` is called when an episode ends, `on_close()` once when\n"
    "  serving or a local run ends; their results are ignored.\n\n"
    "A local run against a vector endpoint (one whose lanes step together) predicts for all\n"
    "its lanes at once: `predict_fn` gets their observations batched along a leading lane\n"
    "axis, with \"episode_id\" \"\" and \"episode_seed\" None in `context`, and returns one\n"
    "action per lane, batched the same way. A route that `configure_fn` answers with an\n"
    "adapter plan is predicted lane by lane instead, as against a lane endpoint: one lane's\n"
    "observation, transformed by the plan, that lane's episode in `context`, one action.\n\n"
    "`allow_fusion` lets lanes of several routes share one batched call; `native_chunk`\n"
    "declares the exact number of actions every chunk callable returns.";

constexpr const char* kServeDoc =
    "serve($self, address, options=None)\n--\n\n"
    "Serve the model as a gRPC model endpoint bound to `address` (`host:port`, or a\n"
    "`unix://` socket path) until the server stops, blocking the calling thread.\n\n"
    "`options` is a `ServeOptions`; without it remote shutdown is refused and serving has no\n"
    "idle shutdown and no bound on drain or close. Returns None; an address or a listener\n"
    "that cannot be used raises.";

PyObject* g_model_type = nullptr;

}  // namespace

bool stop_served_models(const exec::CancellationToken& interrupt, exec::Deadline until) {
  std::vector<Serving> live;
  {
    std::lock_guard lk(g_serving_mutex);
    live.swap(g_serving);
  }
  for (auto& s : live) {
    if (auto server = s.server.lock()) {
      (void)server->trigger().trigger("interpreter exit");
      server->cancel_open_calls();
    }
  }
  py::gil_scoped_release release;
  for (auto& s : live) {
    exec::CancellationToken wake = interrupt.child();
    auto on_done = s.done.on_cancel([wake] { (void)wake.cancel(); });
    (void)wake.wait_until(until);
    if (interrupt.is_cancelled()) return false;
  }
  return true;
}

bool register_model(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (g_model_type == nullptr) {
      py::class_<PyModel> cls(m, "PyModel", py::is_final(), collected_by_gc<PyModel>(), kModelDoc);
      cls.def(py::init([](const py::args& a, const py::kwargs& k) { return make_model(a, k); }),
              "__init__(self, predict_fn, configure_fn=None, on_episode_end=None, on_close=None, "
              "predict_chunk_fn=None, predict_batch_fn=None, predict_chunk_batch_fn=None, "
              "allow_fusion=True, native_chunk=None)\n--\n\n");
      cls.def(
          "serve",
          [](PyModel& self, const py::args& a, const py::kwargs& k) { return serve(self, a, k); },
          kServeDoc);
      cls.def(
          "run_local",
          [](PyModel& self, const py::args& a, const py::kwargs& k) {
            return run_local(self, a, k);
          },
          kRunLocalDoc);
      cls.def(
          "run_local_for_episodes",
          [](PyModel& self, const py::args& a, const py::kwargs& k) {
            return run_local_for_episodes(self, a, k);
          },
          kRunLocalForEpisodesDoc);
      g_model_type = cls.release().ptr();
    }
    return reg.add_borrowed("PyModel", g_model_type);
  });
}

bool register_predict_seed(Registry& reg) {
  return register_bindings(reg, [&](py::module_&) {
    return add_function(reg, "predict_seed", &predict_seed, kPredictSeedDoc);
  });
}

}  // namespace tovrel::python::model
