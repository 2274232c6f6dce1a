#include "tovrel/grpc/cq_driver.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "tovrel/exec/thread.hpp"

namespace tovrel::rpc {

using Clock = std::chrono::steady_clock;

namespace {

// While the driver is outside user code, the relief thread looks at it this
// often; after this long without any BlockingScope it sleeps until the next.
constexpr auto kReliefTick = std::chrono::milliseconds(10);
constexpr auto kReliefIdle = std::chrono::seconds(1);
// While relieving, the relief thread looks whether the scope ended this often.
constexpr auto kReliefSlice = std::chrono::milliseconds(5);
// Once the queue is drained, a driver still in user code gets this long to
// come back before it is left behind.
constexpr auto kAbandonGrace = std::chrono::milliseconds(100);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

class PostedOp final : public CqOp {
 public:
  explicit PostedOp(exec::UniqueFunction<void()> fn) : fn_(std::move(fn)) {}
  void complete(bool) override {
    fn_();
    delete this;
  }
  ::grpc::Alarm alarm;

 private:
  exec::UniqueFunction<void()> fn_;
};

}  // namespace

struct CqDriver::State {
  State(std::unique_ptr<::grpc::CompletionQueue> q, ::grpc::ServerCompletionQueue* s,
        std::shared_ptr<detail::CqStartGate> g)
      : cq(std::move(q)), server(s), gate(std::move(g)) {}

  std::unique_ptr<::grpc::CompletionQueue> cq;
  ::grpc::ServerCompletionQueue* server;  // cq, when it is a server queue
  std::shared_ptr<detail::CqStartGate> gate;

  // When the driver entered its current BlockingScope (steady ns), 0 outside.
  std::atomic<std::int64_t> blocked_since{0};
  std::atomic<const char*> blocked_call{nullptr};
  std::atomic<std::size_t> blocked_call_size{0};
  // The relief thread sleeps until the next BlockingScope wakes it.
  std::atomic<bool> relief_asleep{false};

  std::mutex m;
  std::condition_variable cv;
  bool stop = false;         // the relief thread ends
  bool drained = false;      // the queue was shut down and is empty
  bool driver_done = false;  // the driver thread left its loop

  void run_one(void* tag, bool ok) {
#if defined(__SANITIZE_THREAD__)
    // The operation may have been started on the other thread, which may
    // still have written to the call after taking the tag (gRPC orders
    // those writes before this completion where ThreadSanitizer cannot see
    // it). Waiting out the starts in progress states that ordering.
    { std::unique_lock g(gate->mutex); }
#endif
    detail::cq_op_completed(tag);
    static_cast<CqOp*>(tag)->complete(ok);
  }

  void mark_drained() {
    std::lock_guard g(m);
    drained = true;
    cv.notify_all();
  }

  void drive() {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) run_one(tag, ok);
    std::lock_guard g(m);
    drained = true;
    driver_done = true;
    cv.notify_all();
  }

  // Drains the queue while the driver stays inside the scope it entered at
  // `since`.
  void relieve(std::int64_t since) {
    void* tag = nullptr;
    bool ok = false;
    while (blocked_since.load(std::memory_order_acquire) == since) {
      const auto status = cq->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kReliefSlice);
      if (status == ::grpc::CompletionQueue::SHUTDOWN) {
        mark_drained();
        return;
      }
      if (status == ::grpc::CompletionQueue::GOT_EVENT) run_one(tag, ok);
    }
  }

  void relief_loop() {
    std::unique_lock lk(m);
    auto last_busy = Clock::now();
    while (!stop) {
      if (drained) {
        cv.wait(lk, [&] { return stop; });
        break;
      }
      const std::int64_t since = blocked_since.load(std::memory_order_seq_cst);
      const auto now = Clock::now();
      if (since != 0) {
        last_busy = now;
        const auto due = Clock::time_point(std::chrono::nanoseconds(since)) + kReliefAfter;
        if (now >= due) {
          lk.unlock();
          relieve(since);
          lk.lock();
        } else {
          cv.wait_until(lk, due);
        }
        continue;
      }
      if (now - last_busy < kReliefIdle) {
        cv.wait_for(lk, kReliefTick);
        continue;
      }
      // Asleep until a scope begins; a scope that began meanwhile is seen
      // here or wakes us (both sides write, then read, sequentially consistent).
      relief_asleep.store(true, std::memory_order_seq_cst);
      if (blocked_since.load(std::memory_order_seq_cst) == 0)
        cv.wait(lk, [&] { return stop || !relief_asleep.load(std::memory_order_seq_cst); });
      relief_asleep.store(false, std::memory_order_seq_cst);
      last_busy = Clock::now();
    }
  }
};

namespace {

thread_local CqDriver::State* tl_driver = nullptr;
thread_local bool tl_in_scope = false;

}  // namespace

CqDriver::CqDriver()
    : gate_(std::make_shared<detail::CqStartGate>()),
      state_(std::make_shared<State>(std::make_unique<::grpc::CompletionQueue>(), nullptr, gate_)) {
}

CqDriver::CqDriver(std::unique_ptr<::grpc::ServerCompletionQueue> cq)
    : gate_(std::make_shared<detail::CqStartGate>()) {
  auto* server = cq.get();
  state_ = std::make_shared<State>(std::move(cq), server, gate_);
}

CqDriver::~CqDriver() { (void)shutdown_and_join(); }

::grpc::CompletionQueue* CqDriver::queue() const noexcept { return state_->cq.get(); }

::grpc::ServerCompletionQueue* CqDriver::cq() const noexcept { return state_->server; }

void CqDriver::complete(void* tag, bool ok) { state_->run_one(tag, ok); }

tl::expected<void, Error> CqDriver::start(std::string thread_name, std::string relief_name) {
  auto relief =
      exec::spawn_thread(std::move(relief_name), [state = state_] { state->relief_loop(); });
  if (!relief) return tl::unexpected(from_exec_error(std::move(relief.error())));
  auto thread = exec::spawn_thread(std::move(thread_name), [state = state_] {
    tl_driver = state.get();
    state->drive();
    tl_driver = nullptr;
  });
  if (!thread) {
    {
      std::lock_guard g(state_->m);
      state_->stop = true;
      state_->cv.notify_all();
    }
    relief->join();
    return tl::unexpected(from_exec_error(std::move(thread.error())));
  }
  relief_ = std::move(*relief);
  thread_ = std::move(*thread);
  started_ = true;
  return {};
}

bool CqDriver::post(exec::UniqueFunction<void()> fn) {
  auto* op = new PostedOp(std::move(fn));
  const bool started =
      try_start([&] { op->alarm.Set(queue(), gpr_now(GPR_CLOCK_MONOTONIC), op->tag()); });
  if (!started) delete op;
  return started;
}

void CqDriver::close() {
  // Exclusive: no operation is being started while the queue shuts down.
  std::unique_lock g(gate_->mutex);
  if (gate_->closed) return;
  gate_->closed = true;
  state_->cq->Shutdown();
}

std::optional<CqDriver::Abandoned> CqDriver::shutdown_and_join() {
  close();
  if (joined_) return std::nullopt;
  joined_ = true;
  State& s = *state_;
  if (!started_) {
    void* tag = nullptr;
    bool ok = false;
    while (s.cq->Next(&tag, &ok)) s.run_one(tag, ok);
    return std::nullopt;
  }
  std::optional<Abandoned> abandoned;
  {
    std::unique_lock lk(s.m);
    s.cv.wait(lk, [&] { return s.driver_done || s.drained; });
    if (!s.driver_done) {
      // Drained by the relief thread: the driver is inside user code.
      s.cv.wait_for(lk, kAbandonGrace, [&] { return s.driver_done; });
    }
    if (!s.driver_done) {
      const std::int64_t since = s.blocked_since.load();
      const char* call = s.blocked_call.load();
      abandoned = Abandoned{
          call ? std::string_view(call, s.blocked_call_size.load()) : std::string_view("user code"),
          std::chrono::milliseconds(since == 0 ? 0 : (now_ns() - since) / 1'000'000)};
    }
    s.stop = true;
    s.relief_asleep.store(false);
    s.cv.notify_all();
  }
  relief_.join();
  if (abandoned) {
    // It keeps the queue's state alive and ends once its call returns.
    thread_.detach();
  } else {
    thread_.join();
  }
  return abandoned;
}

bool CqDriver::on_driver_thread() noexcept { return tl_driver != nullptr && !tl_in_scope; }

CqDriver::BlockingScope::BlockingScope(std::string_view call) noexcept {
  State* s = tl_driver;
  if (s == nullptr || tl_in_scope) return;
  active_ = true;
  tl_in_scope = true;
  s->blocked_call.store(call.data(), std::memory_order_relaxed);
  s->blocked_call_size.store(call.size(), std::memory_order_relaxed);
  s->blocked_since.store(std::max<std::int64_t>(now_ns(), 1), std::memory_order_seq_cst);
  if (s->relief_asleep.load(std::memory_order_seq_cst)) {
    std::lock_guard g(s->m);
    s->relief_asleep.store(false, std::memory_order_seq_cst);
    s->cv.notify_all();
  }
}

CqDriver::BlockingScope::~BlockingScope() {
  if (!active_) return;
  tl_in_scope = false;
  tl_driver->blocked_since.store(0, std::memory_order_release);
}

}  // namespace tovrel::rpc
