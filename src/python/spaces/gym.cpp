/*
 * Converts Gymnasium (or gym) space objects into SpaceSpec values and back. parse_space returns a
 * spec the object already provides, or else matches the object against the library's classes and
 * passes it to one parser; make_space switches on the spec's type to pick the reverse function.
 * Dict and Tuple call these two entry points again for their children, and while parsing, a
 * per-thread stack of the objects in progress stops cycles. Where an attribute is optional, a
 * failed read clears the Python error before a default or another source is used.
 */
#include "spaces/gym.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "tovrel/base/utf8.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/text_format.hpp"

#include "spaces/dtype_utils.hpp"
#include "spaces/spec_object.hpp"

namespace tovrel::python {

using spaces::Bytes;
using spaces::DType;
using spaces::SpaceError;
using spaces::SpaceSpec;

namespace {

constexpr std::string_view kAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The 100 characters make_text passes for a spec with an empty charset, in the order of Python's
// string.printable.
constexpr std::string_view kPrintable =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c";

// Unwraps a builder's result, turning its error into a Python ValueError.
SpaceSpec built(tl::expected<SpaceSpec, SpaceError> r) {
  if (!r) raise(PyExc_ValueError, r.error().to_string());
  return std::move(*r);
}

py::list shape_list(const spaces::Shape& shape) {
  py::list out;
  for (auto d : shape) out.append(py::int_(d));
  return out;
}

// Guards the recursion of Dict and Tuple: a space that contains itself is
// refused, and very deep nesting hits the interpreter's recursion limit or
// the converters' nesting limit.
class ParseGuard {
 public:
  explicit ParseGuard(py::handle obj)
      : obj_(not_active(obj.ptr())), nesting_(" while converting a Gymnasium space") {
    // Pushed last, after the cycle check and the nesting guard have both succeeded. If either
    // throws, the destructor does not run, so the stack must not hold the entry yet.
    active().push_back(obj_);
  }
  // Popping the last entry is right because guards are scoped locals and end in reverse order of
  // creation. The same child may thus appear twice side by side; only an object nested inside
  // itself is refused.
  ~ParseGuard() { active().pop_back(); }
  ParseGuard(const ParseGuard&) = delete;
  ParseGuard& operator=(const ParseGuard&) = delete;

 private:
  static std::vector<PyObject*>& active() {
    // Kept per thread, so that two threads converting the same space do not see each other's
    // entries. The pointers are borrowed: the object must outlive its guard.
    thread_local std::vector<PyObject*> stack;
    return stack;
  }
  static PyObject* not_active(PyObject* obj) {
    for (PyObject* p : active())
      if (p == obj) raise(PyExc_ValueError, "space contains itself and cannot be converted");
    return obj;
  }
  PyObject* obj_;
  NestingGuard nesting_;
};

// isinstance against the spaces module's class of that name; a missing class
// counts as no match.
bool is_gym_instance(py::handle obj, py::handle spaces_mod, const char* name) {
  PyObject* cls = PyObject_GetAttrString(spaces_mod.ptr(), name);
  if (cls == nullptr) {
    PyErr_Clear();
    return false;
  }
  int rc = PyObject_IsInstance(obj.ptr(), cls);
  Py_DECREF(cls);
  // A negative result means the check itself raised, which is passed on rather than read as no
  // match.
  if (rc < 0) throw_pending();
  return rc == 1;
}

py::object attr(py::handle obj, const char* name) {
  return steal(PyObject_GetAttrString(obj.ptr(), name));
}

// ---------------------------------------------------------------- Discrete
SpaceSpec parse_discrete(py::handle space) {
  const std::int64_t n = to_i64(attr(space, "n"));
  std::int64_t start = 0;
  PyObject* s = PyObject_GetAttrString(space.ptr(), "start");
  if (s != nullptr) {
    long long v = PyLong_AsLongLong(s);
    // -1 is both a valid start and the error value, so the indicator decides. A missing start, or
    // one that does not convert to a 64-bit integer, leaves 0.
    if (v == -1 && PyErr_Occurred())
      PyErr_Clear();
    else
      start = v;
    Py_DECREF(s);
  } else {
    PyErr_Clear();
  }
  return SpaceSpec{{}, DType::Int64, spaces::SpaceKind{spaces::DiscreteSpec{n, start}}};
}

py::object make_discrete(py::handle mod, const SpaceSpec& spec) {
  const auto* d = spec.as<spaces::DiscreteSpec>();
  if (d == nullptr) raise(PyExc_ValueError, "spec.discrete missing");
  py::object cls = attr(mod, "Discrete");
  py::dict kwargs;
  kwargs["n"] = py::int_(d->n);
  // Named only when it is not 0, so a constructor that does not know the parameter can still take
  // the usual case.
  if (d->start != 0) kwargs["start"] = py::int_(d->start);
  py::tuple args(0);
  PyObject* r = PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr());
  if (r != nullptr) return py::reinterpret_steal<py::object>(r);
  PyErr_Clear();
  return cls(py::int_(d->n));
}

// -------------------------------------------------------------- MultiBinary
SpaceSpec parse_multibinary(py::handle space) {
  py::object n = attr(space, "n");
  long long scalar = PyLong_AsLongLong(n.ptr());
  // An integer `n` goes to the scalar builder. Anything else is read as a shape, after the
  // conversion error has been cleared.
  if (!(scalar == -1 && PyErr_Occurred()))
    return built(spaces::MultiBinaryBuilder::scalar(scalar).build());
  PyErr_Clear();
  spaces::Shape shape;
  try {
    shape = to_i64_list(n);
  } catch (py::error_already_set&) {
    // Reached when `n` is not directly readable as a list of integers; tolist() gives a NumPy
    // array a second chance. The caught exception has already taken the error out of the
    // interpreter, so calling Python here is allowed.
    py::object listed = call_method0(n, "tolist");
    shape = to_i64_list(listed);
  }
  return built(spaces::MultiBinaryBuilder{std::move(shape), DType::Uint8}.build());
}

py::object make_multibinary(py::handle mod, const SpaceSpec& spec) {
  if (spec.as<spaces::MultiBinarySpec>() == nullptr)
    raise(PyExc_ValueError, "spec.multi_binary missing");
  py::object cls = attr(mod, "MultiBinary");
  // Rank 1 is passed as a plain integer: shape {8} gives MultiBinary(8), while {2, 3} gives
  // MultiBinary([2, 3]).
  if (spec.shape.size() == 1) return cls(py::int_(spec.shape[0]));
  return cls(shape_list(spec.shape));
}

// ------------------------------------------------------------ MultiDiscrete
std::vector<std::vector<std::int64_t>> to_i64_matrix(py::handle obj) {
  // A str is itself a sequence and would otherwise be split into one-character rows.
  if (PyUnicode_Check(obj.ptr()))
    raise(PyExc_TypeError, "expected a sequence of sequences of integers, not str");
  py::object seq = stable_items(
      steal(PySequence_Fast(obj.ptr(), "expected a sequence of sequences of integers")));
  // The length is read once and items are fetched without bounds checks, so the sequence must keep
  // its size while to_i64_list runs, which may call Python code of an element.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::vector<std::int64_t>> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    rows.push_back(to_i64_list(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  return rows;
}

// Collects the integers of a nested start value (after "tolist").
void flatten_ints(py::handle obj, std::vector<std::int64_t>& out, int depth) {
  // The outermost value has depth 0, so integers may sit inside at most 32 nested lists. The limit
  // also ends the recursion for a list that contains itself.
  if (depth > 32) raise(PyExc_ValueError, "MultiDiscrete start is nested too deeply");
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    py::object seq = stable_items(py::reinterpret_borrow<py::object>(obj));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
      flatten_ints(PySequence_Fast_GET_ITEM(seq.ptr(), i), out, depth + 1);
    return;
  }
  out.push_back(to_i64(obj));
}

// A MultiDiscrete whose values start elsewhere than 0 has no specification
// of its own; converting it as if it started at 0 would shift every value.
void refuse_nonzero_start(py::handle space) {
  py::object start = getattr_opt(space, "start");
  // A space without a start, or with None, counts as starting at 0.
  if (!start || start.is_none()) return;
  py::object listed = hasattr_checked(start, "tolist") ? call_method0(start, "tolist") : start;
  std::vector<std::int64_t> values;
  // Flattening makes the check independent of the shape: [[0, 0], [0, 3]] becomes 0, 0, 0, 3 and
  // is refused.
  flatten_ints(listed, values, 0);
  if (std::any_of(values.begin(), values.end(), [](std::int64_t v) { return v != 0; }))
    raise(PyExc_ValueError,
          "MultiDiscrete with a non-zero start is not supported: start must be all zeros, got " +
              spaces::fmt_list(values));
}

SpaceSpec parse_multidiscrete(py::handle space) {
  py::object nvec = attr(space, "nvec");
  py::object value = hasattr_checked(nvec, "tolist") ? call_method0(nvec, "tolist") : nvec;
  refuse_nonzero_start(space);
  std::vector<std::int64_t> flat;
  bool is_flat = true;
  // The flat form is tried first: [3, 4] converts, whereas [[3, 4], [5, 6]] fails on its first
  // item and goes to the matrix form. A value that fits neither raises the matrix reader's error.
  try {
    flat = to_i64_list(value);
  } catch (py::error_already_set&) {
    is_flat = false;
  }
  if (is_flat) return built(spaces::MultiDiscreteBuilder::flat(std::move(flat)).build());
  return built(spaces::MultiDiscreteBuilder::matrix(to_i64_matrix(value)).build());
}

py::object make_multidiscrete(py::handle mod, const SpaceSpec& spec) {
  const auto* md = spec.as<spaces::MultiDiscreteSpec>();
  if (md == nullptr) raise(PyExc_ValueError, "spec.multi_discrete missing");
  py::object np = import_module("numpy");
  py::object dt = dtype_to_py(spec.dtype);
  py::list values;
  for (auto v : md->nvec) values.append(py::int_(v));
  py::object arr = np.attr("array")(values, dt);
  // nvec is stored flat, so higher ranks are restored here: 3, 4, 5, 6 with shape {2, 2} becomes
  // [[3, 4], [5, 6]].
  if (spec.shape.size() >= 2) arr = arr.attr("reshape")(shape_list(spec.shape));
  return attr(mod, "MultiDiscrete")(arr, py::arg("dtype") = dt);
}

// --------------------------------------------------------------------- Text
// Item texts of an iterable joined; nothing when `obj` is not iterable.
std::optional<std::string> iterable_text_charset(py::handle obj, bool sort) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  // An object that cannot be iterated is not an error here: the caller sees nullopt and moves on
  // to its next source.
  if (it == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<std::string> items;
  while (PyObject* item = PyIter_Next(iter.ptr())) {
    py::object owned = py::reinterpret_steal<py::object>(item);
    items.push_back(to_text(owned));
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) throw_pending();
  // Sets have no dependable iteration order, so sorting makes equal sets give the same charset:
  // {"b", "a"} becomes "ab". Ordered sources are passed with `sort` false and keep their order.
  if (sort && items.size() >= 2)
    std::stable_sort(items.begin(), items.end());  // byte order of UTF-8
  std::string out;
  for (auto& s : items) out += s;
  return out;
}

bool is_alphanumeric_set(const std::string& charset) {
  // With exactly 62 code points and each of the 62 characters found, there is no room for a
  // duplicate or a foreign one, so order does not matter. Searching bytes is exact because ASCII
  // bytes do not occur inside multi-byte UTF-8 sequences.
  if (base::utf8_length(charset) != kAlphanumeric.size()) return false;
  for (char c : kAlphanumeric)
    if (charset.find(c) == std::string::npos) return false;
  return true;
}

SpaceSpec parse_text(py::handle space) {
  const std::int64_t max_length = to_i64(attr(space, "max_length"));
  std::int64_t min_length = 1;
  if (PyObject* m = PyObject_GetAttrString(space.ptr(), "min_length")) {
    long long v = PyLong_AsLongLong(m);
    Py_DECREF(m);
    // As with Discrete's start, an unreadable min_length keeps the default, here 1. max_length
    // above has no default and its errors are passed on.
    if (v == -1 && PyErr_Occurred())
      PyErr_Clear();
    else
      min_length = v;
  } else {
    PyErr_Clear();
  }
  // Sources are tried in the order `characters`, `character_list`, `character_set`, `charset`, and
  // the first that yields a value wins. The test is on the optional and not on its content, so an
  // empty string also ends the search.
  std::optional<std::string> charset;
  if (py::object chars = getattr_opt(space, "characters"); chars && PyUnicode_Check(chars.ptr()))
    charset = to_text(chars);
  if (!charset) {
    if (py::object list = getattr_opt(space, "character_list"))
      charset = iterable_text_charset(list, false);
  }
  if (!charset) {
    if (py::object set = getattr_opt(space, "character_set"))
      charset = iterable_text_charset(set, true);
  }
  if (!charset) {
    py::object cs = getattr_opt(space, "charset");
    if (!cs || cs.is_none())
      charset = std::string();
    else if (PyUnicode_Check(cs.ptr()))
      charset = to_text(cs);
    else
      charset = iterable_text_charset(cs, true);
  }
  std::string text = charset.value_or(std::string());
  // The 62 alphanumeric characters, in whatever order, are stored as an empty charset, the same as
  // for a space that names none.
  if (!text.empty() && is_alphanumeric_set(text)) text.clear();
  spaces::TextBuilder b;
  b.min_length = min_length;
  b.max_length = max_length;
  b.charset = std::move(text);
  return built(std::move(b).build());
}

py::object make_text(py::handle mod, const SpaceSpec& spec) {
  const auto* t = spec.as<spaces::TextSpec>();
  if (t == nullptr) raise(PyExc_ValueError, "spec.text missing");
  const std::string charset = t->charset.empty() ? std::string(kPrintable) : t->charset;
  py::dict kwargs;
  kwargs["min_length"] = py::int_(t->min_length);
  kwargs["max_length"] = py::int_(t->max_length);
  kwargs["charset"] = py::str(charset);
  py::tuple args(0);
  return steal(PyObject_Call(attr(mod, "Text").ptr(), args.ptr(), kwargs.ptr()));
}

// --------------------------------------------------------------------- Dict
SpaceSpec parse_dict(py::handle space) {
  py::object inner = attr(space, "spaces");
  if (!PyDict_Check(inner.ptr()))
    raise(PyExc_TypeError, not_instance_text(inner, type_qualname(inner), "dict"));
  // Parsing a child runs Python code that could change the dict, so the loop walks this list
  // instead. It also owns the pairs whose keys and values are borrowed below.
  py::object items = steal(PyDict_Items(inner.ptr()));  // a snapshot
  std::vector<std::pair<std::string, SpaceSpec>> entries;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    std::string key_text;
    // Keys that are not strings are stored as their str() text, so 1 becomes "1". If str() fails,
    // the error is dropped and the key text stays empty.
    if (PyUnicode_Check(key)) {
      key_text = lossy_text(key);
    } else if (PyObject* s = PyObject_Str(key)) {
      key_text = lossy_text(s);
      Py_DECREF(s);
    } else {
      PyErr_Clear();
    }
    entries.emplace_back(std::move(key_text), parse_space(PyTuple_GET_ITEM(pair, 1)));
  }
  // A Dict or Tuple child was checked as it was built: only this level and its other
  // children (Box and Discrete are made without a check) are checked here.
  spaces::DictSpaceBuilder b;
  b.extend(std::move(entries));
  return built(std::move(b).build_bottom_up());
}

py::object make_dict(py::handle mod, const SpaceSpec& spec) {
  const auto* d = spec.as<spaces::DictSpec>();
  if (d == nullptr) raise(PyExc_ValueError, "missing dict detail");
  // The two vectors are parallel and indexed together below, so their lengths must agree first.
  if (d->keys.size() != d->spaces.size())
    raise(PyExc_ValueError, "DictSpec.keys/spaces length mismatch");
  py::dict out;
  for (std::size_t i = 0; i < d->keys.size(); ++i)
    out[py::str(d->keys[i])] = make_space(d->spaces[i]);
  return attr(mod, "Dict")(out);
}

// -------------------------------------------------------------------- Tuple
SpaceSpec parse_tuple(py::handle space) {
  py::object inner = attr(space, "spaces");
  if (!PyTuple_Check(inner.ptr()))
    raise(PyExc_TypeError, not_instance_text(inner, type_qualname(inner), "tuple"));
  spaces::TupleSpaceBuilder b;
  // Position is a child's only identity in a Tuple, so the order is kept. Each call puts its own
  // guard on the stack while that child is converted.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(inner.ptr()); ++i)
    b.with(parse_space(PyTuple_GET_ITEM(inner.ptr(), i)));
  return built(std::move(b).build_bottom_up());
}

py::object gym_tuple(py::handle mod, const SpaceSpec& spec) {
  const auto* t = spec.as<spaces::TupleSpec>();
  if (t == nullptr) raise(PyExc_ValueError, "missing tuple detail");
  py::tuple children(t->spaces.size());
  for (std::size_t i = 0; i < t->spaces.size(); ++i) children[i] = make_space(t->spaces[i]);
  return attr(mod, "Tuple")(children);
}

// ---------------------------------------------------------------------- Box
std::vector<std::uint64_t> extract_shape(py::handle obj) {
  std::vector<std::uint64_t> out;
  // A tuple is read by index and other iterables through the iterator protocol. An empty shape
  // gives an empty vector, which describes a scalar Box.
  if (PyTuple_Check(obj.ptr())) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj.ptr()); ++i)
      out.push_back(to_u64(PyTuple_GET_ITEM(obj.ptr(), i)));
    return out;
  }
  py::object it = steal(PyObject_GetIter(obj.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object owned = py::reinterpret_steal<py::object>(item);
    out.push_back(to_u64(owned));
  }
  if (PyErr_Occurred()) throw_pending();
  return out;
}

bool is_ndarray(py::handle obj) {
  // Looks numpy up among the loaded modules without importing it; if it has not been loaded, `obj`
  // cannot be one of its arrays.
  PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
  if (np == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* cls = PyObject_GetAttrString(np, "ndarray");
  Py_DECREF(np);
  if (cls == nullptr) {
    PyErr_Clear();
    return false;
  }
  int rc = PyObject_IsInstance(obj.ptr(), cls);
  Py_DECREF(cls);
  // Unlike is_gym_instance, a failing check counts as no match and its error is dropped.
  if (rc < 0) PyErr_Clear();
  return rc == 1;
}

void flatten_f64_into(py::handle obj, std::vector<double>& out) {
  // An array with dimensions contributes its elements; its own float
  // conversion (for one element) would give the same value.
  if (!(is_ndarray(obj) && py::len(obj.attr("shape")) > 0)) {
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is a legal bound, so the indicator is consulted as well. Zero-dimensional arrays are
    // converted here too, as they cannot be iterated.
    if (!(v == -1.0 && PyErr_Occurred())) {
      out.push_back(v);
      return;
    }
    PyErr_Clear();
  }
  // Must come before iteration: a one-character string yields itself, which would recurse without
  // end, and bytes would yield their integer codes as bounds.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
    raise(PyExc_TypeError, "Box bounds must be numbers, not '" + type_name(obj) + "'");
  py::object it = steal(PyObject_GetIter(obj.ptr()));
  {
    // Bounds the recursion for deeply nested sequences. Items are appended depth first, which
    // gives row-major order.
    NestingGuard nesting(" while reading Box bounds");
    while (PyObject* item = PyIter_Next(it.ptr())) {
      py::object owned = py::reinterpret_steal<py::object>(item);
      flatten_f64_into(owned, out);
    }
  }
  if (PyErr_Occurred()) throw_pending();
}

py::object broadcast_to(py::handle np, py::handle value, const std::vector<std::uint64_t>& shape) {
  // Expands a scalar or smaller bound to the full shape: 0.0 with shape {2, 2} gives four
  // elements. The result may be a view that repeats the same memory, so callers must not assume a
  // dense buffer.
  py::object arr = np.attr("asarray")(value);
  py::list dims;
  for (auto d : shape) dims.append(py::int_(d));
  return np.attr("broadcast_to")(arr, dims);
}

Bytes typed_bytes_from_np(py::handle np, DType dtype, py::handle arr) {
  py::object dt = dtype_to_py(dtype);
  py::object cast = arr.attr("astype")(dt);
  // tobytes() then yields dense row-major data, element size times element count, even when `arr`
  // was a broadcast view.
  py::object contig = np.attr("ascontiguousarray")(cast);
  py::object bytes = contig.attr("tobytes")();
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &p, &n) != 0) throw_pending();
  // The pointer belongs to the Python bytes object, so the data is copied out while `bytes` is
  // still alive.
  return Bytes(reinterpret_cast<std::uint8_t*>(p), reinterpret_cast<std::uint8_t*>(p) + n);
}

// Bounds in a NumPy array of reals (floats, integers, bools) become doubles in
// one NumPy conversion: the same values, in the same row-major order, as
// `flatten_f64_into` gives element by element, without a Python object per
// element (a float camera's bounds hold hundreds of thousands). False, with
// nothing appended, for any other array; the caller then walks it.
bool flatten_real_array_into(py::handle np, py::handle arr, std::vector<double>& out) {
  const std::string kind = py::str(arr.attr("dtype").attr("kind"));
  if (kind.size() != 1 || std::string_view("fiub").find(kind[0]) == std::string_view::npos)
    return false;
  const Bytes bytes = typed_bytes_from_np(np, DType::Float64, arr);
  const std::size_t at = out.size();
  const std::size_t n = bytes.size() / sizeof(double);
  if (n == 0) return true;  // an empty Box: no bounds, and no buffer to copy from
  // Appends behind what `out` already holds. memcpy is used because the byte buffer need not be
  // aligned for double.
  out.resize(at + n);
  std::memcpy(out.data() + at, bytes.data(), n * sizeof(double));
  return true;
}

py::object typed_bytes_to_np(py::handle np, const Bytes& bytes, py::handle dt,
                             const spaces::Shape& shape) {
  py::bytes b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  py::object arr = np.attr("frombuffer")(b, py::arg("dtype") = dt);
  // frombuffer gives a read-only view of the bytes object; the copy is writable and owns its data.
  return arr.attr("copy")().attr("reshape")(shape_list(shape));
}

bool uniform_chunks(const Bytes& b, std::size_t w) {
  // Empty input is reported as not uniform, so callers may take the first `w` bytes whenever this
  // returns true. With w = 2, the bytes 1 0 1 0 are uniform and 1 0 2 0 are not.
  if (b.empty() || b.size() % w != 0) return false;
  for (std::size_t i = w; i < b.size(); i += w)
    if (std::memcmp(b.data(), b.data() + i, w) != 0) return false;
  return true;
}

// Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal an identical NaN, so storing a
// single value in place of many loses nothing.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

spaces::BoxBounds build_box_bounds(const std::vector<std::uint64_t>& shape, DType dtype,
                                   py::handle low, py::handle high) {
  py::object np = import_module("numpy");
  py::object lo = broadcast_to(np, low, shape);
  py::object hi = broadcast_to(np, high, shape);
  if (dtype == DType::Unspecified || spaces::is_float(dtype)) {
    std::vector<double> l, h;
    if (!flatten_real_array_into(np, lo, l)) flatten_f64_into(lo, l);
    if (!flatten_real_array_into(np, hi, h)) flatten_f64_into(hi, h);
    const double inf = std::numeric_limits<double>::infinity();
    // all_of is true for an empty range, so a float Box with no elements is stored as unbounded.
    const bool unbounded = std::all_of(l.begin(), l.end(), [&](double v) { return v == -inf; }) &&
                           std::all_of(h.begin(), h.end(), [&](double v) { return v == inf; });
    if (unbounded) return spaces::UnboundedBounds{};
    const bool lu =
        !l.empty() && std::all_of(l.begin(), l.end(), [&](double v) { return same_bits(v, l[0]); });
    const bool hu =
        !h.empty() && std::all_of(h.begin(), h.end(), [&](double v) { return same_bits(v, h[0]); });
    // Both sides must be uniform. A low of 0, 0 with a high of 1, 2 is kept element by element,
    // including the repeated zeros.
    if (lu && hu) return spaces::UniformBounds{l[0], h[0]};
    return spaces::ElementwiseBounds{std::move(l), std::move(h)};
  }
  // Other dtypes keep their raw bytes, because a double cannot hold each 64-bit integer: 2^53 + 1
  // would be rounded.
  Bytes l = typed_bytes_from_np(np, dtype, lo);
  Bytes h = typed_bytes_from_np(np, dtype, hi);
  const std::size_t w = spaces::element_size(dtype);
  if (uniform_chunks(l, w) && uniform_chunks(h, w))
    return spaces::TypedUniformBounds{Bytes(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(w)),
                                      Bytes(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(w))};
  return spaces::TypedElementwiseBounds{std::move(l), std::move(h)};
}

SpaceSpec parse_box(py::handle space) {
  const auto dims = extract_shape(attr(space, "shape"));
  // An unknown dtype name gives Unspecified here, and build_box_bounds then reads the bounds as
  // doubles, as for a float type.
  const DType dtype = extract_dtype(attr(space, "dtype"));
  py::object low = attr(space, "low");
  py::object high = attr(space, "high");
  spaces::BoxBounds bounds = build_box_bounds(dims, dtype, low, high);
  spaces::Shape shape;
  for (auto d : dims) shape.push_back(static_cast<std::int64_t>(d));
  return SpaceSpec{std::move(shape), dtype, spaces::SpaceKind{spaces::BoxSpec{std::move(bounds)}}};
}

py::object make_box(py::handle mod, const SpaceSpec& spec) {
  const auto* box = spec.as<spaces::BoxSpec>();
  if (box == nullptr) raise(PyExc_ValueError, "missing box detail");
  py::object np = import_module("numpy");
  py::object dt = dtype_to_py(spec.dtype);
  py::list shape = shape_list(spec.shape);
  if (!box->bounds) raise(PyExc_ValueError, "missing bounds");
  py::object low, high;
  // Each branch must set both `low` and `high`, which are null until then. The last branch takes
  // the one remaining form, typed bytes for each element.
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, spaces::UnboundedBounds>) {
          py::object inf = np.attr("inf");
          low = np.attr("full")(shape, inf.attr("__neg__")(), dt);
          high = np.attr("full")(shape, inf, dt);
        } else if constexpr (std::is_same_v<B, spaces::UniformBounds>) {
          low = np.attr("full")(shape, py::float_(b.low), dt);
          high = np.attr("full")(shape, py::float_(b.high), dt);
        } else if constexpr (std::is_same_v<B, spaces::ElementwiseBounds>) {
          py::list l, h;
          for (double v : b.low) l.append(py::float_(v));
          for (double v : b.high) h.append(py::float_(v));
          // The stored values are flat and row-major, so the array is built flat and then
          // reshaped.
          low = np.attr("array")(l, dt).attr("reshape")(shape);
          high = np.attr("array")(h, dt).attr("reshape")(shape);
        } else if constexpr (std::is_same_v<B, spaces::TypedUniformBounds>) {
          // The single element is decoded as an array of length 1 and passed on as a NumPy scalar,
          // so an integer does not go through a Python float.
          py::object l = typed_bytes_to_np(np, b.low, dt, {1});
          py::object h = typed_bytes_to_np(np, b.high, dt, {1});
          low = np.attr("full")(shape, l[py::int_(0)], dt);
          high = np.attr("full")(shape, h[py::int_(0)], dt);
        } else {
          low = typed_bytes_to_np(np, b.low, dt, spec.shape);
          high = typed_bytes_to_np(np, b.high, dt, spec.shape);
        }
      },
      *box->bounds);
  py::dict kwargs;
  kwargs["shape"] = shape;
  kwargs["dtype"] = dt;
  py::tuple args = py::make_tuple(low, high);
  return steal(PyObject_Call(attr(mod, "Box").ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace

py::object import_gym() {
  py::object g = try_import_module("gymnasium");
  if (g) return g;
  // The error indicator must be clear before the second import; if that fails too, its own error
  // is the one reported.
  PyErr_Clear();
  return import_module("gym");
}

SpaceSpec parse_space(py::handle space) {
  // Comes before the guard and the import, so an object that already provides a spec is converted
  // without either library being loaded.
  if (auto spec = extract_space_spec(space)) return std::move(*spec);
  ParseGuard guard(space);
  py::object mod = attr(import_gym(), "spaces");
  // isinstance also matches subclasses, so a user's class derived from Discrete is read as a
  // Discrete. The guard stays active until the chosen parser returns, which is what lets it catch
  // a cycle among the children.
  if (is_gym_instance(space, mod, "Box")) return parse_box(space);
  if (is_gym_instance(space, mod, "Discrete")) return parse_discrete(space);
  if (is_gym_instance(space, mod, "MultiBinary")) return parse_multibinary(space);
  if (is_gym_instance(space, mod, "MultiDiscrete")) return parse_multidiscrete(space);
  if (is_gym_instance(space, mod, "Text")) return parse_text(space);
  if (is_gym_instance(space, mod, "Dict")) return parse_dict(space);
  if (is_gym_instance(space, mod, "Tuple")) return parse_tuple(space);
  raise(PyExc_TypeError, "Unsupported space type: " + type_name(space));
}

py::object make_space(const SpaceSpec& spec) {
  py::object mod = attr(import_gym(), "spaces");
  // The kind is optional and is tested before type() is asked for.
  if (!spec.kind) raise(PyExc_ValueError, "spec missing");
  switch (spec.type()) {
    case spaces::SpaceType::Box:
      return make_box(mod, spec);
    case spaces::SpaceType::Discrete:
      return make_discrete(mod, spec);
    case spaces::SpaceType::MultiBinary:
      return make_multibinary(mod, spec);
    case spaces::SpaceType::MultiDiscrete:
      return make_multidiscrete(mod, spec);
    case spaces::SpaceType::Text:
      return make_text(mod, spec);
    case spaces::SpaceType::Dict:
      return make_dict(mod, spec);
    case spaces::SpaceType::Tuple:
      return gym_tuple(mod, spec);
    // A type without a Gymnasium counterpart here falls out of the switch and raises the same
    // error as a missing kind.
    default:
      break;
  }
  raise(PyExc_ValueError, "spec missing");
}

}  // namespace tovrel::python
