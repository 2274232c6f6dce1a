#pragma once
// The client half of one Join stream: the bounded request channel that feeds
// the call, the table of requests waiting for their answers, and the response
// pump that matches answers to requests by id.
//
// Writes: whoever queues a request then tries to become the writer and
// writes everything queued, in order, under the stream's write role; callers
// that find the role taken leave their request to the current writer. So an
// uncontended step is written by its own caller (no thread hand-off), the
// order of entry is kept, and at most `kRequestChannelCapacity` requests wait
// between the callers and the transport.
//
// Reads: one response pump per stream (a blocking job on the client runtime)
// is the only reader; it completes the answer slot of each answer's id and,
// when the stream ends or fails, answers every waiter at once.
#include <cstddef>
#include "tovrel/proto/pb.hpp"
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <grpcpp/support/status.h>
#include <tl/expected.hpp>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/oneshot.hpp"

namespace grpc {
class Channel;
class ClientContext;
template <class W, class R>
class ClientReaderWriter;
}  // namespace grpc

namespace tovrel::rpc::env {

inline constexpr std::size_t kRequestChannelCapacity = 32;

// What an answer slot delivers: the answer, or the status the stream failed
// with. A slot dropped without either means the stream ended normally (or
// the entry was replaced).
using Answer = std::variant<pb::env::JoinResponse, ::grpc::Status>;
using AnswerSender = exec::OneShotSender<Answer>;
using AnswerReceiver = exec::OneShotReceiver<Answer>;

// The requests of one stream waiting for their answers, by request id. Open
// (present) from creation; closed for good once the stream ends or fails.
struct PendingMap {
  std::mutex mutex;
  std::optional<std::unordered_map<std::string, AnswerSender>> entries{std::in_place};
};

std::shared_ptr<PendingMap> new_pending();

// One item of a Join call's incoming stream: an answer, the failure the
// call ended with (its status and gRPC's description of the cause), or its
// normal end.
struct StreamFailure {
  ::grpc::Status status;
  std::string source;
};
struct StreamEnd {};
using StreamItem = std::variant<pb::env::JoinResponse, StreamFailure, StreamEnd>;

// Routes one item to the pending map: an answer to the slot of its id (a
// warning and nothing else when no request waits for it); a failure status
// to every slot, closing the map; the end of the stream closes the map and
// drops every slot.
void dispatch_response(PendingMap& pending, StreamItem item);

// "reset", "step", "render", "close", "configure", or "empty".
std::string_view request_kind(const pb::env::JoinRequest& request);

// The answer's alternative in debug form: "None", or for instance
// "Some(Step(StepResponse { .. }))".
std::string response_kind_debug(const pb::env::JoinResponse& response);

// The gRPC call behind a stream: its context, the reader-writer, the queue
// of requests not yet written and the write role. Shared by the senders and
// the pump; internal to the stream.
class JoinCall;

// Starts the response pump of `call` as a blocking job of the client
// runtime: it reads every answer and hands it to dispatch_response, then
// the call's end or failure; then it ends.
void spawn_response_pump(std::shared_ptr<JoinCall> call, std::shared_ptr<PendingMap> pending);

// The sending side of the request channel. When the last handle is gone the
// channel closes and the client's half of the call ends (WritesDone) once
// everything queued is written.
class RequestSender {
 public:
  RequestSender(exec::Sender<pb::env::JoinRequest> tx, std::shared_ptr<JoinCall> call);
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender();

  enum class SendFailure { Closed, Cancelled };
  // Queues the request (waiting while the channel is full) and writes what
  // is queued unless another caller is writing. Fails when the call is over
  // (Closed) or when `cancel` fires while waiting for room.
  tl::expected<void, SendFailure> send(pb::env::JoinRequest request,
                                       const exec::CancellationToken* cancel = nullptr);

  // Requests queued and not yet taken by the writer; callers waiting for
  // room in the full channel.
  std::size_t queued() const;
  std::size_t waiting_senders() const;

 private:
  exec::Sender<pb::env::JoinRequest> tx_;
  std::shared_ptr<JoinCall> call_;
};

// The handle of an open Join stream. Copies share the stream.
struct JoinStream {
  std::shared_ptr<RequestSender> requests;
  std::shared_ptr<PendingMap> pending;
};

// Opens the Join call on `channel`: sends `authorization` as metadata when
// not empty, waits for the server's headers so that a refusal is seen here,
// then starts the response pump on the client runtime. A refusal or a
// transport failure is returned as the call's status. `cancel` abandons the
// wait for the headers (the call is cancelled).
tl::expected<JoinStream, ::grpc::Status> open_join_stream(std::shared_ptr<::grpc::Channel> channel,
                                                          std::string_view authorization,
                                                          const exec::CancellationToken* cancel);

namespace detail {
/// Whether an opened call was answered trailers-only (a status without headers: the server
/// refused it). gRPC C++ has no public accessor for this: the answer comes from the callback
/// API's InternalTrailersOnly, the one use of an internal gRPC member in the project, kept
/// here and pinned by the ClientInternals test in env_client_peer_test.cpp.
bool refused_without_headers(::grpc::ClientContext& context);
}  // namespace detail

}  // namespace tovrel::rpc::env
