// tovrel._tovrel._testing: hooks that let tests and benchmarks reach the value
// and metadata codecs directly. The codecs have no functions of their own in
// tovrel._tovrel (environment servers and clients use them internally).
#include "testing/test_hooks.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tovrel/adapters/stateful.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/spin.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/log/profile.hpp"

#include "adapters/plan.hpp"
#include "adapters/value_codec.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "host/conversion.hpp"
#include "host/signals.hpp"
#include "spaces/spec_view.hpp"
#include "spaces/tensor.hpp"
#include "spaces/value_codec.hpp"

namespace py = pybind11;

namespace tovrel::python::testing {
namespace {

// The environment codes the core's texts name, in their display order.
constexpr std::array<tovrel::service::ErrorCode, 9> kCoreCodes{
    tovrel::service::ErrorCode::Unspecified,   tovrel::service::ErrorCode::Timeout,
    tovrel::service::ErrorCode::InvalidAction, tovrel::service::ErrorCode::NotReady,
    tovrel::service::ErrorCode::Busy,          tovrel::service::ErrorCode::Internal,
    tovrel::service::ErrorCode::Crashed,       tovrel::service::ErrorCode::Cancelled,
    tovrel::service::ErrorCode::Closed,
};

tovrel::spaces::SpaceSpec spec_of(py::handle obj) {
  auto spec = extract_space_spec(obj);
  if (!spec) throw py::type_error("expected a SpaceSpec or Space");
  return std::move(*spec);
}

// A space value held for the round trip back to Python.
struct Value {
  tovrel::spaces::SpaceValue value;
  tovrel::spaces::SpaceSpec spec;
};
struct Batch {
  std::vector<tovrel::spaces::SpaceValue> lanes;
  tovrel::spaces::SpaceSpec spec;
};
struct Meta {
  tovrel::spaces::MetaMap map;
};

// A copy of `text` that lives until the process ends.
std::string_view lasting(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> kept;
  std::lock_guard lock(mutex);
  return *kept.insert(text).first;
}

// The sanitizers the extension was built with ("address", "undefined", "thread"), empty for
// a plain build: tests whose checks the sanitizer runtime defeats skip themselves by it.
py::tuple built_sanitizers() {
  py::list names;
  std::string_view all = TOVREL_SANITIZERS;
  while (!all.empty()) {
    const auto comma = all.find(',');
    if (comma != 0) names.append(py::str(std::string(all.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 1);
  }
  return py::tuple(names);
}

void define_hooks(py::module_ m) {
  m.attr("sanitizers") = built_sanitizers();
  py::class_<Value>(m, "Value")
      .def(
          "to_py",
          [](const Value& v, bool native) {
            return space_value_to_py_with_backend(v.value, v.spec, ValueBackend{native});
          },
          py::arg("native") = false)
      .def("to_py_neutral",
           [](const Value& v) { return space_value_to_py_neutral(v.value, v.spec); })
      .def("kind", [](const Value& v) { return static_cast<int>(v.value.kind()); })
      .def("size", [](const Value& v) { return tovrel::spaces::space_value_size(v.value); })
      .def("shares_storage_with", [](const Value& v, const Value& o) {
        const auto* a = v.value.as_tensor();
        const auto* b = o.value.as_tensor();
        return a && b && a->storage().same_as(b->storage());
      });
  py::class_<Batch>(m, "Batch")
      .def("__len__", [](const Batch& b) { return b.lanes.size(); })
      .def("lane",
           [](const Batch& b, std::size_t i) {
             return Value{b.lanes.at(i), b.spec};
           })
      .def(
          "to_py",
          [](const Batch& b, bool native) {
            return batched_space_values_to_py_with_backend(b.lanes, b.spec, ValueBackend{native});
          },
          py::arg("native") = false)
      .def("to_py_neutral",
           [](const Batch& b) { return batched_space_values_to_py_neutral(b.lanes, b.spec); })
      .def("lanes_share_storage", [](const Batch& b) {
        for (std::size_t i = 1; i < b.lanes.size(); ++i) {
          const auto* a = b.lanes[0].as_tensor();
          const auto* c = b.lanes[i].as_tensor();
          if (!a || !c || !a->storage().same_as(c->storage())) return false;
        }
        return true;
      });
  py::class_<Meta>(m, "Meta").def("to_py",
                                  [](const Meta& meta) { return meta_map_to_pydict(meta.map); });

  m.def(
      "to_value",
      [](py::object value, py::object spec, bool native) {
        auto s = spec_of(spec);
        return Value{py_any_to_space_value_with_backend(value, s, ValueBackend{native}), s};
      },
      py::arg("value"), py::arg("spec"), py::arg("native") = false);
  m.def(
      "to_batch",
      [](py::object value, py::object spec, std::size_t lanes, bool native) {
        auto s = spec_of(spec);
        return Batch{
            py_any_to_batched_space_values_with_backend(value, s, lanes, ValueBackend{native}), s};
      },
      py::arg("value"), py::arg("spec"), py::arg("lanes"), py::arg("native") = false);
  m.def(
      "join_values",
      [](py::list values, py::object spec, bool neutral, bool native) {
        Batch b{{}, spec_of(spec)};
        for (auto item : values) b.lanes.push_back(item.cast<const Value&>().value);
        if (neutral) return batched_space_values_to_py_neutral(b.lanes, b.spec);
        return batched_space_values_to_py_with_backend(b.lanes, b.spec, ValueBackend{native});
      },
      py::arg("values"), py::arg("spec"), py::arg("neutral") = false, py::arg("native") = false);
  // The logger and the profiler as the extension's owners use them. Roles and
  // phase names are kept for the life of the process: the logger and the
  // collectors reference them.
  m.def("init_tracing", [](const std::string& role) { tovrel::log::init_tracing(lasting(role)); });
  m.def("log_event",
        [](const std::string& level, const std::string& target, const std::string& message) {
          const auto parsed = tovrel::log::parse_level_filter(level);
          if (!parsed || *parsed == tovrel::log::LevelFilter::Off)
            throw py::value_error("unknown level " + level);
          const auto at = static_cast<tovrel::log::Level>(*parsed);
          TOVREL_EVENT(at, target, message);
        });
  // A collector of `role` made now (so under the profiling switch as it is
  // now) that records each (phase, nanoseconds, bytes) sample and then logs
  // its summary `summaries` times; returns whether it was enabled.
  m.def(
      "profile_summary",
      [](const std::string& role,
         const std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>>& samples,
         int summaries) {
        auto collector = tovrel::log::ProfileCollector::create(lasting(role));
        for (const auto& [phase, nanos, bytes] : samples)
          collector->record(lasting(phase), std::chrono::nanoseconds(nanos), bytes);
        for (int i = 0; i < summaries; ++i) collector->log_summary_once();
        return collector->enabled();
      },
      py::arg("role"), py::arg("samples"), py::arg("summaries") = 1);
  m.def("set_server_pings", [](int every_ms, int answer_ms) {
    rpc::set_server_pings_for_testing(std::chrono::milliseconds(every_ms),
                                      std::chrono::milliseconds(answer_ms));
  });
  m.def("set_spinning", [](bool on) { exec::set_spinning(on); });
  // The next serve() (or exit) that watches SIGINT and SIGTERM raises `sig` as soon as its
  // handlers are in place.
  m.def("raise_when_next_watched", [](int sig) { host::raise_when_next_watched_for_testing(sig); });
  // Threads of the client runtime's blocking pool that are running a job.
  m.def("client_jobs_running", [] {
    const auto handle = exec::client_runtime().handle();
    const std::size_t idle = handle.idle_blocking_threads();
    const std::size_t live = handle.blocking_threads();
    return live > idle ? live - idle : 0;
  });
  m.def("to_meta", [](py::object value) { return Meta{py_any_to_meta_map(value)}; });
  m.def("meta_roundtrip",
        [](py::object value) { return meta_map_to_pydict(py_any_to_meta_map(value)); });
  m.def(
      "make_env_contract",
      [](std::string id, std::uint32_t num_envs, py::object observation_space,
         py::object action_space, std::string render_mode, py::object metadata) {
        tovrel::spaces::EnvContract c;
        c.id = std::move(id);
        c.num_envs = num_envs;
        if (!observation_space.is_none()) c.observation_space = spec_of(observation_space);
        if (!action_space.is_none()) c.action_space = spec_of(action_space);
        c.render_mode = std::move(render_mode);
        if (!metadata.is_none()) c.metadata = py_any_to_meta_map(metadata);
        return env_contract_to_py(c);
      },
      py::arg("id"), py::arg("num_envs"), py::arg("observation_space"), py::arg("action_space"),
      py::arg("render_mode") = "", py::arg("metadata") = py::none());
  // A view with explicit element strides over a tensor's storage (the wire
  // codec and lane splits make such views; Python code cannot).
  m.def("strided_view", [](py::object tensor, std::vector<std::int64_t> shape,
                           std::vector<std::int64_t> strides, std::size_t offset) {
    const tovrel::spaces::Tensor* t = tensor_of(tensor);
    if (t == nullptr) throw py::type_error("expected a Tensor");
    auto v = tovrel::spaces::Tensor::from_storage(t->storage(), t->dtype(), shape, strides, offset);
    if (!v) throw py::value_error(v.error().to_string());
    return tensor_to_py(std::move(*v));
  });
  m.def(
      "prefers_numpy", [](bool native) { return ValueBackend{native}.prefers_numpy(); },
      py::arg("native") = false);
  // Raises the Python exception that the one mapping gives for a core error:
  // kind is the variant's name, code the index of a code in the core's
  // display order (UNSPECIFIED 0 ... CLOSED 8), nanos a Timeout.
  m.def(
      "raise_core_error",
      [](const std::string& kind, const std::string& message, int code, std::int64_t nanos) {
        using tovrel::service::Error;
        Error e;
        if (kind == "Address")
          e = Error::address(message);
        else if (kind == "Connection")
          e = Error::connection(message);
        else if (kind == "Timeout")
          e = Error{Error::Timeout{std::chrono::nanoseconds(nanos)}};
        else if (kind == "Environment")
          e = Error{tovrel::service::EnvironmentError{kCoreCodes.at(code), message, false, {}}};
        else if (kind == "Model")
          e = Error{tovrel::service::ModelError{message, false}};
        else if (kind == "Server")
          e = Error::server(message);
        else
          e = Error::internal(message);
        raise_core_error(std::move(e));
      },
      py::arg("kind"), py::arg("message") = "", py::arg("code") = 0, py::arg("nanos") = 0);
  // Raises the mapping's exception for a time limit given from Python that
  // ran out: operation is the TimedOperation's name, seconds the limit.
  m.def("raise_limit_expired", [](const std::string& operation, double seconds) {
    const std::pair<const char*, TimedOperation> operations[] = {
        {"EnvConnect", TimedOperation::EnvConnect},
        {"EnvCall", TimedOperation::EnvCall},
        {"ModelConnect", TimedOperation::ModelConnect},
        {"ModelRequest", TimedOperation::ModelRequest},
    };
    for (const auto& [name, op] : operations)
      if (operation == name) raise_limit_expired(op, parse_timeout(seconds, "seconds"));
    throw py::value_error("unknown operation " + operation);
  });
  // The step-result normalisers and the frame encoder of the environment host.
  m.def("normalize_single_step", [](py::object r) {
    auto s = tovrel::python::host::normalize_single_step_result(r);
    return py::make_tuple(s.observation, s.reward, s.terminated, s.truncated, s.info);
  });
  m.def("normalize_vector_step", [](py::object r, std::uint64_t n) {
    auto s = tovrel::python::host::normalize_vector_step_result(r, n);
    return py::make_tuple(s.observations, s.rewards, s.terminated, s.truncated, s.infos);
  });
  m.def("encode_render_png", [](py::object frame) -> py::object {
    auto png = tovrel::python::host::encode_render_png(frame);
    if (!png) return py::none();
    return py::bytes(reinterpret_cast<const char*>(png->data()), png->size());
  });
  // The adapter value codec both ways.
  m.def("adapter_value_roundtrip", [](py::object v) {
    return tovrel::python::adapters::encode_value(tovrel::python::adapters::decode_value(v));
  });
  // The C++ observation pipeline of a plan alone: the observation is decoded
  // once, then assembled `n` times against fresh frame windows; returns the
  // seconds of the assembly loop.
  m.def("adapter_obs_pipeline_seconds", [](py::object plan, py::object raw_obs, int n) {
    namespace pa = tovrel::python::adapters;
    const pa::PyAdapterPlan* p = pa::adapter_plan_of(plan);
    if (p == nullptr) throw py::type_error("expected an AdapterPlan");
    const auto obs = pa::decode_referenced_obs(raw_obs, p->plan->referenced_obs_keys());
    tovrel::adapters::FrameBuffers frames;
    tovrel::adapters::SkipCustoms customs;
    tovrel::adapters::NoEncodings encodings;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto out = tovrel::adapters::assemble_obs(*p->plan, obs, "", frames, customs, encodings);
      if (!out) throw py::value_error(out.error().message);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}

// The submodule, made on the first execution of the extension module and kept
// for the life of the process (pybind11 registers each class once).
PyObject* g_hooks = nullptr;

}  // namespace

bool register_test_hooks(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (g_hooks == nullptr) {
      const std::string name = py::str(m.attr("__name__")).cast<std::string>() + "._testing";
      auto hooks = py::reinterpret_steal<py::module_>(PyModule_New(name.c_str()));
      if (!hooks) throw py::error_already_set();
      define_hooks(hooks);
      g_hooks = hooks.release().ptr();
    }
    return PyModule_AddObjectRef(reg.module(), "_testing", g_hooks) == 0;
  });
}

}  // namespace tovrel::python::testing
