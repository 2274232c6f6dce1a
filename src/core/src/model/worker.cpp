/*
 * Runs a model worker either behind a bound server or in the local process; both entry points
 * consume the worker, moving its handler out.
 */
#include "tovrel/core/model/worker.hpp"

#include <mutex>
#include <utility>

namespace tovrel::service::model {

tl::expected<void, Error> ModelWorker::serve(ServeModelOptions options) && {
  auto bound = BoundModelServer::bind(std::move(handler_), std::move(options));
  if (!bound) return tl::unexpected(std::move(bound.error()));
  return (*bound)->serve();
}

tl::expected<runtime::RuntimeReport, Error> ModelWorker::run_local(
    RunLocalOptions options, exec::CancellationToken cancel) && {
  if (!handler_) return tl::unexpected(Error::internal("model worker has no handler"));
  auto locked = std::make_shared<LockedHandler>();
  locked->handler = std::move(handler_);
  auto result = model::run_local(locked, std::move(options), std::move(cancel));
  tl::expected<void, Error> closed;
  {
    // on_close runs whether or not the run succeeded, under the handler's own lock, and
    // join_results then combines both outcomes.
    std::lock_guard lock(locked->lock);
    closed = locked->handler->on_close();
  }
  return join_results(std::move(result), std::move(closed), kLocalRunFailedLabel);
}

}  // namespace tovrel::service::model
