#pragma once
// Runs completion callbacks on the current thread without nesting: a callback
// that completes another primitive (whose callback would run inline) gets the
// second callback queued and run after it returns, so chains of callbacks
// (route gates, lock hand-overs) never grow the stack.

#include <deque>

#include "tovrel/exec/function.hpp"

namespace tovrel::exec::detail {

struct InlineRunner {
  bool active = false;
  std::deque<Job> queue;
};

InlineRunner& inline_runner() noexcept;

// Runs f now, or after the callback this thread is already running.
// Exceptions from callbacks are swallowed: callbacks must not throw.
template <class F>
void run_inline(F&& f) {
  InlineRunner& r = inline_runner();
  if (r.active) {
    r.queue.emplace_back(std::forward<F>(f));
    return;
  }
  r.active = true;
  try {
    f();
  } catch (...) {
  }
  while (!r.queue.empty()) {
    Job next = std::move(r.queue.front());
    r.queue.pop_front();
    try {
      next();
    } catch (...) {
    }
  }
  r.active = false;
}

}  // namespace tovrel::exec::detail
