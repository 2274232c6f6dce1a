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
// dropped. The unary calls (handshake, shutdown) and the opening of the Join
// stream take an optional cancellation token that cancels the gRPC call.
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
class ChannelArguments;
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

// The channel arguments of every environment client: 256 MiB messages both
// ways, HTTP/2 keep-alive pings every 30 s (also without calls, unlimited
// without data) with a 10 s time-out, connection attempts of up to 10 s,
// no proxy.
void apply_env_channel_settings(::grpc::ChannelArguments& args);

// What a client shares with its Join stream and pending calls.
class Shared {
 public:
  Shared(ClientState state, std::optional<JoinStream> stream);

  std::optional<JoinStream> stream() const;
  void set_stream(std::optional<JoinStream> stream);
  ClientState state() const noexcept;
  void set_state(ClientState state) noexcept;
  std::uint64_t next_counter() noexcept {
    return counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  LastTiming last_timing() const;
  LastTiming take_last_timing();
  void set_last_timing(LastTiming timing);

  // Serialises the opening of the Join stream.
  const exec::FairMutex& join_lock() const noexcept { return join_lock_; }

 private:
  mutable std::mutex stream_mutex_;
  std::optional<JoinStream> stream_;
  exec::FairMutex join_lock_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint8_t> state_;
  mutable std::mutex timing_mutex_;
  LastTiming last_timing_;
};

class EnvClient;

namespace detail {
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
  std::optional<tl::expected<T, Error>> wait_until(exec::Deadline deadline,
                                                   const exec::CancellationToken* cancel = nullptr);

  const std::string& request_id() const noexcept { return request_id_; }

  // For one thread waiting on many calls: `watcher` fires once this call's
  // answer is in (at once when it already is), after which wait_until
  // returns at once. The watcher is waited for on `sender()`'s stream; a
  // call with no sender (settled without a round trip) needs no waiting.
  void watch(std::shared_ptr<AnswerWatcher> watcher);
  const std::shared_ptr<RequestSender>& sender() const noexcept { return trip_.sender(); }
  // Whether wait_until would return at once; a cheap look for such a thread.
  bool answered() const noexcept { return ready_.has_value() || trip_.answered(); }

 private:
  friend class EnvClient;
  PendingCall(std::shared_ptr<Shared> shared, detail::RoundTrip trip, std::string request_id)
      : shared_(std::move(shared)), trip_(std::move(trip)), request_id_(std::move(request_id)) {}
  tl::expected<T, Error> finish(tl::expected<pb::env::JoinResponse, Error> answer);

  std::shared_ptr<Shared> shared_;
  detail::RoundTrip trip_;
  std::string request_id_;
  std::optional<tl::expected<T, Error>> ready_;  // settled without a round trip
};

class EnvClient {
 public:
  // Parses the target ("tcp://host:port", "http://host:port", "host:port"
  // or "unix:///abs/path"), builds the channel and connects it eagerly:
  // returns once the first connection succeeded, or fails with Transport
  // ConnectFailed and gRPC's description (at most 10 s). No token check here:
  // a bad token fails the calls that would carry it.
  static tl::expected<EnvClient, Error> connect_with_token(std::string_view target,
                                                           std::string_view token);

  EnvClient(EnvClient&&) noexcept = default;
  EnvClient& operator=(EnvClient&&) noexcept = default;
  EnvClient(const EnvClient&) = delete;
  EnvClient& operator=(const EnvClient&) = delete;
  ~EnvClient();

  const std::string& address() const noexcept { return address_; }
  const std::string& token() const noexcept { return token_; }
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
  tl::expected<void, Error> ensure_join_stream(const exec::CancellationToken* cancel = nullptr);
  // One request (carrying its id) and its answer, as received.
  tl::expected<pb::env::JoinResponse, Error> send_on_stream(pb::env::JoinRequest request);

  tl::expected<pb::env::StepResponse, Error> step(pb::env::StepRequest request);
  tl::expected<pb::env::ResetResponse, Error> reset(pb::env::ResetRequest request);
  tl::expected<pb::env::RenderResponse, Error> render(pb::env::RenderRequest request);
  // Sends a close on the stream when one is stored; the client is Closed
  // afterwards once any answer arrived (or when there was no stream).
  tl::expected<pb::env::CloseEnvsResponse, Error> close();

  // The same operations, sent and then waited for by the caller. `cancel`
  // abandons the opening of the stream and the wait for room in the full
  // request channel (Cancelled); once sent, the request is the endpoint's.
  tl::expected<PendingCall<pb::env::StepResponse>, Error> start_step(
      pb::env::StepRequest request, const exec::CancellationToken* cancel = nullptr);
  tl::expected<PendingCall<pb::env::ResetResponse>, Error> start_reset(
      pb::env::ResetRequest request, const exec::CancellationToken* cancel = nullptr);
  tl::expected<PendingCall<pb::env::RenderResponse>, Error> start_render(
      pb::env::RenderRequest request, const exec::CancellationToken* cancel = nullptr);
  // Without a stored stream: closes locally and the call is already done.
  tl::expected<PendingCall<pb::env::CloseEnvsResponse>, Error> start_close(
      const exec::CancellationToken* cancel = nullptr);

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
  tl::expected<PendingCall<T>, Error> start(pb::env::JoinRequest request,
                                            std::string_view span_name,
                                            const exec::CancellationToken* cancel);
  tl::expected<detail::RoundTrip, Error> submit(pb::env::JoinRequest request, log::Span op_span,
                                                const exec::CancellationToken* cancel);

  std::shared_ptr<::grpc::Channel> channel_;
  std::string address_;
  std::string token_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::rpc::env
