/*
 * Helpers around a model prediction: they bound the memory frame windows may take, describe inputs
 * by type and size, and cut a returned chunk to the execution horizon. For the budget, the limit
 * comes from an environment variable, history_budget adds up the windows, and check_history_budget
 * compares the two. The functions keep no state of their own; the warn-once flag used by
 * take_prefix belongs to the caller.
 */
#include "tovrel/core/model/engine_steps.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/saturating.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/spaces/dtype.hpp"
#include "tovrel/spaces/tensor.hpp"

namespace tovrel::service::model::engine {

namespace {

using base::saturating_add;
using base::saturating_mul;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The false marks these errors as not recoverable.
Error steps_error(std::string message) { return Error{ModelError{std::move(message), false}}; }

}  // namespace

// Lenient at the edges and strict inside: surrounding blanks and one leading plus are dropped,
// then only digits may remain. Null, empty, non-digit or overflowing text gives the default
// instead of an error. " +4096 " gives 4096, "4k" and "-1" give the default, and "0" is a real
// limit of zero.
std::uint64_t parse_frame_history_limit(const char* value) {
  if (value == nullptr) return kDefaultFrameHistoryLimitBytes;
  std::string_view text(value);
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultFrameHistoryLimitBytes;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultFrameHistoryLimitBytes;
    // Both builtins report overflow, so a number too large for 64 bits falls back to the default
    // instead of wrapping to a small limit.
    if (__builtin_mul_overflow(out, 10, &out) ||
        __builtin_add_overflow(out, static_cast<std::uint64_t>(c - '0'), &out))
      return kDefaultFrameHistoryLimitBytes;
  }
  return out;
}

std::uint64_t frame_history_limit() {
  return parse_frame_history_limit(std::getenv(kFrameHistoryLimitVar));
}

// Windows of 4 x 1000 and 2 x 500 bytes need 5000 bytes per lane, so 8 environments need 40000.
// The arithmetic saturates because a wrapped total could look small and pass check_history_budget.
HistoryBudget history_budget(const std::vector<adapters::HistoryWindow>& windows,
                             std::uint32_t num_envs) {
  HistoryBudget out;
  out.lanes = num_envs == 0 ? 1 : num_envs;
  for (const auto& w : windows)
    out.per_lane =
        saturating_add(out.per_lane, saturating_mul<std::uint64_t>(w.span, w.frame_bytes));
  out.total = saturating_mul<std::uint64_t>(out.per_lane, out.lanes);
  return out;
}

tl::expected<void, Error> check_history_budget(const HistoryBudget& budget, std::uint64_t limit) {
  // A total exactly at the limit still passes.
  if (budget.total <= limit) return {};
  return tl::unexpected(steps_error(
      fmt::format("frame windows would hold {} bytes across {} lane(s) ({} per lane), above the "
                  "{}-byte budget: "
                  "shrink stack/size, or raise {}",
                  budget.total, budget.lanes, budget.per_lane, limit, kFrameHistoryLimitVar)));
}

// Gives types, shapes and lengths rather than contents, though map keys are written out. Maps and
// lists recurse, a list through its first item only, so a mixed list is described by its head.
std::string value_summary(const adapters::Value& value) {
  using Kind = adapters::Value::Kind;
  switch (value.kind()) {
    case Kind::Tensor: {
      const auto& t = *value.as_tensor();
      return fmt::format("{}{}", spaces::dtype_name(t.dtype()), spaces::fmt_list(t.shape()));
    }
    case Kind::Bytes:
      return fmt::format("bytes(len={})", value.as_bytes()->size());
    case Kind::Number:
      return "number";
    case Kind::Text:
      return fmt::format("text(len={})", value.as_text()->size());
    case Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, entry] : *value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
        out += value_summary(entry);
      }
      return out + "}";
    }
    case Kind::List: {
      const auto& items = *value.as_list();
      if (items.empty()) return "list(len=0)";
      return fmt::format("list(len={}, first={})", items.size(), value_summary(items.front()));
    }
  }
  return {};
}

std::string input_summary(const std::vector<adapters::Value>& inputs) {
  if (inputs.empty()) return "adapter-assembled model input: (no lanes)";
  // The first lane stands for all of them; differences between lanes do not show.
  return fmt::format("adapter-assembled model input (per lane): {}; lanes: {}",
                     value_summary(inputs.front()), inputs.size());
}

// Puts the summary on a new line after the message of a model or internal error; other kinds come
// back unchanged.
Error annotate_predict_error(Error error, std::string_view summary) {
  if (auto* m = std::get_if<ModelError>(&error.kind)) {
    m->message = fmt::format("{}\n{}", m->message, summary);
  } else if (auto* i = std::get_if<Error::Internal>(&error.kind)) {
    i->message = fmt::format("{}\n{}", i->message, summary);
  }
  return error;
}

tl::expected<std::vector<adapters::Value>, Error> take_prefix(
    std::vector<adapters::Value> frames, std::uint32_t horizon,
    std::optional<std::uint32_t> native_chunk, std::atomic<bool>& short_chunk_warned) {
  // Read before the move below, since the order in which arguments are evaluated is not fixed.
  const std::size_t len = frames.size();
  return take_prefix(std::move(frames), len, horizon, native_chunk, short_chunk_warned);
}

tl::expected<std::vector<adapters::Value>, Error> take_prefix(
    std::vector<adapters::Value> frames, std::size_t len, std::uint32_t horizon,
    std::optional<std::uint32_t> native_chunk, std::atomic<bool>& short_chunk_warned) {
  // A declared chunk length must match exactly, even when it is shorter than the horizon. Only
  // undeclared models get the short-chunk warning.
  if (native_chunk) {
    if (len != *native_chunk) {
      return tl::unexpected(
          steps_error(fmt::format("model declares native_chunk={} but its chunk corner returned "
                                  "{} frames at execution_horizon={}: return "
                                  "the WHOLE native chunk and let the runtime execute its prefix "
                                  "(do not slice to the horizon), or drop the "
                                  "declaration",
                                  *native_chunk, len, horizon)));
    }
  } else if (len < horizon && !short_chunk_warned.exchange(true)) {
    // The exchange sets the flag and returns its old value, so concurrent callers sharing a flag
    // log this once.
    TOVREL_WARN(kLogTarget,
                "model returned a chunk shorter than the pinned execution horizon; the runtime "
                "replays what there is "
                "and re-plans early. Declare native_chunk (Model.native_chunk) so the horizon can "
                "be validated at "
                "resolve",
                log::kv("execution_horizon", horizon), log::kv("chunk_len", len));
  }
  // With a horizon of 8, 16 frames are cut to the first 8, while 5 frames are returned as they
  // are.
  if (frames.size() > horizon) frames.erase(frames.begin() + horizon, frames.end());
  return frames;
}

// The pointer must not be null, as rethrowing a null exception_ptr is undefined.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tovrel::service::model::engine
