#pragma once
// Small helpers shared by the spaces layer of the extension: raising Python
// exceptions from C++, integer and text conversions through the C API, and
// imports through the interpreter's module cache.
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

namespace tovrel::python {

namespace py = pybind11;

/// Raises `type` with `message` (the exception's single argument).
[[noreturn]] void raise(PyObject* type, const std::string& message);
/// Raises KeyError whose single argument is `message`.
[[noreturn]] void raise_key_error(const std::string& message);
/// Turns the pending Python error into a C++ exception.
[[noreturn]] inline void throw_pending() { throw py::error_already_set(); }

/// Takes ownership of a new reference; a null result raises the pending error.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw_pending();
  return py::reinterpret_steal<py::object>(o);
}

/// The interned Python string of a literal (a method, attribute or key name),
/// made once per literal and kept for the life of the process: for the step
/// path, which would otherwise build the same strings every step. Call with
/// the interpreter lock held.
PyObject* interned_name(const char* literal);

/// The module from `sys.modules`, imported when absent; failures raise.
py::object import_module(const char* name);
/// As `import_module`, but a failed import gives a null object and no error.
py::object try_import_module(const char* name);

/// Attribute lookup that tells "missing" (AttributeError) apart from other
/// failures: a missing attribute gives a null object with no error set,
/// other failures raise.
py::object getattr_opt(py::handle obj, const char* name);
/// True when `obj` has the attribute (errors other than AttributeError raise).
bool hasattr_checked(py::handle obj, const char* name);

/// The items of a list or tuple held by a tuple (a list is copied, a tuple
/// is itself): code that converting an item runs (its `tolist`, `__index__`,
/// ...) may change the list, which must not pull items from under the loop.
/// Takes `PySequence_Fast`'s result, or a list or tuple.
py::object stable_items(py::object seq);

/// Makes `cls.__new__(cls)` raise TypeError `message`: an instance made
/// without the constructor would hold no native object for its methods to
/// use. Calling the class keeps its own allocation slot.
void refuse_bare_new(py::handle cls, const char* message);

/// For every native class in `module`: `__new__` without the constructor
/// raises TypeError naming the call that makes one (classes that already
/// refuse it keep their own); a class with no public constructor cannot be
/// called, and its `__new__` raises the same TypeError "cannot create '{}'
/// instances" as calling it; a second
/// `__init__` on an instance raises TypeError rather than being skipped, and
/// pickling and copying raise TypeError at every protocol, where protocols 0
/// and 1 would otherwise call the native base class on its own and end the
/// process.
void seal_native_classes(py::handle module);

/// Calls `obj.name()` with no arguments.
py::object call_method0(py::handle obj, const char* name);

/// Signed 64-bit integer through the object's integer index (interpreter's
/// TypeError / OverflowError otherwise).
std::int64_t to_i64(py::handle obj);
/// Unsigned 64-bit integer through the object's integer index.
std::uint64_t to_u64(py::handle obj);
/// A 64-bit float through the interpreter's float conversion.
double to_f64(py::handle obj);
/// The UTF-8 text of a str (or str subclass); other objects raise TypeError.
std::string to_text(py::handle obj);
/// The UTF-8 text of a str with its lone surrogates (bytes that a
/// "surrogateescape" decoding could not place) written as U+FFFD; never
/// raises for a str.
std::string lossy_text(py::handle s);
/// A sequence (not a str) of signed 64-bit integers.
std::vector<std::int64_t> to_i64_list(py::handle obj);

/// Re-raises a pending TypeError or OverflowError with "argument '{name}': "
/// in front of its message (used where arguments are converted by hand).
template <class F>
auto with_arg_name(const char* name, F&& f) -> decltype(f());

/// `__name__` and `__qualname__` of the object's type.
std::string type_name(py::handle obj);
std::string type_qualname(py::handle obj);

/// "'{shown}' object is not an instance of '{expected}'", `shown` being the
/// object's type name (`__name__` or `__qualname__`). When the two are the
/// same name for different types (NumPy's `bool` beside Python's), the type's
/// module is put in front ("numpy.bool"), so the text does not read "'bool'
/// object is not an instance of 'bool'".
std::string not_instance_text(py::handle obj, std::string shown, std::string_view expected);

/// "'{}' object is not an instance of '{}'" (with the 'None' form for None).
[[noreturn]] void raise_not_instance(py::handle obj, const char* expected);

/// The deepest nesting that the converters of nested Python values (Gymnasium
/// spaces, metadata, array-like values) go into, whatever the interpreter's
/// recursion limit: each level takes native stack, which a recursion limit
/// raised by the program would otherwise let run out.
inline constexpr int kMaxNesting = 1000;

/// One level of such a converter: the interpreter's recursion check, then
/// `kMaxNesting` (RecursionError "maximum nesting depth of 1000 exceeded"
/// followed by `where`, such as " while converting metadata").
class NestingGuard {
 public:
  explicit NestingGuard(const char* where);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

/// Text in double quotes with debug escapes.
std::string debug_quote(std::string_view text);

// ---- implementation of the template ----
void prefix_pending_arg_error(const char* name);

template <class F>
auto with_arg_name(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) {
      e.restore();
      prefix_pending_arg_error(name);
      throw_pending();
    }
    throw;
  }
}

}  // namespace tovrel::python
