#pragma once
/// A completion queue and the thread of ours that drives it: the one form in
/// which tovrel's servers take events off a queue. Every operation started on
/// the queue carries a CqOp as its tag, and whoever takes its event off the
/// queue runs the op's complete(ok). Operations may be started from any
/// thread through try_start, which refuses once the queue is closing (gRPC
/// forbids starting an operation on a queue that was shut down).
///
/// Two configurations:
///
/// - Driven by its caller (any CqDriver that was not start()ed): the one
///   thread that calls next() takes the events and completes them, in
///   between doing its own work. The environment server
///   gives each Join call such a queue, driven by the environment's own
///   thread; its call acceptor drives the server queue this way too.
/// - Driven by threads of its own (CqDriver(server_queue) then start()): one
///   queue shared by every call of a server, a driver thread and a relief
///   thread. The model server serves this way.
///
/// The driver thread may run a short piece of user code inline (a model's
/// predict) inside a BlockingScope. When it stays inside one for longer than
/// kReliefAfter, the relief thread takes over draining the queue until the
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

#include <grpcpp/completion_queue.h>
#include <tl/expected.hpp>

#include "tovrel/exec/function.hpp"
#include "tovrel/exec/spin.hpp"
#include "tovrel/grpc/cq_op.hpp"
#include "tovrel/grpc/cq_spin.hpp"
#include "tovrel/grpc/error.hpp"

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

  /// A plain queue of its own (a call's queue), driven by its caller.
  CqDriver();
  /// A server queue, driven by its caller or by the threads start() starts.
  explicit CqDriver(std::unique_ptr<::grpc::ServerCompletionQueue> cq);
  CqDriver(const CqDriver&) = delete;
  CqDriver& operator=(const CqDriver&) = delete;
  /// Closes the queue and ends the threads when still running (see
  /// shutdown_and_join).
  ~CqDriver();

  /// The queue.
  ::grpc::CompletionQueue* queue() const noexcept;
  /// The queue as a server queue (calls may arrive on it); null for a plain one.
  ::grpc::ServerCompletionQueue* cq() const noexcept;

  /// Starts the driver thread and its relief thread.
  tl::expected<void, Error> start(std::string thread_name, std::string relief_name);

  /// Runs `start_op` (which starts operations on this queue) unless the queue
  /// is closing; false then, and `start_op` is not run.
  template <class F>
  bool try_start(F&& start_op) {
    std::shared_lock g(gate_->mutex);
    if (gate_->closed) return false;
    std::forward<F>(start_op)();
    return true;
  }

  /// Runs `fn` on the thread that drives the queue soon; false when the
  /// queue is closing.
  bool post(exec::UniqueFunction<void()> fn);

  /// Driven by the caller: takes the next event until `deadline` (any time
  /// AsyncNext takes; gpr_inf_past only looks) and completes its op here.
  /// TIMEOUT or SHUTDOWN when there was none.
  template <class T>
  ::grpc::CompletionQueue::NextStatus next(const T& deadline) {
    void* tag = nullptr;
    bool ok = false;
    const auto status = queue()->AsyncNext(&tag, &ok, deadline);
    if (status == ::grpc::CompletionQueue::GOT_EVENT) complete(tag, ok);
    return status;
  }
  /// next() after a short spin (see next_spinning in cq_spin.hpp, whose
  /// `posted` and `blocking` these are).
  template <class Posted, class Blocking>
  ::grpc::CompletionQueue::NextStatus next(std::chrono::system_clock::time_point deadline,
                                           exec::SpinPolicy& spin, Posted&& posted,
                                           Blocking&& blocking) {
    void* tag = nullptr;
    bool ok = false;
    const auto status =
        next_spinning(*queue(), &tag, &ok, deadline, spin, std::forward<Posted>(posted),
                      std::forward<Blocking>(blocking));
    if (status == ::grpc::CompletionQueue::GOT_EVENT) complete(tag, ok);
    return status;
  }

  /// Refuses further operations and shuts the queue down; whoever drives it
  /// takes what is left (next() then returns SHUTDOWN). Idempotent.
  void close();

  /// close(), then waits until every
  /// completion has been taken and completed (by the caller here when the
  /// queue is driven by its caller; else by the driver, or by the relief
  /// thread while the driver is inside user code). Joins the driver thread;
  /// when it is still inside a BlockingScope once the queue is drained (after
  /// a short grace), the thread is left behind to finish that call on its
  /// own and the call is returned. Idempotent: later calls return nothing.
  std::optional<Abandoned> shutdown_and_join();

  /// True on a driver thread outside a BlockingScope: where a continuation
  /// may run user code inline (inside a BlockingScope). False on the relief
  /// thread and everywhere else (a caller-driven queue's thread included).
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
  void complete(void* tag, bool ok);

  std::shared_ptr<detail::CqStartGate> gate_;
  std::shared_ptr<State> state_;
  bool started_ = false;
  bool joined_ = false;
  std::thread thread_;
  std::thread relief_;
};

}  // namespace tovrel::rpc
