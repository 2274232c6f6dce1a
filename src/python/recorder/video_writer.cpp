// PyVideoWriter: records one camera's HWC uint8 frames as AV1 in MP4 on the
// recorder's encoder thread. Frames are copied with the interpreter lock held
// and queued without it.
#include "recorder/video_writer.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrel/viewer/recorder.hpp"

#include "binding.hpp"
#include "errors.hpp"
#include "host/py_ref.hpp"
#include "spaces/common.hpp"
#include "spaces/ndbuffer.hpp"

namespace tovrel::python {
namespace recorder {
namespace {

using viewer::record::Stats;
using viewer::record::ThreadedVideoWriter;

struct PyVideoWriter {
  std::mutex m;
  std::optional<ThreadedVideoWriter> writer;        // absent once finished
  std::shared_ptr<viewer::record::FramePool> pool;  // buffers for the frame copies
};

constexpr const char* kFinished = "video writer already finished";

// ---- arguments

template <class T>
T uint_arg(py::handle value, const char* name) {
  return with_arg_name(name, [&]() -> T {
    const std::uint64_t v = to_u64(value);
    if (v > std::numeric_limits<T>::max())
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<T>(v);
  });
}

// A buffer of `buf`, released with this object.
class FrameBuffer {
 public:
  explicit FrameBuffer(py::handle buf) {
    with_arg_name("buf", [&] {
      if (PyObject_GetBuffer(buf.ptr(), &view_, PyBUF_FULL_RO) != 0) throw_pending();
    });
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() { PyBuffer_Release(&view_); }

  // A copy of the bytes in C order (a non-contiguous buffer is gathered into
  // that order).
  std::vector<std::uint8_t> copy(viewer::record::FramePool& pool) {
    if (view_.itemsize != 1 || !is_unsigned_byte_format(view_.format)) {
      raise(PyExc_BufferError, "buffer contents are not compatible with unsigned bytes");
    }
    std::vector<std::uint8_t> out = pool.take(static_cast<std::size_t>(view_.len));
    if (PyBuffer_ToContiguous(out.data(), &view_, view_.len, 'C') != 0) throw_pending();
    return out;
  }

 private:
  Py_buffer view_{};
};

[[noreturn]] void raise_recorder_error(const viewer::Error& e) {
  raise_core_error(service::Error::internal(e.to_string()));
}

// ---- methods

std::unique_ptr<PyVideoWriter> construct(py::object path, py::object width, py::object height,
                                         py::object fps, py::object quality) {
  const std::string p = with_arg_name("path", [&] { return to_text(path); });
  // The file calls would read the path only up to the NUL.
  if (p.find('\0') != std::string::npos)
    raise(PyExc_ValueError, "argument 'path': embedded null character");
  const auto w = uint_arg<std::uint32_t>(width, "width");
  const auto h = uint_arg<std::uint32_t>(height, "height");
  const auto f = uint_arg<std::uint32_t>(fps, "fps");
  const auto q = uint_arg<std::uint8_t>(quality, "quality");
  auto created = ThreadedVideoWriter::create(p, w, h, f, q);
  if (!created) raise_recorder_error(created.error());
  auto self = std::make_unique<PyVideoWriter>();
  self->pool = created->pool();
  self->writer.emplace(std::move(*created));
  return self;
}

void write_frame(PyVideoWriter& self, py::object buf, py::object width, py::object height,
                 py::object channels) {
  // Every argument converts, in order, before the buffer's contents are looked at.
  std::vector<std::uint8_t> data;
  std::uint32_t w = 0, h = 0, c = 0;
  {
    FrameBuffer frame(buf);
    w = uint_arg<std::uint32_t>(width, "width");
    h = uint_arg<std::uint32_t>(height, "height");
    c = uint_arg<std::uint32_t>(channels, "channels");
    data = frame.copy(*self.pool);
  }
  std::optional<viewer::Error> failed;
  {
    // A daemon thread that the interpreter's exit finds here is parked when
    // it reaches for the lock again, rather than unwound through this frame.
    host::ReleasedGil nogil;
    std::lock_guard lock(self.m);  // held while the queue is full, too
    if (!self.writer) {
      failed = viewer::Error::other(kFinished);
    } else if (auto pushed = self.writer->push(std::move(data), w, h, c); !pushed) {
      failed = std::move(pushed.error());
    }
  }
  if (failed) raise_recorder_error(*failed);
}

py::tuple finish(PyVideoWriter& self) {
  tl::expected<Stats, viewer::Error> result = tl::unexpected(viewer::Error::other(kFinished));
  {
    host::ReleasedGil nogil;
    std::optional<ThreadedVideoWriter> writer;
    {
      std::lock_guard lock(self.m);
      // In a process forked from the recording one the writer stays as it
      // is: it refuses (naming its process) every time, not once.
      if (self.writer && !self.writer->owned_by_this_process())
        result = self.writer->finish();
      else
        writer.swap(self.writer);
    }
    if (writer) result = writer->finish();
  }
  if (!result) raise_recorder_error(result.error());
  return py::make_tuple(result->frames, result->width, result->height);
}

PyObject* g_video_writer_type = nullptr;

void create_class(py::module_ m) {
  py::class_<PyVideoWriter> cls(
      m, "PyVideoWriter", py::is_final(),
      "PyVideoWriter(path, width, height, fps=30, quality=60)\n--\n\n"
      "Native AV1 recorder: encodes HWC uint8 frames to an `.mp4` on a dedicated\n"
      "encoder thread (no ffmpeg), fed one camera's frames of `width` x `height` per\n"
      "step at `fps` frames a second; `quality` runs from 0 to 100. `write_frame` only\n"
      "copies the frame and queues it, so the caller's loop overlaps env stepping with\n"
      "encoding.");
  cls.def(py::init(&construct), py::arg("path"), py::arg("width"), py::arg("height"),
          py::arg("fps") = py::int_(30), py::arg("quality") = py::int_(60),
          "__init__(self, path, width, height, fps=30, quality=60)\n--\n\n");
  cls.def("write_frame", &write_frame, py::arg("buf"), py::arg("width"), py::arg("height"),
          py::arg("channels"),
          "write_frame($self, buf, width, height, channels)\n--\n\n"
          "Queue one contiguous HWC uint8 frame (`channels` = 1/3/4) for encoding.\n\n"
          "`buf` is any C-contiguous uint8 buffer (bytes, a flat memoryview, a\n"
          "numpy array) -- read through the buffer protocol, so the only Python-side\n"
          "copy is the one that hands the frame to the encoder thread. An encode\n"
          "failure surfaces on a later call (or at `finish`), never silently.");
  cls.def("finish", &finish,
          "finish($self)\n--\n\n"
          "Drain the encoder and finalize the file; returns `(frame_count, width, height)`.");
  // A bare __new__ would give an object without its frame pool.
  refuse_bare_new(cls,
                  "PyVideoWriter objects are created by calling "
                  "PyVideoWriter(path, width, height, fps=30, quality=60)");
  g_video_writer_type = cls.release().ptr();  // kept for the life of the process
}

}  // namespace
}  // namespace recorder

bool register_video_writer(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (recorder::g_video_writer_type == nullptr) recorder::create_class(m);
    return reg.add_borrowed("PyVideoWriter", recorder::g_video_writer_type);
  });
}

}  // namespace tovrel::python
