#pragma once
// Builders of tensors, values and observation maps for the transform tests.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tovrel/adapters/apply/value.hpp"

namespace tovrel::adapters::testing {

using spaces::DType;
using spaces::Shape;
using spaces::Tensor;

// A tensor of `dtype` holding the values (which must be representable).
inline Tensor tensor(DType dtype, Shape shape, std::vector<double> values) {
  auto t = encode_f64_to(std::move(values), std::move(shape), dtype);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return std::move(*t);
}
inline Tensor f32(Shape shape, std::vector<double> values) {
  return tensor(DType::Float32, std::move(shape), std::move(values));
}
inline Tensor f32(std::vector<double> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return f32(Shape{n}, std::move(values));
}
inline Tensor u8(Shape shape, std::vector<std::uint8_t> bytes) {
  auto t = Tensor::from_vec(std::move(bytes), DType::Uint8, std::move(shape));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}
// An h x w x c uint8 image whose byte i is (i * mul + add) mod 256.
inline Tensor pattern(std::int64_t h, std::int64_t w, std::int64_t c, unsigned mul = 7,
                      unsigned add = 3) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(h * w * c));
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>((i * mul + add) & 0xff);
  return u8({h, w, c}, std::move(b));
}

inline Value num(double d) { return Value::number(d); }
inline Value txt(std::string s) { return Value::text(std::move(s)); }
inline Value list(std::vector<Value> items) { return Value::list(std::move(items)); }
inline Value map(std::vector<std::pair<std::string, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(k, std::move(v));
  return Value::map(std::move(m));
}
inline ObsMap obs(std::vector<std::pair<std::string, Value>> entries) {
  ObsMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(k, std::move(v));
  return m;
}

// "a.b[0].c" into a path: keys separated by ".", indices as "[i]".
inline NodePath path(const std::string& text) {
  NodePath p;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
    } else if (text[i] == '[') {
      const auto close = text.find(']', i);
      p = p.push_index(std::stoull(text.substr(i + 1, close - i - 1)));
      i = close + 1;
    } else {
      auto end = text.find_first_of(".[", i);
      if (end == std::string::npos) end = text.size();
      p = p.push_key(text.substr(i, end - i));
      i = end;
    }
  }
  return p;
}

// "float32[2, 2]{1, 2, 3, 4}": the dtype, shape and values of a tensor.
inline std::string show(const Tensor& t) {
  std::vector<std::string> vals;
  for (const double d : to_f64_vec(t)) vals.push_back(float_plain(d));
  return fmt::format("{}{}{{{}}}", spaces::dtype_name(t.dtype()), spaces::fmt_list(t.shape()),
                     fmt::join(vals, ", "));
}

// A value as text: tensors through `show`, the rest in the debug form.
inline std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Tensor:
      return show(*v.as_tensor());
    case Value::Kind::List: {
      std::vector<std::string> items;
      for (const auto& i : *v.as_list()) items.push_back(show(i));
      return fmt::format("[{}]", fmt::join(items, ", "));
    }
    case Value::Kind::Map: {
      std::vector<std::string> items;
      for (const auto& [k, i] : *v.as_map()) items.push_back(k + ": " + show(i));
      return fmt::format("{{{}}}", fmt::join(items, ", "));
    }
    default:
      return debug_string(v);
  }
}

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "ERR " + r.error().message;
  return show(*r);
}

// The float bits of a float32 tensor element.
inline float f32_at(const Tensor& t, std::size_t i) {
  const auto b = t.to_contiguous_bytes();
  float f;
  std::memcpy(&f, b.data() + 4 * i, 4);
  return f;
}

}  // namespace tovrel::adapters::testing
