// The log filter read from TOVREL_LOG: any text gives a filter or an error, and a filter
// answers for any target.
#include <string>

#include "tovrel/log/filter.hpp"

#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [spec, target] = tovrel_fuzz::split(tovrel_fuzz::text(data, size), '\n');
  if (auto f = tovrel::log::Filter::parse(spec)) {
    (void)f->level_for(target);
    (void)f->enabled(target, tovrel::log::Level::Debug);
  }
  const std::string value(spec);
  const auto f = tovrel::log::Filter::from_env_value(value.c_str());
  (void)f.level_for(target);
  (void)tovrel::log::parse_level_filter(spec);
  return 0;
}
