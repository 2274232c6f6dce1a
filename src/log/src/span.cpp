#include <cstring>
#include <type_traits>
#include <variant>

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
  // Not zeroed first: every byte of the text that is read is written below.
  auto data = std::make_shared_for_overwrite<SpanData>();
  data->level = level;
  std::size_t size = name.size();
  for (const auto& field : fields) {
    size += field.key.size();
    if (const auto* text = std::get_if<std::string_view>(&field.value)) size += text->size();
    if (const auto* text = std::get_if<std::string>(&field.value)) size += text->size();
  }
  char* out = data->inline_text;
  if (size > SpanData::kInlineText) {
    data->long_text.resize(size);
    out = data->long_text.data();
  }
  data->text_size = static_cast<std::uint32_t>(size);
  const auto put = [&out](std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  put(name);
  data->name_size = static_cast<std::uint32_t>(name.size());
  if (fields.size() > SpanData::kInlinePieces)
    data->more_pieces.reserve(fields.size() - SpanData::kInlinePieces);
  using Kind = SpanData::Piece::Kind;
  for (const auto& field : fields) {
    SpanData::Piece piece;
    piece.key_size = static_cast<std::uint32_t>(field.key.size());
    put(field.key);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            piece.kind = Kind::Bool;
            piece.number.b = v;
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            piece.kind = Kind::Int;
            piece.number.i = v;
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            piece.kind = Kind::Uint;
            piece.number.u = v;
          } else if constexpr (std::is_same_v<V, double>) {
            piece.kind = Kind::Double;
            piece.number.d = v;
          } else {
            piece.kind = Kind::Text;
            piece.text_size = static_cast<std::uint32_t>(v.size());
            put(v);
          }
        },
        field.value);
    if (data->field_count < SpanData::kInlinePieces) {
      data->inline_pieces[data->field_count] = piece;
    } else {
      data->more_pieces.push_back(piece);
    }
    ++data->field_count;
  }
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
