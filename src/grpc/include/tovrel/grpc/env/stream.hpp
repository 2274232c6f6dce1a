#pragma once
// The client half of one environment Join stream: an rpc::ClientStream
// (client_stream.hpp: the call, its completion queue, the queue of at most
// `kRequestChannelCapacity` requests, the poller role that one waiting
// caller at a time takes, the read and finish handling and the call's
// state) whose answers settle the answer slots of their request ids. An
// uncontended step is written and read by its own caller. Once the last
// sender is gone, a background job of the client runtime closes the
// client's half and reads the call to its end.
#include <atomic>
#include <condition_variable>
#include <cstddef>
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
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/client_stream.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/proto/pb.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tovrel::rpc::env {

inline constexpr std::size_t kRequestChannelCapacity = kClientStreamCapacity;

// What a request gets: its answer, the status the stream failed with, or
// the protocol error that ended it (an answer that did not decode).
using Answer = std::variant<pb::env::JoinResponse, ::grpc::Status, ProtocolError>;

// Where one request's answer lands. `ended` without an answer: the stream
// ended normally (or a later request took over the id).
struct AnswerSlot {
  std::optional<Answer> answer;
  bool ended = false;
  bool settled() const noexcept { return answer.has_value() || ended; }
  // Set once the slot is settled; the one field read without the stream's lock.
  std::atomic<bool> in{false};
};

// One thread waiting for whichever of several answers comes first (see
// RequestSender::watch). `fired` is set, and `cv` notified, when a watched
// slot is settled.
struct AnswerWatcher {
  std::condition_variable cv;
  std::atomic<bool> fired{false};
  void fire() {
    fired.store(true, std::memory_order_release);
    cv.notify_one();
  }
};

// "reset", "step", "render", "close", "configure", or "empty".
std::string_view request_kind(const pb::env::JoinRequest& request);

// The answer's alternative in debug form: "None", or for instance
// "Some(Step(StepResponse { .. }))".
std::string response_kind_debug(const pb::env::JoinResponse& response);

// The gRPC call behind a stream; internal to the stream.
class JoinCall;

// The sending side of the stream. When the last handle is gone the client's
// half of the call ends (WritesDone) once everything queued is written.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<JoinCall> call);
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender();

  // Ended: the stream had already ended before the request (no answer slot
  // could be opened); Closed: the call ended while queueing; Cancelled:
  // `cancel` fired while waiting for room; TimedOut: `deadline` passed while
  // waiting for room. The request is left as it was unless it was queued.
  enum class SendFailure { Ended, Closed, Cancelled, TimedOut };
  // Opens the answer slot of the request's id (a slot already open under
  // that id ends without an answer) and queues the request, waiting while
  // the queue is full, at most until `deadline`. Then it waits, as long, for
  // the request to be handed to gRPC; past the deadline the request stays
  // queued and goes out once the write ahead of it is done (whoever waits on
  // the stream starts it). On a stream that a protocol error ended, the slot
  // comes back settled with that error.
  tl::expected<std::shared_ptr<AnswerSlot>, SendFailure> send(
      pb::env::JoinRequest&& request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline deadline = exec::kNoDeadline);
  // Waits until the slot is settled, the deadline passes or `cancel` fires
  // (false then), running the call's completion queue meanwhile when no
  // other thread does.
  bool wait(AnswerSlot& slot, exec::Deadline deadline, const exec::CancellationToken* cancel);
  // Has `watcher` fired when the slot is settled; at once when it already is.
  // A watched slot is still read with `wait` (which returns at once then).
  void watch(AnswerSlot& slot, std::shared_ptr<AnswerWatcher> watcher);
  // Waits until `watcher` has fired (and clears it), the deadline passes or
  // `cancel` fires (false then), running the call's completion queue
  // meanwhile when no other thread does. One thread waits on a watcher.
  bool wait_watched(AnswerWatcher& watcher, exec::Deadline deadline,
                    const exec::CancellationToken* cancel);
  // A thread that calls wait_watched over and over (settling answers in
  // between) says so: while it holds the queue this way, senders leave their
  // writes to it (it starts them before it next waits), unless it is
  // blocked. Release when it stops; writes left then are started at once.
  void hold_queue(bool held);

  // Requests queued and not yet handed to gRPC; callers waiting for room.
  std::size_t queued() const;
  std::size_t waiting_senders() const;
  // Requests sent whose answers have not been read (abandoned ones included).
  std::size_t awaiting() const;
  // Where the call is in its life.
  ClientStream::State state() const;

 private:
  std::shared_ptr<JoinCall> call_;
};

// The handle of an open Join stream. Copies share the stream.
struct JoinStream {
  std::shared_ptr<RequestSender> requests;
};

// An answer is decoded only when it holds at most peer_message_field_limit
// fields (request_fields.hpp) plus this many per lane of the endpoint: a step
// answer's vector infos carry a few items per lane and info key, each of a few
// bytes. One of more fails the stream as an answer that does not decode does.
inline constexpr std::size_t kAnswerFieldsPerLane = 64;

// A Join call on its way to open: started on `channel` (with
// `authorization` as metadata when not empty) for an endpoint of `lanes`
// lanes, and waiting for the server's headers, so that a refusal is seen
// here. The wait may be taken up again and again, by one thread at a time;
// dropping the opening cancels the call.
class JoinOpening {
 public:
  JoinOpening(std::shared_ptr<::grpc::Channel> channel, std::string_view authorization,
              std::uint32_t lanes);
  JoinOpening(const JoinOpening&) = delete;
  JoinOpening& operator=(const JoinOpening&) = delete;
  ~JoinOpening();

  // None while the headers have not come (`deadline` passed or `cancel`
  // fired first); then the open stream, or the status of a refusal or a
  // transport failure. Call it no more once it gave a result.
  std::optional<tl::expected<JoinStream, ::grpc::Status>> wait_until(
      exec::Deadline deadline, const exec::CancellationToken* cancel);

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<JoinCall> call_;
};

}  // namespace tovrel::rpc::env
