#pragma once
// PyViewer: the live viewer (terminal view and loopback HTTP page) for Python.
namespace tovrel::python {
class Registry;

/// Row 25: the PyViewer class.
bool register_viewer(Registry& reg);

}  // namespace tovrel::python
