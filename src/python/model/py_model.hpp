#pragma once
// PyModel: a Python model (its predict callables and an optional route
// configuration callable) handed to the model service; build_handler, which
// makes one adapted model handler of it per serve or run; serving from
// Python; and the module function predict_seed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tovrel/core/model/handler.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/log/profile.hpp"

#include "borrow.hpp"
#include "model/python_call.hpp"

namespace tovrel::python {
class Registry;
}

namespace tovrel::python::model {

inline constexpr std::string_view kModelTarget = "_tovrel::model";
inline constexpr std::string_view kModelWorkerRole = "model_worker";

/// What a PyModel holds; it never changes after construction.
struct PyModel {
  std::optional<std::uint32_t> native_chunk;
  HeldRef predict_fn;
  std::shared_ptr<log::ProfileCollector> profile;
  HeldRef predict_chunk_fn;
  HeldRef predict_batch_fn;
  HeldRef predict_chunk_batch_fn;
  HeldRef configure_fn;
  HeldRef on_episode_end;
  HeldRef on_close;
  bool allow_fusion = true;
  BorrowFlag flag;

  PyModel() = default;
  PyModel(const PyModel&) = delete;
  PyModel& operator=(const PyModel&) = delete;
  /// Logs the profiling summary (once per collector), then releases the
  /// references.
  ~PyModel();

  /// The callables, for the garbage collector: a model object whose
  /// callables keep it (bound methods of an object holding the model) forms
  /// a cycle the collector must see. Clearing releases them; a model cleared
  /// so is only reachable by code the collection itself runs.
  int gc_traverse(visitproc visit, void* arg) const;
  void gc_clear() noexcept;
};

class UserExceptions;

/// A new adapted model handler over the model's callables (interpreter lock
/// held): its own routes and frame history, the callables shared. The
/// callables' exceptions go to `exceptions` when given, else to the log.
std::shared_ptr<::tovrel::service::model::ModelHandler> build_handler(
    const PyModel& model, std::shared_ptr<UserExceptions> exceptions = nullptr);

/// At interpreter exit: stops every model still serving (trigger fired, the
/// calls still open cancelled, so a drain waits for no client) and waits for
/// each serve to end (socket file removed, on_close run) until `until`; false
/// when `interrupt` fired first. Called with the interpreter lock held.
bool stop_served_models(const exec::CancellationToken& interrupt, exec::Deadline until);

/// Adds the PyModel class to the module.
bool register_model(Registry& reg);
/// Adds the predict_seed function to the module.
bool register_predict_seed(Registry& reg);

}  // namespace tovrel::python::model
