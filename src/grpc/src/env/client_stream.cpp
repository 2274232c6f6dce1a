#include "tovrel/grpc/client_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/env/stream.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/message_bytes.hpp"
#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::env {

namespace {

constexpr std::string_view kStreamTarget = "tovrel_grpc::env::stream";

// A large step or reset answer whose observation comes first (as protobuf
// writes it: the kind is the answer's first field, the observation its
// kind's) is read into a buffer of this thread's slab pool: its first slab
// takes the buffer over, the values decoded from it keep it and give it
// back when they go (wire::take_batched_partial_values). The buffer is one
// that fits that slab (at most twice its length, as every pooled buffer):
// the values hold it for as long as the caller keeps them, and a larger one
// (from large actions, or another client's answers) would be pinned with
// them. Any other answer is read as usual.
void read_into_pooled_buffer(::grpc::ByteBuffer& bytes, pb::env::JoinResponse& response) {
  if (bytes.Length() < wire::kLargeSlabBytes) return;
  // The kind's tag and length, the observation's tag and length, the first
  // slab's tag and length: at most 33 bytes.
  std::uint8_t head[40];
  std::size_t got = 0;
  {
    ::grpc::ProtoBufferReader reader(&bytes);
    const void* data = nullptr;
    int size = 0;
    while (got < sizeof head && reader.Next(&data, &size)) {
      const std::size_t n = std::min(static_cast<std::size_t>(size), sizeof head - got);
      std::memcpy(head + got, data, n);
      got += n;
    }
  }
  // The kind's tag (reset = 1, step = 2, length-delimited), then the
  // observation's tag (field 1, length-delimited) and the first slab's
  // (SpaceValue.leaves = 1, length-delimited), each behind a length.
  constexpr std::uint32_t kFirstFieldTag = 0x0A;
  google::protobuf::io::CodedInputStream in(head, static_cast<int>(got));
  const std::uint32_t kind = in.ReadTag();
  if (kind != 0x0A && kind != 0x12) return;
  std::uint64_t len = 0;
  for (int level = 0; level < 2; ++level) {
    if (!in.ReadVarint64(&len) || in.ReadTag() != kFirstFieldTag) return;
  }
  // A slab too small to be pooled is read as usual; a length beyond the
  // answer is a broken answer, which the parser refuses.
  if (!in.ReadVarint64(&len) || len < wire::kLargeSlabBytes || len > bytes.Length()) return;
  std::string buffer = wire::SlabPool::local()->take(static_cast<std::size_t>(len));
  auto* observation = kind == 0x12 ? response.mutable_step()->mutable_observation()
                                   : response.mutable_reset()->mutable_observation();
  // A cleared element of the list, which the parser fills before making a
  // new one.
  observation->mutable_leaves()->AddAllocated(new std::string(std::move(buffer)));
  observation->mutable_leaves()->RemoveLast();
}

}  // namespace

// The environment's Join call: a ClientStream whose answers settle the
// answer slots of their request ids.
class JoinCall final : public ClientStream {
 public:
  JoinCall(std::shared_ptr<::grpc::Channel> channel, std::uint32_t lanes)
      : ClientStream(std::move(channel), proto::kEnvJoinPath),
        answer_fields_per_lanes_(kAnswerFieldsPerLane * lanes) {}
  ~JoinCall() override = default;

  using ClientStream::accepted;
  using ClientStream::await_headers;
  using ClientStream::begin;
  using ClientStream::finish_now;
  using ClientStream::opened;

  tl::expected<std::shared_ptr<AnswerSlot>, RequestSender::SendFailure> send(
      pb::env::JoinRequest&& request, const exec::CancellationToken* cancel,
      exec::Deadline deadline) {
    using Failure = RequestSender::SendFailure;
    ::grpc::ByteBuffer bytes;
    if (!message_bytes(request, &bytes)) return tl::unexpected(Failure::Closed);
    std::condition_variable cv;
    exec::CancelRegistration on_cancel;
    if (cancel) on_cancel = cancel->on_cancel([this, &cv] { wake_waiter(cv); });
    auto lk = lock();
    // A look at the queue costs a system call; a caller that sends right
    // after its last answer (the usual step loop) skips it.
    look_locked(lk);
    if (failure_) {
      // A stream that an undecodable answer ended fails every later call
      // with that error, at once.
      auto failed = std::make_shared<AnswerSlot>();
      failed->answer.emplace(std::in_place_index<2>, *failure_);
      failed->in.store(true, std::memory_order_release);
      return failed;
    }
    if (state_locked() == State::Ended) return tl::unexpected(Failure::Ended);
    auto slot = std::make_shared<AnswerSlot>();
    const std::string& id = request.request_id();
    if (auto it = entries_.find(id); it != entries_.end()) {
      // A second request under the same id replaces the first.
      it->second.slot->ended = true;
      it->second.notify();
      it->second = Entry{slot, nullptr, nullptr};
    } else if (spare_entry_) {
      // The node of the last answered request, with its key's room.
      spare_entry_.key() = id;
      spare_entry_.mapped() = Entry{slot, nullptr, nullptr};
      entries_.insert(std::move(spare_entry_));
    } else {
      entries_.emplace(id, Entry{slot, nullptr, nullptr});
    }
    const Push pushed = push_locked(lk, std::move(bytes), nullptr, cv, deadline, cancel);
    if (pushed == Push::Sent) return slot;
    if (auto it = entries_.find(id); it != entries_.end() && it->second.slot == slot)
      entries_.erase(it);
    switch (pushed) {
      case Push::Cancelled:
        return tl::unexpected(Failure::Cancelled);
      case Push::TimedOut:
        return tl::unexpected(Failure::TimedOut);
      default:
        return tl::unexpected(Failure::Closed);
    }
  }

  bool wait(AnswerSlot& slot, exec::Deadline deadline, const exec::CancellationToken* cancel) {
    std::condition_variable cv;
    exec::CancelRegistration on_cancel;
    if (cancel) on_cancel = cancel->on_cancel([this, &cv] { wake_waiter(cv); });
    auto lk = lock();
    if (slot.settled()) return true;
    // Answers for this slot wake this thread.
    Entry* entry = find_entry(slot);
    if (entry) entry->waiter = &cv;
    const bool done = drive_until(lk, cv, deadline, cancel, [&] { return slot.settled(); });
    if (!done) {
      if (Entry* e = find_entry(slot)) e->waiter = nullptr;
    }
    return done;
  }

  void watch(AnswerSlot& slot, std::shared_ptr<AnswerWatcher> watcher) {
    auto lk = lock();
    if (Entry* entry = find_entry(slot)) {
      entry->watcher = std::move(watcher);
    } else {
      watcher->fire();  // settled already (or never sent on this stream)
    }
  }

  bool wait_watched(AnswerWatcher& watcher, exec::Deadline deadline,
                    const exec::CancellationToken* cancel) {
    exec::CancelRegistration on_cancel;
    if (cancel) on_cancel = cancel->on_cancel([this, &watcher] { wake_waiter(watcher.cv); });
    auto lk = lock();
    const bool fired = drive_until(lk, watcher.cv, deadline, cancel,
                                   [&] { return watcher.fired.load(std::memory_order_acquire); });
    watcher.fired.store(false, std::memory_order_release);
    return fired;
  }

  // The last sender is gone: the client's half closes once the queue is
  // written, and a background job reads the call to its end. A server that
  // does not end the call within the limit has it cancelled: nobody waits
  // for an answer any more, and the job would hold its thread meanwhile.
  void senders_gone(std::shared_ptr<JoinCall> self) {
    close_sending(std::move(self), kSendersGoneLimit);
  }

  std::size_t awaiting() const {
    std::lock_guard g(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<AnswerSlot> slot;
    std::condition_variable* waiter;
    std::shared_ptr<AnswerWatcher> watcher;
    // Tells whoever waits for the slot that it is settled.
    void notify() const {
      slot->in.store(true, std::memory_order_release);
      if (waiter) waiter->notify_one();
      if (watcher) watcher->fire();
    }
  };

  Entry* find_entry(const AnswerSlot& slot) {
    for (auto& [id, entry] : entries_)
      if (entry.slot.get() == &slot) return &entry;
    return nullptr;
  }

  std::size_t answers_due() const override { return entries_.size(); }

  void on_answer(::grpc::ByteBuffer& bytes) override {
    pb::env::JoinResponse response;
    const std::size_t size = bytes.Length();
    // Counted before it is decoded: see kAnswerFieldsPerLane.
    if (const std::size_t limit = peer_message_field_limit(size, answer_fields_per_lanes_);
        holds_more_fields(bytes, *pb::env::JoinResponse::descriptor(), limit)) {
      bytes.Clear();
      fail_locked(ProtocolError{ProtocolError::DecodeError{fmt::format(
          "the env server sent an answer of {} bytes holding more than {} fields; an answer "
          "needs a few per lane, per leaf and per info item, each carrying some bytes",
          size, limit)}});
      return;
    }
    read_into_pooled_buffer(bytes, response);
    // Merged into the (empty, or readied) answer rather than parsed afresh,
    // which would clear the buffer readied for it first.
    bool parsed = false;
    {
      ::grpc::ProtoBufferReader reader(&bytes);
      parsed = reader.status().ok() &&
               response.MergeFromBoundedZeroCopyStream(&reader, static_cast<int>(size));
    }
    bytes.Clear();
    if (!parsed) {
      fail_locked(ProtocolError{ProtocolError::DecodeError{fmt::format(
          "the env server sent an answer of {} bytes that is not a JoinResponse", size)}});
      return;
    }
    auto it = entries_.find(response.request_id());
    if (it == entries_.end()) {
      TOVREL_WARN(kStreamTarget,
                  "discarding env response with no waiting request (abandoned or duplicate)",
                  log::kv("request_id", response.request_id()),
                  log::kv("response_kind", response_kind_debug(response)));
      return;
    }
    auto node = entries_.extract(it);
    Entry entry = std::move(node.mapped());
    // Kept for the next request (a step loop's one map node).
    spare_entry_ = std::move(node);
    // A waiter that has gone away leaves the answer to be dropped with its slot.
    entry.slot->answer.emplace(std::in_place_index<0>, std::move(response));
    entry.notify();
  }

  // An answer did not decode: the stream can no longer be trusted to match
  // answers to requests. Every call waiting fails with the error now, every
  // later one at once, and the call is cancelled.
  void fail_locked(ProtocolError error) {
    TOVREL_ERROR(kStreamTarget, "ending the env join stream: an answer did not decode",
                 log::kv("error", error.to_string()), log::kv("waiting", entries_.size()));
    failure_ = std::move(error);
    auto entries = std::exchange(entries_, {});
    for (auto& [id, entry] : entries) {
      entry.slot->answer.emplace(std::in_place_index<2>, *failure_);
      entry.notify();
    }
    break_locked();
  }

  void on_end(const ::grpc::Status& status) override {
    auto entries = std::exchange(entries_, {});
    if (failure_) {
      TOVREL_DEBUG(kStreamTarget, "env join stream cancelled after an undecodable answer");
    } else if (!status.ok() && !entries.empty()) {
      TOVREL_ERROR(kStreamTarget, "join stream error from env server",
                   log::kv("code", status_code_name(status.error_code())),
                   log::kv("message", status.error_message()),
                   log::kv("source", context().debug_error_string()));
    } else if (!status.ok()) {
      // No call was waiting: a stream let go of, or one whose process or
      // server is going away, ends without news for anyone.
      TOVREL_DEBUG(kStreamTarget, "idle env join stream ended with an error status",
                   log::kv("code", status_code_name(status.error_code())),
                   log::kv("message", status.error_message()));
    } else {
      TOVREL_DEBUG(kStreamTarget, "env join stream ended");
    }
    for (auto& [id, entry] : entries) {
      if (status.ok()) {
        entry.slot->ended = true;
      } else {
        entry.slot->answer.emplace(std::in_place_index<1>, status);
      }
      entry.notify();
    }
  }

  // Under the stream's lock.
  std::unordered_map<std::string, Entry> entries_;
  // An emptied node of entries_ (its entry moved out), reused by the next send.
  std::unordered_map<std::string, Entry>::node_type spare_entry_;
  std::optional<ProtocolError> failure_;  // set once an answer did not decode
  const std::size_t answer_fields_per_lanes_;
};

std::string_view request_kind(const pb::env::JoinRequest& request) {
  switch (request.kind_case()) {
    case pb::env::JoinRequest::kReset:
      return "reset";
    case pb::env::JoinRequest::kStep:
      return "step";
    case pb::env::JoinRequest::kRender:
      return "render";
    case pb::env::JoinRequest::kClose:
      return "close";
    case pb::env::JoinRequest::kConfigure:
      return "configure";
    case pb::env::JoinRequest::KIND_NOT_SET:
      break;
  }
  return "empty";
}

std::string response_kind_debug(const pb::env::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::env::JoinResponse::kReset:
      return "Some(Reset(ResetResponse { .. }))";
    case pb::env::JoinResponse::kStep:
      return "Some(Step(StepResponse { .. }))";
    case pb::env::JoinResponse::kRender:
      return "Some(Render(RenderResponse { .. }))";
    case pb::env::JoinResponse::kClose:
      return "Some(Close(CloseEnvsResponse { .. }))";
    case pb::env::JoinResponse::kConfigure:
      return "Some(Configure(ConfigureEnvResponse { .. }))";
    case pb::env::JoinResponse::kError:
      return "Some(Error(EnvError { .. }))";
    case pb::env::JoinResponse::KIND_NOT_SET:
      break;
  }
  return "None";
}

RequestSender::RequestSender(std::shared_ptr<JoinCall> call) : call_(std::move(call)) {}

RequestSender::~RequestSender() { call_->senders_gone(call_); }

tl::expected<std::shared_ptr<AnswerSlot>, RequestSender::SendFailure> RequestSender::send(
    pb::env::JoinRequest&& request, const exec::CancellationToken* cancel,
    exec::Deadline deadline) {
  return call_->send(std::move(request), cancel, deadline);
}

bool RequestSender::wait(AnswerSlot& slot, exec::Deadline deadline,
                         const exec::CancellationToken* cancel) {
  return call_->wait(slot, deadline, cancel);
}

void RequestSender::watch(AnswerSlot& slot, std::shared_ptr<AnswerWatcher> watcher) {
  call_->watch(slot, std::move(watcher));
}

void RequestSender::hold_queue(bool held) { call_->hold_queue(held); }

bool RequestSender::wait_watched(AnswerWatcher& watcher, exec::Deadline deadline,
                                 const exec::CancellationToken* cancel) {
  return call_->wait_watched(watcher, deadline, cancel);
}

std::size_t RequestSender::queued() const { return call_->queued(); }
std::size_t RequestSender::waiting_senders() const { return call_->waiting_senders(); }
std::size_t RequestSender::awaiting() const { return call_->awaiting(); }
ClientStream::State RequestSender::state() const { return call_->state(); }

JoinOpening::JoinOpening(std::shared_ptr<::grpc::Channel> channel, std::string_view authorization,
                         std::uint32_t lanes)
    : channel_(std::move(channel)), call_(std::make_shared<JoinCall>(channel_, lanes)) {
  call_->begin(authorization);
}

JoinOpening::~JoinOpening() = default;  // a call still opening is cancelled with it

std::optional<tl::expected<JoinStream, ::grpc::Status>> JoinOpening::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  // An accepting server sends its headers at once; a refusing one answers
  // with a status and no headers. A server that does neither keeps the
  // opening waiting, for as long as its callers allow.
  if (!call_->await_headers(deadline, cancel)) return std::nullopt;
  std::shared_ptr<JoinCall> call = std::move(call_);
  if (!call->accepted()) {
    ::grpc::Status status = call->finish_now();
    if (!status.ok()) return tl::unexpected(std::move(status));
    // Accepted and ended in the same breath: the stream is there, and over.
    return JoinStream{std::make_shared<RequestSender>(std::move(call))};
  }
  call->opened();
  return JoinStream{std::make_shared<RequestSender>(std::move(call))};
}

}  // namespace tovrel::rpc::env
