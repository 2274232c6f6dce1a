#pragma once

// Process-wide structured logging: events with a level, a target (a module
// path such as "tovrel_grpc::env::server"), a message and key=value fields,
// inside spans that carry their own fields and can follow work across threads.
//
//   TOVREL_INFO("tovrel_grpc::env::server", "env reset completed",
//               tovrel::log::kv("obs_bytes", n), tovrel::log::kv("episode_count", k));
//
//   auto span = TOVREL_SPAN(tovrel::log::Level::Info, "tovrel_runtime::driver",
//                           "tovrel.route", tovrel::log::kv("session_id", id));
//   auto entered = span.enter();            // events on this thread now carry it
//   pool.spawn(tovrel::log::bind_current(work));  // and so does `work`, wherever it runs
//
// Nothing is written until the process-wide logger is installed (install_once,
// init_tracing or install); until then every level is disabled and the macros
// cost one atomic load.

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tovrel/log/filter.hpp"

namespace tovrel::log {

// ---------------------------------------------------------------------------
// Fields

// One key=value pair of an event or a span. String values given as lvalues are
// referenced, not copied: build fields inside the logging call (with kv), not
// ahead of it.
struct Field {
  using Value =
      std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view, std::string>;
  std::string_view key;
  Value value;
};

template <class T>
Field kv(std::string_view key, T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Field{key, Field::Value{std::in_place_type<bool>, value}};
  } else if constexpr (std::is_same_v<U, char>) {
    return Field{key, Field::Value{std::in_place_type<std::string>, std::string(1, value)}};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Field{key,
                 Field::Value{std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value)}};
  } else if constexpr (std::is_integral_v<U>) {
    return Field{
        key, Field::Value{std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(value)}};
  } else if constexpr (std::is_floating_point_v<U>) {
    return Field{key, Field::Value{std::in_place_type<double>, static_cast<double>(value)}};
  } else if constexpr (std::is_same_v<U, std::string> && !std::is_lvalue_reference_v<T>) {
    return Field{key, Field::Value{std::in_place_type<std::string>, std::forward<T>(value)}};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Field{key, Field::Value{std::in_place_type<std::string_view>, std::string_view(value)}};
  } else {
    static_assert(fmt::is_formattable<U>::value, "a log field value needs a fmt formatter");
    return Field{key, Field::Value{std::in_place_type<std::string>, fmt::format("{}", value)}};
  }
}

// The most of one message or one text value a line shows, in bytes. Texts
// that come from peers (names, versions, ids) may be as long as a gRPC
// message; past this the rest is left out and only counted, so that one
// line stays within a few times this (every byte escaped) whatever it names.
inline constexpr std::size_t kMaxLoggedTextBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Spans

namespace detail {
struct SpanData;
struct SpanAccess;

// The count of handles to one span (Span handles, entered guards and the
// parent links of its children): the first member of every span's data, so
// that handles take and drop their share inline, without a call.
struct SpanRefs {
  mutable std::atomic<std::uint32_t> refs{1};
};

// Frees a span whose last handle went, and drops its share of its parent.
void destroy_span(const SpanRefs* span) noexcept;

inline void retain_span(const SpanRefs* span) noexcept {
  span->refs.fetch_add(1, std::memory_order_relaxed);
}
// The last share's release sees every write made under the others.
inline void release_span(const SpanRefs* span) noexcept {
  if (span->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_span(span);
}
}  // namespace detail

// A handle to an open span. Copies share the span; it closes when the last
// handle (including the parent links of child spans) is gone. A default
// constructed or filtered-out span is disabled: entering it changes nothing.
class Span {
 public:
  Span() noexcept = default;
  Span(const Span& other) noexcept : data_(other.data_) {
    if (data_ != nullptr) detail::retain_span(data_);
  }
  Span(Span&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  Span& operator=(const Span& other) noexcept {
    Span copy(other);
    std::swap(data_, copy.data_);
    return *this;
  }
  Span& operator=(Span&& other) noexcept {
    Span taken(std::move(other));
    std::swap(data_, taken.data_);
    return *this;
  }
  ~Span() {
    if (data_ != nullptr) detail::release_span(data_);
  }

  bool enabled() const noexcept { return data_ != nullptr; }
  // The span's name; empty when disabled.
  std::string_view name() const noexcept;

  // While alive, `span` is the current span of this thread. Guards must be
  // destroyed on the thread that made them, innermost first.
  class [[nodiscard]] Entered {
   public:
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(const detail::SpanRefs* span) noexcept;
    // The span that was current before, with the share the thread held of it.
    const detail::SpanRefs* previous_ = nullptr;
    bool active_ = false;
  };

  Entered enter() const { return Entered(data_); }

  // Runs `f` with this span entered.
  template <class F>
  decltype(auto) in_scope(F&& f) const {
    auto entered = enter();
    return std::forward<F>(f)();
  }

  // The current span of the calling thread (disabled when there is none).
  // Capture it to continue the same context on another thread.
  static Span current();

 private:
  friend struct detail::SpanAccess;
  // Takes over one share of `data`.
  explicit Span(const detail::SpanRefs* data) noexcept : data_(data) {}
  const detail::SpanRefs* data_ = nullptr;
};

// Wraps `f` so that it runs inside the span that is current now, on whatever
// thread later calls it.
template <class F>
auto bind_current(F&& f) {
  return
      [span = Span::current(), fn = std::forward<F>(f)](auto&&... args) mutable -> decltype(auto) {
        auto entered = span.enter();
        return fn(std::forward<decltype(args)>(args)...);
      };
}

// ---------------------------------------------------------------------------
// The logger

// Receives one formatted line, ending in '\n'. Calls are serialised.
using Sink = std::function<void(std::string_view line)>;

struct Config {
  Filter filter{};
  bool ansi = true;
  // Prefix the message with the thread's name. Off for the process logger.
  bool thread_names = false;
  // Empty: standard error.
  Sink sink{};

  // The filter from TOVREL_LOG and the colour rule from NO_COLOR, writing to
  // standard error.
  static Config from_env();
};

// Colours are on unless `no_color` (the value of NO_COLOR) is set, valid UTF-8
// and not empty.
bool ansi_from_env_value(const char* no_color) noexcept;

class Logger {
 public:
  explicit Logger(Config config);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(std::string_view target, Level level) const noexcept {
    return level_passes(level, max_level_) && filter_.enabled(target, level);
  }
  LevelFilter max_level() const noexcept { return max_level_; }
  const Filter& filter() const noexcept { return filter_; }
  bool ansi() const noexcept { return ansi_; }

  // The line for an event at this instant, with the calling thread's spans.
  std::string format(Level level, std::string_view message, std::span<const Field> fields) const;
  // Formats and writes the line; the caller has checked enabled().
  void write(Level level, std::string_view message, std::span<const Field> fields) const;

 private:
  Filter filter_;
  LevelFilter max_level_;
  bool ansi_;
  bool thread_names_;
  Sink sink_;
  mutable std::mutex write_mutex_;
};

namespace detail {
extern std::atomic<const Logger*> g_logger;

void emit_fields(std::string_view target, Level level, std::string_view message,
                 std::span<const Field> fields);
// The fields are read, not kept: the span copies what it needs.
Span make_span_fields(Level level, std::string_view target, std::string_view name,
                      std::span<const Field* const> fields);

template <class... F>
requires(std::same_as<std::remove_cvref_t<F>, Field>&&...) void emit_unchecked(
    std::string_view target, Level level, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> all{std::forward<F>(fields)...};
  emit_fields(target, level, message, all);
}

template <class... F>
requires(std::same_as<std::remove_cvref_t<F>, Field>&&...) Span
    make_span_unchecked(Level level, std::string_view target, std::string_view name,
                        F&&... fields) {
  // The fields are only read, where the caller made them: no copies.
  const std::array<const Field*, sizeof...(F)> all{&fields...};
  return make_span_fields(level, target, name, all);
}
}  // namespace detail

// Makes `config` the process-wide logger when none is installed yet. Returns
// whether this call installed it; an installed logger is never replaced.
bool install(Config config);
// Installs the logger of Config::from_env() under a process-wide once-guard:
// the first call tries, every later or concurrent call does nothing. Returns
// whether this call installed it.
bool install_once();
// The set-up called by everything that serves or calls over the network:
// install_once(), then, when phase profiling is switched on and INFO is
// enabled, the event "Tovrel profiling enabled" with the process role.
void init_tracing(std::string_view role);

// The installed logger, or nullptr.
inline const Logger* global_logger() noexcept {
  return detail::g_logger.load(std::memory_order_acquire);
}
// Whether an event at `level` for `target` would be written.
inline bool enabled(std::string_view target, Level level) noexcept {
  const Logger* logger = global_logger();
  return logger != nullptr && logger->enabled(target, level);
}
// The most verbose level of the installed logger; Off before installation.
inline LevelFilter max_level() noexcept {
  const Logger* logger = global_logger();
  return logger != nullptr ? logger->max_level() : LevelFilter::Off;
}

// Emits an event. Prefer the macros, which evaluate the message and fields only
// when the level is enabled.
template <class... F>
void emit(std::string_view target, Level level, std::string_view message, F&&... fields) {
  if (enabled(target, level))
    detail::emit_unchecked(target, level, message, std::forward<F>(fields)...);
}

// Opens a span (disabled when filtered out). Prefer TOVREL_SPAN, which
// evaluates the fields only when the span is enabled.
template <class... F>
Span span(Level level, std::string_view target, std::string_view name, F&&... fields) {
  if (!enabled(target, level)) return Span();
  return detail::make_span_unchecked(level, target, name, std::forward<F>(fields)...);
}

// The name lines show for the calling thread when thread names are on: the
// name given to set_thread_name, else the OS name of the thread.
void set_thread_name(std::string name);
std::string thread_name();

}  // namespace tovrel::log

// TOVREL_INFO(target, message, fields...): the message (anything convertible to
// std::string_view, such as a fmt::format result) and the fields (kv(...)) are
// evaluated only when the event is enabled. The target is evaluated twice.
#define TOVREL_EVENT(level, target, ...)                                     \
  do {                                                                       \
    if (::tovrel::log::enabled((target), (level)))                           \
      ::tovrel::log::detail::emit_unchecked((target), (level), __VA_ARGS__); \
  } while (false)

#define TOVREL_ERROR(target, ...) TOVREL_EVENT(::tovrel::log::Level::Error, target, __VA_ARGS__)
#define TOVREL_WARN(target, ...) TOVREL_EVENT(::tovrel::log::Level::Warn, target, __VA_ARGS__)
#define TOVREL_INFO(target, ...) TOVREL_EVENT(::tovrel::log::Level::Info, target, __VA_ARGS__)
#define TOVREL_DEBUG(target, ...) TOVREL_EVENT(::tovrel::log::Level::Debug, target, __VA_ARGS__)
#define TOVREL_TRACE(target, ...) TOVREL_EVENT(::tovrel::log::Level::Trace, target, __VA_ARGS__)

// TOVREL_SPAN(level, target, name, fields...) -> tovrel::log::Span; fields are
// evaluated only when the span is enabled.
#define TOVREL_SPAN(level, target, ...)                                             \
  (::tovrel::log::enabled((target), (level))                                        \
       ? ::tovrel::log::detail::make_span_unchecked((level), (target), __VA_ARGS__) \
       : ::tovrel::log::Span())
