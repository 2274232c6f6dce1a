/*
 * Stores elements in one circular buffer: the live ones fill size_ slots starting at head_,
 * wrapping past the end, and every other slot is raw memory. Adding constructs in the slot after
 * the last element, and removing destroys at head_ and advances it. The class does no locking, so
 * callers must serialise access.
 */
#pragma once
// A growable FIFO ring buffer (power-of-two capacity) over raw storage.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace tovrel::exec::detail {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    clear();
    deallocate(buf_, cap_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    // Growing must come first: the initial cap_ of 0 gives no usable mask. With cap_ 8, head_ 6
    // and size_ 3, the new element lands in slot 9 & 7 = 1.
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + ((head_ + size_) & (cap_ - 1))))
        T(std::forward<Args>(args)...);
    ++size_;
  }

  T& front() noexcept { return *std::launder(buf_ + head_); }

  // The queue must not be empty, as nothing here checks it.
  T pop_front() {
    T* p = std::launder(buf_ + head_);
    T v(std::move(*p));
    p->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    return v;
  }

  void clear() noexcept {
    while (size_ > 0) {
      std::launder(buf_ + head_)->~T();
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
    head_ = 0;
  }

  // Moves every element out into `out` (a RingQueue), leaving this empty.
  void swap(RingQueue& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  static T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  static void deallocate(T* p, std::size_t n) noexcept {
    if (p) ::operator delete(p, n * sizeof(T), std::align_val_t(alignof(T)));
  }

  void grow() {
    // Doubling from 8 keeps the capacity a power of two, which the index masks rely on.
    const std::size_t ncap = cap_ == 0 ? 8 : cap_ * 2;
    T* nb = allocate(ncap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* p = std::launder(buf_ + ((head_ + i) & (cap_ - 1)));
      ::new (static_cast<void*>(nb + i)) T(std::move(*p));
      p->~T();
    }
    deallocate(buf_, cap_);
    buf_ = nb;
    cap_ = ncap;
    // The loop laid the elements out from slot 0 in queue order.
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tovrel::exec::detail
