#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tovrel::log {

// Severity of an event or span. Higher values are more verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

constexpr bool level_passes(Level level, LevelFilter filter) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;
// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_filter_name(LevelFilter filter) noexcept;
// Case-insensitive level name ("off" included); nullopt for anything else.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// The name of the environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "TOVREL_LOG";

struct FilterError {
  std::string message;
  std::string to_string() const { return message; }
};

// Filter directives: comma-separated, each either a level ("debug") that sets
// the level of every target no other directive matches, or "target=level".
// A target directive matches every target that starts with its text; the
// longest matching one wins. Targets that nothing matches get the default
// level, which is INFO unless a bare level directive says otherwise. Later
// directives for the same target replace earlier ones.
class Filter {
 public:
  // The single directive `level` for every target.
  explicit Filter(LevelFilter level = LevelFilter::Info) noexcept;

  static tl::expected<Filter, FilterError> parse(std::string_view directives);

  // The filter for a value of the filter variable: nullptr (unset), text that
  // is not valid UTF-8, or directives that do not parse all give INFO.
  static Filter from_env_value(const char* value);
  // The filter from TOVREL_LOG, read now.
  static Filter from_env();

  LevelFilter level_for(std::string_view target) const noexcept;
  bool enabled(std::string_view target, Level level) const noexcept {
    return level_passes(level, level_for(target));
  }
  // The most verbose level any target can get.
  LevelFilter max_level() const noexcept { return max_level_; }
  LevelFilter default_level() const noexcept { return default_; }

 private:
  LevelFilter default_;
  LevelFilter max_level_;
  // Target directives, longest target first.
  std::vector<std::pair<std::string, LevelFilter>> targets_;
};

}  // namespace tovrel::log
