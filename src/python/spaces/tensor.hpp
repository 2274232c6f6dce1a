#pragma once
// The read-only Python Tensor class over a tensor of the data model.
#include <cstdint>
#include <string>
#include <vector>

#include "tovrel/spaces/tensor.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

struct PyTensor {
  explicit PyTensor(spaces::Tensor t) : tensor(std::move(t)) {}
  spaces::Tensor tensor;
};

/// The Tensor class (created on first use).
PyTypeObject* tensor_type();
/// Creates the class in `module` once per process; returns it (borrowed).
PyObject* create_tensor_class(py::module_ module);

/// The tensor of a Tensor object, or null for any other object.
const spaces::Tensor* tensor_of(py::handle obj);
/// A new Tensor object sharing `t`'s storage.
py::object tensor_to_py(spaces::Tensor t);

/// A contiguous tensor over a copy of `bytes` (dtype parsed strictly), with
/// the construction errors as Python exceptions.
spaces::Tensor tensor_from_parts(spaces::ByteSpan bytes, const std::vector<std::uint64_t>& shape,
                                 const std::string& dtype);
/// `tensor_from_parts` over owned bytes (taken over without a copy), as a new
/// Tensor object.
py::object make_tensor(spaces::Bytes&& bytes, const std::vector<std::uint64_t>& shape,
                       const std::string& dtype);

// DLPack members of the class (dlpack.cpp).
py::object tensor_dlpack(const PyTensor& self, py::handle stream, py::handle max_version,
                         py::handle dl_device, py::handle copy);
py::tuple tensor_dlpack_device(const PyTensor& self);
py::object tensor_from_dlpack(py::handle obj);

}  // namespace tovrel::python
