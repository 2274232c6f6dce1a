#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tovrel::log {
namespace {

using ::testing::HasSubstr;
using testing::Lines;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ScopedEnv;

struct Instance {
  explicit Instance(bool ansi) {
    Config config;
    config.filter = Filter(LevelFilter::Trace);
    config.ansi = ansi;
    config.sink = lines.sink();
    logger = std::make_unique<Logger>(std::move(config));
  }
  template <class... F>
  std::string line(Level level, std::string_view message, F&&... fields) {
    const std::array<Field, sizeof...(F)> all{std::forward<F>(fields)...};
    logger->write(level, message, all);
    auto written = lines.take();
    return written.size() == 1 ? written[0] : std::string("<no single line>");
  }
  Lines lines;
  std::unique_ptr<Logger> logger;
};

TEST(Format, PlainLineHasStampLevelMessageAndFields) {
  Instance out(false);
  const std::string line = out.line(Level::Info, "env reset completed", kv("obs_bytes", 12u),
                                    kv("delta", -3), kv("ok", true), kv("ratio", 0.5),
                                    kv("name", "cartpole"), kv("note", std::string("two words")),
                                    kv("quote", "a\"b\\c"), kv("empty", ""), kv("eq", "a=b"));
  EXPECT_THAT(
      line, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                         "env reset completed .*\n"));
  EXPECT_EQ(testing::body(line),
            "env reset completed obs_bytes=12 delta=-3 ok=true ratio=0.5 name=cartpole note=\"two "
            "words\" "
            "quote=\"a\\\"b\\\\c\" empty=\"\" eq=\"a=b\"");
  EXPECT_THAT(line, Not(HasSubstr("\x1b")));
}

TEST(Format, LevelsArePaddedToOneColumn) {
  Instance out(false);
  EXPECT_EQ(out.line(Level::Error, "m").substr(27, 7), " ERROR ");
  EXPECT_EQ(out.line(Level::Warn, "m").substr(27, 7), "  WARN ");
  EXPECT_EQ(out.line(Level::Info, "m").substr(27, 7), "  INFO ");
  EXPECT_EQ(out.line(Level::Debug, "m").substr(27, 7), " DEBUG ");
  EXPECT_EQ(out.line(Level::Trace, "m").substr(27, 7), " TRACE ");
}

TEST(Format, EveryEventStaysOneLine) {
  Instance out(false);
  const std::string line =
      out.line(Level::Warn, "join stream closed:\nnext\tline\r", kv("error", "bad\nvalue\x01"));
  EXPECT_EQ(testing::body(line), "join stream closed:\\nnext\\tline\\r error=\"bad\\nvalue\\x01\"");
}

// A peer's text in a log line on a terminal: the C1 controls (U+009B is a whole control
// sequence introducer to some terminals), the bidirectional overrides (they reorder what the
// line shows) and bytes that are not UTF-8 are escaped like the C0 controls, in the message
// and in text values; every other character, non-ASCII ones included, is kept.
TEST(Format, TerminalControlsBeyondC0AreEscaped) {
  struct Case {
    std::string text, message, value;
  };
  const Case cases[] = {
      {"a\u009b2Jb", "a\\u{9b}2Jb", "\"a\\u{9b}2Jb\""},
      {"\u0080\u009f", "\\u{80}\\u{9f}", "\"\\u{80}\\u{9f}\""},
      {"ok\u202eexe.txt", "ok\\u{202e}exe.txt", "\"ok\\u{202e}exe.txt\""},
      {"\u2066x\u2069", "\\u{2066}x\\u{2069}", "\"\\u{2066}x\\u{2069}\""},
      {"raw\x9b[2J", "raw\\x9b[2J", "\"raw\\x9b[2J\""},
      {"\xc2\x9b", "\\u{9b}", "\"\\u{9b}\""},
      {"\xc0\x9b", "\\xc0\\x9b", "\"\\xc0\\x9b\""},
      {"caf\u00e9\u00a0\u2069", "caf\u00e9\u00a0\\u{2069}", "\"caf\u00e9\u00a0\\u{2069}\""},
      {"caf\u00e9\u00a0\u2029", "caf\u00e9\u00a0\u2029", "caf\u00e9\u00a0\u2029"},
  };
  Instance out(false);
  for (const Case& c : cases) {
    EXPECT_EQ(testing::body(out.line(Level::Info, c.text)), c.message) << c.text;
    EXPECT_EQ(testing::body(out.line(Level::Info, "m", kv("v", c.text))), "m v=" + c.value)
        << c.text;
  }
}

// Texts a peer chose (a handshake's component, a request id) may be as long
// as a gRPC message: a 100 MiB component of control bytes made one
// handshake line of 800 MB and a 2 GB peak. Each message and text value
// shows its first kMaxLoggedTextBytes, cut at a character boundary, then
// how much was left out.
TEST(Format, LongTextsShowTheirStartAndTheCountLeftOut) {
  constexpr std::size_t limit = kMaxLoggedTextBytes;
  const std::string at_limit(limit, 'a');
  const std::string over(limit + 10, 'a');
  const std::string controls(limit + 5, '\x01');
  // A two-byte character that starts on the last byte within the limit.
  const std::string split = std::string(limit - 1, 'a') + "\xc3\xa9" + "tail";
  std::string escaped_controls;
  for (std::size_t i = 0; i < limit; ++i) escaped_controls += "\\x01";
  struct Case {
    std::string_view name;
    std::string message;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"message at the limit", at_limit, "v", at_limit + " key=v"},
      {"message over it", over, "v", at_limit + "...[10 more bytes] key=v"},
      {"message of controls", controls, "v", escaped_controls + "...[5 more bytes] key=v"},
      {"message cut before a character", split, "v",
       std::string(limit - 1, 'a') + "...[6 more bytes] key=v"},
      {"plain value at the limit", "m", at_limit, "m key=" + at_limit},
      {"plain value over it", "m", over, "m key=\"" + at_limit + "...[10 more bytes]\""},
      {"value of controls", "m", controls, "m key=\"" + escaped_controls + "...[5 more bytes]\""},
  };
  Instance out(false);
  for (const auto& c : cases) {
    EXPECT_EQ(testing::body(out.line(Level::Info, c.message, kv("key", c.value))), c.expected)
        << c.name;
  }
  // A span's text fields are rendered the same way.
  testing::captured().take();
  {
    auto span = TOVREL_SPAN(Level::Info, "a", "handshake", kv("peer_component", over));
    auto entered = span.enter();
    TOVREL_INFO("a", "inside");
  }
  const auto lines = testing::captured().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(testing::body(lines[0]),
            "handshake{peer_component=\"" + at_limit + "...[10 more bytes]\"}: inside");
}

TEST(Format, ColourWrapsStampLevelAndKeys) {
  Instance out(true);
  const std::string line = out.line(Level::Warn, "late", kv("operation", "step"));
  EXPECT_THAT(line, HasSubstr("\x1b[33m WARN\x1b[0m"));
  EXPECT_THAT(line, HasSubstr("\x1b[2m"));
  EXPECT_THAT(line, HasSubstr("\x1b[3moperation\x1b[0m"));
  EXPECT_THAT(line, HasSubstr("step\n"));
  EXPECT_THAT(out.line(Level::Error, "x"), HasSubstr("\x1b[31mERROR\x1b[0m"));
}

struct NoColorCase {
  const char* value;  // nullptr: unset
  bool ansi;
};

void PrintTo(const NoColorCase& c, std::ostream* os) {
  *os << (c.value ? ::testing::PrintToString(std::string(c.value)) : std::string("unset"));
}

class NoColor : public ::testing::TestWithParam<NoColorCase> {};

TEST_P(NoColor, DecidesColour) {
  const auto& c = GetParam();
  EXPECT_EQ(ansi_from_env_value(c.value), c.ansi);
  ScopedEnv env("NO_COLOR", c.value);
  EXPECT_EQ(Config::from_env().ansi, c.ansi);
  // And the logger built from it writes (or leaves out) escape codes.
  Lines lines;
  Config config = Config::from_env();
  config.sink = lines.sink();
  Logger(std::move(config)).write(Level::Info, "m", {});
  const auto written = lines.take();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].find('\x1b') != std::string::npos, c.ansi);
}

INSTANTIATE_TEST_SUITE_P(Values, NoColor,
                         ::testing::Values(NoColorCase{nullptr, true}, NoColorCase{"", true},
                                           NoColorCase{"1", false}, NoColorCase{"0", false},
                                           NoColorCase{"false", false}, NoColorCase{" ", false},
                                           NoColorCase{"\xff", true}));

}  // namespace
}  // namespace tovrel::log
