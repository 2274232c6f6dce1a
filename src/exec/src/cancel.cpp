#include "tovrel/exec/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tovrel::exec {
namespace detail {

// A registered callback. The registrations own the nodes; the token's list
// links them in place (a registration is one allocation, not two), and a node
// leaves the list, under the token's lock, before its registration lets go.
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  UniqueFunction<void()> fn;
  CancelNode* prev = nullptr;
  CancelNode* next = nullptr;
  bool in_list = false;
};

struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex m;
  std::condition_variable cv;  // waiters of wait_until and of running callbacks
  // The registered callbacks, in registration order.
  CancelNode* first = nullptr;
  CancelNode* last = nullptr;
  CancelNode* running = nullptr;
  std::thread::id running_thread;
  // For a child token: keeps the child registered on its parent.
  std::optional<CancelRegistration> parent_link;
};

namespace {

void link_last(CancelState& s, CancelNode* node) {
  node->prev = s.last;
  node->next = nullptr;
  if (s.last) {
    s.last->next = node;
  } else {
    s.first = node;
  }
  s.last = node;
  node->in_list = true;
}

void unlink(CancelState& s, CancelNode* node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    s.first = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    s.last = node->prev;
  }
  node->prev = node->next = nullptr;
  node->in_list = false;
}

bool cancel_state(CancelState& s) {
  std::unique_lock lk(s.m);
  if (s.cancelled.load(std::memory_order_relaxed)) return false;
  s.cancelled.store(true, std::memory_order_release);
  s.cv.notify_all();
  while (s.first) {
    // Held here too: a callback may drop its own registration.
    std::shared_ptr<CancelNode> node = s.first->shared_from_this();
    unlink(s, node.get());
    s.running = node.get();
    s.running_thread = std::this_thread::get_id();
    lk.unlock();
    try {
      node->fn();
    } catch (...) {
      // A callback must not throw; the others still run.
    }
    lk.lock();
    s.running = nullptr;
    s.cv.notify_all();
    // node (and its captures) is released here, or by its registration.
    lk.unlock();
    node.reset();
    lk.lock();
  }
  return true;
}

}  // namespace
}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    node_ = std::move(o.node_);
  }
  return *this;
}

void CancelRegistration::reset() noexcept {
  if (!state_) return;
  {
    std::unique_lock lk(state_->m);
    if (node_->in_list) {
      detail::unlink(*state_, node_.get());
    } else if (state_->running == node_.get() &&
               state_->running_thread != std::this_thread::get_id()) {
      state_->cv.wait(lk, [&] { return state_->running != node_.get(); });
    }
  }
  node_.reset();
  state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

bool CancellationToken::cancel() const { return detail::cancel_state(*state_); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<detail::CancelState>();
  std::weak_ptr<detail::CancelState> weak = child_state;
  CancelRegistration link = on_cancel([weak] {
    if (auto c = weak.lock()) detail::cancel_state(*c);
  });
  {
    std::lock_guard g(child_state->m);
    child_state->parent_link.emplace(std::move(link));
  }
  return CancellationToken(std::move(child_state));
}

bool CancellationToken::wait_until(Deadline d) const {
  if (is_cancelled()) return true;
  std::unique_lock lk(state_->m);
  return detail::wait_until(state_->cv, lk, d,
                            [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

CancelRegistration CancellationToken::on_cancel(UniqueFunction<void()> fn) const {
  std::unique_lock lk(state_->m);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    lk.unlock();
    try {
      fn();
    } catch (...) {
    }
    return {};
  }
  auto node = std::make_shared<detail::CancelNode>();
  node->fn = std::move(fn);
  detail::link_last(*state_, node.get());
  return CancelRegistration(state_, std::move(node));
}

}  // namespace tovrel::exec
