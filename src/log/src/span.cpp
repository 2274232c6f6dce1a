#include <cstring>
#include <type_traits>
#include <variant>

#include "internal.hpp"

namespace tovrel::log {
namespace {
thread_local std::shared_ptr<const detail::SpanData> t_current;

// A span's block (its data with the shared count) is taken from, and given
// back to, a few kept by the thread: a request opens a span or two and
// closes them, and the heap's allocation and free cost more than the
// span's own work. The blocks are all of one size (one type asks); a
// thread keeps at most kKeptBlocks, freed when it ends. The list itself is
// plain thread storage, never destroyed, so a span closed by a thread's
// last destructors (after its list was emptied) is freed as usual.
constexpr int kKeptBlocks = 4;
thread_local void* t_blocks[kKeptBlocks];
// How many blocks the list holds; -1 once the thread's list was emptied for
// good (the thread is ending).
thread_local int t_block_count = 0;

struct KeptBlocksOwner {
  void (*release)(void*) = nullptr;
  ~KeptBlocksOwner() {
    for (int i = 0; i < t_block_count; ++i) release(t_blocks[i]);
    t_block_count = -1;
  }
};

template <class T>
struct SpanBlockAllocator {
  using value_type = T;
  SpanBlockAllocator() noexcept = default;
  template <class U>
  // NOLINTNEXTLINE(google-explicit-constructor): allocators convert implicitly when rebound
  SpanBlockAllocator(const SpanBlockAllocator<U>& /*other*/) noexcept {}

  static void release(void* block) { std::allocator<T>().deallocate(static_cast<T*>(block), 1); }

  T* allocate(std::size_t n) {
    if (n == 1 && t_block_count > 0) return static_cast<T*>(t_blocks[--t_block_count]);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (n == 1 && t_block_count >= 0 && t_block_count < kKeptBlocks) {
      if (t_block_count == 0) {
        // Registers the list's release at the thread's end (once).
        thread_local KeptBlocksOwner owner;
        owner.release = &release;
      }
      t_blocks[t_block_count++] = block;
      return;
    }
    std::allocator<T>().deallocate(block, n);
  }
  template <class U>
  bool operator==(const SpanBlockAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};
}  // namespace

namespace detail {

const std::shared_ptr<const SpanData>& current_span_data() noexcept { return t_current; }

Span make_span_fields(Level level, std::string_view target, std::string_view name,
                      std::span<const Field> fields) {
  (void)target;  // lines show spans by name
  // Not zeroed first: every byte of the text that is read is written below.
  auto data = std::allocate_shared_for_overwrite<SpanData>(SpanBlockAllocator<SpanData>());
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
