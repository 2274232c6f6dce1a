#include "tovrel/grpc/env/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/env/answer_bytes.hpp"
#include "tovrel/grpc/handshake_request.hpp"
#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/grpc/request_waits.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/peer_info.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::env {

namespace {

// How often a session's driver looks up from its queue (the ceiling of any
// wait without an event).
constexpr auto kDriverTick = std::chrono::milliseconds(100);
// How long a refused or ended call may take to send its status.
constexpr auto kFinishLimit = std::chrono::seconds(5);
// The largest answer the stream carries (the servers' send limit).
constexpr std::size_t kMaxAnswerBytes = 268435456;
bool is_lane_request(const pb::env::JoinRequest& request);

}  // namespace

// One Join session: the requests of one stream, the operations it has in
// flight, and what it releases when it ends. One driver thread runs it (see
// run()); the environment's threads only hand answers back (deliver()).
class JoinSession : public std::enable_shared_from_this<JoinSession> {
 public:
  JoinSession(RequestContext context, std::unique_ptr<JoinServerCall> call, JoinSlotGuard slot,
              ActivityFinishedGuard idle)
      : context_(std::move(context)),
        call_(std::move(call)),
        slot_(std::move(slot)),
        idle_(std::move(idle)) {}

  // The driver loop: on the environment's own thread when `owner` is given.
  void run(OwnerThread* owner);

  // Hands an answer to the driver; from any thread. `gathered` names the
  // request's entry in gathered_ (0: none).
  void deliver(pb::env::JoinResponse&& response, bool lane, std::uint64_t gathered) {
    std::lock_guard g(mailbox_mutex_);
    if (ended_) {
      if (lane) {
        TOVREL_WARN(kServerLogTarget,
                    "env join response receiver closed before a lane response could be delivered");
      } else {
        TOVREL_WARN(kServerLogTarget,
                    "env join response receiver closed before response could be delivered");
      }
      return;
    }
    mailbox_.emplace_back(std::move(response), lane, gathered);
    if (std::this_thread::get_id() != driver_) wake_driver_locked();
  }

  void wake() {
    std::lock_guard g(mailbox_mutex_);
    wake_driver_locked();
  }

  // No thread could drive the session: its call, not yet read from, is taken
  // back to be refused (the slot and the idle activity go with the session).
  std::unique_ptr<JoinServerCall> take_unstarted_call() {
    std::lock_guard g(mailbox_mutex_);
    return std::move(call_);
  }

  // Serving is over (the server has shut down and is about to go): the call
  // must be let go of before the server goes. A driver inside the
  // environment has it taken away and cancelled here; any other driver lets
  // go of it itself within a tick.
  void release_call() {
    std::unique_ptr<JoinServerCall> call;
    {
      std::unique_lock lk(mailbox_mutex_);
      while (call_ && !busy_) call_released_cv_.wait_for(lk, std::chrono::milliseconds(5));
      if (!call_) return;
      call = std::move(call_);
      taken_ = true;
    }
    TOVREL_WARN(kServerLogTarget,
                "server shut down while a Join session's environment call was still running");
    call->close();
  }

 private:
  struct Delivered {
    Delivered(pb::env::JoinResponse&& r, bool l, std::uint64_t g)
        : response(std::move(r)), lane(l), gathered(g) {}
    pb::env::JoinResponse response;
    bool lane;
    std::uint64_t gathered;
  };

  // A request of several lanes is answered by the lane that finishes last,
  // and its episode bookkeeping is done there; a later request naming one of
  // those lanes could otherwise be counted before it (a reset then ends the
  // episode that the step finished). Such a request waits for the earlier
  // one's answer. A request of one lane needs no such wait: its bookkeeping
  // is done on the lane's own thread before the lane takes its next job.
  struct Gathered {
    std::uint64_t id;
    std::vector<std::uint32_t> lanes;  // those below the lane count
  };

  static const google::protobuf::RepeatedField<std::uint32_t>& named_lanes(
      const pb::env::JoinRequest& request) {
    return request.kind_case() == pb::env::JoinRequest::kReset ? request.reset().env_indices()
                                                               : request.step().env_indices();
  }

  // Whether a lane request must wait for a request of several lanes in flight.
  // Asked on every pass of the driver while the request waits, so it looks at
  // no more than the endpoint's lanes: a request naming more lanes than that
  // (a message may hold millions of indices) repeats one, is refused without
  // reaching a lane, and has nothing to wait for.
  bool waits_for_gathered(const pb::env::JoinRequest& request) const {
    if (gathered_.empty()) return false;
    const auto& named = named_lanes(request);
    if (static_cast<std::size_t>(named.size()) > gathering_.size()) return false;
    for (const std::uint32_t lane : named)
      if (lane < gathering_.size() && gathering_[lane] != 0) return true;
    return false;
  }

  // Marks the lanes of a request of several lanes as gathering; returns its id.
  std::uint64_t start_gathered(const pb::env::JoinRequest& request) {
    const auto& named = named_lanes(request);
    if (named.size() < 2) return 0;
    if (gathering_.empty()) gathering_.resize(context_.env->lane_count());
    // More lanes than the endpoint has repeat one: the request is refused
    // without reaching a lane.
    if (static_cast<std::size_t>(named.size()) > gathering_.size()) return 0;
    Gathered entry{++last_gathered_, {}};
    entry.lanes.reserve(static_cast<std::size_t>(named.size()));
    for (const std::uint32_t lane : named) {
      if (lane >= gathering_.size()) continue;
      ++gathering_[lane];
      entry.lanes.push_back(lane);
    }
    gathered_.push_back(std::move(entry));
    return gathered_.back().id;
  }

  void end_gathered(std::uint64_t id) {
    if (id == 0) return;
    for (auto it = gathered_.begin(); it != gathered_.end(); ++it) {
      if (it->id != id) continue;
      for (const std::uint32_t lane : it->lanes) --gathering_[lane];
      gathered_.erase(it);
      return;
    }
  }

  // Brackets environment work on the driver thread.
  void enter_work() {
    std::lock_guard g(mailbox_mutex_);
    busy_ = true;
    call_released_cv_.notify_all();
  }
  void leave_work() {
    std::lock_guard g(mailbox_mutex_);
    busy_ = false;
    if (taken_) {
      gone_ = true;
      cancelled_ = true;
    }
  }
  bool run_owner(OwnerThread* owner) {
    if (owner == nullptr) return true;
    enter_work();
    const bool ok = owner->run_posted();
    leave_work();
    return ok;
  }

  // A driver spinning for its next event sees `posted_` by itself: only a
  // driver that may be blocked (or about to be) needs the queue's wake-up,
  // which costs a system call on each side.
  void wake_driver_locked() {
    posted_.store(true, std::memory_order_seq_cst);
    if (driver_spinning_.load(std::memory_order_seq_cst)) {
      woken_ = true;
      return;
    }
    wake_locked();
  }

  void wake_locked() {
    woken_ = true;
    if (call_) {
      call_->wake();
    } else {
      mailbox_cv_.notify_all();
    }
  }

  // Writes the answers handed in since the last look.
  void take_answers() {
    // The two vectors trade places and keep their room: no allocation per
    // answer.
    std::vector<Delivered>& got = taken_answers_;
    {
      std::lock_guard g(mailbox_mutex_);
      got.swap(mailbox_);
      woken_ = false;
      posted_.store(false, std::memory_order_relaxed);
    }
    struct Clear {
      std::vector<Delivered>& v;
      ~Clear() { v.clear(); }
    } clear{got};
    for (auto& d : got) {
      --in_flight_;
      if (!d.lane) exclusive_ = false;
      end_gathered(d.gathered);
      if (!call_ || gone_) {
        if (d.lane) {
          TOVREL_WARN(
              kServerLogTarget,
              "env join response receiver closed before a lane response could be delivered");
        } else {
          TOVREL_WARN(kServerLogTarget,
                      "env join response receiver closed before response could be delivered");
        }
        continue;
      }
      const std::size_t size = d.response.ByteSizeLong();
      // The size just worked out serves the encoding too, unless the answer is replaced.
      std::optional<std::size_t> sized = size;
      if (size > kMaxAnswerBytes) {
        TOVREL_WARN(kServerLogTarget, "env join response too large to send",
                    log::kv("bytes", size));
        pb::env::JoinResponse refused;
        refused.set_request_id(d.response.request_id());
        *refused.mutable_error() = env_error_to_proto(EnvError::make(
            EnvErrorCode::Internal,
            fmt::format("the answer is {} bytes, above the message size limit of {} bytes", size,
                        kMaxAnswerBytes)));
        d.response = std::move(refused);
        sized.reset();
      } else if (!answer_nesting_fits(d.response)) {
        // Written as it is, the answer would be refused by the peer's parser
        // and end its session: it is told what was wrong instead.
        TOVREL_WARN(kServerLogTarget, "env join response nested too deep to send");
        pb::env::JoinResponse refused;
        refused.set_request_id(d.response.request_id());
        *refused.mutable_error() = env_error_to_proto(EnvError::make(
            EnvErrorCode::Internal,
            fmt::format("the answer nests messages more than {} levels deep, beyond what a peer "
                        "decodes: an info nested too deep",
                        wire::kMaxNesting)));
        d.response = std::move(refused);
        sized.reset();
      }
      // An observation's large slabs go to gRPC as they are, and come back
      // to this thread's pool for the next answer once sent.
      ::grpc::ByteBuffer bytes;
      if (!answer_bytes(d.response, &bytes, sized)) {
        TOVREL_ERROR(kServerLogTarget, "env join response could not be encoded",
                     log::kv("error", "protobuf could not serialize the answer"));
        continue;
      }
      call_->write(std::move(bytes));
    }
  }

  // Starts the requests that may start now, in order: lane requests side by
  // side (but not ahead of a request of several lanes that shares a lane with
  // them), any other request alone (after everything before it, and before
  // anything after it), and none while kJoinAnswerBound answers are owed.
  void start_requests(OwnerThread* owner) {
    while (!waiting_.empty() && !gone_) {
      const bool lane = context_.steps_lanes && is_lane_request(waiting_.front());
      if (exclusive_ || (!lane && in_flight_ != 0)) return;
      if (lane && waits_for_gathered(waiting_.front())) return;
      if (answers_owed() >= kJoinAnswerBound) return;
      const bool is_close = waiting_.front().kind_case() == pb::env::JoinRequest::kClose;
      ++in_flight_;
      if (!lane) exclusive_ = true;
      const std::uint64_t gathered = lane ? start_gathered(waiting_.front()) : 0;
      enter_work();
      {
        // Handled where it waited, and let go of after.
        struct PopFront {
          std::deque<pb::env::JoinRequest>& queue;
          ~PopFront() { queue.pop_front(); }
        } pop{waiting_};
        handle_env_request(
            context_, std::move(waiting_.front()),
            [self = shared_from_this(), lane, gathered](pb::env::JoinResponse&& response) {
              self->deliver(std::move(response), lane, gathered);
            });
      }
      leave_work();
      // Work posted to the owner's environment runs here, now.
      if (!run_owner(owner)) owner_failed();
      take_answers();
      if (is_close) {
        closing_ = true;
        waiting_.clear();
        return;
      }
    }
  }

  // Answers of requests in flight (handed in or not) and answers queued for
  // writing, the one being written included.
  std::size_t answers_owed() const { return in_flight_ + (call_ ? call_->queued_writes() : 0); }

  // The environment that drives the session failed for good (its thread
  // ends with the session): the answers already due, its failure among
  // them, are still written; nothing more is read or started.
  void owner_failed() {
    closing_ = true;
    drop_waiting();
  }

  // Requests read and not started are dropped unanswered.
  void drop_waiting() {
    if (!waiting_.empty())
      TOVREL_DEBUG(kServerLogTarget, "join session ended: dropping requests not yet started",
                   log::kv("requests", waiting_.size()));
    waiting_.clear();
  }

  void end_session() {
    std::vector<pb::env::EpisodeMetadata> left;
    {
      std::lock_guard g(context_.tracker->mutex);
      left = context_.tracker->tracker.complete_all("session ended");
    }
    if (!left.empty())
      TOVREL_INFO(kServerLogTarget, "completed episodes left active by an abruptly-ended session",
                  log::kv("episodes", left.size()));
    slot_.release();
    idle_.finish();
  }

  // Later answers are dropped; the owner's thread takes no more wake-ups.
  void close_mailbox(OwnerThread* owner) {
    {
      std::lock_guard g(mailbox_mutex_);
      ended_ = true;
      mailbox_.clear();
    }
    if (owner != nullptr) owner->set_waker({});
  }

  // Sends the status (bounded) and lets go of the call.
  void finish_call(::grpc::Status status) {
    if (!call_) return;
    if (!call_->done() || !call_->cancelled()) {
      call_->finish(std::move(status));
      const auto limit = std::chrono::steady_clock::now() + kFinishLimit;
      while (!call_->finished() && std::chrono::steady_clock::now() < limit) {
        const CqEvent ev = call_->next_for(kDriverTick);
        if (ev == CqEvent::Shutdown) break;
      }
    }
    std::unique_ptr<JoinServerCall> call;
    {
      std::lock_guard g(mailbox_mutex_);
      call = std::move(call_);
    }
    call->close();
    std::lock_guard g(mailbox_mutex_);
    call_released_cv_.notify_all();
  }

  RequestContext context_;
  std::unique_ptr<JoinServerCall> call_;  // replaced under mailbox_mutex_
  std::deque<pb::env::JoinRequest> waiting_;
  std::size_t in_flight_ = 0;
  bool exclusive_ = false;                // a request that runs alone is in flight
  std::vector<Gathered> gathered_;        // requests of several lanes in flight
  std::vector<std::uint32_t> gathering_;  // per lane: how many of them name it
  std::uint64_t last_gathered_ = 0;
  bool closing_ = false;                     // a close or a malformed request: nothing more is read
  bool gone_ = false;                        // the client can no longer be answered
  bool cancelled_ = false;                   // the call was cancelled
  std::optional<::grpc::Status> malformed_;  // a request did not parse, or held too many fields
  bool busy_ = false;                        // the driver is in environment work (mailbox_mutex_)
  bool taken_ = false;                       // the call was taken away meanwhile (mailbox_mutex_)
  std::thread::id driver_;
  exec::SpinPolicy spin_;  // the driver's wait for the next request
  // The driver spins (it looks at `posted_` itself) / something was handed
  // in since the driver last took the answers.
  std::atomic<bool> driver_spinning_{false};
  std::atomic<bool> posted_{false};

  std::mutex mailbox_mutex_;
  std::condition_variable mailbox_cv_;
  std::condition_variable call_released_cv_;
  std::vector<Delivered> mailbox_;
  std::vector<Delivered> taken_answers_;  // the driver's, between two looks
  bool woken_ = false;
  bool ended_ = false;

  JoinSlotGuard slot_;
  ActivityFinishedGuard idle_;
};

void JoinSession::run(OwnerThread* owner) {
  {
    std::lock_guard g(mailbox_mutex_);
    driver_ = std::this_thread::get_id();
  }
  if (owner != nullptr) owner->set_waker([self = shared_from_this()] { self->wake(); });
  // The client learns at open time that it was admitted.
  call_->send_initial_metadata();
  for (;;) {
    if (!run_owner(owner)) owner_failed();
    take_answers();
    start_requests(owner);
    if (!call_) break;  // taken by a drain that ran out
    const bool reads_over = call_->reads_ended() || closing_ || gone_;
    if (!reads_over && waiting_.size() < kJoinReadAhead) call_->start_read();
    if (reads_over && waiting_.empty() && in_flight_ == 0 && !call_->writing()) break;
    if (gone_) break;  // operations in flight are waited for without the call
    {
      // Answers handed in while this loop ran are taken at once.
      std::lock_guard g(mailbox_mutex_);
      if (woken_ || !mailbox_.empty()) continue;
    }
    driver_spinning_.store(true, std::memory_order_seq_cst);
    const CqEvent event = call_->next_for(
        kDriverTick, spin_, [this] { return posted_.load(std::memory_order_acquire); },
        [this] {
          // From here on posters wake the queue; what came before is seen now.
          driver_spinning_.store(false, std::memory_order_seq_cst);
          return posted_.load(std::memory_order_seq_cst);
        });
    driver_spinning_.store(false, std::memory_order_seq_cst);
    switch (event) {
      case CqEvent::Read: {
        ::grpc::ByteBuffer bytes = call_->take_read();
        // A read still out when a close started brings a request that the
        // client sent after the close: it is neither run nor answered. (After
        // a malformed request no read is out.)
        if (closing_) break;
        // Counted before it is decoded: see join_request_field_limit.
        if (const std::size_t limit = join_request_field_limit(context_.env->lane_count());
            holds_more_fields(bytes, *pb::env::JoinRequest::descriptor(), limit)) {
          const std::string why = fmt::format(
              "Join request holds more than {} fields; a request needs a few per lane, per leaf "
              "of its action and per reset option",
              limit);
          TOVREL_WARN(kServerLogTarget, why);
          malformed_ = ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, why);
          closing_ = true;
          break;
        }
        // Read in the place where it waits.
        pb::env::JoinRequest& request = waiting_.emplace_back();
        ::grpc::ProtoBufferReader reader(&bytes);
        if (!request.ParseFromZeroCopyStream(&reader)) {
          waiting_.pop_back();
          // Bytes that are no JoinRequest: nothing after them is read; what
          // came before is still answered.
          const std::string why = fmt::format(
              "malformed Join request: {} bytes that do not parse as tovrel.env.v1.JoinRequest "
              "(garbage, truncated "
              "field, bad length or nesting too deep)",
              bytes.Length());
          TOVREL_WARN(kServerLogTarget, why);
          malformed_ = ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, why);
          closing_ = true;
          break;
        }
        break;
      }
      case CqEvent::ReadsEnded:
        if (call_->context().IsCancelled()) {
          TOVREL_DEBUG(kServerLogTarget, "join stream closed: call cancelled");
          cancelled_ = gone_ = true;
          drop_waiting();
        }
        break;
      case CqEvent::WriteFailed:
        // The client is gone: nothing more can reach it.
        gone_ = true;
        drop_waiting();
        break;
      case CqEvent::Done:
        if (call_->cancelled()) {
          cancelled_ = gone_ = true;
          drop_waiting();
        }
        break;
      case CqEvent::Shutdown:
        gone_ = true;
        drop_waiting();
        break;
      case CqEvent::Written:
      case CqEvent::Woken:
      case CqEvent::Finished:
      case CqEvent::Timeout:
        break;
    }
  }
  const ::grpc::Status status =
      cancelled_ ? ::grpc::Status::CANCELLED : (malformed_ ? *malformed_ : ::grpc::Status::OK);
  // The endpoint is free before the client learns that the session is over,
  // so that it may join again at once.
  if (in_flight_ == 0) {
    close_mailbox(owner);
    end_session();
    finish_call(status);
    return;
  }
  finish_call(status);
  // Operations still in flight (the call is gone) finish on their threads;
  // the session ends with the last of them.
  while (in_flight_ != 0) {
    if (!run_owner(owner)) break;
    take_answers();
    if (in_flight_ == 0) break;
    std::unique_lock lk(mailbox_mutex_);
    mailbox_cv_.wait_for(lk, kDriverTick, [&] { return woken_ || !mailbox_.empty(); });
  }
  close_mailbox(owner);
  end_session();
}

namespace {

bool is_lane_request(const pb::env::JoinRequest& request) {
  if (request.kind_case() == pb::env::JoinRequest::kReset)
    return request.reset().env_indices_size() > 0;
  if (request.kind_case() == pb::env::JoinRequest::kStep)
    return request.step().env_indices_size() > 0;
  return false;
}

std::string join_texts(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::string out;
  for (int i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts.Get(i);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// GrpcEnvServer

GrpcEnvServer::GrpcEnvServer(std::shared_ptr<Environment> env, ShutdownTrigger shutdown,
                             ServeOptions options, std::optional<IdleSender> idle,
                             exec::RuntimeHandle runtime)
    : options_(std::move(options)),
      token_(options_.token.value_or(std::string())),
      session_active_(std::make_shared<std::atomic<bool>>(false)),
      shutdown_(std::move(shutdown)),
      idle_(std::move(idle)),
      handshake_waits_(std::make_shared<RequestWaits>("handshakes")),
      shutdown_waits_(std::make_shared<RequestWaits>("shutdowns")) {
  context_.steps_lanes = env->steps_lanes();
  context_.env = std::move(env);
  context_.tracker = std::make_shared<TrackerCell>();
  context_.timers = std::move(runtime);
  waits_stop_ = shutdown_.token().on_cancel(
      [handshakes = handshake_waits_, shutdowns = shutdown_waits_, timers = context_.timers] {
        stop_waiting_requests(handshakes, timers);
        stop_waiting_requests(shutdowns, timers);
      });
  // Handshake and Shutdown (the service's first and third methods) are
  // taken at their headers (request_waits.hpp).
  MarkMethodStreamed(
      0, new ::grpc::internal::StreamedUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
             [this](::grpc::ServerContext* context, RawUnaryCall* call) {
               return handshake(context, call);
             }));
  MarkMethodStreamed(
      2, new ::grpc::internal::StreamedUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
             [this](::grpc::ServerContext* context, RawUnaryCall* call) {
               return shutdown_call(context, call);
             }));
}

bool GrpcEnvServer::authorized(const ::grpc::ServerContext& context) const {
  if (token_.empty()) return true;
  const auto& metadata = context.client_metadata();
  std::optional<std::string_view> value;
  if (auto it = metadata.find(std::string(kAuthorizationKey)); it != metadata.end())
    value = std::string_view(it->second.data(), it->second.size());
  return bearer_token_matches(token_, presented_token(value));
}

namespace {

// Counts a unary call among those in their handler while it is there.
class UnaryOpen {
 public:
  explicit UnaryOpen(std::atomic<std::size_t>& open) : open_(open) { open_.fetch_add(1); }
  UnaryOpen(const UnaryOpen&) = delete;
  UnaryOpen& operator=(const UnaryOpen&) = delete;
  ~UnaryOpen() { open_.fetch_sub(1); }

 private:
  std::atomic<std::size_t>& open_;
};

}  // namespace

bool GrpcEnvServer::calls_open() {
  if (unary_open_.load() != 0 || session_active_->load()) return true;
  std::lock_guard g(sessions_mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [](const std::weak_ptr<JoinSession>& w) { return !w.expired(); });
}

::grpc::Status GrpcEnvServer::read_authorized(const std::shared_ptr<RequestWaits>& waits,
                                              ::grpc::ServerContext* context, RawUnaryCall* call,
                                              ::grpc::ByteBuffer& request, bool& received) {
  if (!authorized(*context))
    return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid env token");
  return read_waited_request(waits, context, call, context_.timers, request, received);
}

::grpc::Status GrpcEnvServer::handshake(::grpc::ServerContext* context, RawUnaryCall* call) {
  const UnaryOpen open(unary_open_);
  ::grpc::ByteBuffer request;
  bool received = false;
  if (auto refused = read_authorized(handshake_waits_, context, call, request, received);
      !refused.ok())
    return refused;
  if (!received)
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "handshake request not received");
  ::grpc::ByteBuffer response;
  ::grpc::Status status =
      answer_raw_handshake<pb::env::HandshakeRequest, pb::env::HandshakeResponse>(
          request, response,
          [this](const auto& decoded, auto& answer) { return answer_handshake(decoded, answer); });
  if (!status.ok()) return status;
  call->Write(response);
  return ::grpc::Status::OK;
}

::grpc::Status GrpcEnvServer::answer_handshake(const pb::env::HandshakeRequest& request,
                                               pb::env::HandshakeResponse& response) const {
  const bool has_peer = request.has_base() && request.base().has_peer_info();
  const pb::core::PeerInfo& peer =
      has_peer ? request.base().peer_info() : pb::core::PeerInfo::default_instance();
  log::Span span = TOVREL_SPAN(log::Level::Info, kServerLogTarget, "tovrel.grpc.server.handshake",
                               log::kv("peer_component", peer.component()),
                               log::kv("peer_version", peer.package_version()));
  auto entered = span.enter();
  if (!request.has_base())
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base");
  const auto& base = request.base();
  TOVREL_INFO(kServerLogTarget,
              fmt::format("Handshake from {} v{} (protocol {}, offered editions [{}])",
                          peer.component(), peer.package_version(), base.protocol_generation(),
                          join_texts(base.supported_workflow_editions())));
  const bool compatible = proto::evaluate_handshake(base.protocol_generation());
  auto* out = response.mutable_base();
  out->set_compatible(compatible);
  *out->mutable_peer_info() = proto::peer_info(proto::kEnvComponent);
  for (auto& edition : proto::supported_workflow_editions())
    out->add_supported_workflow_editions(std::move(edition));
  if (!compatible) {
    out->set_error_message(proto::generation_mismatch_message(base.protocol_generation()));
  } else {
    auto* contract = response.mutable_env_contract();
    *contract = wire::env_contract_to_proto(context_.env->contract());
    contract->set_num_envs(static_cast<std::uint32_t>(context_.env->lane_count()));
    // A lane endpoint steps single lanes: the runtime can then drive each lane on its own.
    if (context_.env->steps_lanes())
      (*out->mutable_capabilities())[std::string(proto::kSubsetStepCapability)] = "true";
  }
  return ::grpc::Status::OK;
}

::grpc::Status GrpcEnvServer::shutdown_call(::grpc::ServerContext* context, RawUnaryCall* call) {
  const UnaryOpen open(unary_open_);
  ::grpc::ByteBuffer bytes;
  bool received = false;
  if (auto refused = read_authorized(shutdown_waits_, context, call, bytes, received);
      !refused.ok())
    return refused;
  // Decoded as gRPC decodes a unary request, with its refusals: a missing
  // request reads as an empty buffer.
  if (!received) bytes.Clear();
  pb::env::ShutdownRequest request;
  if (auto decoded =
          ::grpc::SerializationTraits<pb::env::ShutdownRequest>::Deserialize(&bytes, &request);
      !decoded.ok())
    return decoded;
  pb::env::ShutdownResponse response;
  ::grpc::Status status = answer_shutdown(request, response);
  if (!status.ok()) return status;
  ::grpc::ByteBuffer answer;
  bool own_buffer = false;
  if (auto encoded = ::grpc::SerializationTraits<pb::env::ShutdownResponse>::Serialize(
          response, &answer, &own_buffer);
      !encoded.ok())
    return encoded;
  call->Write(answer);
  return ::grpc::Status::OK;
}

::grpc::Status GrpcEnvServer::answer_shutdown(const pb::env::ShutdownRequest& request,
                                              pb::env::ShutdownResponse& response) {
  if (!request.has_base())
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base");
  auto* out = response.mutable_base();
  if (!options_.allow_remote_shutdown) {
    out->set_accepted(false);
    out->set_message("remote shutdown is disabled for this environment endpoint");
    return ::grpc::Status::OK;
  }
  const std::string& reason = request.base().reason();
  (void)shutdown_.trigger(reason.empty() ? std::string("remote shutdown") : std::string(reason));
  out->set_accepted(true);
  out->set_message(reason.empty() ? std::string("shutdown accepted")
                                  : fmt::format("shutdown accepted: {}", reason));
  return ::grpc::Status::OK;
}

void GrpcEnvServer::register_on(::grpc::ServerBuilder& builder) {
  builder.RegisterService(this);
  join_cq_ = builder.AddCompletionQueue();
}

tl::expected<void, Error> GrpcEnvServer::start_sessions() {
  auto acceptor = CqCallAcceptor<JoinServerCall>::start(
      std::move(join_cq_), "tovrel-env-join",
      [this](::grpc::ServerContext* context, JoinServerCall::GrpcStream* stream,
             ::grpc::CompletionQueue* call_cq, ::grpc::ServerCompletionQueue* notify_cq,
             void* tag) { RequestJoin(context, stream, call_cq, notify_cq, tag); },
      [this](std::unique_ptr<JoinServerCall> call) { accept_join(std::move(call)); },
      // Once shutdown begins the acceptor polls again: a session's driver
      // may be gone by then, and the calls' cancellations must go out.
      [active = session_active_, trigger = shutdown_] {
        return active->load(std::memory_order_relaxed) && !trigger.is_fired();
      });
  if (!acceptor) return tl::unexpected(std::move(acceptor.error()));
  join_acceptor_ = std::move(*acceptor);
  join_nudge_ =
      shutdown_.token().on_cancel([acceptor = join_acceptor_.get()] { acceptor->nudge(); });
  return {};
}

void GrpcEnvServer::stop_sessions() {
  join_nudge_ = {};
  if (join_acceptor_) join_acceptor_->stop();
  join_acceptor_.reset();
  std::vector<std::shared_ptr<JoinSession>> live;
  {
    std::lock_guard g(sessions_mutex_);
    for (auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    sessions_.clear();
  }
  for (auto& s : live) s->release_call();
}

namespace {

// Sends a refusal on a call that gets no session (bounded), then drops it.
void refuse(std::unique_ptr<JoinServerCall> call, ::grpc::Status status) {
  call->finish(std::move(status));
  const auto limit = std::chrono::steady_clock::now() + kFinishLimit;
  while (!call->finished() && std::chrono::steady_clock::now() < limit) {
    if (call->next_for(kDriverTick) == CqEvent::Shutdown) break;
  }
  call->close();
}

}  // namespace

void GrpcEnvServer::accept_join(std::unique_ptr<JoinServerCall> call) {
  if (!authorized(call->context())) {
    refuse(std::move(call),
           ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid env token"));
    return;
  }
  bool expected = false;
  if (!session_active_->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    TOVREL_WARN(kServerLogTarget,
                "rejecting Join stream: environment already has an active session");
    refuse(std::move(call),
           ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION,
                          "environment already has an active Join session; only one client may be "
                          "connected at a time"));
    return;
  }
  JoinSlotGuard slot(session_active_);
  send_idle_activity(idle_, IdleActivity::Started);
  ActivityFinishedGuard idle_guard(idle_);
  auto session = std::make_shared<JoinSession>(context_, std::move(call), std::move(slot),
                                               std::move(idle_guard));
  {
    std::lock_guard g(sessions_mutex_);
    std::erase_if(sessions_, [](const std::weak_ptr<JoinSession>& w) { return w.expired(); });
    sessions_.push_back(session);
  }
  // The environment's own thread drives the session when it has one.
  exec::UniqueFunction<void(OwnerThread&)> hosted = [session](OwnerThread& owner) {
    session->run(&owner);
  };
  if (context_.env->host_session(hosted)) return;
  auto thread = exec::spawn_thread("tovrel-env-session", [session] { session->run(nullptr); });
  if (!thread) {
    // The process is out of threads (many lanes take one each): this client
    // is refused and the server goes on serving.
    const std::string error = thread.error().to_string();
    TOVREL_ERROR(kServerLogTarget, "no thread for a Join session", log::kv("error", error));
    refuse(session->take_unstarted_call(),
           ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "no thread for a Join session: " + error));
    return;
  }
  thread->detach();
}

std::unique_ptr<GrpcEnvServer> env_service_from_shared(std::shared_ptr<Environment> env,
                                                       ShutdownTrigger shutdown,
                                                       ServeOptions options,
                                                       std::optional<IdleSender> idle,
                                                       exec::RuntimeHandle runtime) {
  const auto raw = remote_shutdown_env_value();
  ServeOptions adjusted = apply_remote_shutdown_opt_in(
      std::move(options), raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  if (adjusted.token && adjusted.token->empty()) adjusted.token.reset();
  return std::make_unique<GrpcEnvServer>(std::move(env), std::move(shutdown), std::move(adjusted),
                                         std::move(idle), std::move(runtime));
}

// ---------------------------------------------------------------------------
// EnvServer

EnvServer::EnvServer(std::shared_ptr<Environment> env, std::unique_ptr<Acceptor> listener,
                     ServeOptions options, std::unique_ptr<exec::Runtime> runtime)
    : env_(std::move(env)),
      listener_(std::move(listener)),
      options_(std::move(options)),
      runtime_(std::move(runtime)) {
  local_addr_ = listener_->local_addr();
}

tl::expected<std::unique_ptr<EnvServer>, Error> EnvServer::create(
    std::shared_ptr<Environment> env, std::unique_ptr<Acceptor> listener, ServeOptions options) {
  exec::RuntimeOptions rt;
  rt.name = "tovrel-env-rt";
  rt.worker_threads = 2;
  auto runtime = exec::Runtime::create(rt);
  if (!runtime) return tl::unexpected(from_exec_error(std::move(runtime.error())));
  return std::unique_ptr<EnvServer>(
      new EnvServer(std::move(env), std::move(listener), std::move(options), std::move(*runtime)));
}

EnvServer::~EnvServer() {
  if (thread_.joinable()) {
    (void)trigger_.trigger("drop");
    thread_.join();
  }
  release_listener(std::move(listener_));  // a server that never served
  runtime_.reset();
}

tl::expected<void, Error> EnvServer::serve() {
  if (served_.exchange(true) || !listener_)
    return tl::unexpected(
        Error::transport(TransportError::Unavailable{"environment server was already served"}));
  exec::CancellationToken stop;
  auto idle = start_idle_shutdown(options_.idle_timeout, trigger_, runtime_->handle(), stop);
  auto service =
      env_service_from_shared(env_, trigger_, options_, std::move(idle), runtime_->handle());

  ::grpc::ServerBuilder builder;
  proto::apply_service_settings(builder);
  apply_server_keepalive(builder);
  service->register_on(builder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    stop.cancel();
    return tl::unexpected(
        Error::transport(TransportError::BindFailed{"the gRPC server could not be started"}));
  }
  if (auto started = service->start_sessions(); !started) {
    server->Shutdown(std::chrono::system_clock::now());
    stop.cancel();
    return tl::unexpected(started.error());
  }
  auto result = serve_until_shutdown(*server, std::move(listener_), trigger_,
                                     options_.drain_timeout, "tovrel-env-accept", std::nullopt,
                                     [&] { return service->calls_open(); });
  service->stop_sessions();
  server.reset();
  service.reset();
  stop.cancel();
  return result;
}

tl::expected<void, Error> EnvServer::start() {
  if (thread_.joinable() || served_.load())
    return tl::unexpected(
        Error::transport(TransportError::Unavailable{"environment server was already served"}));
  auto thread = exec::spawn_thread("tovrel-env-server", [this] { thread_result_ = serve(); });
  if (!thread) return tl::unexpected(from_exec_error(std::move(thread.error())));
  thread_ = std::move(*thread);
  return {};
}

bool EnvServer::shutdown(std::string_view reason) { return trigger_.trigger(std::string(reason)); }

tl::expected<void, Error> EnvServer::wait() {
  if (thread_.joinable()) thread_.join();
  if (!thread_result_) return {};
  return *thread_result_;
}

}  // namespace tovrel::rpc::env
