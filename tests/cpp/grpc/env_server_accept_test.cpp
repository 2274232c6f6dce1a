// The accept loop of a server: a run of failed accepts (the process out of
// descriptors while clients hold them) is logged once, not once per retry.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/grpc/lifecycle.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/proto/pb.hpp"

#include "support/log_capture.hpp"

namespace tovrel::rpc {
namespace {

using test_support::LogCapture;

// Fails `failures` times with EMFILE, then hands over one connection and
// fires the trigger; nothing arrives after that.
class ExhaustedAcceptor final : public Acceptor {
 public:
  ExhaustedAcceptor(int failures, const ShutdownTrigger& trigger)
      : failures_(failures), trigger_(trigger) {}
  ~ExhaustedAcceptor() override {
    if (peer_ >= 0) ::close(peer_);
  }

  tl::expected<std::optional<int>, IoError> accept(std::chrono::milliseconds wait) override {
    if (failures_ > 0) {
      --failures_;
      return tl::unexpected(IoError::from_errno(EMFILE));
    }
    if (!handed_over_) {
      handed_over_ = true;
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return tl::unexpected(IoError::from_errno(errno));
      peer_ = fds[1];
      (void)trigger_.trigger("accepted");
      return fds[0];
    }
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
    return std::nullopt;
  }
  std::optional<BindTarget> local_addr() const override { return std::nullopt; }

 private:
  int failures_;
  const ShutdownTrigger& trigger_;
  bool handed_over_ = false;
  int peer_ = -1;
};

TEST(AcceptLoop, ARunOfFailedAcceptsIsLoggedOnceAndItsEndOnce) {
  LogCapture::get().clear();
  constexpr int kFailures = 25;
  ShutdownTrigger trigger;
  // A service of synchronous methods: gRPC then polls the server itself.
  pb::env::EnvService::Service service;
  ::grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto served =
      serve_until_shutdown(*server, std::make_unique<ExhaustedAcceptor>(kFailures, trigger),
                           trigger, std::chrono::seconds(0));
  ASSERT_TRUE(served.has_value()) << served.error().to_string();
  EXPECT_EQ(LogCapture::get().count("accept failed; continuing"), 1u);
  EXPECT_EQ(LogCapture::get().count("accepting connections again"), 1u);
  EXPECT_EQ(LogCapture::get().count("failed_accepts=25"), 1u);
}

}  // namespace
}  // namespace tovrel::rpc
