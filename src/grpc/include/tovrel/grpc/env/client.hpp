#pragma once
// The client of a remote environment endpoint (tovrel.env.v1.EnvService).
//
//   auto client = EnvClient::connect_with_token("tcp://127.0.0.1:50051", "");
//   auto hs = client->handshake();          // Connected -> Ready
//   auto answer = client->step(request);    // over the Join stream
//
// Every operation runs on the calling thread and blocks; the client sets no
// deadline of its own. A caller that bounds an operation starts it
// (start_step and friends), waits on the returned PendingCall with its own
// deadline or cancellation token, and may drop the call to abandon it: the
// request has been sent and the endpoint still runs it, its late answer is
// dropped. A start given a deadline gives up waiting for the stream to open,
// or for room in it, at that deadline and hands back the call unsent; waiting
// on it goes on opening and sending, each wait bounded by its own deadline.
// The unary calls (handshake, shutdown) take an optional cancellation token
// that cancels the gRPC call.
//
// One EnvClient may be used from any number of threads at once: requests on
// the Join stream are pipelined and each answer reaches its own caller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/core/v1/core.pb.h"
#include "tovrel/env/v1/env.pb.h"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/semaphore.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/env/stream.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/phases.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tovrel::rpc::env {

// The client's life-cycle state. A stored byte other than 0 and 1 reads as
// Closed.
enum class ClientState : std::uint8_t { Connected = 0, Ready = 1, Closed = 2 };

// What a successful handshake tells its caller.
struct EnvHandshake {
  // The endpoint's contract exactly as received (spec and both spaces present).
  pb::core::EnvContract env_contract;
  std::string selected_workflow_edition;
  // The editions the endpoint offered, as received.
  proto::SessionOffer offered;
  proto::CapabilityMap capabilities;
  // The contract's num_envs, 0 read as 1.
  std::uint32_t num_envs = 1;

  proto::SessionOffer session_offer() const { return offered; }
};

// The endpoint timing of the last answer an operation received.
struct LastTiming {
  std::optional<std::uint64_t> endpoint_total_ns;
  proto::EndpointPhases phases;
  bool operator==(const LastTiming&) const = default;
};

// The endpoint timing an answer carries: missing plain durations read 0,
// a missing total or lane skew stays absent.
LastTiming timing_of(const pb::env::JoinResponse& response);

// Checks the contract of a handshake answer: spec, then observation space,
// then action space present (Protocol HandshakeFailed otherwise).
tl::expected<void, Error> validate_env_contract(const pb::core::EnvContract& contract);

// The most lanes a client takes from a handshake, whatever their size.
inline constexpr std::uint32_t kMaxLanes = 65'536;

// Checks a handshake's lane count (0 read as 1): refused (Protocol
// HandshakeFailed, naming the count) above kMaxLanes, or when one answer
// for that many lanes could not fit in a 256 MiB message, given the bytes
// every lane's part of a step answer takes at least.
tl::expected<void, Error> validate_lane_count(const pb::core::EnvContract& contract);

// Checks the episodes a step answer says it completed: each names one of the
// endpoint's `num_envs` lanes and has a step count that is not negative
// (Protocol OutOfRange otherwise, naming the lane and the value).
tl::expected<void, Error> check_completed_episodes(const pb::env::StepResponse& answer,
                                                   std::uint32_t num_envs);

// What a client shares with its Join stream and pending calls.
class Shared {
 public:
  Shared(ClientState state, std::optional<JoinStream> stream);

  std::optional<JoinStream> stream() const;
  // Replaces the stream; false (the stream not kept, and so let go of) when
  // a stream is given to a closed client.
  bool set_stream(std::optional<JoinStream> stream);
  ClientState state() const noexcept;
  void set_state(ClientState state) noexcept;
  // Connected (or Ready) becomes Ready; false, and nothing changes, once
  // the client is Closed: a closed client stays closed.
  bool mark_ready() noexcept;
  // Closed for good, and the stream (and a Join call still opening) let go
  // of: an opening that completes afterwards keeps nothing.
  void close();
  // The endpoint's lane count from its handshake (kMaxLanes before one).
  std::uint32_t lanes() const noexcept { return lanes_.load(std::memory_order_relaxed); }
  void set_lanes(std::uint32_t lanes) noexcept { lanes_.store(lanes, std::memory_order_relaxed); }
  std::uint64_t next_counter() noexcept {
    return counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  LastTiming last_timing() const;
  LastTiming take_last_timing();
  void set_last_timing(LastTiming timing);

  // Serialises the opening of the Join stream.
  const exec::FairMutex& join_lock() const noexcept { return join_lock_; }
  // The Join call being opened, while its headers have not come; used only
  // under join_lock.
  std::shared_ptr<JoinOpening>& opening() noexcept { return opening_; }

 private:
  mutable std::mutex stream_mutex_;
  std::optional<JoinStream> stream_;
  exec::FairMutex join_lock_;
  std::shared_ptr<JoinOpening> opening_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint8_t> state_;
  std::atomic<std::uint32_t> lanes_{kMaxLanes};
  mutable std::mutex timing_mutex_;
  LastTiming last_timing_;
};

class EnvClient;

namespace detail {
// Where a client's calls go. Shared by the client and its calls not yet sent.
struct Endpoint {
  std::shared_ptr<::grpc::Channel> channel;
  std::string address;  // display form, for spans
  std::string token;
};

// A request not yet on the stream: the stream was not open, or had no room,
// when its start stopped waiting. Its id is given once the stream is open.
struct Unsent {
  Unsent(std::shared_ptr<const Endpoint> to, pb::env::JoinRequest&& what, log::Span span)
      : endpoint(std::move(to)), request(std::move(what)), op_span(std::move(span)) {}

  std::shared_ptr<const Endpoint> endpoint;
  pb::env::JoinRequest request;
  log::Span op_span;
};

// One request on the stream and the wait for its answer.
class RoundTrip {
 public:
  RoundTrip() = default;
  RoundTrip(JoinStream stream, std::shared_ptr<AnswerSlot> answer, std::string request_id,
            std::string_view kind, log::Span op_span, log::Span span);
  // None while the answer has not come (deadline or token first).
  std::optional<tl::expected<pb::env::JoinResponse, Error>> wait_until(
      exec::Deadline deadline, const exec::CancellationToken* cancel);
  const log::Span& op_span() const noexcept { return op_span_; }
  // Has `watcher` fire once the answer is in (at once when it is).
  void watch(std::shared_ptr<AnswerWatcher> watcher);
  // The stream the answer comes on; none once the answer is read.
  const std::shared_ptr<RequestSender>& sender() const noexcept { return stream_.requests; }
  const std::string& request_id() const noexcept { return request_id_; }
  // Whether the answer is in, without taking the stream's lock.
  bool answered() const noexcept { return answer_ && answer_->in.load(std::memory_order_acquire); }

 private:
  JoinStream stream_;  // held until the answer is in
  std::shared_ptr<AnswerSlot> answer_;
  std::string request_id_;
  std::string_view kind_;
  log::Span op_span_;
  log::Span span_;
};

// Opens the stream (or goes on opening it) and puts the request on it: the
// round trip once sent; none while not yet, when `deadline` passed or
// `cancel` fired first (the request is kept); or the failure.
tl::expected<std::optional<RoundTrip>, Error> send_until(const std::shared_ptr<Shared>& shared,
                                                         Unsent& unsent, exec::Deadline deadline,
                                                         const exec::CancellationToken* cancel);

// Opens the Join stream unless one is stored, going on with an opening in
// progress: true once open, false when `deadline` passed or `cancel` fired
// first (the opening goes on for the next caller).
tl::expected<bool, Error> open_until(const Endpoint& endpoint, Shared& shared,
                                     exec::Deadline deadline,
                                     const exec::CancellationToken* cancel);
}  // namespace detail

// An operation sent on the Join stream, waiting for its answer. Waiting
// again after a deadline or a cancellation is allowed; dropping it abandons
// the wait (the answer, when it comes, is dropped).
template <class T>
class PendingCall {
 public:
  PendingCall() = default;
  PendingCall(PendingCall&&) noexcept = default;
  PendingCall& operator=(PendingCall&&) noexcept = default;

  // The answer, however long it takes.
  tl::expected<T, Error> wait();
  // The answer, or none when the deadline passes or `cancel` fires first.
  // A call not yet sent goes on opening the stream and sending first.
  std::optional<tl::expected<T, Error>> wait_until(exec::Deadline deadline,
                                                   const exec::CancellationToken* cancel = nullptr);

  // Empty while the call is not sent.
  const std::string& request_id() const noexcept { return trip_.request_id(); }
  // Whether the request is on the stream (or the call settled without it).
  bool sent() const noexcept { return !unsent_; }

  // For one thread waiting on many calls: `watcher` fires once this call's
  // answer is in (at once when it already is), after which wait_until
  // returns at once. The watcher is waited for on `sender()`'s stream; a
  // call with no sender (settled without a round trip) needs no waiting.
  void watch(std::shared_ptr<AnswerWatcher> watcher);
  const std::shared_ptr<RequestSender>& sender() const noexcept { return trip_.sender(); }
  // Whether wait_until would return at once; a cheap look for such a thread.
  bool answered() const noexcept { return ready_.has_value() || trip_.answered(); }

  // The episodes an endpoint's error answer reported as interrupted by the
  // failed operation (a step answered with its time-out that still ended
  // episodes); empty for any other outcome.
  const google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>& interrupted_episodes()
      const noexcept {
    return interrupted_;
  }

 private:
  friend class EnvClient;
  PendingCall(std::shared_ptr<Shared> shared, detail::RoundTrip trip)
      : shared_(std::move(shared)), trip_(std::move(trip)) {}
  PendingCall(std::shared_ptr<Shared> shared, std::shared_ptr<const detail::Endpoint> endpoint,
              pb::env::JoinRequest&& request, log::Span op_span)
      : shared_(std::move(shared)),
        unsent_(std::in_place, std::move(endpoint), std::move(request), std::move(op_span)) {}
  // The answer taken out of the response, in the form wait_until returns it.
  std::optional<tl::expected<T, Error>> finish(tl::expected<pb::env::JoinResponse, Error>&& answer);
  // Sends an unsent call: false while not yet (deadline or cancel first).
  tl::expected<bool, Error> advance(exec::Deadline deadline, const exec::CancellationToken* cancel);

  std::shared_ptr<Shared> shared_;
  std::optional<detail::Unsent> unsent_;
  detail::RoundTrip trip_;
  std::optional<tl::expected<T, Error>> ready_;  // settled without a round trip
  google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata> interrupted_;
};

class EnvClient {
 public:
  // Parses the target ("tcp://host:port", "http://host:port", "host:port"
  // or "unix:///abs/path"), builds the channel and connects it eagerly:
  // returns once the first connection succeeded, or fails with Transport
  // ConnectFailed "transport error" (at most 10 s), or with Cancelled
  // once `cancel` is cancelled. No token check here: a bad token fails the
  // calls that would carry it.
  static tl::expected<EnvClient, Error> connect_with_token(
      std::string_view target, std::string_view token,
      const exec::CancellationToken* cancel = nullptr);

  EnvClient(EnvClient&&) noexcept = default;
  EnvClient& operator=(EnvClient&&) noexcept = default;
  EnvClient(const EnvClient&) = delete;
  EnvClient& operator=(const EnvClient&) = delete;
  ~EnvClient();

  const std::string& address() const noexcept { return endpoint_->address; }
  const std::string& token() const noexcept { return endpoint_->token; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

  ClientState state() const noexcept { return shared_->state(); }
  // Ready passes; Connected: Client NotHandshaked; Closed: Client NotConnected.
  tl::expected<void, Error> ensure_ready() const;
  // "grpc-req-1", "grpc-req-2", ... per client.
  std::string next_request_id();
  // Both release the stored Join stream and make the client Closed; nothing
  // is sent. Calls already waiting keep their stream and get their answers.
  void close_local();
  void detach();

  // Connected -> Ready. Fails with Client NotConnected unless Connected.
  tl::expected<EnvHandshake, Error> handshake(const exec::CancellationToken* cancel = nullptr);

  // Opens the Join stream unless one is stored (an ended one included).
  // `cancel` stops the wait (Cancelled); the opening goes on for the next
  // caller.
  tl::expected<void, Error> ensure_join_stream(const exec::CancellationToken* cancel = nullptr);
  // The same, waiting at most until `deadline`: false when the stream is not
  // open by then (or `cancel` fired).
  tl::expected<bool, Error> open_until(exec::Deadline deadline,
                                       const exec::CancellationToken* cancel = nullptr);
  // One request (carrying its id) and its answer, as received.
  tl::expected<pb::env::JoinResponse, Error> send_on_stream(pb::env::JoinRequest request);

  tl::expected<pb::env::StepResponse, Error> step(pb::env::StepRequest request);
  tl::expected<pb::env::ResetResponse, Error> reset(pb::env::ResetRequest request);
  tl::expected<pb::env::RenderResponse, Error> render(pb::env::RenderRequest request);
  // Sends a close on the stream when one is stored; the client is Closed
  // afterwards once any answer arrived (or when there was no stream).
  tl::expected<pb::env::CloseEnvsResponse, Error> close();

  // The same operations, sent and then waited for by the caller. `cancel`
  // abandons the wait for the stream to open and for room in the full
  // request channel (Cancelled); once sent, the request is the endpoint's.
  // Past `send_until` the call comes back unsent (see PendingCall::sent).
  tl::expected<PendingCall<pb::env::StepResponse>, Error> start_step(
      pb::env::StepRequest&& request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  tl::expected<PendingCall<pb::env::ResetResponse>, Error> start_reset(
      pb::env::ResetRequest request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  tl::expected<PendingCall<pb::env::RenderResponse>, Error> start_render(
      pb::env::RenderRequest request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  // Without a stored stream: closes locally and the call is already done.
  tl::expected<PendingCall<pb::env::CloseEnvsResponse>, Error> start_close(
      const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);

  // Asks the endpoint to shut down (outside the Join stream). True when it
  // accepted, and the client is then Closed. Fails with Client NotConnected
  // on a Closed client.
  tl::expected<bool, Error> shutdown(std::string_view reason,
                                     const exec::CancellationToken* cancel = nullptr);

  // The endpoint timing of the last answer; take leaves it empty.
  LastTiming last_timing() const { return shared_->last_timing(); }
  LastTiming take_last_timing() { return shared_->take_last_timing(); }

 private:
  EnvClient(std::shared_ptr<::grpc::Channel> channel, std::string address, std::string token);

  template <class T>
  tl::expected<PendingCall<T>, Error> start(pb::env::JoinRequest&& request,
                                            std::string_view span_name,
                                            const exec::CancellationToken* cancel,
                                            exec::Deadline send_until);

  std::shared_ptr<const detail::Endpoint> endpoint_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::rpc::env
