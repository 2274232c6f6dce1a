/*
 * Exposes the native viewer to Python as a final class whose methods convert their arguments, take
 * the object's mutex and forward to the viewer it owns. Conversion comes before locking because it
 * may run Python code. A frame takes the longest path: its type is checked, the throttle is asked,
 * and only then are its bytes read and handed over under a second lock. Closing moves the viewer
 * out, after which calls still convert their arguments but do nothing or return an empty answer.
 * The class is created once per process.
 */
#include "viewer/py_viewer.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrel/base/text.hpp"
#include "tovrel/viewer/viewer.hpp"

#include "binding.hpp"
#include "host/args.hpp"
#include "spaces/common.hpp"
#include "spaces/ndbuffer.hpp"

namespace tovrel::python {
namespace viewer {
namespace {

using ::tovrel::viewer::Hud;
using ::tovrel::viewer::Viewer;
using ::tovrel::viewer::ViewerBackend;

// The viewer until close; every method serialises on the mutex (the
// interpreter lock is held throughout, and the viewer's own threads never
// take either). No Python code runs while the mutex is held.
struct PyViewer {
  std::mutex mu;
  // Null once closed, so each method tests it after taking the mutex.
  std::unique_ptr<Viewer> viewer;
};

[[noreturn]] void raise_out_of_range() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// Reads the full 64-bit value first and then narrows it, so a port of 70000 raises OverflowError
// instead of wrapping to 4464.
template <class T>
T uint_arg(py::handle obj, const char* name) {
  return with_arg_name(name, [&] {
    const std::uint64_t v = to_u64(obj);
    if (v > std::numeric_limits<T>::max()) raise_out_of_range();
    return static_cast<T>(v);
  });
}

std::int64_t i64_arg(py::handle obj, const char* name) {
  // PyNumber_Index accepts ints and objects with __index__, such as NumPy integers, but refuses
  // floats, so 3.7 is not cut to 3. It returns a new reference, which steal takes over.
  return with_arg_name(name, [&] { return to_i64(steal(PyNumber_Index(obj.ptr()))); });
}

double f64_arg(py::handle obj, const char* name) {
  return with_arg_name(name, [&] { return to_f64(obj); });
}

std::string str_arg(py::handle obj, const char* name) {
  return with_arg_name(name, [&] { return to_text(obj); });
}

[[noreturn]] void raise_not_sequence(py::handle obj) {
  // A str does satisfy Python's sequence protocol, so it needs a message of its own.
  if (PyUnicode_Check(obj.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  raise(PyExc_TypeError,
        fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(obj)));
}

// The frame argument of feed_frame. Construction checks the type only (a
// str or an object that is neither a buffer nor a sequence raises), so that
// a frame the throttle drops is never read; `bytes` reads the content:
// buffers of unsigned bytes (bytes, bytearray, NumPy uint8 arrays) in place
// or gathered in C order, other sequences item by item as ints 0 to 255.
class FrameArg {
 public:
  // Keeps a borrowed handle: the caller's object must outlive this one.
  explicit FrameArg(py::handle buf) : obj_(buf) {
    with_arg_name("buf", [&] {
      PyObject* o = buf.ptr();
      if (PyUnicode_Check(o)) raise_not_sequence(buf);
      if (!PyObject_CheckBuffer(o) && !PySequence_Check(o)) raise_not_sequence(buf);
    });
  }
  ~FrameArg() {
    // The exporter's memory stays pinned until here, so a span from bytes() must not be used after
    // this object is gone.
    if (has_view_) PyBuffer_Release(&view_);
  }
  // A copy would release the same buffer view twice.
  FrameArg(const FrameArg&) = delete;
  FrameArg& operator=(const FrameArg&) = delete;

  // The span points either into the exporter's memory or into owned_. A repeated call reuses a
  // view that is already held.
  std::span<const std::uint8_t> bytes() {
    PyObject* o = obj_.ptr();
    if (!has_view_ && PyObject_CheckBuffer(o)) {
      // Asks for strides and the element format and accepts read-only memory, so bytes objects and
      // sliced arrays both qualify.
      if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) == 0) {
        // One byte per item is not enough: signed bytes also have itemsize 1, and they go to the
        // item path instead of having their bits taken as unsigned.
        if (view_.itemsize == 1 && is_unsigned_byte_format(view_.format)) {
          has_view_ = true;
        } else {
          PyBuffer_Release(&view_);
        }
      } else {
        PyErr_Clear();  // not readable as a strided buffer: take the item path
      }
    }
    if (has_view_) {
      if (view_.len == 0) return {};
      // A C-contiguous frame is passed on without a copy. A view such as every second column of an
      // array has gaps, so its items are gathered into owned_ first.
      if (PyBuffer_IsContiguous(&view_, 'C')) {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
      }
      // For a strided view, len counts the items of the logical shape, not the memory they span: a
      // 4x4x3 view of bytes needs 48.
      owned_.resize(static_cast<std::size_t>(view_.len));
      if (PyBuffer_ToContiguous(owned_.data(), &view_, view_.len, 'C') != 0) throw_pending();
      return owned_;
    }
    with_arg_name("buf", [&] {
      // The constructor also lets through buffers that are not sequences. One whose format was
      // refused above ends here with a TypeError.
      if (!PySequence_Check(o)) raise_not_sequence(obj_);
      // The item pointer below is fetched once, yet converting an item may run Python code. A list
      // resized meanwhile would leave that pointer dangling, so the loop walks the result of
      // stable_items.
      py::object seq = stable_items(steal(PySequence_Fast(o, "expected a sequence")));
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
      // An earlier call may have left its bytes here.
      owned_.clear();
      owned_.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint64_t v = to_u64(items[i]);
        // Without this check the cast would turn 256 into 0.
        if (v > 255) raise_out_of_range();
        owned_.push_back(static_cast<std::uint8_t>(v));
      }
    });
    return owned_;
  }

 private:
  py::handle obj_;
  Py_buffer view_{};
  // True only while view_ holds a buffer that must be released; the destructor relies on it.
  bool has_view_ = false;
  std::vector<std::uint8_t> owned_;
};

std::vector<std::string> str_list_arg(py::handle obj, const char* name) {
  return with_arg_name(name, [&] {
    PyObject* o = obj.ptr();
    // A str would otherwise be split into characters: "cam" would become the three labels c, a and
    // m.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_not_sequence(obj);
    py::object seq = stable_items(steal(PySequence_Fast(o, "expected a sequence")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_text(items[i]));
    return out;
  });
}

// Converts every argument before building the Viewer, so a bad one raises before any backend is
// set up. With terminal false and http_port None the backend list is simply empty.
std::unique_ptr<PyViewer> make_viewer(py::object terminal, py::object http_port, py::object fps,
                                      py::object format, py::object quality) {
  const bool use_terminal = host::bool_arg(terminal, "terminal");
  std::optional<std::uint16_t> port;
  if (!http_port.is_none()) port = uint_arg<std::uint16_t>(http_port, "http_port");
  const auto rate = uint_arg<std::uint32_t>(fps, "fps");
  const std::optional<std::string> fmt_text = host::opt_str_arg(format, "format");
  // The only limit here is the width of the type: 255 passes and 256 raises.
  const auto q = uint_arg<std::uint8_t>(quality, "quality");
  bool png = false;
  // The comparison ignores ASCII case, so "PNG" counts as well. Any other text leaves png false
  // and raises nothing.
  if (fmt_text) png = base::ascii_lower(*fmt_text) == "png";
  std::vector<ViewerBackend> backends;
  if (use_terminal) backends.push_back(ViewerBackend::terminal());
  if (port) backends.push_back(ViewerBackend::http(*port));
  auto obj = std::make_unique<PyViewer>();
  obj->viewer = std::make_unique<Viewer>(backends, rate, png, q);
  return obj;
}

constexpr const char* kClassDoc =
    "PyViewer(terminal=True, http_port=None, fps=30, format=None, quality=75)\n--\n\n"
    "Native debug viewer: shows the frames it is fed, one decoded HWC uint8 frame (the\n"
    "selected camera) per step, with a HUD line, in the terminal (`terminal`) and/or on an\n"
    "HTTP page served on 127.0.0.1 at `http_port`. At most\n"
    "`fps` frames a second are drawn; the page receives them as JPEG at `quality`, or as PNG\n"
    "when `format` is \"png\".";

// Null until the first registration. Afterwards it owns one reference that is never dropped, which
// lets later registrations borrow the type.
PyObject* g_viewer_type = nullptr;

void create_class(py::module_ m) {
  py::class_<PyViewer> cls(m, "PyViewer", py::is_final(), kClassDoc);
  // The parameters are plain Python objects, here and in the methods below, so that the helpers
  // above do the conversion and choose the error, rather than pybind11's overload matching.
  cls.def(py::init(&make_viewer), py::arg("terminal") = py::bool_(true),
          py::arg("http_port") = py::none(), py::arg("fps") = py::int_(30),
          py::arg("format") = py::none(), py::arg("quality") = py::int_(75),
          "__init__(self, terminal=True, http_port=None, fps=30, format=None, quality=75)\n--\n\n");
  cls.def(
      "feed_frame",
      [](PyViewer& self, py::object buf, py::object width, py::object height, py::object channels) {
        // The frame's type and the three sizes are checked before the throttle is asked, so wrong
        // arguments raise even for a frame that would be dropped.
        FrameArg frame(buf);
        const auto w = uint_arg<std::uint32_t>(width, "width");
        const auto h = uint_arg<std::uint32_t>(height, "height");
        const auto c = uint_arg<std::uint32_t>(channels, "channels");
        {
          std::lock_guard lock(self.mu);
          // A frame the throttle would drop is not read at all.
          if (!self.viewer || !self.viewer->wants_frame()) return;
        }
        // Reading a sequence may run Python code (its items' methods), and with it
        // another thread: the mutex is free meanwhile, or a call of that thread would
        // wait on it holding the interpreter lock that this one needs back.
        const std::span<const std::uint8_t> bytes = frame.bytes();
        // Another thread may have closed the viewer while the mutex was free, hence the second
        // test. The lock is declared after frame and so is released before it: the buffer is given
        // back with the mutex free.
        std::lock_guard lock(self.mu);
        if (self.viewer) self.viewer->feed_frame(bytes, w, h, c);
      },
      py::arg("buf"), py::arg("width"), py::arg("height"), py::arg("channels"),
      "feed_frame($self, buf, width, height, channels)\n--\n\n"
      "Feed one contiguous HWC uint8 frame for the selected source.");
  cls.def(
      "feed_hud",
      [](PyViewer& self, py::object step, py::object reward, py::object outcome,
         py::object model_ms, py::object env_ms, py::object sps, py::object elapsed_s,
         py::object episode, py::object episodes, py::object seed, py::object width,
         py::object height, py::object chunk_pos, py::object chunk_len) {
        // Filled completely before the lock is taken, since the conversions can run Python methods
        // such as __index__. If one raises, the viewer keeps its previous HUD.
        Hud hud;
        hud.step = i64_arg(step, "step");
        hud.reward = f64_arg(reward, "reward");
        hud.outcome = str_arg(outcome, "outcome");
        hud.model_ms = f64_arg(model_ms, "model_ms");
        hud.env_ms = f64_arg(env_ms, "env_ms");
        hud.sps = f64_arg(sps, "sps");
        hud.elapsed_s = f64_arg(elapsed_s, "elapsed_s");
        hud.episode = i64_arg(episode, "episode");
        hud.episodes = i64_arg(episodes, "episodes");
        hud.seed = i64_arg(seed, "seed");
        hud.width = uint_arg<std::uint32_t>(width, "width");
        hud.height = uint_arg<std::uint32_t>(height, "height");
        hud.chunk_pos = i64_arg(chunk_pos, "chunk_pos");
        hud.chunk_len = i64_arg(chunk_len, "chunk_len");
        hud.fps = 0.0;
        std::lock_guard lock(self.mu);
        if (self.viewer) self.viewer->feed_hud(std::move(hud));
      },
      py::arg("step"), py::arg("reward"), py::arg("outcome"), py::kw_only(),
      py::arg("model_ms") = py::float_(0.0), py::arg("env_ms") = py::float_(0.0),
      py::arg("sps") = py::float_(0.0), py::arg("elapsed_s") = py::float_(0.0),
      py::arg("episode") = py::int_(0), py::arg("episodes") = py::int_(0),
      py::arg("seed") = py::int_(-1), py::arg("width") = py::int_(0),
      py::arg("height") = py::int_(0), py::arg("chunk_pos") = py::int_(0),
      py::arg("chunk_len") = py::int_(0),
      "feed_hud($self, step, reward, outcome, *, model_ms=0.0, env_ms=0.0, sps=0.0, elapsed_s=0.0, "
      "episode=0, "
      "episodes=0, seed=..., width=0, height=0, chunk_pos=0, chunk_len=0)\n--\n\n"
      "Update the HUD: step / cumulative reward / outcome (all computed by the caller)\n"
      "plus the optional debug metrics the Session measures \u2014 model & env step timing,\n"
      "eval throughput, episode elapsed, episode index/seed, action-chunk replay\n"
      "position, and the selected source's frame size. The viewer fills in its own draw\n"
      "fps; every metric defaults to a \"not applicable\" sentinel so old callers still work.");
  cls.def(
      "set_sources",
      [](PyViewer& self, py::object sources, py::object default_index) {
        std::vector<std::string> labels = str_list_arg(sources, "sources");
        // The index is only converted here, not compared with the number of labels. The Python
        // name is "default", a reserved word in C++, hence the different parameter name.
        const auto index = uint_arg<std::size_t>(default_index, "default");
        std::lock_guard lock(self.mu);
        if (self.viewer) self.viewer->set_sources(std::move(labels), index);
      },
      py::arg("sources"), py::arg("default"),
      "set_sources($self, sources, default)\n--\n\n"
      "Declare the selectable camera labels and the initial selection index.");
  cls.def(
      "selected_source",
      [](PyViewer& self) -> py::object {
        std::lock_guard lock(self.mu);
        // None stands for both a closed viewer and one without a selection.
        if (!self.viewer) return py::none();
        auto label = self.viewer->selected_source();
        if (!label) return py::none();
        return py::str(*label);
      },
      "selected_source($self)\n--\n\n"
      "The currently-selected source label (key thread or browser), or `None`.");
  cls.def(
      "wants_frame",
      [](PyViewer& self) {
        std::lock_guard lock(self.mu);
        // A closed viewer answers false, so a caller that gates on this stops fetching frames.
        return self.viewer ? self.viewer->wants_frame() : false;
      },
      "wants_frame($self)\n--\n\n"
      "Whether the throttle would draw now \u2014 gate an expensive frame fetch on this.");
  cls.def(
      "should_quit",
      [](PyViewer& self) {
        std::lock_guard lock(self.mu);
        // Closing does not count as a request to quit: a loop that polls a closed viewer gets
        // false.
        return self.viewer ? self.viewer->should_quit() : false;
      },
      "should_quit($self)\n--\n\n"
      "Whether the user asked to quit via the terminal (q / Esc / Ctrl-C). The eval\n"
      "polls this each step and stops, since raw mode swallows the real SIGINT.");
  cls.def(
      "take_skip",
      [](PyViewer& self) {
        std::lock_guard lock(self.mu);
        // The mutex spans the whole call, so two Python threads cannot interleave while taking a
        // request.
        return self.viewer ? self.viewer->take_skip() : false;
      },
      "take_skip($self)\n--\n\n"
      "Take (and clear) a pending \"end this episode early\" request (the `n` key or the\n"
      "`/skip` route). The eval polls this each step and truncates the episode -- a\n"
      "soft, non-failure advance, distinct from `should_quit` stopping the whole run.");
  cls.def(
      "warnings",
      [](PyViewer& self) {
        // Stays empty when the viewer is closed.
        py::list out;
        std::lock_guard lock(self.mu);
        if (self.viewer) {
          for (const std::string& w : self.viewer->warnings()) out.append(py::str(w));
        }
        return out;
      },
      "warnings($self)\n--\n\n"
      "Setup warnings (a backend that failed to come up), surfaced once by Python.");
  cls.def(
      "close",
      [](PyViewer& self) {
        std::unique_ptr<Viewer> taken;
        {
          std::lock_guard lock(self.mu);
          // Only the move happens under the mutex; the teardown runs after it is released. Later
          // calls find a null pointer, and a second close moves null and does nothing.
          taken = std::move(self.viewer);
        }
        taken.reset();  // unblocks the HTTP server, restores the terminal
      },
      "close($self)\n--\n\n"
      "Tear down the viewer (restores the terminal / stops the HTTP server).");
  g_viewer_type = cls.release().ptr();  // kept for the life of the process
}

}  // namespace
}  // namespace viewer

bool register_viewer(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    // pybind11 refuses to register the same C++ type twice, so a module that is executed again
    // gets the existing class.
    if (viewer::g_viewer_type == nullptr) viewer::create_class(m);
    return reg.add_borrowed("PyViewer", viewer::g_viewer_type);
  });
}

}  // namespace tovrel::python
