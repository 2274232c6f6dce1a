#pragma once
// Message texts of the document readers' own failures.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tovrel/adapters/json.hpp"

namespace tovrel::adapters::detail {

// How a found value is named inside "invalid type": integer `5`, floating
// point `2.5` (whole values keep ".0"), string "cam", boolean `true`, null,
// sequence, map.
std::string unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_type_named(std::string_view found, std::string_view expected);
std::string invalid_value_int(std::int64_t value, std::string_view expected);
std::string invalid_value_uint(std::uint64_t value, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> names);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);
// `a`, `a` or `b`, one of `a`, `b`, `c`
std::string one_of(std::initializer_list<std::string_view> names);

}  // namespace tovrel::adapters::detail
