#include "tovrel/core/model/server.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "tovrel/core/address.hpp"
#include "tovrel/core/model/gates.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/cq_driver.hpp"
#include "tovrel/grpc/cq_stream.hpp"
#include "tovrel/grpc/handshake_request.hpp"
#include "tovrel/grpc/message_bytes.hpp"
#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/grpc/request_waits.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/peer_info.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::service::model {
namespace {

using Clock = std::chrono::steady_clock;
// Join is served raw: the driver parses each request itself, so that bytes
// that are no JoinRequest can be refused with a status that says so.
using JoinStream = rpc::CqServerStream<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
// Handshake and Shutdown, and the health service's Check and Watch, are taken
// at their headers (tovrel/grpc/request_waits.hpp), so that a call whose
// request never comes holds one of a bounded number of places; the Handshake
// request is decoded after the token check, within a bound on its fields
// (tovrel/grpc/handshake_request.hpp).
using ModelAsyncService =
    rpc::AtHeaders<pb::model::ModelService::WithRawMethod_Join<pb::model::ModelService::Service>>;
using HealthAsyncService = rpc::AtHeaders<pb::health::Health::Service>;
// The methods' places in their services.
constexpr int kHandshakeMethod = 0;
constexpr int kShutdownMethod = 2;
constexpr int kCheckMethod = 0;
constexpr int kWatchMethod = 1;

// How deep protobuf parses nested messages (its default), and how deep a
// second look goes to tell a request nested too deep from garbage.
constexpr int kJoinNestingLimit = 100;
constexpr int kJoinNestingProbe = 1000;
// The largest answer the stream carries (the server's send limit).
constexpr std::size_t kMaxAnswerBytes = proto::kMaxMessageBytes;

// Parses one Join request; the refusal, as the status the stream ends with, when the bytes are
// none.
tl::expected<pb::model::JoinRequest, ::grpc::Status> parse_join_request(::grpc::ByteBuffer& bytes) {
  // Counted before it is decoded: see peer_message_field_limit.
  if (const std::size_t limit = rpc::peer_message_field_limit(bytes.Length());
      rpc::holds_more_fields(bytes, *pb::model::JoinRequest::descriptor(), limit))
    return tl::unexpected(::grpc::Status(
        ::grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Join request of {} bytes holds more than {} fields; a request needs a few "
                    "per group, lane, leaf and history row, each carrying some bytes",
                    bytes.Length(), limit)));
  pb::model::JoinRequest request;
  {
    ::grpc::ProtoBufferReader reader(&bytes);
    google::protobuf::io::CodedInputStream coded(&reader);
    coded.SetRecursionLimit(kJoinNestingLimit);
    if (request.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage()) return request;
  }
  const std::size_t size = bytes.Length();
  bool too_deep = false;
  {
    pb::model::JoinRequest probe;
    ::grpc::ProtoBufferReader reader(&bytes);
    google::protobuf::io::CodedInputStream coded(&reader);
    coded.SetRecursionLimit(kJoinNestingProbe);
    too_deep = probe.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
  }
  if (too_deep)
    return tl::unexpected(::grpc::Status(
        ::grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("malformed Join request: {} bytes whose messages nest deeper than {} levels "
                    "(a space of too many nested Dict or Tuple levels?)",
                    size, kJoinNestingLimit)));
  return tl::unexpected(::grpc::Status(
      ::grpc::StatusCode::INVALID_ARGUMENT,
      fmt::format("malformed Join request: {} bytes that do not parse as "
                  "tovrel.model.v1.JoinRequest (garbage, truncated field or bad length)",
                  size)));
}

// The handler call a request makes, named for the logs.
std::string_view handler_call_name(pb::model::JoinRequest::KindCase kind) {
  switch (kind) {
    case pb::model::JoinRequest::kPredict:
      return "predict";
    case pb::model::JoinRequest::kGroupedPredict:
      return "grouped_predict";
    case pb::model::JoinRequest::kResetAdapter:
      return "reset_adapter";
    default:
      return "model call";
  }
}

class JoinCall;
class WatchCall;

// The open calls of one kind, admitted up to a limit at once. Guarded by the core's
// calls_mutex.
template <class Call>
struct OpenCalls {
  enum class Admission { Admitted, Refused, FirstRefused };

  std::size_t open = 0;  // admitted calls not yet destroyed
  std::vector<std::weak_ptr<Call>> calls;
  bool refused_once = false;  // one warning per server

  // Admits `call` while fewer than `limit` are open, forgetting the calls gone since.
  Admission admit(std::weak_ptr<Call> call, std::size_t limit) {
    if (open >= limit)
      return std::exchange(refused_once, true) ? Admission::Refused : Admission::FirstRefused;
    ++open;
    if (calls.size() >= 64)
      std::erase_if(calls, [](const std::weak_ptr<Call>& w) { return w.expired(); });
    calls.push_back(std::move(call));
    return Admission::Admitted;
  }
  // The admitted calls still alive.
  std::vector<std::shared_ptr<Call>> live() const {
    std::vector<std::shared_ptr<Call>> out;
    for (const auto& w : calls)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }
};

// What every call of one served model shares. Outlives the gRPC server.
struct ServiceCore : std::enable_shared_from_this<ServiceCore> {
  ModelShared shared;
  std::string token;
  ServeOptions options;
  std::size_t limit = kDefaultMaxInFlight;
  rpc::ShutdownTrigger trigger;
  std::optional<rpc::IdleSender> idle;
  exec::RuntimeHandle runtime;
  std::shared_ptr<rpc::CqDriver> driver;
  ModelAsyncService model_service;
  HealthAsyncService health_service;
  std::atomic<std::uint64_t> next_stream{1};
  // The calls of each method taken at their headers that wait for their request.
  std::shared_ptr<rpc::RequestWaits> handshake_waits =
      std::make_shared<rpc::RequestWaits>("handshakes", kMaxWaitingUnaryCalls);
  std::shared_ptr<rpc::RequestWaits> shutdown_waits =
      std::make_shared<rpc::RequestWaits>("shutdowns", kMaxWaitingUnaryCalls);
  std::shared_ptr<rpc::RequestWaits> check_waits =
      std::make_shared<rpc::RequestWaits>("health checks", kMaxWaitingUnaryCalls);
  // Watches are bounded among the open watches (kMaxWatchStreams).
  std::shared_ptr<rpc::RequestWaits> watch_waits =
      std::make_shared<rpc::RequestWaits>("health watches", kMaxWatchStreams);

  ServiceCore() {
    model_service.take_at_headers(kHandshakeMethod);
    model_service.take_at_headers(kShutdownMethod);
    health_service.take_at_headers(kCheckMethod);
    health_service.take_at_headers(kWatchMethod);
  }

  std::mutex calls_mutex;
  OpenCalls<JoinCall> joins;
  OpenCalls<WatchCall> watches;
  std::size_t unary_open = 0;  // unary calls not yet over
  bool stopping = false;

  // Whether a call this server was handed is not over yet (what a drain waits
  // for: the rest never became a call, see rpc::serve_until_shutdown).
  bool calls_open() {
    std::lock_guard g(calls_mutex);
    return joins.open != 0 || watches.open != 0 || unary_open != 0;
  }

  bool authorized(const ::grpc::ServerContext& context) const {
    if (token.empty()) return true;
    const auto& metadata = context.client_metadata();
    std::optional<std::string_view> value;
    if (auto it = metadata.find(std::string(rpc::kAuthorizationKey)); it != metadata.end())
      value = std::string_view(it->second.data(), it->second.size());
    return rpc::bearer_token_matches(token, rpc::presented_token(value));
  }

  void arm_join();
  void arm_handshake();
  void arm_shutdown();
  void arm_check();
  void arm_watch();
  void arm_all() {
    arm_join();
    arm_handshake();
    arm_shutdown();
    arm_check();
    arm_watch();
  }
  // After the trigger: every stream stops reading and ends once its
  // admitted requests are answered; health watches end.
  void stop_calls();
  // Every stream still open is cancelled: its answers not yet written are
  // dropped, so the drain no longer waits for a client to read them.
  void cancel_joins();
};

const ::grpc::Status kInvalidToken(::grpc::StatusCode::UNAUTHENTICATED, "invalid route token");
// What gRPC answers a unary or server-streaming call whose request does not
// decode, or never came before the client half-closed.
const ::grpc::Status kUnparsableRequest(::grpc::StatusCode::INTERNAL, "Unable to parse request");
const ::grpc::Status kTooManyStreams(
    ::grpc::StatusCode::RESOURCE_EXHAUSTED,
    fmt::format("this model server has {} Join streams open, its limit; close one first",
                kMaxJoinStreams));
const ::grpc::Status kTooManyWatches(
    ::grpc::StatusCode::RESOURCE_EXHAUSTED,
    fmt::format("this model server has {} health Watch streams open, its limit; close one first",
                kMaxWatchStreams));

// ---------------------------------------------------------------------------
// Join

// The Join stream of one client: a CqServerStream on the shared driver.
// Its completions arrive here (on_stream_event) under m_, the mutex under
// which the pool threads that answer requests use the stream too.
class JoinCall : public std::enable_shared_from_this<JoinCall>, rpc::CqStreamEvents {
 public:
  JoinCall(std::shared_ptr<ServiceCore> core)
      : core_(std::move(core)),
        stream_(core_->driver, this, &m_),
        sem_(core_->limit),
        id_(core_->next_stream.fetch_add(1)) {}
  JoinCall(const JoinCall&) = delete;
  JoinCall& operator=(const JoinCall&) = delete;
  ~JoinCall() {
    if (!counted_) return;
    std::lock_guard g(core_->calls_mutex);
    --core_->joins.open;
  }

  void arm() {
    {
      // The call keeps itself until it is over (see on_stream_event).
      std::lock_guard g(m_);
      keep_ = shared_from_this();
    }
    auto* core = core_.get();
    const bool asked = stream_.request(
        *core_->driver,
        [core](::grpc::ServerContext* context, JoinStream::GrpcStream* stream,
               ::grpc::CompletionQueue* call_cq, ::grpc::ServerCompletionQueue* notify_cq,
               void* tag) {
          core->model_service.RequestJoin(context, stream, call_cq, notify_cq, tag);
        },
        [this](bool ok) { on_accepted(ok); });
    if (!asked) {
      std::lock_guard g(m_);
      keep_.reset();  // the caller still holds the call
    }
  }

  // The trigger fired: read no more, end once everything admitted is answered.
  void stop() {
    std::unique_lock lk(m_);
    stopping_ = true;
    stream_.stop_reading();
    maybe_finish(lk);
  }

  // Ends the call now, as a drain that ran out does (gRPC's cancellation is
  // thread-safe; the Done notification then drops what is queued).
  void cancel() { context().TryCancel(); }

 private:
  struct Task {
    pb::model::JoinRequest request;
    Instant arrival;
    bool needs_handler = false;
    exec::SemaphorePermit permit;
    rpc::ActivityFinishedGuard idle;
    std::vector<GateSignal> opens;
  };

  // What an answer holds until it is among the first kJoinResponseBuffer
  // answers queued: the request's permit and idle guard.
  struct Held {
    exec::SemaphorePermit permit;
    rpc::ActivityFinishedGuard idle;
  };

  void on_accepted(bool ok) {
    if (!ok) {
      // The server is shutting down; this call never started.
      std::shared_ptr<JoinCall> keep;
      std::lock_guard g(m_);
      keep = std::move(keep_);
      return;
    }
    core_->arm_join();
    if (!core_->authorized(context())) {
      std::unique_lock lk(m_);
      stream_.stop_reading();
      close_seen_ = true;  // nothing to release
      stream_.finish(kInvalidToken);
      return;
    }
    using Admission = OpenCalls<JoinCall>::Admission;
    Admission admission;
    {
      std::lock_guard g(core_->calls_mutex);
      admission = core_->joins.admit(weak_from_this(), kMaxJoinStreams);
      counted_ = admission == Admission::Admitted;
      if (counted_ && core_->stopping) stopping_ = true;
    }
    if (!counted_) {
      if (admission == Admission::FirstRefused)
        TOVREL_WARN(kModelServerLogTarget, "Join stream refused: too many streams open",
                    log::kv("limit", kMaxJoinStreams));
      std::unique_lock lk(m_);
      stream_.stop_reading();
      close_seen_ = true;  // nothing to release
      stream_.finish(kTooManyStreams);
      return;
    }
    std::unique_lock lk(m_);
    if (stopping_) {
      stream_.stop_reading();
      maybe_finish(lk);
      return;
    }
    // The client learns at open time that the stream was accepted.
    stream_.send_initial_metadata();
    start_read(lk);
  }

  ::grpc::ServerContext& context() { return stream_.context(); }

  void start_read(std::unique_lock<std::mutex>& lk) {
    if (stream_.done()) return;
    if (!stream_.start_read()) maybe_finish(lk);
  }

  void on_stream_event(rpc::CqEvent event, std::unique_lock<std::mutex>& lk) override {
    // The call stays while this runs: a request run inline here may outlive
    // the call's end (a predict left behind at shutdown).
    std::shared_ptr<JoinCall> self = keep_;
    // Given back once m_ is let go (the call itself last): the answer
    // written, the one that entered the first kJoinResponseBuffer places,
    // and the answers dropped.
    std::shared_ptr<JoinCall> keep;
    Held written, entered;
    std::vector<Held> dropped;
    switch (event) {
      case rpc::CqEvent::Read:
        on_read(lk);  // lets go of m_ when it admits the request
        break;
      case rpc::CqEvent::ReadsEnded:
        if (context().IsCancelled())
          TOVREL_DEBUG(kModelServerLogTarget, "model join stream closed: call cancelled");
        maybe_finish(lk);
        break;
      case rpc::CqEvent::Written:
        if (!held_.empty()) {
          written = std::move(held_.front());
          held_.pop_front();
        }
        if (held_.size() >= kJoinResponseBuffer)
          entered = std::move(held_[kJoinResponseBuffer - 1]);
        maybe_finish(lk);
        break;
      case rpc::CqEvent::WriteFailed: {
        // The stream dropped what was queued; one warning per answer lost.
        receiver_gone_ = true;
        const std::size_t lost = held_.size();
        for (auto& h : held_) dropped.push_back(std::move(h));
        held_.clear();
        maybe_finish(lk);
        lk.unlock();
        for (std::size_t i = 0; i < lost; ++i)
          TOVREL_WARN(kModelServerLogTarget,
                      "model join response receiver closed before response could be delivered");
        break;
      }
      case rpc::CqEvent::Done:
        on_done(lk, dropped);
        break;
      case rpc::CqEvent::Woken:
      case rpc::CqEvent::Finished:
      case rpc::CqEvent::Timeout:
      case rpc::CqEvent::Shutdown:
        break;
    }
    if (!lk.owns_lock()) lk.lock();
    // Over once the call came, the Done notification came and nothing is
    // outstanding: no completion of this call is left to come. (With the
    // relief thread, Done may be taken before the call's arrival is.)
    if (stream_.state() != rpc::CqCallState::Requested && stream_.done() &&
        stream_.outstanding() == 0)
      keep = std::move(keep_);
    lk.unlock();
    dropped.clear();
    entered = Held{};
    written = Held{};
  }

  void on_read(std::unique_lock<std::mutex>& lk) {
    if (stopping_ || stream_.done() || stream_.state() != rpc::CqCallState::Open) {
      stream_.stop_reading();
      maybe_finish(lk);
      return;
    }
    ::grpc::ByteBuffer bytes = stream_.take_read();
    auto request = parse_join_request(bytes);
    if (!request) {
      // Nothing after bytes that are no request is read; what came before
      // is still answered, then the stream ends with the refusal.
      TOVREL_WARN(kModelServerLogTarget, request.error().error_message());
      status_ = std::move(request.error());
      stream_.stop_reading();
      maybe_finish(lk);
      return;
    }
    // Counted until it is in flight, so that the stream's end (and the
    // release of its routes) waits for it too.
    ++admitting_;
    lk.unlock();
    admit(std::move(*request), Clock::now());
  }

  // Builds the request's gate, then admits it once a permit is free; reading
  // goes on only after that (the reader stops while the stream is full).
  void admit(pb::model::JoinRequest request, Instant arrival) {
    const auto kind = request.kind_case();
    RequestGate gate;
    if (kind == pb::model::JoinRequest::kClose) {
      gate = tails_.close_all_gate();
    } else if (kind == pb::model::JoinRequest::kGroupedPredict) {
      // One of too many groups is refused unseen: it keys no route.
      gate =
          tails_.next_multi_keyed_gate(grouped_predict_within_limit(request.grouped_predict())
                                           ? grouped_predict_route_keys(request.grouped_predict())
                                           : std::vector<std::string>{});
    } else {
      gate = tails_.next_keyed_gate(join_request_route_key(request));
    }
    auto task = std::make_shared<Task>();
    task->needs_handler = request_needs_handler(request);
    task->request = std::move(request);
    task->arrival = arrival;
    task->opens = std::move(gate.opens);
    const bool is_close = kind == pb::model::JoinRequest::kClose;
    if (auto permit = sem_.try_acquire()) {
      task->permit = std::move(*permit);
      launch(std::move(task), std::move(gate));
      after_admit(is_close);
      return;
    }
    auto waiting = std::make_shared<RequestGate>(std::move(gate));
    sem_.acquire_then(
        [self = shared_from_this(), task, waiting, is_close](exec::AcquireResult permit) mutable {
          if (!permit) {
            std::unique_lock lk(self->m_);
            --self->admitting_;
            self->maybe_finish(lk);
            return;
          }
          task->permit = std::move(*permit);
          self->launch(std::move(task), std::move(*waiting));
          self->after_admit(is_close);
        });
  }

  // Reading goes on after an admitted request (now in flight), and ends
  // after a close.
  void after_admit(bool is_close) {
    std::unique_lock lk(m_);
    --admitting_;
    if (is_close) {
      close_seen_ = true;
      stream_.stop_reading();
    } else {
      start_read(lk);
    }
    maybe_finish(lk);
  }

  void launch(std::shared_ptr<Task> task, RequestGate gate) {
    {
      std::lock_guard g(m_);
      ++in_flight_;
    }
    if (core_->idle) {
      rpc::send_idle_activity(core_->idle, rpc::IdleActivity::Started);
      task->idle = rpc::ActivityFinishedGuard(core_->idle);
    }
    // On the driver thread, a request whose gate is open already may run on
    // the spot; one that waits continues when its gate opens, on the pool.
    if (gate.is_open()) {
      gate_opened(std::move(task), rpc::CqDriver::on_driver_thread());
      return;
    }
    std::move(gate).wait_then(
        [self = shared_from_this(), task]() mutable { self->gate_opened(std::move(task), false); });
  }

  void gate_opened(std::shared_ptr<Task> task, bool inline_ok) {
    const Instant start = Clock::now();
    if (task->needs_handler) {
      if (inline_ok) {
        if (auto lock = core_->shared.handler_lock.try_lock()) {
          // User code on the driver: should it take long, the relief thread
          // drains the queue meanwhile (health, handshakes, other streams).
          rpc::CqDriver::BlockingScope scope(handler_call_name(task->request.kind_case()));
          run(std::move(task), std::move(*lock), start);
          return;
        }
      }
      core_->shared.handler_lock.lock_then(
          [self = shared_from_this(), task, start](exec::FairLock lock) mutable {
            auto job = [self, task, start, lock = std::move(lock)]() mutable {
              self->run(std::move(task), std::move(lock), start);
            };
            if (!self->core_->runtime.spawn_blocking(std::move(job))) self->abandon();
          });
      return;
    }
    const bool quick = !core_->shared.route_setup ||
                       task->request.kind_case() == pb::model::JoinRequest::KIND_NOT_SET;
    if (inline_ok && quick) {
      run(std::move(task), exec::FairLock(), start);
      return;
    }
    auto job = [self = shared_from_this(), task, start]() mutable {
      self->run(std::move(task), exec::FairLock(), start);
    };
    if (!core_->runtime.spawn_blocking(std::move(job))) abandon();
  }

  // The pool is gone (the process is ending): the request stays unanswered.
  void abandon() {
    std::unique_lock lk(m_);
    --in_flight_;
    maybe_finish(lk);
  }

  void run(std::shared_ptr<Task> task, exec::FairLock lock, Instant start) {
    if (skip_if_unanswerable(*task)) return;  // `lock` lets the next request in
    const auto available = sem_.available_permits();
    const auto in_flight =
        static_cast<std::uint32_t>(core_->limit > available ? core_->limit - available : 1);
    auto response = handle_model_request(std::move(task->request), task->arrival, in_flight,
                                         core_->shared, id_, std::move(lock), start);
    // The answer is queued before the route's next request may start, so a
    // route's answers leave in the order its requests arrived.
    const std::size_t size = refuse_if_too_large(response);
    Held released = enqueue(response, size, std::move(task->permit), std::move(task->idle));
    for (auto& open : task->opens) (void)open.send(std::monostate{});
    task->opens.clear();
    // `released` gives the permit back here: the next request may be
    // admitted on this thread.
  }

  // A prediction whose call is gone (cancelled, by the client or by a
  // shutdown in a hurry, or its answers no longer writable) is not made: its
  // answer would be dropped, and predictions queued behind a slow model
  // would hold the end of serving for nothing. Resets still run (the model
  // hears of the episodes they end).
  bool skip_if_unanswerable(Task& task) {
    const auto kind = task.request.kind_case();
    if (kind != pb::model::JoinRequest::kPredict && kind != pb::model::JoinRequest::kGroupedPredict)
      return false;
    exec::SemaphorePermit permit;
    rpc::ActivityFinishedGuard idle;
    {
      std::unique_lock lk(m_);
      if (!receiver_gone_) return false;
      permit = std::move(task.permit);
      idle = std::move(task.idle);
      --in_flight_;
      maybe_finish(lk);
    }
    for (auto& open : task.opens) (void)open.send(std::monostate{});
    task.opens.clear();
    TOVREL_DEBUG(kModelServerLogTarget, "model join request not run: its call is gone",
                 log::kv("request_id", task.request.request_id()));
    return true;
  }

  // An answer gRPC would refuse to send (above the message limit) would end
  // the whole stream; it becomes the request's in-band failure instead, and
  // the stream goes on. Yields the answer's size, as ByteSizeLong() gives it
  // (the answer's sizes are cached by it).
  static std::size_t refuse_if_too_large(pb::model::JoinResponse& response) {
    const std::size_t size = response.ByteSizeLong();
    if (size <= kMaxAnswerBytes) return size;
    TOVREL_WARN(kModelServerLogTarget, "model join response too large to send",
                log::kv("request_id", response.request_id()), log::kv("bytes", size));
    *response.mutable_error() = model_error_from_error(model_failure(
        fmt::format("the answer is {} bytes, above the message size limit of {} bytes", size,
                    kMaxAnswerBytes)));
    return response.ByteSizeLong();
  }

  // Queues an answer of `size` bytes (its ByteSizeLong(), just taken) for
  // writing; yields the permit and idle guard to give back once the answer
  // is in the first kJoinResponseBuffer places (else they stay with it until
  // it gets there).
  Held enqueue(const pb::model::JoinResponse& response, std::size_t size,
               exec::SemaphorePermit permit, rpc::ActivityFinishedGuard idle) {
    ::grpc::ByteBuffer bytes;
    if (!rpc::message_bytes(response, size, &bytes)) {
      TOVREL_ERROR(kModelServerLogTarget, "model join response could not be encoded",
                   log::kv("error", "Failed to serialize message"));
    }
    std::unique_lock lk(m_);
    --in_flight_;
    if (receiver_gone_ || stream_.done() || !stream_.write(std::move(bytes))) {
      maybe_finish(lk);
      lk.unlock();
      TOVREL_WARN(kModelServerLogTarget,
                  "model join response receiver closed before response could be delivered");
      return Held{std::move(permit), std::move(idle)};
    }
    held_.push_back(Held{std::move(permit), std::move(idle)});
    Held released;
    if (held_.size() <= kJoinResponseBuffer) {
      released.permit = std::move(held_.back().permit);
      released.idle = std::move(held_.back().idle);
    }
    maybe_finish(lk);
    return released;
  }

  // Ends the stream once nothing is left to read or run (the stream sends
  // the status after the queued answers); releases the stream's routes once
  // its requests are done unless it closed itself.
  void maybe_finish(std::unique_lock<std::mutex>&) {
    if (!stream_.reads_ended() || in_flight_ != 0 || admitting_ != 0) return;
    if (!routes_released_) {
      routes_released_ = true;
      if (!close_seen_) release_routes();
    }
    if (stream_.done()) return;
    stream_.finish(status_);
  }

  void release_routes() {
    auto core = core_;
    const std::uint64_t stream = id_;
    auto job = [core, stream] {
      auto released = release_stream_routes(core->shared, stream);
      if (!released)
        TOVREL_WARN(kModelServerLogTarget,
                    "releasing the routes of an ended model join stream failed",
                    log::kv("error", released.error().to_string()));
    };
    if (core->shared.route_setup) {
      (void)core->runtime.spawn_blocking(std::move(job));
    } else {
      job();
    }
  }

  // The call is over on gRPC's side: nothing more is read, and answers not
  // yet being written are dropped (one warning each).
  void on_done(std::unique_lock<std::mutex>& lk, std::vector<Held>& released) {
    if (context().IsCancelled()) receiver_gone_ = true;
    stream_.stop_reading();
    const std::size_t dropped = std::min(stream_.drop_writes(), held_.size());
    for (std::size_t i = 0; i < dropped; ++i) {
      released.push_back(std::move(held_.back()));
      held_.pop_back();
    }
    maybe_finish(lk);
    lk.unlock();
    for (std::size_t i = 0; i < dropped; ++i)
      TOVREL_WARN(kModelServerLogTarget,
                  "model join response receiver closed before response could be delivered");
  }

  std::shared_ptr<ServiceCore> core_;
  std::mutex m_;  // the stream's and everything below's
  JoinStream stream_;
  exec::Semaphore sem_;
  const std::uint64_t id_;
  RouteTails tails_;  // the driver's (requests are admitted one at a time)

  std::shared_ptr<JoinCall> keep_;  // the call itself, until it is over
  bool counted_ = false;            // among the server's open streams
  bool stopping_ = false;           // the trigger fired
  bool close_seen_ = false;         // the client closed the stream's routes itself
  bool receiver_gone_ = false;      // the client can no longer be answered
  bool routes_released_ = false;
  std::size_t in_flight_ = 0;
  std::size_t admitting_ = 0;  // read, not yet in flight (waiting for a permit)
  ::grpc::Status status_;      // the stream's end: OK unless a request was malformed
  std::deque<Held> held_;      // one per answer queued in the stream, in order
};

// ---------------------------------------------------------------------------
// Unary calls (handshake, shutdown, health check): taken at their headers,
// answered on the driver.

// One unary method taken at its headers: its waiting calls, how the next
// call is asked for, whether the caller must present the token, and the
// answer to the request's bytes (a status, or the answer's bytes).
struct UnaryMethod {
  std::shared_ptr<rpc::RequestWaits> ServiceCore::*waits;
  void (*request)(ServiceCore&, ::grpc::ServerContext*, rpc::RawCallStream*,
                  ::grpc::ServerCompletionQueue*, void*);
  bool token;
  ::grpc::Status (*answer)(ServiceCore&, ::grpc::ByteBuffer&, ::grpc::ByteBuffer&);
};

class UnaryCall {
 public:
  static void arm(std::shared_ptr<ServiceCore> core, const UnaryMethod& method) {
    auto* call = new UnaryCall(std::move(core), method);
    call->op_.set([call](bool ok) { call->on_request(ok); });
    auto* cq = call->core_->driver->cq();
    if (!call->core_->driver->try_start([&] {
          method.request(*call->core_, &call->context_, &call->stream_, cq, call->op_.tag());
        }))
      delete call;
  }

 private:
  UnaryCall(std::shared_ptr<ServiceCore> core, const UnaryMethod& method)
      : core_(std::move(core)),
        method_(method),
        waits_((*core_).*method.waits),
        stream_(&context_) {}
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;
  ~UnaryCall() {
    if (!counted_) return;
    std::lock_guard g(core_->calls_mutex);
    --core_->unary_open;
  }

  void on_request(bool ok) {
    if (!ok) {
      delete this;
      return;
    }
    {
      std::lock_guard g(core_->calls_mutex);
      ++core_->unary_open;
      counted_ = true;
    }
    arm(core_, method_);
    // The token comes first: nothing of the request is read for a refused caller.
    if (method_.token && !core_->authorized(context_)) return finish(kInvalidToken);
    const auto ticket = waits_->enter(&context_);
    if (!ticket) return finish(waits_->refusal());
    ticket_ = ticket->id;
    late_ = rpc::arm_late_request(waits_, *ticket, core_->runtime);
    op_.set([this](bool read) { on_read(read); });
    if (!core_->driver->try_start([&] { stream_.Read(&request_, op_.tag()); })) {
      waits_->leave(ticket_);
      delete this;
    }
  }

  void on_read(bool ok) {
    waits_->leave(ticket_);
    (void)late_.cancel();
    if (!ok) return finish(kUnparsableRequest);
    ::grpc::ByteBuffer response;
    const ::grpc::Status status = method_.answer(*core_, request_, response);
    request_.Clear();
    op_.set([this](bool) { delete this; });
    bool started = core_->driver->try_start([&] {
      if (status.ok()) {
        stream_.WriteAndFinish(response, ::grpc::WriteOptions(), status, op_.tag());
      } else {
        stream_.Finish(status, op_.tag());
      }
    });
    if (!started) delete this;
  }

  void finish(const ::grpc::Status& status) {
    op_.set([this](bool) { delete this; });
    if (!core_->driver->try_start([&] { stream_.Finish(status, op_.tag()); })) delete this;
  }

  std::shared_ptr<ServiceCore> core_;
  UnaryMethod method_;
  std::shared_ptr<rpc::RequestWaits> waits_;
  ::grpc::ServerContext context_;
  rpc::RawCallStream stream_;
  ::grpc::ByteBuffer request_;
  rpc::CqOp op_;
  std::uint64_t ticket_ = 0;
  exec::TimerHandle late_;
  bool counted_ = false;  // among the core's unary_open
};

// The answer of a unary call whose request decodes as `Req`, by `fn`,
// encoded; gRPC's refusal of a request that does not decode.
template <class Req, class Resp, ::grpc::Status (*Fn)(ServiceCore&, const Req&, Resp&)>
::grpc::Status answer_decoded(ServiceCore& core, ::grpc::ByteBuffer& bytes,
                              ::grpc::ByteBuffer& out) {
  Req request;
  if (!::grpc::SerializationTraits<Req>::Deserialize(&bytes, &request).ok())
    return kUnparsableRequest;
  Resp response;
  ::grpc::Status status = Fn(core, request, response);
  if (!status.ok()) return status;
  bool own_buffer = false;
  return ::grpc::SerializationTraits<Resp>::Serialize(response, &out, &own_buffer);
}

::grpc::Status answer_handshake(const pb::model::HandshakeRequest& request,
                                pb::model::HandshakeResponse& response) {
  if (!request.has_base())
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base");
  const auto& base = request.base();
  const bool compatible = proto::evaluate_handshake(base.protocol_generation());
  auto* out = response.mutable_base();
  out->set_compatible(compatible);
  *out->mutable_peer_info() = proto::peer_info(proto::kModelComponent);
  // "concurrent_predict" means the stream may be pipelined: requests of
  // different routes are admitted side by side, but model work of a server
  // runs one request at a time under the handler's lock.
  (*out->mutable_capabilities())[std::string(kConcurrentPredictCapability)] = "true";
  (*out->mutable_capabilities())[std::string(kObservationHistoryCapability)] = "true";
  for (auto& edition : proto::supported_workflow_editions())
    out->add_supported_workflow_editions(std::move(edition));
  if (!compatible)
    out->set_error_message(proto::generation_mismatch_message(base.protocol_generation()));
  return ::grpc::Status::OK;
}

::grpc::Status shutdown(ServiceCore& core, const pb::model::ShutdownRequest& request,
                        pb::model::ShutdownResponse& response) {
  if (!request.has_base())
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base");
  auto* out = response.mutable_base();
  if (!core.options.allow_remote_shutdown) {
    out->set_accepted(false);
    out->set_message("remote shutdown is disabled for this model endpoint");
    return ::grpc::Status::OK;
  }
  const std::string& reason = request.base().reason();
  (void)core.trigger.trigger(reason.empty() ? std::string("remote shutdown") : reason);
  out->set_accepted(true);
  out->set_message(reason.empty() ? std::string("shutdown accepted")
                                  : fmt::format("shutdown accepted: {}", reason));
  return ::grpc::Status::OK;
}

::grpc::Status handshake(ServiceCore&, ::grpc::ByteBuffer& request, ::grpc::ByteBuffer& response) {
  return rpc::answer_raw_handshake<pb::model::HandshakeRequest, pb::model::HandshakeResponse>(
      request, response, answer_handshake);
}

// The server as a whole (the empty name) is SERVING; no other name is known.
::grpc::Status health_check(ServiceCore&, const pb::health::HealthCheckRequest& request,
                            pb::health::HealthCheckResponse& response) {
  if (!request.service().empty())
    return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "unknown service");
  response.set_status(pb::health::HealthCheckResponse::SERVING);
  return ::grpc::Status::OK;
}

// ---------------------------------------------------------------------------
// Health Watch: the status once, then the stream stays open until the client
// leaves or the server stops.

class WatchCall : public std::enable_shared_from_this<WatchCall> {
 public:
  explicit WatchCall(std::shared_ptr<ServiceCore> core)
      : core_(std::move(core)), stream_(&context_) {}
  WatchCall(const WatchCall&) = delete;
  WatchCall& operator=(const WatchCall&) = delete;
  ~WatchCall() {
    if (!counted_) return;
    std::lock_guard g(core_->calls_mutex);
    --core_->watches.open;
  }

  void arm() {
    done_op_.set([this](bool) { on_done(); });
    context_.AsyncNotifyWhenDone(done_op_.tag());
    op_.set([self = shared_from_this()](bool ok) { self->on_request(ok); });
    auto* cq = core_->driver->cq();
    if (!core_->driver->try_start([&] {
          core_->health_service.request_at_headers(kWatchMethod, &context_, &stream_, cq, cq,
                                                   op_.tag());
        }))
      op_.set(nullptr);
  }

  void stop() {
    std::lock_guard g(m_);
    stopping_ = true;
    maybe_finish();
  }

 private:
  // The call came, at its headers: it takes a place among the open watches,
  // then its request is read.
  void on_request(bool ok) {
    if (!ok) return;
    {
      std::lock_guard g(m_);
      if (!dead_) done_keep_ = shared_from_this();  // until the call is done
    }
    core_->arm_watch();
    using Admission = OpenCalls<WatchCall>::Admission;
    Admission admission;
    {
      std::lock_guard g(core_->calls_mutex);
      admission = core_->watches.admit(weak_from_this(), kMaxWatchStreams);
      counted_ = admission == Admission::Admitted;
      if (counted_ && core_->stopping) stopping_ = true;
    }
    if (!counted_) {
      if (admission == Admission::FirstRefused)
        TOVREL_WARN(kModelServerLogTarget, "health Watch refused: too many watches open",
                    log::kv("limit", kMaxWatchStreams));
      return refuse(kTooManyWatches);
    }
    const auto ticket = core_->watch_waits->enter(&context_);
    if (!ticket) return refuse(core_->watch_waits->refusal());
    ticket_ = ticket->id;
    late_ = rpc::arm_late_request(core_->watch_waits, *ticket, core_->runtime);
    std::lock_guard g(m_);
    reading_ = true;
    op_.set([self = shared_from_this()](bool read) { self->on_read(read); });
    if (!core_->driver->try_start([&] { stream_.Read(&request_, op_.tag()); })) {
      op_.set(nullptr);
      reading_ = false;
      core_->watch_waits->leave(ticket_);
    }
  }

  void on_read(bool ok) {
    core_->watch_waits->leave(ticket_);
    (void)late_.cancel();
    // The request is read once; its service name (up to the message limit)
    // is not kept for the life of the watch.
    pb::health::HealthCheckRequest request;
    const bool decoded =
        ok && ::grpc::SerializationTraits<pb::health::HealthCheckRequest>::Deserialize(&request_,
                                                                                       &request)
                  .ok();
    request_.Clear();
    {
      std::lock_guard g(m_);
      reading_ = false;
    }
    if (!decoded) return refuse(kUnparsableRequest);
    pb::health::HealthCheckResponse status;
    status.set_status(request.service().empty() ? pb::health::HealthCheckResponse::SERVING
                                                : pb::health::HealthCheckResponse::SERVICE_UNKNOWN);
    bool own_buffer = false;
    (void)::grpc::SerializationTraits<pb::health::HealthCheckResponse>::Serialize(
        status, &status_bytes_, &own_buffer);
    std::lock_guard g(m_);
    if (finished_ || dead_) return;
    writing_ = true;
    op_.set([self = shared_from_this()](bool) { self->on_written(); });
    if (!core_->driver->try_start([&] { stream_.Write(status_bytes_, op_.tag()); })) {
      op_.set(nullptr);
      writing_ = false;
    }
  }

  // Ends a call that is not watched with `status`.
  void refuse(const ::grpc::Status& status) {
    std::lock_guard g(m_);
    finished_ = true;
    op_.set([self = shared_from_this()](bool) {});
    if (!core_->driver->try_start([&] { stream_.Finish(status, op_.tag()); })) op_.set(nullptr);
  }

  void on_written() {
    std::lock_guard g(m_);
    writing_ = false;
    status_bytes_.Clear();
    maybe_finish();
  }

  // A watch whose request is still awaited is not finished here: it ends
  // when its request comes (with its status) or when its wait is cancelled.
  void maybe_finish() {
    if (!stopping_ || reading_ || writing_ || finished_ || dead_) return;
    finished_ = true;
    op_.set([self = shared_from_this()](bool) {});
    if (!core_->driver->try_start([&] { stream_.Finish(::grpc::Status::OK, op_.tag()); }))
      op_.set(nullptr);
  }

  void on_done() {
    std::shared_ptr<WatchCall> keep;
    std::lock_guard g(m_);
    keep = std::move(done_keep_);
    dead_ = true;
  }

  std::shared_ptr<ServiceCore> core_;
  ::grpc::ServerContext context_;
  rpc::RawCallStream stream_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer status_bytes_;
  rpc::CqOp op_, done_op_;
  std::shared_ptr<WatchCall> done_keep_;
  std::mutex m_;
  std::uint64_t ticket_ = 0;
  exec::TimerHandle late_;
  bool reading_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool dead_ = false;
  bool counted_ = false;  // holds a place among kMaxWatchStreams
};

// ---------------------------------------------------------------------------
// ServiceCore

void ServiceCore::arm_join() { std::make_shared<JoinCall>(shared_from_this())->arm(); }

void ServiceCore::arm_watch() { std::make_shared<WatchCall>(shared_from_this())->arm(); }

void ServiceCore::arm_handshake() {
  static constexpr UnaryMethod kMethod{
      &ServiceCore::handshake_waits,
      [](ServiceCore& c, ::grpc::ServerContext* ctx, rpc::RawCallStream* stream,
         ::grpc::ServerCompletionQueue* cq, void* tag) {
        c.model_service.request_at_headers(kHandshakeMethod, ctx, stream, cq, cq, tag);
      },
      true, &handshake};
  UnaryCall::arm(shared_from_this(), kMethod);
}

void ServiceCore::arm_shutdown() {
  static constexpr UnaryMethod kMethod{
      &ServiceCore::shutdown_waits,
      [](ServiceCore& c, ::grpc::ServerContext* ctx, rpc::RawCallStream* stream,
         ::grpc::ServerCompletionQueue* cq, void* tag) {
        c.model_service.request_at_headers(kShutdownMethod, ctx, stream, cq, cq, tag);
      },
      true, &answer_decoded<pb::model::ShutdownRequest, pb::model::ShutdownResponse, &shutdown>};
  UnaryCall::arm(shared_from_this(), kMethod);
}

void ServiceCore::arm_check() {
  static constexpr UnaryMethod kMethod{
      &ServiceCore::check_waits,
      [](ServiceCore& c, ::grpc::ServerContext* ctx, rpc::RawCallStream* stream,
         ::grpc::ServerCompletionQueue* cq, void* tag) {
        c.health_service.request_at_headers(kCheckMethod, ctx, stream, cq, cq, tag);
      },
      false,
      &answer_decoded<pb::health::HealthCheckRequest, pb::health::HealthCheckResponse,
                      &health_check>};
  UnaryCall::arm(shared_from_this(), kMethod);
}

void ServiceCore::stop_calls() {
  std::vector<std::shared_ptr<JoinCall>> joins_now;
  std::vector<std::shared_ptr<WatchCall>> watches_now;
  // Calls still waiting for their request are no work in progress: those
  // whose request does not follow soon are cancelled.
  for (auto* waits : {&handshake_waits, &shutdown_waits, &check_waits, &watch_waits})
    rpc::stop_waiting_requests(*waits, runtime);
  {
    std::lock_guard g(calls_mutex);
    stopping = true;
    joins_now = joins.live();
    watches_now = watches.live();
    // The streams stay listed for cancel_joins.
    watches.calls.clear();
  }
  for (auto& j : joins_now) j->stop();
  for (auto& w : watches_now) w->stop();
}

void ServiceCore::cancel_joins() {
  std::vector<std::shared_ptr<JoinCall>> joins_now;
  {
    std::lock_guard g(calls_mutex);
    joins_now = joins.live();
  }
  for (auto& j : joins_now) j->cancel();
}

}  // namespace

// ---------------------------------------------------------------------------

ServeModelOptions ServeModelOptions::for_bind(rpc::BindTarget bind) {
  ServeModelOptions out;
  out.bind = std::move(bind);
  return out;
}

ServeModelOptions ServeModelOptions::with_serve_options(ServeOptions options) && {
  serve_options = std::move(options);
  return std::move(*this);
}

std::size_t in_flight_limit(const ServeOptions& options) {
  if (!options.in_flight_limit) return kDefaultMaxInFlight;
  return std::max<std::size_t>(*options.in_flight_limit, 1);
}

tl::expected<void, Error> close_model(const ModelShared& shared) {
  auto lock = shared.handler_lock.lock();
  return shared.handler->on_close();
}

tl::expected<std::unique_ptr<BoundModelServer>, Error> BoundModelServer::bind(
    std::shared_ptr<ModelHandler> handler, ServeModelOptions options) {
  std::unique_ptr<BoundModelServer> out(new BoundModelServer());
  out->runtime_ = exec::model_runtime().handle();
  out->shared_.handler = std::move(handler);
  {
    auto lock = out->shared_.handler_lock.lock();
    out->shared_.route_setup = out->shared_.handler->route_setup();
  }
  out->idle_ = rpc::start_idle_shutdown(options.serve_options.idle_timeout, out->trigger_,
                                        out->runtime_, out->idle_stop_);
  // A stale socket is removed and the new one bound as one step to other servers.
  std::optional<rpc::SocketPathLock> claim;
  if (const auto* unix_bind = std::get_if<rpc::UnixBind>(&options.bind)) {
    claim.emplace(unix_bind->path);
    if (auto stale = remove_stale_socket(unix_bind->path); !stale) {
      out->idle_stop_.cancel();
      return tl::unexpected(std::move(stale.error()));
    }
  }
  auto listener = BoundListener::bind(options.bind);
  if (!listener) {
    out->idle_stop_.cancel();
    return tl::unexpected(Error::server(listener.error().message));
  }
  auto addr = listener->local_addr();
  if (!addr) {
    out->idle_stop_.cancel();
    return tl::unexpected(std::move(addr.error()));
  }
  out->local_addr_ = std::move(*addr);
  out->listener_.emplace(std::move(*listener));
  out->options_ = std::move(options);
  return out;
}

void BoundModelServer::cancel_open_calls() {
  // Under the lock: the gRPC server outlives the cancellation.
  std::lock_guard g(serving_mutex_);
  if (auto serving = serving_.lock())
    std::static_pointer_cast<ServiceCore>(serving)->cancel_joins();
}

bool BoundModelServer::serving_calls() const {
  std::lock_guard g(serving_mutex_);
  return !serving_.expired();
}

BoundModelServer::~BoundModelServer() {
  idle_stop_.cancel();
  if (listener_) rpc::release_listener(rpc::make_acceptor(std::move(*listener_)));
}

tl::expected<void, Error> BoundModelServer::serve() {
  if (served_ || !listener_)
    return tl::unexpected(Error::server("model server was already served"));
  served_ = true;

  auto core = std::make_shared<ServiceCore>();
  {
    std::lock_guard g(serving_mutex_);
    serving_ = core;
  }
  core->shared = shared_;
  core->token = options_.token;
  core->options = options_.serve_options;
  core->limit = in_flight_limit(options_.serve_options);
  core->trigger = trigger_;
  core->idle = idle_;
  core->runtime = runtime_;

  ::grpc::ServerBuilder builder;
  proto::apply_service_settings(builder);
  rpc::apply_server_keepalive(builder);
  builder.RegisterService(&core->health_service);
  builder.RegisterService(&core->model_service);
  core->driver = std::make_shared<rpc::CqDriver>(builder.AddCompletionQueue());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  tl::expected<void, Error> served;
  if (!server) {
    served = tl::unexpected(Error::server("the gRPC server could not be started"));
    rpc::release_listener(rpc::make_acceptor(std::move(*listener_)));
    listener_.reset();
  } else {
    core->arm_all();
    if (auto started = core->driver->start("tovrel-model-cq", "tovrel-model-aux"); !started) {
      (void)trigger_.trigger("driver thread failed");
    }
    auto on_fire = trigger_.token().on_cancel([core] {
      if (!core->driver->post([core] { core->stop_calls(); })) core->stop_calls();
    });
    auto result =
        rpc::serve_until_shutdown(*server, rpc::make_acceptor(std::move(*listener_)), trigger_,
                                  options_.serve_options.drain_timeout, "tovrel-model-accept",
                                  std::nullopt, [core] { return core->calls_open(); });
    listener_.reset();
    on_fire.reset();
    if (auto abandoned = core->driver->shutdown_and_join()) {
      // A bounded drain ran out with a model call still running on the
      // driver: its thread is left to finish it on its own.
      TOVREL_WARN(kModelServerLogTarget,
                  "model call still running as serving ends; it is abandoned",
                  log::kv("call", std::string(abandoned->call)),
                  log::kv("running_ms", abandoned->running.count()));
    }
    {
      // The calls go with the server: nothing is left to cancel.
      std::lock_guard g(serving_mutex_);
      serving_.reset();
    }
    server.reset();
    if (!result) served = tl::unexpected(Error::server(result.error().to_string()));
  }
  idle_stop_.cancel();
  idle_.reset();
  core->idle.reset();

  // Close the handler, bounded by the close time-out when one is set.
  tl::expected<void, Error> closed;
  const auto close_timeout = options_.serve_options.close_timeout;
  if (!close_timeout) {
    closed = close_model(shared_);
  } else {
    auto rx = runtime_.submit_blocking([shared = shared_] { return close_model(shared); });
    auto got = rx.recv_until(
        exec::deadline_after(std::chrono::duration_cast<exec::Duration>(*close_timeout)));
    if (got) {
      closed = std::move(*got);
    } else if (got.error() == exec::RecvError::Timeout) {
      closed = tl::unexpected(Error{Error::Timeout{*close_timeout}});
    } else {
      closed = tl::unexpected(Error::internal("model close was dropped before it ended"));
    }
  }
  return join_results(std::move(served), std::move(closed), "model server failed");
}

}  // namespace tovrel::service::model
