#pragma once
// The viewer inside the terminal it runs in: raw mode on the alternate
// screen, the latest frame as an image, a bar of sources with the key help,
// a one-line HUD, and a key thread (quit, end the episode, choose a source).
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tovrel/viewer/graphics.hpp"
#include "tovrel/viewer/rgb.hpp"
#include "tovrel/viewer/shared.hpp"

namespace tovrel::viewer::terminal {

/// A terminal size: columns, rows.
using TermSize = std::pair<std::uint16_t, std::uint16_t>;

/// One key press as the key thread sees it.
struct Key {
  enum class Code : std::uint8_t {
    Char,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Tab,
    BackTab,
    Enter,
    Backspace,
    Other
  };
  Code code = Code::Other;
  char32_t ch = 0;  ///< the character, for Code::Char
  bool ctrl = false;
  bool alt = false;

  static Key character(char32_t c, bool ctrl = false) { return Key{Code::Char, c, ctrl, false}; }
  static Key of(Code code) { return Key{code, 0, false, false}; }
  bool operator==(const Key&) const = default;
};

/// Decodes the bytes read from a terminal in raw mode into keys. A lone ESC
/// is the Esc key; CSI and SS3 sequences give the arrows; control bytes
/// give Control with their letter.
std::vector<Key> decode_keys(std::string_view bytes);

/// Applies one key to the shared state: quit (Esc, q, Q, Ctrl-C, Ctrl-D),
/// skip (n, N) or the source selection (Left, Right, Tab, space, 1 to 9).
void handle_key(const Key& key, HttpShared& shared);

/// The HUD line fitted to `cols` characters by dropping its lower-priority
/// parts first.
std::string hud_line(const Hud& hud, std::uint16_t cols);

/// The whole screen for a terminal of `cols` × `rows`: image, sources bar
/// with the key help, and HUD line.
std::string screen(graphics::ImageProtocol protocol, const RgbImage& img, HttpShared& shared,
                   std::uint16_t cols, std::uint16_t rows);

/// Redraws the whole screen on standard output in one write.
void render(graphics::ImageProtocol protocol, const RgbImage& img, HttpShared& shared);

/// The terminal backend. While it exists the terminal is in raw mode on the
/// alternate screen with the cursor hidden and line wrapping off, and the key
/// thread runs; its release (or the process's exit) restores all of that. So
/// does a SIGTERM, SIGHUP or SIGQUIT left at its default disposition: while
/// the terminal is held such a signal restores it and then ends the process
/// as the default would (see `stands_in_for_default`).
class Terminal {
 public:
  /// None when the terminal cannot be used (no TTY, raw mode refused).
  static std::unique_ptr<Terminal> create(std::shared_ptr<HttpShared> shared);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Remembers a copy of `img` and redraws the screen.
  void draw(const RgbImage& img, HttpShared& shared);

  graphics::ImageProtocol protocol() const { return protocol_; }

 private:
  struct Last {
    std::mutex mu;
    std::optional<RgbImage> image;
    TermSize drawn{0, 0};  ///< the terminal size `image` was last drawn at
  };
  Terminal() = default;

  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<Last> last_;
  std::thread keys_;
  graphics::ImageProtocol protocol_ = graphics::ImageProtocol::HalfBlocks;
  int input_fd_ = -1;

  friend void spawn_keys(Terminal& term, std::shared_ptr<HttpShared> shared);
};

/// Whether `action` is the handler that restores the terminal in place of a
/// signal's default disposition while the terminal is held. Code that saves
/// the handler it replaces and calls it later should treat this one as the
/// default disposition it stands in for.
bool stands_in_for_default(const struct sigaction& action);

/// Restores the terminal now if a backend still holds it, as the process exit
/// handler would: for a process about to end without running its exit
/// handlers (`_exit`).
void restore_before_exit();

/// Starts the terminal's key thread, named "tovrel-viewer-keys".
void spawn_keys(Terminal& term, std::shared_ptr<HttpShared> shared);

}  // namespace tovrel::viewer::terminal
