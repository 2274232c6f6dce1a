#pragma once
/// The one form of completion-queue tag in tovrel: every operation started on
/// a completion queue (server or client, a queue per call or one shared by
/// many calls) carries a CqOp as its tag, and whoever takes the event off the
/// queue calls the op's complete(ok).
#include <utility>

#include "tovrel/exec/function.hpp"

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

 private:
  Fn fn_;
};

}  // namespace tovrel::rpc
