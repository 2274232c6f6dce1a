#pragma once
// Waiting on a completion queue with a short spin first (exec::SpinPolicy):
// a driver that expects its peer's answer within microseconds polls the
// queue for that short while instead of letting its vCPU halt.

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>

#include "tovrel/exec/spin.hpp"

namespace tovrel::rpc {

// The queue's next event until `deadline` (any time point AsyncNext takes),
// after a spin that `spin` decides on. For a driver that also takes work
// from threads of its own process: `posted` looks (without a system call)
// whether such work came, at every turn of the spin; `blocking` is called
// when the spin ends without an event, just before the blocking wait, and a
// true from it skips that wait. (Where posters skip waking a spinning
// driver, `blocking` is where the driver stops counting as spinning and
// looks once more.) TIMEOUT when `posted` or `blocking` ended the wait.
template <class T, class Posted, class Blocking>
::grpc::CompletionQueue::NextStatus next_spinning(::grpc::CompletionQueue& cq, void** tag, bool* ok,
                                                  const T& deadline, exec::SpinPolicy& spin,
                                                  Posted&& posted, Blocking&& blocking) {
  auto status = ::grpc::CompletionQueue::TIMEOUT;
  const bool caught = spin.spin(
      [&] {
        status = cq.AsyncNext(tag, ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
        return status != ::grpc::CompletionQueue::TIMEOUT;
      },
      posted);
  if (caught) return status;
  if (blocking()) return ::grpc::CompletionQueue::TIMEOUT;
  return cq.AsyncNext(tag, ok, deadline);
}

}  // namespace tovrel::rpc
