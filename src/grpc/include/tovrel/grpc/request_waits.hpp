#pragma once
// Unary calls taken at their headers, and the bound on those whose request
// has not come yet.
//
// gRPC hands a unary call to a server only once its request is in; until
// then the call is gRPC's own, out of the server's sight: about 12 KiB each,
// with no bound (a peer that sends headers only, 20,000 times on one
// connection, took a served model from 36 to 274 MB), and a drain cannot cut
// them. So the servers register their unary methods (and the health Watch)
// as bidirectional streams of raw bytes, which gRPC hands over at the
// headers: the server then reads the one request itself while the call holds
// one of a bounded number of places of its method, refuses the calls beyond
// them with RESOURCE_EXHAUSTED "too many {} waiting for their request", and
// cancels those still waiting a second after shutdown began (a call that has
// not sent its request is no work in progress). The wire is the same for the client,
// which still makes a unary call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/status.h>

#include "tovrel/exec/runtime.hpp"

namespace tovrel::rpc {

// How many calls of one method may wait for their request at once, unless
// the server says otherwise.
inline constexpr std::size_t kMaxWaitingRequests = 64;
// How long a call that came once shutdown had begun (on a connection made
// just before) may wait for its request.
inline constexpr std::chrono::seconds kLateRequestGrace{1};

// The calls of one method that wait for their request.
class RequestWaits {
 public:
  struct Ticket {
    std::uint64_t id = 0;
    bool late = false;  // shutdown had begun when the call came
  };

  // `calls` names the method's calls in the refusal ("handshakes"); at most
  // `limit` wait at once.
  explicit RequestWaits(std::string_view calls, std::size_t limit = kMaxWaitingRequests);
  RequestWaits(const RequestWaits&) = delete;
  RequestWaits& operator=(const RequestWaits&) = delete;

  // A ticket for `context`, or none when `limit` calls wait already.
  std::optional<Ticket> enter(::grpc::ServerContext* context);
  // The request came, or the read failed: the context is no longer touched.
  void leave(std::uint64_t id);
  // Cancels the call of `id` when it still waits.
  void cancel(std::uint64_t id);
  // Shutdown begins: the calls that come from now on are late. Returns the
  // boundary to give cancel_before.
  std::uint64_t stop();
  // Cancels the calls still waiting that came before `boundary`.
  void cancel_before(std::uint64_t boundary);
  // Calls waiting now.
  std::size_t waiting();

  // The status of a call refused for want of a place.
  const ::grpc::Status& refusal() const noexcept { return refusal_; }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, ::grpc::ServerContext*> waiting_;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
  std::size_t limit_;
  ::grpc::Status refusal_;
};

// Shutdown begins for `waits`: the calls waiting now are cancelled after
// kLateRequestGrace unless their request came by then (a client's request may
// be on its way behind the headers), on `timers`.
void stop_waiting_requests(const std::shared_ptr<RequestWaits>& waits,
                           const exec::RuntimeHandle& timers);

// A late call's cancellation after kLateRequestGrace, armed on `timers` (an
// empty handle for a call that is not late).
exec::TimerHandle arm_late_request(const std::shared_ptr<RequestWaits>& waits,
                                   const RequestWaits::Ticket& ticket,
                                   const exec::RuntimeHandle& timers);

// On gRPC's synchronous threads: a unary method marked streamed (a
// StreamedUnaryHandler of raw bytes). Reads the call's request into `out`
// while it holds a place among `waits`: OK with `received` false when no
// request came (the client left or half-closed, or shutdown cut the wait),
// the refusal when there is no place.
using RawUnaryStreamer = ::grpc::ServerUnaryStreamer<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
::grpc::Status read_waited_request(const std::shared_ptr<RequestWaits>& waits,
                                   ::grpc::ServerContext* context, RawUnaryStreamer* call,
                                   const exec::RuntimeHandle& timers, ::grpc::ByteBuffer& out,
                                   bool& received);

// On the asynchronous API: a generated service `Base` whose unary or
// server-streaming methods are taken at their headers (take_at_headers), as
// raw bidirectional streams (request_at_headers asks for the next call).
using RawCallStream = ::grpc::ServerAsyncReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
template <class Base>
class AtHeaders : public Base {
 public:
  void take_at_headers(int index) {
    // A streamed handler makes the method a bidirectional stream for gRPC;
    // marked raw, it is then served asynchronously (the handler goes).
    this->MarkMethodStreamed(
        index, new ::grpc::internal::StreamedUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
                   [](::grpc::ServerContext*, RawUnaryStreamer*) {
                     return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "");
                   }));
    this->MarkMethodRaw(index);
  }
  void request_at_headers(int index, ::grpc::ServerContext* context, RawCallStream* stream,
                          ::grpc::CompletionQueue* call_cq,
                          ::grpc::ServerCompletionQueue* notify_cq, void* tag) {
    this->RequestAsyncBidiStreaming(index, context, stream, call_cq, notify_cq, tag);
  }
};

}  // namespace tovrel::rpc
