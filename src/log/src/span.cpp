#include "internal.hpp"

namespace tovrel::log {
namespace {
thread_local std::shared_ptr<const detail::SpanData> t_current;
}  // namespace

namespace detail {

const std::shared_ptr<const SpanData>& current_span_data() noexcept { return t_current; }

Span make_span_fields(Level level, std::string_view target, std::string_view name,
                      std::span<const Field> fields) {
  auto data = std::make_shared<SpanData>();
  data->level = level;
  data->target = std::string(target);
  data->name = std::string(name);
  data->fields.reserve(fields.size());
  for (const auto& field : fields) {
    fmt::memory_buffer rendered;
    append_value(rendered, field.value);
    data->fields.emplace_back(std::string(field.key), fmt::to_string(rendered));
  }
  data->parent = t_current;
  return SpanAccess::make(std::move(data));
}

}  // namespace detail

std::string_view Span::name() const noexcept {
  return data_ ? std::string_view(data_->name) : std::string_view();
}

Span Span::current() { return detail::SpanAccess::make(t_current); }

Span::Entered::Entered(const std::shared_ptr<const detail::SpanData>& span) {
  if (!span) return;
  previous_ = std::exchange(t_current, span);
  active_ = true;
}

Span::Entered::~Entered() {
  if (active_) t_current = std::move(previous_);
}

}  // namespace tovrel::log
