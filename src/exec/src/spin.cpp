#include "tovrel/exec/spin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tovrel::exec {

namespace {
std::atomic<bool> g_spinning{true};
}  // namespace

void set_spinning(bool on) noexcept { g_spinning.store(on, std::memory_order_relaxed); }
bool spinning() noexcept { return g_spinning.load(std::memory_order_relaxed); }

}  // namespace tovrel::exec

namespace tovrel::exec::detail {

namespace {

// How often the machine's load is looked at again.
constexpr auto kLoadLook = std::chrono::milliseconds(10);

std::atomic<Clock::rep> g_next_look{0};
std::atomic<bool> g_spare{true};

// The number of threads running or ready to run on the machine, from the
// fourth field of /proc/loadavg ("3/123"); -1 when it cannot be read.
int runnable_threads() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  int fields = 0;
  for (const char* p = buf; *p != '\0'; ++p) {
    if (*p != ' ') continue;
    if (++fields == 3) {
      int running = 0;
      bool digits = false;
      for (++p; *p >= '0' && *p <= '9'; ++p) {
        running = running * 10 + (*p - '0');
        digits = true;
      }
      return digits && *p == '/' ? running : -1;
    }
  }
  return -1;
}

}  // namespace

bool cores_to_spare(Deadline now) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = g_next_look.load(std::memory_order_relaxed);
  if (at < next) return g_spare.load(std::memory_order_relaxed);
  // One thread looks; the others use the last answer meanwhile.
  const Clock::rep after = (now + kLoadLook).time_since_epoch().count();
  if (!g_next_look.compare_exchange_strong(next, after, std::memory_order_relaxed)) {
    return g_spare.load(std::memory_order_relaxed);
  }
  static const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int running = runnable_threads();
  const bool spare = running < 0 || running <= cores;
  g_spare.store(spare, std::memory_order_relaxed);
  return spare;
}

}  // namespace tovrel::exec::detail
