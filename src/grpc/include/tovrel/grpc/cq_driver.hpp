#pragma once
/// A server completion queue driven by one thread of ours. Every operation
/// started on the queue carries a CqOp as its tag; the driver thread runs the
/// op's continuation when the operation completes. Operations may be started
/// from any thread through try_start, which refuses once the queue is closing
/// (gRPC forbids starting an operation on a queue that was shut down).
///
/// The driver thread may run a short piece of user code inline (a model's
/// predict) inside a BlockingScope. When it stays inside one for longer than
/// kReliefAfter, a relief thread takes over draining the queue until the
/// scope ends, so that the other calls of the queue go on meanwhile. The
/// relief thread runs continuations only: on it, on_driver_thread() is false,
/// so no user code runs there inline.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/exec/function.hpp"
#include "tovrel/grpc/cq_op.hpp"

namespace grpc {
class ServerCompletionQueue;
}  // namespace grpc

namespace tovrel::rpc {

namespace detail {
// Starting operations: shared while an operation starts, exclusive to close.
struct CqStartGate {
  std::shared_mutex mutex;
  bool closed = false;
};
}  // namespace detail

class CqDriver {
 public:
  /// How long the driver may stay in a BlockingScope before the relief
  /// thread starts draining the queue in its place.
  static constexpr std::chrono::milliseconds kReliefAfter{20};

  /// A driver thread stuck in user code when the queue shut down.
  struct Abandoned {
    std::string_view call;  ///< the BlockingScope's name
    std::chrono::milliseconds running{0};
  };

  explicit CqDriver(std::unique_ptr<::grpc::ServerCompletionQueue> cq);
  CqDriver(const CqDriver&) = delete;
  CqDriver& operator=(const CqDriver&) = delete;
  /// Closes the queue and ends the threads when still running (see
  /// shutdown_and_join).
  ~CqDriver();

  ::grpc::ServerCompletionQueue* cq() const noexcept;

  /// Starts the driver thread and its relief thread.
  tl::expected<void, std::string> start(std::string thread_name, std::string relief_name);

  /// Runs `start_op` (which starts operations on this queue) unless the queue
  /// is closing; false then, and `start_op` is not run.
  template <class F>
  bool try_start(F&& start_op) {
    std::shared_lock g(gate_->mutex);
    if (gate_->closed) return false;
    std::forward<F>(start_op)();
    return true;
  }

  /// Runs `fn` on the driver (or relief) thread soon; false when the queue
  /// is closing.
  bool post(exec::UniqueFunction<void()> fn);

  /// Refuses further operations, shuts the queue down and waits until every
  /// completion has been drained (by the driver, or by the relief thread
  /// while the driver is inside user code). Joins the driver thread; when it
  /// is still inside a BlockingScope once the queue is drained (after a short
  /// grace), the thread is left behind to finish that call on its own and
  /// the call is returned. Idempotent: later calls return nothing.
  std::optional<Abandoned> shutdown_and_join();

  /// True on a driver thread outside a BlockingScope: where a continuation
  /// may run user code inline (inside a BlockingScope). False on the relief
  /// thread and everywhere else.
  static bool on_driver_thread() noexcept;

  /// Marks user code run inline on the driver thread (`call` names it: a
  /// string literal). Does nothing on any other thread, or when nested.
  class BlockingScope {
   public:
    explicit BlockingScope(std::string_view call) noexcept;
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;
    ~BlockingScope();

   private:
    bool active_ = false;
  };

  struct State;  // shared with the threads (which may outlive the driver)

 private:
  std::shared_ptr<detail::CqStartGate> gate_;
  std::shared_ptr<State> state_;
  bool started_ = false;
  std::thread thread_;
  std::thread relief_;
};

}  // namespace tovrel::rpc
