/*
 * Limits how many calls may wait for their request at once and cancels waits that outlast a stop
 * by the grace period. A call enters before its read and leaves right after it. Waits entered
 * before the stop share one timer, while later ones each arm their own. One mutex guards the
 * table, the id counter and the stopped flag.
 */
#include "tovrel/grpc/request_waits.hpp"

#include <fmt/format.h>

namespace tovrel::rpc {

RequestWaits::RequestWaits(std::string_view calls, std::size_t limit)
    : limit_(limit),
      refusal_(::grpc::StatusCode::RESOURCE_EXHAUSTED,
               fmt::format("too many {} waiting for their request", calls)) {}

std::optional<RequestWaits::Ticket> RequestWaits::enter(::grpc::ServerContext* context) {
  std::lock_guard g(mutex_);
  if (waiting_.size() >= limit_) return std::nullopt;
  const std::uint64_t id = next_++;
  // The raw context pointer must stay valid until leave() erases it.
  waiting_.emplace(id, context);
  return Ticket{id, stopped_};
}

void RequestWaits::leave(std::uint64_t id) {
  std::lock_guard g(mutex_);
  waiting_.erase(id);
}

void RequestWaits::cancel(std::uint64_t id) {
  std::lock_guard g(mutex_);
  // TryCancel runs under the mutex, so leave() cannot return, and the call cannot end, while its
  // context is in use. An id that already left is ignored.
  if (auto it = waiting_.find(id); it != waiting_.end()) it->second->TryCancel();
}

std::uint64_t RequestWaits::stop() {
  std::lock_guard g(mutex_);
  stopped_ = true;
  // Flag and boundary are taken under one lock: if the last id was 4, this returns 5, and ticket 5
  // is marked late.
  return next_;
}

void RequestWaits::cancel_before(std::uint64_t boundary) {
  std::lock_guard g(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first < boundary; ++it)
    it->second->TryCancel();
}

void stop_waiting_requests(const std::shared_ptr<RequestWaits>& waits,
                           const exec::RuntimeHandle& timers) {
  const std::uint64_t boundary = waits->stop();
  // The timer is not kept: dropping its handle leaves it armed.
  (void)timers.call_after(kLateRequestGrace, [waits, boundary] { waits->cancel_before(boundary); });
}

std::size_t RequestWaits::waiting() {
  std::lock_guard g(mutex_);
  return waiting_.size();
}

exec::TimerHandle arm_late_request(const std::shared_ptr<RequestWaits>& waits,
                                   const RequestWaits::Ticket& ticket,
                                   const exec::RuntimeHandle& timers) {
  if (!ticket.late) return {};
  return timers.call_after(kLateRequestGrace, [waits, id = ticket.id] { waits->cancel(id); });
}

::grpc::Status read_waited_request(const std::shared_ptr<RequestWaits>& waits,
                                   ::grpc::ServerContext* context, RawUnaryStreamer* call,
                                   const exec::RuntimeHandle& timers, ::grpc::ByteBuffer& out,
                                   bool& received) {
  received = false;
  const auto ticket = waits->enter(context);
  if (!ticket) return waits->refusal();
  const exec::TimerHandle late = arm_late_request(waits, *ticket, timers);
  received = call->Read(&out);
  // Leaves whether or not the read succeeded; a timer firing afterwards finds no entry.
  waits->leave(ticket->id);
  (void)late.cancel();
  return ::grpc::Status::OK;
}

}  // namespace tovrel::rpc
