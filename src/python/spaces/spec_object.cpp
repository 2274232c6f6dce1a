/*
 * Carries SpaceSpec values between C++ and the Python class bound for PySpaceSpec. Reading tries
 * the object itself, then its `spec` attribute, and returns a copy, so the result does not depend
 * on the Python object's life. Writing wraps the spec in a new PySpaceSpec, after turning an error
 * or a missing spec into an exception.
 */
#include "spaces/spec_object.hpp"

#include <string>
#include <typeinfo>
#include <utility>

#include "errors.hpp"

namespace tovrel::python {

using spaces::SpaceSpec;

namespace {

// The SpaceSpec class, once the module has defined it (null before).
PyTypeObject* spec_type() {
  static PyObject* type = nullptr;
  // Looked up again while null, so a call before the class is registered does no lasting harm.
  if (type == nullptr) type = py::detail::get_type_handle(typeid(PySpaceSpec), false).ptr();
  return reinterpret_cast<PyTypeObject*>(type);
}

template <class T>
T* instance_value(py::handle obj, PyTypeObject* type) {
  if (type == nullptr || !PyObject_TypeCheck(obj.ptr(), type)) return nullptr;
  auto vh =
      reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder(nullptr, false);
  // An instance whose __init__ has not run may hold no constructed value to read.
  if (!vh || !vh.holder_constructed()) return nullptr;
  return static_cast<T*>(vh.value_ptr());
}

}  // namespace

std::optional<SpaceSpec> extract_space_spec(py::handle obj) {
  if (auto* s = instance_value<PySpaceSpec>(obj, spec_type())) return s->spec;
  PyObject* attr = PyObject_GetAttrString(obj.ptr(), "spec");
  // Whatever error the attribute lookup raised is dropped: the object then counts as carrying no
  // spec.
  if (attr == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object owned = py::reinterpret_steal<py::object>(attr);
  if (auto* s = instance_value<PySpaceSpec>(owned, spec_type())) return s->spec;
  return std::nullopt;
}

py::object space_spec_to_py(const SpaceSpec& spec) { return py::cast(PySpaceSpec{spec}); }

py::object space_spec_result_to_py(tl::expected<SpaceSpec, spaces::SpaceError> r) {
  if (!r) raise(PyExc_ValueError, r.error().to_string());
  return py::cast(PySpaceSpec{std::move(*r)});
}

py::object required_space_spec_to_py(const std::optional<SpaceSpec>& spec, const char* name) {
  if (!spec)
    raise_core_error(
        service::Error::internal(std::string("remote environment contract missing ") + name));
  return space_spec_to_py(*spec);
}

}  // namespace tovrel::python
