// The engine's pure steps: the frame-history limit and budget, chunk cutting
// and the input summaries of error texts.
#include <atomic>

#include <gtest/gtest.h>

#include "tovrel/core/model/engine_steps.hpp"

namespace tovrel::service::model::engine::engine_steps_test {
namespace {

using adapters::Value;
using spaces::DType;
using spaces::Tensor;

// The element count is the product of the dimensions, and 1 for an empty shape. The vector
// value-initialises its bytes to zero, and shape is moved only after the loop has read it.
Tensor u8_zeros(spaces::Shape shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return *Tensor::from_vec(std::vector<std::uint8_t>(n), DType::Uint8, std::move(shape));
}

// The message of a Model error (the display adds a prefix).
std::string message(const Error& e) {
  // get_if yields null for another error kind. The fallback text then makes the comparison fail
  // with the real error in view.
  const auto* m = std::get_if<ModelError>(&e.kind);
  return m ? m->message : "not a model error: " + e.to_string();
}

TEST(EngineSteps, FrameHistoryLimitParsing) {
  // Input that does not parse as a whole falls back to 2147483648, the same as an unset variable.
  // Surrounding whitespace and one leading plus are accepted, and 0 is kept as a real limit. The
  // largest 64-bit value passes, while one more falls back rather than wrapping.
  const struct {
    const char* value;
    std::uint64_t expected;
  } cases[] = {
      {nullptr, 2147483648ULL},
      {"+1000", 1000},
      {" \t+1000 \n", 1000},
      {"1000", 1000},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 2147483648ULL},
      {"123456789012345678901", 2147483648ULL},  // 21 digits
      {"-5", 2147483648ULL},
      {"-0", 2147483648ULL},
      {"1e9", 2147483648ULL},
      {"", 2147483648ULL},
      {"   ", 2147483648ULL},
      {"+", 2147483648ULL},
      {"++1", 2147483648ULL},
      {"1 000", 2147483648ULL},
      {"\xff\xfe", 2147483648ULL},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, so the unset case prints a label instead.
    EXPECT_EQ(parse_frame_history_limit(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(EngineSteps, HistoryBudget) {
  const std::vector<adapters::HistoryWindow> windows = {{"a", 4, 1000}, {"b", 2, 10}};
  auto one = history_budget(windows, 0);  // the server's contract has no lane count
  // Zero lanes are counted as one, so the budget is never zero merely because the count is
  // unknown.
  EXPECT_EQ(one.lanes, 1u);
  // Each window costs its frame count times its frame size: 4 * 1000 + 2 * 10 = 4020.
  EXPECT_EQ(one.per_lane, 4020u);
  EXPECT_EQ(one.total, 4020u);
  EXPECT_TRUE(check_history_budget(one, 4020));  // equal passes
  auto two = history_budget(windows, 2);
  EXPECT_EQ(two.total, 8040u);
  // One byte under the total of 2 * 4020, the smallest shortfall that must be refused.
  auto refused = check_history_budget(two, 8039);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "frame windows would hold 8040 bytes across 2 lane(s) (4020 per lane), above the "
            "8039-byte budget: shrink "
            "stack/size, or raise TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  EXPECT_TRUE(std::holds_alternative<ModelError>(refused.error().kind));
  // Saturation instead of wrapping.
  auto huge = history_budget({{"a", 128, UINT64_MAX / 2}, {"b", 1, 5}}, 3);
  EXPECT_EQ(huge.per_lane, UINT64_MAX);
  EXPECT_EQ(huge.total, UINT64_MAX);
  EXPECT_FALSE(check_history_budget(huge, UINT64_MAX - 1));
}

TEST(EngineSteps, ValueSummaries) {
  adapters::ValueMap m;
  // Eight raw bytes are exactly two float32 elements, matching the shape {2}.
  m.emplace("state", Value::tensor(*Tensor::from_vec(spaces::Bytes(8), DType::Float32, {2})));
  m.emplace("image", Value::tensor(u8_zeros({84, 84, 3})));
  m.emplace("raw", Value::bytes(spaces::Bytes{1, 2, 3}));
  m.emplace("task", Value::text("pick"));
  m.emplace("n", Value::number(1));
  m.emplace("items", Value::list({Value::number(1), Value::number(2)}));
  m.emplace("none", Value::list());
  // Entries come out sorted by key, not in insertion order, which keeps the text stable. An empty
  // list has no "first" part.
  EXPECT_EQ(value_summary(Value::map(std::move(m))),
            "{image: uint8[84, 84, 3], items: list(len=2, first=number), n: number, none: "
            "list(len=0), raw: "
            "bytes(len=3), state: float32[2], task: text(len=4)}");
  std::vector<Value> inputs;
  EXPECT_EQ(input_summary(inputs), "adapter-assembled model input: (no lanes)");
  inputs.push_back(Value::tensor(u8_zeros({2, 2})));
  inputs.push_back(Value::number(1));
  // Only the first lane is described, followed by the lane count: the second lane is a number, yet
  // it does not appear in the text.
  EXPECT_EQ(input_summary(inputs),
            "adapter-assembled model input (per lane): uint8[2, 2]; lanes: 2");
}

TEST(EngineSteps, AnnotateKeepsVariantAndFlag) {
  // The flag starts as true, so losing it while rebuilding the error would show in the comparison.
  auto model = annotate_predict_error(Error{ModelError{"bad", true}}, "summary");
  EXPECT_EQ(model, (Error{ModelError{"bad\nsummary", true}}));
  EXPECT_EQ(annotate_predict_error(Error::internal("boom"), "s"), Error::internal("boom\ns"));
  // Internal errors get the summary appended, but server errors pass through unchanged.
  EXPECT_EQ(annotate_predict_error(Error::server("gone"), "s"), Error::server("gone"));
}

// Frame i holds the number i, so a test can tell which end of a chunk was cut.
std::vector<Value> frames(std::size_t n) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Value::number(static_cast<double>(i)));
  return out;
}

TEST(EngineSteps, TakePrefix) {
  // The caller owns the flag and every call below shares it, so the checks on it depend on their
  // order.
  std::atomic<bool> warned{false};
  // Longer than the horizon: cut, the first frames kept.
  auto cut = take_prefix(frames(6), 4, std::nullopt, warned);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 4u);
  // The last kept frame is 3, so frames 0 to 3 survived and 4 and 5 were dropped.
  EXPECT_EQ(*cut->back().as_number(), 3.0);
  EXPECT_FALSE(warned.load());
  // Shorter without a declaration: used as it is; the flag is set once.
  auto short_chunk = take_prefix(frames(2), 4, std::nullopt, warned);
  ASSERT_TRUE(short_chunk);
  EXPECT_EQ(short_chunk->size(), 2u);
  EXPECT_TRUE(warned.load());
  // An empty chunk is accepted as a success with no frames, not turned into an error.
  EXPECT_EQ(take_prefix(frames(0), 4, std::nullopt, warned)->size(), 0u);
  // Declared native chunk: exact length required, then cut.
  EXPECT_EQ(take_prefix(frames(8), 4, 8u, warned)->size(), 4u);
  // Five frames would cover the horizon of 4, but a declared chunk of 8 must arrive whole, so the
  // length is checked before any cutting.
  auto wrong = take_prefix(frames(5), 4, 8u, warned);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message(wrong.error()),
            "model declares native_chunk=8 but its chunk corner returned 5 frames at "
            "execution_horizon=4: return the "
            "WHOLE native chunk and let the runtime execute its prefix (do not slice to the "
            "horizon), or drop the "
            "declaration");
}

}  // namespace
}  // namespace tovrel::service::model::engine::engine_steps_test
