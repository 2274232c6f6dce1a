#pragma once
// A peer that holds a connection to a server open and never makes a call of
// it: a call that sends its headers and never its request, or a bare
// connection that sends nothing, or only the bytes it is given (part of the
// HTTP/2 preface, say).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace tovrel::test_support {

class SilentPeer {
 public:
  // A call of `method` (its full path) on `channel`, headers only.
  SilentPeer(std::shared_ptr<::grpc::Channel> channel, const std::string& method)
      : channel_(std::move(channel)) {
    stub_.emplace(channel_);
    context_ = std::make_unique<::grpc::ClientContext>();
    call_ = stub_->PrepareCall(context_.get(), method, &cq_);
    call_->StartCall(&started_);
    void* tag = nullptr;
    bool ok = false;
    opened_ =
        cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(20)) ==
            ::grpc::CompletionQueue::GOT_EVENT &&
        tag == &started_ && ok;
  }

  // A bare connection to `target` ("host:port" on loopback, or "unix:/path")
  // that sends `bytes`.
  SilentPeer(const std::string& target, std::string_view bytes) {
    if (target.rfind("unix:", 0) == 0) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", target.substr(5).c_str());
      opened_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port =
          htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      opened_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    if (opened_ && !bytes.empty())
      opened_ = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size());
  }

  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
    if (!call_) return;
    context_->TryCancel();
    ::grpc::Status status;
    call_->Finish(&status, &finished_);
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  bool opened() const { return opened_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::optional<::grpc::GenericStub> stub_;
  std::unique_ptr<::grpc::ClientContext> context_;
  ::grpc::CompletionQueue cq_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  int started_ = 0;
  int finished_ = 0;
  int fd_ = -1;
  bool opened_ = false;
};

// Calls of `method` (its full path) from a peer that sends their headers and
// never their request, all on one channel.
class SilentCalls {
 public:
  SilentCalls(std::shared_ptr<::grpc::Channel> channel, std::string method)
      : stub_(std::move(channel)), method_(std::move(method)) {}
  SilentCalls(const SilentCalls&) = delete;
  SilentCalls& operator=(const SilentCalls&) = delete;
  ~SilentCalls() {
    cancel_all();
    std::size_t open = 0;
    for (const auto& c : calls_) open += c.finished ? 0 : 1;
    (void)ended(open);
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Opens `n` more calls; false when one could not start.
  bool open(int n) {
    for (int i = 0; i < n; ++i) {
      calls_.emplace_back();
      Call& c = calls_.back();
      c.context = std::make_unique<::grpc::ClientContext>();
      c.call = stub_.PrepareCall(c.context.get(), method_, &cq_);
      c.call->StartCall(&c.started);
      while (!c.started)
        if (!pump(std::chrono::system_clock::now() + std::chrono::seconds(20))) return false;
    }
    return true;
  }

  std::size_t size() const { return calls_.size(); }

  // The status of call `i`, once it has ended (a call not ended by the server
  // within the limit is cancelled here and ends CANCELLED).
  ::grpc::Status finish(std::size_t i, std::chrono::seconds limit = std::chrono::seconds(20)) {
    Call& c = calls_[i];
    ask_finish(c);
    const auto until = std::chrono::system_clock::now() + limit;
    while (!c.finished && pump(until)) {
    }
    if (!c.finished) {
      c.context->TryCancel();
      const auto later = std::chrono::system_clock::now() + std::chrono::seconds(20);
      while (!c.finished && pump(later)) {
      }
    }
    return c.status;
  }

  // Asks for the status of every call and waits until `count` more of them
  // have ended (or the limit passed): their statuses, in the order they ended.
  std::vector<::grpc::Status> ended(std::size_t count,
                                    std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto& c : calls_) ask_finish(c);
    const std::size_t before = ended_.size();
    const auto until = std::chrono::system_clock::now() + limit;
    while (ended_.size() - before < count && pump(until)) {
    }
    std::vector<::grpc::Status> out;
    for (std::size_t i = before; i < ended_.size(); ++i) out.push_back(calls_[ended_[i]].status);
    return out;
  }

  // Cancels every call (the client leaves).
  void cancel_all() {
    for (auto& c : calls_) c.context->TryCancel();
  }

 private:
  struct Call {
    std::unique_ptr<::grpc::ClientContext> context;
    std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call;
    ::grpc::Status status;
    bool started = false;  // (its address tags the start)
    bool finish_asked = false;
    bool finished = false;  // (its address tags the Finish)
  };

  void ask_finish(Call& c) {
    if (c.finish_asked) return;
    c.finish_asked = true;
    c.call->Finish(&c.status, &c.finished);
  }

  // Takes one event off the queue; false when none came before `until`.
  bool pump(std::chrono::system_clock::time_point until) {
    void* tag = nullptr;
    bool ok = false;
    if (cq_.AsyncNext(&tag, &ok, until) != ::grpc::CompletionQueue::GOT_EVENT) return false;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      Call& c = calls_[i];
      if (tag == &c.started) c.started = true;  // a failed start is seen in the status
      if (tag == &c.finished) {
        c.finished = true;
        ended_.push_back(i);
      }
    }
    return true;
  }

  ::grpc::GenericStub stub_;
  std::string method_;
  ::grpc::CompletionQueue cq_;
  std::deque<Call> calls_;
  std::vector<std::size_t> ended_;  // calls in the order they ended
};

// The status of a call of `method` that sends `bytes` as its request (none:
// it half-closes without one), with `metadata` ("authorization", say).
inline ::grpc::Status raw_call_status(
    const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
    const std::optional<std::string>& bytes,
    const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
  ::grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  int tag = 0;
  void* got = nullptr;
  bool ok = false;
  call->StartCall(&tag);
  (void)cq.Next(&got, &ok);
  if (bytes) {
    ::grpc::Slice slice(*bytes);
    ::grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, &tag);
    (void)cq.Next(&got, &ok);
  }
  call->WritesDone(&tag);
  (void)cq.Next(&got, &ok);
  ::grpc::Status status;
  call->Finish(&status, &tag);
  (void)cq.Next(&got, &ok);
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
  return status;
}

// The peers a drain must not wait for, each with the method it calls (empty
// for a bare connection) and the bytes a bare connection sends.
struct SilentPeerCase {
  const char* name;
  std::string method;
  std::string_view bytes;
};

}  // namespace tovrel::test_support
