#pragma once
/// The adapted model engine's pure steps: the bounds a route resolution checks,
/// the frame-history budget, cutting an action chunk to the execution horizon
/// and the texts that describe a model input in error messages. They hold no
/// state and take no lock.
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"
#include "tovrel/core/error.hpp"

namespace tovrel::service::model::engine {

/// The log target of the engine's warnings.
inline constexpr std::string_view kLogTarget = "tovrel::model::engine";
/// The largest execution horizon a route may be pinned to.
inline constexpr std::uint32_t kMaxExecutionHorizon = 1024;
/// The variable that bounds the bytes a route's frame windows may hold.
inline constexpr const char* kFrameHistoryLimitVar = "TOVREL_FRAME_HISTORY_LIMIT_BYTES";
/// The frame-history limit when the variable is unset or unreadable (2 GiB).
inline constexpr std::uint64_t kDefaultFrameHistoryLimitBytes = 2147483648ULL;
/// The longest episode id a predict request or history row may carry. The ids
/// key a route's frame history, whose limit counts frames, not ids: without a
/// bound, long ids would be held without one. Minted ids are a few dozen bytes.
inline constexpr std::size_t kMaxEpisodeIdBytes = 4096;

/// The limit a value of the variable gives (nullptr: unset): the value trimmed
/// of white space, an unsigned 64-bit decimal number with an optional leading
/// "+"; anything else (empty, negative, non-numeric, out of range, not UTF-8)
/// gives the default.
std::uint64_t parse_frame_history_limit(const char* value);
/// The limit from the environment, read at every call.
std::uint64_t frame_history_limit();

/// The bytes a plan's frame windows hold across the lanes of an environment.
/// Every product and sum saturates at the largest 64-bit value.
struct HistoryBudget {
  std::uint64_t lanes = 1;  ///< the contract's lane count, at least 1
  std::uint64_t per_lane = 0;
  std::uint64_t total = 0;
};
HistoryBudget history_budget(const std::vector<adapters::HistoryWindow>& windows,
                             std::uint32_t num_envs);
/// Refuses a budget whose total is above the limit (equal passes).
tl::expected<void, Error> check_history_budget(const HistoryBudget& budget, std::uint64_t limit);

/// A compact description of a model input: "uint8[84, 84, 3]", "bytes(len=3)",
/// "number", "text(len=2)", "{a: number, b: ...}", "list(len=2, first=...)".
std::string value_summary(const adapters::Value& value);
/// The error-text line describing the inputs of one prediction: lane 0's
/// summary and the input count, or the no-lanes text.
std::string input_summary(const std::vector<adapters::Value>& inputs);
/// A Model or Internal error with the summary appended on a new line; other
/// variants unchanged.
Error annotate_predict_error(Error error, std::string_view summary);

/// One lane's chunk frames cut to the horizon. With a declared native chunk
/// the frame count must equal it; without one, a chunk shorter than the
/// horizon is used as it is and logged once per `short_chunk_warned` flag.
tl::expected<std::vector<adapters::Value>, Error> take_prefix(
    std::vector<adapters::Value> frames, std::uint32_t horizon,
    std::optional<std::uint32_t> native_chunk, std::atomic<bool>& short_chunk_warned);

/// The same over the leading frames of a chunk of `chunk_len` frames:
/// `frames` holds at least the first min(chunk_len, horizon) of them.
tl::expected<std::vector<adapters::Value>, Error> take_prefix(
    std::vector<adapters::Value> frames, std::size_t chunk_len, std::uint32_t horizon,
    std::optional<std::uint32_t> native_chunk, std::atomic<bool>& short_chunk_warned);

/// The description of a failure that escaped a model or resolver call (an
/// exception's what(), or "unknown exception").
std::string failure_text(const std::exception_ptr& failure);

}  // namespace tovrel::service::model::engine
