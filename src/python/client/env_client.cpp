// PyEnvClient (one lane, single-environment values) and PyVectorEnvClient
// (two lanes or more, batched values) over the client core.
#include "client/env_client.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/options.h>

#include "binding.hpp"
#include "borrow.hpp"
#include "client/client_core.hpp"
#include "host/args.hpp"
#include "registry.hpp"
#include "spaces/gym.hpp"
#include "spaces/spec_view.hpp"
#include "spaces/tensor.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python {
namespace client {

// Keeps "no options" apart from "empty options": a null handle or None gives nullopt, while an
// empty dict still goes through the decoder.
std::optional<spaces::MetaMap> decode_options(py::handle options) {
  if (!options || options.is_none()) return std::nullopt;
  return py_any_to_meta_map(options);
}

namespace {

// The clients read and write array leaves as NumPy arrays.
constexpr ValueBackend kNumpy{};

// The state behind one Python client object. The flag sits beside the core rather than in it, so a
// borrow is taken before the core is touched. The constructor binding fills `core` before the
// object reaches Python and nothing here resets it, which is why borrowers dereference it without
// a null check.
struct ClientObject {
  std::unique_ptr<ClientCore> core;
  BorrowFlag flag;
};

// A borrow of a client object and its core.
class ClientBorrow {
 public:
  // For operations that go out to the environment; ClientCall takes this one, so step, reset,
  // render, close and shutdown on one object exclude each other.
  static ClientBorrow exclusive(ClientObject& obj) {
    return ClientBorrow(obj, Borrow::exclusive(obj.flag));
  }
  // For the accessors that only read what was stored at connect.
  static ClientBorrow shared(ClientObject& obj) {
    return ClientBorrow(obj, Borrow::shared(obj.flag));
  }
  ClientCore& core() const { return *obj_->core; }

 private:
  ClientBorrow(ClientObject& obj, Borrow borrow) : obj_(&obj), borrow_(std::move(borrow)) {}
  // Not owned: the Python object holding it has to outlive the borrow, which it does while one of
  // its methods is running.
  ClientObject* obj_;
  Borrow borrow_;
};

// One call on a client object: the client borrowed exclusively and the call's span entered,
// both for as long as the call lasts.
class ClientCall {
 public:
  // Members are initialised in the order they are declared, and each needs the one before: the
  // core is reached through the borrow, the span comes from the core, and `entered_` comes from
  // the span.
  ClientCall(ClientObject& obj, std::string_view op)
      : borrow_(ClientBorrow::exclusive(obj)),
        span_(borrow_.core().span(op)),
        entered_(span_.enter()) {}
  ClientCore& core() const { return borrow_.core(); }

 private:
  // Keep this order. Destruction runs backwards, so the span is left first, then ended, and the
  // borrow is given up last.
  ClientBorrow borrow_;
  log::Span span_;
  log::Span::Entered entered_;
};

// Two distinct types without state of their own, so that pybind11 can register two classes while
// the shared methods take a plain ClientObject.
struct PyEnvClient : ClientObject {};
struct PyVectorEnvClient : ClientObject {};

// ---- arguments

using host::with_note;

// None becomes nullopt, which for step, reset and render makes choose_deadline fall back to the
// client's request timeout.
std::optional<double> time_arg(py::handle value, const char* name) {
  return with_note(name, [&]() -> std::optional<double> {
    if (value.is_none()) return std::nullopt;
    return to_f64(value);
  });
}

std::string str_arg(py::handle value, const char* name) {
  return with_note(name, [&] { return to_text(value); });
}

// Gives an empty vector for None. Otherwise the value has to be a sequence of integers; sets and
// generators are refused because they are not sequences.
std::vector<std::int64_t> seeds_arg(py::handle value) {
  return with_note("seeds", [&]() -> std::vector<std::int64_t> {
    if (value.is_none()) return {};
    // Must come before the sequence test, since a Python str is itself a sequence and would pass
    // it.
    if (PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(value.ptr())) {
      raise(PyExc_TypeError,
            fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(value)));
    }
    return to_i64_list(value);
  });
}

std::uint64_t index_arg(py::handle value) {
  return with_note("env_index", [&]() -> std::uint64_t {
    // Accepts ints and objects with `__index__`, such as NumPy integers. A float like 1.0 has no
    // `__index__` and gets the TypeError instead of being truncated.
    if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr())) {
      raise(PyExc_TypeError,
            fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)));
    }
    return to_u64(value);
  });
}

// ---- results

py::dict info_to_pydict(const std::optional<spaces::MetaMap>& info) {
  // Missing infos still yield a dict, because the callers go on to add their own keys to it.
  if (!info) return py::dict();
  return meta_map_to_pydict(*info);
}

// Adds a key only when the environment's own info does not already have it, so a value reported by
// the environment wins over the client's.
void add_missing(py::dict& info, const char* key, py::object value) {
  PyObject* name = interned_name(key);
  const int found = PyDict_Contains(info.ptr(), name);
  // PyDict_Contains answers -1 with a Python exception set; that exception has to be passed on
  // before `found` is read as a yes or no.
  if (found < 0) throw_pending();
  if (found == 0 && PyDict_SetItem(info.ptr(), name, value.ptr()) != 0) throw_pending();
}

// Builds the list at its final size with empty slots and fills each in place. The explicit lengths
// keep any NUL characters inside a text.
py::list str_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // PyList_SET_ITEM takes over the reference it is given, hence the release(); without it the
    // string would be released twice.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    steal(PyUnicode_FromStringAndSize(texts[i].data(),
                                                      static_cast<Py_ssize_t>(texts[i].size())))
                        .release()
                        .ptr());
  }
  return out;
}

// std::vector<bool> packs its flags into bits and has no data() to copy from, so each flag is
// widened to one byte: {true, false, true} becomes the bytes 1, 0, 1 with shape {3}.
py::object vector_bool_to_py(const std::vector<bool>& flags) {
  spaces::Bytes bytes(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) bytes[i] = flags[i] ? 1 : 0;
  return make_tensor(std::move(bytes), {flags.size()}, "bool");
}

py::object rewards_to_py(const std::vector<double>& rewards) {
  spaces::Bytes bytes(rewards.size() * sizeof(double));
  // The guard avoids calling memcpy with the possibly null data() of empty vectors. Three rewards
  // copy 24 bytes and give a tensor of shape {3}.
  if (!rewards.empty()) std::memcpy(bytes.data(), rewards.data(), bytes.size());
  return make_tensor(std::move(bytes), {rewards.size()}, "float64");
}

// ---- shared methods

py::object render_impl(ClientObject& self, py::handle env_index, py::handle timeout_seconds) {
  // Arguments are converted before the ClientCall is made. Conversion may run Python code such as
  // `__index__` and may throw, and this way it does so with no exclusive borrow held and no span
  // open.
  const std::uint64_t lane = index_arg(env_index);
  const auto timeout = time_arg(timeout_seconds, "timeout_seconds");
  ClientCall call(self, "render");
  ClientCore& core = call.core();
  const auto deadline = core.choose_deadline(timeout);
  auto frame = core.render_message(lane, deadline);
  // No frame is an ordinary outcome and becomes None; failures arrive as exceptions from
  // render_message.
  if (!frame) return py::none();
  return decode_render_frame(*frame);
}

void close_impl(ClientObject& self) {
  ClientCall call(self, "close");
  call.core().close_rpc();
}

bool shutdown_impl(ClientObject& self, py::handle reason) {
  // Converted ahead of the borrow, as in render_impl, so a bad `reason` raises before the client
  // is touched.
  std::string text = str_arg(reason, "reason");
  ClientCall call(self, "shutdown");
  return call.core().shutdown_rpc(std::move(text));
}

py::object handshake_impl(ClientObject& self) {
  // Sends nothing: the contract was stored at connect, so a shared borrow is enough. The span is
  // entered by hand because ClientCall would borrow exclusively.
  auto borrow = ClientBorrow::shared(self);
  auto span = borrow.core().span("handshake");
  auto entered = span.enter();
  return env_contract_to_py(borrow.core().contract());
}

std::unique_ptr<ClientCore> connect_impl(std::string_view role, py::handle address,
                                         py::handle connect_timeout_seconds,
                                         py::handle request_timeout_seconds) {
  // Every argument is checked before any connection is attempted, in this order, so with several
  // bad ones the address is the one reported. There is no span here, as spans come from a core
  // that does not exist yet.
  std::string text = str_arg(address, "address");
  const auto connect_limit = time_arg(connect_timeout_seconds, "connect_timeout_seconds");
  const auto request_limit = time_arg(request_timeout_seconds, "request_timeout_seconds");
  return ClientCore::connect(role, text, connect_limit, request_limit);
}

// ---- PyEnvClient

py::tuple env_step(PyEnvClient& self, py::handle actions, py::handle timeout_seconds) {
  const auto timeout = time_arg(timeout_seconds, "timeout_seconds");
  ClientCall call(self, "step");
  ClientCore& core = call.core();
  // Read once and used to skip measuring the action and observation when nobody collects the
  // figures.
  const bool profiling = core.profile()->enabled();
  // Two nested timers: this one also covers decoding the action and building the Python results,
  // while `client.step.rpc` below is finished as soon as the result has been measured.
  auto total = core.profile()->start("client.step.total");
  const auto deadline = core.choose_deadline(timeout);
  // Unlike the timeout, the action can only be decoded inside the call, because its layout comes
  // from the core's action space. A bad action therefore raises while the client is borrowed, but
  // before anything is sent.
  spaces::SpaceValue action =
      py_any_to_space_value_with_backend(actions, core.action_space(), kNumpy);
  // Has to be measured here, before the action is moved into `lanes`.
  const std::uint64_t action_bytes = profiling ? spaces::space_value_size(action) : 0;
  auto rpc = core.profile()->start("client.step.rpc");
  // step_rpc takes one action per lane, so the single action travels as a vector of one.
  std::vector<spaces::SpaceValue> lanes;
  lanes.push_back(std::move(action));
  service::StepResult result = core.step_rpc(std::move(lanes), deadline);

  // Lane 0 is the only lane read. Each vector is tested before it is indexed, so an empty one
  // gives None, 0.0 or False instead of an out-of-range read. The pointer refers into `result`,
  // which must stay in place until the observation is converted.
  const spaces::SpaceValue* obs = result.observations.empty() ? nullptr : &result.observations[0];
  const double reward = result.rewards.empty() ? 0.0 : result.rewards[0];
  const bool terminated = !result.terminated.empty() && result.terminated[0];
  const bool truncated = !result.truncated.empty() && result.truncated[0];
  const std::uint64_t obs_bytes = profiling && obs != nullptr ? spaces::space_value_size(*obs) : 0;
  // Sum of the action size, the observation size and the number of info entries. With 8, 32 and 2
  // entries it is 42; with profiling off the two sizes are 0.
  const std::uint64_t bytes = action_bytes + obs_bytes + (result.infos ? result.infos->size() : 0);
  std::move(rpc).finish(bytes);

  py::object observation =
      obs != nullptr ? space_value_to_py_with_backend(*obs, core.observation_space(), kNumpy)
                     : py::none();
  py::dict info = info_to_pydict(result.infos);
  add_missing(info, "episode_ids", str_list(result.episode_ids));
  // The key appears only on a step that ends the episode, either by termination or by truncation.
  // Both flags together still count as one episode.
  if (terminated || truncated) add_missing(info, "completed_episodes", py::int_(1));
  std::move(total).finish(bytes);
  return py::make_tuple(observation, py::float_(reward), py::bool_(terminated),
                        py::bool_(truncated), info);
}

py::tuple env_reset(PyEnvClient& self, py::handle seeds, py::handle options,
                    py::handle timeout_seconds) {
  // Seeds and timeout are converted before the borrow is taken; the options wait until after it,
  // inside the total timer.
  std::vector<std::int64_t> seed_list = seeds_arg(seeds);
  const auto timeout = time_arg(timeout_seconds, "timeout_seconds");
  ClientCall call(self, "reset");
  ClientCore& core = call.core();
  const bool profiling = core.profile()->enabled();
  auto total = core.profile()->start("client.reset.total");
  const auto deadline = core.choose_deadline(timeout);
  std::optional<spaces::MetaMap> opts = decode_options(options);
  // Counted now because `opts` is moved into reset_rpc below.
  const std::uint64_t option_entries = opts ? opts->size() : 0;
  auto rpc = core.profile()->start("client.reset.rpc");
  service::ResetResult result = core.reset_rpc(std::move(seed_list), std::move(opts), deadline);
  // An empty observation list turns into None, as in env_step.
  const spaces::SpaceValue* obs = result.observations.empty() ? nullptr : &result.observations[0];
  const std::uint64_t obs_bytes = profiling && obs != nullptr ? spaces::space_value_size(*obs) : 0;
  const std::uint64_t info_entries = result.infos ? result.infos->size() : 0;
  std::move(rpc).finish(obs_bytes + info_entries);

  py::object observation =
      obs != nullptr ? space_value_to_py_with_backend(*obs, core.observation_space(), kNumpy)
                     : py::none();
  py::dict info = info_to_pydict(result.infos);
  add_missing(info, "episode_ids", str_list(result.episode_ids));
  // The total adds the number of option entries, which the rpc figure above leaves out.
  std::move(total).finish(obs_bytes + option_entries + info_entries);
  return py::make_tuple(observation, info);
}

// ---- PyVectorEnvClient

py::tuple vector_step(PyVectorEnvClient& self, py::handle actions, py::handle timeout_seconds) {
  const auto timeout = time_arg(timeout_seconds, "timeout_seconds");
  ClientCall call(self, "step");
  ClientCore& core = call.core();
  const auto deadline = core.choose_deadline(timeout);
  // Splits the batch into one value per lane. The lane count comes from the core, not from the
  // input, so the decoder knows how many lanes to expect.
  auto lanes = py_any_to_batched_space_values_with_backend(actions, core.action_space(),
                                                           core.num_envs(), kNumpy);
  service::StepResult result = core.step_rpc(std::move(lanes), deadline);
  // Only the observations are moved out of `result`; its rewards, flags, infos and ids are still
  // read below.
  py::object observations = batched_space_values_to_py_with_backend(
      std::move(result.observations), core.observation_space(), kNumpy);
  py::dict info = info_to_pydict(result.infos);
  add_missing(info, "episode_ids", str_list(result.episode_ids));
  // Added on each step, with 0 when no episode ended, whereas the single client leaves the key
  // out. An environment's own value is still kept.
  add_missing(info, "completed_episodes", py::int_(result.completed_episodes.size()));
  return py::make_tuple(observations, rewards_to_py(result.rewards),
                        vector_bool_to_py(result.terminated), vector_bool_to_py(result.truncated),
                        info);
}

py::tuple vector_reset(PyVectorEnvClient& self, py::handle seeds, py::handle options,
                       py::handle timeout_seconds) {
  // Same order as env_reset: seeds and timeout first, then the borrow, then the options.
  std::vector<std::int64_t> seed_list = seeds_arg(seeds);
  const auto timeout = time_arg(timeout_seconds, "timeout_seconds");
  ClientCall call(self, "reset");
  ClientCore& core = call.core();
  const auto deadline = core.choose_deadline(timeout);
  std::optional<spaces::MetaMap> opts = decode_options(options);
  service::ResetResult result = core.reset_rpc(std::move(seed_list), std::move(opts), deadline);
  // Gives the lanes' observations away to the converter, so nothing after this may read them;
  // infos and episode ids are separate members and stay usable.
  py::object observations = batched_space_values_to_py_with_backend(
      std::move(result.observations), core.observation_space(), kNumpy);
  py::dict info = info_to_pydict(result.infos);
  add_missing(info, "episode_ids", str_list(result.episode_ids));
  return py::make_tuple(observations, info);
}

// ---- classes

template <class T>
void define_common(py::class_<T>& cls, const char* name, std::string_view role) {
  // The text before `--` has the form CPython reads as a text signature; keep it in step with the
  // py::arg list below.
  constexpr const char* init_doc =
      "__init__(self, address, *, connect_timeout_seconds=None, "
      "request_timeout_seconds=None)\n--\n\n";
  // The role is captured as a view, so it has to point at storage that lasts as long as the class;
  // the callers pass the constants from client_core.hpp.
  cls.def(py::init([role](py::object address, py::object connect_timeout_seconds,
                          py::object request_timeout_seconds) {
            auto obj = std::make_unique<T>();
            // If connecting throws, `obj` is destroyed on the way out and Python never gets a
            // client without a core.
            obj->core =
                connect_impl(role, address, connect_timeout_seconds, request_timeout_seconds);
            return obj;
          }),
          py::arg("address"), py::kw_only(), py::arg("connect_timeout_seconds") = py::none(),
          py::arg("request_timeout_seconds") = py::none(), init_doc);
  // The temporary borrow lasts to the end of the full expression, so the string is copied into
  // Python before the borrow ends. The other one-line accessors below rely on the same rule.
  cls.def(
      "address", [](T& self) { return py::str(ClientBorrow::shared(self).core().address()); },
      "address($self)\n--\n\nThe environment endpoint's address this client connected to.");
  cls.def(
      "env_id", [](T& self) { return py::str(ClientBorrow::shared(self).core().env_id()); },
      "env_id($self)\n--\n\nThis connection's container id (UUIDv7) \u2014 a stable "
      "correlation\nidentity, distinct from the "
      "human env name on the contract.");
  cls.def(
      "handshake", [](T& self) { return handshake_impl(self); },
      "handshake($self)\n--\n\n"
      "The environment contract agreed at connect, as an `EnvContract`.");
  cls.def(
      "observation_space",
      [](T& self) { return make_space(ClientBorrow::shared(self).core().observation_space()); },
      "observation_space($self)\n--\n\nThe observation space of one lane, as a `Space`.");
  cls.def(
      "action_space",
      [](T& self) { return make_space(ClientBorrow::shared(self).core().action_space()); },
      "action_space($self)\n--\n\nThe action space of one lane, as a `Space`.");
  // Only `env_index` may be given by position; leaving it out renders lane 0, which suits the
  // single-lane client.
  cls.def(
      "render",
      [](T& self, py::object env_index, py::object timeout_seconds) {
        return render_impl(self, env_index, timeout_seconds);
      },
      py::arg("env_index") = py::int_(0), py::kw_only(), py::arg("timeout_seconds") = py::none(),
      "render($self, env_index=0, *, timeout_seconds=None)\n--\n\n"
      "Render lane `env_index`: an HWC uint8 `Tensor`, or None when the environment\n"
      "returns no frame.");
  cls.def(
      "close", [](T& self) { close_impl(self); },
      "close($self)\n--\n\n"
      "Close the session: the server ends its episodes and lets the client go. A close\n"
      "that times out leaves the session behind with a warning.");
  cls.def(
      "shutdown", [](T& self, py::object reason) { return shutdown_impl(self, reason); },
      py::arg("reason") = py::str("owner shutdown"),
      "shutdown($self, reason=\"owner shutdown\")\n--\n\n"
      "Ask the environment server to shut down, giving `reason`. Returns whether the server\n"
      "accepted (a server accepts only when remote shutdown is allowed).");
  (void)name;
}

// reset() and step() with the arguments both classes take: `reset` and `step` make the calls,
// `reset_doc` and `step_doc` say what they do (after the signature line written here).
template <class T>
void define_reset_step(py::class_<T>& cls,
                       py::tuple (*reset)(T&, py::handle, py::handle, py::handle),
                       const char* reset_doc, py::tuple (*step)(T&, py::handle, py::handle),
                       const char* step_doc) {
  // The function pointer is captured by value, so the binding does not depend on this function's
  // parameters after it returns. The joined doc string is a temporary, which works because
  // pybind11 copies doc strings while it defines the method.
  cls.def(
      "reset",
      [reset](T& self, py::object seeds, py::object options, py::object timeout_seconds) {
        return reset(self, seeds, options, timeout_seconds);
      },
      py::arg("seeds") = py::none(), py::arg("options") = py::none(), py::kw_only(),
      py::arg("timeout_seconds") = py::none(),
      (std::string("reset($self, seeds=None, options=None, *, timeout_seconds=None)\n--\n\n") +
       reset_doc)
          .c_str());
  cls.def(
      "step",
      [step](T& self, py::object actions, py::object timeout_seconds) {
        return step(self, actions, timeout_seconds);
      },
      py::arg("actions"), py::kw_only(), py::arg("timeout_seconds") = py::none(),
      (std::string("step($self, actions, *, timeout_seconds=None)\n--\n\n") + step_doc).c_str());
}

// Both stay null until create_classes has run to its end, and then each holds one strong reference
// that is never given back.
PyObject* g_env_client_type = nullptr;
PyObject* g_vector_env_client_type = nullptr;

// Must run once per process: pybind11 refuses to register the same C++ type a second time.
// register_env_clients guards this through the globals set at the end.
void create_classes(py::module_ m) {
  py::class_<PyEnvClient> env_cls(
      m, "PyEnvClient", py::is_final(),
      "PyEnvClient(address, *, connect_timeout_seconds=None, "
      "request_timeout_seconds=None)\n--\n\n"
      "A client of one environment endpoint, used like a Gymnasium environment: it connects\n"
      "to `address`, handshakes, and then resets and steps the remote environment, which\n"
      "must be one lane (an endpoint of several lanes takes a `PyVectorEnvClient`).\n"
      "Time-outs are in seconds; a request's own `timeout_seconds` replaces\n"
      "`request_timeout_seconds` for that request.");
  define_common(env_cls, "PyEnvClient", kEnvClientRole);
  define_reset_step(
      env_cls, &env_reset,
      "Start a new episode and return `(observation, info)`. `seeds` is a list of reset\n"
      "seeds, `options` a dict handed to the environment's reset; `info` carries the\n"
      "episode's id under \"episode_ids\".",
      &env_step,
      "Take one action of the action space and return\n"
      "`(observation, reward, terminated, truncated, info)`.");

  py::class_<PyVectorEnvClient> vec_cls(
      m, "PyVectorEnvClient", py::is_final(),
      "PyVectorEnvClient(address, *, connect_timeout_seconds=None, "
      "request_timeout_seconds=None)\n--\n\n"
      "A client of one environment endpoint, used like a Gymnasium vector environment: every\n"
      "call covers all `num_envs()` lanes at once, which must be two or more (an endpoint of\n"
      "one lane takes a `PyEnvClient`). Time-outs are in seconds; a request's own\n"
      "`timeout_seconds` replaces `request_timeout_seconds` for that request.");
  define_common(vec_cls, "PyVectorEnvClient", kVectorEnvClientRole);
  define_reset_step(
      vec_cls, &vector_reset,
      "Reset every lane and return `(observations, info)`, the observations batched along a\n"
      "leading lane axis. `seeds` is a list of reset seeds, `options` a dict handed to the\n"
      "environment's reset; `info` carries the episodes' ids under \"episode_ids\".",
      &vector_step,
      "Step every lane with its action (batched along a leading lane axis) and return\n"
      "`(observations, rewards, terminated, truncated, info)`, each batched the same way:\n"
      "the rewards, terminated and truncated flags as `Tensor`s of one element per lane\n"
      "(`numpy.asarray` reads them without a copy).");
  // Defined only on the vector class, since the single client has one lane by definition.
  vec_cls.def(
      "num_envs",
      [](PyVectorEnvClient& self) {
        return py::int_(ClientBorrow::shared(self).core().num_envs());
      },
      "num_envs($self)\n--\n\nThe number of lanes (sub-environments) of the endpoint.");

  // Kept for the life of the process: a later module object re-adds them.
  g_env_client_type = env_cls.release().ptr();
  // release() hands the reference over without dropping it, so the type survives the end of the
  // local `vec_cls`.
  g_vector_env_client_type = vec_cls.release().ptr();
}

}  // namespace
}  // namespace client

bool register_env_clients(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    // Testing one pointer is enough, as both are set together in the last steps of create_classes.
    // A second module object skips creation and just receives the existing types.
    if (client::g_env_client_type == nullptr) client::create_classes(m);
    // The reference stays with the global; a failed add stops here and reports false, leaving the
    // second class unadded.
    if (!reg.add_borrowed("PyEnvClient", client::g_env_client_type)) return false;
    if (!reg.add_borrowed("PyVectorEnvClient", client::g_vector_env_client_type)) return false;
    return true;
  });
}

}  // namespace tovrel::python
