// Entry of the extension module: multi-phase initialisation with one
// execution slot that fills the module in a fixed order.
#include <Python.h>

#include "adapters/functions.hpp"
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
#include "spaces/spec_view.hpp"
#include "viewer/py_viewer.hpp"

namespace tovrel::python {
namespace {

constexpr const char* kVersion = "0.1.0-rc.10";
constexpr const char* kBuild = "2026.06-0.1.0-rc.10";

int exec_module(PyObject* module) {
  Registry reg(module);
  if (!reg.add_new("__version__", PyUnicode_FromString(kVersion))) return -1;
  if (!reg.add_new("__build__", PyUnicode_FromString(kBuild))) return -1;
  if (!reg.add_borrowed("TovrelException", tovrel_exception_type())) return -1;
  if (!reg.add_borrowed("ProtocolException", protocol_exception_type())) return -1;
  if (!reg.add_borrowed("EnvironmentException", environment_exception_type())) return -1;
  if (!register_spaces(reg)) return -1;
  if (!host::register_serve_options(reg)) return -1;  // row 18
  if (!host::register_env_servers(reg)) return -1;    // rows 19-20
  if (!model::register_model(reg)) return -1;         // row 21
  if (!model::register_model_client(reg)) return -1;  // row 22
  if (!register_env_clients(reg)) return -1;          // rows 23-24
  if (!register_viewer(reg)) return -1;               // row 25
  if (!register_video_writer(reg)) return -1;         // row 26
  if (!register_run_cli(reg)) return -1;              // row 27
  if (!model::register_predict_seed(reg)) return -1;  // row 28
  if (!host::register_peer_info(reg)) return -1;      // row 29
  if (!sandbox::register_sandbox_functions(reg)) return -1;  // rows 30-32
  if (!adapters::register_adapters(reg)) return -1;          // rows 33-39
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_tovrel",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tovrel::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovrel() {
  return PyModuleDef_Init(&tovrel::python::g_def);
}
