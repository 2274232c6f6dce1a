/*
 * Links waiters through pointers inside the nodes themselves, so queueing allocates nothing and a
 * node can leave from the middle in constant time. The list never owns a node: each must stay
 * alive and in place until removed.
 */
#pragma once
// An intrusive FIFO list of parked waiters, guarded by the owner's mutex.

#include <cstddef>

namespace tovrel::exec::detail {

struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
};

class WaiterList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter* front() const noexcept { return head_; }

  void push_back(Waiter* w) noexcept {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_)
      tail_->next = w;
    else
      head_ = w;
    tail_ = w;
    w->linked = true;
    ++size_;
  }

  void remove(Waiter* w) noexcept {
    // Makes removing an unlinked node harmless; the flag doesn't tell which list holds it.
    if (!w->linked) return;
    if (w->prev)
      w->prev->next = w->next;
    else
      head_ = w->next;
    if (w->next)
      w->next->prev = w->prev;
    else
      tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
    --size_;
  }

  Waiter* pop_front() noexcept {
    Waiter* w = head_;
    if (w) remove(w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tovrel::exec::detail
