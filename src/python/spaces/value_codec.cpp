// Single values: Python to space values and back.
#include "spaces/value_codec.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/half.hpp"
#include "tovrel/spaces/scalar.hpp"
#include "tovrel/spaces/text_format.hpp"

#include "spaces/codec_internal.hpp"
#include "spaces/dtype_utils.hpp"
#include "spaces/ndbuffer.hpp"
#include "spaces/tensor.hpp"

namespace tovrel::python {

using spaces::Bytes;
using spaces::ByteSpan;
using spaces::DType;
using spaces::Scalar;
using spaces::SpaceSpec;
using spaces::SpaceValue;
using spaces::Tensor;

// The `native_values` flag is tested first and wins outright. Only without it does the answer
// depend on whether NumPy can be imported in this process.
bool ValueBackend::prefers_numpy() const {
  if (native_values) return false;
  return static_cast<bool>(try_import_module("numpy"));
}

namespace detail {

// Compares type names, so the test works without importing NumPy. Both spellings are needed
// because NumPy 2 renamed the scalar type from `numpy.bool_` to `numpy.bool`.
bool is_numpy_bool(py::handle obj) {
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// Exact types only: a subclass, such as a namedtuple or a list subclass with its own `tolist`,
// gives false and so still has its conversion methods looked up by the callers. `PyBool_Check` is
// already exact, since bool cannot be subclassed.
bool is_plain_builtin(py::handle obj) {
  PyObject* o = obj.ptr();
  return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
         PyUnicode_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
         PyDict_CheckExact(o) || PyBytes_CheckExact(o);
}

// The product of the dimensions: shape (2, 3, 4) gives 24, an empty shape gives 1 (a scalar
// space), and a zero dimension gives 0. Callers that divide by the result must handle that 0
// themselves.
std::uint64_t space_numel(const SpaceSpec& spec) {
  std::uint64_t p = 1;
  for (auto d : spec.shape) {
    if (d < 0) raise(PyExc_ValueError, fmt::format("negative shape dimension: {}", d));
    // The builtin stores the product in `p` and reports a wrap-around, so a huge shape raises
    // rather than yielding a small count that later size checks would accept.
    if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(d), &p))
      raise(PyExc_ValueError, "space element count overflows");
  }
  return p;
}

// The same refusal of negative dimensions as `space_numel`, but the product is not computed, so an
// overflowing shape passes here.
std::vector<std::uint64_t> space_dims(const SpaceSpec& spec) {
  std::vector<std::uint64_t> out;
  for (auto d : spec.shape) {
    if (d < 0) raise(PyExc_ValueError, fmt::format("negative shape dimension: {}", d));
    out.push_back(static_cast<std::uint64_t>(d));
  }
  return out;
}

// Every value is checked against the codec dtype before anything is encoded, so 300 for uint8
// raises ValueError instead of being cut down to its low byte, 44.
Bytes encode_i64_sequence_bytes(const std::vector<std::int64_t>& values, DType dtype) {
  const DType d = codec_dtype(dtype);
  for (auto v : values)
    if (auto r = spaces::check_int_in_dtype_range(v, d); !r)
      raise(PyExc_ValueError, r.error().to_string());
  auto bytes = spaces::encode_i64_scalars(values, d);
  if (!bytes) raise(PyExc_ValueError, bytes.error().to_string());
  return std::move(*bytes);
}

std::vector<Scalar> decode_codec_scalars(ByteSpan bytes, DType dtype) {
  auto r = spaces::decode_scalars(bytes, codec_dtype(dtype));
  if (!r) raise(PyExc_ValueError, r.error().to_string());
  return std::move(*r);
}

// Bool, int and float scalars become the matching Python builtins, not NumPy scalars.
py::object scalar_to_bound(const Scalar& s, DType dtype) {
  switch (s.kind()) {
    case Scalar::Kind::Bool:
      return py::bool_(s.as_bool());
    case Scalar::Kind::Int:
      // Uint64 is read through the unsigned accessor: a value of 2**63 or more does not fit a
      // signed 64-bit integer and would come out negative.
      return dtype == DType::Uint64 ? py::object(py::int_(s.as_uint()))
                                    : py::object(py::int_(s.as_int()));
    case Scalar::Kind::Float:
      return py::float_(s.as_float());
  }
  return py::none();
}

// Takes ownership of `bytes` and passes it on to `make_tensor`, so the elements are not copied on
// the way.
py::object tensor_from_array_bytes(Bytes&& bytes, const SpaceSpec& spec) {
  return make_tensor(std::move(bytes), space_dims(spec), numpy_dtype_name(spec.dtype));
}

}  // namespace detail

using namespace detail;

namespace {

// ---- element encoding shared by the native backend and the fast paths

[[noreturn]] void raise_int_range(const std::string& value, DType target) {
  // A range failure while encoding single elements is an OverflowError. The checks made ahead of a
  // NumPy conversion raise ValueError for the same condition, so callers may meet either,
  // depending on the backend.
  raise(PyExc_OverflowError,
        fmt::format("value {} is out of range for {}", value, numpy_dtype_name(target)));
}

// A signed minimum beside an unsigned maximum, because no single 64-bit type holds both int64's
// minimum and uint64's maximum. A negative value is compared with `smin` only, any other with
// `umax` only.
struct IntRange {
  std::int64_t smin;
  std::uint64_t umax;
};
IntRange int_range(DType d) {
  switch (d) {
    case DType::Int8:
      return {INT8_MIN, INT8_MAX};
    case DType::Int16:
      return {INT16_MIN, INT16_MAX};
    case DType::Int32:
      return {INT32_MIN, INT32_MAX};
    case DType::Int64:
      return {INT64_MIN, INT64_MAX};
    case DType::Uint8:
      return {0, UINT8_MAX};
    case DType::Uint16:
      return {0, UINT16_MAX};
    case DType::Uint32:
      return {0, UINT32_MAX};
    case DType::Uint64:
      return {0, UINT64_MAX};
    // Not an integer type: the range of a bool, 0 to 1.
    default:
      return {0, 1};
  }
}

// Keeps the low `w` bytes and drops the rest without a check, so the caller must have tested the
// range first. A negative value arrives as its two's complement pattern: -2 with `w` = 2 writes FE
// FF.
void put_int(std::uint8_t* out, std::uint64_t bits, std::size_t w) {
  // Little-endian platform: the low bytes of the 64-bit pattern.
  std::memcpy(out, &bits, w);
}

void put_float(std::uint8_t* out, double v, DType target) {
  if (target == DType::Float64) {
    std::memcpy(out, &v, 8);
  } else if (target == DType::Float16) {
    // Converted straight from the double: a detour through float would round twice and could land
    // on a different half value.
    const std::uint16_t h = spaces::f64_to_f16_bits(v);
    std::memcpy(out, &h, 2);
  } else {
    const float f = static_cast<float>(v);
    std::memcpy(out, &f, 4);
  }
}

// One Python leaf into one element of `target` (native backend).
void encode_leaf(py::handle leaf, DType target, std::uint8_t* out) {
  PyObject* o = leaf.ptr();
  // A bool target takes any number by whether it is nonzero. The order matters: bools first, then
  // integers of any size through `__index__`, and whatever is left as a double.
  if (target == DType::Bool) {
    // NumPy's bool is not a subclass of Python's int or bool, so it is recognised by its type
    // name.
    if (PyBool_Check(o) || is_numpy_bool(leaf)) {
      *out = PyObject_IsTrue(o) == 1 ? 1 : 0;
      return;
    }
    if (PyLong_Check(o) || PyIndex_Check(o)) {
      // The truth is taken from the Python int itself, so an integer too large for 64 bits still
      // counts as true.
      py::object idx = steal(PyNumber_Index(o));
      const int t = PyObject_IsTrue(idx.ptr());
      if (t < 0) throw_pending();
      *out = t ? 1 : 0;
      return;
    }
    // Both 0.0 and -0.0 give 0; NaN gives 1, as it does in `encode_elem`.
    const double v = to_f64(leaf);
    *out = v != 0.0 || std::isnan(v) ? 1 : 0;
    return;
  }
  if (spaces::is_integer(target)) {
    // `PyNumber_Index` raises TypeError for floats, whole ones included: 3.0 is refused for an
    // integer target here, just as `encode_elem` refuses a float element.
    py::object idx = steal(PyNumber_Index(o));
    int overflow = 0;
    // A value too large for a long long raises nothing here: the call returns -1 and sets
    // `overflow` to 1 or -1 according to the sign.
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // -1 is also a legitimate value, so only a pending exception marks it as a failure.
    if (v == -1 && PyErr_Occurred()) throw_pending();
    const IntRange r = int_range(target);
    const std::size_t w = spaces::element_size(target);
    if (overflow == 0) {
      // The sign decides which bound applies. Casting first would turn -1 into 2**64 - 1, which
      // passes uint64's maximum; here -1 is compared with the minimum 0 and refused.
      const bool ok = v < 0 ? v >= r.smin : static_cast<std::uint64_t>(v) <= r.umax;
      if (!ok) raise_int_range(std::to_string(v), target);
      put_int(out, static_cast<std::uint64_t>(v), w);
      return;
    }
    // Positive overflow means 2**63 or more, and uint64 is the one target that can still hold such
    // a value, up to 2**64 - 1.
    if (overflow > 0 && target == DType::Uint64) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(idx.ptr());
      // All bits set is both the error result and the valid maximum 2**64 - 1, so the value is
      // rejected only if an exception is pending as well.
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        put_int(out, u, 8);
        return;
      }
      // Drops Python's own overflow error, so that the range error below, which names the value
      // and the dtype, is the one raised.
      PyErr_Clear();
    }
    // The value does not fit a long long at this point, so its digits come from Python's `str`
    // rather than from `v`.
    py::object text = steal(PyObject_Str(idx.ptr()));
    raise_int_range(to_text(text), target);
  }
  put_float(out, to_f64(leaf), target);
}

// One array element into one element of `target` with the same results as
// the element's Python form through `encode_leaf`.
void encode_elem(const Elem& e, DType target, std::uint8_t* out) {
  // Every element kind returns inside this switch, so a bool target does not go on to the integer
  // or float conversions below.
  if (target == DType::Bool) {
    switch (e.kind) {
      case ElemKind::Bool:
        *out = e.b ? 1 : 0;
        return;
      case ElemKind::Signed:
        *out = e.i != 0 ? 1 : 0;
        return;
      case ElemKind::Unsigned:
        *out = e.u != 0 ? 1 : 0;
        return;
      case ElemKind::Float:
        *out = (e.f != 0.0 || std::isnan(e.f)) ? 1 : 0;
        return;
    }
  }
  if (spaces::is_integer(target)) {
    const IntRange r = int_range(target);
    const std::size_t w = spaces::element_size(target);
    switch (e.kind) {
      case ElemKind::Bool:
        put_int(out, e.b ? 1 : 0, w);
        return;
      case ElemKind::Signed:
        // The same sign split as in `encode_leaf`: -1 for uint8 fails against the minimum 0, 256
        // against the maximum 255.
        if (e.i < 0 ? e.i < r.smin : static_cast<std::uint64_t>(e.i) > r.umax)
          raise_int_range(std::to_string(e.i), target);
        put_int(out, static_cast<std::uint64_t>(e.i), w);
        return;
      case ElemKind::Unsigned:
        if (e.u > r.umax) raise_int_range(std::to_string(e.u), target);
        put_int(out, e.u, w);
        return;
      case ElemKind::Float:
        // The wording Python itself uses when `__index__` is missing, so an array of floats and a
        // list of floats fail alike.
        raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    }
  }
  // Float targets go through double, so integers beyond 2**53 may round: 2**53 + 1 becomes 2**53.
  // `put_float` then narrows the result to the target.
  double v = 0.0;
  switch (e.kind) {
    case ElemKind::Bool:
      v = e.b ? 1.0 : 0.0;
      break;
    case ElemKind::Signed:
      v = static_cast<double>(e.i);
      break;
    case ElemKind::Unsigned:
      v = static_cast<double>(e.u);
      break;
    case ElemKind::Float:
      v = e.f;
      break;
  }
  put_float(out, v, target);
}

// The items that iterators inside an array-like value may yield: as many as
// the space holds and a million more. A value needs exactly the space's
// count, so an iterator that never ends (or yields empty lists for ever) is
// refused rather than read without end.
struct IterBudget {
  // 2**20, that is 1,048,576 items beyond the space's own count.
  static constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  std::uint64_t space_elements;
  std::uint64_t left;
  // The sum saturates at `UINT64_MAX`. Without that, an element count close to the maximum would
  // wrap around and leave almost no budget.
  explicit IterBudget(std::uint64_t elements)
      : space_elements(elements),
        left(elements > UINT64_MAX - kSlack ? UINT64_MAX : elements + kSlack) {}
  // Must be called once for each item an iterator yields, before the item is read, so that items
  // contributing no leaves are charged too.
  void take() {
    if (left == 0)
      raise(PyExc_ValueError,
            fmt::format("array-like value yields more than {} items; the space holds {} elements",
                        space_elements + kSlack, space_elements));
    --left;
  }
};

// flatten_scalars: the scalar leaves of a nested value, depth first.
void flatten_scalars(py::handle value, std::vector<py::object>& leaves, IterBudget& budget) {
  PyObject* o = value.ptr();
  // Iterating a dict yields its keys, which would otherwise be flattened as if they were the
  // elements.
  if (PyDict_Check(o)) raise(PyExc_TypeError, "array-like values cannot be dicts");
  // Strings and bytes are leaves. Iterating a string yields one-character strings, which are
  // iterable themselves, so descending into them would never reach the bottom.
  if (PyUnicode_Check(o) || PyBytes_Check(o)) {
    leaves.push_back(py::reinterpret_borrow<py::object>(value));
    return;
  }
  // The caller's data sets the recursion depth, and a list can even contain itself, so the guard
  // is held for the rest of this call, including the recursive calls made from it.
  NestingGuard nesting(" while reading an array-like value");
  if (!is_plain_builtin(value)) {
    // `tolist` is preferred to iteration: one call turns a whole array into nested Python values,
    // which are then flattened like any others.
    if (py::object tolist = getattr_opt(value, "tolist")) {
      py::object listed = steal(PyObject_CallNoArgs(tolist.ptr()));
      // A scalar whose tolist() gives a scalar of its own type (NumPy's long
      // double) is a leaf: flattening that again would never end.
      if (Py_TYPE(listed.ptr()) == Py_TYPE(o)) {
        leaves.push_back(std::move(listed));
        return;
      }
      flatten_scalars(listed, leaves, budget);
      return;
    }
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // Flattening an item can run Python code (`tolist`, `__iter__`) that changes the caller's
    // list, so the borrowed items below come from what `stable_items` returned. These items are
    // not charged to the budget, since a list or tuple has a finite length.
    py::object seq = stable_items(py::reinterpret_borrow<py::object>(value));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      flatten_scalars(PySequence_Fast_GET_ITEM(seq.ptr(), i), leaves, budget);
    return;
  }
  if (!is_plain_builtin(value) && hasattr_checked(value, "__iter__")) {
    PyObject* it = PyObject_GetIter(o);
    // An object may define `__iter__` and still refuse to be iterated, as zero-dimensional array
    // types do. It is then taken as a single scalar, and `encode_leaf` decides whether it is a
    // number.
    if (it == nullptr) {
      PyErr_Clear();
      leaves.push_back(py::reinterpret_borrow<py::object>(value));
      return;
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) {
      py::object owned = py::reinterpret_steal<py::object>(item);
      // Charged before descending: an iterator yielding empty lists adds no leaves, yet still uses
      // up its budget.
      budget.take();
      flatten_scalars(owned, leaves, budget);
    }
    // `PyIter_Next` returns null both at the end and on an exception, so the two have to be told
    // apart here or an error would pass for a shorter value.
    if (PyErr_Occurred()) throw_pending();
    return;
  }
  leaves.push_back(py::reinterpret_borrow<py::object>(value));
}

// The result has one element for each element of the value; whether that count suits the space is
// not decided here. `space_elements` only bounds how much iterators may yield.
Bytes encode_native(py::handle value, DType target, std::uint64_t space_elements) {
  const std::size_t w = spaces::element_size(target);
  // An array is read through its buffer, with the results its nested lists
  // would give.
  NdBuffer buf;
  if (buf.open(value)) {
    Bytes out(buf.count() * w);
    // With equal dtypes there is nothing to convert and no range to check, so the elements are
    // copied as they are.
    if (buf.dtype() == target) {
      buf.copy_to(out.data());
      return out;
    }
    std::uint8_t* p = out.data();
    buf.for_each([&](const Elem& e) {
      // `p` advances one element per visit, so the output follows the order in which `for_each`
      // visits the elements. The true result asks it to go on; the checks further down return
      // false to report a failing element.
      encode_elem(e, target, p);
      p += w;
      return true;
    });
    return out;
  }
  // All leaves are collected before any is encoded, because the output size is known only at the
  // end. The vector owns a reference to each, as encoding a leaf may run Python code that drops
  // other references.
  std::vector<py::object> leaves;
  IterBudget budget(space_elements);
  flatten_scalars(value, leaves, budget);
  Bytes out(leaves.size() * w);
  for (std::size_t i = 0; i < leaves.size(); ++i)
    encode_leaf(leaves[i], target, out.data() + i * w);
  return out;
}

// `PyObject_IsTrue` returns -1 when the object's own truth test raises; that must reach the caller
// as an exception, not as true.
bool truthy(py::handle obj) {
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw_pending();
  return t == 1;
}

// Integer checks done natively on an array's elements; results equal those
// of the NumPy expressions they replace.
void check_integral_native(const NdBuffer& buf, const char* name) {
  // Reads `e.f` without looking at the element kind, so the buffer must hold floats. 2.5 fails
  // because it rounds to 2; the finiteness test is needed for infinities, which equal their own
  // rounding.
  bool integral =
      buf.for_each([](const Elem& e) { return std::isfinite(e.f) && std::rint(e.f) == e.f; });
  if (!integral)
    raise(PyExc_ValueError,
          fmt::format("float value supplied for integer dtype {} is not integral", name));
}

// Run before the cast to the target, which would otherwise wrap or truncate values that do not
// fit. Floats must be whole and in range; integers are scanned only if their source type can
// exceed the target.
void check_integer_target_native(const NdBuffer& buf, DType target) {
  const char* name = numpy_dtype_name(target);
  const IntRange r = int_range(target);
  if (buf.kind() == ElemKind::Float) {
    check_integral_native(buf, name);
    // Exact as a double for every target: the minimum is either 0 or a negative power of two.
    const double lo = static_cast<double>(r.smin);
    const double hi = static_cast<double>(r.umax) + 1.0;  // a power of two, exact
    // The upper bound is exclusive. For int8 it is 128, so 127.0 passes and 128.0 fails. For
    // uint64 the maximum already rounds up to 2**64 as a double and adding 1 leaves it there, so a
    // closed comparison would admit 2**64 itself.
    bool in_range = buf.for_each([&](const Elem& e) { return e.f >= lo && e.f < hi; });
    if (!in_range)
      raise(PyExc_ValueError,
            fmt::format("value supplied for integer dtype {} is not representable in its range",
                        name));
    return;
  }
  if (buf.kind() == ElemKind::Bool) return;  // 0 and 1 fit every integer type
  const IntRange src = int_range(buf.dtype());
  // Going from uint8 to int16, the range 0..255 lies inside -32768..32767 and no element is read.
  // From int8 to uint8, -128 lies below 0, so the elements have to be scanned.
  if (src.smin >= r.smin && src.umax <= r.umax) return;  // the source type fits the target
  bool in_range = buf.for_each([&](const Elem& e) {
    if (e.kind == ElemKind::Signed)
      return e.i < 0 ? e.i >= r.smin : static_cast<std::uint64_t>(e.i) <= r.umax;
    return e.u <= r.umax;
  });
  if (!in_range)
    raise(
        PyExc_ValueError,
        fmt::format("value supplied for integer dtype {} is not representable in its range", name));
}

// The counterpart of `check_integer_target_native` for arrays that `NdBuffer` cannot open, written
// with NumPy operations. `kind` is passed separately from `arr` because the caller may already
// have cast the array.
void check_integer_target_numpy(py::handle np, py::handle arr, const std::string& kind,
                                DType target) {
  const char* name = numpy_dtype_name(target);
  auto out_of_range = [name] {
    raise(
        PyExc_ValueError,
        fmt::format("value supplied for integer dtype {} is not representable in its range", name));
  };
  if (kind == "b" || kind == "i" || kind == "u") {
    // The extremes are compared as Python ints: before NumPy 1.25 an int64
    // array compared with a Python int beyond its range (2**63) went through
    // float64, which refused int64's own maximum.
    if (arr.attr("size").cast<py::ssize_t>() == 0) return;
    // Empty arrays have returned by now, which matters because `min()` and `max()` raise on them.
    py::object info = np.attr("iinfo")(name);
    if (arr.attr("min")().attr("item")() < info.attr("min") ||
        arr.attr("max")().attr("item")() > info.attr("max"))
      out_of_range();
  } else if (kind == "f") {
    // An infinity equals its own `rint`, so equality alone would let it through, hence the
    // `isfinite` mask. NaN already fails the equality.
    py::object rint = np.attr("rint")(arr);
    py::object eq = arr.attr("__eq__")(rint);
    py::object fin = np.attr("isfinite")(arr);
    py::object mask = eq.attr("__and__")(fin);
    if (!truthy(np.attr("all")(mask)))
      raise(PyExc_ValueError,
            fmt::format("float value supplied for integer dtype {} is not integral", name));
    // max + 1 is a power of two, exact as a float.
    py::object info = np.attr("iinfo")(name);
    // `max` is a Python int here, so adding 1 gives exactly 2**63 or 2**64 for the 64-bit types,
    // and the strict comparison below excludes it.
    py::object upper = info.attr("max").attr("__add__")(1);
    py::object ge = arr.attr("__ge__")(info.attr("min"));
    py::object lt = arr.attr("__lt__")(upper);
    if (!truthy(np.attr("all")(ge.attr("__and__")(lt)))) out_of_range();
  }
}

// Every space dtype is real: a complex array would lose its imaginary part
// in the cast (NumPy only warns), so it is refused with NumPy's own error for
// that cast, the error a batch of such values already meets in a vector
// environment's own casts.
void refuse_complex_numpy(py::handle arr, const std::string& kind, const char* name) {
  if (kind != "c") return;
  py::dict kwargs;
  kwargs["casting"] = "same_kind";
  py::tuple args = py::make_tuple(py::str(name));
  // Raises for every real target.
  (void)steal(PyObject_Call(arr.attr("astype").ptr(), args.ptr(), kwargs.ptr()));
  // Reached only if the cast above did not raise. It keeps the rule that this function does not
  // return for a complex array.
  raise(PyExc_TypeError,
        fmt::format("Cannot cast array data from {} to dtype('{}') according to the rule "
                    "'same_kind'",
                    py::repr(arr.attr("dtype")).cast<std::string>(), name));
}

// NumPy reads a list that mixes integers with floats, or integers of 2**63 and more with
// smaller ones, as float64, which rounds every integer beyond 2**53. Whether such a list
// holds whole numbers is decided on that array; the values themselves are read from the
// list's own items, exactly.
bool float_array_may_round_integers(py::handle value, const NdBuffer& buf) {
  // Only lists and tuples qualify: their items still hold the exact integers. A value that was a
  // float array to begin with has nothing more precise to go back to.
  if (buf.kind() != ElemKind::Float || !(PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())))
    return false;
  constexpr double kExact = 9007199254740992.0;  // 2**53
  // The comparison is strict because 2**53 itself is suspect: 2**53 + 1 rounds to it. If every
  // magnitude is below that, each integer is exact in the array and the slower path is not needed.
  return !buf.for_each([](const Elem& e) { return std::fabs(e.f) < kExact; });
}

// Nothing when the items cannot be read as objects or are not the array's elements one for
// one.
std::optional<Bytes> exact_integers_from_items(py::handle np, py::handle value, const NdBuffer& buf,
                                               DType target) {
  const char* name = numpy_dtype_name(target);
  // Must come before the items are read, since `PyNumber_Long` below drops a fraction without
  // complaint.
  check_integral_native(buf, name);
  py::dict kwargs;
  // With dtype object NumPy keeps each item as the Python object it was given, so a large integer
  // is not passed through float64.
  kwargs["dtype"] = py::str("object");
  py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(value));
  PyObject* raw = PyObject_Call(np.attr("asarray").ptr(), args.ptr(), kwargs.ptr());
  if (raw == nullptr) {  // the float array stands: its elements are read as NumPy made them
    PyErr_Clear();
    return std::nullopt;
  }
  py::object objects = py::reinterpret_steal<py::object>(raw);
  py::object items = stable_items(objects.attr("ravel")().attr("tolist")());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  // Items and array elements have to correspond one to one, because the whole-number check was
  // made on the array and is relied on for the items.
  if (static_cast<std::uint64_t>(n) != buf.count()) return std::nullopt;
  const IntRange r = int_range(target);
  const std::size_t w = spaces::element_size(target);
  Bytes out(static_cast<std::size_t>(n) * w);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // An item may be an int or a float, such as the 1.5e3 in a mixed list; both become exact
    // Python ints here.
    py::object whole = steal(PyNumber_Long(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    std::uint64_t bits = static_cast<std::uint64_t>(v);
    // Any overflow starts out as a failure; only the uint64 branch below can turn it back into a
    // success, for values from 2**63 to 2**64 - 1.
    bool ok = overflow == 0 && (v < 0 ? v >= r.smin : bits <= r.umax);
    if (overflow > 0 && target == DType::Uint64) {
      bits = PyLong_AsUnsignedLongLong(whole.ptr());
      ok = !(bits == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
      // A value of 2**64 or more leaves an exception pending. It is cleared so that the ValueError
      // below is raised from a clean state.
      PyErr_Clear();
    }
    if (!ok)
      raise(PyExc_ValueError,
            fmt::format("value supplied for integer dtype {} is not representable in its range",
                        name));
    put_int(out.data() + static_cast<std::size_t>(i) * w, bits, w);
  }
  return out;
}

Bytes bytes_of_buffer(py::handle obj) {
  Py_buffer view;
  // C-contiguous memory is requested so that `view.buf` is one run of `view.len` bytes in
  // row-major order. The bytes are copied before the release, after which the pointer is no longer
  // valid.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw_pending();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  Bytes out(p, p + view.len);
  PyBuffer_Release(&view);
  return out;
}

// Makes an array of the value, checks that an integer target can represent it, then lets NumPy
// cast and lay it out. The checks have to come before the cast, which may change values without an
// error. Only the bytes are returned, so the value's shape is lost here.
Bytes encode_numpy(py::handle value, DType target) {
  // NumPy reads None as NaN: a callable that forgot its return would be told of a NaN it never
  // gave. It is no number, as the native backend says.
  if (value.is_none()) raise(PyExc_TypeError, "must be real number, not NoneType");
  py::object np = import_module("numpy");
  py::object asarray = np.attr("asarray");
  PyObject* raw = PyObject_CallOneArg(asarray.ptr(), value.ptr());
  py::object arr;
  if (raw != nullptr) {
    arr = py::reinterpret_steal<py::object>(raw);
  } else {
    // Takes the pending exception out of the interpreter, so that the `cpu` lookup runs with no
    // error set, and keeps it to be rethrown. Tensors on another device, as in PyTorch, refuse
    // `asarray` but offer `cpu()`.
    py::error_already_set first;
    py::object cpu = getattr_opt(value, "cpu");
    // Without a `cpu` method the original failure describes the problem, so that one is raised.
    if (!cpu) throw first;
    py::object moved = steal(PyObject_CallNoArgs(cpu.ptr()));
    arr = steal(PyObject_CallOneArg(asarray.ptr(), moved.ptr()));
  }
  const char* name = numpy_dtype_name(target);
  NdBuffer buf;
  if (buf.open(arr)) {
    // Looks at `value`, not `arr`: whether precision was lost depends on the caller's list, not on
    // the array NumPy made of it. When no exact reading is possible, the ordinary check of the
    // float array follows.
    if (spaces::is_integer(target) && float_array_may_round_integers(value, buf)) {
      if (auto exact = exact_integers_from_items(np, value, buf, target)) return std::move(*exact);
    }
    if (spaces::is_integer(target)) check_integer_target_native(buf, target);
    // Already the right dtype in one run of memory: the bytes are copied directly, without the
    // final conversion. Strided arrays go on to `ascontiguousarray`.
    if (buf.dtype() == target && buf.c_contiguous())
      return Bytes(buf.data(), buf.data() + buf.count() * buf.itemsize());
  } else {
    // `NdBuffer` could not open the array, so NumPy's one-letter kind codes decide: V for records,
    // c complex, O objects, U and S strings, M and m dates and durations.
    std::string kind = to_text(arr.attr("dtype").attr("kind"));
    if (kind == "V") {
      // NumPy casts a one-field record as its field: the field is read, and
      // checked, in its place.
      py::object names = arr.attr("dtype").attr("names");
      if (PyTuple_Check(names.ptr()) && PyTuple_GET_SIZE(names.ptr()) == 1) {
        arr = arr.attr("__getitem__")(
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names.ptr(), 0)));
        // The kind is read again, so every check below applies to the field rather than to the
        // record around it.
        kind = to_text(arr.attr("dtype").attr("kind"));
      }
    }
    refuse_complex_numpy(arr, kind, name);
    if (target == DType::Bool && kind == "O") {
      // NumPy casts an object to bool by its truth (None false, any other object true): each
      // element is read as a number instead, as the native backend reads it.
      py::object items = stable_items(arr.attr("ravel")().attr("tolist")());
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
      // One byte per element, since the target is bool here; that is also why the offset below is
      // simply `i`.
      Bytes out(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i)
        encode_leaf(PySequence_Fast_GET_ITEM(items.ptr(), i), target,
                    out.data() + static_cast<std::size_t>(i));
      return out;
    }
    if (target == DType::Bool && (kind == "U" || kind == "S")) {
      // NumPy casts a string to bool by its length ("False" is true): it is
      // read as a number first, as it is for every other target.
      arr = arr.attr("astype")("float64");
    }
    if (spaces::is_integer(target)) {
      if (kind == "M" || kind == "m") {
        // Dates and durations cast to integers as their counts of units,
        // wrapping around in a narrower type: the counts are checked as
        // integers.
        check_integer_target_numpy(np, arr.attr("astype")("int64"), "i", target);
      } else if (kind == "O") {
        // NumPy casts each object with int(), which drops a fraction: every
        // element must read back equal from the cast (rare enough to cast
        // twice).
        py::object cast = np.attr("ascontiguousarray")(arr, name);
        if (!truthy(np.attr("all")(cast.attr("__eq__")(arr))))
          raise(PyExc_ValueError,
                fmt::format("value supplied for integer dtype {} is not representable in its "
                            "range",
                            name));
      } else {
        check_integer_target_numpy(np, arr, kind, target);
      }
    }
  }
  // Casts and orders the elements in one step. `ascontiguousarray` turns a zero-dimensional array
  // into one of length 1, which is harmless because only the bytes are used.
  py::object contig = np.attr("ascontiguousarray")(arr, name);
  // An exact ndarray can be read through its buffer with a single copy. Any other type goes
  // through its own `tobytes()`, at the cost of an intermediate bytes object.
  if (is_exact_ndarray(contig)) return bytes_of_buffer(contig);
  py::object bytes = contig.attr("tobytes")();
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &p, &n) != 0) throw_pending();
  return Bytes(reinterpret_cast<std::uint8_t*>(p), reinterpret_cast<std::uint8_t*>(p) + n);
}

// `encode_native` and `encode_numpy` do not compare the element count with the space, so this is
// the first point at which a Box value meets the space's shape. An error from `from_vec` becomes a
// ValueError.
SpaceValue from_box_bytes(Bytes&& bytes, const SpaceSpec& spec) {
  auto t = Tensor::from_vec(std::move(bytes), spec.dtype, spec.shape);
  if (!t) raise(PyExc_ValueError, "invalid box value: " + t.error().to_string());
  return SpaceValue::tensor(std::move(*t));
}

SpaceValue from_multibinary_bytes(Bytes&& bytes) {
  // Normalises in place, so bytes 0, 7 and 255 become 0, 1 and 1.
  for (auto& b : bytes) b = b != 0 ? 1 : 0;
  return SpaceValue::multi_binary(std::move(bytes));
}

SpaceValue from_multidiscrete_bytes(const Bytes& bytes, const SpaceSpec& spec) {
  std::vector<std::int64_t> values;
  for (const Scalar& s : decode_codec_scalars(bytes, spec.dtype)) {
    switch (s.kind()) {
      case Scalar::Kind::Bool:
        values.push_back(s.as_bool() ? 1 : 0);
        break;
      case Scalar::Kind::Int:
        values.push_back(s.as_int());
        break;
      case Scalar::Kind::Float:
        // A plain cast of a double outside int64's range is undefined in C++, hence the saturating
        // conversion.
        values.push_back(spaces::f64_to_i64_saturating(s.as_float()));
        break;
    }
  }
  return SpaceValue::multi_discrete(std::move(values));
}

// Tries the readings in turn: bool, integer, then a float that is a whole number. So `True`, 3 and
// 3.0 are accepted, while 3.5, NaN and infinities raise ValueError.
SpaceValue discrete_from_py(py::handle value) {
  // A zero-dimensional NumPy array becomes its scalar here, but an array of shape (1,) becomes a
  // list of one item, which neither number conversion below accepts.
  py::object v = normalize_python_wrapper(value);
  PyObject* o = v.ptr();
  if (PyBool_Check(o) || is_numpy_bool(v))
    return SpaceValue::discrete(PyObject_IsTrue(o) == 1 ? 1 : 0);
  long long i = PyLong_AsLongLong(o);
  // -1 is a valid value, so failure is recognised by the pending exception; the code below depends
  // on that exception still being set.
  if (!(i == -1 && PyErr_Occurred())) return SpaceValue::discrete(i);
  // A value beyond the signed 64-bit range lies outside every Discrete
  // space: refused with the number given, rather than brought to the
  // nearest end of the range and reported as that.
  constexpr const char* kOutside = " is outside the signed 64-bit integer range";
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    PyObject* text = PyObject_Str(o);
    if (text == nullptr) {  // too many digits to print
      PyErr_Clear();
      raise(PyExc_ValueError, std::string("Discrete value") + kOutside);
    }
    const std::string digits = to_text(steal(text));
    raise(PyExc_ValueError, "Discrete value " + digits + kOutside);
  }
  // Not an integer, though it may still be a whole float. The first error is cleared so that a
  // failure below is the float conversion's own.
  PyErr_Clear();
  const double f = PyFloat_AsDouble(o);
  if (f == -1.0 && PyErr_Occurred()) {
    // The refusal names what the caller gave (an array), not the list it was read as.
    if (o != value.ptr() && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "must be real number, not " + type_name(value));
    }
    throw_pending();
  }
  if (!std::isfinite(f) || std::trunc(f) != f)
    raise(PyExc_ValueError, "Discrete value must be an integer, got " + spaces::fmt_number(f));
  // -2**63 is exact as a double and allowed, while 2**63 is the first value too large. Comparing
  // with int64's maximum would not do, because as a double it rounds up to 2**63 and would let
  // that value through to an undefined cast.
  if (f < -0x1p63 || f >= 0x1p63)
    raise(PyExc_ValueError, "Discrete value " + spaces::fmt_number(f) + kOutside);
  return SpaceValue::discrete(static_cast<std::int64_t>(f));
}

[[noreturn]] void raise_not_instance_plain(py::handle obj, const char* expected) {
  raise(PyExc_TypeError, not_instance_text(obj, type_name(obj), expected));
}

}  // namespace

// Unwraps one layer only and does not look at what the method returned, so callers must still
// check the type of the result.
py::object normalize_python_wrapper(py::handle value) {
  if (is_plain_builtin(value)) return py::reinterpret_borrow<py::object>(value);
  // The order matters: a namedtuple becomes a dict through `_asdict`, arrays become lists through
  // `tolist`, and `item` serves scalar wrappers that have neither.
  for (const char* name : {"_asdict", "tolist", "item"}) {
    if (py::object method = getattr_opt(value, name))
      return steal(PyObject_CallNoArgs(method.ptr()));
  }
  return py::reinterpret_borrow<py::object>(value);
}

Bytes encode_array_like_value_with_backend(py::handle value, const SpaceSpec& spec,
                                           ValueBackend backend) {
  const DType target = codec_dtype(spec.dtype);
  // A Tensor object takes this path under either backend, and its dtype must match the space's: it
  // is not converted, unlike the elements of other arrays.
  if (const Tensor* t = tensor_of(value)) return detail::encode_tensor_leaf(*t, spec);
  if (backend.prefers_numpy()) return encode_numpy(value, target);
  return encode_native(value, target, space_numel(spec));
}

namespace detail {

Bytes encode_tensor_leaf(const Tensor& t, const SpaceSpec& spec) {
  const DType target = codec_dtype(spec.dtype);
  if (codec_dtype(t.dtype()) != target)
    raise(PyExc_ValueError, fmt::format("tensor dtype {} does not match space dtype {}",
                                        numpy_dtype_name(t.dtype()), numpy_dtype_name(target)));
  // A whole number of space values is accepted, so a batch passes: with a space of 6 elements, a
  // tensor of 12 is fine and one of 8 is refused.
  const std::uint64_t p = space_numel(spec);
  const std::uint64_t n = t.numel();
  // Kept apart because a remainder by zero is undefined; an empty space accepts only an empty
  // tensor.
  if (p == 0) {
    if (n != 0)
      raise(PyExc_ValueError, fmt::format("tensor has {} elements but the space is empty", n));
  } else if (n % p != 0) {
    raise(PyExc_ValueError,
          fmt::format("tensor element count {} is not a multiple of the space element count {}", n,
                      p));
  }
  auto bytes = t.to_contiguous_bytes();
  return Bytes(bytes.data(), bytes.data() + bytes.size());
}

// Finds the bytes of a value that already has exactly the space's dtype and element count, so that
// no element needs converting. Nothing returned is not an error: the general encoding follows and
// produces any message. With `lanes`, the value must hold that many space values, one after
// another.
std::optional<BoxSource> exact_box_source(py::handle value, const SpaceSpec& spec,
                                          std::optional<std::size_t> lanes) {
  // The dtype comparisons below use `spec.dtype` as it stands, so an unspecified one cannot be
  // matched. Scalar spaces are left to the general path.
  if (spec.type() != spaces::SpaceType::Box || spec.dtype == DType::Unspecified ||
      spec.shape.empty())
    return std::nullopt;
  std::uint64_t count = 1;
  for (auto d : spec.shape) {
    // The division tests for overflow before the multiplication; `d != 0` keeps it from dividing
    // by zero.
    if (d < 0 || (d != 0 && count > std::numeric_limits<std::uint64_t>::max() /
                                        static_cast<std::uint64_t>(d)))
      return std::nullopt;
    count *= static_cast<std::uint64_t>(d);
  }
  if (count == 0) return std::nullopt;
  if (lanes) count *= *lanes;
  if (const Tensor* t = tensor_of(value)) {
    // Without lanes only the element count is compared, not the shape: a tensor of shape (6,)
    // fills a space of shape (2, 3).
    if (t->dtype() != spec.dtype || !t->is_contiguous() || t->numel() != count) return std::nullopt;
    // The count alone is not enough for a batch. With 2 lanes of a space of shape (3,), a tensor
    // of shape (3, 2) also has 6 elements, but its rows are not lanes.
    if (lanes && (t->ndim() == 0 || t->shape()[0] != static_cast<std::int64_t>(*lanes)))
      return std::nullopt;
    // Shares the tensor's storage instead of copying it; the offset is needed because the tensor
    // may start partway into that storage.
    return BoxSource{t->storage(), t->byte_offset()};
  }
  NdBuffer buf;
  // The tests rely on short-circuiting: the buffer is queried only once it has opened. Contiguity
  // is required because the bytes are taken as one run from `data()`.
  if (!buf.open(value) || buf.dtype() != spec.dtype || !buf.c_contiguous() || buf.count() != count)
    return std::nullopt;
  if (lanes && (buf.ndim() == 0 || buf.shape(0) != static_cast<Py_ssize_t>(*lanes)))
    return std::nullopt;
  const std::size_t nbytes = static_cast<std::size_t>(count) * buf.itemsize();
  if (lanes && nbytes >= rpc::wire::kLargeSlabBytes) {
    // A large batch (an environment's image batch) is read into a slab of
    // this thread's pool, laid out as the wire's slab: encoded, it is sent as
    // it is, and comes back to a pool once sent.
    const std::shared_ptr<rpc::wire::SlabPool>& home = rpc::wire::SlabPool::local();
    // The string's contents are not initialised, so the copy below has to fill all `nbytes` of it.
    std::string bytes = home->take_unwritten(nbytes);
    std::memcpy(bytes.data(), buf.data(), nbytes);
    return BoxSource{spaces::Storage::adopt(std::move(bytes), home), 0};
  }
  return BoxSource{spaces::Storage::from_slice(spaces::ByteSpan(
                       buf.data(), static_cast<std::size_t>(count) * buf.itemsize())),
                   0};
}

namespace {

SpaceValue box_lane_at(spaces::Storage storage, std::size_t offset, const SpaceSpec& spec) {
  // No strides are given, so the lane is read as contiguous elements of the space's shape,
  // starting `offset` bytes into the storage.
  auto t = Tensor::from_storage(std::move(storage), spec.dtype, spec.shape, std::nullopt, offset);
  if (!t) raise(PyExc_ValueError, "invalid box value: " + t.error().to_string());
  return SpaceValue::tensor(std::move(*t));
}

}  // namespace

// Cuts one batch into a value per lane without copying: all of them share the batch's storage and
// keep it alive. `src` must hold `lanes` space values back to back, as `exact_box_source` ensures
// when given the same count.
std::vector<SpaceValue> box_lanes_of(const BoxSource& src, const SpaceSpec& spec,
                                     std::size_t lanes) {
  const std::size_t lane_bytes =
      static_cast<std::size_t>(space_numel(spec)) * spaces::element_size(spec.dtype);
  std::vector<SpaceValue> out;
  out.reserve(lanes);
  for (std::size_t j = 0; j < lanes; ++j)
    out.push_back(box_lane_at(src.storage, src.offset + j * lane_bytes, spec));
  return out;
}

SpaceValue box_value_of(BoxSource&& src, const SpaceSpec& spec) {
  return box_lane_at(std::move(src.storage), src.offset, spec);
}

SpaceValue leaf_from_bytes(Bytes&& bytes, const SpaceSpec& spec) {
  switch (spec.type()) {
    case spaces::SpaceType::Box:
      return from_box_bytes(std::move(bytes), spec);
    case spaces::SpaceType::MultiBinary:
      return from_multibinary_bytes(std::move(bytes));
    // Stands for MultiDiscrete: callers pass only the three array kinds here, so another kind
    // would be misread rather than refused.
    default:
      return from_multidiscrete_bytes(bytes, spec);
  }
}

bool is_array_kind(const SpaceSpec& spec) {
  const auto t = spec.type();
  return spec.kind && (t == spaces::SpaceType::Box || t == spaces::SpaceType::MultiBinary ||
                       t == spaces::SpaceType::MultiDiscrete);
}

// Raises only for an Invalid outcome. Any other result, including a value that does not conform,
// is returned for the caller to judge.
spaces::ConformOutcome final_check(const SpaceSpec& spec, const SpaceValue& value,
                                   std::string_view path) {
  auto outcome = spaces::conform_at(spec, value, path);
  if (outcome.kind == spaces::ConformOutcome::Kind::Invalid)
    raise(PyExc_ValueError, outcome.error.to_string());
  return outcome;
}

}  // namespace detail

// Builds the value by walking the spec, not the Python object, and does not test it against the
// space's limits; the `_with_backend` functions add that step. Type, count and missing-key errors
// are raised along the way.
SpaceValue py_any_to_space_value_unchecked(py::handle value, const SpaceSpec& spec,
                                           ValueBackend backend) {
  if (!spec.kind) raise(PyExc_ValueError, "space spec is missing");
  switch (spec.type()) {
    case spaces::SpaceType::Box:
      // A value already laid out as the space needs skips encoding altogether; a Tensor object
      // then even shares its storage with the result.
      if (auto src = exact_box_source(value, spec, std::nullopt))
        return box_value_of(std::move(*src), spec);
      return leaf_from_bytes(encode_array_like_value_with_backend(value, spec, backend), spec);
    case spaces::SpaceType::MultiBinary:
    case spaces::SpaceType::MultiDiscrete:
      return leaf_from_bytes(encode_array_like_value_with_backend(value, spec, backend), spec);
    case spaces::SpaceType::Discrete:
      return discrete_from_py(value);
    case spaces::SpaceType::Text: {
      py::object v = normalize_python_wrapper(value);
      // The message is built from `value`, so it names the type the caller passed rather than what
      // it was unwrapped to.
      if (!PyUnicode_Check(v.ptr())) raise_not_instance_plain(value, "str");
      return SpaceValue::text(to_text(v));
    }
    case spaces::SpaceType::Dict: {
      py::object v = normalize_python_wrapper(value);
      if (!PyDict_Check(v.ptr())) raise_not_instance(value, "dict");
      const auto& d = std::get<spaces::DictSpec>(*spec.kind);
      spaces::ValueDict out;
      // Limits the loop to positions present in both lists, so neither index can run past its end.
      // Keys in the Python dict that the spec does not list are ignored.
      const std::size_t n = std::min(d.keys.size(), d.spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        py::str key(d.keys[i]);
        PyObject* item = PyDict_GetItemWithError(v.ptr(), key.ptr());
        if (item == nullptr) {
          // Null means either an absent key or an exception raised by the lookup, and the two must
          // not be confused.
          if (PyErr_Occurred()) throw_pending();
          raise_key_error("missing dict key '" + d.keys[i] + "'");
        }
        // The dict lent only a borrowed reference. Converting the item can run Python code that
        // removes it from the dict, so a reference is held meanwhile.
        py::object held = py::reinterpret_borrow<py::object>(item);
        out.insert_or_assign(d.keys[i],
                             py_any_to_space_value_unchecked(held, d.spaces[i], backend));
      }
      return SpaceValue::dict(std::move(out));
    }
    case spaces::SpaceType::Tuple: {
      PyObject* o = value.ptr();
      // Not normalised first, unlike a Dict value: a namedtuple is accepted as the tuple it is,
      // whereas `_asdict` would turn it into a dict.
      if (!PyTuple_Check(o) && !PyList_Check(o))
        raise(PyExc_TypeError, "Tuple space values must be a tuple or list");
      const auto& t = std::get<spaces::TupleSpec>(*spec.kind);
      py::object seq = stable_items(py::reinterpret_borrow<py::object>(o));
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      if (static_cast<std::size_t>(n) != t.spaces.size())
        raise(PyExc_ValueError,
              fmt::format("Tuple space expected {} items, got {}", t.spaces.size(), n));
      spaces::ValueTuple out;
      out.reserve(t.spaces.size());
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item =
            py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        out.push_back(
            py_any_to_space_value_unchecked(item, t.spaces[static_cast<std::size_t>(i)], backend));
      }
      return SpaceValue::tuple(std::move(out));
    }
    default:
      break;
  }
  raise(PyExc_ValueError, "space spec is missing");
}

SpaceValue py_any_to_space_value_with_backend(py::handle value, const SpaceSpec& spec,
                                              ValueBackend backend) {
  SpaceValue v = py_any_to_space_value_unchecked(value, spec, backend);
  // The outcome is dropped on purpose: an invalid value has raised by now, and a value that merely
  // fails to conform is still returned. The overload below reports that case.
  final_check(spec, v);
  return v;
}

SpaceValue py_any_to_space_value_with_backend(py::handle value, const SpaceSpec& spec,
                                              ValueBackend backend, bool& conforms) {
  SpaceValue v = py_any_to_space_value_unchecked(value, spec, backend);
  // Tells the caller whether the value conforms, instead of raising when it does not; an invalid
  // value still raises, and `conforms` is then left unset.
  conforms = final_check(spec, v).ok();
  return v;
}

// ---- value to Python

namespace {

// NumPy array over the bytes of a tensor without copying them: the array's
// base is a Tensor object holding the storage, so the array is read-only.
py::object numpy_view_of(py::handle np, Tensor contiguous, const char* name) {
  // The Tensor object becomes the array's base and so keeps the storage alive as long as the
  // array. `frombuffer` gives a flat array whose dtype comes from `name`, so callers reshape it.
  py::object owner = tensor_to_py(std::move(contiguous));
  return np.attr("frombuffer")(owner, py::arg("dtype") = name);
}

// Arrays of at most this many bytes are made over a copy of their bytes: copying them costs
// less than wrapping the tensor in a Python object for NumPy to read through a memoryview.
constexpr std::size_t kCopiedArrayBytes = 4096;

// NumPy's dtype object for `d`, made once per process and kept (interpreter lock held).
py::handle numpy_dtype(py::handle np, DType d) {
  static std::array<PyObject*, 16> cache{};
  // Indexed by the codec dtype, so dtypes encoded alike share a slot. `at` throws if an index
  // falls outside the 16 slots.
  PyObject*& slot = cache.at(static_cast<std::size_t>(codec_dtype(d)));
  if (slot == nullptr) {
    py::object ctor = steal(PyObject_GetAttr(np.ptr(), interned_name("dtype")));
    py::object name = steal(PyUnicode_FromString(numpy_dtype_name(d)));
    // The slot is filled only once every call has succeeded, so a failure leaves it empty for a
    // later try. The cache keeps the reference, which is why callers get a borrowed handle.
    slot = steal(PyObject_CallOneArg(ctor.ptr(), name.ptr())).release().ptr();
  }
  return slot;
}

// A small contiguous tensor that fills the space: a read-only array of the space's shape over
// a bytes object holding a copy of its elements.
py::object small_array(py::handle np, const Tensor& tensor, const SpaceSpec& spec) {
  // A bytes object is immutable, and that is what makes the resulting array read-only.
  py::object bytes = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(tensor.data()),
                                                     static_cast<Py_ssize_t>(tensor.nbytes())));
  py::object frombuffer = steal(PyObject_GetAttr(np.ptr(), interned_name("frombuffer")));
  // The spare first slot is what `PY_VECTORCALL_ARGUMENTS_OFFSET` promises: the callee may
  // overwrite the entry before the arguments for its own use. The call therefore passes `args + 1`
  // and a count of 2.
  PyObject* args[] = {nullptr, bytes.ptr(), numpy_dtype(np, spec.dtype).ptr()};
  py::object flat = steal(
      PyObject_Vectorcall(frombuffer.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (spec.shape.size() == 1) return flat;
  py::tuple shape(spec.shape.size());
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    // `PyTuple_SET_ITEM` takes over the reference, hence the release.
    PyTuple_SET_ITEM(shape.ptr(), static_cast<Py_ssize_t>(i),
                     steal(PyLong_FromLongLong(spec.shape[i])).release().ptr());
  }
  py::object reshape = steal(PyObject_GetAttr(flat.ptr(), interned_name("reshape")));
  return steal(PyObject_CallOneArg(reshape.ptr(), shape.ptr()));
}

// Exactly one of `tensor` and `owned` is set, and `owned` may be emptied. If the elements do not
// fill the space exactly, they come back as a batch when they divide evenly, and as a flat array
// otherwise.
py::object decode_numpy(py::handle np, const Tensor* tensor, Bytes* owned, const SpaceSpec& spec) {
  const char* name = numpy_dtype_name(spec.dtype);
  const std::size_t w = codec_element_size(spec.dtype);
  // The common case: a contiguous tensor that fills the space exactly comes
  // out as a read-only array of the space's shape over the same memory (what
  // frombuffer and reshape would give, without a copy).
  if (tensor != nullptr && !spec.shape.empty() && tensor->is_contiguous() &&
      tensor->nbytes() == space_numel(spec) * w) {
    // Every step's observation comes this way; small ones are cheaper copied.
    if (tensor->nbytes() > 0 && tensor->nbytes() <= kCopiedArrayBytes)
      return small_array(np, *tensor, spec);
    // Describes the same storage again with the space's shape and codec dtype, since the tensor's
    // own shape may differ. If that fails, the general path below takes over.
    auto view = Tensor::from_storage(tensor->storage(), codec_dtype(spec.dtype), spec.shape,
                                     std::nullopt, tensor->byte_offset());
    if (view) {
      // Larger ones (images) are shared rather than copied.
      py::object asarray = steal(PyObject_GetAttr(np.ptr(), interned_name("asarray")));
      py::object owner = tensor_to_py(std::move(*view));
      return steal(PyObject_CallOneArg(asarray.ptr(), owner.ptr()));
    }
  }
  if (spec.shape.empty()) {
    const std::size_t len = tensor ? tensor->nbytes() : owned->size();
    if (len == w) {
      // The array's item(): a Python scalar of the element.
      Bytes tmp;
      if (tensor) {
        auto cb = tensor->to_contiguous_bytes();
        tmp.assign(cb.data(), cb.data() + cb.size());
      } else {
        tmp = *owned;
      }
      return scalar_to_bound(decode_codec_scalars(tmp, spec.dtype).at(0), codec_dtype(spec.dtype));
    }
  }
  py::object arr;
  if (tensor != nullptr) {
    if (tensor->is_contiguous() && tensor->dtype() != DType::Unspecified) {
      arr = numpy_view_of(np, *tensor, name);
    } else {
      auto cb = tensor->to_contiguous_bytes();
      Bytes copy(cb.data(), cb.data() + cb.size());
      // The gathered bytes are wrapped as plain uint8: the element type is given to `frombuffer`
      // by name, so the tensor's own dtype plays no part.
      auto t =
          Tensor::from_vec(std::move(copy), DType::Uint8, {static_cast<std::int64_t>(cb.size())});
      arr = numpy_view_of(np, std::move(*t), name);
    }
  } else {
    // The length has to be read before the move, which leaves `owned` unusable.
    const std::size_t len = owned->size();
    auto t = Tensor::from_vec(std::move(*owned), DType::Uint8, {static_cast<std::int64_t>(len)});
    arr = numpy_view_of(np, std::move(*t), name);
  }
  const std::uint64_t n = arr.attr("size").cast<std::uint64_t>();
  py::list shape;
  for (auto d : spec.shape) shape.append(py::int_(d));
  if (spec.shape.empty()) {
    if (n == 1) return arr.attr("item")();
    py::list flat;
    flat.append(py::int_(n));
    return arr.attr("reshape")(flat);
  }
  const std::uint64_t p = space_numel(spec);
  if (n == p) return arr.attr("reshape")(shape);
  // Not a whole number of space values, so no batch shape exists and the flat array is returned.
  // Testing `p == 0` first avoids a remainder by zero.
  if (p == 0 || n % p != 0) return arr;
  py::list batched;
  // With a space of shape (3,), 12 elements give n / p = 4 and the shape (4, 3).
  batched.append(py::int_(n / p));
  for (auto d : spec.shape) batched.append(py::int_(d));
  return arr.attr("reshape")(batched);
}

// Follows the same shape rules as `decode_numpy`, but returns a Tensor object, or a Python scalar
// for a scalar space holding one element.
py::object decode_native(const Tensor* tensor, Bytes* owned, const SpaceSpec& spec) {
  const DType d = codec_dtype(spec.dtype);
  const char* name = numpy_dtype_name(spec.dtype);
  const std::size_t w = spaces::element_size(d);
  auto dims = space_dims(spec);
  const std::uint64_t p = space_numel(spec);
  const std::size_t len = tensor ? tensor->nbytes() : owned->size();
  const std::uint64_t n = len / w;
  // May run only once, because it moves `owned` out. The length and element count are therefore
  // taken beforehand.
  auto materialize = [&]() -> Bytes {
    if (owned) return std::move(*owned);
    auto cb = tensor->to_contiguous_bytes();
    return Bytes(cb.data(), cb.data() + cb.size());
  };
  std::vector<std::uint64_t> shape;
  if (n == p) {
    if (spec.shape.empty()) {
      Bytes b = materialize();
      auto scalars = decode_codec_scalars(b, spec.dtype);
      if (scalars.empty()) raise(PyExc_ValueError, "expected one decoded scalar");
      return scalar_to_bound(scalars[0], d);
    }
    shape = dims;
  } else if (p == 0 || n % p != 0) {
    // Either the space is empty or the count is not a multiple of it: the elements are returned as
    // one flat dimension.
    shape = {n};
  } else {
    // A batch: 12 elements over a space of shape (2, 3) give 12 / 6 = 2 and the shape (2, 2, 3).
    shape.push_back(n / p);
    shape.insert(shape.end(), dims.begin(), dims.end());
  }
  // A contiguous tensor of the space's dtype and exactly these bytes is
  // shared rather than copied.
  if (tensor && tensor->is_contiguous() && tensor->dtype() == d && len == n * w) {
    spaces::Shape s(shape.begin(), shape.end());
    auto t = Tensor::from_storage(tensor->storage(), d, std::move(s), std::nullopt,
                                  tensor->byte_offset());
    // If the shared view cannot be built, the copy below is made instead of raising.
    if (t) return tensor_to_py(std::move(*t));
  }
  return make_tensor(materialize(), shape, name);
}

}  // namespace

namespace detail {

py::object decode_array_like(const Tensor* tensor, Bytes* owned, const SpaceSpec& spec,
                             ValueBackend backend) {
  // prefers_numpy(), with the module it found.
  if (!backend.native_values) {
    if (py::object np = try_import_module("numpy")) return decode_numpy(np, tensor, owned, spec);
  }
  return decode_native(tensor, owned, spec);
}

py::object leaf_to_py_backend(const SpaceValue& value, const SpaceSpec& spec,
                              ValueBackend backend) {
  if (const Tensor* t = value.as_tensor()) return decode_array_like(t, nullptr, spec, backend);
  if (const auto* mb = value.as_multi_binary()) {
    // The value is const while the decoders consume the bytes they are handed, so they get a copy.
    Bytes copy = mb->bits;
    return decode_array_like(nullptr, &copy, spec, backend);
  }
  // Neither a tensor nor multi-binary, so it must be multi-discrete: the pointer is used untested
  // because `space_value_to_py` has already matched the kinds.
  Bytes bytes = encode_i64_sequence_bytes(value.as_multi_discrete()->values, spec.dtype);
  return decode_array_like(nullptr, &bytes, spec, backend);
}

// Gives Tensor objects whether or not NumPy is installed. A tensor value is handed over as it is,
// with its own shape, while the other two kinds take their shape and dtype from the space.
py::object leaf_to_py_neutral(const SpaceValue& value, const SpaceSpec& spec) {
  if (const Tensor* t = value.as_tensor()) return tensor_to_py(*t);
  if (const auto* mb = value.as_multi_binary())
    return tensor_from_array_bytes(Bytes(mb->bits), spec);
  return tensor_from_array_bytes(
      encode_i64_sequence_bytes(value.as_multi_discrete()->values, spec.dtype), spec);
}

// Compares the top level only; the members of a Dict or Tuple are compared when the conversion
// reaches them. The unchecked pointer accesses in the conversion rely on this test.
bool kind_matches(const SpaceSpec& spec, const SpaceValue& value) {
  using K = SpaceValue::Kind;
  switch (spec.type()) {
    case spaces::SpaceType::Box:
      return value.kind() == K::Tensor;
    case spaces::SpaceType::Discrete:
      return value.kind() == K::Discrete;
    case spaces::SpaceType::MultiBinary:
      return value.kind() == K::MultiBinary;
    case spaces::SpaceType::MultiDiscrete:
      return value.kind() == K::MultiDiscrete;
    case spaces::SpaceType::Text:
      return value.kind() == K::Text;
    case spaces::SpaceType::Dict:
      return value.kind() == K::Dict;
    case spaces::SpaceType::Tuple:
      return value.kind() == K::Tuple;
    default:
      return false;
  }
}

// Walks value and spec together and leaves the array kinds to `leaf`, so the backend and neutral
// forms share a single traversal and differ only in how leaves are made.
py::object space_value_to_py(const SpaceValue& value, const SpaceSpec& spec,
                             const LeafConverter& leaf) {
  if (!spec.kind || !kind_matches(spec, value)) raise(PyExc_TypeError, "space/value kind mismatch");
  switch (value.kind()) {
    case SpaceValue::Kind::Discrete:
      return py::int_(*value.as_discrete());
    case SpaceValue::Kind::Text:
      return py::str(*value.as_text());
    case SpaceValue::Kind::Dict: {
      const auto& d = std::get<spaces::DictSpec>(*spec.kind);
      const auto& map = *value.as_dict();
      py::dict out;
      const std::size_t n = std::min(d.keys.size(), d.spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto it = map.find(d.keys[i]);
        // Every key of the spec must be present in the value; entries of the value that the spec
        // does not name are left out of the result.
        if (it == map.end()) raise_key_error("missing Tovrel dict key '" + d.keys[i] + "'");
        out[py::str(d.keys[i])] = space_value_to_py(it->second, d.spaces[i], leaf);
      }
      return out;
    }
    case SpaceValue::Kind::Tuple: {
      const auto& t = std::get<spaces::TupleSpec>(*spec.kind);
      const auto& items = *value.as_tuple();
      // Checked before the loop, which uses one index for both the items and their specs.
      if (items.size() != t.spaces.size())
        raise(PyExc_ValueError, fmt::format("tuple arity mismatch: expected {}, got {}",
                                            t.spaces.size(), items.size()));
      py::tuple out(items.size());
      for (std::size_t i = 0; i < items.size(); ++i)
        out[i] = space_value_to_py(items[i], t.spaces[i], leaf);
      return out;
    }
    default:
      // Only Box, MultiBinary and MultiDiscrete values get here; the other kinds are handled above
      // and mismatches have already raised.
      return leaf(value, spec);
  }
}

}  // namespace detail

py::object space_value_to_py_with_backend(const SpaceValue& value, const SpaceSpec& spec,
                                          ValueBackend backend) {
  // `backend` is captured by value, so the same choice applies to every leaf of a nested value.
  return space_value_to_py(value, spec, [backend](const SpaceValue& v, const SpaceSpec& s) {
    return leaf_to_py_backend(v, s, backend);
  });
}

py::object space_value_to_py_neutral(const SpaceValue& value, const SpaceSpec& spec) {
  return space_value_to_py(value, spec, &leaf_to_py_neutral);
}

}  // namespace tovrel::python
