// DLPack export and import of the Tensor class.
#include <cstring>
#include <limits>
#include <new>

#include "tovrel/spaces/tensor.hpp"

#include "spaces/tensor.hpp"

namespace tovrel::python {
namespace {

using spaces::Bytes;
using spaces::DType;
using spaces::Tensor;

// ---- the DLPack records, as the standard (1.0) declares them

struct DLDevice {
  std::int32_t device_type;
  std::int32_t device_id;
};
struct DLDataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};
// Field order and widths form a binary contract with the library on the other side of a capsule,
// so these records must not gain, lose, reorder or resize a field.
struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  // Counted in elements, not bytes, and null for a dense row-major tensor. copy_dl_tensor
  // multiplies by the element size before using them.
  std::int64_t* strides;
  std::uint64_t byte_offset;
};
struct DLManagedTensor {
  DLTensor dl_tensor;
  // Holds the address of the enclosing ExportHolder for records made here; the deleters cast it
  // back to free the whole export.
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};
struct DLPackVersion {
  std::uint32_t major;
  std::uint32_t minor;
};
struct DLManagedTensorVersioned {
  // Comes first so that tensor_from_dlpack can refuse an unknown major version before it reads the
  // fields behind it.
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  std::uint64_t flags;
  DLTensor dl_tensor;
};

constexpr std::int32_t kDLCPU = 1;
constexpr std::uint8_t kDLInt = 0;
constexpr std::uint8_t kDLUInt = 1;
constexpr std::uint8_t kDLFloat = 2;
constexpr std::uint8_t kDLBool = 6;
constexpr std::uint64_t kReadOnlyFlag = 1;

// The capsule name carries the ownership state: an unused name means the capsule must still free
// its record, a "used_" name that a consumer has taken it. PyCapsule keeps the pointer and not a
// copy, so these strings need static lifetime.
constexpr const char* kLegacyName = "dltensor";
constexpr const char* kVersionedName = "dltensor_versioned";
constexpr const char* kUsedLegacyName = "used_dltensor";
constexpr const char* kUsedVersionedName = "used_dltensor_versioned";

// Returns false and leaves `out` untouched for a dtype without a DLPack form, such as Unspecified.
// The switch has no default, so that a compiler can warn when a new enumerator is not handled.
bool dl_dtype_of(DType d, DLDataType& out) {
  switch (d) {
    case DType::Bool:
      out = {kDLBool, 8, 1};
      return true;
    case DType::Uint8:
      out = {kDLUInt, 8, 1};
      return true;
    case DType::Uint16:
      out = {kDLUInt, 16, 1};
      return true;
    case DType::Uint32:
      out = {kDLUInt, 32, 1};
      return true;
    case DType::Uint64:
      out = {kDLUInt, 64, 1};
      return true;
    case DType::Int8:
      out = {kDLInt, 8, 1};
      return true;
    case DType::Int16:
      out = {kDLInt, 16, 1};
      return true;
    case DType::Int32:
      out = {kDLInt, 32, 1};
      return true;
    case DType::Int64:
      out = {kDLInt, 64, 1};
      return true;
    case DType::Float16:
      out = {kDLFloat, 16, 1};
      return true;
    case DType::Float32:
      out = {kDLFloat, 32, 1};
      return true;
    case DType::Float64:
      out = {kDLFloat, 64, 1};
      return true;
    case DType::Unspecified:
      break;
  }
  return false;
}

// Inverse of dl_dtype_of: the type code is matched first, then the width, so (code 2, bits 32,
// lanes 1) gives Float32. Vector elements (lanes other than 1) and unlisted widths, such as a
// 1-bit bool, give nullopt.
std::optional<DType> dtype_of_dl(DLDataType t) {
  if (t.lanes != 1) return std::nullopt;
  switch (t.code) {
    case kDLInt:
      switch (t.bits) {
        case 8:
          return DType::Int8;
        case 16:
          return DType::Int16;
        case 32:
          return DType::Int32;
        case 64:
          return DType::Int64;
      }
      break;
    case kDLUInt:
      switch (t.bits) {
        case 8:
          return DType::Uint8;
        case 16:
          return DType::Uint16;
        case 32:
          return DType::Uint32;
        case 64:
          return DType::Uint64;
      }
      break;
    case kDLFloat:
      switch (t.bits) {
        case 16:
          return DType::Float16;
        case 32:
          return DType::Float32;
        case 64:
          return DType::Float64;
      }
      break;
    case kDLBool:
      if (t.bits == 8) return DType::Bool;
      break;
  }
  return std::nullopt;
}

// One export: the managed record first, then what keeps its data alive.
template <class Managed>
struct ExportHolder {
  Managed managed{};
  spaces::Storage storage;
  // The managed record points into these two vectors, so they must not be resized after fill() and
  // must live as long as the record.
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
};

// The record is a member of the holder, so this delete frees `self` as well, along with the
// storage handle and shape arrays. Nothing may read the record afterwards.
void legacy_deleter(DLManagedTensor* self) {
  if (self == nullptr) return;
  delete static_cast<ExportHolder<DLManagedTensor>*>(self->manager_ctx);
}

void versioned_deleter(DLManagedTensorVersioned* self) {
  if (self == nullptr) return;
  delete static_cast<ExportHolder<DLManagedTensorVersioned>*>(self->manager_ctx);
}

// A capsule may be freed while an exception is being raised (a frame
// unwinding its stack): the destructor neither sets nor clears the error
// indicator, which would lose that exception. A capsule renamed by a consumer
// ("used_dltensor", "used_dltensor_versioned") was taken over and is left
// alone; PyCapsule_IsValid tells that without setting an error.
void legacy_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kLegacyName)) return;
  auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kLegacyName));
  if (m->deleter) m->deleter(m);
}

void versioned_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kVersionedName)) return;
  auto* m = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, kVersionedName));
  if (m->deleter) m->deleter(m);
}

template <class Managed>
void fill(ExportHolder<Managed>& h, const Tensor& t, DLDataType dt) {
  // Sets the fields common to both record forms; version, flags and deleter are left to the
  // caller. The holder must already be at its final address, because manager_ctx is set to it.
  h.storage = t.storage();
  h.shape.assign(t.shape().begin(), t.shape().end());
  const spaces::Shape strides = t.effective_strides();
  h.strides.assign(strides.begin(), strides.end());
  DLTensor& d = h.managed.dl_tensor;
  // The record's field is a plain void*, so constness has to be cast away here; in the versioned
  // form, the read-only flag tells the consumer not to write.
  d.data = const_cast<std::uint8_t*>(t.data());
  d.device = {kDLCPU, 0};
  d.ndim = static_cast<std::int32_t>(t.ndim());
  d.dtype = dt;
  // These pointers are taken after both assign() calls, since assign() may reallocate a vector and
  // leave an earlier pointer dangling.
  d.shape = h.shape.data();
  d.strides = h.strides.data();
  d.byte_offset = 0;
  h.managed.manager_ctx = &h;
}

// Checks both integers of the pair but returns just the first; None gives nullopt. With `int32`
// set, either value outside the 32-bit range raises, for example 2147483648.
std::optional<std::int64_t> read_pair_first(py::handle obj, const char* name, bool int32) {
  if (obj.is_none()) return std::nullopt;
  return with_arg_name(name, [&]() -> std::int64_t {
    if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2)
      raise(PyExc_TypeError, "expected a tuple of two integers, got '" + type_name(obj) + "'");
    const std::int64_t a = to_i64(PyTuple_GET_ITEM(obj.ptr(), 0));
    const std::int64_t b = to_i64(PyTuple_GET_ITEM(obj.ptr(), 1));
    if (int32 && (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX))
      raise(PyExc_OverflowError, "value out of range for a 32-bit integer");
    return a;
  });
}

// Row-major copy of the elements a DLPack tensor describes.
Tensor copy_dl_tensor(const DLTensor& src) {
  // Checked before the data pointer is used, because memory of another device may not be readable
  // from the CPU.
  if (src.device.device_type != kDLCPU)
    raise(PyExc_ValueError, fmt::format("only CPU DLPack tensors are supported, got device type {}",
                                        src.device.device_type));
  auto dtype = dtype_of_dl(src.dtype);
  if (!dtype)
    raise(PyExc_ValueError, fmt::format("unsupported DLPack dtype (code={}, bits={}, lanes={})",
                                        src.dtype.code, src.dtype.bits, src.dtype.lanes));
  if (src.ndim < 0) raise(PyExc_ValueError, "DLPack tensor has negative ndim");
  // A null shape is accepted for rank 0, which describes a scalar: the shape stays empty and the
  // count below stays 1.
  if (src.ndim > 0 && src.shape == nullptr)
    raise(PyExc_ValueError, "DLPack tensor has a null shape");
  spaces::Shape shape(src.shape, src.shape + src.ndim);
  std::uint64_t count = 1;
  for (auto d : shape) {
    // Must come before the unsigned cast, which would turn -1 into 2^64 - 1.
    if (d < 0) raise(PyExc_ValueError, "DLPack tensor has a negative dimension");
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count))
      raise(PyExc_ValueError, "DLPack tensor is too large");
  }
  const std::size_t w = spaces::element_size(*dtype);
  // An empty tensor returns before the null check, as its producer may have nothing to point at.
  // From here on, each extent is at least 1.
  if (count == 0) {
    auto t = Tensor::from_vec(Bytes{}, *dtype, shape);
    if (!t) raise(PyExc_ValueError, t.error().to_string());
    return std::move(*t);
  }
  if (src.data == nullptr) raise(PyExc_ValueError, "DLPack tensor has null data");
  std::uint64_t total;
  // Capping the size at the signed maximum lets the row arithmetic below use 64-bit signed
  // integers. For instance, 2^60 float64 elements need 2^63 bytes and are refused.
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(w), &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    raise(PyExc_ValueError, "DLPack tensor is too large");
  // byte_offset is in bytes, unlike the strides. The result is the address of logical element 0,
  // which need not be the lowest address when a stride is negative.
  const auto* first = static_cast<const std::uint8_t*>(src.data) + src.byte_offset;
  const spaces::Shape contiguous = spaces::contiguous_strides(shape);
  // Dense data is copied in one go: shape {2, 3} matches strides {3, 1}. Rank 0 also leaves here,
  // since comparing two empty ranges succeeds, so `rank - 1` below cannot wrap around.
  if (src.strides == nullptr || std::equal(contiguous.begin(), contiguous.end(), src.strides)) {
    auto t = Tensor::from_slice(spaces::ByteSpan(first, total), *dtype, shape);
    if (!t) raise(PyExc_ValueError, t.error().to_string());
    return std::move(*t);
  }
  // Gather in logical order; every reachable offset must fit 64-bit arithmetic.
  // The stride of an extent-1 dimension is never taken, whatever its value.
  const std::size_t rank = shape.size();
  std::vector<std::int64_t> byte_strides(rank, 0);
  // Lowest and highest byte offsets reachable from `first`. Float32 data of shape {3, 4} with
  // strides {-4, 1} has spans -32 and 12, so offsets run from -32 to 12. If neither sum overflows,
  // no partial sum in the loop does either.
  std::int64_t reach_lo = 0, reach_hi = 0;
  for (std::size_t i = 0; i < rank; ++i) {
    if (shape[i] == 1) continue;
    std::int64_t bs, span;
    if (__builtin_mul_overflow(src.strides[i], static_cast<std::int64_t>(w), &bs) ||
        __builtin_mul_overflow(bs, shape[i] - 1, &span) ||
        __builtin_add_overflow(span < 0 ? reach_lo : reach_hi, span,
                               span < 0 ? &reach_lo : &reach_hi))
      raise(PyExc_ValueError, "DLPack tensor strides overflow");
    byte_strides[i] = bs;
  }
  Bytes out(static_cast<std::size_t>(total));
  std::uint8_t* dst = out.data();
  // Works as an odometer over the outer dimensions; the last one is handled as a row. `pos` is
  // kept equal to the sum of idx[k] * byte_strides[k], the byte offset of the current row.
  std::vector<std::int64_t> idx(rank, 0);
  std::int64_t pos = 0;
  const std::int64_t inner = shape[rank - 1];
  const std::int64_t inner_step = byte_strides[rank - 1];
  for (;;) {
    const std::uint8_t* row = first + pos;
    // A dense row is copied whole. Otherwise elements are copied singly with memcpy, which also
    // copes with a source that is not aligned for its type.
    if (inner_step == static_cast<std::int64_t>(w)) {
      std::memcpy(dst, row, static_cast<std::size_t>(inner) * w);
      dst += static_cast<std::size_t>(inner) * w;
    } else {
      for (std::int64_t j = 0; j < inner; ++j) {
        std::memcpy(dst, row + j * inner_step, w);
        dst += w;
      }
    }
    // Advances from the second-last dimension outwards and stops at the first that does not wrap.
    // For rank 1 the loop body does not run and `done` ends the copy after one row.
    std::size_t k = rank - 1;
    bool done = true;
    while (k > 0) {
      --k;
      if (++idx[k] < shape[k]) {
        pos += byte_strides[k];
        done = false;
        break;
      }
      // On a wrap idx[k] equals shape[k], but pos has moved only shape[k] - 1 steps, so that many
      // are taken back. Shape {2, 3} with byte strides {4, 8} visits rows at 0 and 4, then returns
      // to 0 and finishes.
      pos -= (idx[k] - 1) * byte_strides[k];
      idx[k] = 0;
    }
    if (done) break;
  }
  auto t = Tensor::from_vec(std::move(out), *dtype, shape);
  if (!t) raise(PyExc_ValueError, t.error().to_string());
  return std::move(*t);
}

// The capsule of a producer's `__dlpack__`, asked for as a versioned one
// first: only that form can carry a read-only array, which a producer refuses
// to lend as a legacy capsule (NumPy's read-only and broadcast arrays). A
// producer that takes no `max_version` (one written for DLPack before 1.0) is
// asked again without it.
py::object request_capsule(py::handle obj) {
  py::object method = steal(PyObject_GetAttrString(obj.ptr(), "__dlpack__"));
  py::tuple args;
  py::dict kwargs;
  kwargs["max_version"] = py::make_tuple(1, 0);
  if (PyObject* cap = PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()))
    return py::reinterpret_steal<py::object>(cap);
  // A TypeError is taken to mean that the keyword is unknown; other errors, such as a BufferError
  // refusing the export, are passed on. The indicator must be cleared before Python is called
  // again.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
  PyErr_Clear();
  return steal(PyObject_CallNoArgs(method.ptr()));
}

}  // namespace

py::tuple tensor_dlpack_device(const PyTensor&) { return py::make_tuple(kDLCPU, 0); }

py::object tensor_dlpack(const PyTensor& self, py::handle stream, py::handle max_version,
                         py::handle dl_device, py::handle copy) {
  // Arguments are validated before anything is allocated. A missing max_version, or one with major
  // 0, selects the legacy capsule further down.
  const std::optional<std::int64_t> major = read_pair_first(max_version, "max_version", false);
  std::optional<std::pair<std::int64_t, std::int64_t>> device;
  if (!dl_device.is_none()) {
    const std::int64_t type = *read_pair_first(dl_device, "dl_device", true);
    // Reading the second item unchecked relies on read_pair_first having just confirmed a two-item
    // tuple of 32-bit values.
    device.emplace(type, to_i64(PyTuple_GET_ITEM(dl_device.ptr(), 1)));
  }
  bool want_copy = false;
  if (!copy.is_none()) {
    // Accepts a real bool only, so 1 is refused. None and False both mean that no copy is made
    // here.
    if (!PyBool_Check(copy.ptr()))
      raise(PyExc_TypeError,
            "argument 'copy': '" + type_name(copy) + "' object cannot be converted to 'bool'");
    want_copy = copy.ptr() == Py_True;
  }
  if (!stream.is_none()) raise(PyExc_BufferError, "stream must be None for CPU tensors");
  if (device && !(device->first == kDLCPU && device->second == 0))
    raise(PyExc_BufferError,
          fmt::format("cannot export to device ({}, {}); only CPU (1, 0) is supported",
                      device->first, device->second));
  Tensor exported = self.tensor;
  if (want_copy) {
    // Rebuilds the tensor from its elements laid out densely, so a strided source is exported with
    // contiguous strides.
    auto bytes = self.tensor.to_contiguous_bytes();
    auto t = Tensor::from_slice(bytes.span(), self.tensor.dtype(), self.tensor.shape());
    if (!t) raise(PyExc_BufferError, t.error().to_string());
    exported = std::move(*t);
  }
  DLDataType dt{};
  if (!dl_dtype_of(exported.dtype(), dt))
    raise(PyExc_BufferError, fmt::format("dtype {} has no DLPack representation",
                                         spaces::dtype_debug_name(exported.dtype())));
  // A consumer that accepts major 1 or later gets a 1.0 record: (1, 0) and (2, 0) both do, while
  // (0, 8) gets the legacy form.
  if (major && *major >= 1) {
    auto* h = new ExportHolder<DLManagedTensorVersioned>();
    fill(*h, exported, dt);
    h->managed.version = {1, 0};
    // The consumer may write to the data only when it was copied for this export.
    h->managed.flags = want_copy ? 0 : kReadOnlyFlag;
    h->managed.deleter = versioned_deleter;
    PyObject* cap = PyCapsule_New(&h->managed, kVersionedName, versioned_capsule_destructor);
    // The capsule owns the holder only once it exists. If creation fails, its destructor will not
    // run, so the holder is deleted here.
    if (cap == nullptr) {
      delete h;
      throw_pending();
    }
    return py::reinterpret_steal<py::object>(cap);
  }
  auto* h = new ExportHolder<DLManagedTensor>();
  fill(*h, exported, dt);
  h->managed.deleter = legacy_deleter;
  PyObject* cap = PyCapsule_New(&h->managed, kLegacyName, legacy_capsule_destructor);
  if (cap == nullptr) {
    delete h;
    throw_pending();
  }
  return py::reinterpret_steal<py::object>(cap);
}

py::object tensor_from_dlpack(py::handle obj) {
  py::object capsule;
  auto is_dl_capsule = [](py::handle c) {
    return PyCapsule_IsValid(c.ptr(), kLegacyName) || PyCapsule_IsValid(c.ptr(), kVersionedName);
  };
  // A capsule already renamed by a consumer fails this test and, having no __dlpack__, ends in the
  // TypeError below.
  if (is_dl_capsule(obj)) {
    capsule = py::reinterpret_borrow<py::object>(obj);
  } else if (hasattr_checked(obj, "__dlpack__")) {
    capsule = request_capsule(obj);
    if (!is_dl_capsule(capsule))
      raise(PyExc_TypeError, "__dlpack__ did not return a DLPack capsule");
  } else {
    raise(PyExc_TypeError, "expected a DLPack capsule or an object implementing __dlpack__");
  }
  if (PyCapsule_IsValid(capsule.ptr(), kVersionedName)) {
    auto* m =
        static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule.ptr(), kVersionedName));
    if (m == nullptr) throw_pending();
    if (m->version.major > 1)
      raise(PyExc_ValueError, fmt::format("unsupported DLPack major version {}", m->version.major));
    // The elements are copied while the capsule still owns the record. If this raises, the name is
    // unchanged and the capsule's destructor still releases the producer's memory.
    Tensor t = copy_dl_tensor(m->dl_tensor);
    // Renaming must precede the deleter call; otherwise the capsule's destructor would find the
    // unused name and free the record a second time.
    if (PyCapsule_SetName(capsule.ptr(), kUsedVersionedName) != 0) throw_pending();
    if (m->deleter) m->deleter(m);
    return tensor_to_py(std::move(t));
  }
  auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), kLegacyName));
  if (m == nullptr) throw_pending();
  // Same order as in the versioned branch: copy, rename, release.
  Tensor t = copy_dl_tensor(m->dl_tensor);
  if (PyCapsule_SetName(capsule.ptr(), kUsedLegacyName) != 0) throw_pending();
  if (m->deleter) m->deleter(m);
  return tensor_to_py(std::move(t));
}

}  // namespace tovrel::python
