#include "cli/run_cli.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrel/cli/cli.hpp"
#include "tovrel/cli/error.hpp"

#include "errors.hpp"

namespace tovrel::python {
namespace {

// "{qualified type name}: {text}" of the pending Python exception, which is cleared.
std::string take_exception_text() {
  PyObject *type_obj = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type_obj, &exc, &tb);
  if (type_obj == nullptr) return "unknown Python error";
  PyErr_NormalizeException(&type_obj, &exc, &tb);
  Py_XDECREF(type_obj);
  Py_XDECREF(tb);
  if (exc == nullptr) return "unknown Python error";
  std::string type = "Exception";
  // The type's __qualname__ (PyType_GetQualName exists from Python 3.11 on only).
  if (PyObject* qn =
          PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__")) {
    if (const char* s = PyUnicode_AsUTF8(qn)) type = s;
    Py_DECREF(qn);
  }
  PyErr_Clear();
  std::string text = "<exception str() failed>";
  if (PyObject* str = PyObject_Str(exc)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(str, &n))
      text.assign(s, static_cast<std::size_t>(n));
    Py_DECREF(str);
  }
  PyErr_Clear();
  Py_DECREF(exc);
  return fmt::format("{}: {}", type, text);
}

// The exception that a signal handler raised, fetched so that the run can
// still write its last lines; restored once the run has ended. Used with the
// interpreter lock held.
class PendingException {
 public:
  PendingException() = default;
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;
  ~PendingException() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  bool held() const { return type_ != nullptr; }
  void take() { PyErr_Fetch(&type_, &value_, &traceback_); }
  void restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// A byte sink over a Python file object. The interpreter lock is taken for
// each call into Python only. A Ctrl-C whose handler runs inside the call
// (KeyboardInterrupt out of write or flush) is the run's interruption, kept
// aside in `interruption` as the run's own check keeps it, not a failed write.
class PyStream final : public cli::OutStream {
 public:
  PyStream(PyObject* obj, PendingException& interruption) : obj_(obj), interruption_(interruption) {
    Py_XINCREF(obj_);
  }
  PyStream(const PyStream&) = delete;
  PyStream& operator=(const PyStream&) = delete;
  // Released by the owner with the interpreter lock held.
  void release() { Py_CLEAR(obj_); }

  cli::Result<> write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    PyGILState_STATE g = PyGILState_Ensure();
    cli::Result<> result;
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    PyObject* r = text ? PyObject_CallMethod(obj_, "write", "O", text) : nullptr;
    if (r == nullptr && text != nullptr && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
      r = write_escaped(text);
    Py_XDECREF(text);
    if (r == nullptr) result = take_failure();
    Py_XDECREF(r);
    PyGILState_Release(g);
    return result;
  }

  cli::Result<> flush() override {
    PyGILState_STATE g = PyGILState_Ensure();
    cli::Result<> result;
    PyObject* r = PyObject_CallMethod(obj_, "flush", nullptr);
    if (r == nullptr) result = take_failure();
    Py_XDECREF(r);
    PyGILState_Release(g);
    return result;
  }

 private:
  // The failure of a call into Python, whose exception is pending.
  cli::Result<> take_failure() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return cli::fail(take_exception_text());
    if (interruption_.held())
      PyErr_Clear();
    else
      interruption_.take();
    return tl::unexpected(cli::interrupted_error());
  }

  // A stream whose encoding cannot carry a character of the text (a locale's single-byte
  // charset, PYTHONIOENCODING=ascii) gets the text with each such character as \uXXXX (a
  // character beyond the first plane as its two surrogates): the command's work is done by
  // then (a sign-in stored, an evaluation submitted), and the marks and rules of its output
  // would otherwise fail it. Non-ASCII characters of the JSON that commands print stand in its
  // strings only, where the escape is JSON's own: the document keeps its meaning. Called with
  // the UnicodeEncodeError pending; returns the result of the second write, or null with the
  // first error pending when the stream names no encoding to write in.
  PyObject* write_escaped(PyObject* text) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = nullptr;
    PyObject* encoding = PyObject_GetAttrString(obj_, "encoding");
    const char* name =
        encoding != nullptr && PyUnicode_Check(encoding) ? PyUnicode_AsUTF8(encoding) : nullptr;
    PyObject* escaped = name != nullptr ? escape_unencodable(text, name) : nullptr;
    if (escaped != nullptr) r = PyObject_CallMethod(obj_, "write", "O", escaped);
    Py_XDECREF(escaped);
    Py_XDECREF(encoding);
    if (r == nullptr) {
      PyErr_Clear();
      PyErr_Restore(type, value, tb);
    } else {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
    }
    return r;
  }

  // `text` with each character that `encoding` cannot carry written as \uXXXX; null with an
  // exception pending when the codec fails otherwise.
  static PyObject* escape_unencodable(PyObject* text, const char* encoding) {
    std::u32string out;
    const Py_ssize_t n = PyUnicode_GetLength(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_ReadChar(text, i);
      bool fits = c < 0x80;
      if (!fits) {
        PyObject* one = PyUnicode_FromOrdinal(static_cast<int>(c));
        PyObject* bytes =
            one != nullptr ? PyUnicode_AsEncodedString(one, encoding, "strict") : nullptr;
        Py_XDECREF(one);
        fits = bytes != nullptr;
        Py_XDECREF(bytes);
        if (!fits) {
          if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
          PyErr_Clear();
        }
      }
      if (fits) {
        out.push_back(c);
        continue;
      }
      auto escape = [&out](std::uint32_t unit) {
        for (const char ch : fmt::format("\\u{:04x}", unit))
          out.push_back(static_cast<char32_t>(ch));
      };
      if (c > 0xFFFF) {
        escape(0xD800 + ((c - 0x10000) >> 10));
        escape(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        escape(c);
      }
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                     static_cast<Py_ssize_t>(out.size()));
  }

  PyObject* obj_;
  PendingException& interruption_;
};

// isatty() of a stream object; a missing method, an exception or a result that
// is not a truth value all count as false.
bool stream_isatty(PyObject* obj) {
  PyObject* r = PyObject_CallMethod(obj, "isatty", nullptr);
  if (r == nullptr) {
    PyErr_Clear();
    return false;
  }
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) {
    PyErr_Clear();
    return false;
  }
  return t == 1;
}

bool args_error(const char* what) {
  PyErr_Format(PyExc_TypeError, "run_cli() argument 'args' must be a sequence of str, %s", what);
  return false;
}

bool extract_args(PyObject* obj, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj)) return args_error("not str");
  if (!PySequence_Check(obj))
    return args_error(fmt::format("not {}", Py_TYPE(obj)->tp_name).c_str());
  PyObject* seq = PySequence_Fast(obj, "run_cli() argument 'args' must be a sequence of str");
  if (seq == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyUnicode_Check(item)) {
      Py_DECREF(seq);
      return args_error(fmt::format("found an element of type {}", Py_TYPE(item)->tp_name).c_str());
    }
    // Command-line words decoded by Python keep undecodable bytes as escapes;
    // they go back to the same bytes (which the parser then refuses as not UTF-8).
    PyObject* bytes = PyUnicode_AsEncodedString(item, "utf-8", "surrogateescape");
    if (bytes == nullptr) {
      PyErr_Clear();
      bytes = PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass");
    }
    if (bytes == nullptr) {
      Py_DECREF(seq);
      return false;
    }
    const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
    // No command-line word can hold a NUL, and the parser would read the
    // word only up to it.
    if (std::memchr(PyBytes_AS_STRING(bytes), '\0', size) != nullptr) {
      Py_DECREF(bytes);
      Py_DECREF(seq);
      PyErr_Format(PyExc_ValueError,
                   "run_cli() argument 'args': element %zd has an embedded null character", i);
      return false;
    }
    out.emplace_back(PyBytes_AS_STRING(bytes), size);
    Py_DECREF(bytes);
  }
  Py_DECREF(seq);
  return true;
}

PyObject* run_cli(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"args", nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_cli", const_cast<char**>(kwlist), &arg))
    return nullptr;
  std::vector<std::string> words;
  if (!extract_args(arg, words)) return nullptr;

  PyObject* sys = PyImport_ImportModule("sys");
  if (sys == nullptr) return nullptr;
  PyObject* out_obj = PyObject_GetAttrString(sys, "stdout");
  PyObject* err_obj = out_obj ? PyObject_GetAttrString(sys, "stderr") : nullptr;
  Py_DECREF(sys);
  if (err_obj == nullptr) {
    Py_XDECREF(out_obj);
    return nullptr;
  }
  // The run waits with the interpreter lock released; every few tens of
  // milliseconds of waiting it asks whether a signal handler raised (Ctrl-C:
  // KeyboardInterrupt), and so do the streams when one raises inside a call.
  // The exception is kept aside while the run winds down and raised from here.
  PendingException interruption;
  PyStream out(out_obj, interruption);
  PyStream err(err_obj, interruption);
  Py_DECREF(out_obj);
  Py_DECREF(err_obj);
  const bool out_tty = stream_isatty(out_obj);
  const bool err_tty = stream_isatty(err_obj);

  cli::RunContext context;
  context.interrupted = [&interruption] {
    PyGILState_STATE g = PyGILState_Ensure();
    if (!interruption.held() && PyErr_CheckSignals() != 0) interruption.take();
    const bool stop = interruption.held();
    PyGILState_Release(g);
    return stop;
  };
  cli::Result<int> status = 0;
  Py_BEGIN_ALLOW_THREADS status = cli::run_cli(words, out, err, out_tty, err_tty, context);
  Py_END_ALLOW_THREADS out.release();
  err.release();
  if (interruption.held()) {
    interruption.restore();
    return nullptr;
  }
  if (!status) {
    to_py_err(service::Error::internal(status.error().full_text())).restore();
    return nullptr;
  }
  return PyLong_FromLong(*status);
}

PyMethodDef g_run_cli_def = {
    "run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_cli)),
    METH_VARARGS | METH_KEYWORDS,
    "run_cli(args)\n--\n\n"
    "Run the embedded `tovrel` CLI.\n\n"
    "`args` are the words of the command line without the program name; the result is the exit\n"
    "status (0, 1 or 2). While the command waits, the exception a signal handler raises (Ctrl-C:\n"
    "KeyboardInterrupt) stops it and is raised from here. The command tool is part of the default "
    "build; a smaller build may leave "
    "it out."};

}  // namespace

bool register_run_cli(Registry& reg) {
  PyObject* name = PyModule_GetNameObject(reg.module());
  if (name == nullptr) return false;
  PyObject* f = PyCFunction_NewEx(&g_run_cli_def, nullptr, name);
  Py_DECREF(name);
  return reg.add_new("run_cli", f);
}

}  // namespace tovrel::python
