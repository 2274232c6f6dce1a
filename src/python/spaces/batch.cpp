// Batched values: one Python batch to per-lane space values and back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/tensor.hpp"

#include "spaces/codec_internal.hpp"
#include "spaces/dtype_utils.hpp"
#include "spaces/ndbuffer.hpp"
#include "spaces/pooled_bytes.hpp"
#include "spaces/tensor.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python {

using spaces::Bytes;
using spaces::DType;
using spaces::SpaceSpec;
using spaces::SpaceValue;
using spaces::Tensor;
using namespace detail;

namespace {

// Where a leaf batch sits in the batched value: a Dict entry's key or a Tuple item's index
// below its parent, the root "$" without one. Its text is made only for a refusal, so a
// batch of nested leaves builds no text on the step path.
struct BatchPath {
  const BatchPath* parent = nullptr;
  std::string_view key;
  std::optional<std::size_t> index;

  std::string text() const {
    if (parent == nullptr) return "$";
    return index ? fmt::format("{}[{}]", parent->text(), *index)
                 : fmt::format("{}.{}", parent->text(), key);
  }
};

// final_check at `path`, the value conformed at the root first: the path's text is made only
// when the value is refused.
void check_at(const SpaceSpec& spec, const SpaceValue& value, const BatchPath& path) {
  if (path.parent != nullptr &&
      spaces::conform(spec, value).kind != spaces::ConformOutcome::Kind::Invalid)
    return;
  final_check(spec, value, path.text());
}

[[noreturn]] void raise_lane_count(std::size_t lanes, std::size_t got) {
  raise(PyExc_ValueError, fmt::format("expected {} batched values, got {}", lanes, got));
}

// A whole NumPy batch of an array-like kind converted at once: one pass over
// the elements and one copy, each lane a view of the result. Gives nothing
// when any step fails; the lane-by-lane path then reports the first failure
// exactly as it would have.
std::optional<std::vector<SpaceValue>> split_array_batch(py::handle arr, const SpaceSpec& spec,
                                                         std::size_t lanes, ValueBackend backend,
                                                         const BatchPath& path) {
  if (!is_array_kind(spec)) return std::nullopt;
  {
    NdBuffer probe;
    if (!probe.open(arr) || probe.ndim() < 1) return std::nullopt;
  }
  const DType d = codec_dtype(spec.dtype);
  const std::size_t w = spaces::element_size(d);
  std::uint64_t p = 0;
  Bytes bytes;
  try {
    p = space_numel(spec);
    bytes = encode_array_like_value_with_backend(arr, spec, backend);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  const std::size_t lane_bytes = static_cast<std::size_t>(p) * w;
  if (bytes.size() != lanes * lane_bytes) return std::nullopt;
  std::vector<SpaceValue> out;
  out.reserve(lanes);
  if (spec.type() == spaces::SpaceType::Box) {
    if (spec.dtype == DType::Unspecified) return std::nullopt;
    spaces::Storage storage = spaces::Storage::adopt(std::move(bytes));
    for (std::size_t j = 0; j < lanes; ++j) {
      auto t = Tensor::from_storage(storage, spec.dtype, spec.shape, std::nullopt, j * lane_bytes);
      if (!t) return std::nullopt;
      out.push_back(SpaceValue::tensor(std::move(*t)));
    }
  } else {
    for (std::size_t j = 0; j < lanes; ++j) {
      Bytes lane(bytes.begin() + static_cast<std::ptrdiff_t>(j * lane_bytes),
                 bytes.begin() + static_cast<std::ptrdiff_t>((j + 1) * lane_bytes));
      out.push_back(leaf_from_bytes(std::move(lane), spec));
    }
  }
  for (const auto& v : out) check_at(spec, v, path);
  return out;
}

bool sliceable_ndarray(py::handle value) {
  if (!is_exact_ndarray(value)) return false;
  if (py::len(value.attr("shape")) == 0) return false;
  const std::string kind = to_text(value.attr("dtype").attr("kind"));
  return kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "U" || kind == "S";
}

// One lane's value of a leaf batch, checked where the leaf sits (`path`).
SpaceValue lane_value(py::handle lane, const SpaceSpec& spec, ValueBackend backend,
                      const BatchPath& path) {
  SpaceValue v = py_any_to_space_value_unchecked(lane, spec, backend);
  check_at(spec, v, path);
  return v;
}

// The lanes of a batch of a leaf space; `path` is the leaf's place in the
// space (Dict and Tuple batches are split into their leaves), which a
// refused lane's error names.
std::vector<SpaceValue> split_leaf(py::handle value, const SpaceSpec& spec, std::size_t lanes,
                                   ValueBackend backend, const BatchPath& path) {
  // A whole batch already laid out as the lanes' elements: one copy at most.
  if (auto src = exact_box_source(value, spec, lanes)) {
    auto out = box_lanes_of(*src, spec, lanes);
    for (const auto& v : out) check_at(spec, v, path);
    return out;
  }
  std::vector<SpaceValue> out;
  if (const Tensor* batch = tensor_of(value)) {
    // The lane count is checked on the first dimension before the split: a
    // batch of a huge number of empty lanes is refused without making them.
    if (batch->ndim() > 0 && static_cast<std::uint64_t>(batch->shape()[0]) != lanes)
      raise_lane_count(lanes, static_cast<std::size_t>(batch->shape()[0]));
    auto parts = batch->unstack();
    if (!parts)
      raise(PyExc_ValueError, "cannot split a batched tensor action into per-lane values: " +
                                  parts.error().to_string());
    if (parts->size() != lanes) raise_lane_count(lanes, parts->size());
    out.reserve(lanes);
    for (auto& part : *parts) {
      if (is_array_kind(spec)) {
        SpaceValue v = leaf_from_bytes(encode_tensor_leaf(part, spec), spec);
        check_at(spec, v, path);
        out.push_back(std::move(v));
      } else {
        out.push_back(lane_value(tensor_to_py(std::move(part)), spec, backend, path));
      }
    }
    return out;
  }
  // NumPy batches are split along their first axis, never through nested
  // lists; the lanes convert to the same values as the lists would.
  if (sliceable_ndarray(value)) {
    const std::size_t n = py::len(value);
    if (n != lanes) raise_lane_count(lanes, n);
    if (auto whole = split_array_batch(value, spec, lanes, backend, path)) return std::move(*whole);
    out.reserve(lanes);
    if (spec.type() == spaces::SpaceType::Discrete) {
      // One tolist() for the batch gives each lane the Python scalar that
      // the lane's own NumPy scalar would be normalised to, without a NumPy
      // scalar and an attribute probe per lane.
      py::object items = steal(PyObject_CallMethod(value.ptr(), "tolist", nullptr));
      if (PyList_Check(items.ptr()) &&
          static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())) == lanes) {
        for (std::size_t j = 0; j < lanes; ++j) {
          py::handle lane = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(j));
          out.push_back(lane_value(lane, spec, backend, path));
        }
        return out;
      }
    }
    for (std::size_t j = 0; j < lanes; ++j) {
      py::object lane = steal(PySequence_GetItem(value.ptr(), static_cast<Py_ssize_t>(j)));
      out.push_back(lane_value(lane, spec, backend, path));
    }
    return out;
  }
  py::object v = normalize_python_wrapper(value);
  py::object it = steal(PyObject_GetIter(v.ptr()));
  std::vector<py::object> items;
  // Read up to a million items beyond the lane count: an iterator that never
  // ends is refused rather than read without end.
  constexpr std::size_t kSlack = std::size_t{1} << 20;
  while (PyObject* item = PyIter_Next(it.ptr())) {
    items.push_back(py::reinterpret_steal<py::object>(item));
    if (items.size() > lanes + kSlack)
      raise(PyExc_ValueError,
            fmt::format("expected {} batched values, got more than {}", lanes, lanes + kSlack));
  }
  if (PyErr_Occurred()) throw_pending();
  if (items.size() != lanes) raise_lane_count(lanes, items.size());
  out.reserve(lanes);
  for (auto& item : items) out.push_back(lane_value(item, spec, backend, path));
  return out;
}

// ---- joining

[[noreturn]] void raise_kind_mismatch(const char* kind) {
  raise(PyExc_TypeError, fmt::format("batched value kind mismatch for {} space", kind));
}

// The batch of Dict and Tuple lanes as the same structure of leaf batches,
// each made by `leaf` from its column of lane values. Const `lanes` are
// copied into the columns; lanes given up (non-const) are moved, so a leaf
// may take its column's storage over. Columns are the walk's own and are
// moved on at every level below.
template <class Lanes, class Leaf>
py::object join(Lanes& lanes, const SpaceSpec& spec, const Leaf& leaf) {
  const auto pass = [](auto& value) -> decltype(auto) {
    if constexpr (std::is_const_v<Lanes>) {
      return (value);
    } else {
      return std::move(value);
    }
  };
  if (const auto* d = spec.as<spaces::DictSpec>()) {
    py::dict out;
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<SpaceValue> column;
      column.reserve(lanes.size());
      for (auto& lane : lanes) {
        auto* map = std::get_if<spaces::ValueDict>(&lane.value);
        if (map == nullptr) raise_kind_mismatch("Dict");
        auto it = map->find(d->keys[i]);
        if (it == map->end()) raise_key_error("missing Tovrel dict key '" + d->keys[i] + "'");
        column.push_back(pass(it->second));
      }
      out[py::str(d->keys[i])] = join(column, d->spaces[i], leaf);
    }
    return out;
  }
  if (const auto* t = spec.as<spaces::TupleSpec>()) {
    std::vector<std::vector<SpaceValue>> columns(t->spaces.size());
    for (auto& lane : lanes) {
      auto* items = std::get_if<spaces::ValueTuple>(&lane.value);
      if (items == nullptr) raise_kind_mismatch("Tuple");
      if (items->size() != t->spaces.size())
        raise(PyExc_ValueError, fmt::format("tuple arity mismatch: expected {}, got {}",
                                            t->spaces.size(), items->size()));
      for (std::size_t i = 0; i < items->size(); ++i) columns[i].push_back(pass((*items)[i]));
    }
    py::tuple out(t->spaces.size());
    for (std::size_t i = 0; i < t->spaces.size(); ++i)
      out[i] = join(columns[i], t->spaces[i], leaf);
    return out;
  }
  return leaf(lanes, spec);
}

// Lanes that are consecutive contiguous ranges of one storage (as a batch
// split by the codec or received as one slab): the first lane's tensor, else
// nothing.
const Tensor* adjacent_lanes(const std::vector<SpaceValue>& lanes) {
  if (lanes.empty()) return nullptr;
  const Tensor* first = lanes.front().as_tensor();
  if (first == nullptr || !first->is_contiguous()) return nullptr;
  std::size_t next = first->byte_offset() + first->nbytes();
  for (std::size_t j = 1; j < lanes.size(); ++j) {
    const Tensor* t = lanes[j].as_tensor();
    if (t == nullptr || !t->is_contiguous() || t->dtype() != first->dtype() ||
        t->nbytes() != first->nbytes() || !t->storage().same_as(first->storage()) ||
        t->byte_offset() != next)
      return nullptr;
    next += t->nbytes();
  }
  return first;
}

// The [lanes] + shape batch array of `spec`'s dtype over `buffer` (an
// object exposing exactly its bytes), which the array keeps.
py::object batch_over(py::handle np, py::handle buffer, std::size_t lanes, const SpaceSpec& spec) {
  py::list shape;
  shape.append(py::int_(lanes));
  for (auto d : spec.shape) shape.append(py::int_(d));
  return np.attr("frombuffer")(buffer, py::arg("dtype") = numpy_dtype_name(spec.dtype))
      .attr("reshape")(shape);
}

// Box lanes that each fill the space exactly: one array of shape
// [lanes] + shape, filled in place; the same array NumPy's array() of the
// per-lane arrays makes.
py::object stack_box_lanes(py::handle np, const std::vector<SpaceValue>& lanes,
                           const SpaceSpec& spec) {
  if (lanes.empty() || spec.shape.empty()) return py::object();
  const std::size_t w = codec_element_size(spec.dtype);
  const std::uint64_t p = space_numel(spec);
  for (const auto& lane : lanes) {
    const Tensor* t = lane.as_tensor();
    if (t == nullptr || t->nbytes() != p * w) return py::object();
  }
  const std::size_t total = lanes.size() * static_cast<std::size_t>(p) * w;
  // A large batch (an image batch, at every step) is written into a buffer
  // of this thread's pool that the array keeps, and that goes back to the
  // pool when the array goes; a small one into an array of NumPy's own.
  py::object arr;
  std::uint8_t* dst = nullptr;
  Py_buffer view{};
  const bool pooled = total >= rpc::wire::kLargeSlabBytes;
  if (pooled) {
    arr = batch_over(np, pooled_bytes(total, &dst), lanes.size(), spec);
  } else {
    py::list shape;
    shape.append(py::int_(lanes.size()));
    for (auto d : spec.shape) shape.append(py::int_(d));
    arr = np.attr("empty")(shape, py::arg("dtype") = numpy_dtype_name(spec.dtype));
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
      throw_pending();
    dst = static_cast<std::uint8_t*>(view.buf);
  }
  if (const Tensor* first = adjacent_lanes(lanes)) {
    std::memcpy(dst, first->data(), lanes.size() * first->nbytes());
  } else {
    for (const auto& lane : lanes) {
      auto bytes = lane.as_tensor()->to_contiguous_bytes();
      if (bytes.size()) std::memcpy(dst, bytes.data(), bytes.size());
      dst += bytes.size();
    }
  }
  if (!pooled) PyBuffer_Release(&view);
  return arr;
}

// Box lanes that are adjacent windows of one large storage held by nothing
// but these lanes (an answer's received slab): the batch is an array over
// that storage rather than a copy of it. The lanes are let go of, so the
// array is then the storage's only holder: writing into it changes nothing
// anyone else sees, and the storage is reused (a slab goes back to its pool)
// only once the array is gone. Nothing, with the lanes untouched, when the
// lanes do not qualify.
py::object share_box_lanes(py::handle np, std::vector<SpaceValue>& lanes, const SpaceSpec& spec) {
  if (spec.shape.empty()) return py::object();
  const Tensor* first = adjacent_lanes(lanes);
  if (first == nullptr) return py::object();
  const std::size_t w = codec_element_size(spec.dtype);
  if (w == 0 || first->nbytes() != space_numel(spec) * w) return py::object();
  const std::size_t total = lanes.size() * first->nbytes();
  const spaces::Storage& storage = first->storage();
  // A storage shared with anything else must not be written through the array.
  if (total < rpc::wire::kLargeSlabBytes ||
      storage.owner().use_count() != static_cast<long>(lanes.size()) ||
      reinterpret_cast<std::uintptr_t>(first->data()) % w != 0)
    return py::object();
  const std::size_t n = lanes.size();
  py::object bytes = storage_bytes(storage, first->data(), total);
  lanes.clear();
  return batch_over(np, bytes, n, spec);
}

py::object batched_leaf_backend(const std::vector<SpaceValue>& lanes, const SpaceSpec& spec,
                                ValueBackend backend) {
  const bool stackable = is_array_kind(spec) || spec.type() == spaces::SpaceType::Discrete;
  if (stackable && spec.type() == spaces::SpaceType::Box && backend.prefers_numpy()) {
    if (py::object stacked = stack_box_lanes(import_module("numpy"), lanes, spec)) return stacked;
  }
  py::list items;
  for (const auto& lane : lanes)
    items.append(space_value_to_py(lane, spec, [backend](const SpaceValue& v, const SpaceSpec& s) {
      return leaf_to_py_backend(v, s, backend);
    }));
  if (stackable && backend.prefers_numpy()) {
    py::object np = import_module("numpy");
    if (spec.type() == spaces::SpaceType::Discrete) return np.attr("array")(items);
    // Lanes of a zero-dimensional space are Python scalars, from which NumPy
    // would pick a dtype of its own (float64 for float32 lanes, and float64
    // for uint64 values past the signed range, which loses their low bits):
    // the batch keeps the space's dtype, and an empty batch its shape.
    const char* name = numpy_dtype_name(spec.dtype);
    if (lanes.empty()) {
      py::list shape;
      shape.append(py::int_(0));
      for (auto d : spec.shape) shape.append(py::int_(d));
      return np.attr("empty")(shape, py::arg("dtype") = name);
    }
    return np.attr("array")(items, py::arg("dtype") = name);
  }
  return items;
}

py::object concat_tensor(Bytes&& bytes, std::size_t lanes, const SpaceSpec& spec) {
  std::vector<std::uint64_t> shape{lanes};
  for (auto d : space_dims(spec)) shape.push_back(d);
  return make_tensor(std::move(bytes), shape, numpy_dtype_name(spec.dtype));
}

py::object batched_leaf_neutral(const std::vector<SpaceValue>& lanes, const SpaceSpec& spec) {
  switch (spec.type()) {
    case spaces::SpaceType::Box: {
      // Consecutive lanes of one storage are shared, not gathered.
      if (const Tensor* first = adjacent_lanes(lanes);
          first != nullptr && first->dtype() == spec.dtype) {
        spaces::Shape shape{static_cast<std::int64_t>(lanes.size())};
        for (auto d : space_dims(spec)) shape.push_back(static_cast<std::int64_t>(d));
        auto t = Tensor::from_storage(first->storage(), first->dtype(), std::move(shape),
                                      std::nullopt, first->byte_offset());
        if (t && t->nbytes() == lanes.size() * first->nbytes()) return tensor_to_py(std::move(*t));
      }
      std::size_t total = 0;
      for (const auto& lane : lanes) {
        if (lane.as_tensor() == nullptr) raise_kind_mismatch("Box");
        total += lane.as_tensor()->nbytes();
      }
      Bytes bytes;
      bytes.reserve(total);
      for (const auto& lane : lanes) lane.as_tensor()->gather_into(bytes);
      return concat_tensor(std::move(bytes), lanes.size(), spec);
    }
    case spaces::SpaceType::Discrete: {
      py::list out;
      for (const auto& lane : lanes) {
        if (lane.as_discrete() == nullptr) raise_kind_mismatch("Discrete");
        out.append(py::int_(*lane.as_discrete()));
      }
      return out;
    }
    case spaces::SpaceType::MultiBinary: {
      Bytes bytes;
      for (const auto& lane : lanes) {
        if (lane.as_multi_binary() == nullptr) raise_kind_mismatch("MultiBinary");
        bytes.insert(bytes.end(), lane.as_multi_binary()->bits.begin(),
                     lane.as_multi_binary()->bits.end());
      }
      return concat_tensor(std::move(bytes), lanes.size(), spec);
    }
    case spaces::SpaceType::MultiDiscrete: {
      Bytes bytes;
      for (const auto& lane : lanes) {
        if (lane.as_multi_discrete() == nullptr) raise_kind_mismatch("MultiDiscrete");
        Bytes b = encode_i64_sequence_bytes(lane.as_multi_discrete()->values, spec.dtype);
        bytes.insert(bytes.end(), b.begin(), b.end());
      }
      return concat_tensor(std::move(bytes), lanes.size(), spec);
    }
    default: {
      py::list out;
      for (const auto& lane : lanes) out.append(space_value_to_py(lane, spec, &leaf_to_py_neutral));
      return out;
    }
  }
}

}  // namespace

namespace {

std::vector<SpaceValue> split_batch(py::handle value, const SpaceSpec& spec, std::size_t lanes,
                                    ValueBackend backend, const BatchPath& path) {
  if (const auto* d = spec.as<spaces::DictSpec>()) {
    py::object v = normalize_python_wrapper(value);
    if (!PyDict_Check(v.ptr())) raise_not_instance(v, "dict");
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    std::vector<spaces::ValueDict> maps(lanes);
    for (std::size_t i = 0; i < n; ++i) {
      py::str key(d->keys[i]);
      PyObject* item = PyDict_GetItemWithError(v.ptr(), key.ptr());
      if (item == nullptr) {
        if (PyErr_Occurred()) throw_pending();
        raise_key_error("missing dict key '" + d->keys[i] + "'");
      }
      py::object held = py::reinterpret_borrow<py::object>(item);
      auto column = split_batch(held, d->spaces[i], lanes, backend,
                                BatchPath{&path, d->keys[i], std::nullopt});
      if (column.size() != lanes)
        raise(PyExc_ValueError, fmt::format("dict batch for key '{}' expected {} values, got {}",
                                            d->keys[i], lanes, column.size()));
      for (std::size_t j = 0; j < lanes; ++j)
        maps[j].insert_or_assign(d->keys[i], std::move(column[j]));
    }
    std::vector<SpaceValue> out;
    out.reserve(lanes);
    for (auto& m : maps) out.push_back(SpaceValue::dict(std::move(m)));
    return out;
  }
  if (const auto* t = spec.as<spaces::TupleSpec>()) {
    PyObject* o = value.ptr();
    if (!PyTuple_Check(o) && !PyList_Check(o))
      raise(PyExc_TypeError, "Tuple space batched values must be a tuple or list");
    py::object seq = stable_items(py::reinterpret_borrow<py::object>(o));
    const std::size_t n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
    if (n != t->spaces.size())
      raise(PyExc_ValueError,
            fmt::format("Tuple space expected {} items, got {}", t->spaces.size(), n));
    std::vector<spaces::ValueTuple> tuples(lanes);
    for (std::size_t i = 0; i < n; ++i) {
      py::object item = py::reinterpret_borrow<py::object>(
          PySequence_Fast_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i)));
      auto column = split_batch(item, t->spaces[i], lanes, backend, BatchPath{&path, {}, i});
      if (column.size() != lanes)
        raise(PyExc_ValueError,
              fmt::format("tuple batch expected {} values, got {}", lanes, column.size()));
      for (std::size_t j = 0; j < lanes; ++j) tuples[j].push_back(std::move(column[j]));
    }
    std::vector<SpaceValue> out;
    out.reserve(lanes);
    for (auto& tv : tuples) out.push_back(SpaceValue::tuple(std::move(tv)));
    return out;
  }
  return split_leaf(value, spec, lanes, backend, path);
}

}  // namespace

std::vector<SpaceValue> py_any_to_batched_space_values_with_backend(py::handle value,
                                                                    const SpaceSpec& spec,
                                                                    std::size_t lanes,
                                                                    ValueBackend backend) {
  if (lanes == 0) return {};
  return split_batch(value, spec, lanes, backend, BatchPath{});
}

py::object batched_space_values_to_py_with_backend(const std::vector<SpaceValue>& lanes,
                                                   const SpaceSpec& spec, ValueBackend backend) {
  return join(lanes, spec, [backend](const std::vector<SpaceValue>& l, const SpaceSpec& s) {
    return batched_leaf_backend(l, s, backend);
  });
}

py::object batched_space_values_to_py_with_backend(std::vector<SpaceValue>&& lanes,
                                                   const SpaceSpec& spec, ValueBackend backend) {
  if (!lanes.empty() && backend.prefers_numpy()) {
    // Given up, the lanes' Box leaves received as one slab each (of a Dict
    // or Tuple as of a plain Box) become arrays over it rather than copies.
    return join(lanes, spec, [backend](std::vector<SpaceValue>& l, const SpaceSpec& s) {
      if (!l.empty() && s.type() == spaces::SpaceType::Box && is_array_kind(s)) {
        if (py::object shared = share_box_lanes(import_module("numpy"), l, s)) return shared;
      }
      return batched_leaf_backend(l, s, backend);
    });
  }
  return batched_space_values_to_py_with_backend(std::as_const(lanes), spec, backend);
}

py::object batched_space_values_to_py_neutral(const std::vector<SpaceValue>& lanes,
                                              const SpaceSpec& spec) {
  return join(lanes, spec, &batched_leaf_neutral);
}

}  // namespace tovrel::python
