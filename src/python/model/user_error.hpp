#pragma once
// The exceptions a model's own Python callables raise. A local run keeps them
// for its caller, so that the run's failure names the user's exception as its
// cause, traceback and all; where nobody waits for them (a served model) they
// are logged at ERROR with their traceback.
#include <string>
#include <string_view>

#include "tovrel/exec/cancel.hpp"

#include "model/python_call.hpp"

namespace tovrel::python::model {

/// The first exception a model's callables raised during one local run, and
/// the first KeyboardInterrupt or SystemExit any of the run's Python
/// callables raised (a Ctrl-C landing in one, a callable ending the program),
/// which stops the run (`stop`, the run's token, is cancelled on a pool
/// thread) and is raised to the run's caller as it was. Used with the interpreter lock held only;
/// the lock guards it.
class UserExceptions {
 public:
  explicit UserExceptions(exec::CancellationToken stop) : stop_(std::move(stop)) {}

  /// Keeps `error` with its display unless one is kept already; an interrupt
  /// is kept as such too.
  void keep(const py::error_already_set& error);
  /// True when `error` is a KeyboardInterrupt or SystemExit: kept as the
  /// run's interrupt (the first one), and the run is stopped.
  bool keep_interrupt(const py::error_already_set& error);
  /// The kept exception when `message` holds its display, else None.
  py::object cause_of(std::string_view message) const;
  /// Raises the kept interrupt, with its traceback, when there is one.
  void raise_interrupt() const;

 private:
  HeldRef exception_;
  std::string display_;
  HeldRef interrupt_;
  exec::CancellationToken stop_;
};

/// Called with the interpreter lock held when the model callable `callable`
/// raised `error`: kept in `kept` when there is one, else logged at ERROR
/// with its traceback.
void note_user_exception(const py::error_already_set& error, UserExceptions* kept,
                         std::string_view callable);

}  // namespace tovrel::python::model
