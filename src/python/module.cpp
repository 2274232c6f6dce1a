// Entry of the extension module: multi-phase initialisation with one
// execution slot that fills the module in a fixed order.
#include <Python.h>

#include "adapters/functions.hpp"
#include "binding.hpp"
#include "cli/run_cli.hpp"
#include "client/env_client.hpp"
#include "errors.hpp"
#include "host/py_env_server.hpp"
#include "host/serve_options.hpp"
#include "model/model_client.hpp"
#include "model/py_model.hpp"
#include "recorder/video_writer.hpp"
#include "registry.hpp"
#include "sandbox/sandbox.hpp"
#include "spaces/common.hpp"
#include "spaces/spec_view.hpp"
#include "viewer/py_viewer.hpp"
#ifdef TOVREL_PYTHON_TEST_HOOKS
#include "testing/test_hooks.hpp"
#endif

namespace tovrel::python {
namespace {

constexpr const char* kVersion = "0.1.0-rc.10";
constexpr const char* kBuild = "2026.06-0.1.0-rc.10";

// Before Python 3.13 the threading module takes the thread that first imports it for the
// interpreter's main thread: imported first by Python code that runs on one of our threads (a
// model's or an environment's call, or NumPy's import there, which brings it in with NumPy 2.2),
// it names that thread, and the interpreter's exit waits for it to end as for a thread the script
// started (a model call abandoned by a second Ctrl-C held the exit until it returned). Imported
// here, with the extension, by the main thread. Elsewhere it is left alone: the caller's main
// thread is not known there.
bool import_threading_on_main_thread() {
#if PY_VERSION_HEX < 0x030D0000
  if (_PyOS_IsMainThread() == 0) return true;
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return false;
  Py_DECREF(threading);
#endif
  return true;
}

// The classes, the exception types and the binding layer's records are made once per process
// for the interpreter that first imported the module, and our threads take the lock of that
// interpreter: another interpreter of the process would share objects that belong to the first
// (or, importing first, hang taking a lock that is not its own). Refused before anything is made.
bool refuse_other_interpreters(PyObject* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name);
  Py_DECREF(name);
  return false;
}

// Names enter the module, and `__all__`, in the order of the calls below, each group whole;
// a group added later takes its place in this sequence rather than at the end.
// tests/python/test_module.py checks the order of the groups.
int exec_module(PyObject* module) {
  if (!refuse_other_interpreters(module)) return -1;
  if (!import_threading_on_main_thread()) return -1;
  Registry reg(module);
  if (!reg.add_new("__version__", PyUnicode_FromString(kVersion))) return -1;
  if (!reg.add_new("__build__", PyUnicode_FromString(kBuild))) return -1;
  if (!reg.add_borrowed("TovrelException", tovrel_exception_type())) return -1;
  if (!reg.add_borrowed("ProtocolException", protocol_exception_type())) return -1;
  if (!reg.add_borrowed("EnvironmentException", environment_exception_type())) return -1;
  if (!register_spaces(reg)) return -1;
  if (!host::register_serve_options(reg)) return -1;         // ServeOptions
  if (!host::register_env_servers(reg)) return -1;           // PyEnvServer, PyVectorEnvServer
  if (!model::register_model(reg)) return -1;                // PyModel
  if (!model::register_model_client(reg)) return -1;         // PyModelClient
  if (!register_env_clients(reg)) return -1;                 // PyEnvClient, PyVectorEnvClient
  if (!register_viewer(reg)) return -1;                      // PyViewer
  if (!register_video_writer(reg)) return -1;                // PyVideoWriter
  if (!register_run_cli(reg)) return -1;                     // run_cli
  if (!model::register_predict_seed(reg)) return -1;         // predict_seed
  if (!host::register_peer_info(reg)) return -1;             // _set_python_peer_info
  if (!sandbox::register_sandbox_functions(reg)) return -1;  // sandbox_*
  if (!adapters::register_adapters(reg)) return -1;  // adapter constants, classes, functions
#ifdef TOVREL_PYTHON_TEST_HOOKS
  if (!testing::register_test_hooks(reg)) return -1;  // _testing, outside __all__
#endif
  // Last, so that it covers every class added above.
  const bool sealed = register_bindings(reg, [](pybind11::module_& m) {
    seal_native_classes(m);
#ifdef TOVREL_PYTHON_TEST_HOOKS
    seal_native_classes(m.attr("_testing"));
#endif
    return true;
  });
  return sealed ? 0 : -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_tovrel", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tovrel::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovrel() {
  return PyModuleDef_Init(&tovrel::python::g_def);
}
