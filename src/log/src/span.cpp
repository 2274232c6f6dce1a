#include "internal.hpp"

namespace tovrel::log {
namespace {
thread_local std::shared_ptr<const detail::SpanData> t_current;
}  // namespace

namespace detail {

const std::shared_ptr<const SpanData>& current_span_data() noexcept { return t_current; }

Span make_span_fields(Level level, std::string_view target, std::string_view name,
                      std::span<const Field> fields) {
  (void)target;  // lines show spans by name
  auto data = std::make_shared<SpanData>();
  data->level = level;
  fmt::memory_buffer text;
  text.append(name);
  data->name_size = static_cast<std::uint32_t>(name.size());
  if (fields.size() > SpanData::kInlinePieces)
    data->more_pieces.reserve(fields.size() - SpanData::kInlinePieces);
  for (const auto& field : fields) {
    text.append(field.key);
    const std::size_t value_at = text.size();
    append_value(text, field.value);
    const SpanData::Piece piece{static_cast<std::uint32_t>(field.key.size()),
                                static_cast<std::uint32_t>(text.size() - value_at)};
    if (data->field_count < SpanData::kInlinePieces) {
      data->inline_pieces[data->field_count] = piece;
    } else {
      data->more_pieces.push_back(piece);
    }
    ++data->field_count;
  }
  data->text.assign(text.data(), text.size());
  data->parent = t_current;
  return SpanAccess::make(std::move(data));
}

}  // namespace detail

std::string_view Span::name() const noexcept { return data_ ? data_->name() : std::string_view(); }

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
