#pragma once
// TaskSet: a group of jobs spawned on one runtime that can be joined together.
// Tasks are never preempted: cancel() fires the set's token (tasks that take
// a token can stop early) and drops the tasks that have not started.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

namespace detail {

struct TaskSetState {
  std::mutex m;
  std::condition_variable cv;
  std::size_t active = 0;
  std::size_t failed = 0;  // tasks that threw, or were dropped unstarted
  CancellationToken token;
};

// Marks one task of a set finished when destroyed (run, thrown or dropped).
class TaskTicket {
 public:
  explicit TaskTicket(std::shared_ptr<TaskSetState> s) noexcept : s_(std::move(s)) {}
  TaskTicket(TaskTicket&& o) noexcept : s_(std::move(o.s_)), ok_(o.ok_) {}
  TaskTicket(const TaskTicket&) = delete;
  TaskTicket& operator=(const TaskTicket&) = delete;
  TaskTicket& operator=(TaskTicket&&) = delete;
  ~TaskTicket() {
    if (!s_) return;
    std::unique_lock lk(s_->m);
    if (!ok_) ++s_->failed;
    if (--s_->active == 0) {
      lk.unlock();
      s_->cv.notify_all();
    }
  }
  void succeeded() noexcept { ok_ = true; }
  const std::shared_ptr<TaskSetState>& state() const noexcept { return s_; }

 private:
  std::shared_ptr<TaskSetState> s_;
  bool ok_ = false;
};

}  // namespace detail

class TaskSet {
 public:
  explicit TaskSet(RuntimeHandle rt)
      : rt_(std::move(rt)), s_(std::make_shared<detail::TaskSetState>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Waits for every task (tasks usually refer to their owner's state). Do not
  // destroy a set from one of its own tasks.
  ~TaskSet() { join_all(); }

  // Starts f on the worker pool (spawn) or the blocking pool
  // (spawn_blocking). f takes no argument or the set's CancellationToken.
  // False when the runtime no longer accepts work (f is not run).
  template <class F>
  bool spawn(F&& f) {
    return start(std::forward<F>(f), false);
  }
  template <class F>
  bool spawn_blocking(F&& f) {
    return start(std::forward<F>(f), true);
  }

  // Tasks not finished yet.
  std::size_t len() const {
    std::lock_guard g(s_->m);
    return s_->active;
  }
  bool is_empty() const { return len() == 0; }

  // Tasks that ended by an exception, or did not run: skipped after cancel(),
  // dropped by the runtime's shutdown, or refused by a stopped runtime.
  std::size_t failed() const {
    std::lock_guard g(s_->m);
    return s_->failed;
  }

  // Waits until every task has finished (also those spawned meanwhile).
  void join_all() { join_all_until(kNoDeadline); }
  // True when every task finished before the deadline.
  bool join_all_until(Deadline d) {
    std::unique_lock lk(s_->m);
    return detail::wait_until(s_->cv, lk, d, [&] { return s_->active == 0; });
  }
  bool join_all_for(Duration d) { return join_all_until(deadline_after(d)); }

  // Fires the set's token; tasks not started yet are skipped (counted as
  // failed). Running tasks finish by themselves; join_all waits for them.
  void cancel() { s_->token.cancel(); }
  const CancellationToken& token() const noexcept { return s_->token; }

 private:
  template <class F>
  bool start(F&& f, bool blocking) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn&> || std::is_invocable_v<Fn&, const CancellationToken&>,
                  "a task takes no argument or a const CancellationToken&");
    {
      std::lock_guard g(s_->m);
      ++s_->active;
    }
    detail::TaskTicket ticket(s_);
    Job job([fn = Fn(std::forward<F>(f)), ticket = std::move(ticket)]() mutable {
      const auto& st = ticket.state();
      if (st->token.is_cancelled()) return;
      if constexpr (std::is_invocable_v<Fn&, const CancellationToken&>) {
        fn(st->token);
      } else {
        fn();
      }
      ticket.succeeded();
    });
    // A refused job is destroyed inside spawn, which releases its ticket.
    return blocking ? rt_.spawn_blocking(std::move(job)) : rt_.spawn(std::move(job));
  }

  RuntimeHandle rt_;
  std::shared_ptr<detail::TaskSetState> s_;
};

}  // namespace tovrel::exec
