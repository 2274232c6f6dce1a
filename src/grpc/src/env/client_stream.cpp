#include <thread>
#include "tovrel/proto/pb.hpp"
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/sync_stream.h>

#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/env/stream.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/log/log.hpp"

namespace tovrel::rpc::env {


namespace {

constexpr std::string_view kTarget = "tovrel_grpc::env::stream";

}  // namespace

class JoinCall {
 public:
  JoinCall(std::shared_ptr<::grpc::Channel> channel, exec::Receiver<pb::env::JoinRequest> queue)
      : channel_(std::move(channel)), queue_(std::move(queue)) {}

  ::grpc::ClientContext& context() { return context_; }
  ::grpc::ClientReaderWriter<pb::env::JoinRequest, pb::env::JoinResponse>& stream() { return *stream_; }
  void set_stream(std::unique_ptr<::grpc::ClientReaderWriter<pb::env::JoinRequest, pb::env::JoinResponse>> s) {
    stream_ = std::move(s);
  }

  std::size_t queued() const { return queue_.len(); }

  // Writes everything queued unless another thread holds the write role; a
  // thread that finds it taken leaves a mark so that the holder looks again
  // before it lets go. Once every sender is gone and the queue is empty, the
  // client's half of the call is closed.
  void drive() {
    std::unique_lock lk(role_mutex_);
    if (writing_) {
      kicked_ = true;
      return;
    }
    writing_ = true;
    for (;;) {
      kicked_ = false;
      const bool senders_gone = senders_gone_;
      const bool call_over = call_over_;
      lk.unlock();
      bool drained_closed = false;
      for (;;) {
        auto item = queue_.try_recv();
        if (!item) {
          drained_closed = item.error() == exec::RecvError::Closed;
          break;
        }
        if (write_failed_) continue;  // the call is broken: the pump fails the waiters
        if (!stream_->Write(*item)) {
          write_failed_ = true;
          queue_.close();
        }
      }
      if (drained_closed && senders_gone && !call_over && !half_closed_ && !write_failed_) {
        half_closed_ = true;
        stream_->WritesDone();
      }
      lk.lock();
      if (!kicked_ && senders_gone == senders_gone_) {
        writing_ = false;
        return;
      }
    }
  }

  // The last sender is gone: close the client's half once the queue is written.
  void senders_gone() {
    {
      std::lock_guard g(role_mutex_);
      senders_gone_ = true;
    }
    drive();
  }

  // The call is over: later sends fail at once.
  void close_requests() {
    {
      std::lock_guard g(role_mutex_);
      call_over_ = true;
    }
    queue_.close();
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;  // outlives the call
  ::grpc::ClientContext context_;
  std::unique_ptr<::grpc::ClientReaderWriter<pb::env::JoinRequest, pb::env::JoinResponse>> stream_;
  exec::Receiver<pb::env::JoinRequest> queue_;

  std::mutex role_mutex_;
  bool writing_ = false;       // a thread holds the write role
  bool kicked_ = false;        // something was queued while it did
  bool senders_gone_ = false;  // under role_mutex_
  bool call_over_ = false;     // under role_mutex_
  // Touched only by the holder of the write role.
  bool write_failed_ = false;
  bool half_closed_ = false;
};

std::shared_ptr<PendingMap> new_pending() { return std::make_shared<PendingMap>(); }

std::string_view request_kind(const pb::env::JoinRequest& request) {
  switch (request.kind_case()) {
    case pb::env::JoinRequest::kReset: return "reset";
    case pb::env::JoinRequest::kStep: return "step";
    case pb::env::JoinRequest::kRender: return "render";
    case pb::env::JoinRequest::kClose: return "close";
    case pb::env::JoinRequest::kConfigure: return "configure";
    case pb::env::JoinRequest::KIND_NOT_SET: break;
  }
  return "empty";
}

std::string response_kind_debug(const pb::env::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::env::JoinResponse::kReset: return "Some(Reset(ResetResponse { .. }))";
    case pb::env::JoinResponse::kStep: return "Some(Step(StepResponse { .. }))";
    case pb::env::JoinResponse::kRender: return "Some(Render(RenderResponse { .. }))";
    case pb::env::JoinResponse::kClose: return "Some(Close(CloseEnvsResponse { .. }))";
    case pb::env::JoinResponse::kConfigure: return "Some(Configure(ConfigureEnvResponse { .. }))";
    case pb::env::JoinResponse::kError: return "Some(Error(EnvError { .. }))";
    case pb::env::JoinResponse::KIND_NOT_SET: break;
  }
  return "None";
}

void dispatch_response(PendingMap& pending, StreamItem item) {
  if (auto* response = std::get_if<pb::env::JoinResponse>(&item)) {
    AnswerSender slot;
    bool found = false;
    {
      std::lock_guard g(pending.mutex);
      if (pending.entries) {
        auto it = pending.entries->find(response->request_id());
        if (it != pending.entries->end()) {
          slot = std::move(it->second);
          pending.entries->erase(it);
          found = true;
        }
      }
    }
    if (!found) {
      TOVREL_WARN(kTarget, "discarding env response with no waiting request (abandoned or duplicate)",
                  log::kv("request_id", response->request_id()),
                  log::kv("response_kind", response_kind_debug(*response)));
      return;
    }
    // A waiter that has gone away drops the answer silently.
    (void)slot.send(Answer(std::in_place_index<0>, std::move(*response)));
    return;
  }

  std::optional<std::unordered_map<std::string, AnswerSender>> entries;
  {
    std::lock_guard g(pending.mutex);
    entries = std::move(pending.entries);
    pending.entries.reset();
  }
  if (auto* failure = std::get_if<StreamFailure>(&item)) {
    TOVREL_ERROR(kTarget, "join stream error from env server",
                 log::kv("code", status_code_name(failure->status.error_code())),
                 log::kv("message", failure->status.error_message()),
                 log::kv("source", failure->source));
    if (entries)
      for (auto& [id, slot] : *entries) (void)slot.send(Answer(std::in_place_index<1>, failure->status));
    return;
  }
  TOVREL_DEBUG(kTarget, "env join stream ended");
  // Dropping the slots tells every waiter that no answer will come.
  entries.reset();
}

void spawn_response_pump(std::shared_ptr<JoinCall> call, std::shared_ptr<PendingMap> pending) {
  auto pump = [call = std::move(call), pending = std::move(pending)]() mutable {
    pb::env::JoinResponse response;
    while (call->stream().Read(&response)) {
      dispatch_response(*pending, StreamItem(std::in_place_index<0>, std::move(response)));
      response.Clear();
    }
    call->close_requests();
    ::grpc::Status status = call->stream().Finish();
    if (status.ok()) {
      dispatch_response(*pending, StreamEnd{});
    } else {
      dispatch_response(*pending, StreamFailure{status, call->context().debug_error_string()});
    }
  };
  auto job = std::make_shared<decltype(pump)>(std::move(pump));
  if (!exec::client_runtime().spawn_blocking([job] { (*job)(); })) {
    std::thread([job] { (*job)(); }).detach();
  }
}

RequestSender::RequestSender(exec::Sender<pb::env::JoinRequest> tx, std::shared_ptr<JoinCall> call)
    : tx_(std::move(tx)), call_(std::move(call)) {}

RequestSender::~RequestSender() {
  tx_.reset();
  call_->senders_gone();
}

tl::expected<void, RequestSender::SendFailure> RequestSender::send(pb::env::JoinRequest request,
                                                                   const exec::CancellationToken* cancel) {
  auto sent = cancel ? tx_.send_until(std::move(request), exec::kNoDeadline, *cancel) : tx_.send(std::move(request));
  if (!sent) {
    return tl::unexpected(sent.error().kind == exec::SendFailure::Cancelled ? SendFailure::Cancelled
                                                                            : SendFailure::Closed);
  }
  call_->drive();
  return {};
}

std::size_t RequestSender::queued() const { return call_->queued(); }
std::size_t RequestSender::waiting_senders() const { return tx_.waiting_senders(); }

tl::expected<JoinStream, ::grpc::Status> open_join_stream(std::shared_ptr<::grpc::Channel> channel,
                                                          std::string_view authorization,
                                                          const exec::CancellationToken* cancel) {
  auto [tx, rx] = exec::Channel<pb::env::JoinRequest>::bounded(kRequestChannelCapacity);
  auto call = std::make_shared<JoinCall>(channel, std::move(rx));
  if (!authorization.empty()) call->context().AddMetadata(std::string(kAuthorizationKey), std::string(authorization));

  exec::CancelRegistration on_cancel;
  if (cancel) on_cancel = cancel->on_cancel([c = call.get()] { c->context().TryCancel(); });

  auto stub = pb::env::EnvService::NewStub(channel);
  call->set_stream(stub->Join(&call->context()));
  // An accepting server sends its headers at once; a refusing one answers
  // with a status and no headers. Either way this returns promptly.
  call->stream().WaitForInitialMetadata();
  on_cancel.reset();
  bool over = refused_without_headers(call->context());
  // A call that never reached a server (no connection to be had) also ends
  // without headers, but not as trailers-only: it is told apart by the
  // channel having no connection now. Cancelling is a no-op for such a call
  // and ends one that rides a connection that is going away.
  if (!over && ((cancel && cancel->is_cancelled()) || channel->GetState(false) != GRPC_CHANNEL_READY)) {
    call->context().TryCancel();
    over = true;
  }
  auto pending = new_pending();
  if (over) {
    call->close_requests();
    ::grpc::Status status = call->stream().Finish();
    if (!status.ok()) return tl::unexpected(std::move(status));
    // Accepted and ended in the same breath: the stream is there, and over.
    dispatch_response(*pending, StreamEnd{});
    return JoinStream{std::make_shared<RequestSender>(std::move(tx), std::move(call)), std::move(pending)};
  }
  spawn_response_pump(call, pending);
  return JoinStream{std::make_shared<RequestSender>(std::move(tx), std::move(call)), std::move(pending)};
}

}  // namespace tovrel::rpc::env
