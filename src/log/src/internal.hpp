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
// in one buffer (inside the span's own allocation when they fit), so opening
// a span costs one allocation and no formatting.
struct SpanData {
  struct Piece {
    enum class Kind : unsigned char { Bool, Int, Uint, Double, Text };
    std::uint32_t key_size = 0;
    std::uint32_t text_size = 0;  // the bytes of a Text value
    Kind kind = Kind::Text;
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
    } number{};
  };
  static constexpr std::size_t kInlinePieces = 4;
  static constexpr std::size_t kInlineText = 192;

  Level level;
  std::uint32_t name_size = 0;
  std::uint32_t field_count = 0;
  std::uint32_t text_size = 0;
  std::array<Piece, kInlinePieces> inline_pieces{};
  std::vector<Piece> more_pieces;  // the fields past kInlinePieces
  char inline_text[kInlineText];
  std::string long_text;  // the buffer when it does not fit inline
  std::shared_ptr<const SpanData> parent;

  const char* text() const noexcept {
    return text_size <= kInlineText ? inline_text : long_text.data();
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
  static Span make(std::shared_ptr<const SpanData> data) { return Span(std::move(data)); }
  static const std::shared_ptr<const SpanData>& data(const Span& span) { return span.data_; }
};

// The calling thread's current span (null when none).
const std::shared_ptr<const SpanData>& current_span_data() noexcept;

}  // namespace tovrel::log::detail
