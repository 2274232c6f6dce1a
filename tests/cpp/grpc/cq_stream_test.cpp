// The server stream's life (CqCallState) over a real loopback call: what it
// refuses in each state, and that its status waits for the queued answers.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/cq_driver.hpp"
#include "tovrel/grpc/cq_stream.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc {
namespace {

using Stream = CqServerStream<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
using Service = pb::env::EnvService::WithRawMethod_Join<pb::env::EnvService::Service>;
using ClientStream = ::grpc::ClientReaderWriter<pb::env::JoinRequest, pb::env::JoinResponse>;

// Bounds the polling loops and condition waits in these tests, so that a missing completion turns
// into a failed expectation.
constexpr auto kLimit = std::chrono::seconds(10);

::grpc::ByteBuffer answer(std::uint64_t id) {
  // The raw Join service trades in byte buffers, so the answer is serialized by hand. The id
  // becomes decimal text: answer(3) reaches the client as request_id "3".
  pb::env::JoinResponse response;
  response.set_request_id(std::to_string(id));
  ::grpc::ByteBuffer bytes;
  // Serialize needs this out-parameter. Its value is not read, because the ByteBuffer releases its
  // own contents.
  bool own = false;
  EXPECT_TRUE(
      ::grpc::SerializationTraits<pb::env::JoinResponse>::Serialize(response, &bytes, &own).ok());
  return bytes;
}

// A served raw Join on loopback; each test takes one call in a stream with a
// queue of its own, driven by the test's thread.
class CqStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. gRPC writes the chosen one into port_ during
    // BuildAndStart, so the channel's target can be composed only after that.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    // A completion queue can be added only while the server is still being built. This one carries
    // the requests for new calls; reads and writes of an accepted call complete on the stream's
    // own queue, which next_for drains.
    calls_ = std::make_unique<CqDriver>(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                     ::grpc::InsecureChannelCredentials());
    stub_ = pb::env::EnvService::NewStub(channel_);
  }

  void TearDown() override {
    // The order matters: the stream goes while the server still lives, then the server shuts down,
    // and last the queue the server used. gRPC requires a server to be shut down before its
    // completion queues.
    stream_.reset();
    // A deadline of now cancels calls that are still open instead of waiting for them to end.
    server_->Shutdown(std::chrono::system_clock::now());
    (void)calls_->shutdown_and_join();
  }

  // Asks for a call; the client opens one; the stream is then Open.
  void open() {
    stream_ = std::make_unique<Stream>();
    EXPECT_EQ(stream_->state(), CqCallState::Requested);
    // Empty means no verdict yet, while false means the request ended without a call. The loop
    // below waits only on the first.
    accepted_.reset();
    // The stream supplies the context, responder, queues and tag; the first callback adds only
    // which RPC to wait for. The second one receives the verdict once the request completes.
    ASSERT_TRUE(stream_->request(
        *calls_,
        [this](auto* context, auto* stream, auto* call_cq, auto* notify_cq, void* tag) {
          service_.RequestJoin(context, stream, call_cq, notify_cq, tag);
        },
        [this](bool ok) { accepted_ = ok; }));
    // Returns without waiting for the server to accept. The acceptance shows only when the loop
    // below runs the driver.
    client_ = stub_->Join(&client_context_);
    const auto until = std::chrono::system_clock::now() + kLimit;
    while (!accepted_ && std::chrono::system_clock::now() < until) (void)calls_->next(until);
    // Fails both on a timeout (empty) and on a request that ended without a call (false).
    ASSERT_TRUE(accepted_.value_or(false));
    EXPECT_EQ(stream_->state(), CqCallState::Open);
  }

  // Drives the stream until `done` or the limit; the events seen.
  template <class Done>
  std::vector<CqEvent> drive(Done&& done) {
    // Slices without an event are recorded too, as Timeout, so callers count a kind of event or
    // look at the last one. If `done` holds from the start, nothing is driven and the result is
    // empty; a caller that uses back() must start with `done` still false.
    std::vector<CqEvent> seen;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!done() && std::chrono::steady_clock::now() < until)
      seen.push_back(stream_->next_for(std::chrono::milliseconds(100)));
    // Asked again rather than inferred from the loop's end, since the last slice may have brought
    // the awaited event just as the time ran out.
    EXPECT_TRUE(done());
    return seen;
  }

  // Declared before server_, so it is destroyed after it: the server keeps a pointer to the
  // registered service.
  Service service_;
  int port_ = 0;
  std::unique_ptr<CqDriver> calls_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pb::env::EnvService::Stub> stub_;
  std::unique_ptr<Stream> stream_;
  // Written by the callback of request(). It needs no lock, because the fixture starts no driver
  // thread and the test's own thread runs calls_->next().
  std::optional<bool> accepted_;
  ::grpc::ClientContext client_context_;
  // Declared after its context and stub, so that it is destroyed before them; a client stream must
  // not outlive its ClientContext.
  std::unique_ptr<ClientStream> client_;
};

TEST_F(CqStreamTest, FinishWaitsForQueuedAnswersAndRefusesLaterOnes) {
  open();
  stream_->send_initial_metadata();
  // Queued behind the initial metadata, then finished at once: the status
  // must still come after all three.
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(stream_->write(answer(id)));
  // finish() only notes the status here. The state becomes Finishing at once, and that is what
  // makes the next write fail.
  stream_->finish(::grpc::Status::OK);
  EXPECT_EQ(stream_->state(), CqCallState::Finishing);
  EXPECT_FALSE(stream_->write(answer(4)));
  // Still all three: nobody has driven the stream yet, so no write has been seen to complete, and
  // the refused fourth answer added nothing.
  EXPECT_EQ(stream_->queued_writes(), 3u);
  const auto seen = drive([&] { return stream_->finished(); });
  // Each answer reports its own completion; the initial metadata and the status are not counted as
  // Written.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), CqEvent::Written), 3);
  EXPECT_EQ(stream_->state(), CqCallState::Finished);

  pb::env::JoinResponse got;
  std::vector<std::string> ids;
  while (client_->Read(&got)) ids.push_back(got.request_id());
  // Read returned false after the third answer, so this checks the order and also that answer 4
  // did not slip through.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(client_->Finish().ok());
}

TEST_F(CqStreamTest, HalfCloseEndsReadsAndStopsFurtherReads) {
  open();
  // One read is started at a time. reading() stays true until its completion has been taken from
  // the queue by next_for, not merely until the message arrives.
  ASSERT_TRUE(stream_->start_read());
  EXPECT_TRUE(stream_->reading());
  pb::env::JoinRequest request;
  request.set_request_id("7");
  ASSERT_TRUE(client_->Write(request));
  auto seen = drive([&] { return !stream_->reading(); });
  // The drive stops as soon as the read is over, so the event that ended it is the last one seen.
  ASSERT_EQ(seen.back(), CqEvent::Read);
  pb::env::JoinRequest parsed;
  ::grpc::ByteBuffer bytes = stream_->take_read();
  ASSERT_TRUE(::grpc::SerializationTraits<pb::env::JoinRequest>::Deserialize(&bytes, &parsed).ok());
  EXPECT_EQ(parsed.request_id(), "7");

  // The client's half is closed before the next read starts. That read completes without a
  // message, which shows as ReadsEnded instead of Read.
  ASSERT_TRUE(client_->WritesDone());
  ASSERT_TRUE(stream_->start_read());
  seen = drive([&] { return stream_->reads_ended(); });
  EXPECT_EQ(seen.back(), CqEvent::ReadsEnded);
  EXPECT_EQ(stream_->state(), CqCallState::ReadsEnded);
  // Answers still go out after the reads ended; no read starts again.
  EXPECT_FALSE(stream_->start_read());
  EXPECT_TRUE(stream_->write(answer(7)));
  // A failing status does not overtake or drop the queued answer: the client below still reads "7"
  // and only then gets INVALID_ARGUMENT.
  stream_->finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "bad"));
  drive([&] { return stream_->finished(); });
  pb::env::JoinResponse got;
  ASSERT_TRUE(client_->Read(&got));
  EXPECT_EQ(got.request_id(), "7");
  EXPECT_EQ(client_->Finish().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(CqStreamTest, StopReadingLetsAnOutstandingReadComplete) {
  open();
  ASSERT_TRUE(stream_->start_read());
  // The state changes at once, but the read already handed to gRPC remains outstanding, and its
  // completion still has to be collected. Hence ReadsEnded and reading() hold together here.
  stream_->stop_reading();
  EXPECT_EQ(stream_->state(), CqCallState::ReadsEnded);
  EXPECT_TRUE(stream_->reading());
  pb::env::JoinRequest request;
  // An empty request is enough, since only the completion of the outstanding read matters.
  ASSERT_TRUE(client_->Write(request));
  const auto seen = drive([&] { return !stream_->reading(); });
  EXPECT_EQ(seen.back(), CqEvent::Read);
  EXPECT_FALSE(stream_->start_read());
}

TEST_F(CqStreamTest, AClientThatWentBreaksTheStreamAndTheStatusStillEnds) {
  open();
  stream_->send_initial_metadata();
  client_context_.TryCancel();
  // Writes fail once the cancellation is seen: the stream is Broken, drops
  // what was queued and refuses more; a finish then ends it at once.
  std::vector<CqEvent> seen;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  std::uint64_t id = 0;
  // The comparison rests on the order in which CqCallState declares its states: the loop runs
  // through those before Broken and stops there or at a later one.
  while (stream_->state() < CqCallState::Broken && std::chrono::steady_clock::now() < until) {
    // Keeps up to two answers queued, so that there is a write for the cancellation to fail. A
    // single write could complete before the cancellation is noticed, and then nothing would break
    // the stream.
    if (stream_->queued_writes() < 2) (void)stream_->write(answer(++id));
    seen.push_back(stream_->next_for(std::chrono::milliseconds(20)));
  }
  ASSERT_EQ(stream_->state(), CqCallState::Broken);
  EXPECT_NE(std::find(seen.begin(), seen.end(), CqEvent::WriteFailed), seen.end());
  EXPECT_EQ(stream_->queued_writes(), 0u);
  EXPECT_FALSE(stream_->write(answer(++id)));
  EXPECT_FALSE(stream_->start_read());
  stream_->finish(::grpc::Status::OK);
  // The finish and gRPC's notice that the call is done are separate completions. Both are awaited,
  // because a server context tells a cancellation reliably only after the done notice.
  drive([&] { return stream_->finished() && stream_->done(); });
  EXPECT_TRUE(stream_->cancelled());
}

TEST_F(CqStreamTest, CloseCancelsAnOpenCallAndRefusesEverythingAfter) {
  open();
  stream_->close();
  // Closed holds as soon as close() returns; no event has to be driven first.
  EXPECT_EQ(stream_->state(), CqCallState::Closed);
  EXPECT_FALSE(stream_->start_read());
  EXPECT_FALSE(stream_->write(answer(1)));
  stream_->wake();  // a no-op once closed, from any thread
  pb::env::JoinResponse got;
  EXPECT_FALSE(client_->Read(&got));
  // The server sent no status of its own, so the client sees the call as cancelled.
  EXPECT_EQ(client_->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
}

TEST_F(CqStreamTest, WakeUpsBeforeTheDriverLooksCountAsOne) {
  open();
  stream_->wake();
  stream_->wake();
  // The wake-up is already pending, so this returns without using up its five seconds. The short
  // wait after it must time out, which shows that the second wake() left no event behind.
  EXPECT_EQ(stream_->next_for(std::chrono::seconds(5)), CqEvent::Woken);
  EXPECT_EQ(stream_->next_for(std::chrono::milliseconds(50)), CqEvent::Timeout);
  stream_->close();
}

TEST_F(CqStreamTest, ARequestTheServerNeverFillsEndsFinished) {
  // A local stream rather than the fixture's, as no client opens a call here. stream_ stays null
  // and TearDown has nothing to reset.
  auto stream = std::make_unique<Stream>();
  std::optional<bool> accepted;
  ASSERT_TRUE(stream->request(
      *calls_,
      [this](auto* context, auto* s, auto* call_cq, auto* notify_cq, void* tag) {
        service_.RequestJoin(context, s, call_cq, notify_cq, tag);
      },
      [&](bool ok) { accepted = ok; }));
  // Shutting the server down completes the outstanding request with ok false; without it the
  // request would stay pending until the limit.
  server_->Shutdown(std::chrono::system_clock::now());
  const auto until = std::chrono::system_clock::now() + kLimit;
  while (!accepted && std::chrono::system_clock::now() < until) (void)calls_->next(until);
  // Separates a callback that did not run within the limit from one that ran and reported false.
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(*accepted);
  EXPECT_EQ(stream->state(), CqCallState::Finished);
  // Nothing may start on a call that never came.
  EXPECT_FALSE(stream->write(answer(1)));
  // Finishing a call that is already Finished changes nothing, so an owner may call it without
  // checking the state.
  stream->finish(::grpc::Status::OK);
  EXPECT_EQ(stream->state(), CqCallState::Finished);
}

// On a shared driver the completions go to the owner under its mutex, on the
// driver's thread: the model server's form.
class Owner : public CqStreamEvents {
 public:
  void on_stream_event(CqEvent event, std::unique_lock<std::mutex>& lock) override {
    // The lock arrives already held, so the handler may touch the owner's data directly; locking m
    // again here would deadlock.
    EXPECT_TRUE(lock.owns_lock());
    events.push_back(event);
    cv.notify_all();
  }
  // The stream is given this same mutex. It guards `events` and the calls made on the stream once
  // completions can arrive from the driver's thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<CqEvent> events;
};

TEST(CqSharedStreamTest, CompletionsReachTheOwnerUnderItsMutex) {
  Service service;
  int port = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto driver = std::make_shared<CqDriver>(builder.AddCompletionQueue());
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // From here on completions are handled on another thread. That is why the verdict below has its
  // own mutex and condition variable, unlike the fixture's plain optional.
  ASSERT_TRUE(driver->start("test-cq", "test-cq-aux"));

  // Declared before the stream, and so destroyed after it, because the stream holds pointers to
  // the owner and its mutex.
  Owner owner;
  auto stream = std::make_unique<Stream>(driver, &owner, &owner.m);
  std::mutex accepted_m;
  std::condition_variable accepted_cv;
  std::optional<bool> accepted;
  ASSERT_TRUE(stream->request(
      *driver,
      [&](auto* context, auto* s, auto* call_cq, auto* notify_cq, void* tag) {
        service.RequestJoin(context, s, call_cq, notify_cq, tag);
      },
      [&](bool ok) {
        std::lock_guard g(accepted_m);
        accepted = ok;
        accepted_cv.notify_all();
      }));
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = pb::env::EnvService::NewStub(channel);
  ::grpc::ClientContext context;
  auto client = stub->Join(&context);
  {
    std::unique_lock lk(accepted_m);
    ASSERT_TRUE(accepted_cv.wait_for(lk, kLimit, [&] { return accepted.has_value(); }));
    ASSERT_TRUE(*accepted);
  }
  {
    // Holding the owner's mutex across the three calls keeps the driver's thread from delivering
    // an event between them.
    std::lock_guard g(owner.m);
    stream->send_initial_metadata();
    EXPECT_TRUE(stream->write(answer(5)));
    stream->finish(::grpc::Status::OK);
  }
  pb::env::JoinResponse got;
  ASSERT_TRUE(client->Read(&got));
  EXPECT_EQ(got.request_id(), "5");
  // The OK status follows the single answer, so there is nothing more to read.
  EXPECT_FALSE(client->Read(&got));
  EXPECT_TRUE(client->Finish().ok());
  {
    std::unique_lock lk(owner.m);
    // gRPC may report the call done before the finish's own completion.
    ASSERT_TRUE(owner.cv.wait_for(
        lk, kLimit, [&] { return stream->done() && stream->state() == CqCallState::Finished; }));
    EXPECT_NE(std::find(owner.events.begin(), owner.events.end(), CqEvent::Written),
              owner.events.end());
    EXPECT_NE(std::find(owner.events.begin(), owner.events.end(), CqEvent::Finished),
              owner.events.end());
  }
  // Same order as in the fixture: the server first, then the driver of its queue.
  server->Shutdown(std::chrono::system_clock::now());
  EXPECT_FALSE(driver->shutdown_and_join().has_value());
}

}  // namespace
}  // namespace tovrel::rpc
