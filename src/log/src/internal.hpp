#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/log/log.hpp"

namespace tovrel::log::detail {

// Appends a field value as it appears after "key=".
void append_value(fmt::memory_buffer& out, const Field::Value& value);

// A span keeps its name and fields as given, rendered only when a line is
// written inside it: spans are opened for every request, and most of them
// close without a line. The name, the keys and the bytes of text values live
// in one buffer (inside the span's own allocation when they fit), numbers
// stay numbers, so opening a span costs at most one allocation (none when the
// thread has a block kept) and no formatting. Nothing is set up that is not
// read: the pieces past field_count and the text past text_size stay as the
// block was.
struct SpanData : SpanRefs {
  struct Piece {
    enum class Kind : unsigned char { Bool, Int, Uint, Double, Text };
    std::uint32_t key_size;
    std::uint32_t text_size;  // the bytes of a Text value
    Kind kind;
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
    } number;
  };
  static constexpr std::size_t kInlinePieces = 4;
  static constexpr std::size_t kInlineText = 192;

  SpanData() noexcept {}  // NOLINT(modernize-use-equals-default): leaves the buffers unset

  Level level = Level::Info;
  std::uint32_t name_size = 0;
  std::uint32_t field_count = 0;
  std::uint32_t text_size = 0;
  // Holds a share of the parent, dropped when this span is freed.
  const SpanData* parent = nullptr;
  std::unique_ptr<Piece[]> more_pieces;  // the fields past kInlinePieces
  std::unique_ptr<char[]> long_text;     // the buffer when it does not fit inline
  Piece inline_pieces[kInlinePieces];    // NOLINT(modernize-avoid-c-arrays)
  char inline_text[kInlineText];         // NOLINT(modernize-avoid-c-arrays)

  const char* text() const noexcept {
    return text_size <= kInlineText ? inline_text : long_text.get();
  }
  std::string_view name() const noexcept { return {text(), name_size}; }

  // Calls f(key, rendered) for each field, in order, rendering each value as
  // it appears after "key=".
  template <class F>
  void for_each_field(F&& f) const {
    const char* at = text() + name_size;
    fmt::memory_buffer rendered;
    for (std::uint32_t i = 0; i < field_count; ++i) {
      const Piece& piece = i < kInlinePieces ? inline_pieces[i] : more_pieces[i - kInlinePieces];
      const std::string_view key(at, piece.key_size);
      at += piece.key_size;
      rendered.clear();
      append_value(rendered, value_of(piece, std::string_view(at, piece.text_size)));
      at += piece.text_size;
      f(key, std::string_view(rendered.data(), rendered.size()));
    }
  }

  static Field::Value value_of(const Piece& piece, std::string_view text) noexcept {
    switch (piece.kind) {
      case Piece::Kind::Bool:
        return Field::Value{std::in_place_type<bool>, piece.number.b};
      case Piece::Kind::Int:
        return Field::Value{std::in_place_type<std::int64_t>, piece.number.i};
      case Piece::Kind::Uint:
        return Field::Value{std::in_place_type<std::uint64_t>, piece.number.u};
      case Piece::Kind::Double:
        return Field::Value{std::in_place_type<double>, piece.number.d};
      case Piece::Kind::Text:
        break;
    }
    return Field::Value{std::in_place_type<std::string_view>, text};
  }
};

struct SpanAccess {
  // Takes over one share of `data`.
  static Span adopt(const SpanData* data) noexcept { return Span(data); }
};

inline const SpanData* span_data(const SpanRefs* refs) noexcept {
  return static_cast<const SpanData*>(refs);
}

// The calling thread's current span (null when none).
const SpanData* current_span_data() noexcept;

}  // namespace tovrel::log::detail
