#pragma once
/// A server completion queue driven by one thread of ours. Every operation
/// started on the queue carries a CqOp as its tag; the driver thread runs the
/// op's continuation when the operation completes. Operations may be started
/// from any thread through try_start, which refuses once the queue is closing
/// (gRPC forbids starting an operation on a queue that was shut down).
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/exec/function.hpp"

namespace grpc {
class ServerCompletionQueue;
}  // namespace grpc

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tovrel::rpc {

namespace detail {
// gRPC is not built with ThreadSanitizer here, so it cannot see that the
// completion queue orders what a thread did before starting an operation
// before the operation's completion on the driver thread. These two calls
// state that ordering on the op's address; they do nothing otherwise.
inline void cq_op_started([[maybe_unused]] void* op) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(op);
#endif
}
inline void cq_op_completed([[maybe_unused]] void* op) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(op);
#endif
}
}  // namespace detail

/// The tag of one completion-queue operation.
class CqOp {
 public:
  using Fn = exec::UniqueFunction<void(bool)>;
  CqOp() = default;
  explicit CqOp(Fn fn) : fn_(std::move(fn)) {}
  CqOp(const CqOp&) = delete;
  CqOp& operator=(const CqOp&) = delete;
  virtual ~CqOp() = default;

  void set(Fn fn) { fn_ = std::move(fn); }
  /// The tag to start the operation with; call it as the operation starts
  /// (everything done before is then visible to the continuation).
  void* tag() noexcept {
    detail::cq_op_started(this);
    return this;
  }
  /// Runs the continuation with the operation's outcome.
  virtual void complete(bool ok) {
    // Moved out first: the continuation may start this op again.
    Fn fn = std::move(fn_);
    fn(ok);
  }

  /// An op on the heap that deletes itself after its completion.
  static CqOp* once(Fn fn);

 private:
  Fn fn_;
};

class CqDriver {
 public:
  explicit CqDriver(std::unique_ptr<::grpc::ServerCompletionQueue> cq);
  CqDriver(const CqDriver&) = delete;
  CqDriver& operator=(const CqDriver&) = delete;
  /// Closes the queue and joins the thread when still running.
  ~CqDriver();

  ::grpc::ServerCompletionQueue* cq() const noexcept { return cq_.get(); }

  /// Starts the driver thread.
  tl::expected<void, std::string> start(std::string thread_name);

  /// Runs `start_op` (which starts operations on this queue) unless the queue
  /// is closing; false then, and `start_op` is not run.
  template <class F>
  bool try_start(F&& start_op) {
    std::shared_lock g(mutex_);
    if (closed_) return false;
    std::forward<F>(start_op)();
    return true;
  }

  /// Runs `fn` on the driver thread soon; false when the queue is closing.
  bool post(exec::UniqueFunction<void()> fn);

  /// Refuses further operations, shuts the queue down, lets the thread drain
  /// every completion and joins it. Idempotent.
  void shutdown_and_join();

  /// True on the thread of any CqDriver.
  static bool on_driver_thread() noexcept;

 private:
  void run();

  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::shared_mutex mutex_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace tovrel::rpc
