#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal.hpp"

namespace tovrel::log {
namespace {
// The thread's current span, with the share of it the thread holds (null
// when none). Plain thread storage: no guard on each use, nothing run when
// the thread ends (every guard has given its span back by then).
thread_local const detail::SpanData* t_current = nullptr;

// A span's block is taken from, and given back to, a few kept by the
// thread: a request opens a span or two and closes them, and the heap's
// allocation and free cost more than the span's own work. A block is freed
// by whichever thread drops the span's last handle, and kept there; a thread
// keeps at most kKeptBlocks, freed when it ends. The list itself is plain
// thread storage, never destroyed, so a span closed by a thread's last
// destructors (after its list was emptied) is freed as usual.
constexpr int kKeptBlocks = 4;
thread_local void* t_blocks[kKeptBlocks];  // NOLINT(modernize-avoid-c-arrays)
// How many blocks the list holds; -1 once the thread's list was emptied for
// good (the thread is ending).
thread_local int t_block_count = 0;

void free_block(void* block) noexcept { ::operator delete(block); }

struct KeptBlocksOwner {
  ~KeptBlocksOwner() {
    for (int i = 0; i < t_block_count; ++i) free_block(t_blocks[i]);
    t_block_count = -1;
  }
};

void* take_block() {
  if (t_block_count > 0) return t_blocks[--t_block_count];
  return ::operator new(sizeof(detail::SpanData));
}

void give_back_block(void* block) noexcept {
  if (t_block_count >= 0 && t_block_count < kKeptBlocks) {
    if (t_block_count == 0) {
      // Registers the list's release at the thread's end (once).
      thread_local KeptBlocksOwner owner;
      static_cast<void>(owner);
    }
    t_blocks[t_block_count++] = block;
    return;
  }
  free_block(block);
}

void put(char*& out, std::string_view bytes) noexcept {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out += bytes.size();
}

}  // namespace

namespace detail {

const SpanData* current_span_data() noexcept { return t_current; }

void destroy_span(const SpanRefs* refs) noexcept {
  // A chain whose spans all close at once is freed in a loop, not by
  // recursion: its depth is up to the caller.
  const SpanData* span = span_data(refs);
  while (span != nullptr) {
    const SpanData* parent = span->parent;
    auto* data = const_cast<SpanData*>(span);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    data->~SpanData();
    give_back_block(data);
    if (parent == nullptr || parent->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) break;
    span = parent;
  }
}

Span make_span_fields(Level level, std::string_view target, std::string_view name,
                      std::span<const Field* const> fields) {
  (void)target;  // lines show spans by name
  using Kind = SpanData::Piece::Kind;
  constexpr std::size_t kViewIndex = 4;
  constexpr std::size_t kStringIndex = 5;
  static_assert(
      std::is_same_v<std::variant_alternative_t<kViewIndex, Field::Value>, std::string_view> &&
      std::is_same_v<std::variant_alternative_t<kStringIndex, Field::Value>, std::string>);

  std::size_t size = name.size();
  for (const Field* field : fields) {
    size += field->key.size();
    if (field->value.index() == kViewIndex) size += std::get<kViewIndex>(field->value).size();
    if (field->value.index() == kStringIndex) size += std::get<kStringIndex>(field->value).size();
  }
  // What may throw comes before the block is taken, so a failed allocation
  // leaves no block behind; nothing below throws.
  std::unique_ptr<char[]> long_text;
  if (size > SpanData::kInlineText) long_text = std::make_unique_for_overwrite<char[]>(size);
  std::unique_ptr<SpanData::Piece[]> more_pieces;
  if (fields.size() > SpanData::kInlinePieces)
    more_pieces =
        std::make_unique_for_overwrite<SpanData::Piece[]>(fields.size() - SpanData::kInlinePieces);
  auto* data = new (take_block()) SpanData();
  data->level = level;
  data->long_text = std::move(long_text);
  data->more_pieces = std::move(more_pieces);
  char* out = data->long_text ? data->long_text.get() : data->inline_text;
  data->text_size = static_cast<std::uint32_t>(size);
  data->name_size = static_cast<std::uint32_t>(name.size());
  put(out, name);
  SpanData::Piece* pieces = data->inline_pieces;
  std::uint32_t count = 0;
  for (const Field* field : fields) {
    SpanData::Piece& piece = count < SpanData::kInlinePieces
                                 ? pieces[count]
                                 : data->more_pieces[count - SpanData::kInlinePieces];
    piece.key_size = static_cast<std::uint32_t>(field->key.size());
    piece.text_size = 0;
    put(out, field->key);
    const Field::Value& value = field->value;
    switch (value.index()) {
      case 0:
        piece.kind = Kind::Bool;
        piece.number.b = std::get<0>(value);
        break;
      case 1:
        piece.kind = Kind::Int;
        piece.number.i = std::get<1>(value);
        break;
      case 2:
        piece.kind = Kind::Uint;
        piece.number.u = std::get<2>(value);
        break;
      case 3:
        piece.kind = Kind::Double;
        piece.number.d = std::get<3>(value);
        break;
      default: {
        const std::string_view text = value.index() == kViewIndex
                                          ? std::get<kViewIndex>(value)
                                          : std::string_view(std::get<kStringIndex>(value));
        piece.kind = Kind::Text;
        piece.text_size = static_cast<std::uint32_t>(text.size());
        put(out, text);
        break;
      }
    }
    ++count;
  }
  data->field_count = count;
  if (t_current != nullptr) {
    retain_span(t_current);
    data->parent = t_current;
  }
  return SpanAccess::adopt(data);
}

}  // namespace detail

std::string_view Span::name() const noexcept {
  return data_ != nullptr ? detail::span_data(data_)->name() : std::string_view();
}

Span Span::current() {
  if (t_current == nullptr) return Span();
  detail::retain_span(t_current);
  return detail::SpanAccess::adopt(t_current);
}

Span::Entered::Entered(const detail::SpanRefs* span) noexcept {
  if (span == nullptr) return;
  detail::retain_span(span);
  previous_ = std::exchange(t_current, detail::span_data(span));
  active_ = true;
}

Span::Entered::~Entered() {
  // The thread's share of the span left goes; the thread takes back its
  // share of the one it left for it (whatever the order guards end in, each
  // share is dropped once).
  if (active_) detail::release_span(std::exchange(t_current, detail::span_data(previous_)));
}

}  // namespace tovrel::log
