/*
 * Turns the answer of a Python configure callable into a route's configuration, and runs the
 * Python transforms and encodings which that configuration carries. Python work goes through
 * run_python, which takes the interpreter lock and turns exceptions into error values; the user's
 * callables are called through call_user, which first records what they raise.
 * PyRouteResolver::resolve gives the new PyCustomTransform and PyEncodings their own references to
 * the answer's callables and a share in the exception record, so both stay usable after the answer
 * dict is gone.
 */
#include "model/route_resolver.hpp"

#include <memory>

#include <fmt/format.h>

#include "adapters/plan.hpp"
#include "adapters/value_codec.hpp"
#include "errors.hpp"
#include "spaces/spec_view.hpp"

namespace tovrel::python::model {
namespace {

using service::Error;

// The value of `key` in a dict (or dict subclass), or null when absent.
PyObject* dict_item(py::handle dict, const char* key) {
  PyObject* item = PyDict_GetItemString(dict.ptr(), key);  // borrowed
  return item;
}

// Calls the user's `fn` with `arg`, noting what it raises for the caller of
// a local run (or in the log of a served model).
py::object call_user(const HeldRef& fn, py::handle arg, UserExceptions* kept,
                     std::string_view callable) {
  // The exception object is recorded here because run_python, further out, keeps only its display
  // text; rethrowing lets that conversion still take place.
  try {
    return call_positional(fn.get(), arg);
  } catch (py::error_already_set& e) {
    note_user_exception(e, kept, callable);
    throw;
  }
}

// Re-packs `value` in place through `fn`.
ad::Result<void> repack(const HeldRef& fn, ad::Value& value, UserExceptions* kept) {
  if (!fn) return {};
  auto done = run_python("encoding", [&] {
    py::object encoded = python::adapters::encode_value(value);
    py::object result = call_user(fn, encoded, kept, "encoding");
    // Reached only once the callable has returned, so one that raises leaves the lambda before the
    // value is replaced.
    value = python::adapters::decode_value(result);
  });
  if (!done) return ad::fail(std::move(to_py_err(std::move(done.error())).message));
  return {};
}

}  // namespace

// Looks the name up before taking the interpreter lock, so an unregistered one fails without
// entering Python. The raw dict is built afresh for each call, so keys that one transform adds or
// removes do not reach the next.
ad::Result<std::optional<ad::Value>> PyCustomTransform::apply(std::string_view,
                                                              std::string_view transform,
                                                              const ad::ObsMap& obs) const {
  const auto it = transforms_.find(std::string(transform));
  if (it == transforms_.end()) {
    return tl::unexpected(fmt::format("no custom transform registered for '{}'", transform));
  }
  auto out = run_python("custom transform", [&]() -> std::optional<ad::Value> {
    py::dict raw;
    for (const auto& [name, value] : obs) {
      py::object encoded = python::adapters::encode_value(value);
      py::str k(name);
      // The dict takes its own references, so k and encoded may go at the end of each pass.
      if (PyDict_SetItem(raw.ptr(), k.ptr(), encoded.ptr()) != 0) throw_pending();
    }
    py::object result = call_user(it->second, raw, exceptions_.get(), "custom transform");
    return python::adapters::decode_value(result);
  });
  if (!out) return tl::unexpected(std::move(to_py_err(std::move(out.error())).message));
  return std::move(*out);
}

ad::Result<void> PyEncodings::repack_obs(ad::Value& value) {
  return repack(obs_, value, exceptions_.get());
}
ad::Result<void> PyEncodings::repack_action(ad::Value& value) {
  return repack(action_, value, exceptions_.get());
}

tl::expected<std::optional<sm::RouteConfig>, Error> PyRouteResolver::resolve(
    const std::string&, const spaces::EnvContract& contract) {
  std::optional<spaces::SpaceSpec> observation_space = contract.observation_space;
  std::optional<spaces::SpaceSpec> action_space = contract.action_space;
  auto out = run_python(
      "configure_fn",
      [&]() -> std::optional<sm::RouteConfig> {
        py::object py_contract = env_contract_to_py(contract);
        py::object answer =
            call_user(configure_fn_, py_contract, exceptions_.get(), "configure_fn");
        if (answer.is_none()) return std::nullopt;
        if (!PyDict_Check(answer.ptr())) raise_not_instance(answer, "dict");

        PyObject* plan_obj = dict_item(answer, "plan");
        if (plan_obj == nullptr) {
          if (PyErr_Occurred() != nullptr) throw_pending();
          raise(PyExc_ValueError, "served route is missing 'plan'");
        }
        const auto* plan = python::adapters::adapter_plan_of(plan_obj);
        if (plan == nullptr) raise(PyExc_TypeError, "served route 'plan' is not an AdapterPlan");
        // Copied, since plan points into an object that the answer dict keeps alive only while the
        // lambda runs.
        ad::ResolvedAdapter resolved = *plan->plan;

        std::unordered_map<std::string, HeldRef> transforms;
        // A None here is refused as not being a dict, while a None under obs_encodings or
        // action_encodings counts as absent.
        if (PyObject* customs = dict_item(answer, "customs"); customs != nullptr) {
          py::handle c(customs);
          if (!PyDict_Check(customs)) raise_not_instance(c, "dict");
          Py_ssize_t pos = 0;
          PyObject* k = nullptr;
          PyObject* v = nullptr;
          while (PyDict_Next(customs, &pos, &k, &v) != 0) {
            // PyDict_Next hands out borrowed references, so take adds one that can outlive the
            // dict. A None value is stored like any other and fails only when it is called.
            transforms.insert_or_assign(to_text(k), HeldRef::take(v));
          }
        }
        HeldRef obs_encodings = HeldRef::take(dict_item(answer, "obs_encodings"), true);
        HeldRef action_encodings = HeldRef::take(dict_item(answer, "action_encodings"), true);

        // Checked only after a dict answer: when configure_fn returns None, a contract missing
        // either space still resolves without an error.
        if (!observation_space) raise(PyExc_ValueError, "env contract missing observation_space");
        if (!action_space) raise(PyExc_ValueError, "env contract missing action_space");

        sm::RouteConfig config;
        config.plan = std::move(resolved);
        config.observation_space = *observation_space;
        config.action_space = *action_space;
        config.customs = std::make_unique<PyCustomTransform>(std::move(transforms), exceptions_);
        config.encodings = std::make_unique<PyEncodings>(std::move(obs_encodings),
                                                         std::move(action_encodings), exceptions_);
        config.execution_horizon = 1;
        config.history_negotiated = false;
        return config;
      },
      "configure task");
  if (!out) return tl::unexpected(std::move(out.error()));
  return std::move(*out);
}

}  // namespace tovrel::python::model
