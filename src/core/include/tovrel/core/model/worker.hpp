#pragma once
/// The owner of one model handler, which either serves it (server.hpp) or runs
/// it locally against a remote environment (local.hpp).
///
///   auto served = ModelWorker(handler).serve(ServeModelOptions::for_bind(bind));
///   auto report = ModelWorker(handler).run_local(std::move(options), token);
#include <memory>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"
#include "tovrel/core/model/handler.hpp"
#include "tovrel/core/model/local.hpp"
#include "tovrel/core/model/server.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/runtime/driver.hpp"

namespace tovrel::service::model {

/// The owner of one model handler.
class ModelWorker {
 public:
  explicit ModelWorker(std::shared_ptr<ModelHandler> handler) : handler_(std::move(handler)) {}
  /// Binds, serves and closes (see BoundModelServer); returns once the
  /// handler has been closed, or at once when binding failed.
  tl::expected<void, Error> serve(ServeModelOptions options) &&;
  /// Runs the handler locally against a remote environment (see run_local in
  /// local.hpp) on the calling thread, then closes the handler whatever the
  /// outcome; a failed run and a failed close are joined under "local model
  /// run failed".
  tl::expected<runtime::RuntimeReport, Error> run_local(RunLocalOptions options,
                                                        exec::CancellationToken cancel) &&;

 private:
  std::shared_ptr<ModelHandler> handler_;
};

}  // namespace tovrel::service::model
