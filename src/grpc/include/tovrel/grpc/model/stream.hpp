#pragma once
/// The client half of one model Join stream, driven by its callers: there is
/// no thread of its own. It is an rpc::ClientStream (client_stream.hpp), the
/// same as the environment client's, without the spin.
///
/// A caller writes its own request (or, when a write is in progress, leaves
/// it in the queue of at most 32 unsent requests for whoever finishes that
/// write) and then waits for its answer. While it waits, one waiting caller
/// at a time holds the poller role: it polls the completion queue for at
/// most 100 ms at a time, hands every answer to the caller whose request id
/// it carries, starts the next queued write and, when the stream ends or
/// fails, answers every waiter at once. A waiter whose answer came in gives
/// the role up, and another waiter takes it. So a lone caller sends, reads
/// and returns on its own thread. An answer that does not decode fails
/// every waiter with INTERNAL naming it, and the stream takes no more
/// requests.
///
/// A caller that stops waiting (deadline, cancellation) removes its entry at
/// once; the answer that comes later for the request it sent is dropped
/// without a record, and the id may be used again right away. Answers for
/// ids that nobody waits for are logged and dropped.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <grpcpp/support/status.h>
#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/client_stream.hpp"
#include "tovrel/proto/pb.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tovrel::rpc::model {

inline constexpr std::size_t kRequestChannelCapacity = kClientStreamCapacity;

/// What a waiter receives: its answer, or the status the stream ended with.
using Answer = std::variant<pb::model::JoinResponse, ::grpc::Status>;

/// "resolve_adapter", "predict", "release_adapter", "close", "grouped_predict",
/// "reset_adapter", or "empty".
std::string_view request_kind(const pb::model::JoinRequest& request);
/// The answer's alternative in debug form: "None", or for instance
/// "Some(Predict(PredictResponse { .. }))".
std::string response_kind_debug(const pb::model::JoinResponse& response);

class JoinStream;

namespace detail {
struct Waiter;
}  // namespace detail

/// A request sent on a Join stream, waiting for its answer. Dropping it
/// before the answer came abandons the request.
class PendingAnswer {
 public:
  PendingAnswer() = default;
  PendingAnswer(PendingAnswer&&) noexcept = default;
  PendingAnswer& operator=(PendingAnswer&& other) noexcept;
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer();

  /// The answer, or none when the deadline passed or `cancel` fired first
  /// (noticed within 100 ms); waiting again is allowed.
  std::optional<Answer> wait_until(exec::Deadline deadline,
                                   const exec::CancellationToken* cancel = nullptr);
  /// Gives the request up now (what dropping does).
  void abandon();

  const std::string& request_id() const noexcept;

 private:
  friend class JoinStream;
  PendingAnswer(std::shared_ptr<JoinStream> stream, std::shared_ptr<detail::Waiter> waiter)
      : stream_(std::move(stream)), waiter_(std::move(waiter)) {}

  std::shared_ptr<JoinStream> stream_;
  std::shared_ptr<detail::Waiter> waiter_;
};

/// One Join call and its pending requests. Shared by the client's request
/// sender and the waiting calls; the call itself ends once the request
/// sender is gone (JoinSender).
class JoinStream : public std::enable_shared_from_this<JoinStream> {
 public:
  enum class SubmitError {
    InFlight,   ///< a request with this id waits for its answer
    Closed,     ///< the stream has ended: nothing more can be sent
    Cancelled,  ///< `cancel` fired while the request waited for room
    NoRoom,     ///< `send_until` passed while the request waited for room
  };

  /// Opens the Join call: sends `authorization` as metadata when not empty and
  /// waits (at most 10 s, or until `cancel` fires) for the server's headers,
  /// so that a refusal is seen here as the call's status. Headers that do
  /// not come within the 10 s give DEADLINE_EXCEEDED saying so.
  static tl::expected<std::shared_ptr<JoinStream>, ::grpc::Status> open(
      std::shared_ptr<::grpc::Channel> channel, std::string_view authorization,
      const exec::CancellationToken* cancel = nullptr);

  JoinStream(const JoinStream&) = delete;
  JoinStream& operator=(const JoinStream&) = delete;
  ~JoinStream();

  /// Registers the request's id, then writes the request, or queues it while
  /// another write is in progress (waiting, and reading for others, while 32
  /// requests are queued). The id is the request's request_id. Waiting for
  /// room, and for the request to be handed to gRPC, ends at `send_until`;
  /// a request queued by then goes out while its answer is waited for.
  /// The request is read (serialised and its id copied), not kept.
  tl::expected<PendingAnswer, SubmitError> submit(const pb::model::JoinRequest& request,
                                                  const exec::CancellationToken* cancel = nullptr,
                                                  exec::Deadline send_until = exec::kNoDeadline);
  /// The same for a request whose ByteSizeLong() gave `size` just before
  /// (it is not sized again).
  tl::expected<PendingAnswer, SubmitError> submit(const pb::model::JoinRequest& request,
                                                  std::size_t size,
                                                  const exec::CancellationToken* cancel,
                                                  exec::Deadline send_until);

  /// Completes every waiter with `status` and leaves the map empty; waiters
  /// registered afterwards are not touched.
  void fail_all_pending(const ::grpc::Status& status);
  /// The same with UNAVAILABLE "model join stream ended".
  void fail_all_pending();

  /// True once the call has ended or broken: later submits fail with Closed.
  bool ended() const;
  /// Where the call is in its life.
  ClientStream::State state() const;
  /// Requests waiting for their answers.
  std::size_t pending() const;

  /// Closes the client's half of the call (after the queued writes) and reads
  /// the call to its end on a pool thread, cancelling it when the server has
  /// not ended it within 5 s. Called when the request sender goes.
  void close_requests();

  struct Impl;

 private:
  friend class PendingAnswer;
  explicit JoinStream(std::unique_ptr<Impl> impl);

  std::optional<Answer> wait(detail::Waiter& waiter, exec::Deadline deadline,
                             const exec::CancellationToken* cancel);
  void abandon(const std::shared_ptr<detail::Waiter>& waiter);

  std::unique_ptr<Impl> impl_;
};

/// The sending half of a Join stream: dropping the last copy closes the
/// client's half of the call (see JoinStream::close_requests).
class JoinSender {
 public:
  explicit JoinSender(std::shared_ptr<JoinStream> stream) : stream_(std::move(stream)) {}
  JoinSender(const JoinSender&) = delete;
  JoinSender& operator=(const JoinSender&) = delete;
  ~JoinSender() {
    if (stream_) stream_->close_requests();
  }
  const std::shared_ptr<JoinStream>& stream() const noexcept { return stream_; }

 private:
  std::shared_ptr<JoinStream> stream_;
};

}  // namespace tovrel::rpc::model
