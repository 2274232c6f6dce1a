/*
 * Checks the terminal side of the viewer from end to end: choosing an image protocol from the
 * environment, turning an image into escape sequences, fitting the HUD line to the width, joining
 * picture, source bar and HUD into one screen, and turning input bytes into keys and their
 * effects. Many checks compare exact output, so a changed escape sequence or text must be changed
 * here too. Where the output wraps a PNG, small helpers undo the base64 and split the kitty
 * commands to look inside. The screen and key tests each build their own HttpShared, the state
 * that the drawing reads and the keys change.
 */
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tovrel/viewer/encode.hpp"
#include "tovrel/viewer/graphics.hpp"
#include "tovrel/viewer/terminal.hpp"

#include "test_support.hpp"

namespace tovrel::viewer {
namespace {

using graphics::ImageProtocol;
using terminal::Key;

// ---- protocol detection -------------------------------------------------------

struct DetectCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  const char* name;
  std::map<std::string, std::string> env;
  ImageProtocol expected;
};

class Detect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detect, FirstRuleDecides) {
  const auto& c = GetParam();
  // Keeps an unset variable (nullopt) apart from one set to an empty text. The first case needs
  // this: TMUX is set but empty and still decides.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = c.env.find(name);
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(graphics::detect_from(lookup), c.expected);
}

// Where two rules match, the order is what is tested: signs of tmux or screen win over those of a
// capable terminal outside, so KITTY_WINDOW_ID next to STY still gives half blocks. TERM_PROGRAM
// has to match in full, as "iTerm.app2" shows. A TERM that is not valid UTF-8 counts as empty, so
// the "kitty" inside it is not seen and TERM_PROGRAM decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detect,
    ::testing::Values(
        DetectCase{
            "tmux_beats_kitty", {{"TMUX", ""}, {"TERM", "xterm-kitty"}}, ImageProtocol::HalfBlocks},
        DetectCase{
            "screen", {{"STY", "1.pts"}, {"KITTY_WINDOW_ID", "1"}}, ImageProtocol::HalfBlocks},
        DetectCase{"screen_term",
                   {{"TERM", "screen-256color"}, {"TERM_PROGRAM", "iTerm.app"}},
                   ImageProtocol::HalfBlocks},
        DetectCase{"tmux_term",
                   {{"TERM", "tmux-256color"}, {"KITTY_WINDOW_ID", "3"}},
                   ImageProtocol::HalfBlocks},
        DetectCase{"kitty_term", {{"TERM", "xterm-kitty"}}, ImageProtocol::Kitty},
        DetectCase{"ghostty_term", {{"TERM", "xterm-ghostty"}}, ImageProtocol::Kitty},
        DetectCase{"ghostty_program", {{"TERM_PROGRAM", "ghostty"}}, ImageProtocol::Kitty},
        DetectCase{"kitty_window",
                   {{"TERM", "xterm-256color"}, {"KITTY_WINDOW_ID", "1"}},
                   ImageProtocol::Kitty},
        DetectCase{"iterm", {{"TERM_PROGRAM", "iTerm.app"}}, ImageProtocol::Iterm2},
        DetectCase{"wezterm", {{"TERM_PROGRAM", "WezTerm"}}, ImageProtocol::Iterm2},
        DetectCase{"mintty", {{"TERM_PROGRAM", "mintty"}}, ImageProtocol::Iterm2},
        DetectCase{"iterm_not_prefix", {{"TERM_PROGRAM", "iTerm.app2"}}, ImageProtocol::HalfBlocks},
        DetectCase{"invalid_term_is_empty",
                   {{"TERM", "\xff kitty"}, {"TERM_PROGRAM", "WezTerm"}},
                   ImageProtocol::Iterm2},
        DetectCase{"plain", {{"TERM", "xterm-256color"}}, ImageProtocol::HalfBlocks},
        DetectCase{"nothing", {}, ImageProtocol::HalfBlocks}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- images -------------------------------------------------------------------

RgbImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  // Widening w first makes the product a size_t, so large images do not overflow 32 bits.
  RgbImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  std::uint32_t s = seed;
  for (auto& b : img.data) {
    // A linear congruential step that wraps at 2^32, so a seed gives the same image on every run.
    // The top byte is taken because the low bits of such a generator repeat after few steps. With
    // seed 1 the state becomes 1015568748 and the first byte 60.
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

// One character cell shows two pixels: the upper one as the foreground of the half block, the
// lower one as its background. In the first image the upper colour stays red while the lower one
// changes, and that is enough to send both colours again. In the flat image one colour sequence
// serves all three cells.
TEST(HalfBlocks, ColoursRepeatOnlyOnChange) {
  // Top row red red; bottom row blue green.
  RgbImage img{2, 2, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 0}};
  std::string out;
  graphics::render_image(ImageProtocol::HalfBlocks, img, 80, 10, out);
  EXPECT_EQ(out,
            "\x1b[38;2;255;0;0;48;2;0;0;255m\u2580"
            "\x1b[38;2;255;0;0;48;2;0;255;0m\u2580\x1b[0m\r\n\x1b[J");
  RgbImage flat{3, 2, std::vector<std::uint8_t>(18, 9)};
  out.clear();
  graphics::render_image(ImageProtocol::HalfBlocks, flat, 80, 10, out);
  EXPECT_EQ(out, "\x1b[38;2;9;9;9;48;2;9;9;9m\u2580\u2580\u2580\x1b[0m\r\n\x1b[J");
}

TEST(HalfBlocks, FitsTheCellGrid) {
  // 100 × 100 into 10 columns × 3 rows: 6 pixel rows, so 6 columns, 3 text rows.
  std::string out;
  graphics::render_image(ImageProtocol::HalfBlocks, noise(100, 100), 10, 3, out);
  std::size_t lines = 0, cells = 0;
  for (std::size_t p = out.find("\r\n"); p != std::string::npos; p = out.find("\r\n", p + 1))
    ++lines;
  // Stepping on by one byte lands inside the three-byte UTF-8 form of the block, where no new
  // match can begin, so each block counts once.
  for (std::size_t p = out.find("\u2580"); p != std::string::npos; p = out.find("\u2580", p + 1))
    ++cells;
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(cells, 18u);
}

// Gathers 6 bits per character and emits a byte as soon as 8 are there. For "Zg==", Z is 25 and g
// is 32: 25 × 64 + 32 = 1632, and 1632 >> 4 = 102, which is 'f'. The 4 bits left over are dropped.
std::string b64_decode(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = val(c);
    // Skips the padding and any other character outside the alphabet instead of reporting it.
    if (v < 0) continue;
    // Old bits fall off the top of the 32-bit accumulator, which does no harm: at most 12 bits are
    // still wanted at this point.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(Base64, StandardWithPadding) {
  EXPECT_EQ(graphics::base64(""), "");
  EXPECT_EQ(graphics::base64("f"), "Zg==");
  EXPECT_EQ(graphics::base64("fo"), "Zm8=");
  EXPECT_EQ(graphics::base64("foo"), "Zm9v");
  // Bytes above 127 would spoil the neighbouring groups if they were sign-extended from char.
  EXPECT_EQ(graphics::base64("\xff\xfe\xfd\xfc"), "//79/A==");
}

TEST(Iterm2, InlineImageOfThePng) {
  const RgbImage img = noise(5, 3);
  std::string out;
  graphics::render_image(ImageProtocol::Iterm2, img, 40, 12, out);
  // The PNG is compared byte for byte, so the renderer has to encode with the same second
  // argument, 1, as this line. Width and height are the cell area passed in, not the size of the
  // image.
  EXPECT_EQ(out, "\x1b]1337;File=inline=1;width=40;height=12;preserveAspectRatio=1:" +
                     graphics::base64(*frame::encode_png(img, 1)) + "\x07");
}

TEST(Iterm2, LargeFramesAreScaledToFit1024) {
  std::string out;
  graphics::render_image(ImageProtocol::Iterm2, noise(2000, 500), 80, 24, out);
  const std::size_t colon = out.find(':');
  // The payload lies between the first colon, which ends the arguments, and the closing BEL, hence
  // the 2 taken off the length.
  auto png = testing::decode_png(b64_decode(out.substr(colon + 1, out.size() - colon - 2)));
  ASSERT_TRUE(png);
  // The longer side is brought to 1024 and the other follows: 500 × 1024 / 2000 = 256. For the
  // tall image below, 300 × 1024 / 3000 = 102.4 becomes 102.
  EXPECT_EQ(png->width, 1024u);
  EXPECT_EQ(png->height, 256u);
  out.clear();
  graphics::render_image(ImageProtocol::Iterm2, noise(300, 3000), 80, 24, out);
  png = testing::decode_png(
      b64_decode(out.substr(out.find(':') + 1, out.size() - out.find(':') - 2)));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 102u);
  EXPECT_EQ(png->height, 1024u);
}

// The pieces of one rendered frame. cols and rows are the size in cells, and deleted is the image
// id named by the closing delete command. An id that could not be read stays 0, which is neither
// of the two ids in use.
struct KittyImage {
  std::uint64_t id = 0, cols = 0, rows = 0, z = 0, deleted = 0;
  std::vector<std::pair<int, std::size_t>> chunks;  // (more, length)
  std::string payload;
};

// Parses one kitty image output: the first command, continuation chunks and
// the deletion.
KittyImage parse_kitty(const std::string& out) {
  KittyImage k;
  std::size_t pos = 0;
  bool first = true;
  while (pos < out.size()) {
    EXPECT_EQ(out.compare(pos, 3, "\x1b_G"), 0);
    const std::size_t end = out.find("\x1b\\", pos);
    // A command lies between a 3-byte opening and a 2-byte terminator, which gives the + 3 here
    // and the + 2 below.
    const std::string cmd = out.substr(pos + 3, end - pos - 3);
    pos = end + 2;
    const std::size_t semi = cmd.find(';');
    const std::string keys = cmd.substr(0, semi);
    // Must come before the data is cut out. A delete command has no semicolon, so semi is npos,
    // semi + 1 wraps to 0, and the whole command would be taken as image data.
    if (keys.rfind("a=d", 0) == 0) {
      EXPECT_EQ(std::sscanf(keys.c_str(), "a=d,d=I,i=%lu,q=2", &k.deleted), 1);
      // The deletion has to be the last thing in the output, after the new image is complete.
      EXPECT_EQ(pos, out.size());
      break;
    }
    const std::string data = cmd.substr(semi + 1);
    // Stays -1 if the scan fails, which matches neither value the chunk checks expect.
    int more = -1;
    if (first) {
      // The literal text in the format fixes the order of the keys as well as the fixed values,
      // since scanning stops at the first difference and then returns fewer than 5.
      EXPECT_EQ(std::sscanf(keys.c_str(), "f=100,a=T,i=%lu,q=2,c=%lu,r=%lu,z=%lu,C=1,m=%d", &k.id,
                            &k.cols, &k.rows, &k.z, &more),
                5)
          << keys;
      first = false;
    } else {
      EXPECT_EQ(std::sscanf(keys.c_str(), "m=%d", &more), 1);
    }
    k.chunks.emplace_back(more, data.size());
    k.payload += data;
  }
  return k;
}

// Renders the same image twice without passing any state, so the renderer itself has to count
// frames between calls. Each frame uses one of two ids and deletes the other, and a rising z puts
// the new picture above the one it replaces.
TEST(Kitty, ChunkedPngAlternatingIdsAndDeletion) {
  const RgbImage img = noise(64, 48);  // incompressible: several chunks
  std::string a, b;
  graphics::render_image(ImageProtocol::Kitty, img, 80, 24, a);
  graphics::render_image(ImageProtocol::Kitty, img, 80, 24, b);
  const KittyImage ka = parse_kitty(a), kb = parse_kitty(b);
  const std::string b64 = graphics::base64(*frame::encode_png(img, 1));
  for (const KittyImage* k : {&ka, &kb}) {
    EXPECT_EQ(k->payload, b64);
    // Rounds up: 12288 characters make 3 chunks and 12289 make 4.
    ASSERT_EQ(k->chunks.size(), (b64.size() + 4095) / 4096);
    for (std::size_t i = 0; i < k->chunks.size(); ++i) {
      // The flag is 1 while more chunks follow and 0 on the last, the only one that may be shorter
      // than 4096.
      EXPECT_EQ(k->chunks[i].first, i + 1 < k->chunks.size() ? 1 : 0);
      if (i + 1 < k->chunks.size()) {
        EXPECT_EQ(k->chunks[i].second, 4096u);
      }
    }
    // 64 × 48 in 80 × 24 cells: 64 columns, 48 pixel rows = 24 cell rows.
    EXPECT_EQ(k->cols, 64u);
    EXPECT_EQ(k->rows, 24u);
    EXPECT_NE(k->id, k->deleted);
  }
  EXPECT_NE(ka.id, kb.id);
  // The ids are 1 and 2 in either order, because frames rendered earlier in the same process
  // decide which comes first.
  EXPECT_EQ(ka.id + kb.id, 3u);
  EXPECT_EQ(kb.z, ka.z + 1);
}

// Passes the frame number directly, so ids and z are known. An even number gives id 1 and deletes
// 2, an odd one the reverse.
TEST(Kitty, ExactCommandsAndChunkBoundary) {
  std::string out;
  graphics::detail::append_kitty_image("QUJD", 0, 2, 1, out);
  EXPECT_EQ(out,
            "\x1b_Gf=100,a=T,i=1,q=2,c=2,r=1,z=0,C=1,m=0;QUJD\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\");
  out.clear();
  const std::uint64_t n = (std::uint64_t{1} << 31) + 5;  // odd: id 2; z wraps at 2^31
  // Exactly 4096 characters fit in one chunk, which is then also the last (m=0), with no empty
  // chunk behind it. One character more, in the call below, gives a full chunk with m=1 and a
  // second that carries only the m key.
  graphics::detail::append_kitty_image(std::string(4096, 'A'), n, 7, 3, out);
  EXPECT_EQ(out, "\x1b_Gf=100,a=T,i=2,q=2,c=7,r=3,z=5,C=1,m=0;" + std::string(4096, 'A') +
                     "\x1b\\\x1b_Ga=d,d=I,i=1,q=2\x1b\\");
  out.clear();
  graphics::detail::append_kitty_image(std::string(4096, 'A') + "B", 2, 7, 3, out);
  EXPECT_EQ(out, "\x1b_Gf=100,a=T,i=1,q=2,c=7,r=3,z=2,C=1,m=1;" + std::string(4096, 'A') +
                     "\x1b\\\x1b_Gm=0;B\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\");
}

TEST(Kitty, PlacementKeepsAspectInTallAreas) {
  std::string out;
  // 200 × 100 into 40 × 5 cells: g = 100 × 40 / 200 = 20 > 10, so g = 10, c = 20, 5 rows.
  graphics::render_image(ImageProtocol::Kitty, noise(200, 100), 40, 5, out);
  const KittyImage k = parse_kitty(out);
  EXPECT_EQ(k.cols, 20u);
  EXPECT_EQ(k.rows, 5u);
}

// ---- HUD line -----------------------------------------------------------------

Hud full_hud() {
  // The values show how each number is rounded: 3599.9 s is cut to 59:59 and not raised to an
  // hour, 12.34 ms loses its decimals while 3.21 ms keeps one, and 29.6 fps becomes 30. Seed 0 is
  // a real seed and is shown.
  Hud h;
  h.episodes = 3;
  h.episode = 1;
  h.step = 12;
  h.elapsed_s = 3599.9;
  h.seed = 0;
  h.model_ms = 12.34;
  h.env_ms = 3.21;
  h.sps = 45.67;
  h.chunk_pos = 2;
  h.chunk_len = 8;
  h.reward = 1.5;
  h.outcome = "success";
  h.width = 640;
  h.height = 480;
  h.fps = 29.6;
  return h;
}

// As the width shrinks, the image size and rate go first, then the chunk, then the timings; status
// and reward stay. The four lines are 119, 100, 86 and 51 characters long. A line that fits
// exactly is kept, and one column less drops the next part, so 80 columns already lose the
// timings.
TEST(HudLine, DropsLowPriorityPartsToFit) {
  const std::string status = "ep 1/3  step 12  59:59  seed 0";
  const std::string timing = "model 12ms  env 3.2ms  45.7sps";
  const std::string reward = "R +1.50  success";
  const std::string l4 =
      status + "  |  " + timing + "  |  chunk 2/8  |  " + reward + "  |  640x480  30fps";
  const std::string l3 = status + "  |  " + timing + "  |  chunk 2/8  |  " + reward;
  const std::string l1 = status + "  |  " + timing + "  |  " + reward;
  const std::string l0 = status + "  |  " + reward;
  const Hud h = full_hud();
  EXPECT_EQ(terminal::hud_line(h, 200), l4);
  EXPECT_EQ(terminal::hud_line(h, static_cast<std::uint16_t>(l4.size())), l4);
  EXPECT_EQ(terminal::hud_line(h, static_cast<std::uint16_t>(l4.size() - 1)), l3);
  EXPECT_EQ(terminal::hud_line(h, static_cast<std::uint16_t>(l3.size() - 1)), l1);
  EXPECT_EQ(terminal::hud_line(h, 80), l0);  // 80 columns keep the status and the reward
  EXPECT_EQ(terminal::hud_line(h, static_cast<std::uint16_t>(l1.size() - 1)), l0);
  EXPECT_EQ(terminal::hud_line(h, 5), l0);  // too long even so: the terminal cuts it
}

TEST(HudLine, Pieces) {
  Hud h;
  // A default Hud shows neither time, seed, chunk nor image size, while the reward has a sign even
  // at zero.
  EXPECT_EQ(terminal::hud_line(h, 200), "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00");
  h.elapsed_s = 3600;
  h.reward = -2;
  // A negative seed is left out of the line, and so is a chunk length of 1.
  h.seed = -1;
  h.outcome = "é";  // counted as one character
  h.chunk_len = 1;
  EXPECT_EQ(terminal::hud_line(h, 200),
            "step 0  1:00:00  |  model 0.0ms  env 0.0ms  0.0sps  |  R -2.00  é");
  h.elapsed_s = 0.5;  // below one second: 0:00 is shown
  EXPECT_EQ(terminal::hud_line(h, 200).substr(0, 12), "step 0  0:00");
  const std::string line = "step 0  0:00  |  R -2.00  é";
  // size() counts bytes and é takes two, so the width passed is 27, the exact number of characters
  // in the line.
  EXPECT_EQ(terminal::hud_line(h, static_cast<std::uint16_t>(line.size() - 1)), line);
  // Times beyond 2^64 seconds show the largest whole number of seconds.
  for (double huge : {1e30, std::numeric_limits<double>::infinity(), 18446744073709551616.0}) {
    h.elapsed_s = huge;
    // The largest count is 2^64 - 1 = 18446744073709551615 seconds, which is 5124095576030431
    // hours and 15 seconds. The limit has to be applied before the conversion, because C++ does
    // not define turning a double that is too large into an integer. 2^64 itself is the first
    // value out of range.
    EXPECT_EQ(terminal::hud_line(h, 200).substr(0, 30), "step 0  5124095576030431:00:15") << huge;
  }
}

TEST(HudLine, NonFiniteNumbers) {
  // NaN reads "NaN", never signed and never lower-case; the infinities "inf", with "+" where
  // the sign is always shown.
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Hud h;
  h.model_ms = kNan;
  h.env_ms = kInf;
  h.sps = kNan;
  h.reward = kNan;
  // The frame rate is printed only with an image size, so the size is set to bring it into the
  // line.
  h.width = 2;
  h.height = 1;
  h.fps = kNan;
  EXPECT_EQ(terminal::hud_line(h, 200),
            "step 0  |  model NaNms  env infms  NaNsps  |  R NaN  |  2x1  NaNfps");
  // Negating sets the sign bit of the NaN, which ordinary number formatting may print as a minus.
  h.model_ms = -kNan;
  h.env_ms = -kInf;
  h.sps = -kInf;
  h.reward = kInf;
  h.fps = kInf;
  EXPECT_EQ(terminal::hud_line(h, 200),
            "step 0  |  model NaNms  env -infms  -infsps  |  R +inf  |  2x1  inffps");
  h.reward = -kInf;
  EXPECT_NE(terminal::hud_line(h, 200).find("  |  R -inf  |  "), std::string::npos);
}

// The picture starts at the top left corner, the source bar takes the row before the last and the
// HUD the last one. Both rows are erased before they are written, so that a shorter text leaves
// nothing of the old one. The selected source is bold and in brackets.
TEST(Screen, LayoutRowsAndSourcesBar) {
  HttpShared shared(false);
  shared.sources = {"front", "wrist"};
  shared.selected = 1;
  RgbImage img{1, 2, {1, 2, 3, 4, 5, 6}};
  const std::string s = terminal::screen(ImageProtocol::HalfBlocks, img, shared, 80, 24);
  EXPECT_EQ(s.rfind("\x1b[H\x1b[38;2;1;2;3;48;2;4;5;6m\u2580\x1b[0m\r\n\x1b[J", 0), 0u);
  EXPECT_NE(s.find("\x1b[23;1H\x1b[2K front  \x1b[1m[wrist]\x1b[0m \x1b[2m   \u00b7  n skip ep  "
                   "\u00b7  q quit\x1b[0m"
                   "\x1b[24;1H\x1b[2K\x1b[2mstep 0"),
            std::string::npos);
  // With a single row the bar would land on row 0. Terminal rows count from 1, so bar and HUD both
  // go to row 1.
  const std::string one = terminal::screen(ImageProtocol::HalfBlocks, img, shared, 80, 1);
  EXPECT_NE(one.find("\x1b[1;1H\x1b[2K front"), std::string::npos);
  EXPECT_NE(one.find("\x1b[1;1H\x1b[2K\x1b[2mstep 0"), std::string::npos);
}

// Source labels and the outcome are the caller's texts, often an environment's: none of their
// characters may act on the terminal (retitle it, clear it, move the cursor) or reorder the bar.
TEST(Screen, CallerTextsCannotDriveTheTerminal) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  HttpShared shared(false);
  // Holds an escape sequence that sets the window title, the one-character form of the CSI opening
  // (U+009B) and a right-to-left override (U+202E). The é in the last label is ordinary text and
  // has to come through unchanged.
  shared.sources = {"a\x1b]0;pwned\x07", "b\u009b2J\u202e", "caf\u00e9"};
  shared.selected = 0;
  shared.hud.outcome = "done\r\n\x1b[31mred\u2066";
  RgbImage img{1, 2, {1, 2, 3, 4, 5, 6}};
  const std::string s = terminal::screen(ImageProtocol::HalfBlocks, img, shared, 200, 24);
  EXPECT_NE(
      s.find("\x1b[1m[a" + r + "]0;pwned" + r + "]\x1b[0m  b" + r + "2J" + r + "   caf\u00e9  "),
      std::string::npos)
      << s;
  // Each control character becomes one replacement mark: CR, LF and ESC give three. The "[31m"
  // left behind is plain text without its ESC.
  EXPECT_NE(s.find("R +0.00  done" + r + r + r + "[31mred" + r), std::string::npos) << s;
  // Looks for these exact sequences and not for a bare ESC, because the screen's own colours and
  // cursor moves contain it.
  for (const char* raw : {"\x07", "\x1b]", "\u009b", "\u202e", "\u2066", "\x1b[31m"})
    EXPECT_EQ(s.find(raw), std::string::npos) << raw;
  // The HUD line measures what is shown: one character per replaced control.
  Hud h;
  h.outcome = "\x1b[2J";
  EXPECT_EQ(terminal::hud_line(h, 200),
            "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00  " + r + "[2J");
}

// ---- keys ---------------------------------------------------------------------

TEST(Keys, Decoding) {
  using C = Key::Code;
  EXPECT_EQ(terminal::decode_keys("nq"),
            (std::vector<Key>{Key::character('n'), Key::character('q')}));
  // Arrow keys arrive in two forms, with ESC [ or with ESC O, and both have to give the same key.
  EXPECT_EQ(terminal::decode_keys("\x1b[D\x1b[C\x1bOD\x1bOC\x1b[A"),
            (std::vector<Key>{Key::of(C::Left), Key::of(C::Right), Key::of(C::Left),
                              Key::of(C::Right), Key::of(C::Up)}));
  // BackTab has only the CSI form; other final bytes are Other in both forms.
  EXPECT_EQ(
      terminal::decode_keys("\x1b[B\x1bOB\x1bOA\x1b[Z\x1bOZ\x1b[5~\x1bOP"),
      (std::vector<Key>{Key::of(C::Down), Key::of(C::Down), Key::of(C::Up), Key::of(C::BackTab),
                        Key::of(C::Other), Key::of(C::Other), Key::of(C::Other)}));
  // An ESC with nothing after it is the Esc key itself, and that key quits. An arrow sequence must
  // therefore not be taken apart into Esc and letters.
  EXPECT_EQ(terminal::decode_keys("\x1b"), (std::vector<Key>{Key::of(C::Esc)}));
  // Control bytes map to their letter with the second argument set: byte 3 is the third letter, c.
  EXPECT_EQ(terminal::decode_keys("\x03\x04"),
            (std::vector<Key>{Key::character('c', true), Key::character('d', true)}));
  // Tab and Enter are bytes 9 and 13, so they have to be recognised before the control-letter rule
  // would turn them into i and m.
  EXPECT_EQ(terminal::decode_keys("\t \r"),
            (std::vector<Key>{Key::of(C::Tab), Key::character(' '), Key::of(C::Enter)}));
  EXPECT_EQ(terminal::decode_keys("\xc3\xa9"), (std::vector<Key>{Key::character(U'\u00e9')}));
  Key alt_x = Key::character('x');
  alt_x.alt = true;
  // ESC directly followed by a character is that character with alt held.
  EXPECT_EQ(terminal::decode_keys("\x1bx"), (std::vector<Key>{alt_x}));
  // Only the count is fixed: the whole sequence must be consumed as one key. Left-over bytes such
  // as "1" would act as typed digits and switch the source.
  EXPECT_EQ(terminal::decode_keys("\x1b[1;5C").size(), 1u);
}

struct KeyCase {
  const char* name;
  Key key;
  std::size_t sources;
  // The selection before the key. It may lie beyond the last source, as in "other_clamps".
  std::size_t selected;
  std::size_t expected_selected;
  bool quit;
  bool skip;
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, Effect) {
  const auto& c = GetParam();
  HttpShared shared(false);
  // Only the number of sources matters to the keys, so all share one label.
  shared.sources.assign(c.sources, "cam");
  shared.selected = c.selected;
  terminal::handle_key(c.key, shared);
  EXPECT_EQ(shared.selected.load(), c.expected_selected);
  EXPECT_EQ(shared.quit.load(), c.quit);
  EXPECT_EQ(shared.skip.load(), c.skip);
}

using C = Key::Code;
// Moving wraps at both ends: with 3 sources, right from 2 gives 0 and left from 0 gives 2. Digits
// count from 1, so '1' selects index 0, and '5' is ignored because index 4 does not exist. A key
// without a meaning still pulls a selection of 7 back to 2, the last valid index. With no sources
// the selection stays 0, so the wrap must not divide by the count. Quitting with c or d needs ctrl
// and the lower-case letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    ::testing::Values(KeyCase{"right_wraps", Key::of(C::Right), 3, 2, 0, false, false},
                      KeyCase{"left", Key::of(C::Left), 3, 2, 1, false, false},
                      KeyCase{"left_wraps", Key::of(C::Left), 3, 0, 2, false, false},
                      KeyCase{"tab", Key::of(C::Tab), 3, 1, 2, false, false},
                      KeyCase{"space", Key::character(' '), 3, 2, 0, false, false},
                      KeyCase{"digit", Key::character('1'), 3, 2, 0, false, false},
                      KeyCase{"digit_too_big", Key::character('5'), 3, 2, 2, false, false},
                      KeyCase{"other_clamps", Key::character('x'), 3, 7, 2, false, false},
                      KeyCase{"no_sources", Key::of(C::Right), 0, 0, 0, false, false},
                      KeyCase{"q", Key::character('q'), 3, 1, 1, true, false},
                      KeyCase{"Q", Key::character('Q'), 3, 1, 1, true, false},
                      KeyCase{"esc", Key::of(C::Esc), 3, 1, 1, true, false},
                      KeyCase{"ctrl_c", Key::character('c', true), 3, 1, 1, true, false},
                      KeyCase{"ctrl_d", Key::character('d', true), 3, 1, 1, true, false},
                      KeyCase{"plain_c", Key::character('c'), 3, 1, 1, false, false},
                      KeyCase{"ctrl_capital_c", Key::character('C', true), 3, 1, 1, false, false},
                      KeyCase{"n", Key::character('n'), 3, 1, 1, false, true},
                      KeyCase{"N", Key::character('N'), 3, 1, 1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrel::viewer
