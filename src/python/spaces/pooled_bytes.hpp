#pragma once
// Writable bytes for NumPy arrays that the module fills, from the calling
// thread's slab pool.
#include <cstddef>
#include <cstdint>

#include "tovrel/spaces/tensor.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

/// A Python object exposing `len` writable bytes through the buffer
/// protocol, for an array that `numpy.frombuffer` makes over it (which is
/// then writeable and keeps the object alive). The bytes are a buffer of the
/// calling thread's slab pool when `len` is large, and go back to it when the
/// object is released, so a batch made at every step does not make the
/// allocator give pages back and fault them in again. `*data` receives the
/// bytes to fill. Needs the interpreter lock.
py::object pooled_bytes(std::size_t len, std::uint8_t** data);

/// A Python object exposing the `len` bytes at `data`, a window of `storage`,
/// as writable bytes through the buffer protocol; the object keeps the
/// storage. For a storage that no one else holds or will be given: the array
/// made over it is then its only reader and writer. Needs the interpreter
/// lock.
py::object storage_bytes(spaces::Storage storage, const std::uint8_t* data, std::size_t len);

}  // namespace tovrel::python
