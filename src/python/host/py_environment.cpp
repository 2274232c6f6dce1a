/*
 * Wraps a Python environment object so that a server can call it as a C++ environment, either one
 * scalar object per lane or one vectorized object. Construction reads the spaces, metadata and
 * autoreset mode into a contract and fails early on what cannot be served. After that, reset,
 * step, render and close run their Python work through spawn_py, which takes the interpreter lock
 * and turns failures into EnvRuntimeError. Values are converted inside that work, while policy
 * checks and conformance warnings run outside it on the converted values. The build functions at
 * the end put wrappers together under one server number.
 */
#include "host/py_environment.hpp"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "tovrel/base/saturating.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/grpc/env/answer_bytes.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/spaces/value.hpp"

#include "host/conversion.hpp"
#include "spaces/common.hpp"
#include "spaces/gym.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python::host {

using spaces::EnvRuntimeError;
using spaces::MetaMap;
using spaces::MetaValue;
using spaces::SpaceValue;
using Nanos = std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Validation policy and conformance warnings

spaces::ValidationPolicy validation_policy_from_env() {
  // The qualifier matters: the unqualified name would find this very function and recurse.
  return spaces::validation_policy_from_env();
}

// Success covers two cases, a conforming value and one that the policy only warns about; the
// latter adds to `warnings` unless `warned` already holds its kind and path. A rejected value is
// returned as an error and leaves both containers untouched.
tl::expected<void, EnvRuntimeError> enforce(spaces::ValidationPolicy policy, WarnedSet& warned,
                                            const spaces::SpaceSpec& spec, const SpaceValue& value,
                                            std::string_view kind,
                                            std::vector<ConformanceWarning>& warnings) {
  spaces::PolicyVerdict verdict = spaces::check(policy, spec, value);
  switch (verdict.kind) {
    case spaces::PolicyVerdict::Kind::Pass:
      return {};
    case spaces::PolicyVerdict::Kind::Warning: {
      // The detail text is not part of the key. Once "observation" has been reported at some path,
      // a later and different mismatch at that path passes silently, so a long episode does not
      // repeat the warning on each step.
      auto key = std::make_pair(std::string(kind), verdict.error.path);
      if (!warned.insert(key).second) return {};
      warnings.push_back(
          ConformanceWarning{std::string(kind), verdict.error.path, verdict.error.to_string()});
      return {};
    }
    case spaces::PolicyVerdict::Kind::Reject:
      break;
  }
  // A rejected action is the caller's bad input, so it gets the invalid-value error; a rejected
  // observation was produced by the environment and counts as a runtime failure. The choice hangs
  // on the literal "action" that the step methods pass as `kind`.
  if (kind == "action")
    return tl::unexpected(EnvRuntimeError::invalid_value(verdict.error.to_string()));
  return tl::unexpected(EnvRuntimeError::runtime(verdict.error.to_string()));
}

// Puts the warnings into the info map under kConformanceKey as a list of maps with detail, kind
// and path. An entry the environment itself stored under that key is replaced.
void inject_conformance_warnings(std::optional<MetaMap>& info,
                                 std::vector<ConformanceWarning> warnings) {
  // Leaving before the emplace keeps an absent info absent, so a client can still tell it from an
  // empty one.
  if (warnings.empty()) return;
  if (!info) info.emplace();
  spaces::MetaList list;
  list.reserve(warnings.size());
  for (auto& w : warnings) {
    MetaMap entry;
    entry.emplace("detail", MetaValue::text(std::move(w.detail)));
    entry.emplace("kind", MetaValue::text(std::move(w.kind)));
    entry.emplace("path", MetaValue::text(std::move(w.path)));
    list.push_back(MetaValue::map(std::move(entry)));
  }
  (*info)[std::string(kConformanceKey)] = MetaValue::list(std::move(list));
}

// Gives "TypeName: text" and must run with the interpreter lock held, as spawn_py does from inside
// its handler. If the type name cannot be read, "Exception" stands in for it, so that describing
// one error does not raise a second.
std::string describe_py_exception(const py::error_already_set& error) {
  py::handle value = error.value();
  std::string name = "Exception";
  try {
    name = type_qualname(value);
  } catch (py::error_already_set&) {
  }
  PyObject* text = PyObject_Str(value.ptr());
  if (text == nullptr) {
    // The failed str() leaves its own exception pending, which would otherwise surface in some
    // unrelated later Python call.
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  // A lone surrogate (a file name's byte that "surrogateescape" kept) has no
  // UTF-8 form: it is shown as U+FFFD, the rest of the text kept.
  std::string out = name + ": " + lossy_text(text);
  // PyObject_Str returned a new reference, which is given back only after the text has been copied
  // into `out`.
  Py_DECREF(text);
  return out;
}

// ---------------------------------------------------------------------------
// The hand-off of a wrapper operation's Python work

namespace {

// The server whose environment this thread is calling (0: none).
thread_local std::uint64_t g_calling_server = 0;

// Runs `work` holding the interpreter lock. The core calls the wrapper on
// threads of our own that may block (a lane's thread, or a blocking-pool
// thread holding the vector adapter's lock), so the work runs right here:
// another hand-off to a pool would only add latency to every step.
// This is where a failure of the Python side becomes the environment's
// error, a Runtime one: a Python exception "{op} failed: {exception}", any
// other failure of the work "{op} task panicked: {what}".
template <class F>
auto spawn_py(std::uint64_t server, std::string_view op, std::optional<std::uint64_t> lane,
              F&& work) -> tl::expected<std::invoke_result_t<F&>, EnvRuntimeError> {
  using T = std::invoke_result_t<F&>;
  // The former value is kept because calls can nest on one thread. If server 3's environment calls
  // into server 5 on the same thread, the variable reads 5 during the inner call and 3 again after
  // it. The destructor of `restore` also covers the early return below.
  const std::uint64_t outer = std::exchange(g_calling_server, server);
  struct Restore {
    std::uint64_t value;
    ~Restore() { g_calling_server = value; }
  } restore{outer};
  // The gate is entered before the lock is requested. A refusal returns without touching the
  // interpreter and without a matching leave().
  if (!PythonGate::enter(op, lane))
    return tl::unexpected(EnvRuntimeError::runtime(
        fmt::format("{} task panicked: the Python interpreter is shutting down", op)));
  // An expected has to hold something from the start, so it begins as an error with empty text,
  // which the result or one of the handlers replaces.
  tl::expected<T, EnvRuntimeError> out = tl::unexpected(EnvRuntimeError::runtime(std::string()));
  {
    // This inner scope makes the lock go away before PythonGate::leave() runs. The handlers sit
    // inside it too, because describing and destroying a Python exception needs the lock.
    ScopedGil gil;
    try {
      out = work();
    } catch (py::error_already_set& e) {
      // This handler has to stand before the one for std::exception: error_already_set derives
      // from it, and in the other order a Python exception would be reported as "panicked" instead
      // of "failed".
      out = tl::unexpected(
          EnvRuntimeError::runtime(fmt::format("{} failed: {}", op, describe_py_exception(e))));
    } catch (const std::exception& e) {
      out = tl::unexpected(
          EnvRuntimeError::runtime(fmt::format("{} task panicked: {}", op, e.what())));
    } catch (abi::__forced_unwind&) {
      // A forced unwind, which glibc uses to end a thread, must not be swallowed: finishing the
      // handler without rethrowing aborts the process. It therefore also needs its own handler
      // ahead of the catch-all.
      park_forever();  // ended by the exiting interpreter: the lock it held is gone
    } catch (...) {
      out = tl::unexpected(
          EnvRuntimeError::runtime(fmt::format("{} task panicked: unknown failure", op)));
    }
    // Drops an error indicator that the work left set without throwing, so the next Python code on
    // this thread does not trip over it.
    PyErr_Clear();
  }
  PythonGate::leave();
  return out;
}

// Numbering starts at 1 because 0 means "no server" in g_calling_server.
std::atomic<std::uint64_t> g_next_server{1};

}  // namespace

// Answers for the current thread only: true while that thread is inside spawn_py for this server.
// The test against 0 is needed because an idle thread also holds 0 and would otherwise match an
// unnumbered server.
bool in_environment_call_of(std::uint64_t server) noexcept {
  return server != 0 && g_calling_server == server;
}

namespace {

log::Span op_span(std::string_view name, std::uint64_t num_envs) {
  return TOVREL_SPAN(log::Level::Info, kEnvLogTarget, name, log::kv("num_envs", num_envs));
}

// Counts top-level entries, not bytes; reset_single and step_single add this count to the
// observation's size for their profiler totals.
std::uint64_t info_entries(const std::optional<MetaMap>& info) { return info ? info->size() : 0; }

std::atomic<bool> g_reset_options_warned{false};

// Whether the environment's reset can take options; warns (once per process)
// when it cannot.
bool reset_takes_options(py::handle env) {
  // Reads the signature of the bound reset method. With `reset(self, *, seed=None)` the answer is
  // false; with a parameter named `options`, or with `**kwargs`, it is true. Needs the interpreter
  // lock.
  bool accepted = false;
  try {
    py::object inspect = import_module("inspect");
    py::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    py::object reset = steal(PyObject_GetAttrString(env.ptr(), "reset"));
    py::object params = inspect.attr("signature")(reset).attr("parameters");
    if (params.contains("options")) {
      accepted = true;
    } else {
      // No parameter is named "options", but one of the var-keyword kind would still accept it by
      // name.
      for (py::handle p : params.attr("values")()) {
        if (py::object(p.attr("kind")).equal(var_keyword)) {
          accepted = true;
          break;
        }
      }
    }
  } catch (py::error_already_set&) {
    accepted = true;  // no signature to read: pass the options
  }
  if (!accepted) {
    // Lanes may get here from several threads; exchange() lets just one of them see false and log.
    // The answer stays false for the others as well, so they also reset without options.
    if (!g_reset_options_warned.exchange(true)) {
      TOVREL_WARN(kEnvLogTarget,
                  "reset options were requested but this environment's reset() takes no options "
                  "parameter; resetting "
                  "without them");
    }
    return false;
  }
  return true;
}

// A copy of `form` with dicts and lists of its own; every other value (None,
// bool, int, float, str, bytes: all immutable) is the same object.
py::object with_own_containers(py::handle form) {
  // Works recursively. For {"a": [1, b"x"]} the result is a new dict with a new list, while 1 and
  // b"x" stay the same objects. Only exact dicts and lists are rebuilt; a subclass would fall
  // through to the end and be shared.
  if (PyDict_CheckExact(form.ptr())) {
    py::dict out;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(form))
      out[key] = with_own_containers(value);
    return out;
  }
  if (PyList_CheckExact(form.ptr())) {
    py::list out;
    for (py::handle item : form) out.append(with_own_containers(item));
    return out;
  }
  return py::reinterpret_borrow<py::object>(form);
}

// The Python form of the options of the resets running now, by the shared
// map it was made from; only touched with the interpreter lock held. Lanes
// of one reset share its immutable values (a large bytes value exists once
// however many lanes run), while each lane gets dicts and lists of its own
// to change at will. An entry lives while a lane is inside its reset.
struct PyOptionsInUse {
  py::object form;
  // Number of LaneResetOptions objects now alive for this map; the entry is erased when it falls
  // to zero.
  int users = 0;
};
std::unordered_map<const MetaMap*, PyOptionsInUse>& py_options_in_use() {
  // Never destroyed: it must not outlive the interpreter with objects in it,
  // and it is empty whenever no reset runs.
  static auto* in_use = new std::unordered_map<const MetaMap*, PyOptionsInUse>();
  return *in_use;
}

// One lane's use of shared reset options, for the duration of its reset.
class LaneResetOptions {
 public:
  // The key is the map's address, not its content. The caller must therefore keep `options` alive
  // and in place for as long as this object exists, and two equal maps at different addresses get
  // separate forms.
  explicit LaneResetOptions(const MetaMap& options) : key_(&options) {
    auto& in_use = py_options_in_use();
    auto it = in_use.find(key_);
    if (it == in_use.end()) {
      // Making the form may let another lane run (and make it too).
      py::object form = meta_map_to_pydict(options);
      // The lookup is repeated because the table may have changed during the conversion. Say lanes
      // 0 and 1 both found nothing and lane 1 finished first: try_emplace then returns lane 1's
      // entry to lane 0, which keeps that form, drops its own and brings `users` to 2.
      it = in_use.try_emplace(key_).first;
      if (!it->second.form) it->second.form = std::move(form);
    }
    ++it->second.users;
  }
  // A copy would run the destructor's count-down a second time without having counted up.
  LaneResetOptions(const LaneResetOptions&) = delete;
  LaneResetOptions& operator=(const LaneResetOptions&) = delete;
  // Must run with the interpreter lock held, since erasing the entry releases a Python object and
  // the table has no lock of its own. reset_single ensures this by keeping the object inside the
  // work it gives to spawn_py.
  ~LaneResetOptions() {
    auto it = py_options_in_use().find(key_);
    // The last user has to erase the entry. A later options map could be allocated at the same
    // address and would then be served the old form.
    if (--it->second.users == 0) py_options_in_use().erase(it);
  }

  // The options as this lane hands them to its environment.
  py::object for_lane() const { return with_own_containers(py_options_in_use().at(key_).form); }

 private:
  const MetaMap* key_;
};

// Seed and options go by keyword only, but PyObject_Call still demands a tuple for the positional
// arguments, hence the empty one.
py::object call_reset(py::handle env, const py::dict& kwargs) {
  py::object reset = steal(PyObject_GetAttrString(env.ptr(), "reset"));
  py::tuple no_args;
  return steal(PyObject_Call(reset.ptr(), no_args.ptr(), kwargs.ptr()));
}

// None becomes an absent info, not an empty map.
std::optional<MetaMap> info_to_meta(py::handle info) {
  if (info.is_none()) return std::nullopt;
  return py_any_to_meta_map(info);
}

using base::saturating_add;

std::string as_text_or_throw(py::handle obj) { return to_text(obj); }

// Gymnasium 1.0 has one autoreset mode for vector environments, next-step,
// and declares none: its VectorEnv has no metadata["autoreset_mode"] (and
// gymnasium.vector no AutoresetMode), which came with 1.1. An environment of
// that class has gymnasium imported already.
bool implicit_next_step(py::handle env) {
  // PyImport_GetModule only looks at modules already loaded and imports nothing, so an environment
  // that has nothing to do with gymnasium does not pull it in.
  PyObject* loaded = PyImport_GetModule(py::str("gymnasium.vector").ptr());
  if (loaded == nullptr) {
    // A null result means either "not loaded" or a failed lookup; only the pending error tells
    // them apart.
    if (PyErr_Occurred()) throw_pending();
    return false;
  }
  py::object vector = steal(loaded);
  // A gymnasium that has this enum lets environments declare their mode, so a missing declaration
  // is then no sign of next-step.
  if (hasattr_checked(vector, "AutoresetMode")) return false;
  py::object base = getattr_opt(vector, "VectorEnv");
  if (!base) return false;
  // The result has three values: -1 for an error raised by the check, 0 for no and 1 for yes.
  // Testing it as a bool would take the error for a yes.
  const int is = PyObject_IsInstance(env.ptr(), base.ptr());
  if (is < 0) throw_pending();
  return is == 1;
}

// Picks the mode from metadata["autoreset_mode"], and falls back to NextStep or Disabled, by
// implicit_next_step, when nothing is declared. A present but unusable declaration raises
// ValueError instead of falling back, because a wrong mode would change what a step after the end
// of an episode means.
spaces::AutoresetMode derive_autoreset_mode(py::handle env, py::handle metadata) {
  using spaces::AutoresetMode;
  const AutoresetMode undeclared =
      implicit_next_step(env) ? AutoresetMode::NextStep : AutoresetMode::Disabled;
  if (!metadata || metadata.is_none()) return undeclared;
  // Item access works on mappings other than dict as well. A failure here, a missing key being the
  // usual one, is cleared and counts as undeclared.
  PyObject* raw = PyObject_GetItem(metadata.ptr(), py::str("autoreset_mode").ptr());
  if (raw == nullptr) {
    PyErr_Clear();
    return undeclared;
  }
  py::object item = py::reinterpret_steal<py::object>(raw);
  if (item.is_none())
    raise(
        PyExc_ValueError,
        "metadata[\"autoreset_mode\"] is present but None; set it to a gymnasium AutoresetMode "
        "enum or one of "
        "\"NextStep\"/\"SameStep\"/\"Disabled\", or omit the key entirely to default to DISABLED");
  std::string text;
  try {
    // An enum member carries its text in `value`, while a plain string has no such attribute and
    // is read itself. An enum member with value "NextStep" and the string "NextStep" thus give the
    // same mode; the spelling "NEXT_STEP" matches none of the comparisons below and raises.
    py::object value = getattr_opt(item, "value");
    text = as_text_or_throw(value ? value : item);
  } catch (py::error_already_set&) {
    // A repr with a lone surrogate (an enum member so named) is shown with U+FFFD.
    std::string shown = lossy_text(py::repr(item));
    raise(PyExc_ValueError,
          "metadata[\"autoreset_mode\"] must be a gymnasium AutoresetMode enum or one of "
          "\"NextStep\"/\"SameStep\"/"
          "\"Disabled\", got " +
              shown);
  }
  if (text == "NextStep") return AutoresetMode::NextStep;
  if (text == "Disabled") return AutoresetMode::Disabled;
  // Recognised apart from unknown text so that the message can say which modes to construct the
  // environment with.
  if (text == "SameStep")
    raise(PyExc_ValueError,
          "SAME_STEP autoreset mode is not yet supported by the tovrel runtime; construct the "
          "environment with NEXT_STEP "
          "or DISABLED autoreset");
  raise(PyExc_ValueError, "unrecognized metadata[\"autoreset_mode\"] " + debug_quote(text) +
                              "; expected a gymnasium AutoresetMode enum or one of "
                              "\"NextStep\"/\"SameStep\"/\"Disabled\"");
}

void require_method(py::handle env, const char* name) {
  if (!hasattr_checked(env, name))
    raise(PyExc_TypeError, fmt::format("env must have a '{}' method", name));
}

// Whether a client can read the contract in the Handshake answer, where it
// is one level below the answer: protobuf refuses a message nested deeper
// than its recursion limit, and the client would never connect.
bool contract_decodes(const spaces::EnvContract& contract) {
  return rpc::wire::reads_back_within(rpc::wire::env_contract_to_proto(contract),
                                      rpc::wire::kMaxNesting - 1);
}

py::object required_attr(py::handle obj, const char* name) {
  return steal(PyObject_GetAttrString(obj.ptr(), name));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

PyEnvironment::PyEnvironment(py::handle env, bool native_values)
    : native_values_(native_values), profiler_(log::ProfileCollector::create("env_server")) {
  // The constructor needs the interpreter lock and reports failures as exceptions, unlike the
  // operations below, which return EnvRuntimeError. The required methods are tested first, so a
  // wrong object fails with a message naming what it lacks.
  require_method(env, "reset");
  require_method(env, "step");
  require_method(env, "close");

  py::object num_envs = getattr_opt(env, "num_envs");
  // Without the attribute the object counts as one environment.
  num_envs_ = num_envs ? to_u64(num_envs) : 1;

  const bool has_single_obs = hasattr_checked(env, "single_observation_space");
  const bool has_single_act = hasattr_checked(env, "single_action_space");
  // Any one of the three attributes marks the object as vectorized, whatever the count. An object
  // with num_envs equal to 1 is thus vectorized with one lane: build_lane_server_env refuses it as
  // vectorized and build_vector_server_env for having fewer than two.
  vectorized_ = has_single_obs || has_single_act || static_cast<bool>(num_envs);
  // The "single_" spaces describe one lane, which is how values are checked and converted later,
  // lane by lane. Each space falls back on its own, so an object with only one of the two
  // attributes uses the plain name for the other.
  const char* obs_attr =
      vectorized_ && has_single_obs ? "single_observation_space" : "observation_space";
  const char* act_attr = vectorized_ && has_single_act ? "single_action_space" : "action_space";
  py::object obs = required_attr(env, obs_attr);
  py::object act = required_attr(env, act_attr);
  observation_space_ = parse_space(obs);
  action_space_ = parse_space(act);

  std::string id = "UnknownEnv-v1";
  py::object spec = getattr_opt(env, "spec");
  if (spec && !spec.is_none()) {
    py::object spec_id = getattr_opt(spec, "id");
    // An id that is no text, or text without a UTF-8 form (a lone
    // surrogate), names no environment: the server still serves it.
    if (spec_id && PyUnicode_Check(spec_id.ptr())) {
      // The length is asked for so that an id with an embedded NUL character is copied whole.
      Py_ssize_t n = 0;
      const char* text = PyUnicode_AsUTF8AndSize(spec_id.ptr(), &n);
      if (text != nullptr)
        id.assign(text, static_cast<std::size_t>(n));
      else
        PyErr_Clear();
    }
  }

  py::object metadata = getattr_opt(env, "metadata");
  std::optional<MetaMap> meta;
  if (metadata && !metadata.is_none()) meta = py_any_to_meta_map(metadata);

  std::string render_mode;
  py::object mode = getattr_opt(env, "render_mode");
  if (mode && !mode.is_none()) render_mode = to_text(mode);

  const spaces::AutoresetMode autoreset = derive_autoreset_mode(env, metadata);
  validation_policy_ = validation_policy_from_env();

  // The contract gets copies of both spaces; the members stay, since each conversion and check
  // reads them.
  contract_.id = std::move(id);
  contract_.observation_space = observation_space_;
  contract_.action_space = action_space_;
  contract_.metadata = std::move(meta);
  // The contract's field has 32 bits, so 5,000,000,000 would be stored as 4,294,967,295. num_envs_
  // keeps the full number, which is what build_vector_server_env tests in order to refuse such a
  // count.
  contract_.num_envs =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(num_envs_, 0xFFFFFFFFull));
  contract_.render_mode = std::move(render_mode);
  contract_.autoreset_mode = autoreset;
  if (!contract_decodes(contract_))
    raise(PyExc_ValueError,
          fmt::format("the environment's spaces or metadata nest too deep: a client reads "
                      "messages nested at most {} levels, too few for this environment's "
                      "contract",
                      rpc::wire::kMaxNesting));
  // The reference is taken last, after the checks that can raise.
  env_ = PyRef::borrow(env.ptr());
}

PyEnvironment::~PyEnvironment() {
  profiler_->log_summary_once();
  // The object is taken off the shared list while env_ still holds it, since its pointer is what
  // identifies it there. held_ is unset when a build function raised before it reached list_in,
  // for example because lane 2 was refused after lanes 0 and 1 had been wrapped.
  if (held_) held_->remove(env_.get());
  env_.reset();
}

// ---------------------------------------------------------------------------
// Reset

tl::expected<spaces::ResetResult, EnvRuntimeError> PyEnvironment::reset_single(
    std::optional<std::int64_t> seed, const MetaMap* options) {
  // The Python part is the lambda given to spawn_py; the policy check and the warnings come after
  // it, when the interpreter lock is free again for other lanes.
  auto span = op_span("tovrel.server.reset", num_envs_);
  auto entered = span.enter();
  auto total = profiler_->start("server.reset.total");
  // Carries the converted results out of the lambda. The Python result and its split are locals of
  // the lambda, so they are released while the lock is still held.
  struct Out {
    SpaceValue obs;
    std::optional<MetaMap> info;
    proto::EndpointPhases phases;
  };
  const ValueBackend backend{native_values_};
  auto r = spawn_py(server_, "reset", lane_, [&]() -> Out {
    py::dict kwargs;
    if (seed) kwargs["seed"] = py::int_(*seed);
    // Declared ahead of the call and inside the lambda, so the shared form outlives the
    // environment's reset and is given up under the interpreter lock.
    std::optional<LaneResetOptions> shared;
    // With no options, or a reset that cannot take them, the keyword is left out altogether
    // instead of being passed as None.
    if (options && reset_takes_options(env_.get())) {
      shared.emplace(*options);
      kwargs["options"] = shared->for_lane();
    }
    auto call = profiler_->start("server.reset.python_call");
    py::object result = call_reset(env_.get(), kwargs);
    const Nanos user = std::move(call).finish(0);
    ResetSplit split = normalize_reset_result(result, observation_space_);
    auto enc = profiler_->start("server.reset.encode_obs");
    SpaceValue obs = reset_observation(result, split, [&, &observation = split.obs] {
      return py_any_to_space_value_with_backend(observation, observation_space_, backend);
    });
    // The encode time ends here, so converting the info, which follows, is in neither the user nor
    // the encode phase.
    const Nanos encode = std::move(enc).finish(spaces::space_value_size(obs));
    std::optional<MetaMap> info = info_to_meta(split.info);
    return Out{std::move(obs), std::move(info),
               proto::EndpointPhases::from_durations(Nanos(0), user, encode)};
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  // Stored only after a successful call, so a failed one leaves the phases of the operation before
  // it. It comes ahead of the policy check, so a rejected observation still updates them.
  last_phases_ = r->phases;
  std::move(total).finish(saturating_add(spaces::space_value_size(r->obs), info_entries(r->info)));
  std::vector<ConformanceWarning> warnings;
  TOVREL_TRY(
      enforce(validation_policy_, warned_, observation_space_, r->obs, "observation", warnings));
  inject_conformance_warnings(r->info, std::move(warnings));
  spaces::ResetResult out;
  out.observation = std::move(r->obs);
  out.info = std::move(r->info);
  return out;
}

tl::expected<service::ResetResult, EnvRuntimeError> PyEnvironment::reset_vector(
    service::ResetRequest request) {
  auto span = op_span("tovrel.server.reset", num_envs_);
  auto entered = span.enter();
  auto total = profiler_->start("server.reset.total");
  struct Out {
    std::vector<SpaceValue> obs;
    std::optional<MetaMap> info;
    std::uint64_t bytes = 0;
    proto::EndpointPhases phases;
  };
  const ValueBackend backend{native_values_};
  auto r = spawn_py(server_, "reset", lane_, [&]() -> Out {
    py::dict kwargs;
    // The shape of the seed depends on the count: none leaves the keyword out, [7] is passed as
    // seed=7 and [7, 8] as seed=[7, 8].
    if (request.seeds.size() == 1) {
      kwargs["seed"] = py::int_(request.seeds[0]);
    } else if (request.seeds.size() > 1) {
      py::list seeds;
      for (auto s : request.seeds) seeds.append(py::int_(s));
      kwargs["seed"] = seeds;
    }
    // One call covers all lanes here, so the freshly made dict belongs to it alone and
    // LaneResetOptions is not needed.
    if (request.options && reset_takes_options(env_.get()))
      kwargs["options"] = meta_map_to_pydict(*request.options);
    auto call = profiler_->start("server.reset.python_call");
    py::object result = call_reset(env_.get(), kwargs);
    const Nanos user = std::move(call).finish(0);
    ResetSplit split = normalize_reset_result(result, observation_space_, num_envs_);
    auto enc = profiler_->start("server.reset.encode_obs");
    auto obs = reset_observation(result, split, [&, &observation = split.obs] {
      return py_any_to_batched_space_values_with_backend(observation, observation_space_, num_envs_,
                                                         backend);
    });
    std::uint64_t bytes = 0;
    for (const auto& v : obs) bytes = saturating_add(bytes, spaces::space_value_size(v));
    const Nanos encode = std::move(enc).finish(bytes);
    std::optional<MetaMap> info = info_to_meta(split.info);
    return Out{std::move(obs), std::move(info), bytes,
               proto::EndpointPhases::from_durations(Nanos(0), user, encode)};
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  last_phases_ = r->phases;
  std::move(total).finish(r->bytes);
  std::vector<ConformanceWarning> warnings;
  // Lanes share `warned_`, so two lanes that break the space at the same path yield one warning. A
  // single rejected lane fails the whole operation, although the Python environment has already
  // been reset.
  for (const auto& v : r->obs) {
    TOVREL_TRY(
        enforce(validation_policy_, warned_, observation_space_, v, "observation", warnings));
  }
  inject_conformance_warnings(r->info, std::move(warnings));
  service::ResetResult out;
  out.observations = std::move(r->obs);
  out.infos = std::move(r->info);
  return out;
}

// ---------------------------------------------------------------------------
// Step

tl::expected<spaces::StepResult, EnvRuntimeError> PyEnvironment::step_single(
    std::optional<SpaceValue> action) {
  auto span = op_span("tovrel.server.step", num_envs_);
  auto entered = span.enter();
  std::vector<ConformanceWarning> warnings;
  // Checked before any Python runs, so a rejected action leaves the environment unstepped. An
  // absent action is not checked and reaches the environment as None.
  if (action) {
    TOVREL_TRY(enforce(validation_policy_, warned_, action_space_, *action, "action", warnings));
  }
  auto total = profiler_->start("server.step.total");
  const std::uint64_t action_bytes = action ? spaces::space_value_size(*action) : 0;
  struct Out {
    SpaceValue obs;
    bool conforms = false;  // as the conversion's own check found: it passes any policy
    double reward = 0;
    bool terminated = false;
    bool truncated = false;
    std::optional<MetaMap> info;
    proto::EndpointPhases phases;
  };
  const ValueBackend backend{native_values_};
  auto r = spawn_py(server_, "step", lane_, [&]() -> Out {
    auto dec = profiler_->start("server.step.decode_action");
    py::object py_action =
        action ? space_value_to_py_with_backend(*action, action_space_, backend) : py::none();
    const Nanos decode = std::move(dec).finish(action_bytes);
    auto call = profiler_->start("server.step.python_call");
    py::object result =
        steal(PyObject_CallMethodOneArg(env_.get(), interned_name("step"), py_action.ptr()));
    const Nanos user = std::move(call).finish(0);
    SingleStep step = normalize_single_step_result(result);
    auto enc = profiler_->start("server.step.encode_obs");
    bool conforms = false;
    // The conversion also reports through `conforms` whether the value fits the space, which
    // spares the walk over large observations in enforce below.
    SpaceValue obs =
        py_any_to_space_value_with_backend(step.observation, observation_space_, backend, conforms);
    const Nanos encode = std::move(enc).finish(spaces::space_value_size(obs));
    std::optional<MetaMap> info = info_to_meta(step.info);
    return Out{std::move(obs),
               conforms,
               step.reward,
               step.terminated,
               step.truncated,
               std::move(info),
               proto::EndpointPhases::from_durations(decode, user, encode)};
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  last_phases_ = r->phases;
  std::move(total).finish(saturating_add(spaces::space_value_size(r->obs), info_entries(r->info)));
  // False does not mean the value is wrong, only that the conversion did not establish that it
  // fits; enforce then decides by the policy.
  if (!r->conforms)
    TOVREL_TRY(
        enforce(validation_policy_, warned_, observation_space_, r->obs, "observation", warnings));
  inject_conformance_warnings(r->info, std::move(warnings));
  spaces::StepResult out;
  out.observation = std::move(r->obs);
  out.reward = r->reward;
  out.terminated = r->terminated;
  out.truncated = r->truncated;
  out.info = std::move(r->info);
  return out;
}

tl::expected<service::StepResult, EnvRuntimeError> PyEnvironment::step_vector(
    service::StepRequest request) {
  auto span = op_span("tovrel.server.step", num_envs_);
  auto entered = span.enter();
  // The count is compared first: the batch is built from these actions, and the environment
  // expects one for each of its lanes.
  if (request.actions.size() != num_envs_)
    return tl::unexpected(EnvRuntimeError::invalid_value(
        fmt::format("expected {} actions, got {}", num_envs_, request.actions.size())));
  std::vector<ConformanceWarning> warnings;
  // The whole list is checked before the environment is called, so one rejected action means that
  // no lane is stepped.
  for (const auto& a : request.actions) {
    TOVREL_TRY(enforce(validation_policy_, warned_, action_space_, a, "action", warnings));
  }
  auto total = profiler_->start("server.step.total");
  struct Out {
    std::vector<SpaceValue> obs;
    // Unlike the single step, this moves the normalized result itself out of the lambda, which is
    // why its Python members must be emptied first.
    VectorStep step;  // rewards and flags; Python objects released inside
    std::optional<MetaMap> info;
    std::uint64_t action_bytes = 0;
    std::uint64_t obs_bytes = 0;
    proto::EndpointPhases phases;
  };
  const ValueBackend backend{native_values_};
  auto r = spawn_py(server_, "step", lane_, [&]() -> Out {
    std::uint64_t action_bytes = 0;
    for (const auto& a : request.actions)
      action_bytes = saturating_add(action_bytes, spaces::space_value_size(a));
    auto dec = profiler_->start("server.step.decode_action");
    // Native values join the lanes without NumPy into one batch: an array leaf becomes one
    // Tensor with the lanes along its leading axis, not a list of the lanes' own.
    py::object batch =
        native_values_
            ? batched_space_values_to_py_neutral(request.actions, action_space_)
            : batched_space_values_to_py_with_backend(request.actions, action_space_, backend);
    const Nanos decode = std::move(dec).finish(action_bytes);
    auto call = profiler_->start("server.step.python_call");
    py::object result =
        steal(PyObject_CallMethodOneArg(env_.get(), interned_name("step"), batch.ptr()));
    const Nanos user = std::move(call).finish(0);
    VectorStep step = normalize_vector_step_result(result, num_envs_);
    auto enc = profiler_->start("server.step.encode_obs");
    auto obs = py_any_to_batched_space_values_with_backend(step.observations, observation_space_,
                                                           num_envs_, backend);
    std::uint64_t obs_bytes = 0;
    for (const auto& v : obs) obs_bytes = saturating_add(obs_bytes, spaces::space_value_size(v));
    const Nanos encode = std::move(enc).finish(obs_bytes);
    std::optional<MetaMap> info = info_to_meta(step.infos);
    // These two references must be dropped here. `step` travels out in Out and would otherwise
    // release them after spawn_py has given up the interpreter lock. They are no longer needed, as
    // observations and infos have been converted above.
    step.observations = py::object();
    step.infos = py::object();
    return Out{std::move(obs),  std::move(step),
               std::move(info), action_bytes,
               obs_bytes,       proto::EndpointPhases::from_durations(decode, user, encode)};
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  last_phases_ = r->phases;
  // This total counts action and observation bytes, whereas step_single's counts the observation
  // and the info entries; the two figures do not measure the same thing.
  std::move(total).finish(saturating_add(r->action_bytes, r->obs_bytes));
  // The batched conversion reports no conformance, so each lane's observation goes through
  // enforce.
  for (const auto& v : r->obs) {
    TOVREL_TRY(
        enforce(validation_policy_, warned_, observation_space_, v, "observation", warnings));
  }
  inject_conformance_warnings(r->info, std::move(warnings));
  service::StepResult out;
  out.observations = std::move(r->obs);
  out.rewards = std::move(r->step.rewards);
  out.terminated = std::move(r->step.terminated);
  out.truncated = std::move(r->step.truncated);
  out.infos = std::move(r->info);
  return out;
}

// ---------------------------------------------------------------------------
// Render

tl::expected<std::optional<std::vector<std::uint8_t>>, EnvRuntimeError>
PyEnvironment::render_python() {
  auto total = profiler_->start("server.render.total");
  struct Out {
    std::optional<std::vector<std::uint8_t>> frame;
    proto::EndpointPhases phases;
  };
  auto r = spawn_py(server_, "render", lane_, [&]() -> Out {
    // An environment without a render method is no error: the caller gets an absent frame, and
    // last_phases_ is overwritten with default phases.
    if (!hasattr_checked(env_.get(), "render")) return Out{};
    auto call = profiler_->start("server.render.python_call");
    py::object frame = call_method0(env_.get(), "render");
    const Nanos user = std::move(call).finish(0);
    auto enc = profiler_->start("server.render.encode_frame");
    auto png = encode_render_png(frame);
    // An absent image counts as zero bytes.
    const Nanos encode = std::move(enc).finish(png ? png->size() : 0);
    return Out{std::move(png), proto::EndpointPhases::from_durations(Nanos(0), user, encode)};
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  last_phases_ = r->phases;
  std::move(total).finish(r->frame ? r->frame->size() : 0);
  // The frame is a member of `r`, so returning it without the move would copy the image bytes.
  return std::move(r->frame);
}

tl::expected<spaces::RenderResult, EnvRuntimeError> PyEnvironment::render_single(
    const service::RenderRequest& request) {
  auto span = op_span("tovrel.server.render", num_envs_);
  auto entered = span.enter();
  // An absent index and index 0 both mean this one environment. PySingleEnv::render first clears
  // an index equal to its own lane, so lane 3 accepts 3 and 0 but answers a request for 2 with
  // this error.
  if (request.env_index && *request.env_index != 0)
    return tl::unexpected(EnvRuntimeError::invalid_value(
        fmt::format("single-env render only supports env_index 0, got {}", *request.env_index)));
  auto r = render_python();
  if (!r) return tl::unexpected(std::move(r.error()));
  spaces::RenderResult out;
  // Two layers are unwrapped: `*r` is the optional frame, `**r` its bytes. Without a frame the
  // result is still a success, with its frame unset.
  if (*r) out.frame = spaces::Bytes(std::move(**r));
  return out;
}

// The request is ignored, its lane index included: a vectorized environment is rendered by one
// call that gives one frame for the whole batch.
tl::expected<spaces::RenderResult, EnvRuntimeError> PyEnvironment::render_vector(
    const service::RenderRequest&) {
  auto span = op_span("tovrel.server.render", num_envs_);
  auto entered = span.enter();
  auto r = render_python();
  if (!r) return tl::unexpected(std::move(r.error()));
  spaces::RenderResult out;
  if (*r) out.frame = spaces::Bytes(std::move(**r));
  return out;
}

// ---------------------------------------------------------------------------
// Close

tl::expected<void, EnvRuntimeError> PyEnvironment::close_python() {
  auto span = op_span("tovrel.server.close", num_envs_);
  auto entered = span.enter();
  auto total = profiler_->start("server.close.total");
  // The lambda returns a dummy int because spawn_py assigns the result of the work to an expected,
  // which a void call could not supply.
  auto r = spawn_py(server_, "close", lane_, [&]() -> int {
    auto call = profiler_->start("server.close.python_call");
    (void)call_method0(env_.get(), "close");
    std::move(call).finish(0);
    return 0;
  });
  if (!r) return tl::unexpected(std::move(r.error()));
  std::move(total).finish(0);
  // The destructor asks for the same summary, so when close fails and returns above, it is still
  // requested at destruction.
  profiler_->log_summary_once();
  return {};
}

tl::expected<void, EnvRuntimeError> PyEnvironment::close_single() { return close_python(); }
tl::expected<void, EnvRuntimeError> PyEnvironment::close_vector() { return close_python(); }

// ---------------------------------------------------------------------------
// The two kinds

tl::expected<spaces::StepResult, EnvRuntimeError> PySingleEnv::step(SpaceValue action,
                                                                    std::int64_t) {
  // The action is wrapped into the optional that step_single takes, so through this path it is
  // present and goes through the policy check. The unnamed integer is not used.
  return inner_->step_single(std::move(action));
}

tl::expected<spaces::CloseResult, EnvRuntimeError> PySingleEnv::close(bool) {
  TOVREL_TRY(inner_->close_single());
  return spaces::CloseResult{};
}

tl::expected<spaces::ResetResult, EnvRuntimeError> PySingleEnv::reset(
    std::optional<std::int64_t> seed, service::ResetOptions options, std::int64_t) {
  // The lanes of one reset share the decoded options; this lane's Python
  // copy lives only for its own call.
  return inner_->reset_single(seed, options.get());
}

tl::expected<spaces::RenderResult, EnvRuntimeError> PySingleEnv::render(
    service::RenderRequest request) {
  // On a lane endpoint the lane is told its own number: it renders itself.
  if (request.env_index && *request.env_index == lane_) request.env_index.reset();
  // By now the index is absent, or one that render_single still has to judge.
  return inner_->render_single(request);
}

tl::expected<service::StepResult, EnvRuntimeError> PyVectorEnv::step(service::StepRequest request) {
  return inner_->step_vector(std::move(request));
}

tl::expected<service::CloseResult, EnvRuntimeError> PyVectorEnv::close() {
  TOVREL_TRY(inner_->close_vector());
  return service::CloseResult{};
}

tl::expected<service::ResetResult, EnvRuntimeError> PyVectorEnv::reset(
    service::ResetRequest request) {
  return inner_->reset_vector(std::move(request));
}

tl::expected<spaces::RenderResult, EnvRuntimeError> PyVectorEnv::render(
    service::RenderRequest request) {
  return inner_->render_vector(request);
}

// ---------------------------------------------------------------------------
// The served environment

spaces::EnvContract PyServerEnv::served_contract() const {
  // Lane 0 can speak for the rest because build_lane_server_env refused lanes whose contract
  // differs from it, and also refused an empty list. Only the count is replaced: four lanes, each
  // with num_envs 1 in its own contract, are served as num_envs 4.
  if (const auto* lanes = std::get_if<Lanes>(&kind)) {
    spaces::EnvContract c = (*lanes)[0]->contract();
    c.num_envs = static_cast<std::uint32_t>(std::min<std::uint64_t>(lanes->size(), 0xFFFFFFFFull));
    return c;
  }
  const auto& vec = std::get<std::unique_ptr<PyVectorEnv>>(kind);
  spaces::EnvContract c = vec->contract();
  c.num_envs =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(vec->inner().num_envs(), 0xFFFFFFFFull));
  return c;
}

tl::expected<void, EnvRuntimeError> PyServerEnv::close() {
  if (auto* lanes = std::get_if<Lanes>(&kind)) {
    // Lanes are closed in order, and the first error ends the loop and is returned.
    for (auto& lane : *lanes) {
      TOVREL_TRY(lane->close(false));
    }
    return {};
  }
  TOVREL_TRY(std::get<std::unique_ptr<PyVectorEnv>>(kind)->close());
  return {};
}

// Wraps one scalar environment per lane and raises a Python exception when the set cannot be
// served together; it needs the interpreter lock. Wrappers already made are destroyed with `lanes`
// when a later lane is refused.
PyServerEnv build_lane_server_env(const std::vector<py::object>& envs, bool native_values) {
  if (envs.empty()) raise(PyExc_ValueError, "EnvServer needs at least one environment");
  PyServerEnv::Lanes lanes;
  lanes.reserve(envs.size());
  for (std::size_t i = 0; i < envs.size(); ++i) {
    // Each lane steps its object on a thread of its own: one object on two
    // lanes would be stepped by both at once.
    for (std::size_t j = 0; j < i; ++j)
      if (envs[j].is(envs[i]))
        raise(PyExc_ValueError,
              fmt::format("lane {} is the same environment object as lane {}: every lane of one "
                          "EnvServer needs an environment of its own (one make() per lane)",
                          i, j));
    auto env = std::make_unique<PyEnvironment>(envs[i], native_values);
    // Both conditions are needed, because an object can be vectorized and still report one
    // environment.
    if (env->num_envs() != 1 || env->vectorized())
      raise(PyExc_TypeError,
            "EnvServer serves scalar environments (one per lane). Use VectorEnvServer for a "
            "natively vectorized "
            "environment.");
    // Comparing with lane 0 alone is enough: lanes that each equal lane 0 also equal one another.
    if (i > 0 && !(env->contract() == lanes[0]->contract()))
      raise(
          PyExc_ValueError,
          fmt::format("lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): "
                      "every lane of one EnvServer must be the same make()",
                      i));
    // The index becomes the lane number that PySingleEnv::render compares with a request's
    // env_index.
    lanes.push_back(std::make_unique<PySingleEnv>(std::move(env), i));
  }
  // Drawn once all lanes have been accepted, so a refused set uses up no number. Relaxed order is
  // enough, since only the uniqueness of the number matters.
  const std::uint64_t server = g_next_server.fetch_add(1, std::memory_order_relaxed);
  auto held = std::make_shared<HeldObjects>();
  for (auto& lane : lanes) {
    // All lanes get the same number, so in_environment_call_of recognises a call made from within
    // any lane of this server.
    lane->inner().set_server(server);
    lane->inner().list_in(held);
  }
  return PyServerEnv{std::move(lanes), server, std::move(held)};
}

PyServerEnv build_vector_server_env(py::handle env, bool native_values) {
  auto inner = std::make_unique<PyEnvironment>(env, native_values);
  // The order of the checks decides the message. A plain scalar environment is pointed to
  // EnvServer here, while a count of 0, or a vectorized object with one lane, gets the ValueError
  // on the next line.
  if (inner->num_envs() == 1 && !inner->vectorized())
    raise(PyExc_TypeError,
          "VectorEnvServer requires a vectorized environment. Use EnvServer for one environment.");
  if (inner->num_envs() < 2) raise(PyExc_ValueError, "VectorEnvServer requires num_envs >= 2");
  // The lane count travels in 32 bits (the contract, the vector interface).
  if (inner->num_envs() > std::numeric_limits<std::uint32_t>::max())
    raise(PyExc_ValueError, fmt::format("VectorEnvServer requires num_envs <= {}",
                                        std::numeric_limits<std::uint32_t>::max()));
  const std::uint64_t server = g_next_server.fetch_add(1, std::memory_order_relaxed);
  // The number and the held list are set before `inner` is moved into the PyVectorEnv below, after
  // which this pointer is empty.
  inner->set_server(server);
  auto held = std::make_shared<HeldObjects>();
  inner->list_in(held);
  return PyServerEnv{std::make_unique<PyVectorEnv>(std::move(inner)), server, std::move(held)};
}

}  // namespace tovrel::python::host
