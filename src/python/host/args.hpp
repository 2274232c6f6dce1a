#pragma once
// Hand conversion of call arguments, with the interpreter's own wording for
// argument errors (positional counts, unknown or repeated keywords, and
// "argument '{name}': ..." for values of the wrong type).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "spaces/common.hpp"

namespace tovrel::python::host {

// How a callable takes its arguments: `names` in signature order, of which
// the first `positional` may be given by position (the rest are
// keyword-only) and the first `required` must be given.
struct Signature {
  const char* function;  // shown as "{function}()"
  std::vector<const char*> names;
  std::size_t positional = 0;
  std::size_t required = 0;
};

// One slot per name, null where the argument was not given.
std::vector<py::object> bind_args(const Signature& sig, const py::args& args,
                                  const py::kwargs& kwargs);

// A Python bool or a NumPy bool scalar.
bool is_bool_like(py::handle obj);
// The truth of a bool argument; anything else raises TypeError naming it.
bool bool_arg(py::handle obj, const char* name);
// None or a str; anything else raises TypeError naming it.
std::optional<std::string> opt_str_arg(py::handle obj, const char* name);
// None or a float (the interpreter's float conversion); TypeError names it.
std::optional<double> opt_float_arg(py::handle obj, const char* name);

// Runs the conversion of the argument `name`; an exception it raises gets the
// note "while processing '{name}'" where the interpreter offers add_note.
template <class F>
auto with_note(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    const py::object& value = e.value();
    if (value && hasattr_checked(value, "add_note")) {
      try {
        value.attr("add_note")(py::str(fmt::format("while processing '{}'", name)));
      } catch (py::error_already_set&) {
      }
    }
    throw;
  }
}

}  // namespace tovrel::python::host
