#pragma once
// A pull reader of JSON text for the adapter documents. It tracks the path of
// the value being read (keys and array indices) and the position in the text,
// refuses text nested more than 127 arrays and objects deep, and lets the
// document readers walk objects key by key in document order, so that they can
// see repeated keys and fail where the document places the fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/json.hpp"

namespace tovrel::adapters::detail {

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Failure at the current path, or at a given path, positioned where the
  // reader stands.
  Error fail(std::string message) const { return fail_at(path_, std::move(message)); }
  Error fail(const char* message) const { return fail(std::string(message)); }
  Error fail(const Error& inner) const { return fail_at(path_, inner.message); }
  Error fail_at(std::vector<PathSeg> path, std::string message) const;

  const std::vector<PathSeg>& path() const { return path_; }
  void push_key(std::string key) { path_.emplace_back(std::move(key)); }
  void push_index(std::uint64_t i) { path_.emplace_back(i); }
  void pop() { path_.pop_back(); }

  // The next significant byte, or '\0' at the end of the text.
  char peek();

  // One whole value; objects keep document order and repeated keys.
  Result<Json> read_value();

  // Object and array walks. `begin_*` consume the opening bracket (counting
  // it against the nesting limit); `next_key` gives the next key with its
  // colon consumed, or none after consuming the closing brace; `next_element`
  // says whether another element follows, or consumes the closing bracket.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key(bool& first);
  Result<void> begin_array();
  Result<bool> next_element(bool& first);

  // After the document: only whitespace may remain.
  Result<void> finish();

 private:
  void skip_ws();
  Result<void> enter();
  void leave() { ++remaining_depth_; }
  Result<std::string> read_string();
  Result<Json> read_number();
  Result<Json> read_literal();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  std::vector<PathSeg> path_;
};

}  // namespace tovrel::adapters::detail
