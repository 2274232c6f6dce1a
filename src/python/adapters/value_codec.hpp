#pragma once
// The one codec between Python objects and the adapters' value tree:
// observations handed to a plan, the payloads it assembles for a model and
// the model's actions cross it. Both directions run with the interpreter lock
// held and keep no state.
#include "tovrel/adapters/apply/value.hpp"

#include "spaces/common.hpp"

namespace tovrel::python::adapters {

/// A Python object as an adapter value, the first match winning:
///   Tensor                      a tensor sharing its storage
///   str                         text (its UTF-8 contents)
///   bytes                       bytes (copied)
///   bool                        the number 1.0 or 0.0
///   int, float                  a number (the interpreter's float conversion)
///   dict with str keys          a map (keys in byte order), values decoded
///   list, tuple                 a list of the items decoded in order
///   an array exporting a buffer of one native numeric element type (NumPy
///   arrays, memoryview, array.array, bytearray)
///                               a tensor over one copy of its memory
/// Anything else raises TypeError "unsupported adapter value type; expected
/// Tensor, str, bytes, number, list, tuple, or dict". The first failure inside
/// a container ends the walk and is raised as it is. Containers nested deeper
/// than `kMaxNesting` raise RecursionError, whatever the interpreter's limit.
::tovrel::adapters::Value decode_value(py::handle obj);

/// An adapter value as a new Python object: Tensor, str, bytes, float, list,
/// dict (inserted in key order).
py::object encode_value(const ::tovrel::adapters::Value& value);

}  // namespace tovrel::python::adapters
