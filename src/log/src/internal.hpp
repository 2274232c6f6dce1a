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

// A span's name and fields live in one string (name, then each key and its
// rendered value, back to back), so that opening a span costs two
// allocations whatever its fields: spans are opened for every request.
struct SpanData {
  struct Piece {
    std::uint32_t key_size;
    std::uint32_t value_size;
  };
  static constexpr std::size_t kInlinePieces = 6;

  Level level;
  std::string text;
  std::uint32_t name_size = 0;
  std::uint32_t field_count = 0;
  std::array<Piece, kInlinePieces> inline_pieces{};
  std::vector<Piece> more_pieces;  // the fields past kInlinePieces
  std::shared_ptr<const SpanData> parent;

  std::string_view name() const noexcept { return std::string_view(text).substr(0, name_size); }

  // Calls f(key, rendered) for each field, in order.
  template <class F>
  void for_each_field(F&& f) const {
    std::size_t at = name_size;
    for (std::uint32_t i = 0; i < field_count; ++i) {
      const Piece& piece = i < kInlinePieces ? inline_pieces[i] : more_pieces[i - kInlinePieces];
      const std::string_view key(text.data() + at, piece.key_size);
      at += piece.key_size;
      const std::string_view value(text.data() + at, piece.value_size);
      at += piece.value_size;
      f(key, value);
    }
  }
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
