#pragma once
// PyViewer: the live viewer (terminal view and loopback HTTP page) for Python.
namespace tovrel::python {
class Registry;

/// Adds the PyViewer class to the module.
bool register_viewer(Registry& reg);

}  // namespace tovrel::python
