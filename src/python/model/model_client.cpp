/*
 * Binds a client for a remote model server to Python as the class `PyModelClient`. Construction
 * converts the Python arguments and contract with the interpreter lock held, then connects in a
 * job on the model runtime while the calling thread waits with the lock released, watching for
 * signals and the time limit. A request follows the same pattern: convert under the lock, release
 * it for the wait, retake it, then raise or convert the answer. An exception raised by a signal
 * handler is carried out of the released stretch and thrown once the lock is held again. The
 * borrow flag guards the one connection that all methods share, since other Python threads can run
 * during those waits.
 */
#include "model/model_client.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tovrel/core/address.hpp"
#include "tovrel/core/model/remote.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/heap.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"

#include "binding.hpp"
#include "borrow.hpp"
#include "client/race.hpp"
#include "errors.hpp"
#include "host/args.hpp"
#include "host/py_ref.hpp"
#include "model/python_call.hpp"
#include "registry.hpp"
#include "spaces/gym.hpp"
#include "spaces/spec_view.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python::model {
namespace {

namespace sm = ::tovrel::service::model;
using client::Timeout;
using host::Signature;
using host::with_note;
using service::Error;

constexpr std::string_view kModelClientRole = "model_client";
constexpr ValueBackend kNumpy{};

// Holds the connection along with copies of both spaces, so the space accessors and the
// conversions in `predict` need no network call. `remote` stays null until `make_client` has
// connected, so a client dropped halfway through construction has nothing to close.
struct PyModelClient {
  std::unique_ptr<sm::RemoteModel> remote;
  spaces::SpaceSpec observation_space;
  spaces::SpaceSpec action_space;
  std::string address;
  // Empty means a request waits without a limit. Applied afresh to each predict or close, not to
  // their sum.
  std::optional<Timeout> request_timeout;
  BorrowFlag flag;

  PyModelClient() = default;
  PyModelClient(const PyModelClient&) = delete;
  PyModelClient& operator=(const PyModelClient&) = delete;
  // Closing the stream may wait on the network: not with the lock held.
  ~PyModelClient() {
    // In a forked process the stream is the parent's (on a connection both share): left alone.
    if (remote && exec::forked_after_threads()) (void)remote.release();
    // Returning here still destroys `remote` through the member's own destructor, just without
    // releasing the lock: ReleasedGil needs a live interpreter and a thread that holds the lock.
    // After the fork branch above, `remote` is already null.
    if (!remote || host::interpreter_finalising() || !PyGILState_Check()) return;
    host::ReleasedGil release;
    // Closed explicitly while `release` is in scope; left to the member destructor, it would run
    // after the lock had been retaken.
    remote.reset();
  }
};

// ---- arguments

std::uint32_t u32_arg(py::handle obj, const char* name) {
  return with_note(name, [&] {
    const std::uint64_t v = to_u64(obj);
    // The check must precede the cast, which would wrap silently: 4294967295 passes, while
    // 4294967296 would become 0.
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    return static_cast<std::uint32_t>(v);
  });
}

std::optional<double> opt_float(py::handle obj, const char* name) {
  // An omitted argument (null handle) and an explicit None mean the same thing: no value.
  if (!obj || obj.is_none()) return std::nullopt;
  return with_note(name, [&] { return to_f64(obj); });
}

// ---- the contract, read by attribute

spaces::SpaceSpec contract_space(py::handle contract, const char* attr, const char* message) {
  // PyObject_GetAttrString returns a new reference, which `value` then owns and drops on each way
  // out, including the raise below.
  py::object value = steal(PyObject_GetAttrString(contract.ptr(), attr));
  auto spec = extract_space_spec(value);
  if (!spec) raise(PyExc_TypeError, message);
  return std::move(*spec);
}

// Works on any object with the right attributes, with no check of its class. Runs Python code
// through attribute lookups, so the interpreter lock must be held. On return both spaces are set,
// which `make_client` relies on when it dereferences them.
spaces::EnvContract read_contract(py::handle obj) {
  spaces::EnvContract contract;
  contract.id = to_text(steal(PyObject_GetAttrString(obj.ptr(), "id")));
  {
    py::object n = steal(PyObject_GetAttrString(obj.ptr(), "num_envs"));
    const std::uint64_t v = to_u64(n);
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    contract.num_envs = static_cast<std::uint32_t>(v);
  }
  {
    py::object mode = steal(PyObject_GetAttrString(obj.ptr(), "render_mode"));
    if (!mode.is_none()) contract.render_mode = to_text(mode);
  }
  contract.observation_space = contract_space(
      obj, "observation_space", "env contract observation_space is not a Tovrel space spec");
  contract.action_space =
      contract_space(obj, "action_space", "env contract action_space is not a Tovrel space spec");
  {
    py::object meta = steal(PyObject_GetAttrString(obj.ptr(), "metadata"));
    contract.metadata = meta.is_none() ? spaces::MetaMap{} : py_any_to_meta_map(meta);
  }
  // Fixed here rather than read from the object, so a contract's own autoreset setting has no
  // effect on this client.
  contract.autoreset_mode = spaces::AutoresetMode::Disabled;
  return contract;
}

// ---- time limits

// The limit of a request, whose wait also runs the signal handlers every
// check: the first exception one raises ends the call and is kept in `raised`.
sm::CallLimit call_limit(const std::optional<Timeout>& timeout,
                         std::optional<py::error_already_set>& raised) {
  sm::CallLimit limit;
  // Captures `raised` by reference, so the caller's optional must outlive the request; `predict`
  // and `close` declare it ahead of the scope that makes the call.
  limit.interrupted = [&raised] {
    raised = client::check_signals_released();
    return raised.has_value();
  };
  // With no time limit the request can still be interrupted, because the signal check is already
  // installed.
  if (!timeout) return limit;
  // Zero stands when the timeout yields no duration, and the deadline then keeps its default.
  // Otherwise both are filled in: a duration of 2.5 s gives a limit of 2500000000 ns and a
  // deadline counted from now.
  limit.limit = std::chrono::nanoseconds(std::chrono::seconds(0));
  if (auto d = timeout->duration()) {
    limit.deadline = client::deadline_from(exec::Clock::now(), *timeout);
    limit.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
  }
  return limit;
}

// A request's failure: its time limit ran out, or the mapped core error.
[[noreturn]] void raise_request_error(Error error, const std::optional<Timeout>& timeout) {
  // A timeout error counts as the caller's limit running out only if a limit was set; without one
  // it is reported like other core errors.
  if (timeout && std::holds_alternative<Error::Timeout>(error.kind))
    raise_limit_expired(TimedOperation::ModelRequest, *timeout);
  raise_core_error(std::move(error));
}

// ---- construction

const Signature kClientSig{"PyModelClient",
                           {"address", "env_contract", "execution_horizon",
                            "connect_timeout_seconds", "request_timeout_seconds"},
                           3,
                           2};

std::unique_ptr<PyModelClient> make_client(const py::args& args, const py::kwargs& kwargs) {
  refuse_in_forked_process("PyModelClient");
  auto a = host::bind_args(kClientSig, args, kwargs);
  std::string address = with_note("address", [&] { return to_text(a[0]); });
  // Only an omitted horizon becomes 1. A given 0 is passed on unchanged.
  const std::uint32_t horizon = a[2] ? u32_arg(a[2], "execution_horizon") : 1;
  const auto connect_seconds = opt_float(a[3], "connect_timeout_seconds");
  const auto request_seconds = opt_float(a[4], "request_timeout_seconds");
  log::init_tracing(kModelClientRole);
  exec::settle_heap_thresholds();
  release_deferred();

  spaces::EnvContract contract = read_contract(a[1]);
  // The model server reads the contract two levels below its Join request
  // (the resolve request, then the spec) and refuses a request nested deeper
  // than it reads, ending the stream: refuse such a contract here rather than
  // at the first predict.
  if (!rpc::wire::reads_back_within(rpc::wire::env_spec_to_proto(contract),
                                    rpc::wire::kMaxNesting - 2))
    raise(PyExc_ValueError,
          fmt::format("the env contract's spaces or metadata nest too deep: a model server "
                      "reads messages nested at most {} levels, too few for this contract",
                      rpc::wire::kMaxNesting));
  auto out = std::make_unique<PyModelClient>();
  // The spaces are copied out now because the contract is moved into the connect job below.
  out->observation_space = *contract.observation_space;
  out->action_space = *contract.action_space;
  const auto connect_limit = client::optional_timeout(connect_seconds, "connect_timeout_seconds");
  out->request_timeout = client::optional_timeout(request_seconds, "request_timeout_seconds");
  // Both runtimes are obtained before the job is submitted, so a failure to build one surfaces
  // here with no connect under way.
  exec::Runtime& runtime = exec::model_runtime();
  (void)exec::client_runtime();  // the model's stream ends its call there

  using Connected = tl::expected<sm::RemoteModel, Error>;
  using Connecting = client::RpcOutcome<Connected>;
  // Declared outside the released scope so that the outcome can be turned into Python exceptions
  // after the lock is back.
  std::optional<Connecting> outcome;
  {
    host::ReleasedGil release;
    // Taken before the job is submitted, so time spent queueing counts: with a 5 s limit and 1 s
    // in the queue, 4 s remain for connecting.
    const exec::Deadline start = exec::Clock::now();
    exec::CancellationToken cancel;
    // The token lives in the job: an abandoned connect stops at its next
    // cancellation check and its result is dropped there.
    auto rx = runtime.handle().submit_blocking(
        [address, contract = std::move(contract), cancel]() mutable {
          // `address` was captured by copy because it is parsed again after the connect; the
          // contract is not needed again and is moved.
          return sm::RemoteModel::connect(address, std::move(contract), &cancel);
        });
    const exec::Deadline until =
        connect_limit ? client::deadline_from(start, *connect_limit) : exec::kNoDeadline;
    // The callable waits until `by` and returns an empty optional for "no answer yet", which is
    // distinct from a failed connect. A closed channel means no answer can come, so it is reported
    // as a failure instead of being waited on further.
    outcome = client::run_connect<Connected>(
        [&](exec::Deadline by) -> std::optional<Connected> {
          auto got = rx.recv_until(by);
          if (got) return std::move(*got);
          if (got.error() == exec::RecvError::Timeout) return std::nullopt;
          return Connected(tl::unexpect,
                           Error::internal("the model connect was dropped before it completed"));
        },
        until);
    // Covers both an expired limit and an interrupt. Nothing waits for the job to stop.
    if (!std::holds_alternative<Connecting::Completed>(outcome->kind)) cancel.cancel();
  }
  if (auto* interrupted = std::get_if<Connecting::Interrupted>(&outcome->kind))
    throw std::move(interrupted->error);
  auto* done = std::get_if<Connecting::Completed>(&outcome->kind);
  // Neither interrupted nor completed leaves expiry, which presumes a limit was given; hence the
  // dereference of `connect_limit`.
  if (done == nullptr) raise_limit_expired(TimedOperation::ModelConnect, *connect_limit);
  if (!done->result) raise_core_error(std::move(done->result.error()));
  auto remote = std::make_unique<sm::RemoteModel>(std::move(*done->result));
  remote->execution_horizon = horizon;
  // The address the connection was made to, normalised as the session's.
  auto parsed = service::ConnectAddress::parse(address);
  // A failed parse or normalisation is not raised, as the connection already exists; `address`
  // then stays empty.
  if (parsed) {
    if (auto normal = rpc::normalize_tcp_session_address(parsed->to_string()))
      out->address = std::move(*normal);
  }
  // Set last, so each client handed to Python has a non-null `remote` and the methods dereference
  // it without a check.
  out->remote = std::move(remote);
  return out;
}

// ---- methods

py::object predict(PyModelClient& self, py::handle observation) {
  refuse_in_forked_process("PyModelClient.predict");
  // Kept for the whole call, including the stretch without the lock, when another Python thread
  // may enter a method of the same client.
  auto borrow = Borrow::exclusive(self.flag);
  release_deferred();
  // Reads Python objects, so it has to finish before the lock is released. A mismatch with the
  // observation space surfaces before anything is sent.
  spaces::SpaceValue value =
      py_any_to_space_value_with_backend(observation, self.observation_space, kNumpy);
  std::optional<tl::expected<spaces::SpaceValue, Error>> answer;
  std::optional<py::error_already_set> raised;
  {
    host::ReleasedGil release;
    answer.emplace(
        self.remote->predict(std::move(value), call_limit(self.request_timeout, raised)));
  }
  // Checked before the answer: an interrupted call also comes back with a result, and the
  // handler's exception must win over it.
  if (raised) throw std::move(*raised);
  auto& action = *answer;
  if (!action) raise_request_error(std::move(action.error()), self.request_timeout);
  return space_value_to_py_with_backend(*action, self.action_space, kNumpy);
}

// The two numbers are how many names may be given by position and how many are required: here one
// and none, in `kClientSig` three and two of five.
const Signature kResetSig{"reset", {"seed"}, 1, 0};

// Unlike `predict` and `close`, keeps the interpreter lock throughout and passes no time limit.
py::object reset(PyModelClient& self, const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kResetSig, args, kwargs);
  std::optional<std::int64_t> seed;
  if (a[0] && !a[0].is_none()) seed = with_note("seed", [&] { return to_i64(a[0]); });
  auto borrow = Borrow::exclusive(self.flag);
  self.remote->reset(seed);
  return py::none();
}

// Leaves `remote` in place, so `env_id` and the other accessors still work on a closed client.
py::object close(PyModelClient& self) {
  refuse_in_forked_process("PyModelClient.close");
  auto borrow = Borrow::exclusive(self.flag);
  release_deferred();
  // Starts out as success, and is overwritten by the call below.
  tl::expected<void, Error> closed;
  std::optional<py::error_already_set> raised;
  {
    host::ReleasedGil release;
    closed = self.remote->close(call_limit(self.request_timeout, raised));
  }
  if (raised) throw std::move(*raised);
  if (!closed) raise_request_error(std::move(closed.error()), self.request_timeout);
  return py::none();
}

// CPython takes the text before the `--` line as the class's `__text_signature__`, so that line
// must keep its form and the text must begin with the class name.
constexpr const char* kClassDoc =
    "PyModelClient(address, env_contract, execution_horizon=1, *, connect_timeout_seconds=None, "
    "request_timeout_seconds=None)\n--\n\n"
    "Client handle to a model (policy) server: the model-side mirror of `PyEnvClient`.\n"
    "Bound to one env contract (one route) for its lifetime: it connects to the model\n"
    "endpoint at `address` and handshakes; the first predict resolves its route for\n"
    "`env_contract` (an `EnvContract`, such as a `PyEnvServer`'s `env_contract`).\n"
    "Every episode begins with `reset()`, the first one too: a predict before it raises.\n"
    "`execution_horizon` is the number of actions the model is asked for per predict.\n"
    "Time-outs are in seconds; without them connect and requests wait as long as they take.";

constexpr const char* kEnvIdDoc =
    "env_id($self)\n--\n\n"
    "The env (adapter) routing key this client uses with the model \u2014 a UUIDv7\n"
    "minted at connect.";

constexpr const char* kResetDoc =
    "reset($self, seed=None)\n--\n\n"
    "Begin a new episode (next predict marks a reset boundary). `seed` (the\n"
    "explicit reset seed, if any) rides on every predict of the episode as\n"
    "the served model's `context[\"episode_seed\"]`.";

// Owns one reference for the life of the process, so a repeated registration publishes the same
// type instead of defining it again.
PyObject* g_client_type = nullptr;

}  // namespace

bool register_model_client(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (g_client_type == nullptr) {
      py::class_<PyModelClient> cls(m, "PyModelClient", py::is_final(), kClassDoc);
      // The factory's unique_ptr passes to the Python object; if `make_client` throws, no object
      // is initialised.
      cls.def(py::init([](const py::args& a, const py::kwargs& k) { return make_client(a, k); }),
              "__init__(self, address, env_contract, execution_horizon=1, *, "
              "connect_timeout_seconds=None, request_timeout_seconds=None)\n--\n\n");
      cls.def(
          "address",
          [](PyModelClient& self) {
            // Accessors take a shared borrow, so they may overlap each other but conflict with a
            // predict, reset or close in progress.
            auto borrow = Borrow::shared(self.flag);
            return py::str(self.address);
          },
          "address($self)\n--\n\nThe model endpoint's address this client connected to.");
      cls.def(
          "env_id",
          [](PyModelClient& self) {
            auto borrow = Borrow::shared(self.flag);
            return py::str(self.remote->env_id);
          },
          kEnvIdDoc);
      cls.def(
          "observation_space",
          [](PyModelClient& self) {
            auto borrow = Borrow::shared(self.flag);
            return make_space(self.observation_space);
          },
          "observation_space($self)\n--\n\nThe observation space of the route, as a `Space`.");
      cls.def(
          "action_space",
          [](PyModelClient& self) {
            auto borrow = Borrow::shared(self.flag);
            return make_space(self.action_space);
          },
          "action_space($self)\n--\n\nThe action space of the route, as a `Space`.");
      cls.def(
          "reset",
          [](PyModelClient& self, const py::args& a, const py::kwargs& k) {
            return reset(self, a, k);
          },
          kResetDoc);
      cls.def(
          "predict",
          [](PyModelClient& self, py::object observation) { return predict(self, observation); },
          py::arg("observation"),
          "predict($self, observation)\n--\n\n"
          "Send one observation of the observation space to the model and return its action,\n"
          "converted to the action space (NumPy arrays for array leaves). A failed or\n"
          "timed-out request raises, as does a predict before the first `reset()`.");
      cls.def(
          "close", [](PyModelClient& self) { return close(self); },
          "close($self)\n--\n\n"
          "End the current episode and release the route on the model (nothing to do when no\n"
          "predict resolved it).");
      // `release` gives up the wrapper's reference without dropping it, which leaves the global as
      // its owner.
      g_client_type = cls.release().ptr();
    }
    return reg.add_borrowed("PyModelClient", g_client_type);
  });
}

}  // namespace tovrel::python::model
