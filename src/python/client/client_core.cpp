#include "client/client_core.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/core/address.hpp"
#include "tovrel/exec/heap.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/thread.hpp"

#include "errors.hpp"
#include "host/py_ref.hpp"
#include "spaces/common.hpp"

namespace tovrel::python::client {

// Step, reset and render are sent and awaited by the calling thread; close
// and shutdown run as pool jobs (shutdown is a unary call that only a pool
// thread can be left blocked in), one at a time under the lock. The handle's
// client may be used from several threads at once.
struct RemoteSlot {
  explicit RemoteSlot(service::RemoteVectorEnv e) : env(std::move(e)) {}
  std::mutex op_mutex;  // one pool operation at a time on the handle
  service::RemoteVectorEnv env;
};

namespace {

using CoreError = service::Error;

template <class R>
using CoreResult = tl::expected<R, CoreError>;

// Waits on a pool job's answer until `until`; none when the instant passed
// first. A job that was dropped (the runtime stopping) is an internal error.
template <class R>
std::optional<CoreResult<R>> wait_job(exec::OneShotReceiver<CoreResult<R>>& rx,
                                      exec::Deadline until) {
  auto r = rx.recv_until(until);
  if (r) return std::move(*r);
  if (r.error() == exec::RecvError::Timeout) return std::nullopt;
  return CoreResult<R>(tl::unexpect,
                       CoreError::internal("the client operation was dropped before it completed"));
}

// Runs `op(handle, cancel)` on the shared client runtime and races it, with
// the interpreter lock released for the whole wait. An operation the race
// gives up on is cancelled: its job ends at once (a server that never
// answers would hold a pool thread for ever) and its result is thrown away.
template <class R, class Op>
RpcOutcome<CoreResult<R>> race_op(const std::shared_ptr<RemoteSlot>& slot, Op op,
                                  const std::optional<Timeout>& deadline) {
  using O = RpcOutcome<CoreResult<R>>;
  if (slot->env.client().state() == rpc::env::ClientState::Closed) {
    // A closed handle refuses at once. When an abandoned operation still
    // holds it, refuse without waiting behind that operation.
    std::unique_lock lock(slot->op_mutex, std::try_to_lock);
    if (!lock.owns_lock())
      return O{typename O::Completed{
          CoreResult<R>(tl::unexpect, CoreError::connection("not connected"))}};
    host::ReleasedGil release;
    return O{typename O::Completed{op(slot->env, nullptr)}};
  }
  exec::CancellationToken cancel;
  auto rx = exec::client_runtime().submit_blocking(
      [slot, op = std::move(op), cancel]() mutable -> CoreResult<R> {
        std::lock_guard lock(slot->op_mutex);
        if (cancel.is_cancelled())
          return CoreResult<R>(
              tl::unexpect,
              CoreError::internal("the client operation was given up on before it started"));
        return op(slot->env, &cancel);
      });
  host::ReleasedGil release;
  auto outcome = run_rpc<CoreResult<R>>(
      [&](exec::Deadline until) { return wait_job<R>(rx, until); }, deadline);
  if (!std::holds_alternative<typename O::Completed>(outcome.kind)) cancel.cancel();
  return outcome;
}

// Sends an operation from the calling thread and races its answer there,
// with the interpreter lock released for the whole call: no thread hand-off
// on the way out, and this thread reads its own answer off the stream (or is
// handed it by the thread reading at the moment). Dropping the call at the
// end abandons an operation that is still running; its late answer is
// dropped by the environment client. The start does not wait for the Join
// stream to open, or for room in it: the race goes on with that, so the
// call's limit and the signal checks hold there too.
template <class R, class Start>
RpcOutcome<CoreResult<R>> race_call(const std::shared_ptr<RemoteSlot>& slot, Start start,
                                    const std::optional<Timeout>& deadline) {
  host::ReleasedGil release;
  service::RemoteCall<R> call = start(slot->env, exec::Clock::now());
  return run_rpc<CoreResult<R>>([&](exec::Deadline until) { return call.wait_until(until); },
                                deadline);
}

// Set once the exit has let go of the open clients (let_go_of_open_clients).
std::atomic<bool> g_let_go_at_exit{false};

// Whether the calling thread is a daemon thread of the threading module (or
// a thread it did not start, which it counts as one). Interpreter lock held.
bool current_thread_is_daemon() {
  try {
    py::object threading = try_import_module("threading");
    return threading && py::bool_(threading.attr("current_thread")().attr("daemon"));
  } catch (py::error_already_set&) {
    return false;
  }
}

// A daemon thread whose call fails once the exit has let go of the clients
// (a loop still stepping while the script ends: "not connected") is parked
// for good, as one still waiting in a call is: the failure is the exit's
// doing, and raising it would print the thread's traceback at every exit.
// The main thread (in an exit hook that runs after ours) still gets it.
// Interpreter lock held; released for good when the thread parks.
void park_daemon_thread_let_go_at_exit() {
  if (!g_let_go_at_exit.load(std::memory_order_relaxed) || !current_thread_is_daemon()) return;
  (void)PyEval_SaveThread();
  host::park_forever();
}

// The outcome as the call's result or its Python exception.
template <class R>
R unwrap(RpcOutcome<CoreResult<R>>&& outcome, const std::optional<Timeout>& deadline) {
  using O = RpcOutcome<CoreResult<R>>;
  if (auto* done = std::get_if<typename O::Completed>(&outcome.kind)) {
    if (!done->result) {
      park_daemon_thread_let_go_at_exit();
      raise_core_error(done->result.error());
    }
    return std::move(*done->result);
  }
  if (auto* interrupted = std::get_if<typename O::Interrupted>(&outcome.kind))
    throw std::move(interrupted->error);
  if (!deadline) raise_core_error(service::Error::internal("timeout set when TimedOut"));
  raise_limit_expired(TimedOperation::EnvCall, *deadline);
}

// The handles of the clients alive in the process, for the exit.
std::mutex g_open_mutex;
std::vector<std::weak_ptr<RemoteSlot>> g_open;  // under g_open_mutex

void remember_open(const std::shared_ptr<RemoteSlot>& slot) {
  std::lock_guard g(g_open_mutex);
  std::erase_if(g_open, [](const std::weak_ptr<RemoteSlot>& w) { return w.expired(); });
  g_open.push_back(slot);
}

std::string_view class_of(std::string_view role) {
  return role == kVectorEnvClientRole ? "PyVectorEnvClient" : "PyEnvClient";
}

constexpr const char* kCloseDetachWarning =
    "close timed out behind an in-flight server operation; detaching the session locally";

}  // namespace

void let_go_of_open_clients() {
  g_let_go_at_exit.store(true);
  std::vector<std::shared_ptr<RemoteSlot>> open;
  {
    std::lock_guard g(g_open_mutex);
    for (auto& w : g_open)
      if (auto slot = w.lock()) open.push_back(std::move(slot));
    g_open.clear();
  }
  for (auto& slot : open) {
    if (slot->env.client().state() != rpc::env::ClientState::Closed) slot->env.detach();
  }
}

ClientCore::~ClientCore() {
  // In a forked process the stream belongs to the process that opened it: closing it here
  // would end that process's session on the connection both share.
  if (exec::forked_after_threads() && slot_)
    (void)new (std::nothrow) std::shared_ptr<RemoteSlot>(std::move(slot_));
}

void ClientCore::refuse_if_forked(std::string_view method) const {
  refuse_in_forked_process(class_of(role_), method);
}

std::unique_ptr<ClientCore> ClientCore::connect(std::string_view role, const std::string& address,
                                                std::optional<double> connect_timeout_seconds,
                                                std::optional<double> request_timeout_seconds) {
  refuse_in_forked_process(class_of(role));
  log::init_tracing(role);
  exec::settle_heap_thresholds();
  auto profile = log::ProfileCollector::create(role);
  log::Span span;
  if (log::profiling_enabled()) {
    span = TOVREL_SPAN(log::Level::Info, kClientTarget, "tovrel.client.connect",
                       log::kv("address", address));
  }
  auto entered = span.enter();
  auto phase = profile->start("client.connect");
  (void)exec::client_runtime();

  auto parsed = service::ConnectAddress::parse(address);
  if (!parsed) raise_core_error(parsed.error());
  const auto request_timeout = optional_timeout(request_timeout_seconds, "request_timeout_seconds");
  const auto connect_limit = optional_timeout(connect_timeout_seconds, "connect_timeout_seconds");

  using Connecting = RpcOutcome<CoreResult<service::RemoteVectorEnv>>;
  std::optional<Connecting> outcome;
  {
    host::ReleasedGil release;
    const exec::Deadline start = exec::Clock::now();
    exec::CancellationToken cancel;
    auto rx =
        exec::client_runtime().submit_blocking([target = std::move(*parsed), cancel]() mutable {
          return service::RemoteVectorEnv::connect_to(std::move(target), &cancel);
        });
    const exec::Deadline until =
        connect_limit ? deadline_from(start, *connect_limit) : exec::kNoDeadline;
    outcome = run_connect<CoreResult<service::RemoteVectorEnv>>(
        [&](exec::Deadline by) { return wait_job<service::RemoteVectorEnv>(rx, by); }, until);
    // On expiry or an interrupt the attempt is cancelled (a handshake never
    // answered would hold its pool thread for ever) and the receiver goes
    // with this scope: a handle that still comes is dropped by the job.
    if (!std::holds_alternative<Connecting::Completed>(outcome->kind)) cancel.cancel();
  }
  if (auto* interrupted = std::get_if<Connecting::Interrupted>(&outcome->kind))
    throw std::move(interrupted->error);
  auto* done = std::get_if<Connecting::Completed>(&outcome->kind);
  if (done == nullptr) raise_limit_expired(TimedOperation::EnvConnect, *connect_limit);
  auto& connected = done->result;
  if (!connected) raise_core_error(connected.error());

  auto core = std::unique_ptr<ClientCore>(new ClientCore());
  core->role_ = role;
  service::RemoteVectorEnv& env = *connected;
  core->address_ = env.client().address();
  core->env_id_ = env.client_id();
  core->contract_ = env.contract();
  core->num_envs_ = env.num_envs();
  if (!core->contract_.observation_space)
    raise_core_error(
        service::Error::internal("remote environment contract missing observation_space"));
  if (!core->contract_.action_space)
    raise_core_error(service::Error::internal("remote environment contract missing action_space"));
  core->observation_space_ = *core->contract_.observation_space;
  core->action_space_ = *core->contract_.action_space;
  if (role == kVectorEnvClientRole) {
    if (core->num_envs_ < 2)
      raise(PyExc_ValueError, "RemoteVectorEnv requires an endpoint with num_envs >= 2");
  } else if (core->num_envs_ != 1) {
    raise(PyExc_ValueError,
          fmt::format("Endpoint {} serves {} environments. Use RemoteVectorEnv instead.",
                      debug_quote(core->address_), core->num_envs_));
  }
  std::move(phase).finish(0);
  core->slot_ = std::make_shared<RemoteSlot>(std::move(env));
  remember_open(core->slot_);
  core->request_timeout_ = request_timeout;
  core->profile_ = std::move(profile);
  return core;
}

std::optional<Timeout> ClientCore::choose_deadline(std::optional<double> timeout_seconds) const {
  if (timeout_seconds) return optional_timeout(timeout_seconds, "timeout_seconds");
  return request_timeout_;
}

service::StepResult ClientCore::step_rpc(std::vector<spaces::SpaceValue> actions,
                                         const std::optional<Timeout>& deadline) {
  refuse_if_forked("step");
  const std::int64_t ms = static_cast<std::int64_t>(timeout_ms(deadline));
  auto outcome = race_call<service::StepResult>(
      slot_,
      [&actions, ms](service::RemoteVectorEnv& env, exec::Deadline send_until) {
        return env.start_step(service::StepRequest{std::move(actions), ms}, send_until);
      },
      deadline);
  return unwrap(std::move(outcome), deadline);
}

service::ResetResult ClientCore::reset_rpc(std::vector<std::int64_t> seeds,
                                           std::optional<spaces::MetaMap> options,
                                           const std::optional<Timeout>& deadline) {
  refuse_if_forked("reset");
  const std::int64_t ms = static_cast<std::int64_t>(timeout_ms(deadline));
  auto outcome = race_call<service::ResetResult>(
      slot_,
      [&seeds, &options, ms](service::RemoteVectorEnv& env, exec::Deadline send_until) {
        service::ResetRequest request;
        request.seeds = std::move(seeds);
        request.options = std::move(options);
        request.timeout_ms = ms;
        return env.start_reset(std::move(request), send_until);
      },
      deadline);
  return unwrap(std::move(outcome), deadline);
}

std::optional<spaces::Bytes> ClientCore::render_message(std::uint64_t lane,
                                                        const std::optional<Timeout>& deadline) {
  refuse_if_forked("render");
  auto phase = profile_->start("client.render.rpc");
  const std::int64_t ms = static_cast<std::int64_t>(timeout_ms(deadline));
  auto outcome = race_call<spaces::RenderResult>(
      slot_,
      [lane, ms](service::RemoteVectorEnv& env, exec::Deadline send_until) {
        service::RenderRequest request;
        request.env_index = lane;
        request.timeout_ms = ms;
        return env.start_render(request, send_until);
      },
      deadline);
  auto result = unwrap(std::move(outcome), deadline);
  std::move(phase).finish(result.frame ? result.frame->size() : 0);
  return std::move(result.frame);
}

bool ClientCore::shutdown_rpc(std::string reason) {
  refuse_if_forked("shutdown");
  auto outcome = race_op<bool>(
      slot_,
      [reason = std::move(reason)](service::RemoteVectorEnv& env,
                                   const exec::CancellationToken* cancel) {
        return env.shutdown(reason, cancel);
      },
      request_timeout_);
  const bool accepted = unwrap(std::move(outcome), request_timeout_);
  profile_->log_summary_once();
  return accepted;
}

void ClientCore::close_rpc() {
  refuse_if_forked("close");
  auto outcome = race_op<service::CloseResult>(
      slot_,
      [](service::RemoteVectorEnv& env, const exec::CancellationToken* cancel) {
        return env.close(cancel);
      },
      request_timeout_);
  try {
    (void)unwrap(std::move(outcome), request_timeout_);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    TOVREL_WARN(kClientTarget, kCloseDetachWarning);
    // The operation in flight holds the handle's lock; letting go of the
    // session only touches the client's shared state.
    slot_->env.detach();
  }
  profile_->log_summary_once();
}

log::Span ClientCore::span(std::string_view op) const {
  // The switch as read when the client connected (as its phase collector
  // did), not the environment again at every call.
  if (!profile_->enabled()) return log::Span();
  return TOVREL_SPAN(log::Level::Info, kClientTarget, "tovrel.client", log::kv("op", op),
                     log::kv("address", address_));
}

}  // namespace tovrel::python::client
