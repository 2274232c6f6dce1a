#include "tovrel/viewer/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/thread.hpp"

namespace tovrel::viewer::terminal {
namespace {

using graphics::ImageProtocol;

// ---- the terminal session: raw mode and the alternate screen ----------------
//
// Process-wide, counted: the first backend enters it, the last one leaves it.
// An exit hook leaves it too, so the terminal is restored even when a
// backend is never dropped.

struct Session {
  std::mutex mu;
  int users = 0;
  std::atomic<int> fd{-1};  // the terminal's input (stdin or /dev/tty); read by drawing threads
  bool own_fd = false;      // fd was opened here
  termios saved{};
  bool hook_installed = false;
};

Session& session() {
  static Session* s =
      new Session();  // leaked: the exit hook and detached users may outlive statics
  return *s;
}

std::mutex& stdout_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Writes all of `data` to standard output; false on the first error.
bool write_stdout(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_locked(std::string_view data) {
  std::lock_guard lock(stdout_mutex());
  return write_stdout(data);
}

// Set-up: the alternate screen, the cursor hidden and line wrapping off (a
// line wider than the terminal is cut at its edge; wrapped, a HUD line on the
// last row would scroll the whole picture up).
constexpr std::string_view kEnterAlternate = "\x1b[?1049h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kWrapOff = "\x1b[?7l";

constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kLeaveAlternate = "\x1b[?1049l";
constexpr std::string_view kWrapOn = "\x1b[?7h";

// Show the cursor, leave the alternate screen, then turn line wrapping back
// on; the first failing write ends the sequence.
void restore_screen() {
  std::lock_guard lock(stdout_mutex());
  if (write_stdout(kShowCursor) && write_stdout(kLeaveAlternate)) write_stdout(kWrapOn);
}

// ---- signals that end the process while the terminal is held -----------------
//
// A signal whose default action ends the process runs no exit hook, so it would
// leave the terminal raw on the alternate screen. While the session holds the
// terminal, each such signal still at its default disposition gets a handler
// that restores the terminal, puts the default back and raises the signal
// again: the process ends as it would have, by that signal. A disposition set
// by anyone else (Python's handlers, an ignored SIGHUP) is left alone.

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEndingCount = std::size(kEndingSignals);

// What the handler reads: written before it is installed, or atomics.
struct HeldTerminal {
  std::atomic<bool> held{false};  // the terminal still needs restoring
  std::atomic<pid_t> owner{0};    // a forked child's signal leaves the parent's terminal alone
  std::atomic<int> fd{-1};
  termios saved{};
  bool installed[kEndingCount] = {};  // guarded by the session's mutex
};
HeldTerminal g_held;

void write_raw(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Puts a signal's default disposition back (async-signal-safe).
void default_disposition(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

// Async-signal-safe: write(), tcsetattr(), getpid(), sigaction() and raise() only.
extern "C" void restore_and_end(int sig) {
  if (::getpid() == g_held.owner.load() && g_held.held.exchange(false)) {
    // One sequence: the first ESC also ends any sequence a redraw left unfinished.
    static constexpr char kRestore[] = "\x1b[?25h\x1b[?1049l\x1b[?7h";
    write_raw(std::string_view(kRestore, sizeof kRestore - 1));
    const int fd = g_held.fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_held.saved);
  }
  default_disposition(sig);
  ::raise(sig);  // delivered once this handler returns, with the default action
}

bool is_restore_handler(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == restore_and_end;
}

// Session mutex held; the terminal has just been entered.
void hold_signals(int fd, const termios& saved) {
  g_held.saved = saved;
  g_held.fd.store(fd);
  g_held.owner.store(::getpid());
  g_held.held.store(true);
  for (std::size_t i = 0; i < kEndingCount; ++i) {
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = restore_and_end;
    sigemptyset(&sa.sa_mask);
    for (int other : kEndingSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    g_held.installed[i] = ::sigaction(kEndingSignals[i], &sa, nullptr) == 0;
  }
}

// Session mutex held; before the terminal is restored. Puts the default back
// where the handler is still the one installed.
void release_signals() {
  g_held.held.store(false);
  for (std::size_t i = 0; i < kEndingCount; ++i) {
    if (!g_held.installed[i]) continue;
    g_held.installed[i] = false;
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0 || !is_restore_handler(current))
      continue;
    default_disposition(kEndingSignals[i]);
  }
}

void leave_raw_locked(Session& s) {
  const int fd = s.fd.exchange(-1);
  if (fd < 0) return;
  ::tcsetattr(fd, TCSANOW, &s.saved);
  if (s.own_fd) ::close(fd);
  s.own_fd = false;
}

// Whether this process entered the terminal session: a child forked from it has
// neither its key thread nor the terminal to restore, which stays its parent's.
bool holder_process() { return g_held.owner.load() == ::getpid(); }

void restore_at_exit() {
  Session& s = session();
  std::lock_guard lock(s.mu);
  if (s.users == 0 || !holder_process()) return;
  release_signals();
  restore_screen();
  leave_raw_locked(s);
  s.users = 0;
}

// Enters raw mode and the alternate screen (first user only). The input fd
// on success, -1 when the terminal cannot be used.
int enter_session() {
  Session& s = session();
  std::lock_guard lock(s.mu);
  if (s.users > 0) {
    ++s.users;
    return s.fd;
  }
  if (!::isatty(STDOUT_FILENO)) return -1;
  int fd = -1;
  bool own = false;
  if (::isatty(STDIN_FILENO)) {
    fd = STDIN_FILENO;
  } else {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    own = true;
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    if (own) ::close(fd);
    return -1;
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (own) ::close(fd);
    return -1;
  }
  s.fd = fd;
  s.own_fd = own;
  s.saved = saved;
  hold_signals(fd, saved);
  if (!write_locked(kEnterAlternate) || !write_locked(kHideCursor) || !write_locked(kWrapOff)) {
    release_signals();
    leave_raw_locked(s);
    return -1;
  }
  if (!s.hook_installed) {
    std::atexit(restore_at_exit);
    s.hook_installed = true;
  }
  s.users = 1;
  return fd;
}

void leave_session() {
  Session& s = session();
  std::lock_guard lock(s.mu);
  if (s.users == 0) return;  // already restored by the exit hook
  if (!holder_process()) return;
  if (--s.users > 0) return;
  release_signals();
  restore_screen();
  leave_raw_locked(s);
}

// Terminal size in columns and rows; 80 × 24 when it cannot be read.
TermSize terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  const int fd = session().fd.load();
  if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

// ---- HUD line ------------------------------------------------------------------

std::string clock_text(double elapsed_s) {
  // Truncated to whole seconds; a time beyond 2^64 s (infinity included) shows
  // the largest count rather than whatever an out-of-range conversion gives.
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  const std::uint64_t s = elapsed_s >= kBeyond ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(elapsed_s);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// A number with `decimals` decimals, its sign always shown when `sign` is set;
// a NaN reads "NaN" (never signed), the infinities "inf", "+inf" and "-inf".
std::string fixed(double v, int decimals, bool sign = false) {
  if (std::isnan(v)) return "NaN";
  return sign ? fmt::format("{:+.{}f}", v, decimals) : fmt::format("{:.{}f}", v, decimals);
}

std::string ms_text(double v) { return fixed(v, v < 10 ? 1 : 0) + "ms"; }

// The arrow key that the final byte of an escape sequence names ("A" up, "B"
// down, "C" right, "D" left); Other for any other byte.
Key::Code arrow_code(char final) {
  switch (final) {
    case 'A':
      return Key::Code::Up;
    case 'B':
      return Key::Code::Down;
    case 'C':
      return Key::Code::Right;
    case 'D':
      return Key::Code::Left;
    default:
      return Key::Code::Other;
  }
}

// Decodes one key from the front of `b` (not a lone trailing ESC) and
// returns the bytes used.
std::size_t decode_one(std::string_view b, Key& key) {
  const auto c = static_cast<unsigned char>(b[0]);
  if (c == 0x1b) {
    if (b.size() == 1) {
      key = Key::of(Key::Code::Esc);
      return 1;
    }
    const char next = b[1];
    if (next == '[') {
      std::size_t i = 2;
      while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 &&
             static_cast<unsigned char>(b[i]) <= 0x3F)
        ++i;
      if (i >= b.size()) {
        key = Key::of(Key::Code::Other);
        return b.size();
      }
      key = Key::of(b[i] == 'Z' ? Key::Code::BackTab : arrow_code(b[i]));
      return i + 1;
    }
    if (next == 'O' && b.size() >= 3) {
      key = Key::of(arrow_code(b[2]));
      return 3;
    }
    if (next == 0x1b) {
      key = Key::of(Key::Code::Esc);
      return 1;
    }
    // ESC before a key: that key with Alt.
    const std::size_t used = decode_one(b.substr(1), key);
    key.alt = true;
    return used + 1;
  }
  if (c == '\r' || c == '\n') {
    key = Key::of(Key::Code::Enter);
    return 1;
  }
  if (c == '\t') {
    key = Key::of(Key::Code::Tab);
    return 1;
  }
  if (c == 0x7f || c == 0x08) {
    key = Key::of(Key::Code::Backspace);
    return 1;
  }
  if (c == 0) {
    key = Key::character(U' ', true);
    return 1;
  }
  if (c >= 0x01 && c <= 0x1a) {
    key = Key::character(static_cast<char32_t>('a' + c - 1), true);
    return 1;
  }
  if (c >= 0x1c && c <= 0x1f) {
    key = Key::character(static_cast<char32_t>('4' + c - 0x1c), true);
    return 1;
  }
  if (c < 0x80) {
    key = Key::character(c);
    return 1;
  }
  // A UTF-8 character; bytes that are not one are one Other key.
  const base::Utf8Char u = base::decode_utf8(b, 0);
  key = u.valid() ? Key::character(u.cp) : Key::of(Key::Code::Other);
  return u.len;
}

}  // namespace

bool stands_in_for_default(const struct sigaction& action) { return is_restore_handler(action); }

void restore_before_exit() { restore_at_exit(); }

std::vector<Key> decode_keys(std::string_view bytes) {
  std::vector<Key> keys;
  while (!bytes.empty()) {
    Key k;
    const std::size_t used = decode_one(bytes, k);
    keys.push_back(k);
    bytes.remove_prefix(std::min(used, bytes.size()));
  }
  return keys;
}

void handle_key(const Key& key, HttpShared& shared) {
  using C = Key::Code;
  if (key.code == C::Esc || (key.code == C::Char && (key.ch == U'q' || key.ch == U'Q')) ||
      (key.code == C::Char && key.ctrl && (key.ch == U'c' || key.ch == U'd'))) {
    shared.quit.store(true);
    return;
  }
  if (key.code == C::Char && (key.ch == U'n' || key.ch == U'N')) {
    shared.skip.store(true);
    return;
  }
  std::size_t n = 0;
  {
    std::lock_guard lock(shared.sources_mu);
    n = shared.sources.size();
  }
  if (n == 0) return;
  const std::size_t t = std::min(shared.selected.load(), n - 1);
  std::size_t next = t;
  if (key.code == C::Left) {
    next = (t + n - 1) % n;
  } else if (key.code == C::Right || key.code == C::Tab ||
             (key.code == C::Char && key.ch == U' ')) {
    next = (t + 1) % n;
  } else if (key.code == C::Char && key.ch >= U'1' && key.ch <= U'9') {
    const std::size_t v = static_cast<std::size_t>(key.ch - U'1');
    next = v < n ? v : t;
  }
  shared.selected.store(next);
}

std::string hud_line(const Hud& h, std::uint16_t cols) {
  struct Part {
    int priority;
    std::string text;
  };
  std::vector<Part> parts;
  {
    std::string s;
    if (h.episodes > 0) s += fmt::format("ep {}/{}  ", h.episode, h.episodes);
    s += fmt::format("step {}", h.step);
    if (h.elapsed_s > 0) s += "  " + clock_text(h.elapsed_s);
    if (h.seed >= 0) s += fmt::format("  seed {}", h.seed);
    parts.push_back({0, std::move(s)});
  }
  parts.push_back({1, fmt::format("model {}  env {}  {}sps", ms_text(h.model_ms), ms_text(h.env_ms),
                                  fixed(h.sps, 1))});
  if (h.chunk_len >= 2) parts.push_back({3, fmt::format("chunk {}/{}", h.chunk_pos, h.chunk_len)});
  {
    std::string s = "R " + fixed(h.reward, 2, true);
    // The caller's text (often an environment's): never an escape sequence of its own.
    if (!h.outcome.empty()) s += "  " + base::terminal_safe(h.outcome);
    parts.push_back({0, std::move(s)});
  }
  if (h.width != 0)
    parts.push_back({4, fmt::format("{}x{}  {}fps", h.width, h.height, fixed(h.fps, 0))});

  std::string line;
  for (int level : {4, 3, 1, 0}) {
    line.clear();
    for (const Part& p : parts) {
      if (p.priority > level) continue;
      if (!line.empty()) line += "  |  ";
      line += p.text;
    }
    if (base::utf8_length(line) <= cols) return line;
  }
  return line;  // the level-0 line; the terminal cuts it
}

std::string screen(ImageProtocol protocol, const RgbImage& img, HttpShared& shared,
                   std::uint16_t cols, std::uint16_t rows) {
  const int r = rows;
  const auto image_rows = static_cast<std::uint16_t>(std::max(r - 2, 1));
  const int bar_row = std::max(r - 1, 1);
  const int hud_row = std::max(r, 1);
  std::string out = "\x1b[H";
  graphics::render_image(protocol, img, cols, image_rows, out);
  {
    std::lock_guard sources_lock(shared.sources_mu);
    Hud hud;
    {
      std::lock_guard hud_lock(shared.hud_mu);
      hud = shared.hud;
    }
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K", bar_row);
    const std::size_t selected = shared.selected.load();
    for (std::size_t i = 0; i < shared.sources.size(); ++i) {
      if (i == selected) {
        fmt::format_to(std::back_inserter(out), "\x1b[1m[{}]\x1b[0m ",
                       base::terminal_safe(shared.sources[i]));
      } else {
        fmt::format_to(std::back_inserter(out), " {}  ", base::terminal_safe(shared.sources[i]));
      }
    }
    out += "\x1b[2m   \u00b7  n skip ep  \u00b7  q quit\x1b[0m";
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K\x1b[2m{}\x1b[0m", hud_row,
                   hud_line(hud, cols));
  }
  return out;
}

namespace {

// Redraws the screen for a terminal of `size`.
void redraw(ImageProtocol protocol, const RgbImage& img, HttpShared& shared, TermSize size) {
  write_locked(screen(protocol, img, shared, size.first, size.second));  // errors are ignored
}

}  // namespace

void render(ImageProtocol protocol, const RgbImage& img, HttpShared& shared) {
  redraw(protocol, img, shared, terminal_size());
}

std::unique_ptr<Terminal> Terminal::create(std::shared_ptr<HttpShared> shared) {
  const int fd = enter_session();
  if (fd < 0) return nullptr;
  std::unique_ptr<Terminal> term(new Terminal());
  term->running_ = std::make_shared<std::atomic<bool>>(true);
  term->last_ = std::make_shared<Last>();
  term->protocol_ = graphics::detect();
  term->input_fd_ = fd;
  spawn_keys(*term, std::move(shared));
  return term;
}

Terminal::~Terminal() {
  running_->store(false);
  if (keys_.joinable()) {
    if (holder_process()) {
      keys_.join();
    } else {
      keys_.detach();  // a forked child has no such thread to wait for
    }
  }
  leave_session();
}

void Terminal::draw(const RgbImage& img, HttpShared& shared) {
  TermSize size;
  {
    std::lock_guard lock(last_->mu);
    last_->image = img;
    size = terminal_size();
    last_->drawn = size;
  }
  redraw(protocol_, img, shared, size);
}

void spawn_keys(Terminal& term, std::shared_ptr<HttpShared> shared) {
  auto thread = exec::spawn_thread(
      "tovrel-viewer-keys", [running = term.running_, last = term.last_, shared = std::move(shared),
                             protocol = term.protocol_, fd = term.input_fd_] {
        char buf[256];
        while (running->load()) {
          pollfd p{fd, POLLIN, 0};
          const int ready = ::poll(&p, 1, 100);
          // The resize event: a size other than the one the frame held was last drawn at
          // (compared with that size rather than with one seen here before, so that a
          // resize while this thread starts or while the caller draws is not missed).
          {
            std::lock_guard lock(last->mu);
            const TermSize size = terminal_size();
            if (last->image && size != last->drawn) {
              last->drawn = size;
              redraw(protocol, *last->image, *shared, size);
            }
          }
          if (ready <= 0) continue;  // no event (or the wait failed): wait again
          if ((p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
              for (const Key& key :
                   decode_keys(std::string_view(buf, static_cast<std::size_t>(n)))) {
                handle_key(key, *shared);
              }
              continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          }
          // The terminal went away (hung up: it reads as ready, and every read ends or
          // fails at once): keep checking `running` without spinning.
          ::poll(nullptr, 0, 100);
        }
      });
  if (!thread) {
    std::fputs("spawn tovrel-viewer key thread\n", stderr);
    std::abort();
  }
  term.keys_ = std::move(*thread);
}

}  // namespace tovrel::viewer::terminal
