#include "sandbox/sandbox.hpp"

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "tovrel/base/json_reader.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/sandbox/start.hpp"

#include "binding.hpp"
#include "errors.hpp"
#include "host/args.hpp"

namespace tovrel::python::sandbox {
namespace {

namespace sb = ::tovrel::sandbox;

// The sandbox's messages quote the caller's own arguments (a source, a wheel path, a container
// id) as given; what docker, git, the container and its server said is escaped where the
// sandbox reads it (`sandbox::shown_output`).
[[noreturn]] void raise_sandbox_error(service::Error error) {
  PyErrSpec spec = to_py_err(std::move(error));
  spec.peer_text = false;
  spec.raise();
}

using host::Signature;

// Runs a conversion; a TypeError or OverflowError it raises gets the note
// "while processing '{name}'".
template <class F>
auto noting(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) {
      const py::object& value = e.value();
      if (py::hasattr(value, "add_note"))
        value.attr("add_note")(fmt::format("while processing '{}'", name));
    }
    throw;
  }
}

std::optional<std::string> opt_text(py::handle obj, const char* name) {
  if (!obj || obj.is_none()) return std::nullopt;
  return noting(name, [&] { return to_text(obj); });
}

std::vector<std::string> text_list(py::handle obj, const char* name) {
  std::vector<std::string> out;
  if (!obj || obj.is_none()) return out;
  return noting(name, [&] {
    if (PyUnicode_Check(obj.ptr())) raise(PyExc_TypeError, "expected a sequence of str, not a str");
    // A set would give its texts in hash order (the install order and the image tag would
    // change between runs) and a dict its keys alone.
    if (!PySequence_Check(obj.ptr())) raise_not_instance(obj, "Sequence");
    py::object seq = steal(PySequence_Fast(obj.ptr(), "expected a sequence of str"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_text(items[i]));
    return out;
  });
}

bool flag(py::handle obj, const char* name) {
  if (!obj) return false;
  return noting(name, [&] {
    if (!host::is_bool_like(obj)) raise_not_instance(obj, "bool");
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw_pending();
    return truth == 1;
  });
}

const Signature kStartSig{
    "sandbox_start_env",
    {"source", "base_image", "tovrel_package", "packages", "imports", "kwargs_json", "num_envs",
     "vectorization_mode", "trust_remote_code", "allow_unpinned_hf", "build_memory"},
    1,
    1};
const Signature kStopSig{"sandbox_stop_env", {"container_id"}, 0, 1};
const Signature kReapSig{"sandbox_reap_orphans", {}, 0, 0};

py::object start_env(const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kStartSig, args, kwargs);
  std::string source = noting("source", [&] { return to_text(a[0]); });
  sb::SandboxOptions options;
  options.base_image = opt_text(a[1], "base_image");
  options.tovrel_package = opt_text(a[2], "tovrel_package");
  options.packages = text_list(a[3], "packages");
  options.imports = text_list(a[4], "imports");
  std::optional<std::string> kwargs_json = opt_text(a[5], "kwargs_json");
  if (a[6]) {
    options.num_envs = noting("num_envs", [&] { return to_u64(a[6]); });
  }
  std::optional<std::string> mode = opt_text(a[7], "vectorization_mode");
  options.trust_remote_code = flag(a[8], "trust_remote_code");
  options.allow_unpinned_hf = flag(a[9], "allow_unpinned_hf");
  options.build_memory = opt_text(a[10], "build_memory");

  auto parsed_mode =
      sb::parse_vectorization_mode(mode ? std::optional<std::string_view>(*mode) : std::nullopt);
  if (!parsed_mode) raise(PyExc_ValueError, parsed_mode.error().to_string());
  options.vectorization_mode = *parsed_mode;

  tl::expected<sb::RunResult, service::Error> result;
  {
    py::gil_scoped_release released;
    result = [&]() -> tl::expected<sb::RunResult, service::Error> {
      auto ref = sb::EnvironmentSourceRef::parse(source);
      if (!ref) return tl::unexpected(service::Error::internal(ref.error().to_string()));
      auto parsed = TOVREL_TRY(parse_kwargs_json(kwargs_json));
      options.kwargs = std::move(parsed);
      auto started = sb::start_env(std::move(*ref), std::move(options));
      if (!started) return tl::unexpected(service::Error::internal(started.error().to_string()));
      return std::move(*started);
    }();
  }
  if (!result) raise_sandbox_error(std::move(result.error()));
  // The start waits without handling signals; one that came meanwhile (Ctrl-C) is handled
  // now. Its exception drops the result, and with it the caller's only way to the container,
  // which would run on until this process ends: it is stopped before the exception leaves.
  if (PyErr_CheckSignals() != 0) {
    py::error_already_set interrupted;
    {
      py::gil_scoped_release released;
      (void)sb::stop_container(result->container_id);
    }
    throw interrupted;
  }
  py::dict out;
  out["requested_source"] = py::str(result->requested_source);
  out["resolved_source"] = py::str(result->resolved_source);
  out["address"] = py::str(result->address);
  out["container_id"] = py::str(result->container_id);
  return out;
}

py::object stop_env(const py::args& args, const py::kwargs& kwargs) {
  auto a = host::bind_args(kStopSig, args, kwargs);
  std::string id = noting("container_id", [&] { return to_text(a[0]); });
  tl::expected<void, sb::Error> stopped;
  {
    py::gil_scoped_release released;
    stopped = sb::stop_container(id);
  }
  if (!stopped) raise_sandbox_error(service::Error::internal(stopped.error().to_string()));
  return py::none();
}

py::object reap_orphans(const py::args& args, const py::kwargs& kwargs) {
  host::bind_args(kReapSig, args, kwargs);
  {
    py::gil_scoped_release released;
    (void)sb::reap_orphaned_containers();  // neither the ids nor a failure are reported
  }
  return py::none();
}

}  // namespace

tl::expected<nlohmann::json, service::Error> parse_kwargs_json(
    const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  // The project's strict reader: one whole document (a NUL or a byte-order mark is no white
  // space), plain-text messages, and nesting bounded, so that writing the payload, which
  // recurses into the values, cannot exhaust the stack.
  auto value = base::parse_json(*text);
  if (!value) {
    return tl::unexpected(service::Error::internal(
        fmt::format("ValueError: kwargs must be valid JSON: {}", value.error().to_string())));
  }
  if (!value->is_object())
    return tl::unexpected(
        service::Error::internal("ValueError: kwargs JSON must decode to an object"));
  // As the options hold it: objects ordered by key, a repeated key keeping its last value.
  return base::to_document<nlohmann::json>(*value);
}

bool register_sandbox_functions(Registry& reg) {
  return register_bindings(reg, [&](py::module_&) {
    return add_function(
               reg, "sandbox_start_env", &start_env,
               "sandbox_start_env(source, *, base_image=None, tovrel_package=None, packages=None, "
               "imports=None, kwargs_json=None, num_envs=1, vectorization_mode=None, "
               "trust_remote_code=False, allow_unpinned_hf=False, build_memory=None)\n--\n\n"
               "Start the environment `source` in a sandbox container and wait until it "
               "answers.\n\n"
               "The source is resolved, orphaned sandbox containers are reaped, the image (on\n"
               "`base_image`, with `tovrel_package` and `packages` installed) is built when\n"
               "missing, and the container imports `imports` and serves `num_envs` lanes\n"
               "(`vectorization_mode` choosing how) of the environment made with the keyword\n"
               "arguments in `kwargs_json`. A container that does not become ready is removed.\n"
               "Returns a dict with \"requested_source\", \"resolved_source\", \"address\" and\n"
               "\"container_id\"; a failure raises RuntimeError. Signals are handled once the\n"
               "start is over: when a handler raises (Ctrl-C), the container is stopped first.") &&
           add_function(reg, "sandbox_stop_env", &stop_env,
                        "sandbox_stop_env(*, container_id)\n--\n\n"
                        "Stop the sandbox container `container_id` if it runs and remove it.") &&
           add_function(reg, "sandbox_reap_orphans", &reap_orphans,
                        "sandbox_reap_orphans()\n--\n\n"
                        "Stop and remove the sandbox containers whose owning process is gone.\n"
                        "Best effort: nothing is reported.");
  });
}

}  // namespace tovrel::python::sandbox
