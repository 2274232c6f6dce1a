/*
 * Builds the text of one log line: UTC time, level, optional thread name, the calling thread's
 * spans, message and fields. The parts are appended in that order to one memory buffer, which is
 * turned into a string at the end. Messages, span names and text values are clipped to a byte
 * limit and then escaped. Span fields and event fields share append_value, so both look the same
 * in the output. Colour codes are written only when ansi_ is set.
 */
#include <chrono>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "tovrel/base/escape.hpp"
#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"

#include "internal.hpp"

namespace tovrel::log {
namespace {

// A reset clears every attribute at once, so a style that should continue after it has to be
// written again.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// The first kMaxLoggedTextBytes of `text`, cut before a UTF-8 character
// that would not fit whole, and the number of bytes left out.
std::pair<std::string_view, std::size_t> clip(std::string_view text) {
  const std::size_t end = base::utf8_cut(text, kMaxLoggedTextBytes);
  return {text.substr(0, end), text.size() - end};
}

// The count is in bytes of the original text, before escaping; zero means the text was whole and
// adds nothing.
void append_left_out(fmt::memory_buffer& out, std::size_t left_out) {
  if (left_out != 0) fmt::format_to(std::back_inserter(out), "...[{} more bytes]", left_out);
}

// Control characters are escaped so that every event stays one line.
void append_message(fmt::memory_buffer& out, std::string_view whole) {
  const auto [text, left_out] = clip(whole);
  base::append_escaped(out, text);
  append_left_out(out, left_out);
}

// Text values are written bare when they are a single plain word, else quoted.
void append_text_value(fmt::memory_buffer& out, std::string_view whole) {
  const auto [text, left_out] = clip(whole);
  // An empty value is quoted so that it shows as key="" rather than as nothing. A clipped one is
  // quoted because the marker added to it contains spaces.
  bool plain = !text.empty() && left_out == 0 && !base::needs_escapes(text);
  for (char ch : text) {
    // These characters would blur where a value or a key ends: the text a=b is written as "a=b" in
    // quotes.
    if (ch == ' ' || ch == '"' || ch == '=' || ch == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    append(out, text);
    return;
  }
  out.push_back('"');
  base::append_escaped(out, text, {.quoted = true});
  append_left_out(out, left_out);
  out.push_back('"');
}

void append_timestamp(fmt::memory_buffer& out) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1'000'000);
  auto frac = micros % 1'000'000;
  // Division truncates toward zero, so a clock before 1970 gives a negative remainder. At -1
  // microsecond, secs is 0 and frac is -1; borrowing a second makes them -1 and 999999, which
  // prints as 23:59:59.999999 on the day before.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::tm tm{};
  // Fills the local tm, so threads formatting at the same time do not share a result buffer as
  // they would with gmtime.
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 frac);
}

void append_key(fmt::memory_buffer& out, std::string_view key, bool ansi) {
  if (ansi) {
    append(out, kItalic);
    append(out, key);
    append(out, kReset);
    append(out, kDim);
    out.push_back('=');
    append(out, kReset);
  } else {
    append(out, key);
    out.push_back('=');
  }
}

}  // namespace

namespace detail {

void append_value(fmt::memory_buffer& out, const Field::Value& value) {
  // Both text alternatives take the clipping and quoting path; numbers use the default format of
  // fmt and are never quoted.
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          append(out, v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, std::string_view> ||
                             std::is_same_v<V, std::string>) {
          append_text_value(out, v);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

}  // namespace detail

// Logger::write calls this before it takes its mutex, so several threads can format at once and
// only the sink call is serialised.
std::string Logger::format(Level level, std::string_view message,
                           std::span<const Field> fields) const {
  fmt::memory_buffer out;
  if (ansi_) append(out, kDim);
  append_timestamp(out);
  if (ansi_) append(out, kReset);
  out.push_back(' ');

  if (ansi_) append(out, level_colour(level));
  // Right-aligned to five characters, so INFO and WARN get a leading space and line up with ERROR.
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
  if (ansi_) append(out, kReset);
  out.push_back(' ');

  if (thread_names_) {
    const auto name = thread_name();
    if (ansi_) append(out, kDim);
    append_message(out, name.empty() ? std::string_view("?") : std::string_view(name));
    if (ansi_) append(out, kReset);
    out.push_back(' ');
  }

  // Span chain, outermost first.
  std::vector<const detail::SpanData*> chain;
  // Links run from the innermost span to its parent, hence the reverse walk below. Each span holds
  // a share of its parent, which keeps these pointers valid during the walk.
  for (const auto* s = detail::current_span_data(); s != nullptr; s = s->parent) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& span = **it;
    if (ansi_) append(out, kBold);
    append_message(out, span.name());
    // Without colours, a span req with id 7 around a span step gives "req{id=7}:step:"; braces
    // appear only when there are fields.
    if (span.field_count != 0) {
      out.push_back('{');
      if (ansi_) append(out, kReset);
      bool first = true;
      span.for_each_field([&](std::string_view key, std::string_view rendered) {
        if (!first) out.push_back(' ');
        first = false;
        append_key(out, key, ansi_);
        append(out, rendered);
      });
      // append_key ended with a reset, so bold is set again to make the closing brace match the
      // opening one.
      if (ansi_) append(out, kBold);
      out.push_back('}');
    }
    if (ansi_) append(out, kReset);
    if (ansi_) append(out, kDim);
    out.push_back(':');
    if (ansi_) append(out, kReset);
  }
  // One space follows the whole chain, not each span.
  if (!chain.empty()) out.push_back(' ');

  // Keeps separators between items only: with an empty message the first field gets no extra space
  // before it.
  bool need_space = false;
  if (!message.empty()) {
    append_message(out, message);
    need_space = true;
  }
  for (const auto& field : fields) {
    if (need_space) out.push_back(' ');
    need_space = true;
    append_key(out, field.key, ansi_);
    detail::append_value(out, field.value);
  }
  // The line carries its own newline, since write_stderr sends the bytes as they are.
  out.push_back('\n');
  return fmt::to_string(out);
}

}  // namespace tovrel::log
