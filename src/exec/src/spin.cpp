#include "tovrel/exec/spin.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace tovrel::exec {

namespace {

// On unless turned off: the run-delay rule keeps spinners from a machine
// that has no core to spare for them; see ARCHITECTURE.md.
std::atomic<bool> g_spinning{true};

// How often the process's CPU affinity is looked at again.
constexpr auto kCoresLook = std::chrono::seconds(1);

std::atomic<Clock::rep> g_next_look{0};
std::atomic<int> g_cores{0};

// The cores of this process's CPU affinity (that of its main thread, which
// `taskset` sets and new threads inherit); 0 when it cannot be read.
int affinity_cores() noexcept {
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(::getpid(), size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return n;
    if (errno != EINVAL) return 0;  // EINVAL: the kernel's mask is larger
  }
  return 0;
}

// The calling thread's run delay from its scheduler statistics ("<run ns>
// <run delay ns> <slices>"). The file is opened for each look, not kept
// open: looks are rare (one per window of waits), and a descriptor held by
// every waiting thread for its life made a server of thousands of lanes
// run out of descriptors for its sockets.
Duration read_run_delay() noexcept {
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Duration(-1);
  char buf[96];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return Duration(-1);
  const char* p = buf;
  const char* end = buf + n;
  while (p < end && *p != ' ') ++p;  // the run time
  if (p == end) return Duration(-1);
  ++p;
  long long ns = 0;
  const auto [stop, ec] = std::from_chars(p, end, ns);
  if (ec != std::errc() || stop == p) return Duration(-1);
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

RunDelay thread_run_delay() noexcept {
  thread_local const char self = 0;  // its address tells threads apart
  return RunDelay{&self, read_run_delay()};
}

void set_spinning(bool on) noexcept { g_spinning.store(on, std::memory_order_relaxed); }
bool spinning() noexcept { return g_spinning.load(std::memory_order_relaxed); }

int usable_cores() noexcept {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep next = g_next_look.load(std::memory_order_relaxed);
  if (now < next) {
    if (const int known = g_cores.load(std::memory_order_relaxed); known > 0) return known;
  }
  // One thread looks; the others use the last answer meanwhile (or look
  // themselves when there is none yet).
  const Clock::rep after = now + std::chrono::duration_cast<Duration>(kCoresLook).count();
  if (!g_next_look.compare_exchange_strong(next, after, std::memory_order_relaxed)) {
    if (const int known = g_cores.load(std::memory_order_relaxed); known > 0) return known;
  }
  const int n = affinity_cores();
  // Unreadable: counted as more than one core, so that spins still happen.
  const int cores = n > 0 ? n : 2;
  g_cores.store(cores, std::memory_order_relaxed);
  return cores;
}

}  // namespace tovrel::exec
