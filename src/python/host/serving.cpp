#include "host/serving.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "tovrel/core/env/lanes.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/services.hpp"

#include "client/race.hpp"
#include "host/py_ref.hpp"
#include "host/signals.hpp"

namespace tovrel::python::host {

std::string close_timed_out_text(std::chrono::nanoseconds timeout) {
  return fmt::format("close timed out after {}ms", timeout.count() / 1'000'000);
}

namespace {

tl::expected<void, service::Error> run_env_server(std::shared_ptr<rpc::env::Environment> adapter,
                                                  ServerResources& res,
                                                  const rpc::ShutdownTrigger& trigger,
                                                  const exec::CancellationToken& hurry,
                                                  const exec::CancellationToken& leave,
                                                  bool& abandon_runtime) {
  const exec::RuntimeHandle rt = res.runtime->handle();
  exec::CancellationToken stop_idle;
  auto idle = rpc::start_idle_shutdown(res.options.idle_timeout, trigger, rt, stop_idle);
  const std::chrono::nanoseconds drain = res.options.drain_timeout.value_or(kDefaultDrainTimeout);
  const std::chrono::nanoseconds close = res.options.close_timeout.value_or(kDefaultCloseTimeout);
  auto service = rpc::env::env_service_from_shared(
      adapter, trigger, service::to_lifecycle(res.options), std::move(idle), rt);

  std::optional<std::string> serving_error;
  {
    ::grpc::ServerBuilder builder;
    proto::apply_service_settings(builder);
    rpc::apply_server_keepalive(builder);
    service->register_on(builder);
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server) {
      serving_error = "the gRPC server could not be started";
      rpc::release_listener(rpc::make_acceptor(std::move(res.listener)));
    } else if (auto started = service->start_sessions(); !started) {
      serving_error = started.error().to_string();
      server->Shutdown(std::chrono::system_clock::now());
      rpc::release_listener(rpc::make_acceptor(std::move(res.listener)));
    } else {
      // Stops accepting, closes the listener and removes the Unix socket
      // file it bound, then drains for at most `drain`.
      auto served = rpc::serve_until_shutdown(*server, rpc::make_acceptor(std::move(res.listener)),
                                              trigger, drain, "tovrel-env-accept", hurry,
                                              [&] { return service->calls_open(); });
      service->stop_sessions();
      if (!served) serving_error = served.error().to_string();
    }
  }

  std::optional<std::string> close_error;
  {
    // The lane adapter's close blocks its caller: run it on the pool, bounded.
    auto pending = rt.submit_blocking([adapter]() -> rpc::env::CloseResult {
      auto r = adapter->close().recv();
      if (!r)
        return tl::unexpected(
            rpc::EnvError::make(rpc::EnvErrorCode::Internal, "close ended without an answer"));
      return std::move(*r);
    });
    // A signal during the close stops the wait: the one that ends the drain
    // when the drain ended on its own, else the next one.
    exec::CancellationToken give_up;
    std::optional<exec::CancelRegistration> on_hurry;
    if (!hurry.is_cancelled())
      on_hurry.emplace(hurry.on_cancel([give_up] { (void)give_up.cancel(); }));
    auto on_leave = leave.on_cancel([give_up] { (void)give_up.cancel(); });
    auto outcome = await_close_with_timeout(close, std::move(pending), &give_up);
    if (!outcome && outcome.error() == Elapsed::GivenUp) {
      // The close goes on in the background; the interpreter's exit does not
      // wait for it either.
      abandon_runtime = true;
      PythonGate::abandon(GateKind::Environment);
      TOVREL_WARN(kServerLogTarget,
                  "interrupted while the environment closes; it is left to finish in the "
                  "background");
    } else if (!outcome) {
      close_error = close_timed_out_text(close);
      abandon_runtime = true;
    } else if (!*outcome) {
      close_error = rpc::EnvError::make(rpc::EnvErrorCode::Internal,
                                        "close task panicked: the close ended without an answer")
                        .to_string();
    } else if (!**outcome) {
      close_error = (**outcome).error().to_string();
    }
  }
  service.reset();
  adapter.reset();
  stop_idle.cancel();

  if (!serving_error && !close_error) return {};
  if (serving_error && !close_error)
    return tl::unexpected(service::Error::internal(*serving_error));
  if (!serving_error) return tl::unexpected(service::Error::internal(*close_error));
  return tl::unexpected(service::Error::internal(fmt::format(
      "environment server failed: {}; close hook failed: {}", *serving_error, *close_error)));
}

}  // namespace

void dispose_runtime(std::unique_ptr<exec::Runtime> runtime, bool abandon) {
  if (!runtime) return;
  if (!abandon) {
    runtime.reset();
    return;
  }
  try {
    std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
  } catch (const std::exception&) {
    // No thread for it: the runtime went down with the thread's body, here.
  }
}

tl::expected<void, service::Error> run_server(ServerResources& res, const std::string& address,
                                              const rpc::ShutdownTrigger& trigger,
                                              RunSignals signals,
                                              std::optional<py::error_already_set>* interrupted) {
  TOVREL_INFO(kServerLogTarget, fmt::format("EnvService serving on {}", address));
  std::unique_ptr<SignalTask> signal_task;
  // Cancelled by a signal once serving stops: ends the drain; by the next
  // one: ends the wait for the close.
  exec::CancellationToken hurry;
  exec::CancellationToken leave;
  if (signals != RunSignals::kNone) {
    signal_task = SignalTask::spawn(
        trigger, res.runtime->handle(),
        SignalWatch{true, kServerLogTarget, "shutdown requested via SIGTERM; stopping EnvServer",
                    signals == RunSignals::kOtherThread},
        hurry, leave);
    // A signal that Python noted before the handlers were in place is acted on now, or it
    // would wait for serving to end by other means.
    if (signal_task && signals == RunSignals::kMainThread && interrupted != nullptr) {
      *interrupted = client::check_signals_released();
      if (*interrupted) (void)trigger.trigger("sigint");
    }
  }

  std::shared_ptr<rpc::env::Environment> adapter;
  if (auto* lanes = std::get_if<PyServerEnv::Lanes>(&res.env.kind)) {
    std::vector<std::unique_ptr<service::Env>> envs;
    envs.reserve(lanes->size());
    for (auto& lane : *lanes) envs.push_back(std::move(lane));
    lanes->clear();
    // Each Python environment on its own lane thread, from its first call
    // to its close.
    auto lane_env = service::LaneEnv::create(std::move(envs));
    if (!lane_env) {
      if (signal_task) signal_task->stop();
      // Never served: the listener goes with its socket file, as after a run.
      rpc::release_listener(rpc::make_acceptor(std::move(res.listener)));
      return tl::unexpected(service::Error::internal(lane_env.error().to_string()));
    }
    adapter = std::make_shared<service::WireLaneAdapter>(std::move(*lane_env));
  } else {
    auto& vec = std::get<std::unique_ptr<PyVectorEnv>>(res.env.kind);
    adapter = std::make_shared<service::WireEnvAdapter>(std::move(vec));
  }

  bool abandon = false;
  auto result = run_env_server(std::move(adapter), res, trigger, hurry, leave, abandon);
  if (signal_task) signal_task->stop();
  dispose_runtime(std::move(res.runtime), abandon);
  return result;
}

tl::expected<void, service::Error> close_unserved(ServerResources& res,
                                                  const std::function<bool()>& interrupted) {
  const std::chrono::nanoseconds close = res.options.close_timeout.value_or(kDefaultCloseTimeout);
  auto pending = res.runtime->submit_blocking([env = std::move(res.env)]() mutable {
    auto r = env.close();
    env = PyServerEnv{};  // dropped here, in every case
    return r;
  });
  auto outcome = await_close_with_timeout(close, std::move(pending), nullptr, interrupted);
  bool abandon = false;
  tl::expected<void, service::Error> result;
  if (!outcome && outcome.error() == Elapsed::GivenUp) {
    // The close goes on in the background; the caller reports the interruption.
    abandon = true;
    TOVREL_WARN(kServerLogTarget,
                "interrupted while the environment closes; it is left to finish in the "
                "background");
  } else if (!outcome) {
    abandon = true;
    result = tl::unexpected(service::Error::internal(close_timed_out_text(close)));
  } else if (!*outcome) {
    result = tl::unexpected(service::Error::internal("runtime error: close task panicked"));
  } else if (!**outcome) {
    result = tl::unexpected(service::Error::internal((**outcome).error().to_string()));
  }
  dispose_runtime(std::move(res.runtime), abandon);
  return result;
}

}  // namespace tovrel::python::host
