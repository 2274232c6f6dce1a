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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The peers a drain must not wait for, each with the method it calls (empty
// for a bare connection) and the bytes a bare connection sends.
struct SilentPeerCase {
  const char* name;
  std::string method;
  std::string_view bytes;
};

}  // namespace tovrel::test_support
