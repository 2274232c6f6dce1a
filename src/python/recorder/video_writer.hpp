#pragma once
// The Python class PyVideoWriter: the threaded AV1 recorder.

namespace tovrel::python {

class Registry;

/// Adds PyVideoWriter. False with a Python error set on failure.
bool register_video_writer(Registry& reg);

}  // namespace tovrel::python
