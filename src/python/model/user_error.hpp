#pragma once
// The exceptions a model's own Python callables raise. A local run keeps them
// for its caller, so that the run's failure names the user's exception as its
// cause, traceback and all; where nobody waits for them (a served model) they
// are logged at ERROR with their traceback.
#include <string>
#include <string_view>

#include "model/python_call.hpp"

namespace tovrel::python::model {

/// The first exception a model's callables raised during one local run.
/// Used with the interpreter lock held only; the lock guards it.
class UserExceptions {
 public:
  /// Keeps `error` with its display unless one is kept already.
  void keep(const py::error_already_set& error);
  /// The kept exception when `message` holds its display, else None.
  py::object cause_of(std::string_view message) const;

 private:
  HeldRef exception_;
  std::string display_;
};

/// Called with the interpreter lock held when the model callable `callable`
/// raised `error`: kept in `kept` when there is one, else logged at ERROR
/// with its traceback.
void note_user_exception(const py::error_already_set& error, UserExceptions* kept,
                         std::string_view callable);

}  // namespace tovrel::python::model
