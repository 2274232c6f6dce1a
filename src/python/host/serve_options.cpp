/*
 * Builds the Python-facing ServeOptions class and the function that installs this process's peer
 * information, and converts between Python arguments and the core's types. Both entry points take
 * raw args and kwargs, bind them against a Signature, and then read the bound values by position.
 * Time-outs pass through timeout_from_seconds on the way in and seconds_or_none on the way out.
 * The class object is shared through one global, which registration fills and the instance check
 * reads, so registration must come before any ServeOptions argument can be recognised.
 */
#include "host/serve_options.hpp"

#include <cmath>
#include <map>

#include <pybind11/pybind11.h>

#include "tovrel/proto/peer_info.hpp"

#include "binding.hpp"
#include "host/args.hpp"

namespace tovrel::python::host {

namespace {

// Null until register_serve_options has built the class; options_instance then matches nothing.
PyObject* g_options_type = nullptr;

// Returns null instead of raising, so the caller can word the error. The pointer refers into the
// Python object and is good only while that object lives.
PyServeOptions* options_instance(py::handle obj) {
  if (g_options_type == nullptr ||
      !PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_options_type)))
    return nullptr;
  auto vh =
      reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder(nullptr, false);
  // An object made by `ServeOptions.__new__` alone has the right type but no constructed value; it
  // is treated as not being an instance.
  if (!vh || !vh.holder_constructed()) return nullptr;
  return static_cast<PyServeOptions*>(vh.value_ptr());
}

// An unset duration becomes None; 1,500,000,000 ns splits into 1 and 500,000,000 and gives 1.5.
py::object seconds_or_none(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return py::none();
  const auto ns = d->count();
  // Whole seconds and the rest apart, so that large values keep their nanoseconds.
  return py::float_(static_cast<double>(ns / 1'000'000'000) +  // NOLINT(bugprone-integer-division)
                    static_cast<double>(ns % 1'000'000'000) / 1e9);
}

// The order of the names fixes the indexes make_options reads: a[0] is allow_remote_shutdown, a[3]
// close_timeout_seconds.
const Signature kOptionsSig{"ServeOptions",
                            {"allow_remote_shutdown", "idle_timeout_seconds",
                             "drain_timeout_seconds", "close_timeout_seconds"},
                            0,
                            0};

// Converts all four arguments before checking the range of any time-out. An omitted time-out
// leaves the core option at its default.
PyServeOptions make_options(const py::args& args, const py::kwargs& kwargs) {
  auto a = bind_args(kOptionsSig, args, kwargs);
  bool allow = a[0] ? bool_arg(a[0], "allow_remote_shutdown") : false;
  auto idle = opt_float_arg(a[1], "idle_timeout_seconds");
  auto drain = opt_float_arg(a[2], "drain_timeout_seconds");
  auto close = opt_float_arg(a[3], "close_timeout_seconds");
  PyServeOptions out;
  out.options.allow_remote_shutdown = allow;
  if (idle) out.options.idle_timeout = timeout_from_seconds(*idle, "idle_timeout_seconds");
  if (drain) out.options.drain_timeout = timeout_from_seconds(*drain, "drain_timeout_seconds");
  if (close) out.options.close_timeout = timeout_from_seconds(*close, "close_timeout_seconds");
  return out;
}

// set_python_peer_info reads its bound values by these positions, so a name added or moved here
// must be matched there.
const Signature kPeerSig{"_set_python_peer_info",
                         {"language", "language_version", "package_version", "os", "os_version",
                          "arch", "framework_versions"},
                         0,
                         0};

std::map<std::string, std::string> str_map_arg(py::handle obj, const char* name) {
  std::map<std::string, std::string> out;
  if (!obj || obj.is_none()) return out;
  with_arg_name(name, [&] {
    if (!PyDict_Check(obj.ptr())) raise_not_instance(obj, "dict");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends the key and value without new references, so both are copied into C++
    // strings within the same turn of the loop.
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
      std::string k = to_text(key);
      out[std::move(k)] = to_text(value);
    }
    return 0;
  });
  return out;
}

py::object set_python_peer_info(const py::args& args, const py::kwargs& kwargs) {
  auto a = bind_args(kPeerSig, args, kwargs);
  proto::PeerInfoOverride info;
  // An omitted argument and an empty string both end up as "", so the override cannot tell them
  // apart.
  info.language = opt_str_arg(a[0], "language").value_or("");
  info.language_version = opt_str_arg(a[1], "language_version").value_or("");
  info.package_version = opt_str_arg(a[2], "package_version").value_or("");
  info.os = opt_str_arg(a[3], "os").value_or("");
  info.os_version = opt_str_arg(a[4], "os_version").value_or("");
  info.arch = opt_str_arg(a[5], "arch").value_or("");
  info.framework_versions = str_map_arg(a[6], "framework_versions");
  proto::set_peer_info_override(std::move(info));
  return py::none();
}

}  // namespace

std::chrono::nanoseconds timeout_from_seconds(double seconds, const char* name) {
  // NaN compares false here and is caught by the finite check below, while negative infinity is
  // already refused as not positive.
  if (seconds <= 0.0) raise(PyExc_ValueError, fmt::format("{} must be positive", name));
  // 2**64 seconds and more, infinities and NaN cannot be a duration.
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0)
    raise(PyExc_ValueError, fmt::format("{} must be a finite number of seconds below 2**64", name));
  const double ns = std::nearbyint(seconds * 1e9);
  // As a double this constant rounds up to 2**63, so any value below it fits the 64-bit cast. For
  // example, 1e10 seconds is 1e19 ns, above about 9.22e18, and saturates.
  constexpr double kMax = 9223372036854775807.0;
  if (ns >= kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::optional<service::ServeOptions> serve_options_arg(py::handle obj, const char* name) {
  if (!obj || obj.is_none()) return std::nullopt;
  PyServeOptions* o = options_instance(obj);
  // The lambda only raises, so its int return type is spelled out; the dereference below is
  // reached only with a real instance.
  if (o == nullptr) with_arg_name(name, [&]() -> int { raise_not_instance(obj, "ServeOptions"); });
  return o->options;
}

bool register_serve_options(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    // The class is built once; a repeated registration adds the same object, so existing instances
    // still pass the type check.
    if (g_options_type == nullptr) {
      py::class_<PyServeOptions> cls(m, "ServeOptions", py::is_final(),
                                     "ServeOptions(*, allow_remote_shutdown=False, "
                                     "idle_timeout_seconds=None, drain_timeout_seconds=None, "
                                     "close_timeout_seconds=None)\n--\n\n"
                                     "How an environment or model endpoint serves and stops.\n\n"
                                     "Time-outs are in seconds (positive; None: no limit).");
      // Taking raw args and kwargs leaves the argument checks to bind_args rather than to
      // pybind11's overload matching.
      cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                return make_options(args, kwargs);
              }),
              "__init__(self, *, allow_remote_shutdown=False, idle_timeout_seconds=None, "
              "drain_timeout_seconds=None, close_timeout_seconds=None)\n--\n\n");
      cls.def_property_readonly(
          "allow_remote_shutdown",
          [](const PyServeOptions& o) { return py::bool_(o.options.allow_remote_shutdown); },
          "Whether a remote Shutdown call is honoured.");
      cls.def_property_readonly(
          "idle_timeout_seconds",
          [](const PyServeOptions& o) { return seconds_or_none(o.options.idle_timeout); },
          "The server shuts itself down after this long without an active session.");
      cls.def_property_readonly(
          "drain_timeout_seconds",
          [](const PyServeOptions& o) { return seconds_or_none(o.options.drain_timeout); },
          "Once shutdown begins, the open sessions get at most this long to finish.");
      cls.def_property_readonly(
          "close_timeout_seconds",
          [](const PyServeOptions& o) { return seconds_or_none(o.options.close_timeout); },
          "The bound on closing the served environment or model after serving ended.");
      // Set only after every property is defined: an exception before this point leaves it null,
      // and a later registration builds the class anew.
      g_options_type = cls.release().ptr();  // kept for the life of the process
    }
    return reg.add_borrowed("ServeOptions", g_options_type);
  });
}

bool register_peer_info(Registry& reg) {
  return register_bindings(reg, [&](py::module_&) {
    return add_function(
        reg, "_set_python_peer_info", &set_python_peer_info,
        "_set_python_peer_info(*, language=None, language_version=None, package_version=None, "
        "os=None, "
        "os_version=None, arch=None, framework_versions=None)\n--\n\n"
        "Install the process-wide handshake peer-information override from Python.\n\n"
        "Every argument is optional and best-effort: absent or empty values fall back to the\n"
        "natively detected defaults when a handshake merges the override. A Python host calls\n"
        "it to describe itself to its peers: the language and its version, the package\n"
        "version, the operating system and its version, the architecture, and\n"
        "`framework_versions` as a dict of framework names to version strings.");
  });
}

}  // namespace tovrel::python::host
