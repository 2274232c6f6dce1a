/*
 * Turns what a Python environment returns into native values, and its rendered frames into PNG
 * bytes. Each step normaliser checks for a tuple, chooses the five-value or the four-value reading
 * by its length, and passes rewards and flags to the scalar or the list extractors. A reset result
 * is split into observation and info, or kept whole with the reason a pair was refused, which
 * raise_bad_reset_result later puts into its message. A frame goes through NumPy's uint8
 * conversion, a layout and size check and, for planes, a reordering before encode_png runs libpng.
 * Encoder failures travel as an expected value until encode_render_png raises them as Python
 * errors.
 */
#include "host/conversion.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "errors.hpp"
#include "host/args.hpp"
#include "host/py_environment.hpp"
#include "spaces/ndbuffer.hpp"
#include "spaces/tensor.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python::host {

namespace {

void check_tuple(py::handle result) {
  if (!PyTuple_Check(result.ptr())) raise_not_instance(result, "tuple");
}

// PyTuple_GET_ITEM checks neither the type nor the index, so callers must have tested both. It
// returns a borrowed reference; the new one taken here lets the item outlive the tuple.
py::object item(py::handle tuple, Py_ssize_t i) {
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(tuple.ptr(), i));
}

[[noreturn]] void raise_bad_length(Py_ssize_t n) {
  raise(PyExc_ValueError, "env.step() must return 4 legacy Gym values or 5 Gymnasium values, got " +
                              std::to_string(n));
}

// Converts each item with `one`, in iteration order; the first item refused ends the whole
// extraction with its exception.
template <class T, class F>
std::vector<T> extract_list(py::handle obj, F&& one) {
  // A str is itself a sequence and would pass the next check, then be read character by character.
  if (PyUnicode_Check(obj.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  // Iterables that are not sequences, such as sets and generators, stop here even though
  // PyObject_GetIter would accept them.
  if (!PySequence_Check(obj.ptr())) raise_not_instance(obj, "Sequence");
  py::object it = steal(PyObject_GetIter(obj.ptr()));
  std::vector<T> out;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    // PyIter_Next hands over a new reference; owning it here releases the item even when `one`
    // throws.
    py::object x = py::reinterpret_steal<py::object>(raw);
    out.push_back(one(x));
  }
  // PyIter_Next returns null both at the end and on failure. Without this check an iterator that
  // raised halfway would pass for a shorter list.
  if (PyErr_Occurred()) throw_pending();
  return out;
}

}  // namespace

bool extract_flag(py::handle obj) {
  if (!is_bool_like(obj)) raise_not_instance(obj, "bool");
  int truth = PyObject_IsTrue(obj.ptr());
  // A negative result means the truth test itself raised, and that exception is already pending.
  if (truth < 0) throw_pending();
  return truth == 1;
}

double extract_float(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a valid reward and the API's error marker, so only a pending exception tells them
  // apart.
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

// A vector environment's rewards and flags are usually one-dimensional NumPy
// arrays: read through their buffer they give the values their items would,
// without a NumPy scalar per lane (and the IndexError that ends iterating an
// array). Anything else, flags of another dtype included, goes item by item.
std::vector<bool> extract_flag_list(py::handle obj) {
  NdBuffer buf;
  // Both conditions matter: a buffer with more dimensions must not be flattened into lanes, and
  // numbers must not pass as flags. Either case falls through to extract_flag, item by item.
  if (buf.open(obj) && buf.ndim() == 1 && buf.kind() == ElemKind::Bool) {
    std::vector<bool> out;
    out.reserve(static_cast<std::size_t>(buf.shape(0)));
    buf.for_each([&](const Elem& e) {
      out.push_back(e.b);
      return true;
    });
    return out;
  }
  return extract_list<bool>(obj, [](py::handle x) { return extract_flag(x); });
}

std::vector<double> extract_float_list(py::handle obj) {
  NdBuffer buf;
  if (buf.open(obj) && buf.ndim() == 1) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(buf.shape(0)));
    buf.for_each([&](const Elem& e) {
      // Booleans become 1.0 or 0.0, and integers beyond 2^53 round to a nearby double. An element
      // kind without a case here would add nothing and shift the lanes after it, so a new kind
      // needs its own case.
      switch (e.kind) {
        case ElemKind::Bool:
          out.push_back(e.b ? 1.0 : 0.0);
          break;
        case ElemKind::Signed:
          out.push_back(static_cast<double>(e.i));
          break;
        case ElemKind::Unsigned:
          out.push_back(static_cast<double>(e.u));
          break;
        case ElemKind::Float:
          out.push_back(e.f);
          break;
      }
      return true;
    });
    return out;
  }
  return extract_list<double>(obj, [](py::handle x) { return extract_float(x); });
}

// An info that is no dict, or a dict without the key, means not truncated. A value that is present
// but no bool raises.
bool legacy_single_truncated(py::handle info) {
  if (!PyDict_Check(info.ptr())) return false;
  PyObject* v = PyDict_GetItemWithError(info.ptr(), py::str("TimeLimit.truncated").ptr());
  if (v == nullptr) {
    // Null stands for a missing key or for a failed lookup, such as a key comparison that raised;
    // only the latter leaves an exception.
    if (PyErr_Occurred()) throw_pending();
    return false;
  }
  return extract_flag(v);
}

SingleStep normalize_single_step_result(py::handle result) {
  check_tuple(result);
  const Py_ssize_t n = PyTuple_GET_SIZE(result.ptr());
  SingleStep out;
  if (n == 5) {
    out.observation = item(result, 0);
    out.reward = extract_float(item(result, 1));
    out.terminated = extract_flag(item(result, 2));
    out.truncated = extract_flag(item(result, 3));
    out.info = item(result, 4);
  } else if (n == 4) {
    const bool done = extract_flag(item(result, 2));
    out.info = item(result, 3);
    // The info is consulted only when the episode is done. With done true and the key True, the
    // step is truncated and not terminated; with done false both flags are false, whatever the key
    // holds.
    out.truncated = done ? legacy_single_truncated(out.info) : false;
    out.observation = item(result, 0);
    out.reward = extract_float(item(result, 1));
    out.terminated = done && !out.truncated;
  } else {
    raise_bad_length(n);
  }
  return out;
}

// `num_envs` only sizes the flag lists made up here for the four-value form. The lengths of lists
// supplied by the environment are not compared with it.
VectorStep normalize_vector_step_result(py::handle result, std::uint64_t num_envs) {
  check_tuple(result);
  const Py_ssize_t n = PyTuple_GET_SIZE(result.ptr());
  VectorStep out;
  if (n == 5) {
    out.observations = item(result, 0);
    out.rewards = extract_float_list(item(result, 1));
    out.terminated = extract_flag_list(item(result, 2));
    out.truncated = extract_flag_list(item(result, 3));
    out.infos = item(result, 4);
    return out;
  }
  if (n != 4) raise_bad_length(n);
  std::vector<bool> dones = extract_flag_list(item(result, 2));
  out.infos = item(result, 3);
  // Stays empty until one reading of the key succeeds, which separates "no usable flags" from a
  // list of false ones.
  std::optional<std::vector<bool>> truncated;
  if (PyDict_Check(out.infos.ptr())) {
    PyObject* raw = PyDict_GetItemWithError(out.infos.ptr(), py::str("TimeLimit.truncated").ptr());
    if (raw == nullptr && PyErr_Occurred()) throw_pending();
    if (raw != nullptr) {
      // The dict lends only a borrowed reference, and the attempts below run Python code that
      // could change the dict, so the value is kept alive here.
      py::object v = py::reinterpret_borrow<py::object>(raw);
      try {
        truncated = extract_flag_list(v);
      } catch (py::error_already_set&) {
        // Not a list of flags: try its tolist(), then a single flag.
      }
      if (!truncated) {
        if (hasattr_checked(v, "tolist")) {
          // Outside any try: if the converted value is refused too, that error leaves the function
          // instead of counting as a missing key.
          truncated = extract_flag_list(call_method0(v, "tolist"));
        } else {
          try {
            // A single flag applies to each lane: True with three environments gives three true
            // entries. A refusal is swallowed, and the default below then applies.
            truncated = std::vector<bool>(num_envs, extract_flag(v));
          } catch (py::error_already_set&) {
          }
        }
      }
    }
  }
  if (!truncated) truncated = std::vector<bool>(num_envs, false);
  // The two lists come from different places and may differ in length; the shorter one bounds the
  // loop so that neither is read past its end.
  const std::size_t m = std::min(dones.size(), truncated->size());
  out.terminated.resize(m);
  // For example, dones {1, 1, 0} with truncated {0, 1, 0} give terminated {1, 0, 0}.
  for (std::size_t i = 0; i < m; ++i) out.terminated[i] = dones[i] && !(*truncated)[i];
  // Moved only after the loop has read it. Unlike in the single step, the flags are passed on
  // without being masked by `dones`.
  out.truncated = std::move(*truncated);
  out.observations = item(result, 0);
  out.rewards = extract_float_list(item(result, 1));
  return out;
}

ResetSplit normalize_reset_result(py::handle result, const spaces::SpaceSpec& observation_space,
                                  std::optional<std::size_t> lanes) {
  // The observation must stay the very object `result`: reset_observation compares identities to
  // learn that nothing was split.
  auto whole = [&](std::optional<std::string> pair_refusal = std::nullopt) {
    return ResetSplit{py::reinterpret_borrow<py::object>(result), py::dict(),
                      std::move(pair_refusal)};
  };
  if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) return whole();
  py::object info = item(result, 1);
  if (!info.is_none() && !PyDict_Check(info.ptr())) return whole();
  py::object obs = item(result, 0);
  // In a Tuple space a two-item tuple may itself be the observation, for instance one whose second
  // part is a dict. The first item is therefore converted on trial and the value discarded; if it
  // is refused, the result is taken whole. Other spaces split without this test.
  if (observation_space.is_tuple()) {
    try {
      if (lanes)
        (void)py_any_to_batched_space_values_with_backend(obs, observation_space, *lanes,
                                                          ValueBackend{false});
      else
        (void)py_any_to_space_value_with_backend(obs, observation_space, ValueBackend{false});
    } catch (py::error_already_set& refusal) {
      // Kept for the report should the whole result be refused too: a pair
      // whose observation is out of its space's range is refused for that.
      return whole(describe_py_exception(refusal));
    }
  }
  return {std::move(obs), std::move(info), std::nullopt};
}

void raise_bad_reset_result(py::handle result, const py::error_already_set& refusal,
                            const std::optional<std::string>& pair_refusal) {
  if (result.is_none())
    raise(PyExc_ValueError, "env.reset() must return (observation, info), got None");
  // A refused pair shows both errors, the pair reading first, as either form may be the one the
  // environment intended.
  raise(
      PyExc_ValueError,
      fmt::format("env.reset() must return (observation, info), got '{}'{}; as an observation: {}",
                  type_name(result),
                  pair_refusal ? "; as (observation, info): " + *pair_refusal : std::string(),
                  describe_py_exception(refusal)));
}

// Writes pixel by pixel, taking one byte from each plane. With c=3, h=1 and w=2 a plane is 2
// bytes, so pixel 0 reads indices 0, 2, 4 and pixel 1 reads 1, 3, 5. The span must hold c * h * w
// bytes; this is not checked here.
std::vector<std::uint8_t> chw_to_hwc(std::span<const std::uint8_t> chw, std::size_t c,
                                     std::size_t h, std::size_t w) {
  const std::size_t plane = h * w;
  std::vector<std::uint8_t> out(plane * c);
  std::uint8_t* dst = out.data();
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t k = 0; k < c; ++k) *dst++ = chw[p + plane * k];
  }
  return out;
}

namespace {

// State shared with the libpng callbacks. The vector belongs to the caller, and both texts must
// start empty, since an empty `warning` means that none has been seen.
struct PngSink {
  std::vector<std::uint8_t>* out;
  char message[256];
  char warning[256];
};

void png_write_cb(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + len);
}

// Nothing to flush: the write callback has already put the bytes into the vector.
void png_flush_cb(png_structp) {}

// Must not return, as libpng cannot continue after an error: the text is saved first, then control
// jumps to the setjmp in encode_png_raw. Texts too long for the buffer are cut.
void png_error_cb(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  const char* text = msg != nullptr ? msg : "PNG encoding failed";
  if (sink->warning[0] != 0) {
    std::snprintf(sink->message, sizeof(sink->message), "%s (%s)", text, sink->warning);
  } else {
    std::snprintf(sink->message, sizeof(sink->message), "%s", text);
  }
  png_longjmp(png, 1);
}

// The first warning explains a following error ("Image width is zero in IHDR").
void png_warning_cb(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  if (sink->warning[0] == 0 && msg != nullptr)
    std::snprintf(sink->warning, sizeof(sink->warning), "%s", msg);
}

// Only plain C state lives in this frame: libpng leaves it with longjmp.
bool encode_png_raw(const std::uint8_t* pixels, png_uint_32 width, png_uint_32 height, int channels,
                    PngSink* sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_error_cb, png_warning_cb);
  if (png == nullptr) {
    std::snprintf(sink->message, sizeof(sink->message), "failed to create the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->message, sizeof(sink->message), "failed to create the PNG encoder");
    return false;
  }
  // Has to come before the calls below, whose errors jump back here. `png` and `info` are set
  // before this point and not reassigned before a jump, so their values are still defined for the
  // cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_write_cb, png_flush_cb);
  // libpng's own default refuses images over a million pixels wide or high;
  // a PNG may be as large as its header holds (2^31 - 1 each way).
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Any count other than 1 or 3 is treated as RGBA, so callers must pass only 1, 3 or 4.
  const int color = channels == 1   ? PNG_COLOR_TYPE_GRAY
                    : channels == 3 ? PNG_COLOR_TYPE_RGB
                                    : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, width, height, 8, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The lowest compressing level favours speed over file size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Widened before multiplying: in 32 bits, a width of 2^30 with 4 channels would wrap to 0.
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, pixels + stride * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, service::Error> encode_png(const std::uint8_t* pixels,
                                                                   std::uint64_t width,
                                                                   std::uint64_t height,
                                                                   int channels) {
  // Checked before the casts below, which would otherwise turn a width of 2^32 + 1 into 1.
  if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull)
    return tl::unexpected(service::Error::internal(
        fmt::format("frame of {}x{} pixels is too large for a PNG image", width, height)));
  std::vector<std::uint8_t> out;
  // Zeroed so that both texts start empty. After a failure `out` may hold part of a file; it is
  // dropped and only the message is returned.
  PngSink sink{&out, {0}, {0}};
  if (!encode_png_raw(pixels, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                      channels, &sink))
    return tl::unexpected(service::Error::internal(sink.message));
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_render_png(py::handle frame) {
  if (frame.is_none()) return std::nullopt;
  py::object np = import_module("numpy");
  py::object array;
  // The module's own Tensor has "tobytes" and "shape" but no "astype": NumPy reads it through
  // its "__array__".
  if (tensor_of(frame) == nullptr && hasattr_checked(frame, "tobytes") &&
      hasattr_checked(frame, "shape")) {
    array = py::reinterpret_borrow<py::object>(frame);
  } else {
    // The parentheses in "(O)" matter: with a bare "O", a frame that is a tuple would be unpacked
    // into separate arguments.
    array = steal(PyObject_CallMethod(np.ptr(), "array", "(O)", frame.ptr()));
  }
  // Values are cast, not scaled: in a float frame 0.7 becomes 0.
  py::object converted = steal(PyObject_CallMethod(array.ptr(), "astype", "s", "uint8"));
  py::object shape_obj = steal(PyObject_GetAttrString(converted.ptr(), "shape"));
  std::vector<std::uint64_t> shape;
  {
    py::object seq = steal(PySequence_Fast(shape_obj.ptr(), "shape must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      shape.push_back(to_u64(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  }
  py::object bytes_obj = call_method0(converted, "tobytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  // `data` points into `bytes_obj`, which must therefore live until the pixels have been read.
  if (PyBytes_AsStringAndSize(bytes_obj.ptr(), &data, &len) != 0) throw_pending();

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  std::uint64_t width = 0, height = 0;
  int channels = 0;
  bool channels_first = false;
  // Channels-last is tried before channels-first, so a shape of (3, 64, 3) is read as 3 rows of 64
  // RGB pixels, while (3, 64, 64) is read as three planes. A shape such as (64, 64, 1) matches
  // neither and gives no image.
  if (shape.size() == 2) {
    height = shape[0];
    width = shape[1];
    channels = 1;
  } else if (shape.size() == 3 && (shape[2] == 3 || shape[2] == 4)) {
    height = shape[0];
    width = shape[1];
    channels = static_cast<int>(shape[2]);
  } else if (shape.size() == 3 && (shape[0] == 3 || shape[0] == 4)) {
    channels = static_cast<int>(shape[0]);
    height = shape[1];
    width = shape[2];
    channels_first = true;
  } else {
    return std::nullopt;
  }
  // An array-like frame of the user's may hold other bytes than its shape
  // names: they are counted before a pixel is read, without overflow.
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(width, height, &expected) ||
      __builtin_mul_overflow(expected, static_cast<std::uint64_t>(channels), &expected))
    raise_core_error(service::Error::internal(
        fmt::format("frame of {}x{} pixels is too large for a PNG image", width, height)));
  // A 480 x 640 RGB frame must hold exactly 921600 bytes. Both the reordering and the encoder
  // index by the shape alone and rely on this.
  if (static_cast<std::uint64_t>(len) != expected)
    raise_core_error(
        service::Error::internal(fmt::format("frame holds {} bytes, expected {}", len, expected)));
  // Declared outside the branch because `bytes` may point into it until encode_png has finished.
  std::vector<std::uint8_t> reordered;
  if (channels_first) {
    // Read in place from the bytes object: no copy of the frame before the reordered one.
    reordered = chw_to_hwc({bytes, static_cast<std::size_t>(len)}, shape[0], height, width);
    bytes = reordered.data();
  }
  auto png = encode_png(bytes, width, height, channels);
  if (!png) raise_core_error(std::move(png.error()));
  return std::move(*png);
}

}  // namespace tovrel::python::host
