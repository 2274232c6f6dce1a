/*
 * Turns a comma-separated list of directives into a default level plus target prefixes with their
 * own levels, and tells which level applies to a given target. Parsing gathers the prefixes in a
 * map, then copies them to a vector sorted longest first; the lookup depends on that order because
 * it returns the first prefix that matches. A maximum over the default and the prefix levels is
 * built along the way. Environment values go through the same parser, but bad input there falls
 * back to Info instead of returning an error.
 */
#include "tovrel/log/filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"

namespace tovrel::log {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

std::string_view level_filter_name(LevelFilter filter) noexcept {
  switch (filter) {
    case LevelFilter::Off:
      return "off";
    case LevelFilter::Error:
      return "error";
    case LevelFilter::Warn:
      return "warn";
    case LevelFilter::Info:
      return "info";
    case LevelFilter::Debug:
      return "debug";
    case LevelFilter::Trace:
      return "trace";
  }
  return "?";
}

// Ignores case by lowering the input and comparing it with the lower-case names, so "WARN" gives
// Warn. Blanks are not removed here, so callers trim first.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
  const std::string lower = base::ascii_lower(text);
  for (auto f : {LevelFilter::Off, LevelFilter::Error, LevelFilter::Warn, LevelFilter::Info,
                 LevelFilter::Debug, LevelFilter::Trace}) {
    if (lower == level_filter_name(f)) return f;
  }
  return std::nullopt;
}

Filter::Filter(LevelFilter level) noexcept : default_(level), max_level_(level) {}

tl::expected<Filter, FilterError> Filter::parse(std::string_view directives) {
  std::optional<LevelFilter> default_level;
  std::map<std::string, LevelFilter, std::less<>> targets;
  bool any = false;
  std::size_t pos = 0;
  // A position equal to the size is still valid: "info," leaves one empty last piece, which is
  // skipped. After the last piece the position becomes size + 1, which ends the loop.
  while (pos <= directives.size()) {
    const auto comma = directives.find(',', pos);
    const auto raw = directives.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    const auto directive = trim(raw);
    if (directive.empty()) continue;
    any = true;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level_filter(directive);
      if (!level)
        return tl::unexpected(FilterError{fmt::format("invalid log level \"{}\"", directive)});
      // A later bare level replaces an earlier one: "info,debug" gives Debug.
      default_level = *level;
      continue;
    }
    const auto target = trim(directive.substr(0, eq));
    const auto level_text = trim(directive.substr(eq + 1));
    if (!valid_target(target)) {
      return tl::unexpected(
          FilterError{fmt::format("invalid log target in directive \"{}\"", directive)});
    }
    auto level = parse_level_filter(level_text);
    if (!level) {
      return tl::unexpected(
          FilterError{fmt::format("invalid log level in directive \"{}\"", directive)});
    }
    // For a repeated target the last directive wins.
    targets.insert_or_assign(std::string(target), *level);
  }
  // Reached without a directive when the text holds nothing but blanks and commas.
  if (!any) return tl::unexpected(FilterError{"empty log filter"});

  // With target directives alone the default is Info: "net=trace" leaves other targets at Info and
  // raises the maximum to Trace.
  Filter filter(default_level.value_or(LevelFilter::Info));
  for (auto& [target, level] : targets) {
    filter.targets_.emplace_back(target, level);
    filter.max_level_ = std::max(filter.max_level_, level);
  }
  // With "net=warn,net::http=debug", the target "net::http::client" must meet the 9-character
  // prefix before the 3-character one to get Debug. Prefixes of equal length differ, so they
  // cannot both match one target.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

Filter Filter::from_env_value(const char* value) {
  // Null has to be ruled out before the text is examined. An empty value passes this test, fails
  // in parse and gives Info too.
  if (value == nullptr || !base::is_valid_utf8(value)) return Filter(LevelFilter::Info);
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : Filter(LevelFilter::Info);
}

Filter Filter::from_env() { return from_env_value(std::getenv(kFilterVariable)); }

LevelFilter Filter::level_for(std::string_view target) const noexcept {
  for (const auto& [prefix, level] : targets_) {
    if (target.starts_with(prefix)) return level;
  }
  return default_;
}

}  // namespace tovrel::log
