#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tovrel/base/utf8.hpp"
#include "tovrel/log/profile.hpp"

#include "internal.hpp"

namespace tovrel::log {
namespace {

// Standard error may have been made non-blocking by whatever shares it (a
// parent that set its end of a pipe or terminal so): a line that does not fit
// now waits for room, as on a blocking descriptor, rather than being lost or
// cut short and run into the next one.
void write_stderr(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd room{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // nowhere left to report it
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace detail {
std::atomic<const Logger*> g_logger{nullptr};

void emit_fields(std::string_view target, Level level, std::string_view message,
                 std::span<const Field> fields) {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire))
    logger->write(level, message, fields);
}
}  // namespace detail

bool ansi_from_env_value(const char* no_color) noexcept {
  return no_color == nullptr || !base::is_valid_utf8(no_color) || no_color[0] == '\0';
}

Config Config::from_env() {
  Config config;
  config.filter = Filter::from_env();
  config.ansi = ansi_from_env_value(std::getenv("NO_COLOR"));
  return config;
}

Logger::Logger(Config config)
    : filter_(std::move(config.filter)),
      max_level_(filter_.max_level()),
      ansi_(config.ansi),
      sink_(config.sink ? std::move(config.sink) : Sink(write_stderr)) {}

void Logger::write(Level level, std::string_view message, std::span<const Field> fields) const {
  const std::string line = format(level, message, fields);
  std::lock_guard lock(write_mutex_);
  sink_(line);
}

bool install(Config config) {
  if (detail::g_logger.load(std::memory_order_acquire) != nullptr) return false;
  auto logger = std::make_unique<Logger>(std::move(config));
  const Logger* expected = nullptr;
  if (!detail::g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel))
    return false;
  static_cast<void>(logger.release());  // lives until the process ends
  return true;
}

bool install_once() {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&installed] { installed = install(Config::from_env()); });
  return installed;
}

void init_tracing(std::string_view role) {
  install_once();
  if (profiling_enabled()) {
    TOVREL_INFO(kTelemetryTarget, "Tovrel profiling enabled", kv("process_role", role));
  }
}

}  // namespace tovrel::log
