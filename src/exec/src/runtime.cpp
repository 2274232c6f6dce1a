#include "tovrel/exec/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tovrel/exec/detail/ring_queue.hpp"
#include "tovrel/exec/thread.hpp"

namespace tovrel::exec {
namespace detail {

struct TimerEntryState {
  enum : int { kArmed = 0, kFired = 1, kCancelled = 2 };
  std::atomic<int> state{kArmed};
  // Intervals only: the period, the next due instant and the callable.
  Duration period{};
  Deadline next_due{};
  UniqueFunction<void()> fn;
};

struct TimerItem {
  Deadline when;
  std::uint64_t seq;
  std::shared_ptr<TimerEntryState> st;
  Job job;  // one-shot timers; intervals run st->fn
};

struct TimerLater {
  bool operator()(const TimerItem& a, const TimerItem& b) const noexcept {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }
};

namespace {
thread_local RuntimeCore* tl_core = nullptr;
thread_local bool tl_blocking = false;

void run_job(Job& job) noexcept {
  try {
    job();
  } catch (...) {
    // A job that throws ends quietly; its captures (one-shot senders, task
    // tickets) tell the waiters.
  }
  job.reset();
}
}  // namespace

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  explicit RuntimeCore(RuntimeOptions o) : opts(std::move(o)) {}

  RuntimeOptions opts;
  std::atomic<bool> stopping{false};

  // Worker pool.
  std::mutex wm;
  std::condition_variable wcv;
  RingQueue<Job> wq;
  std::size_t widle = 0;
  std::vector<std::thread> workers;
  std::atomic<std::size_t> wlive{0};

  // Blocking pool.
  mutable std::mutex bm;
  std::condition_variable bcv;
  std::condition_variable b_exited;
  RingQueue<Job> bq;
  std::size_t bidle = 0;
  std::size_t blive = 0;
  std::unordered_map<std::thread::id, std::thread> bthreads;
  std::vector<std::thread> bzombies;  // retired, waiting to be joined

  // Timer.
  std::mutex tm;
  std::condition_variable tcv;
  std::vector<TimerItem> heap;
  std::uint64_t tseq = 0;
  std::size_t sweep_at = kMinTimerSweep;  // heap size at which cancelled timers are dropped
  std::thread timer;

  static constexpr std::size_t kMinTimerSweep = 1024;

  // ---- worker pool ----
  bool spawn_worker(Job&& job) {
    std::unique_lock lk(wm);
    if (stopping.load()) {
      lk.unlock();
      job.reset();
      return false;
    }
    wq.emplace_back(std::move(job));
    const bool wake = widle > 0;
    lk.unlock();
    if (wake) wcv.notify_one();
    return true;
  }

  void worker_main() {
    tl_core = this;
    std::unique_lock lk(wm);
    for (;;) {
      if (!wq.empty()) {
        Job job = wq.pop_front();
        lk.unlock();
        run_job(job);
        lk.lock();
        continue;
      }
      if (stopping.load()) break;
      ++widle;
      wcv.wait(lk, [&] { return !wq.empty() || stopping.load(); });
      --widle;
    }
    wlive.fetch_sub(1);
  }

  // ---- blocking pool ----
  bool spawn_blocking(Job&& job) {
    std::vector<std::thread> zombies;
    bool accepted = true;
    bool wake = false;
    {
      std::unique_lock lk(bm);
      zombies.swap(bzombies);
      if (stopping.load()) {
        accepted = false;
      } else if (bq.size() < bidle) {
        bq.emplace_back(std::move(job));
        wake = true;  // an idle thread is free for every queued job
      } else if (blive < opts.max_blocking_threads && !start_blocking_thread_locked()) {
        // No thread for it (the system gives none), and the threads there are may each be
        // held by a job that lasts (a server, a signal watch): refused, rather than queued
        // for a thread that may never come.
        accepted = false;
      } else {
        bq.emplace_back(std::move(job));
      }
    }
    if (wake) bcv.notify_one();
    // A refused job was never moved from (or is empty): destroy it outside the lock.
    if (!accepted) job.reset();  // NOLINT(bugprone-use-after-move)
    for (auto& t : zombies) t.join();
    return accepted;
  }

  bool start_blocking_thread_locked() {
    auto self = shared_from_this();
    auto t = spawn_thread(opts.name + "-blocking", [self] { self->blocking_main(); });
    if (!t) return false;
    ++blive;
    const auto id = t->get_id();
    bthreads.emplace(id, std::move(*t));
    return true;
  }

  void blocking_main() {
    tl_core = this;
    tl_blocking = true;
    std::unique_lock lk(bm);
    for (;;) {
      if (!bq.empty()) {
        Job job = bq.pop_front();
        lk.unlock();
        run_job(job);
        lk.lock();
        continue;
      }
      if (stopping.load()) break;
      ++bidle;
      const bool woke = bcv.wait_until(lk, deadline_after(opts.blocking_keep_alive),
                                       [&] { return !bq.empty() || stopping.load(); });
      --bidle;
      if (!woke) break;  // idle for the keep-alive: retire
    }
    --blive;
    auto node = bthreads.extract(std::this_thread::get_id());
    if (!node.empty()) bzombies.push_back(std::move(node.mapped()));
    if (blive == 0) b_exited.notify_all();
  }

  // ---- timer ----
  TimerHandle arm(Deadline when, std::shared_ptr<TimerEntryState> st, Job job) {
    std::vector<TimerItem> swept;  // released after the lock: their captures may run anything
    std::unique_lock lk(tm);
    if (stopping.load()) return TimerHandle(std::move(st));
    if (heap.size() >= sweep_at) swept = sweep_cancelled();
    heap.push_back(TimerItem{when, tseq++, st, std::move(job)});
    std::push_heap(heap.begin(), heap.end(), TimerLater{});
    const bool earliest = heap.front().st == st;
    lk.unlock();
    if (earliest) tcv.notify_one();
    return TimerHandle(std::move(st));
  }

  // A cancelled timer would stay in the heap until it is due, holding its job's captures: a
  // process that arms a long deadline per request and cancels it when the answer comes would
  // hold one per request for the whole deadline. They are dropped whenever the heap has doubled
  // since the last sweep, so it holds at most about twice the live timers. Under tm.
  std::vector<TimerItem> sweep_cancelled() {
    auto dead = std::partition(heap.begin(), heap.end(), [](const TimerItem& item) {
      return item.st->state.load() == TimerEntryState::kArmed;
    });
    std::vector<TimerItem> out(std::make_move_iterator(dead), std::make_move_iterator(heap.end()));
    heap.erase(dead, heap.end());
    std::make_heap(heap.begin(), heap.end(), TimerLater{});
    sweep_at = std::max(kMinTimerSweep, 2 * heap.size());
    return out;
  }

  void fire(TimerItem&& item) {
    auto& st = item.st;
    if (st->period == Duration::zero()) {
      int armed = TimerEntryState::kArmed;
      if (!st->state.compare_exchange_strong(armed, TimerEntryState::kFired)) return;
      spawn_worker(std::move(item.job));
      return;
    }
    if (st->state.load() != TimerEntryState::kArmed) return;
    spawn_worker([this, st = std::move(st)] {
      if (st->state.load() != TimerEntryState::kArmed) return;
      st->fn();
      // Next tick on the original schedule, skipping ticks missed meanwhile.
      const Deadline now = Clock::now();
      Deadline next = st->next_due + st->period;
      if (next <= now) next += ((now - next) / st->period + 1) * st->period;
      st->next_due = next;
      arm(next, st, Job{});
    });
  }

  void timer_main() {
    std::unique_lock lk(tm);
    for (;;) {
      if (stopping.load()) break;
      if (heap.empty()) {
        tcv.wait(lk, [&] { return stopping.load() || !heap.empty(); });
        continue;
      }
      const Deadline due = heap.front().when;
      if (Clock::now() >= due) {
        std::pop_heap(heap.begin(), heap.end(), TimerLater{});
        TimerItem item = std::move(heap.back());
        heap.pop_back();
        lk.unlock();
        fire(std::move(item));
        lk.lock();
        continue;
      }
      tcv.wait_until(lk, due);
    }
  }

  // ---- shutdown ----
  void shutdown() {
    if (stopping.exchange(true)) return;
    const bool on_own_thread = tl_core == this;
    RingQueue<Job> dropped_w, dropped_b;
    std::vector<TimerItem> dropped_t;
    {
      std::lock_guard g(wm);
      wq.swap(dropped_w);
    }
    wcv.notify_all();
    {
      std::lock_guard g(bm);
      bq.swap(dropped_b);
    }
    bcv.notify_all();
    {
      std::lock_guard g(tm);
      dropped_t.swap(heap);
    }
    tcv.notify_all();
    // Dropping the queued jobs releases their captures (one-shot senders etc.).
    dropped_w.clear();
    dropped_b.clear();
    dropped_t.clear();

    const auto self_id = std::this_thread::get_id();
    auto join_or_detach = [&](std::thread& t) {
      if (!t.joinable()) return;
      if (t.get_id() == self_id)
        t.detach();
      else
        t.join();
    };
    for (auto& t : workers) join_or_detach(t);
    join_or_detach(timer);

    std::unordered_map<std::thread::id, std::thread> live;
    std::vector<std::thread> zombies;
    {
      std::unique_lock lk(bm);
      const std::size_t keep = (on_own_thread && tl_blocking) ? 1 : 0;
      b_exited.wait(lk, [&] { return blive <= keep; });
      // Wait for the last thread to leave so its handle is in bzombies.
      live.swap(bthreads);
      zombies.swap(bzombies);
    }
    for (auto& [id, t] : live) join_or_detach(t);
    for (auto& t : zombies) join_or_detach(t);
  }
};

}  // namespace detail

// ---- TimerHandle ----
bool TimerHandle::cancel() const noexcept {
  if (!s_) return false;
  int armed = detail::TimerEntryState::kArmed;
  return s_->state.compare_exchange_strong(armed, detail::TimerEntryState::kCancelled);
}

// ---- RuntimeHandle ----
bool RuntimeHandle::spawn(Job job) const {
  if (!core_) return false;
  return core_->spawn_worker(std::move(job));
}

bool RuntimeHandle::spawn_blocking(Job job) const {
  if (!core_) return false;
  return core_->spawn_blocking(std::move(job));
}

TimerHandle RuntimeHandle::call_at(Deadline when, Job job) const {
  if (!core_) return {};
  return core_->arm(when, std::make_shared<detail::TimerEntryState>(), std::move(job));
}

TimerHandle RuntimeHandle::every(Duration period, UniqueFunction<void()> fn) const {
  if (!core_) return {};
  if (period <= Duration::zero()) period = std::chrono::nanoseconds(1);
  auto st = std::make_shared<detail::TimerEntryState>();
  st->period = period;
  st->next_due = deadline_after(period);
  st->fn = std::move(fn);
  const Deadline first = st->next_due;
  return core_->arm(first, std::move(st), Job{});
}

bool RuntimeHandle::is_shut_down() const noexcept { return !core_ || core_->stopping.load(); }

std::size_t RuntimeHandle::worker_threads() const noexcept {
  return core_ ? core_->wlive.load() : 0;
}

std::size_t RuntimeHandle::blocking_threads() const noexcept {
  if (!core_) return 0;
  std::lock_guard g(core_->bm);
  return core_->blive;
}

std::size_t RuntimeHandle::idle_blocking_threads() const noexcept {
  if (!core_) return 0;
  std::lock_guard g(core_->bm);
  return core_->bidle;
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  if (!detail::tl_core) return std::nullopt;
  return RuntimeHandle(detail::tl_core->shared_from_this());
}

// ---- Runtime ----
tl::expected<std::unique_ptr<Runtime>, Error> Runtime::create(RuntimeOptions options) {
  if (options.worker_threads == 0)
    options.worker_threads = std::max(1u, std::thread::hardware_concurrency());
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  auto core = std::make_shared<detail::RuntimeCore>(std::move(options));
  std::unique_ptr<Runtime> rt(new Runtime(core));
  const auto& o = core->opts;
  for (std::size_t i = 0; i < o.worker_threads; ++i) {
    core->wlive.fetch_add(1);
    auto t = spawn_thread(fmt::format("{}-worker-{}", o.name, i), [core] { core->worker_main(); });
    if (!t) {
      core->wlive.fetch_sub(1);
      return tl::unexpected(
          Error{fmt::format("failed to start worker thread: {}", t.error().to_string())});
    }
    core->workers.push_back(std::move(*t));
  }
  auto t = spawn_thread(o.name + "-timer", [core] { core->timer_main(); });
  if (!t)
    return tl::unexpected(
        Error{fmt::format("failed to start timer thread: {}", t.error().to_string())});
  core->timer = std::move(*t);
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (core_) core_->shutdown();
}

namespace {

Runtime& shared_runtime(const char* name, const char* failure) {
  RuntimeOptions o;
  o.name = name;
  auto rt = Runtime::create(std::move(o));
  // Thrown, not fatal: a process out of threads (a user's process limit) fails the call that
  // needed the runtime, and the function-local static that holds it is built again by the next.
  if (!rt) throw std::runtime_error(fmt::format("{}: {}", failure, rt.error().message));
  return *rt->release();  // never destroyed
}

}  // namespace

Runtime& model_runtime() {
  static Runtime& rt =
      shared_runtime("tovrel-model", "failed to build shared tovrel model runtime");
  return rt;
}

Runtime& client_runtime() {
  static Runtime& rt =
      shared_runtime("tovrel-client", "failed to build shared tovrel client runtime");
  return rt;
}

}  // namespace tovrel::exec
