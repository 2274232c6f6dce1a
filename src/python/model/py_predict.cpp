/*
 * Turns each model call from the C++ serving side into a call of a user's Python callable and
 * turns the result back into native values. Inputs take one of two paths: values already adapted
 * go through the adapters codec, while spec-less observations are decoded into lanes and converted
 * with the observation and action spaces of their contract. On both paths call_user runs the
 * Python work under the interpreter lock, and failures come back as an expected error. An absent
 * optional callable is answered before that lock is requested, and a chunk's length is read from
 * the returned value by leading_axis_len.
 */
#include "model/py_predict.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"

#include "adapters/value_codec.hpp"
#include "errors.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python::model {
namespace {

using service::Error;

// Spec-less values cross as NumPy arrays.
constexpr ValueBackend kNumpyArrays{};

// Runs `work` with the interpreter lock as run_python(callable, work) does, noting an exception
// of the user's callable on its way out.
template <class F>
auto call_user(UserExceptions* kept, std::string_view callable, F&& work) {
  // The return type is spelled out so that the wrapper yields exactly what `work` yields, void
  // included.
  return run_python(callable, [&]() -> std::invoke_result_t<F&> {
    try {
      return work();
    } catch (py::error_already_set& e) {
      // Only Python exceptions are noted here; the bare rethrow passes the same exception on to
      // run_python, which still has to turn it into the error result.
      note_user_exception(e, kept, callable);
      throw;
    }
  });
}

// Keys made once and kept for the life of the process.
PyObject* key(const char* text, PyObject*& slot) {
  // The slot is filled on first use and its reference is never released. There is no lock of its
  // own: callers must hold the interpreter lock, which also guards the slot.
  if (slot == nullptr) {
    slot = PyUnicode_InternFromString(text);
    if (slot == nullptr) throw_pending();
  }
  return slot;
}
PyObject* g_episode_id_key = nullptr;
PyObject* g_episode_seed_key = nullptr;

py::list encode_all(const std::vector<ad::Value>& inputs) {
  py::list out(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(). If an encode throws midway, the slots
    // not yet filled are null, which the list's destructor accepts.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    python::adapters::encode_value(inputs[i]).release().ptr());
  }
  return out;
}

py::list contexts_of(std::span<const sm::EpisodeInfo> episodes) {
  py::list out(episodes.size());
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    episode_context_dict(&episodes[i]).release().ptr());
  }
  return out;
}

// Decodes every item of an iterable result, in order.
std::vector<ad::Value> decode_iterable(py::handle result) {
  py::object it = steal(PyObject_GetIter(result.ptr()));
  std::vector<ad::Value> out;
  for (;;) {
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr) {
      // PyIter_Next returns null both at the end and on failure, so only the pending exception
      // tells a generator that raised from one that finished.
      if (PyErr_Occurred() != nullptr) throw_pending();
      break;
    }
    py::object owned = py::reinterpret_steal<py::object>(item);
    out.push_back(python::adapters::decode_value(owned));
  }
  return out;
}

// The lanes of a spec-less observation: none without an encoded observation.
tl::expected<std::vector<spaces::SpaceValue>, Error> lanes_of(
    const sm::ModelObservation& observation) {
  // The empty result is not an error: predict_spec_less then passes None as the observation, while
  // the chunked form refuses it.
  if (!observation.observation) return std::vector<spaces::SpaceValue>{};
  auto lanes = observation.decoded_lanes();
  if (!lanes) return tl::unexpected(Error::internal(lanes.error().to_string()));
  return std::move(*lanes);
}

// The pointer reaches into the observation's contract, so it may be used only while that
// observation is alive. Null means there is no contract or it names no such space.
const spaces::SpaceSpec* observation_spec(const sm::ModelObservation& o) {
  return o.contract && o.contract->observation_space ? &*o.contract->observation_space : nullptr;
}
const spaces::SpaceSpec* action_spec(const sm::ModelObservation& o) {
  return o.contract && o.contract->action_space ? &*o.contract->action_space : nullptr;
}

[[noreturn]] void raise_missing_observation_space() {
  raise_core_error(Error::internal("model worker requires observation space metadata"));
}
[[noreturn]] void raise_missing_action_space() {
  raise_core_error(Error::internal("model worker requires action space metadata"));
}

// The episode of the request's first lane, if any.
const sm::EpisodeInfo* first_episode(const sm::ModelObservation& o) {
  // Null makes episode_context_dict write an empty id and a None seed.
  return o.route.episodes.empty() ? nullptr : &o.route.episodes.front();
}

}  // namespace

// Builds a new dict for each call, so a callable that changes its context cannot affect a later
// one. The interpreter lock must be held.
py::dict episode_context_dict(const sm::EpisodeInfo* episode) {
  py::dict ctx;
  py::object id =
      episode != nullptr ? py::object(py::str(episode->episode_id)) : py::object(py::str(""));
  if (PyDict_SetItem(ctx.ptr(), key("episode_id", g_episode_id_key), id.ptr()) != 0)
    throw_pending();
  // The test is for the presence of a seed, not its value: a seed of 0 reaches Python as 0, and
  // only a missing one becomes None.
  py::object seed =
      episode != nullptr && episode->seed ? steal(PyLong_FromLongLong(*episode->seed)) : py::none();
  if (PyDict_SetItem(ctx.ptr(), key("episode_seed", g_episode_seed_key), seed.ptr()) != 0)
    throw_pending();
  return ctx;
}

namespace {

// The sub-space of a Dict `space` that a batched value's entry `key` stands for, or none.
const spaces::SpaceSpec* dict_child(const spaces::SpaceSpec* space, PyObject* key) {
  const auto* d = space != nullptr ? space->as<spaces::DictSpec>() : nullptr;
  if (d == nullptr || !PyUnicode_Check(key)) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) {
    // A str that has no UTF-8 form, such as one with a lone surrogate, counts as an unknown key;
    // the error is cleared so that it does not surface in a later Python call.
    PyErr_Clear();
    return nullptr;
  }
  const std::string_view name(text, static_cast<std::size_t>(size));
  // Bounded by both vectors, so a key without a matching sub-space is never used as an index.
  for (std::size_t i = 0; i < d->keys.size() && i < d->spaces.size(); ++i)
    if (d->keys[i] == name) return &d->spaces[i];
  return nullptr;
}

// Follows the first value of a dict or the first item of a Tuple space's sequence, as deep as
// the interpreter's recursion limit: a value that holds itself (or one nested past the limit)
// has no length, rather than exhausting the thread's stack.
std::optional<std::size_t> first_len(PyObject* first, const spaces::SpaceSpec* space) {
  // The caller passes a borrowed reference, and reading `shape` can run user code that changes the
  // container; this reference keeps the item alive meanwhile.
  py::object held = py::reinterpret_borrow<py::object>(first);
  if (Py_EnterRecursiveCall(" while reading the length of a returned chunk") != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::size_t> n = leading_axis_len(held, space);
  Py_LeaveRecursiveCall();
  return n;
}

}  // namespace

// Tries the sources in order and returns nothing when none gives a length; Python errors met on
// the way are cleared, not raised. An array of shape (5, 3) gives 5, and so does a dict whose
// first value is that array.
std::optional<std::size_t> leading_axis_len(py::handle value, const spaces::SpaceSpec* space) {
  // 1. shape[0], a non-negative integer.
  {
    PyObject* shape = PyObject_GetAttrString(value.ptr(), "shape");
    if (shape != nullptr) {
      // A scalar's empty shape makes this fail with an IndexError, which is cleared below before
      // the dict and sequence cases are tried.
      PyObject* first = PySequence_GetItem(shape, 0);
      Py_DECREF(shape);
      if (first != nullptr) {
        std::optional<std::size_t> n;
        if (PyLong_Check(first)) {
          const long long v = PyLong_AsLongLong(first);
          // -1 is both a possible value and the error return, so the pending exception is checked
          // too. A negative or overflowing entry leaves `n` empty and the search goes on.
          if (!(v == -1 && PyErr_Occurred() != nullptr) && v >= 0) n = static_cast<std::size_t>(v);
        }
        Py_DECREF(first);
        PyErr_Clear();
        if (n) return n;
      }
    }
    PyErr_Clear();
  }
  // 2. A dict: its first value's.
  if (PyDict_Check(value.ptr())) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (PyDict_Next(value.ptr(), &pos, &k, &v) == 0) return std::nullopt;
    return first_len(v, dict_child(space, k));
  }
  // 3. A list or tuple: its length; for a Tuple space, whose batched value holds one item per
  // sub-space, its first item's.
  const bool list = PyList_Check(value.ptr());
  if (!list && !PyTuple_Check(value.ptr())) return std::nullopt;
  const Py_ssize_t size = list ? PyList_GET_SIZE(value.ptr()) : PyTuple_GET_SIZE(value.ptr());
  const auto* tuple = space != nullptr ? space->as<spaces::TupleSpec>() : nullptr;
  // For a Tuple space of two sub-spaces, a chunk of 5 steps arrives as two items of length 5: the
  // outer length 2 would be wrong, so the first item is measured. An empty sequence has no item to
  // read and reports 0.
  if (tuple != nullptr && !tuple->spaces.empty() && size > 0) {
    PyObject* first = list ? PyList_GET_ITEM(value.ptr(), 0) : PyTuple_GET_ITEM(value.ptr(), 0);
    return first_len(first, &tuple->spaces.front());
  }
  return static_cast<std::size_t>(size);
}

tl::expected<ad::Value, Error> PyPredict::predict(ad::Value input, const sm::EpisodeInfo* episode) {
  return call_user(c_.exceptions.get(), "predict_fn", [&] {
    py::object obs = python::adapters::encode_value(input);
    py::dict ctx = episode_context_dict(episode);
    py::object result = call_positional(c_.predict_fn.get(), obs, ctx);
    return python::adapters::decode_value(result);
  });
}

tl::expected<std::optional<ad::Value>, Error> PyPredict::predict_chunk(
    ad::Value input, std::uint32_t horizon, const sm::EpisodeInfo* episode) {
  // An empty optional tells the caller there is no chunk callable, which is distinct from an error
  // raised by one.
  if (!c_.predict_chunk_fn) return std::optional<ad::Value>{};
  return call_user(c_.exceptions.get(), "predict_chunk_fn", [&]() -> std::optional<ad::Value> {
    py::object obs = python::adapters::encode_value(input);
    py::object h = steal(PyLong_FromUnsignedLong(horizon));
    py::dict ctx = episode_context_dict(episode);
    py::object result = call_positional(c_.predict_chunk_fn.get(), obs, h, ctx);
    return python::adapters::decode_value(result);
  });
}

tl::expected<std::vector<ad::Value>, Error> PyPredict::predict_batch(
    std::vector<ad::Value> inputs, std::span<const sm::EpisodeInfo> episodes) {
  if (!c_.predict_batch_fn) return tl::unexpected(Error::internal("predict_batch not implemented"));
  return call_user(c_.exceptions.get(), "predict_batch_fn", [&] {
    py::list obs = encode_all(inputs);
    py::list ctxs = contexts_of(episodes);
    py::object result = call_positional(c_.predict_batch_fn.get(), obs, ctxs);
    // The number of results is not compared with the number of inputs here; the caller receives as
    // many values as the callable returned.
    return decode_iterable(result);
  });
}

tl::expected<std::vector<ad::Value>, Error> PyPredict::predict_chunk_batch(
    std::vector<ad::Value> inputs, std::uint32_t horizon,
    std::span<const sm::EpisodeInfo> episodes) {
  if (!c_.predict_chunk_batch_fn)
    return tl::unexpected(Error::internal("predict_chunk_batch not implemented"));
  return call_user(c_.exceptions.get(), "predict_chunk_batch_fn", [&] {
    py::list obs = encode_all(inputs);
    py::object h = steal(PyLong_FromUnsignedLong(horizon));
    py::list ctxs = contexts_of(episodes);
    py::object result = call_positional(c_.predict_chunk_batch_fn.get(), obs, h, ctxs);
    return decode_iterable(result);
  });
}

tl::expected<std::vector<spaces::SpaceValue>, Error> PyPredict::predict_spec_less(
    sm::ModelObservation observation) {
  // Decoding needs no Python objects, so it is done before the interpreter lock is requested, and
  // a decoding error returns without calling the model.
  auto lanes = TOVREL_TRY(lanes_of(observation));
  return call_user(c_.exceptions.get(), "predict_fn", [&] {
    py::object input = py::none();
    if (!lanes.empty()) {
      const spaces::SpaceSpec* spec = observation_spec(observation);
      if (spec == nullptr) raise_missing_observation_space();
      // A single lane is passed without a lane axis; several lanes are stacked along a leading
      // one.
      input = lanes.size() == 1
                  ? space_value_to_py_with_backend(lanes[0], *spec, kNumpyArrays)
                  : batched_space_values_to_py_with_backend(lanes, *spec, kNumpyArrays);
    }
    // One context cannot name several episodes, so a request of more than one lane gets the empty
    // id and None seed.
    py::dict ctx =
        episode_context_dict(observation.lanes == 1 ? first_episode(observation) : nullptr);
    py::object result = call_positional(c_.predict_fn.get(), input, ctx);
    const spaces::SpaceSpec* act = action_spec(observation);
    if (act == nullptr) raise_missing_action_space();
    // The result mirrors the input: with one lane it is a bare action, wrapped here as a list of
    // one; otherwise it is split along its leading axis into `lanes` actions.
    if (observation.lanes == 1) {
      std::vector<spaces::SpaceValue> out;
      out.push_back(py_any_to_space_value_with_backend(result, *act, kNumpyArrays));
      return out;
    }
    return py_any_to_batched_space_values_with_backend(result, *act, observation.lanes,
                                                       kNumpyArrays);
  });
}

tl::expected<sm::PredictFrames, Error> PyPredict::predict_spec_less_chunked(
    sm::ModelObservation observation, std::uint32_t horizon) {
  // Chunks are used only for a single lane with a horizon above 1 and a chunk callable; anything
  // else becomes one plain prediction with no replay frames.
  if (horizon <= 1 || !c_.predict_chunk_fn || observation.lanes != 1) {
    auto actions = TOVREL_TRY(predict_spec_less(std::move(observation)));
    return sm::PredictFrames{std::move(actions), {}};
  }
  const std::uint32_t h = std::max<std::uint32_t>(horizon, 1);
  auto lanes = TOVREL_TRY(lanes_of(observation));
  return call_user(c_.exceptions.get(), "predict_chunk_fn", [&] {
    const spaces::SpaceSpec* obs_spec = observation_spec(observation);
    if (obs_spec == nullptr) raise_missing_observation_space();
    const spaces::SpaceSpec* act = action_spec(observation);
    if (act == nullptr) raise_missing_action_space();
    if (lanes.empty())
      raise_core_error(Error::internal("spec-less chunked predict received no observation lane"));
    py::object input = space_value_to_py_with_backend(lanes[0], *obs_spec, kNumpyArrays);
    py::dict ctx = episode_context_dict(first_episode(observation));
    py::object hp = steal(PyLong_FromUnsignedLong(h));
    py::object result = call_positional(c_.predict_chunk_fn.get(), input, hp, ctx);
    // The callable may return more or fewer steps than asked, so the split uses the length found
    // in the result and falls back to the horizon when none can be read.
    const std::size_t n = leading_axis_len(result, act).value_or(h);
    auto actions = py_any_to_batched_space_values_with_backend(result, *act, n, kNumpyArrays);
    // This must come before the trim below, which would hide the true length. With native_chunk=50
    // and a horizon of 8, a return of 50 frames passes and is then cut to 8, while a return of 8
    // raises.
    if (c_.native_chunk && actions.size() != *c_.native_chunk) {
      raise(PyExc_ValueError, fmt::format("model declares native_chunk={} but its chunk corner "
                                          "returned {} frames at execution_horizon={}: "
                                          "return the WHOLE native chunk and let the runtime "
                                          "execute its prefix (do not slice to the "
                                          "horizon), or drop the declaration",
                                          *c_.native_chunk, actions.size(), h));
    }
    if (actions.size() > h) actions.erase(actions.begin() + h, actions.end());
    if (actions.empty())
      raise(PyExc_ValueError, "predict_chunk returned an empty chunk; return at least one action");
    sm::PredictFrames frames;
    // The first step is the answer to this request and the others follow as replay, each a list
    // holding the one lane: 8 actions give 1 in `actions` and 7 entries in `replay`.
    frames.actions.push_back(std::move(actions[0]));
    for (std::size_t i = 1; i < actions.size(); ++i) {
      std::vector<spaces::SpaceValue> step;
      step.push_back(std::move(actions[i]));
      frames.replay.push_back(std::move(step));
    }
    return frames;
  });
}

// Without a callable this succeeds at once. Otherwise the callable's result is dropped, but an
// exception from it still comes back as an error.
tl::expected<void, Error> PyPredict::on_episode_end(const std::string& episode_id) {
  if (!c_.on_episode_end) return {};
  return call_user(c_.exceptions.get(), "on_episode_end",
                   [&] { (void)call_positional(c_.on_episode_end.get(), py::str(episode_id)); });
}

tl::expected<void, Error> PyPredict::on_close() {
  if (!c_.on_close) return {};
  return call_user(c_.exceptions.get(), "on_close",
                   [&] { (void)call_positional(c_.on_close.get()); });
}

}  // namespace tovrel::python::model
