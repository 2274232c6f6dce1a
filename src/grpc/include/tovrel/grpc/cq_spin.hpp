#pragma once
// Waiting on a completion queue with a learned spin first (exec::SpinWait):
// a driver that expects its peer's answer within microseconds polls the
// queue for that short while instead of letting its vCPU halt.

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>

#include "tovrel/exec/spin.hpp"

namespace tovrel::rpc {

// The queue's next event until `deadline` (any time point AsyncNext takes),
// after a spin that `spin` plans. Every wait teaches `spin` how long waits
// last, except a blocking wait that ends because the queue shut down.
template <class T>
::grpc::CompletionQueue::NextStatus next_spinning(::grpc::CompletionQueue& cq, void** tag, bool* ok,
                                                  const T& deadline, exec::SpinWait& spin) {
  const auto start = exec::Clock::now();
  auto status = ::grpc::CompletionQueue::TIMEOUT;
  const bool caught = spin.spin(start, [&] {
    status = cq.AsyncNext(tag, ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    return status != ::grpc::CompletionQueue::TIMEOUT;
  });
  if (caught) return status;
  status = cq.AsyncNext(tag, ok, deadline);
  if (status != ::grpc::CompletionQueue::SHUTDOWN) spin.record(exec::Clock::now() - start);
  return status;
}

}  // namespace tovrel::rpc
