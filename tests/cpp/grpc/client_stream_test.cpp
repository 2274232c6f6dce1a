// The client stream that both Join clients are built on, against a raw peer
// that writes whatever bytes the test chooses: the call's state through its
// ends (an answer that does not decode, a stream that ends while no call
// waits, the last sender going), for the environment's and the model's Join.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/client_stream.hpp"
#include "tovrel/grpc/env/stream.hpp"
#include "tovrel/grpc/model/stream.hpp"
#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_client_fixture.hpp"

namespace tovrel::rpc {
namespace {

using namespace std::chrono_literals;
using State = ClientStream::State;
using env::testing::LogCapture;

// Bytes that are no protobuf message: a length-delimited field 1 whose
// length runs past the end.
const std::string kGarbage = std::string("\x0a\x7f", 2) + "abc";

// A Join endpoint that answers every request's bytes with the bytes `script`
// gives (none: no answer), or ends the call at once with the status `end_at_once` holds after
// sending its headers.
class RawPeer final : public ::grpc::CallbackGenericService {
 public:
  std::function<std::optional<std::string>(int index, const std::string& request)> script =
      [](int, const std::string&) { return std::nullopt; };
  std::optional<::grpc::Status> end_at_once;

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new Reactor(*this);
  }

 private:
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(RawPeer& peer) : peer_(peer) {
      StartSendInitialMetadata();
      if (peer_.end_at_once) {
        Finish(*peer_.end_at_once);
        return;
      }
      StartRead(&in_);
    }
    void OnSendInitialMetadataDone(bool) override {}
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status::OK);
        return;
      }
      std::vector<::grpc::Slice> slices;
      (void)in_.Dump(&slices);
      std::string request;
      for (const auto& s : slices)
        request.append(reinterpret_cast<const char*>(s.begin()), s.size());
      auto answer = peer_.script(count_++, request);
      if (!answer) {
        StartRead(&in_);
        return;
      }
      ::grpc::Slice slice(*answer);
      out_ = ::grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status::OK);
        return;
      }
      StartRead(&in_);
    }
    void OnDone() override { delete this; }

   private:
    RawPeer& peer_;
    ::grpc::ByteBuffer in_, out_;
    int count_ = 0;
  };
};

class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().clear(); }
  void start() {
    ::grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&peer_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 5s));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  env::JoinStream open_env() {
    env::JoinOpening opening(channel_, "", 1);
    auto opened = opening.wait_until(exec::deadline_after(5s), nullptr);
    EXPECT_TRUE(opened.has_value() && opened->has_value());
    return std::move(**opened);
  }

  RawPeer peer_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
};

pb::env::JoinRequest env_step(const std::string& id) {
  pb::env::JoinRequest r;
  r.set_request_id(id);
  r.mutable_step();
  return r;
}

std::string error_of(const env::AnswerSlot& slot) {
  if (!slot.answer) return "ended without an answer";
  if (auto* e = std::get_if<ProtocolError>(&*slot.answer)) return e->to_string();
  if (auto* s = std::get_if<::grpc::Status>(&*slot.answer)) return s->error_message();
  return "answered";
}

// An answer that does not decode: every call waiting fails with the error
// naming it, the call breaks and then ends, and a later call fails at once
// with the same error without anything sent.
TEST_F(ClientStreamTest, AnUndecodableEnvAnswerFailsEveryWaiterAndEveryLaterCall) {
  std::atomic<int> received{0};
  peer_.script = [&](int index, const std::string&) -> std::optional<std::string> {
    ++received;
    if (index == 0) return std::nullopt;  // held: the first call waits on
    return kGarbage;
  };
  start();
  env::JoinStream stream = open_env();
  EXPECT_EQ(stream.requests->state(), State::Open);
  auto first = stream.requests->send(env_step("a"));
  ASSERT_TRUE(first);
  std::thread waiter(
      [&] { EXPECT_TRUE(stream.requests->wait(**first, exec::deadline_after(10s), nullptr)); });
  auto second = stream.requests->send(env_step("b"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(stream.requests->wait(**second, exec::deadline_after(10s), nullptr));
  waiter.join();
  const std::string expected =
      "decode error: the env server sent an answer of 5 bytes that is not a "
      "JoinResponse";
  EXPECT_EQ(error_of(**first), expected);
  EXPECT_EQ(error_of(**second), expected);
  EXPECT_EQ(stream.requests->awaiting(), 0u);
  const State after = stream.requests->state();
  EXPECT_TRUE(after == State::Broken || after == State::Ended) << ClientStream::state_name(after);

  auto later = stream.requests->send(env_step("c"));
  ASSERT_TRUE(later);
  EXPECT_TRUE((*later)->settled());
  EXPECT_EQ(error_of(**later), expected);
  EXPECT_EQ(received.load(), 2);
  EXPECT_EQ(LogCapture::get().count("ending the env join stream: an answer did not decode"), 1u);
}

// A stream that ends with an error status while no call waits ends quietly
// (DEBUG, no ERROR): nobody lost anything. A later call is refused at once.
TEST_F(ClientStreamTest, AnEnvStreamThatEndsWhileNoCallWaitsEndsQuietlyAndRefusesLaterCalls) {
  peer_.end_at_once = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "going away");
  start();
  env::JoinOpening opening(channel_, "", 1);
  auto opened = opening.wait_until(exec::deadline_after(5s), nullptr);
  ASSERT_TRUE(opened.has_value());
  if (!opened->has_value()) GTEST_SKIP() << "the end came with the headers";
  env::JoinStream stream = std::move(**opened);
  // Nobody waits for an answer; a thread driving the queue sees the end.
  env::AnswerWatcher never;
  const auto until = exec::deadline_after(5s);
  while (stream.requests->state() != State::Ended && exec::Clock::now() < until)
    (void)stream.requests->wait_watched(never, exec::deadline_after(50ms), nullptr);
  EXPECT_EQ(stream.requests->state(), State::Ended);
  EXPECT_EQ(LogCapture::get().count("idle env join stream ended with an error status"), 1u);
  EXPECT_EQ(LogCapture::get().count("join stream error from env server"), 0u);
  auto later = stream.requests->send(env_step("a"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), env::RequestSender::SendFailure::Ended);
}

// The model's Join: an answer that does not decode fails every waiter with
// INTERNAL naming it, the stream counts as ended, and a later submit is
// refused. (Read as protobuf messages, such an answer left the waiters
// hanging until the server ended the call.)
TEST_F(ClientStreamTest, AnUndecodableModelAnswerFailsEveryWaiterAndClosesTheStream) {
  peer_.script = [](int index, const std::string&) -> std::optional<std::string> {
    if (index == 0) return std::nullopt;
    return kGarbage;
  };
  start();
  auto opened = model::JoinStream::open(channel_, "");
  ASSERT_TRUE(opened);
  std::shared_ptr<model::JoinStream> stream = *opened;
  EXPECT_EQ(stream->state(), State::Open);
  pb::model::JoinRequest a, b;
  a.set_request_id("a");
  b.set_request_id("b");
  auto first = stream->submit(a);
  ASSERT_TRUE(first);
  auto second = stream->submit(b);
  ASSERT_TRUE(second);
  std::optional<model::Answer> got_first;
  std::thread waiter([&] { got_first = first->wait_until(exec::deadline_after(10s)); });
  auto got_second = second->wait_until(exec::deadline_after(10s));
  waiter.join();
  for (auto* got : {&got_first, &got_second}) {
    ASSERT_TRUE(got->has_value());
    auto* status = std::get_if<::grpc::Status>(&**got);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status->error_message(),
              "the model server sent an answer of 5 bytes that is not a JoinResponse");
  }
  EXPECT_TRUE(stream->ended());
  EXPECT_EQ(stream->pending(), 0u);
  pb::model::JoinRequest c;
  c.set_request_id("c");
  auto later = stream->submit(c);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), model::JoinStream::SubmitError::Closed);
}

// Answers of n empty elements (two bytes each: completed episodes of a step,
// results of a grouped predict) under their kind, with a one-byte request id:
// the kind, the elements and the id are their fields. Decoded, each element
// takes 64 bytes or more.
std::size_t answer_bytes(std::size_t n) {
  std::size_t length_bytes = 1;
  for (std::size_t v = 2 * n; v >= 0x80; v >>= 7) ++length_bytes;
  return 1 + length_bytes + 2 * n + 3;
}
// The most elements such an answer holds within the bound, `extra` fields added.
std::size_t most_elements(std::size_t extra) {
  std::size_t n = kPeerMessageFields;
  while (n + 3 <= peer_message_field_limit(answer_bytes(n + 1), extra)) ++n;
  return n;
}

// An answer of more fields than its size and the endpoint's lanes need fails
// the stream before it is decoded, as one that does not decode does; one at
// the bound is delivered. (Decoded, a 135 MB answer of empty fields took 2 GB.)
TEST_F(ClientStreamTest, AnEnvAnswerOfTooManyFieldsFailsTheStreamBeforeItIsDecoded) {
  const std::size_t most = most_elements(env::kAnswerFieldsPerLane);
  auto answer = [](const char* id, std::size_t n) {
    pb::env::JoinResponse r;
    r.set_request_id(id);
    for (auto* step = r.mutable_step(); n > 0; --n) step->add_completed_episodes();
    EXPECT_EQ(r.ByteSizeLong(), answer_bytes(r.step().completed_episodes_size()));
    return r.SerializeAsString();
  };
  const std::string at_bound = answer("a", most);
  const std::string beyond = answer("b", most + 1);
  peer_.script = [&](int index, const std::string&) -> std::optional<std::string> {
    return index == 0 ? at_bound : beyond;
  };
  start();
  env::JoinStream stream = open_env();
  auto first = stream.requests->send(env_step("a"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(stream.requests->wait(**first, exec::deadline_after(10s), nullptr));
  ASSERT_EQ(error_of(**first), "answered");
  auto second = stream.requests->send(env_step("b"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(stream.requests->wait(**second, exec::deadline_after(10s), nullptr));
  const std::string expected = fmt::format(
      "decode error: the env server sent an answer of {} bytes holding more than {} fields; an "
      "answer needs a few per lane, per leaf and per info item, each carrying some bytes",
      beyond.size(), peer_message_field_limit(beyond.size(), env::kAnswerFieldsPerLane));
  EXPECT_EQ(error_of(**second), expected);
  auto later = stream.requests->send(env_step("c"));
  ASSERT_TRUE(later);
  EXPECT_EQ(error_of(**later), expected);
}

TEST_F(ClientStreamTest, AModelAnswerOfTooManyFieldsFailsTheStreamBeforeItIsDecoded) {
  const std::size_t most = most_elements(0);
  auto answer = [](const char* id, std::size_t n) {
    pb::model::JoinResponse r;
    r.set_request_id(id);
    for (auto* grouped = r.mutable_grouped_predict(); n > 0; --n) grouped->add_results();
    EXPECT_EQ(r.ByteSizeLong(), answer_bytes(r.grouped_predict().results_size()));
    return r.SerializeAsString();
  };
  const std::string at_bound = answer("a", most);
  const std::string beyond = answer("b", most + 1);
  peer_.script = [&](int index, const std::string&) -> std::optional<std::string> {
    return index == 0 ? at_bound : beyond;
  };
  start();
  auto opened = model::JoinStream::open(channel_, "");
  ASSERT_TRUE(opened);
  std::shared_ptr<model::JoinStream> stream = *opened;
  pb::model::JoinRequest a, b;
  a.set_request_id("a");
  b.set_request_id("b");
  auto first = stream->submit(a);
  ASSERT_TRUE(first);
  auto got_first = first->wait_until(exec::deadline_after(10s));
  ASSERT_TRUE(got_first.has_value());
  auto* response = std::get_if<pb::model::JoinResponse>(&*got_first);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->grouped_predict().results_size(), static_cast<int>(most));
  auto second = stream->submit(b);
  ASSERT_TRUE(second);
  auto got_second = second->wait_until(exec::deadline_after(10s));
  ASSERT_TRUE(got_second.has_value());
  auto* status = std::get_if<::grpc::Status>(&*got_second);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status->error_message(),
            fmt::format("the model server sent an answer of {} bytes holding more than {} "
                        "fields; an answer needs a few per group, action frame and leaf, each "
                        "carrying some bytes",
                        beyond.size(), peer_message_field_limit(beyond.size())));
  EXPECT_TRUE(stream->ended());
}

// The last sender going closes the client's half after what was queued; the
// server then ends the call and the stream reads it to its end.
TEST_F(ClientStreamTest, TheLastModelSenderGoingHalfClosesAndTheCallEnds) {
  peer_.script = [](int, const std::string& request) -> std::optional<std::string> {
    return request;  // the request id is field 5 in both messages
  };
  start();
  auto opened = model::JoinStream::open(channel_, "");
  ASSERT_TRUE(opened);
  std::shared_ptr<model::JoinStream> stream = *opened;
  {
    auto sender = std::make_shared<model::JoinSender>(stream);
    pb::model::JoinRequest a;
    a.set_request_id("a");
    auto pending = stream->submit(a);
    ASSERT_TRUE(pending);
    auto got = pending->wait_until(exec::deadline_after(10s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<pb::model::JoinResponse>(*got).request_id(), "a");
  }
  const auto until = exec::deadline_after(10s);
  while (stream->state() != State::Ended && exec::Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stream->state(), State::Ended);
  EXPECT_TRUE(stream->ended());
  pb::model::JoinRequest b;
  b.set_request_id("b");
  EXPECT_EQ(stream->submit(b).error(), model::JoinStream::SubmitError::Closed);
}

}  // namespace
}  // namespace tovrel::rpc
