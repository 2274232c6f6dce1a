#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/log/log.hpp"

namespace tovrel::log::detail {

struct SpanData {
  Level level;
  std::string target;
  std::string name;
  // Keys and their rendered values.
  std::vector<std::pair<std::string, std::string>> fields;
  std::shared_ptr<const SpanData> parent;
};

struct SpanAccess {
  static Span make(std::shared_ptr<const SpanData> data) { return Span(std::move(data)); }
  static const std::shared_ptr<const SpanData>& data(const Span& span) { return span.data_; }
};

// The calling thread's current span (null when none).
const std::shared_ptr<const SpanData>& current_span_data() noexcept;

// Appends a field value as it appears after "key=".
void append_value(fmt::memory_buffer& out, const Field::Value& value);

}  // namespace tovrel::log::detail
