#include "tovrel/grpc/wire/slab_pool.hpp"

#include <algorithm>

#include "wire_uninit.hpp"

namespace tovrel::rpc::wire {

const std::shared_ptr<SlabPool>& SlabPool::local() {
  thread_local const std::shared_ptr<SlabPool> pool = std::make_shared<SlabPool>();
  return pool;
}

// A buffer more than twice the length asked for is passed by: what it is
// taken for may be kept long (a NumPy batch over a received slab, held by
// the caller), and must not pin a much larger buffer.
//
// The pool is touched under the interpreter lock (an array freed, a batch made), so no thread
// ever waits for its lock: a caller that finds it busy allocates or frees as without a pool.

std::string SlabPool::take(std::size_t len) {
  std::string out;
  std::unique_lock g(mutex_, std::defer_lock);
  if (len >= kLargeSlabBytes && g.try_lock()) {
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity() >= len && it->capacity() / 2 <= len &&
          (best == free_.end() || it->capacity() < best->capacity()))
        best = it;
    }
    if (best != free_.end()) {
      out = std::move(*best);
      free_.erase(best);
    }
  }
  out.clear();
  out.reserve(len);
  return out;
}

std::string SlabPool::take_unwritten(std::size_t len) {
  std::string out = take(len);
  detail::resize_unwritten(out, len);
  return out;
}

void SlabPool::give(std::string&& buffer) {
  std::string freed;  // let go of outside the lock
  const std::size_t cap = buffer.capacity();
  if (cap < kLargeSlabBytes || cap > kMaxKeptBytes) return;
  buffer.clear();
  std::unique_lock g(mutex_, std::try_to_lock);
  if (!g.owns_lock()) return;
  if (free_.size() < kKeep) {
    free_.push_back(std::move(buffer));
    return;
  }
  auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < cap) {
    freed = std::move(*smallest);
    *smallest = std::move(buffer);
  }
}

std::string SlabPool::take_largest() {
  std::string out;
  std::unique_lock g(mutex_, std::try_to_lock);
  if (!g.owns_lock()) return out;
  auto best = std::max_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (best != free_.end()) {
    out = std::move(*best);
    free_.erase(best);
  }
  return out;
}

std::size_t SlabPool::kept() const {
  std::lock_guard g(mutex_);
  return free_.size();
}

}  // namespace tovrel::rpc::wire
