/*
 * Binds specifications, seeded spaces and environment contracts to Python, and the module
 * functions that build specifications. A builder function converts its arguments through helpers
 * that name the argument in an error, fills a native builder and passes the result to
 * space_spec_result_to_py, so a refused specification surfaces as ValueError. In the other
 * direction space_spec_to_pydict and space_spec_details turn a specification into dictionaries,
 * calling each other through child_form once per nesting level. A Space pairs a specification with
 * a random generator, and seeding and sampling take its lock. register_spaces has to run first: it
 * creates the classes once and keeps them in globals for later registrations.
 */
#include "spaces/spec_view.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <stdexcept>

#include <pybind11/options.h>

#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/display.hpp"
#include "tovrel/spaces/sample.hpp"
#include "tovrel/spaces/text_format.hpp"
#include "tovrel/spaces/validate.hpp"

#include "binding.hpp"
#include "errors.hpp"
#include "spaces/dtype_utils.hpp"
#include "spaces/gym.hpp"
#include "spaces/tensor.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python {

using spaces::DType;
using spaces::SpaceSpec;

namespace {

// The three class pointers stay null until the end of create_classes, which gives each one an
// owned reference. g_spec_type doubles as the mark that the classes exist, so it must not be set
// before they are complete.
PyObject* g_spec_type = nullptr;
PyObject* g_space_type = nullptr;
PyObject* g_contract_type = nullptr;

// A fresh seed, drawn from the operating system on every call. A generator
// kept for the process would be copied into every child that the process
// forks (a vector of environments, a pool of workers), and each child would
// then draw the same "fresh" seeds as its siblings.
std::uint64_t fresh_seed() { return spaces::ChaChaRng::from_entropy().next_u64(); }

// Takes a native lock without ever waiting for it while holding the
// interpreter lock (native locks first, then the interpreter lock).
class GilAwareLock {
 public:
  // The uncontended case takes the lock at once and keeps the interpreter lock. Otherwise the wait
  // happens with the interpreter lock released, because the owner may need it to finish: sample
  // still builds Python objects while it holds this lock, and waiting here with both would stop
  // the two threads for good.
  explicit GilAwareLock(std::mutex& m) : lk_(m, std::try_to_lock) {
    if (!lk_.owns_lock()) {
      // The interpreter lock comes back when this block ends, at which point the native lock is
      // already held; that keeps the order stated above.
      py::gil_scoped_release release;
      lk_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

py::list int_list(const std::vector<std::int64_t>& v) {
  py::list out;
  for (auto x : v) out.append(py::int_(x));
  return out;
}

// The scalar's kind picks the Python type, and the dtype matters for integers alone. A uint64 has
// to be read unsigned, since a bound such as 18446744073709551615 has no int64 value.
py::object scalar_to_py(const spaces::Scalar& s, DType dtype) {
  switch (s.kind()) {
    case spaces::Scalar::Kind::Bool:
      return py::bool_(s.as_bool());
    case spaces::Scalar::Kind::Int:
      if (dtype == DType::Uint64) return py::int_(s.as_uint());
      return py::int_(s.as_int());
    case spaces::Scalar::Kind::Float:
      return py::float_(s.as_float());
  }
  return py::none();
}

// Typed bounds are stored as raw bytes, so the dtype passed in must be that of the specification
// they belong to. The result is a flat list, for typed uniform bounds too, whereas plain uniform
// bounds come out as two bare floats.
py::list typed_bounds_to_py(const spaces::Bytes& bytes, DType dtype) {
  auto scalars = spaces::decode_scalars(bytes, dtype);
  if (!scalars) raise(PyExc_ValueError, scalars.error().to_string());
  py::list out;
  for (const auto& s : *scalars) out.append(scalar_to_py(s, dtype));
  return out;
}

py::list float_list(const std::vector<double>& v) {
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

void box_details(py::dict& out, const SpaceSpec& spec, const spaces::BoxSpec& box) {
  // A box without bounds gets a bounds_kind of None and no "low" or "high" key. The unbounded case
  // below leaves those two keys out as well, so a reader has to look at bounds_kind first.
  if (!box.bounds) {
    out["bounds_kind"] = py::none();
    return;
  }
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, spaces::UnboundedBounds>) {
          out["bounds_kind"] = "unbounded";
        } else if constexpr (std::is_same_v<B, spaces::UniformBounds>) {
          out["bounds_kind"] = "uniform";
          out["low"] = py::float_(b.low);
          out["high"] = py::float_(b.high);
        } else if constexpr (std::is_same_v<B, spaces::ElementwiseBounds>) {
          out["bounds_kind"] = "elementwise";
          out["low"] = float_list(b.low);
          out["high"] = float_list(b.high);
        } else if constexpr (std::is_same_v<B, spaces::TypedUniformBounds>) {
          out["bounds_kind"] = "typed_uniform";
          out["low"] = typed_bounds_to_py(b.low, spec.dtype);
          out["high"] = typed_bounds_to_py(b.high, spec.dtype);
        } else {
          // This branch takes whatever alternative the tests above did not name. An alternative
          // added to the bounds variant with byte-valued low and high would compile here and be
          // labelled typed_elementwise, so give it a branch of its own.
          out["bounds_kind"] = "typed_elementwise";
          out["low"] = typed_bounds_to_py(b.low, spec.dtype);
          out["high"] = typed_bounds_to_py(b.high, spec.dtype);
        }
      },
      *box.bounds);
}

// As an object the child is wrapped and its own details wait until asked for; as a dictionary the
// whole subtree is converted now, by recursion through space_spec_to_pydict.
py::object child_form(const SpaceSpec& child, bool as_object) {
  if (as_object) return space_spec_to_py(child);
  return space_spec_to_pydict(child);
}

// Argument helpers: conversion failures name the argument.
double f64_arg(py::handle v, const char* name) {
  return with_arg_name(name, [&] { return to_f64(v); });
}
std::int64_t i64_arg(py::handle v, const char* name) {
  return with_arg_name(name, [&] {
    // Tested before the conversion so that a value without __index__ gets this message: a float is
    // refused even when it is whole, such as 3.0, while a NumPy integer passes.
    if (!PyLong_Check(v.ptr()) && !PyIndex_Check(v.ptr()))
      raise(PyExc_TypeError, "'" + type_name(v) + "' object cannot be interpreted as an integer");
    return to_i64(v);
  });
}
std::vector<std::int64_t> i64_list_arg(py::handle v, const char* name) {
  return with_arg_name(name, [&] { return to_i64_list(v); });
}
// Returns the handle it was given, without a new reference, so the caller's object must outlive
// it. A value that is neither None nor a str raises inside the lambda and never reaches the
// return.
py::handle str_or_none_arg(py::handle v, const char* name) {
  if (!v.is_none() && !PyUnicode_Check(v.ptr()))
    with_arg_name(name, [&] { raise_not_instance(v, "str"); });
  return v;
}

// Chooses the form of the bounds from the two limits and the dtype. For example, -inf and inf give
// unbounded; 0 and 255 with uint8 give integer bounds; 0 and 1 with float32 give uniform floating
// bounds. A NaN limit, or one infinite limit with an integer dtype, fails the first two tests and
// goes to the builder as uniform bounds.
py::object do_box_space_spec(py::object low, py::object high, py::object shape, py::object dtype) {
  const double lo = f64_arg(low, "low");
  const double hi = f64_arg(high, "high");
  spaces::Shape dims = i64_list_arg(shape, "shape");
  const DType d = parse_dtype_arg(str_or_none_arg(dtype, "dtype"), DType::Float32);
  spaces::BoxSpaceBuilder b;
  b.shape = std::move(dims);
  b.dtype = d;
  const double inf = std::numeric_limits<double>::infinity();
  // Both limits must be infinite and in these directions. With low 0 and high inf the box is still
  // bounded on one side, so it must not become unbounded.
  if (lo == -inf && hi == inf) {
    b.bounds = spaces::UnboundedBounds{};
  } else if (std::isfinite(lo) && std::isfinite(hi) &&
             (d == DType::Bool || spaces::is_integer(d))) {
    // Finite limits of a bool or integer box are handed over as integers; the finiteness test
    // before this keeps infinities and NaN out of the conversion.
    b.bounds = spaces::IntUniformBounds{spaces::f64_to_i64_saturating(lo),
                                        spaces::f64_to_i64_saturating(hi)};
  } else {
    b.bounds = spaces::UniformBounds{lo, hi};
  }
  return space_spec_result_to_py(std::move(b).build());
}

// Arguments are converted in the order n, start, dtype, so the first bad one decides the error.
// The ranges of n and start are not tested here; a refusal by build() becomes ValueError.
py::object do_discrete_space_spec(py::object n, py::object start, py::object dtype) {
  spaces::DiscreteBuilder b;
  b.n = i64_arg(n, "n");
  b.start = i64_arg(start, "start");
  b.dtype = parse_dtype_arg(str_or_none_arg(dtype, "dtype"), DType::Int64);
  return space_spec_result_to_py(
      std::move(b).build());  // NOLINT(performance-move-const-arg): build() is &&-qualified
}

py::object do_multi_binary_space_spec(py::object shape, py::object dtype) {
  spaces::MultiBinaryBuilder b;
  b.shape = i64_list_arg(shape, "shape");
  b.dtype = parse_dtype_arg(str_or_none_arg(dtype, "dtype"), DType::Uint8);
  return space_spec_result_to_py(std::move(b).build());
}

// The argument becomes a flat list of integers, so the two-dimensional nvec that
// space_spec_details can print is not made through this function. For example, [3, 2] describes
// vectors whose first element is 0 to 2 and whose second is 0 or 1.
py::object do_multi_discrete_space_spec(py::object nvec, py::object dtype) {
  spaces::MultiDiscreteBuilder b = spaces::MultiDiscreteBuilder::flat(i64_list_arg(nvec, "nvec"));
  b.dtype = parse_dtype_arg(str_or_none_arg(dtype, "dtype"), DType::Int64);
  return space_spec_result_to_py(std::move(b).build());
}

py::object do_text_space_spec(py::object max_length, py::object min_length, py::object charset) {
  spaces::TextBuilder b;
  b.max_length = i64_arg(max_length, "max_length");
  b.min_length = i64_arg(min_length, "min_length");
  // Called for its check alone: a charset that is neither None nor a str raises here, with the
  // argument's name, before the text is read.
  str_or_none_arg(charset, "charset");
  // None turns into a default-constructed string, so the builder receives no separate mark for a
  // charset that was not given.
  b.charset = charset.is_none() ? std::string() : to_text(charset);
  return space_spec_result_to_py(std::move(b).build());
}

// The levels of Dict and Tuple above the deepest leaf, or `limit` when there
// are `limit` or more (the walk goes no deeper than that).
int composite_depth(const SpaceSpec& spec, int limit) {
  const std::vector<SpaceSpec>* children = nullptr;
  if (const auto* d = spec.as<spaces::DictSpec>())
    children = &d->spaces;
  else if (const auto* t = spec.as<spaces::TupleSpec>())
    children = &t->spaces;
  // A leaf adds no level, while a Dict or Tuple counts as one even without children. A tuple
  // holding a tuple of leaves therefore has depth 2.
  if (children == nullptr) return 0;
  int deepest = 0;
  // The loop ends once the answer has reached the limit. With a limit of 1 a composite returns 1
  // without looking at its children, and since a call is made only while the limit exceeds 1, the
  // value passed down stays at least 1. This bounds the recursion even for a tree that is deeper.
  for (std::size_t i = 0; i < children->size() && deepest + 1 < limit; ++i)
    deepest = std::max(deepest, composite_depth((*children)[i], limit - 1));
  return deepest + 1;
}

// A composite made from Python stays within the converters' nesting limit:
// every walk over a specification recurses per level, and a tree built one
// level at a time could otherwise grow until one of them ran out of stack.
void check_child_nesting(const SpaceSpec& child) {
  // The child is about to gain one level from its new parent, so it may have at most kMaxNesting -
  // 1 itself. The walk stops at kMaxNesting, which makes an equal result mean "that many or more".
  if (composite_depth(child, kMaxNesting) >= kMaxNesting)
    raise(PyExc_RecursionError,
          fmt::format("maximum nesting depth of {} exceeded while building a space specification",
                      kMaxNesting));
}

py::object do_dict_space_spec(py::object entries) {
  if (!PyDict_Check(entries.ptr()))
    with_arg_name("entries", [&] { raise_not_instance(entries, "dict"); });
  // The ordered map sorts the entries by name, so two Python dicts with the same items in another
  // insertion order give the same sequence of children.
  std::map<std::string, SpaceSpec> ordered;
  // A list of the items is taken first, and it holds references to the keys and values. Extracting
  // a specification may read a "spec" attribute and so run Python code; a change to the dict
  // during that leaves this loop unaffected.
  py::object items = steal(PyDict_Items(entries.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    const std::string key = to_text(PyTuple_GET_ITEM(pair, 0));
    auto spec = extract_space_spec(PyTuple_GET_ITEM(pair, 1));
    if (!spec)
      raise(PyExc_TypeError,
            "dict entry " + debug_quote(key) + " is not a Tovrel space or SpaceSpec");
    check_child_nesting(*spec);
    // Should two keys convert to the same text, the later entry replaces the earlier one.
    ordered.insert_or_assign(key, std::move(*spec));
  }
  spaces::DictSpaceBuilder b;
  b.entries = std::move(ordered);
  return space_spec_result_to_py(std::move(b).build());
}

// Accepts any iterable, a generator included, and keeps its order. Items are checked one at a
// time, so a bad one stops the iteration there and the rest is not consumed.
py::object do_tuple_space_spec(py::object items) {
  spaces::TupleSpaceBuilder b;
  py::object it = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    // Takes over the new reference that PyIter_Next returned, so the item is released also when
    // one of the checks below raises.
    py::object item = py::reinterpret_steal<py::object>(raw);
    auto spec = extract_space_spec(item);
    if (!spec) raise(PyExc_TypeError, "tuple item is not a Tovrel space or SpaceSpec");
    check_child_nesting(*spec);
    b.with(std::move(*spec));
  }
  // PyIter_Next returns null both at the end and when the iterator failed; only the pending error
  // tells them apart. Without this test, a generator that raised after two items would pass for a
  // tuple of two.
  if (PyErr_Occurred()) throw_pending();
  return space_spec_result_to_py(std::move(b).build());
}

constexpr const char* kKindDoc =
    "The space's kind: \"box\", \"discrete\", \"multi_binary\", \"multi_discrete\", \"text\",\n"
    "\"dict\" or \"tuple\".";
constexpr const char* kShapeDoc = "The shape of the space's values, a list of ints.";
constexpr const char* kDtypeDoc = "The NumPy name of the element type, such as \"float32\".";

// Registers the three C++ types with pybind11, which refuses to register a type a second time;
// register_spaces therefore calls this only while g_spec_type is null. All three forbid
// construction from Python, so instances come from C++ code such as to_space and
// env_contract_to_py.
void create_classes(py::module_ m) {
  py::class_<PySpaceSpec> spec_cls(m, "SpaceSpec", py::is_final());
  spec_cls.def_property_readonly(
      "kind", [](const PySpaceSpec& s) { return py::str(kind_name(s.spec)); }, kKindDoc);
  spec_cls.def_property_readonly(
      "shape", [](const PySpaceSpec& s) { return int_list(s.spec.shape); }, kShapeDoc);
  spec_cls.def_property_readonly(
      "dtype", [](const PySpaceSpec& s) { return py::str(numpy_dtype_name(s.spec.dtype)); },
      kDtypeDoc);
  spec_cls.def(
      "_details", [](const PySpaceSpec& s) { return space_spec_details(s.spec, true); },
      "_details($self)\n--\n\n");
  spec_cls.def(
      "_to_dict", [](const PySpaceSpec& s) { return space_spec_to_pydict(s.spec); },
      "_to_dict($self)\n--\n\n");
  spec_cls.def(
      "to_space",
      [](const PySpaceSpec& s) {
        // PySpace contains a mutex and can be neither copied nor moved. It is built in place on
        // the heap, and the Python object takes ownership of the pointer.
        return py::cast(std::make_unique<PySpace>(s.spec, fresh_seed()));
      },
      "to_space($self)\n--\n\nA `Space` of this specification, seeded from the system.");
  spec_cls.def(
      "to_gym_space", [](const PySpaceSpec& s) { return make_space(s.spec); },
      "to_gym_space($self)\n--\n\nThe equivalent Gymnasium space.");
  spec_cls.def(
      "__repr__", [](const PySpaceSpec& s) { return spaces::to_string(s.spec); },
      "__repr__($self)\n--\n\n");
  forbid_construction(spec_cls);

  py::class_<PyEnvContract> contract_cls(m, "EnvContract", py::is_final());
  contract_cls.def_property_readonly(
      "id", [](const PyEnvContract& c) { return py::str(c.contract.id); },
      "The environment's name.");
  contract_cls.def_property_readonly(
      "env", [](const PyEnvContract& c) { return env_contract_to_py(c.contract); },
      "The same contract (a copy).");
  contract_cls.def_property_readonly(
      "spec", [](const PyEnvContract& c) { return env_contract_to_py(c.contract); },
      "The same contract (a copy).");
  contract_cls.def_property_readonly(
      "render_mode",
      [](const PyEnvContract& c) -> py::object {
        if (c.contract.render_mode.empty()) return py::none();
        return py::str(c.contract.render_mode);
      },
      "The environment's render mode, or None.");
  contract_cls.def_property_readonly(
      "num_envs", [](const PyEnvContract& c) { return py::int_(c.contract.num_envs); },
      "The number of lanes the endpoint serves.");
  contract_cls.def_property_readonly(
      "metadata",
      [](const PyEnvContract& c) -> py::object {
        if (!c.contract.metadata) return py::none();
        return meta_map_to_pydict(*c.contract.metadata);
      },
      "The environment's metadata as a dict, or None.");
  contract_cls.def_property_readonly(
      "observation_space",
      [](const PyEnvContract& c) {
        // The native contract may lack either space. The object can still be created and its other
        // properties read; the RuntimeError comes when the missing space is asked for.
        return required_space_spec_to_py(c.contract.observation_space, "observation_space");
      },
      "The observation space of one lane, as a `SpaceSpec`.");
  contract_cls.def_property_readonly(
      "action_space",
      [](const PyEnvContract& c) {
        return required_space_spec_to_py(c.contract.action_space, "action_space");
      },
      "The action space of one lane, as a `SpaceSpec`.");
  contract_cls.def(
      "to_dict",
      [](const PyEnvContract& c) {
        const auto& k = c.contract;
        py::dict out;
        out["id"] = py::str(k.id);
        // Both arms are wrapped as py::object because the conditional operator needs one common
        // type for None and a string; the metadata entry does the same.
        out["render_mode"] =
            k.render_mode.empty() ? py::object(py::none()) : py::object(py::str(k.render_mode));
        out["num_envs"] = py::int_(k.num_envs);
        out["metadata"] =
            k.metadata ? py::object(meta_map_to_pydict(*k.metadata)) : py::object(py::none());
        // Both spaces are required, and each test must precede the dereference of its optional. If
        // one is absent the exception discards the dictionary, so a caller never sees a partly
        // filled one.
        if (!k.observation_space)
          raise_core_error(
              service::Error::internal("remote environment contract missing observation_space"));
        out["observation_space"] = space_spec_to_pydict(*k.observation_space);
        if (!k.action_space)
          raise_core_error(
              service::Error::internal("remote environment contract missing action_space"));
        out["action_space"] = space_spec_to_pydict(*k.action_space);
        return out;
      },
      "to_dict($self)\n--\n\n"
      "The contract as plain data: a dict with \"id\", \"render_mode\", \"num_envs\",\n"
      "\"metadata\", \"observation_space\" and \"action_space\" (each space a dict of \"kind\",\n"
      "\"shape\", \"dtype\" and \"details\").");
  contract_cls.def(
      "__repr__",
      [](const PyEnvContract& c) {
        return fmt::format("EnvContract(id={}, num_envs={})", debug_quote(c.contract.id),
                           c.contract.num_envs);
      },
      "__repr__($self)\n--\n\n");
  forbid_construction(contract_cls);

  py::class_<PySpace> space_cls(m, "Space", py::is_final());
  space_cls.def_property_readonly(
      "spec", [](const PySpace& s) { return space_spec_to_py(s.spec); },
      "The space's specification, as a `SpaceSpec`.");
  space_cls.def_property_readonly(
      "kind", [](const PySpace& s) { return py::str(kind_name(s.spec)); }, kKindDoc);
  space_cls.def_property_readonly(
      "shape", [](const PySpace& s) { return int_list(s.spec.shape); }, kShapeDoc);
  space_cls.def_property_readonly(
      "dtype", [](const PySpace& s) { return py::str(numpy_dtype_name(s.spec.dtype)); }, kDtypeDoc);
  space_cls.def(
      "seed",
      [](PySpace& s, py::object seed) {
        // The seed is settled before the lock is taken. Converting it may run a Python __index__
        // method, and if that method sampled this same space under the lock, the thread would
        // block on a mutex it already owns.
        const std::uint64_t value = seed.is_none() ? fresh_seed() : with_arg_name("seed", [&] {
          if (!PyLong_Check(seed.ptr()) && !PyIndex_Check(seed.ptr()))
            raise(PyExc_TypeError,
                  "'" + type_name(seed) + "' object cannot be interpreted as an integer");
          return to_u64(seed);
        });
        GilAwareLock lock(s.lock);
        // The generator is replaced as a whole, so the draws that follow depend on the seed and
        // not on how many samples were taken before.
        s.rng = spaces::ChaChaRng(value);
        // Handing the value back lets a caller who passed None repeat the same sequence later.
        return py::int_(value);
      },
      py::arg("seed") = py::none(),
      "seed($self, seed=None)\n--\n\n"
      "Reseed the space's sampler with `seed` (a non-negative integer), or with a seed drawn\n"
      "from the system when None; returns the seed used.");
  space_cls.def(
      "sample",
      [](PySpace& s) {
        // Held until the return, so concurrent callers draw one after another from the one
        // generator. The specification needs no lock: the methods here only read it.
        GilAwareLock lock(s.lock);
        // A space too large to hold in memory (a Box of 2**40 elements, a
        // Text of max_length 2**62) names itself in the error.
        try {
          auto v = spaces::sample_with(s.spec, s.rng);
          // A specification that cannot be sampled is reported as ValueError with the sampler's
          // own text, apart from the memory failures caught below.
          if (!v) raise(PyExc_ValueError, v.error().to_string());
          return space_value_to_py_neutral(*v, s.spec);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        // Reached only from the two empty handlers above, since the try block otherwise returns or
        // throws something else. The message prints the specification, which stays short where the
        // sample would not.
        raise(PyExc_MemoryError, "not enough memory for a sample of " + spaces::to_string(s.spec));
      },
      "sample($self)\n--\n\nDraw a random value of the space from its seeded sampler.");
  space_cls.def(
      "contains",
      [](const PySpace& s, py::object value) {
        std::optional<spaces::SpaceValue> v;
        // Any failure to convert is a no, also one that is not a Python
        // error: a value too large to read into memory (std::bad_alloc).
        try {
          v = py_any_to_space_value_with_backend(value, s.spec, ValueBackend{true});
        } catch (const std::exception&) {
          PyErr_Clear();  // nothing of the failure is left behind
          return false;
        }
        // The native check returns a value when it finds an objection, so an empty result is what
        // makes the answer True. No lock is taken in this method because it does not touch the
        // generator.
        return !spaces::contains(s.spec, *v).has_value();
      },
      py::arg("value"), "contains($self, value)\n--\n\nWhether `value` is a member of the space.");
  space_cls.def(
      "__repr__", [](const PySpace& s) { return spaces::to_string(s.spec); },
      "__repr__($self)\n--\n\n");
  forbid_construction(space_cls);

  // release() passes each class object's reference to its global without dropping it, which keeps
  // the classes alive for later calls of register_spaces.
  g_spec_type = spec_cls.release().ptr();
  g_contract_type = contract_cls.release().ptr();
  g_space_type = space_cls.release().ptr();
}

struct FunctionDef {
  const char* name;
};

}  // namespace

const char* kind_name(const SpaceSpec& spec) {
  switch (spec.type()) {
    case spaces::SpaceType::Box:
      return "box";
    case spaces::SpaceType::Discrete:
      return "discrete";
    case spaces::SpaceType::MultiBinary:
      return "multi_binary";
    case spaces::SpaceType::MultiDiscrete:
      return "multi_discrete";
    case spaces::SpaceType::Text:
      return "text";
    case spaces::SpaceType::Dict:
      return "dict";
    case spaces::SpaceType::Tuple:
      return "tuple";
    default:
      // A specification whose type has no case gets a name instead of an exception, so the "kind"
      // property can be read regardless. The dictionary form is stricter: space_spec_details
      // raises ValueError when the kind is absent.
      return "unknown";
  }
}

py::object env_contract_to_py(const spaces::EnvContract& contract) {
  return py::cast(PyEnvContract{contract});
}

// The keys of the result depend on the kind, so it is meant to be read together with the kind's
// name. Children follow the same flag as child_form.
py::dict space_spec_details(const SpaceSpec& spec, bool children_as_objects) {
  if (!spec.kind) raise(PyExc_ValueError, "space spec is missing");
  py::dict out;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, spaces::BoxSpec>) {
          box_details(out, spec, k);
        } else if constexpr (std::is_same_v<K, spaces::DiscreteSpec>) {
          out["n"] = py::int_(k.n);
          out["start"] = py::int_(k.start);
        } else if constexpr (std::is_same_v<K, spaces::MultiBinarySpec>) {
          // One dimension is reported as a number and any other rank as a list: shape [4] gives
          // size 4, shape [2, 3] gives dims [2, 3], and an empty shape gives an empty dims.
          if (spec.shape.size() == 1)
            out["size"] = py::int_(spec.shape[0]);
          else
            out["dims"] = int_list(spec.shape);
        } else if constexpr (std::is_same_v<K, spaces::MultiDiscreteSpec>) {
          // The counts are stored flat, and a two-dimensional shape cuts them into rows. Shape [2,
          // 3] with six counts takes positions 0 to 2 and then 3 to 5. Any other rank, three
          // dimensions included, gets the flat list.
          if (spec.shape.size() == 2) {
            py::list rows;
            const std::int64_t cols = spec.shape[1];
            // The column count is the loop's step, so zero would never advance. In that case the
            // result is an empty list of rows.
            if (cols > 0) {
              for (std::size_t at = 0; at < k.nvec.size(); at += static_cast<std::size_t>(cols)) {
                // Keeps the last row inside the vector when the number of counts is not a multiple
                // of the columns: five counts in rows of three give one row of three and one of
                // two.
                const std::size_t end =
                    std::min(k.nvec.size(), at + static_cast<std::size_t>(cols));
                rows.append(int_list(
                    std::vector<std::int64_t>(k.nvec.begin() + static_cast<std::ptrdiff_t>(at),
                                              k.nvec.begin() + static_cast<std::ptrdiff_t>(end))));
              }
            }
            out["nvec"] = rows;
          } else {
            out["nvec"] = int_list(k.nvec);
          }
        } else if constexpr (std::is_same_v<K, spaces::TextSpec>) {
          out["min_length"] = py::int_(k.min_length);
          out["max_length"] = py::int_(k.max_length);
          out["charset"] = py::str(k.charset);
        } else if constexpr (std::is_same_v<K, spaces::DictSpec>) {
          py::dict children;
          // Names and children are held in two parallel vectors. Stopping at the shorter one
          // avoids reading past its end if their lengths differ.
          const std::size_t n = std::min(k.keys.size(), k.spaces.size());
          for (std::size_t i = 0; i < n; ++i)
            children[py::str(k.keys[i])] = child_form(k.spaces[i], children_as_objects);
          out["spaces"] = children;
        } else {
          py::list children;
          for (const auto& c : k.spaces) children.append(child_form(c, children_as_objects));
          out["spaces"] = children;
        }
      },
      *spec.kind);
  return out;
}

// Passes false for the children, so the result is plain data at every level, with no SpaceSpec
// objects inside.
py::dict space_spec_to_pydict(const SpaceSpec& spec) {
  py::dict out;
  out["kind"] = py::str(kind_name(spec));
  out["shape"] = int_list(spec.shape);
  out["dtype"] = py::str(numpy_dtype_name(spec.dtype));
  out["details"] = space_spec_details(spec, false);
  return out;
}

bool register_spaces(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    // A later registration in the same process skips creation and adds the same class objects
    // again, so objects made earlier remain instances of the registered classes.
    // create_tensor_class has a guard of its own.
    if (g_spec_type == nullptr) create_classes(m);
    PyObject* tensor = create_tensor_class(m);
    // The first failure ends the registration with false, and the steps after it are not run; what
    // was already added is not removed here.
    if (!reg.add_borrowed("SpaceSpec", g_spec_type)) return false;
    if (!reg.add_borrowed("EnvContract", g_contract_type)) return false;
    if (!reg.add_borrowed("Space", g_space_type)) return false;
    if (!reg.add_borrowed("Tensor", tensor)) return false;

    if (!add_function(
            reg, "space_spec_from_gym_space",
            [](py::object space) { return space_spec_to_py(parse_space(space)); }, py::arg("space"),
            "space_spec_from_gym_space(space)\n--\n\n"
            "The `SpaceSpec` of a Gymnasium space."))
      return false;
    // The dtype default is None and not a type name: the builder functions choose their own,
    // float32 here, uint8 for multi-binary, int64 for the discrete kinds.
    if (!add_function(reg, "box_space_spec", &do_box_space_spec, py::arg("low"), py::arg("high"),
                      py::arg("shape"), py::arg("dtype") = py::none(),
                      "box_space_spec(low, high, shape, dtype=None)\n--\n\n"
                      "A box of `shape` whose every element lies in [`low`, `high`]; `dtype`\n"
                      "defaults to \"float32\"."))
      return false;
    if (!add_function(reg, "discrete_space_spec", &do_discrete_space_spec, py::arg("n"),
                      py::arg("start") = 0, py::arg("dtype") = py::none(),
                      "discrete_space_spec(n, start=0, dtype=None)\n--\n\n"
                      "`n` integer choices `start`, `start` + 1, ..., `start` + `n` - 1."))
      return false;
    if (!add_function(reg, "multi_binary_space_spec", &do_multi_binary_space_spec, py::arg("shape"),
                      py::arg("dtype") = py::none(),
                      "multi_binary_space_spec(shape, dtype=None)\n--\n\n"
                      "Arrays of `shape` (a list of ints) holding 0 or 1."))
      return false;
    if (!add_function(reg, "multi_discrete_space_spec", &do_multi_discrete_space_spec,
                      py::arg("nvec"), py::arg("dtype") = py::none(),
                      "multi_discrete_space_spec(nvec, dtype=None)\n--\n\n"
                      "Vectors whose element i takes one of `nvec[i]` values, from 0; `nvec`\n"
                      "is a flat list of ints."))
      return false;
    // With the default min_length of 1 the empty string is outside the space; a caller who wants
    // it has to pass 0.
    if (!add_function(reg, "text_space_spec", &do_text_space_spec, py::arg("max_length"),
                      py::arg("min_length") = 1, py::arg("charset") = py::none(),
                      "text_space_spec(max_length, min_length=1, charset=None)\n--\n\n"
                      "Strings of `min_length` to `max_length` characters, drawn from\n"
                      "`charset` when given."))
      return false;
    if (!add_function(reg, "dict_space_spec", &do_dict_space_spec, py::arg("entries"),
                      "dict_space_spec(entries)\n--\n\n"
                      "A dict space from a dict of names to spaces (each a `Space` or\n"
                      "`SpaceSpec`); the entries are kept sorted by name."))
      return false;
    // The keyword Python callers use is the one given to py::arg, `spaces`, while the C++
    // parameter is called items. Renaming the latter does not affect them.
    if (!add_function(reg, "tuple_space_spec", &do_tuple_space_spec, py::arg("spaces"),
                      "tuple_space_spec(spaces)\n--\n\n"
                      "A tuple space of the given spaces (each a `Space` or `SpaceSpec`), in\n"
                      "order."))
      return false;
    return true;
  });
}

}  // namespace tovrel::python
