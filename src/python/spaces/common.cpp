#include "spaces/common.hpp"

#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovrel/base/utf8.hpp"
#include "tovrel/spaces/text_format.hpp"

namespace tovrel::python {

namespace {
thread_local int g_nesting = 0;  // levels of NestingGuard on this thread
}  // namespace

NestingGuard::NestingGuard(const char* where) {
  if (g_nesting >= kMaxNesting)
    raise(PyExc_RecursionError,
          fmt::format("maximum nesting depth of {} exceeded{}", kMaxNesting, where));
  if (Py_EnterRecursiveCall(where)) throw_pending();
  ++g_nesting;
}

NestingGuard::~NestingGuard() {
  --g_nesting;
  Py_LeaveRecursiveCall();
}

namespace {
// The text of an exception: the whole message, a NUL byte included (messages quote texts
// that came from documents and peers), with a byte that is not UTF-8 shown as U+FFFD rather
// than turning the failure into a UnicodeDecodeError.
PyObject* message_text(const std::string& message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}
}  // namespace

void raise(PyObject* type, const std::string& message) {
  PyObject* text = message_text(message);
  if (text == nullptr) throw_pending();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw_pending();
}

void raise_key_error(const std::string& message) {
  // KeyError keeps a single string argument: set it as an object so that no tuple unpacking
  // happens.
  PyObject* text = message_text(message);
  if (text == nullptr) throw_pending();
  PyErr_SetObject(PyExc_KeyError, text);
  Py_DECREF(text);
  throw_pending();
}

PyObject* interned_name(const char* literal) {
  // The interpreter lock guards the table.
  static std::vector<std::pair<const char*, PyObject*>> names;
  for (const auto& [text, object] : names)
    if (text == literal) return object;
  PyObject* object = PyUnicode_InternFromString(literal);
  if (object == nullptr) throw_pending();
  names.emplace_back(literal, object);
  return object;
}

namespace {

// True when the module's import has not finished (the import system's
// `_initializing` flag on the module's import record says so); a module met
// halfway through its own import (a circular import on this thread) is not
// remembered as complete. Failures to read the flag count as finished.
bool still_importing(py::handle module) {
  PyObject* record = PyObject_GetAttr(module.ptr(), interned_name("__spec__"));
  PyObject* flag = record != nullptr && record != Py_None
                       ? PyObject_GetAttr(record, interned_name("_initializing"))
                       : nullptr;
  const int busy = flag != nullptr ? PyObject_IsTrue(flag) : 0;
  Py_XDECREF(flag);
  Py_XDECREF(record);
  PyErr_Clear();
  return busy > 0;
}

}  // namespace

py::object import_module(const char* name) {
  // Names are interned once; the module itself always comes from the
  // interpreter's module table (or a fresh import). The module last found
  // complete under each name is remembered: while the table still holds that
  // very object, one dictionary lookup finds it (the interpreter's own lookup
  // also asks the module whether it is still being imported, which costs as
  // much as the rest of a step's conversion of a small value).
  struct Known {
    PyObject* key = nullptr;
    PyObject* module = nullptr;  // a strong reference, or null
  };
  static std::unordered_map<std::string, Known> known;
  auto it = known.find(name);
  if (it == known.end()) {
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) throw_pending();
    it = known.emplace(name, Known{key, nullptr}).first;
  }
  Known& k = it->second;
  if (k.module != nullptr) {
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), k.key);
    if (found == k.module) return py::reinterpret_borrow<py::object>(found);
    if (found == nullptr && PyErr_Occurred()) throw_pending();
  }
  PyObject* text = k.key;
  Py_INCREF(text);
  PyObject* mod = PyImport_GetModule(text);
  if (mod == Py_None) {  // a blocked import: let the import system raise
    Py_DECREF(mod);
    mod = nullptr;
  }
  if (mod == nullptr && !PyErr_Occurred()) mod = PyImport_Import(text);
  Py_DECREF(text);
  py::object out = steal(mod);
  if (!still_importing(out)) {
    Py_INCREF(mod);
    Py_XSETREF(k.module, mod);
  }
  return out;
}

py::object try_import_module(const char* name) {
  try {
    return import_module(name);
  } catch (py::error_already_set&) {
    return py::object();
  }
}

py::object getattr_opt(py::handle obj, const char* name) {
  PyObject* out = PyObject_GetAttrString(obj.ptr(), name);
  if (out == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(out);
}

bool hasattr_checked(py::handle obj, const char* name) {
  return static_cast<bool>(getattr_opt(obj, name));
}

py::object call_method0(py::handle obj, const char* name) {
  return steal(PyObject_CallMethod(obj.ptr(), name, nullptr));
}

std::int64_t to_i64(py::handle obj) {
  long long v = PyLong_AsLongLong(obj.ptr());
  if (v == -1 && PyErr_Occurred()) throw_pending();
  return v;
}

std::uint64_t to_u64(py::handle obj) {
  py::object idx = steal(PyNumber_Index(obj.ptr()));
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

double to_f64(py::handle obj) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

std::string to_text(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise_not_instance(obj, "str");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
  if (p == nullptr) throw_pending();
  return std::string(p, static_cast<std::size_t>(n));
}

std::string lossy_text(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p != nullptr) return std::string(p, static_cast<std::size_t>(n));
  PyErr_Clear();
  std::string out;
  const Py_ssize_t len = PyUnicode_GetLength(s.ptr());
  for (Py_ssize_t i = 0; i < len; ++i)  // a surrogate is written as U+FFFD
    base::append_utf8(out, static_cast<char32_t>(PyUnicode_ReadChar(s.ptr(), i)));
  return out;
}

namespace {

// The refusing __new__: its bound object is the message.
PyObject* refuse_new(PyObject* message, PyObject*, PyObject*) {
  PyErr_SetObject(PyExc_TypeError, message);
  return nullptr;
}

}  // namespace

void refuse_bare_new(py::handle cls, const char* message) {
  // The entry goes into the type's dict directly, so the type's allocation
  // slot, which calling the class uses, stays as it is.
  static PyMethodDef refuse_def = {
      "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&refuse_new)),
      METH_VARARGS | METH_KEYWORDS, nullptr};
  py::str text(message);
  py::object refuse = steal(PyCFunction_New(&refuse_def, text.ptr()));
  py::object as_static = steal(PyStaticMethod_New(refuse.ptr()));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (PyDict_SetItemString(type->tp_dict, "__new__", as_static.ptr()) != 0) throw_pending();
  PyType_Modified(type);
}

namespace {

// The constructors that `guard_init` wraps, by class; each class's entry is
// made once, when the module is first filled, and kept for the process.
std::unordered_map<PyTypeObject*, PyObject*>& wrapped_inits() {
  static auto* inits = new std::unordered_map<PyTypeObject*, PyObject*>();
  return *inits;
}

// Bound to its class (`cls`), called with the instance first in `args` (see guard_init).
PyObject* guarded_init(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  // The native classes are final: an instance is of its class exactly. The messages are the
  // interpreter's own for a method descriptor.
  const char* name = reinterpret_cast<PyTypeObject*>(cls)->tp_name;
  if (self == nullptr) {
    PyErr_Format(PyExc_TypeError, "descriptor '__init__' of '%s' object needs an argument", name);
    return nullptr;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != cls) {
    PyErr_Format(PyExc_TypeError,
                 "descriptor '__init__' for '%s' objects doesn't apply to a '%s' object", name,
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  const auto found = wrapped_inits().find(Py_TYPE(self));
  if (found == wrapped_inits().end()) {
    PyErr_Format(PyExc_TypeError, "'%s' object has no native constructor", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->get_value_and_holder().instance_registered()) {
    PyErr_Format(PyExc_TypeError, "'%s' object is already initialized", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return PyObject_Call(found->second, args, kwargs);
}

// Replaces the class's `__init__` with one that refuses an instance already
// made: the binding layer would otherwise skip a second call silently, which
// reads as success while nothing changed.
void guard_init(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (wrapped_inits().count(type) != 0) return;
  PyObject* found = PyDict_GetItemString(type->tp_dict, "__init__");
  if (found == nullptr) return;
  py::object sig = getattr_opt(found, "__text_signature__");
  if (!sig || !PyUnicode_Check(sig.ptr())) return;
  // The definition names the wrapper and carries the constructor's text
  // signature; like the class, it lives as long as the process.
  const std::string doc = "__init__" + to_text(sig) + "\n--\n\n";
  auto* def = new PyMethodDef{
      "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded_init)),
      METH_VARARGS | METH_KEYWORDS, strdup(doc.c_str())};
  // A function bound as an instance method (as the binding layer's own methods are), not a
  // method descriptor: Python 3.13's inspect.signature binds the class's `__init__` to the
  // class itself, which a method descriptor refuses with a TypeError.
  py::object fn = steal(PyCFunction_NewEx(def, cls.ptr(), nullptr));
  py::object descr = steal(PyInstanceMethod_New(fn.ptr()));
  Py_INCREF(found);
  wrapped_inits().emplace(type, found);
  if (PyDict_SetItemString(type->tp_dict, "__init__", descr.ptr()) != 0) throw_pending();
}

}  // namespace

void seal_native_classes(py::handle module) {
  py::dict items = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
  for (auto [key, value] : items) {
    if (!PyType_Check(value.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    if (py::detail::get_type_info(type) == nullptr) continue;  // not a native class
    const char* name = type->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    // Classes with a public constructor document it as their text signature.
    py::object sig = getattr_opt(value, "__text_signature__");
    if (sig && PyUnicode_Check(sig.ptr())) {
      if (PyDict_GetItemString(type->tp_dict, "__new__") == nullptr) {
        const std::string call =
            fmt::format("{0} objects are created by calling {0}{1}", name, to_text(sig));
        refuse_bare_new(value, call.c_str());
      }
      guard_init(value);
    } else {
      // No public constructor: instances come from the module's functions.
      // Calling the class raises the interpreter's "cannot create ...
      // instances", and a bare __new__ says the same, where the base class's
      // would make an instance with no native object behind it.
      type->tp_new = nullptr;
      if (PyDict_GetItemString(type->tp_dict, "__new__") == nullptr) {
        const std::string refusal = fmt::format("cannot create '{}' instances", type->tp_name);
        refuse_bare_new(value, refusal.c_str());
      }
    }
    // None of them has a state to rebuild.
    py::cpp_function reduce(
        [](py::handle self) -> py::object {
          raise(PyExc_TypeError,
                fmt::format("cannot pickle '{}' object", Py_TYPE(self.ptr())->tp_name));
        },
        py::name("__reduce__"), py::is_method(value),
        "__reduce__($self)\n--\n\nRefused: native objects cannot be pickled or copied.");
    if (PyDict_SetItemString(type->tp_dict, "__reduce__", reduce.ptr()) != 0) throw_pending();
    PyType_Modified(type);
  }
}

py::object stable_items(py::object seq) {
  if (PyList_Check(seq.ptr())) return steal(PyList_AsTuple(seq.ptr()));
  return seq;
}

std::vector<std::int64_t> to_i64_list(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()))
    raise(PyExc_TypeError, "expected a sequence of integers, not str");
  if (PyRange_Check(obj.ptr())) {
    // Its integers one at a time: a long range is never made into a list of them first.
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_pending();
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    py::object it = steal(PyObject_GetIter(obj.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object item = steal(raw);
      out.push_back(to_i64(item.ptr()));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
  }
  py::object seq =
      stable_items(steal(PySequence_Fast(obj.ptr(), "expected a sequence of integers")));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_i64(items[i]));
  return out;
}

void prefix_pending_arg_error(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject* msg = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (msg == nullptr) {
    Py_DECREF(type);
    return;
  }
  PyErr_SetObject(type, msg);
  Py_DECREF(type);
  Py_DECREF(msg);
}

std::string type_name(py::handle obj) {
  py::object n =
      steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__"));
  return to_text(n);
}

std::string type_qualname(py::handle obj) {
  py::object n = steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__qualname__"));
  return to_text(n);
}

std::string not_instance_text(py::handle obj, std::string shown, std::string_view expected) {
  if (shown == expected) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    py::object module = steal(PyObject_GetAttrString(type, "__module__"));
    if (PyUnicode_Check(module.ptr())) {
      std::string text = to_text(module);
      if (text != "builtins") shown = text + "." + type_qualname(obj);
    }
  }
  return "'" + shown + "' object is not an instance of '" + std::string(expected) + "'";
}

void raise_not_instance(py::handle obj, const char* expected) {
  if (obj.is_none())
    raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
  raise(PyExc_TypeError, not_instance_text(obj, type_name(obj), expected));
}

std::string debug_quote(std::string_view text) { return spaces::quote_text(text); }

}  // namespace tovrel::python
