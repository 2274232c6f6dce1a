// The two services: paths and call kinds as generated, and the per-call
// settings (size limits, no compression) on a real server on loopback.
#include <memory>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

namespace {

using namespace tovrel::proto;

// Checks the hand-written method table against the generated service descriptors, so a renamed
// method, a changed message type or a changed streaming kind shows up as a mismatch.
TEST(Services, DescriptorsMatchTheMethodTable) {
  (void)tovrel::pb::env::HandshakeRequest::descriptor();
  (void)tovrel::pb::model::HandshakeRequest::descriptor();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& m : kServiceMethods) {
    SCOPED_TRACE(std::string(m.path));
    const auto* service = pool->FindServiceByName(std::string(m.service));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->method_count(), 3);
    const auto* method = service->FindMethodByName(std::string(m.method));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), m.path);
    // The table's streaming kind means that both sides stream, so one flag decides both
    // expectations; a method streaming in one direction would fail one of them.
    bool stream = m.kind == CallKind::BidiStream;
    EXPECT_EQ(method->client_streaming(), stream);
    EXPECT_EQ(method->server_streaming(), stream);
    EXPECT_EQ(method->input_type()->full_name(), m.request);
    EXPECT_EQ(method->output_type()->full_name(), m.response);
  }
  // The lengths pin the path constants: "/tovrel.env.v1.EnvService/Handshake" has 1 + 24 + 1 + 9 =
  // 35 characters.
  EXPECT_EQ(kEnvHandshakePath.size(), 35u);
  EXPECT_EQ(kEnvJoinPath.size(), 30u);
  EXPECT_EQ(kEnvShutdownPath.size(), 34u);
  EXPECT_EQ(kModelHandshakePath.size(), 39u);
  EXPECT_EQ(kModelJoinPath.size(), 34u);
  EXPECT_EQ(kModelShutdownPath.size(), 38u);
  // 256 MiB, that is 256 * 1024 * 1024.
  EXPECT_EQ(kMaxMessageBytes, 268435456);
  EXPECT_EQ(tovrel::pb::env::EnvService::service_full_name(), kEnvServiceName);
  EXPECT_EQ(tovrel::pb::model::ModelService::service_full_name(), kModelServiceName);
  EXPECT_EQ(tovrel::pb::health::Health::service_full_name(), kHealthServiceName);
}

// Implements just the calls these tests need. Shutdown keeps the generated default, which answers
// UNIMPLEMENTED.
class EchoEnv final : public tovrel::pb::env::EnvService::Service {
 public:
  ::grpc::Status Handshake(::grpc::ServerContext*, const tovrel::pb::env::HandshakeRequest* req,
                           tovrel::pb::env::HandshakeResponse* resp) override {
    resp->mutable_base()->set_compatible(req->has_base());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<tovrel::pb::env::JoinResponse,
                                                 tovrel::pb::env::JoinRequest>* stream) override {
    tovrel::pb::env::JoinRequest req;
    // Read returns false once the client has finished writing or the call is broken, and that ends
    // the loop.
    while (stream->Read(&req)) {
      tovrel::pb::env::JoinResponse resp;
      resp.set_request_id(req.request_id());
      resp.mutable_configure();
      stream->Write(resp);
    }
    return ::grpc::Status::OK;
  }
};

// Small enough to test the limit to the byte without sending large messages.
constexpr int kSmallLimit = 4096;

class ServiceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Port 0 lets the system pick a free port. It is stored in port_ when the server starts, so
    // port_ must not be read before BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    apply_service_settings(builder, kSmallLimit);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    ::grpc::ChannelArguments args;
    apply_channel_settings(args);
    channel_ = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                           ::grpc::InsecureChannelCredentials(), args);
    stub_ = tovrel::pb::env::EnvService::NewStub(channel_);
  }
  void TearDown() override {
    // The server is null if it failed to start. The deadline gives open calls five seconds before
    // they are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // A handshake request of exactly `size` encoded bytes.
  static tovrel::pb::env::HandshakeRequest request_of_size(std::size_t size) {
    // For 4096 bytes, 4090 characters take a 1-byte key and a 2-byte length, making 4093, and the
    // outer field adds 3 more. For 100 bytes both lengths fit in one byte, so 96 characters do.
    // The size must be at least 6, or the unsigned subtraction below wraps.
    tovrel::pb::env::HandshakeRequest req;
    // Keys and length prefixes take 4 to 6 bytes around the text.
    for (std::size_t n = size - 6; n <= size - 4; ++n) {
      req.mutable_base()->set_protocol_generation(std::string(n, 'g'));
      if (req.ByteSizeLong() == size) break;
    }
    EXPECT_EQ(req.ByteSizeLong(), size);
    return req;
  }

  ::grpc::Status handshake(const tovrel::pb::env::HandshakeRequest& req,
                           tovrel::pb::env::HandshakeResponse* resp,
                           grpc_compression_algorithm algorithm = GRPC_COMPRESS_NONE) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.set_compression_algorithm(algorithm);
    return stub_->Handshake(&ctx, req, resp);
  }

  // Declared before server_, so it is destroyed after it; the server holds a pointer to the
  // service and does not own it.
  EchoEnv service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<tovrel::pb::env::EnvService::Stub> stub_;
};

TEST_F(ServiceSettings, MessageOfExactlyTheLimitPassesAndOneMoreByteFails) {
  tovrel::pb::env::HandshakeResponse resp;
  auto ok = handshake(request_of_size(kSmallLimit), &resp);
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_TRUE(resp.base().compatible());

  auto too_big = handshake(request_of_size(kSmallLimit + 1), &resp);
  EXPECT_EQ(too_big.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED)
      << too_big.error_message();
}

TEST_F(ServiceSettings, LimitsApplyPerMessageOnJoin) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub_->Join(&ctx);
  tovrel::pb::env::JoinRequest req;
  tovrel::pb::env::JoinResponse resp;
  // Each message has a different letter, so a reply left over from an earlier round would not
  // match.
  for (int i = 0; i < 3; ++i) {  // 3 x ~3 KiB: more than the limit in total
    req.set_request_id(std::string(3000, 'a' + i));
    ASSERT_TRUE(stream->Write(req));
    ASSERT_TRUE(stream->Read(&resp));
    EXPECT_EQ(resp.request_id(), req.request_id());
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ServiceSettings, CompressedRequestIsRefused) {
  tovrel::pb::env::HandshakeResponse resp;
  auto status = handshake(request_of_size(100), &resp, GRPC_COMPRESS_GZIP);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  // The same request without compression goes through on the same channel, so the refusal above is
  // due to the compression and not to the message.
  EXPECT_TRUE(handshake(request_of_size(100), &resp).ok());
}

TEST_F(ServiceSettings, UnknownMethodIsUnimplemented) {
  ::grpc::GenericStub generic(channel_);
  // The paths differ from a served one by letter case, by a trailing slash, and by naming a
  // service that this server does not register.
  for (std::string path : {"/tovrel.env.v1.EnvService/join", "/tovrel.env.v1.EnvService/Join/",
                           "/tovrel.model.v1.ModelService/Handshake"}) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::grpc::CompletionQueue cq;
    ::grpc::ByteBuffer request, response;
    ::grpc::Slice slice(std::string("\x0a\x00", 2));
    // The two bytes are field 1 with length 0, a valid request with an empty base, so a refusal
    // cannot come from a decoding error.
    request = ::grpc::ByteBuffer(&slice, 1);
    auto call = generic.PrepareUnaryCall(&ctx, path, request, &cq);
    call->StartCall();
    ::grpc::Status status;
    // The tag is just a marker handed back by the queue and is never dereferenced.
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << path;
    // A completion queue has to be shut down and drained before it is destroyed, hence the loop
    // below with no body.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

}  // namespace
