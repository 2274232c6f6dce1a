/*
 * Takes an environment request from arrival to answer: it checks the request, starts the
 * environment operation under a deadline, books the outcome in the episode tracker and delivers a
 * response. handle_env_request picks the path by kind; reset, step and render finish in callbacks,
 * while close and configure answer before it returns. A Pending travels along the path and owes
 * the answer until its finish takes it. The handlers share the tracker and touch it under its
 * mutex, and a step must pass validate_step_lanes before apply_step_to_tracker may change
 * anything.
 */
#include "tovrel/grpc/env/handler.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrel/grpc/env/stream.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::env {

// ---------------------------------------------------------------------------
// Error records and checks

pb::env::EnvError env_error_to_proto(const EnvError& error) {
  pb::env::EnvError out;
  out.set_code(to_proto(error.code));
  out.set_message(error.message);
  out.set_is_recoverable(error.is_recoverable);
  // Left unset when there is none, so that an error without debug info does not carry an empty one
  // as if it had been given.
  if (error.debug_info) out.set_debug_info(*error.debug_info);
  return out;
}

// Returns the reason for a refusal, or nothing when the request may go on. A full reset passes
// unchecked, so its callers must cope with seed and id lists of other lengths themselves. The
// length checks come first because they cost nothing, before the flags are allocated. handle_step
// borrows this check for its lane subset, passing no seeds and no ids.
std::optional<std::string> validate_partial_reset(bool partial,
                                                  std::span<const std::uint32_t> env_indices,
                                                  std::span<const std::int64_t> seeds,
                                                  std::size_t episode_ids_len,
                                                  std::uint64_t num_envs) {
  if (!partial) return std::nullopt;
  if (!seeds.empty() && seeds.size() != env_indices.size())
    return fmt::format(
        "partial reset: seeds length {} does not match env_indices length {} (provide one seed per "
        "reset lane, or none)",
        seeds.size(), env_indices.size());
  if (episode_ids_len != 0 && episode_ids_len != env_indices.size())
    return fmt::format(
        "partial reset: episode_ids length {} does not match env_indices length {} (provide one "
        "episode id per reset "
        "lane, or none)",
        episode_ids_len, env_indices.size());
  // One flag per lane: a request may name millions of indices (a message of
  // packed indices), but only num_envs of them can pass.
  std::vector<bool> seen(static_cast<std::size_t>(num_envs), false);
  for (std::uint32_t index : env_indices) {
    // The range check must come before the flag is read, as indexing the vector is unchecked. With
    // 4 lanes, {1, 4} is refused at 4 and {1, 3, 1} at the second 1. Since a repeat ends the loop,
    // it runs at most num_envs + 1 times, however long the list is.
    if (index >= num_envs)
      return fmt::format("partial reset: env_index {} out of range for num_envs {}", index,
                         num_envs);
    if (seen[index]) return fmt::format("partial reset: duplicate env_index {}", index);
    seen[index] = true;
  }
  return std::nullopt;
}

std::string format_reward(double reward) {
  if (std::isnan(reward)) return "NaN";
  if (std::isinf(reward)) return reward > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, reward, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// A position past the end reads as not set, so an empty mask means that no lane ended. Any nonzero
// byte counts as set.
bool mask_at(const std::string& mask, std::size_t i) { return i < mask.size() && mask[i] != 0; }

// A missing reward counts as 0, which lets an environment leave the whole list out.
// validate_step_lanes refuses lists that are only partly filled before this default could cover a
// gap.
double reward_at(const pb::env::StepResponse& r, std::size_t i) {
  return i < static_cast<std::size_t>(r.rewards_size()) ? r.rewards(static_cast<int>(i)) : 0.0;
}

}  // namespace

// Checks a step's answer against the tracker without changing it, so a refused step leaves the
// episodes as they were. The caller must hold the tracker's lock from here through
// apply_step_to_tracker; otherwise another request could open or end an episode between the check
// and the booking. Values are matched to lanes by position: for lanes {5, 7}, rewards[1] belongs
// to lane 7.
tl::expected<void, EnvError> validate_step_lanes(const pb::env::StepResponse& response,
                                                 std::span<const std::uint32_t> lanes,
                                                 bool next_step, const EpisodeTracker& tracker) {
  const std::size_t n = lanes.size();
  const std::pair<std::string_view, std::size_t> lengths[] = {
      {"rewards", static_cast<std::size_t>(response.rewards_size())},
      {"terminated_mask", response.terminated_mask().size()},
      {"truncated_mask", response.truncated_mask().size()},
  };
  for (const auto& [field, len] : lengths) {
    // Empty is allowed and stands for the default on every lane. With 4 lanes, lengths 0 and 4
    // pass, while 3 is refused because lane 3 would silently read as unfinished or unrewarded.
    if (len != 0 && len != n)
      return tl::unexpected(EnvError::make(
          EnvErrorCode::Internal, fmt::format("StepResponse.{} has length {}, which is neither "
                                              "empty nor the env's lane count {}; a partial "
                                              "per-lane vector would silently mask lanes",
                                              field, len, n)));
  }
  // The remaining rules concern the step that delivers an autoreset observation, which exists in
  // next-step mode only. In other modes a lane without an episode is let through here.
  if (!next_step || n == 0) return {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t lane = lanes[i];
    // A lane with a running episode may report any reward and any ending. What follows applies to
    // lanes between two episodes.
    if (tracker.active(lane) != nullptr) continue;
    if (!tracker.pending_autoreset(lane))
      return tl::unexpected(EnvError::make(
          EnvErrorCode::Internal,
          fmt::format(
              "NEXT_STEP lane {} was stepped with no active episode and no pending autoreset; "
              "reset the lane "
              "before stepping it, and the env may only autoreset the step after a completion",
              lane)));
    const bool done =
        mask_at(response.terminated_mask(), i) || mask_at(response.truncated_mask(), i);
    if (done)
      return tl::unexpected(EnvError::make(
          EnvErrorCode::Internal,
          fmt::format("NEXT_STEP lane {} reported a terminal step where its autoreset observation "
                      "was expected; after "
                      "a completion the env must deliver one fresh (non-terminal) observation",
                      lane)));
    const double reward = reward_at(response, i);
    // Written as a negated equality so that NaN is refused too: NaN compares unequal to 0, whereas
    // a test for greater or less than 0 would let it pass. Negative zero equals 0 and is accepted.
    if (!(reward == 0.0))
      return tl::unexpected(EnvError::make(
          EnvErrorCode::Internal, fmt::format("NEXT_STEP lane {} carried a non-zero reward ({}) on "
                                              "its autoreset observation; the fresh "
                                              "observation after a completion must carry reward 0",
                                              lane, format_reward(reward))));
  }
  return {};
}

namespace {

// Only a real boolean counts as a flag. A number 1, a list that is too short or a value that is no
// list at all reads as false.
bool list_item_is_true(const pb::spaces::MetaValue& value, std::size_t i) {
  if (!value.has_list() || i >= static_cast<std::size_t>(value.list().items_size())) return false;
  const auto& flag = value.list().items(static_cast<int>(i));
  return flag.kind_case() == pb::spaces::MetaValue::kBool && flag.bool_();
}

// Lane i's part of a vector environment's info in Gymnasium's batched form:
// a key holds one item per lane (a nested map holds such keys itself) and
// "_key" beside it flags the lanes that set it. The keys lane i set, with
// its items; empty when it set none.
pb::spaces::MetaMap lane_part(const pb::spaces::MetaMap& batched, std::size_t i) {
  pb::spaces::MetaMap out;
  const auto& entries = batched.entries();
  for (const auto& [key, value] : entries) {
    // For {"score": [5, 7], "_score": [true, false]}, lane 0 gets {"score": 5} and lane 1 gets
    // nothing. The flag entry itself is left out unless a "__score" flags it in turn, so an
    // unflagged key is skipped rather than guessed at.
    auto flags = entries.find("_" + key);
    if (flags == entries.end() || !list_item_is_true(flags->second, i)) continue;
    // A nested map is split by the same lane position, since its own keys hold the per-lane lists.
    // It is kept even if it comes out empty, because the outer flag said that the lane set the
    // key. A flagged value that is neither a map nor a long enough list is dropped.
    if (value.has_map()) {
      *(*out.mutable_entries())[key].mutable_map() = lane_part(value.map(), i);
    } else if (value.has_list() && i < static_cast<std::size_t>(value.list().items_size())) {
      (*out.mutable_entries())[key] = value.list().items(static_cast<int>(i));
    }
  }
  return out;
}

// The final info of the finished lane at position i of a step covering
// `lane_count` lanes.
std::optional<pb::spaces::MetaMap> final_info_at(const pb::env::StepResponse& response,
                                                 std::size_t i, std::size_t lane_count) {
  if (!response.has_infos()) return std::nullopt;
  const auto& entries = response.infos().entries();
  auto fi = entries.find("final_info");
  if (fi == entries.end()) {
    // Without a "final_info" key, a single lane needs no splitting: the whole info of the
    // finishing step is its own.
    if (lane_count == 1) return response.infos();
    // A vector environment that restarts lanes on the next step, or not at
    // all, reports the finishing step's info batched with the other lanes'.
    pb::spaces::MetaMap part = lane_part(response.infos(), i);
    if (part.entries().empty()) return std::nullopt;
    return part;
  }
  auto mask = entries.find("_final_info");
  // When the mask is present it decides alone, even for a single lane: a missing, false or
  // non-boolean flag means no final info. Without a mask, only a single lane can be matched to the
  // value with certainty, so several lanes get none.
  if (mask != entries.end()) {
    const auto& m = mask->second;
    if (!m.has_list() || i >= static_cast<std::size_t>(m.list().items_size())) return std::nullopt;
    const auto& flag = m.list().items(static_cast<int>(i));
    if (!(flag.kind_case() == pb::spaces::MetaValue::kBool && flag.bool_())) return std::nullopt;
  } else if (lane_count != 1) {
    return std::nullopt;
  }
  const auto& value = fi->second;
  // A map is returned whole, whatever the position.
  if (value.has_map()) return value.map();
  // A list is read at the lane's position in the step, not at its lane number. An item that is not
  // a map yields no final info, so the episode is completed without one.
  if (value.has_list() && i < static_cast<std::size_t>(value.list().items_size())) {
    const auto& item = value.list().items(static_cast<int>(i));
    if (item.has_map()) return item.map();
  }
  return std::nullopt;
}

}  // namespace

// Books a checked step and puts the finished episodes into its response. Call it under the
// tracker's lock and only after validate_step_lanes has accepted the same response and lanes. In
// next-step mode a lane goes through three steps: the one that ends its episode marks the lane,
// the next delivers the fresh observation and opens an episode with 0 steps, and the one after
// that counts as its first.
void apply_step_to_tracker(pb::env::StepResponse& response, std::span<const std::uint32_t> lanes,
                           bool next_step,
                           const google::protobuf::RepeatedPtrField<std::string>& episode_ids,
                           EpisodeTracker& tracker) {
  // Episodes that a reset cut short since the last drain have had no answer to travel in, so they
  // go out with this step, ahead of those it finishes.
  std::vector<pb::env::EpisodeMetadata> completed = tracker.take_interrupted();
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::uint32_t lane = lanes[i];
    const bool terminated = mask_at(response.terminated_mask(), i);
    const bool truncated = mask_at(response.truncated_mask(), i);
    const double reward = reward_at(response, i);
    if (tracker.active(lane) != nullptr) {
      // Recorded before the ending is looked at, so that the final step and its reward are part of
      // the completed episode.
      tracker.record_step(lane, reward);
      if (terminated || truncated) {
        auto info = final_info_at(response, i, lanes.size());
        // The episode is there, as the lane was found active above and the lock is held. Taking it
        // out leaves the lane free: a later start_episode finds nothing to interrupt and does not
        // report the same episode twice.
        auto episode = tracker.take_active(lane);
        completed.push_back(std::move(*episode).complete(terminated, truncated, std::move(info)));
        // The mark is what sends the lane's next step into the branch below. In other modes no
        // mark is set, and a new episode has to come from a reset.
        if (next_step) tracker.mark_pending_autoreset(lane);
      }
    } else if (tracker.pending_autoreset(lane)) {
      // The ids match the step's lanes by position, and a missing one becomes an empty id. The
      // seed stays unknown, because no request named one for this restart. The step's reward is
      // not recorded, as validate_step_lanes has made sure it is 0.
      std::string id = i < static_cast<std::size_t>(episode_ids.size())
                           ? episode_ids.Get(static_cast<int>(i))
                           : std::string();
      tracker.start_episode(lane, std::nullopt, std::move(id));
    }
  }
  auto* out = response.mutable_completed_episodes();
  // Whatever the environment put into this field is discarded; the tracker's records are the ones
  // that count.
  out->Clear();
  out->Reserve(static_cast<int>(completed.size()));
  for (auto& record : completed) *out->Add() = std::move(record);
}

// Adds up the raw bytes of the leaves, leaving out the encoding around them. Null stands for an
// absent observation and gives 0.
std::size_t space_value_len(const pb::spaces::SpaceValue* value) {
  if (value == nullptr) return 0;
  std::size_t total = 0;
  for (const auto& leaf : value->leaves()) total += leaf.size();
  return total;
}

// An estimate for the log, not the message's size on the wire: it counts observation leaves,
// encoded infos, the frame or the error's texts. Close and configure answers give 0, even when a
// close carries episode records.
std::size_t join_response_payload_bytes(const pb::env::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::env::JoinResponse::kReset: {
      const auto& r = response.reset();
      return space_value_len(r.has_observation() ? &r.observation() : nullptr) +
             (r.has_infos() ? r.infos().ByteSizeLong() : 0);
    }
    case pb::env::JoinResponse::kStep: {
      const auto& r = response.step();
      return space_value_len(r.has_observation() ? &r.observation() : nullptr) +
             (r.has_infos() ? r.infos().ByteSizeLong() : 0);
    }
    case pb::env::JoinResponse::kRender:
      return response.render().has_frame() ? response.render().frame().size() : 0;
    case pb::env::JoinResponse::kError:
      return response.error().message().size() + response.error().debug_info().size();
    default:
      return 0;
  }
}

std::string_view response_kind_name(const pb::env::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::env::JoinResponse::kReset:
      return "reset_ok";
    case pb::env::JoinResponse::kStep:
      return "step_ok";
    case pb::env::JoinResponse::kRender:
      return "render_ok";
    case pb::env::JoinResponse::kClose:
      return "close_ok";
    case pb::env::JoinResponse::kConfigure:
      return "configure_ok";
    case pb::env::JoinResponse::kError:
      return "error";
    default:
      return "empty";
  }
}

// ---------------------------------------------------------------------------
// Deadlines

exec::Deadline request_deadline(std::uint64_t timeout_ms) {
  // A timeout of 0 means that the request may run without limit, not that it has expired already.
  if (timeout_ms == 0) return exec::kNoDeadline;
  using Ms = std::chrono::milliseconds;
  // The longest duration in whole milliseconds. Were Duration a signed 64-bit count of
  // nanoseconds, this would be 9223372036854. A request at or above the limit is treated as having
  // no deadline, because converting it to the finer unit could overflow and give a deadline in the
  // past.
  constexpr auto max_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<Ms>(exec::Duration::max()).count());
  if (timeout_ms >= max_ms) return exec::kNoDeadline;
  return exec::deadline_after(
      std::chrono::duration_cast<exec::Duration>(Ms(static_cast<Ms::rep>(timeout_ms))));
}

namespace detail {

void log_deadline_exceeded(std::string_view operation, std::uint64_t timeout_ms) {
  TOVREL_WARN(kServerLogTarget,
              fmt::format("{} exceeded {}ms deadline; draining the in-flight operation to "
                          "completion before serving "
                          "the next request to avoid concurrent access to the environment",
                          operation, timeout_ms),
              log::kv("operation", operation), log::kv("timeout_ms", timeout_ms));
}

void log_late_outcome(std::string_view operation, const EnvError* error) {
  // A null error means that the operation succeeded late; otherwise it points to the failure that
  // is being dropped.
  if (error == nullptr) {
    TOVREL_WARN(
        kServerLogTarget,
        fmt::format(
            "{} completed after its deadline; result discarded (client already received a timeout "
            "error)",
            operation),
        log::kv("operation", operation));
  } else {
    TOVREL_WARN(kServerLogTarget,
                fmt::format("{} failed after its deadline; error discarded (client already "
                            "received a timeout error)",
                            operation),
                log::kv("operation", operation), log::kv("error", error->to_string()));
  }
}

EnvError deadline_error(std::string_view operation, std::uint64_t timeout_ms) {
  return EnvError::make(EnvErrorCode::Timeout,
                        fmt::format("{} timed out after {}ms", operation, timeout_ms));
}

EnvError lost_operation_error(std::string_view operation) {
  return EnvError::make(
      EnvErrorCode::Internal,
      fmt::format("{} ended without a result (the environment dropped the operation)", operation));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// handle_env_request

namespace {

using Reply = exec::UniqueFunction<void(pb::env::JoinResponse&&)>;
using Clock = std::chrono::steady_clock;

// What every path of one request carries to its answer. A request whose
// handling broke off before answering (an exception in the bookkeeping) is
// answered with an Internal error when its Pending goes away.
struct Pending {
  // The id is moved into the response by finish, so a Pending can answer once and is spent
  // afterwards. An answer that still holds a callable is the sign that the request is unanswered,
  // and the destructor goes by it.
  std::string request_id;
  Clock::time_point start;
  log::Span span;
  Reply answer;

  Pending(std::string id, Clock::time_point t, log::Span s, Reply a)
      : request_id(std::move(id)), start(t), span(std::move(s)), answer(std::move(a)) {}
  // Handing a Pending on hands on the duty to answer. The object left behind is still destroyed,
  // and it stays quiet only because its moved-from answer tests empty.
  Pending(Pending&&) noexcept = default;
  // A member-wise assignment would overwrite an answer still owed without calling it, and the
  // caller would wait in vain.
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (!answer) return;
    // Building or delivering the error can throw as well. An exception leaving a destructor would
    // end the process, so it is swallowed here.
    try {
      fail(EnvError::make(EnvErrorCode::Internal,
                          "request handling failed before an answer was ready"));
    } catch (...) {
    }
  }

  void finish(pb::env::JoinResponse&& response, const proto::EndpointPhases* phases) {
    // Taken out before anything else, so that the destructor finds an empty answer and cannot send
    // a second response.
    Reply deliver = std::move(answer);
    answer = Reply();
    response.set_request_id(std::move(request_id));
    // Read after the operation and the bookkeeping, so the total covers both, but not the delivery
    // itself.
    response.set_endpoint_total_ns(proto::elapsed_ns(start));
    // Null when the environment returned no timings: failed operations, refused requests, and
    // close and configure, which do not call it.
    if (phases != nullptr) proto::write_phases(*phases, response);
    TOVREL_DEBUG(kServerLogTarget, "env join response prepared",
                 log::kv("response_kind", response_kind_name(response)),
                 log::kv("payload_bytes", join_response_payload_bytes(response)));
    // Delivered last, since the response is given away here and the log line above still reads it.
    deliver(std::move(response));
  }

  void fail(const EnvError& error, const proto::EndpointPhases* phases = nullptr,
            google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>* interrupted = nullptr) {
    pb::env::JoinResponse response;
    *response.mutable_error() = env_error_to_proto(error);
    if (interrupted != nullptr)
      response.mutable_error()->mutable_interrupted_episodes()->Swap(interrupted);
    finish(std::move(response), phases);
  }
};

// The field's first `limit` elements (all of them by default).
template <class T>
std::vector<T> copy_field(const google::protobuf::RepeatedField<T>& f,
                          std::size_t limit = static_cast<std::size_t>(-1)) {
  // The smaller of size and limit fits an int because the field's own size is one. 10 elements
  // with a limit of 4 give the first 4; with the default limit all 10 are copied.
  return std::vector<T>(
      f.begin(), f.begin() + static_cast<int>(std::min(static_cast<std::size_t>(f.size()), limit)));
}

// A view, not a copy: it holds only while the field is neither changed nor moved away. The
// handlers use it for checks that are done before the request goes to the environment.
template <class T>
std::span<const T> span_of(const google::protobuf::RepeatedField<T>& f) {
  return {f.data(), static_cast<std::size_t>(f.size())};
}

// 0, 1, ..., count - 1 for the usual lane counts, without an allocation;
// empty beyond the table.
std::span<const std::uint32_t> first_lanes(std::uint64_t count) {
  // Built at compile time and kept for the whole run, so a span into it may be stored with a step
  // that finishes much later.
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> lanes{};
    for (std::uint32_t i = 0; i < lanes.size(); ++i) lanes[i] = i;
    return lanes;
  }();
  // The caller tells a miss by comparing the span's size with the count. 256 lanes are served from
  // the table and 257 give an empty span; a count of 0 gives an empty span that matches.
  if (count > kTable.size()) return {};
  return {kTable.data(), static_cast<std::size_t>(count)};
}

std::vector<std::uint32_t> all_lanes(std::uint64_t count) {
  std::vector<std::uint32_t> lanes(count);
  for (std::uint64_t i = 0; i < count; ++i) lanes[i] = static_cast<std::uint32_t>(i);
  return lanes;
}

// Starts the environment operation; an exception thrown while starting it is
// an Internal failure of that operation.
template <class R, class Start>
EnvFuture<R> start_operation(std::string_view operation, Start&& start) {
  // The failure becomes a future that is already settled, so it takes the same road through the
  // deadline code and the callback as a failure reported by the operation itself.
  try {
    return start();
  } catch (const std::exception& e) {
    return ready_error<R>(
        EnvError::make(EnvErrorCode::Internal, fmt::format("{} failed: {}", operation, e.what())));
  } catch (...) {
    return ready_error<R>(
        EnvError::make(EnvErrorCode::Internal, fmt::format("{} failed", operation)));
  }
}

std::size_t info_bytes(const pb::spaces::MetaMap* infos) {
  return infos ? infos->ByteSizeLong() : 0;
}

// A reset covers the named lanes, or all of them when none are named. Everything needed later is
// copied or taken out first, because the request itself is moved into the environment. Episodes
// are opened only once the environment has succeeded, so after a failed reset the lanes go on with
// the episodes they had.
void handle_reset(const RequestContext& ctx, pb::env::ResetRequest&& request, Pending&& pending) {
  const bool partial = request.env_indices_size() > 0;
  const std::uint64_t lanes = ctx.env->lane_count();

  // Checked in place: a request may carry millions of indices, seeds or ids,
  // and only what passes is kept (no more than the lanes' worth).
  if (auto refusal =
          validate_partial_reset(partial, span_of(request.env_indices()), span_of(request.seeds()),
                                 static_cast<std::size_t>(request.episode_ids_size()), lanes)) {
    EnvError error = EnvError::make(EnvErrorCode::InvalidAction, std::move(*refusal));
    TOVREL_ERROR(kServerLogTarget, "env reset failed", log::kv("error", error.to_string()));
    pending.fail(error);
    return;
  }
  std::vector<std::uint32_t> indices = copy_field(request.env_indices());
  // The episodes opened read one seed per reset lane at most.
  const std::size_t reset_count = partial ? indices.size() : static_cast<std::size_t>(lanes);
  // A full reset is not checked for length, so surplus seeds are cut here: 10 seeds for 4 lanes
  // keep the first 4. The environment still receives the whole request.
  std::vector<std::int64_t> seeds = copy_field(request.seeds(), reset_count);
  // Taken, not copied: the environment does not read them.
  google::protobuf::RepeatedPtrField<std::string> ids;
  // The swap leaves the request with an empty id list, while the seeds stay in it for the
  // environment to read.
  ids.Swap(request.mutable_episode_ids());
  const std::uint64_t timeout_ms = request.timeout_ms();
  // The lanes a reset opens episodes on, shared by the path of the answer
  // and the path of a late one.
  struct ResetLanes {
    bool partial = false;
    std::vector<std::uint32_t> indices;
    std::vector<std::int64_t> seeds;
    google::protobuf::RepeatedPtrField<std::string> ids;
    std::uint64_t lanes = 0;
    bool spread = false;  // one seed for every lane, lane k's the seed plus k

    // Opens one episode per reset lane; the number of lanes. Under the
    // tracker's lock.
    std::size_t start_episodes(EpisodeTracker& tracker) {
      // In a partial reset k is a position in the request, so seeds[k] and ids[k] belong to lane
      // indices[k]. In a full reset position and lane are the same.
      const std::size_t count = partial ? indices.size() : static_cast<std::size_t>(lanes);
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t lane = partial ? indices[k] : static_cast<std::uint32_t>(k);
        std::optional<std::int64_t> seed;
        // A seed of 100 over 3 lanes is noted as 100, 101 and 102. Without spreading, a lane
        // beyond the seeds given is noted as unseeded.
        if (spread) {
          // (A seed past the 64-bit range is not noted.)
          std::int64_t sum = 0;
          if (!__builtin_add_overflow(seeds[0], static_cast<std::int64_t>(k), &sum)) seed = sum;
        } else if (k < seeds.size()) {
          seed = seeds[k];
        }
        std::string id =
            k < static_cast<std::size_t>(ids.size()) ? ids.Get(static_cast<int>(k)) : std::string();
        // If the lane still has an episode, the tracker finishes it as truncated and keeps the
        // record for the next step or close to deliver.
        tracker.start_episode(lane, seed, std::move(id));
      }
      return count;
    }
  };
  // Needs exactly one seed, a full reset and an environment that says it spreads one. Otherwise a
  // single seed is noted for the first reset lane alone.
  const bool spread = !partial && seeds.size() == 1 && ctx.env->spreads_one_seed();
  auto book = std::make_shared<ResetLanes>(
      ResetLanes{partial, std::move(indices), std::move(seeds), std::move(ids), lanes, spread});
  // A reset answered with its time-out was still performed: its lanes are
  // in new episodes (the ids the caller minted for them), which the steps
  // after it go on.
  exec::UniqueFunction<void(EnvOutput<pb::env::ResetResponse>&)> performed_late =
      [tracker = ctx.tracker, book](EnvOutput<pb::env::ResetResponse>&) {
        std::lock_guard g(tracker->mutex);
        book->start_episodes(tracker->tracker);
      };
  // The request is gone after this call; the timeout and the lane data were saved above for that
  // reason. The lambda may capture by reference because it runs before start_operation returns.
  auto future = start_operation<pb::env::ResetResponse>(
      "env.reset", [&] { return ctx.env->reset(std::move(request)); });
  run_env_op_with_deadline<pb::env::ResetResponse>(
      "env.reset", timeout_ms, std::move(future), ctx.timers,
      [tracker = ctx.tracker, book,
       pending = std::move(pending)](EnvResult<pb::env::ResetResponse>&& result) mutable {
        // The callback can run long after the handler has returned, so the request's span is
        // entered again for its log lines.
        auto entered = pending.span.enter();
        if (!result) {
          TOVREL_ERROR(kServerLogTarget, "env reset failed",
                       log::kv("error", result.error().to_string()));
          pending.fail(result.error());
          return;
        }
        EnvOutput<pb::env::ResetResponse>& out = *result;
        {
          // Episodes open before the answer goes out, so a client that steps as soon as it has the
          // answer finds its lanes active. The lock ends with this block, which keeps the delivery
          // below from running under it.
          std::lock_guard g(tracker->mutex);
          const std::size_t count = book->start_episodes(tracker->tracker);
          TOVREL_DEBUG(
              kServerLogTarget, "env reset completed",
              log::kv("obs_bytes",
                      space_value_len(out.response.has_observation() ? &out.response.observation()
                                                                     : nullptr)),
              log::kv("info_bytes",
                      info_bytes(out.response.has_infos() ? &out.response.infos() : nullptr)),
              log::kv("episode_count", count));
        }
        pb::env::JoinResponse response;
        *response.mutable_reset() = std::move(out.response);
        pending.finish(std::move(response), &out.phases);
      },
      std::move(performed_late));
}

// Steps the named lanes, or all of them when none are named. The order matters: refuse what cannot
// run, save the lanes and ids, start the environment, then check and book its answer under one
// hold of the lock. A refusal before the start changes neither the environment nor the tracker.
void handle_step(const RequestContext& ctx, pb::env::StepRequest&& request, Pending&& pending) {
  const bool subset = request.env_indices_size() > 0;
  const std::uint64_t lane_total = ctx.env->lane_count();
  const bool next_step = ctx.env->contract().autoreset_mode == spaces::AutoresetMode::NextStep;

  if (subset && !ctx.steps_lanes) {
    TOVREL_ERROR(kServerLogTarget, "StepRequest.env_indices set but this env does not step lanes");
    pending.fail(EnvError::make(
        EnvErrorCode::Unsupported,
        "subset stepping (StepRequest.env_indices) is not supported by this environment"));
    return;
  }
  if (subset) {
    // Checked in place, before a copy: see handle_reset.
    if (auto refusal =
            validate_partial_reset(true, span_of(request.env_indices()), {}, 0, lane_total)) {
      std::string text = std::move(*refusal);
      // The borrowed check speaks of a partial reset, so its wording is changed: "partial reset:
      // duplicate env_index 3" becomes "subset step: duplicate env_index 3". 13 characters are
      // replaced by 11, and the search goes on 11 past the match, just behind the new text.
      for (std::size_t at = text.find("partial reset"); at != std::string::npos;
           at = text.find("partial reset", at + 11))
        text.replace(at, 13, "subset step");
      EnvError error = EnvError::make(EnvErrorCode::InvalidAction, std::move(text));
      TOVREL_ERROR(kServerLogTarget, "env step failed", log::kv("error", error.to_string()));
      pending.fail(error);
      return;
    }
  }
  // The lanes and episode ids the answer is checked and counted against,
  // shared by the path of the answer and the path of a late one, with the
  // request's answer: the two callables that wait for the outcome hold no
  // more than it and the tracker, and are stored without an allocation.
  struct StepLanes {
    explicit StepLanes(Pending&& p) : pending(std::move(p)) {}
    // When it points into the vector below, that vector must not change afterwards, as growing it
    // would leave the span dangling. The object stays in one place on the heap, shared by both
    // callables.
    std::span<const std::uint32_t> lanes;  // into `owned`, or the lane table
    std::vector<std::uint32_t> owned;
    google::protobuf::RepeatedPtrField<std::string> ids;
    // The episodes a step answered with its time-out ended all the same.
    google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata> ended_late;
    bool subset = false;
    bool next_step = false;
    // Since the answer lives here, it is owed until the last callable holding this object goes. If
    // both are dropped without running, the destructor of Pending still answers with an error.
    Pending pending;
  };
  auto book = std::make_shared<StepLanes>(std::move(pending));
  book->subset = subset;
  book->next_step = next_step;
  if (subset) {
    book->owned = copy_field(request.env_indices());
    book->lanes = book->owned;
  } else if (auto first = first_lanes(lane_total); first.size() == lane_total) {
    // The usual full step: the span points at the static table and nothing is allocated. Larger
    // environments fall through to a list of their own.
    book->lanes = first;
  } else {
    book->owned = all_lanes(lane_total);
    book->lanes = book->owned;
  }
  // Taken, not copied: the environment does not read them.
  if (request.episode_ids_size() > 0) book->ids.Swap(request.mutable_episode_ids());
  const std::uint64_t timeout_ms = request.timeout_ms();
  // A step answered with its time-out was still performed: the tracker
  // counts it, and the time-out answer carries the episodes it ended (as
  // the error's interrupted episodes), so that they are neither lost nor
  // their ids taken again by the next episodes of their lanes.
  exec::UniqueFunction<void(EnvOutput<pb::env::StepResponse>&)> performed_late =
      [tracker = ctx.tracker, book](EnvOutput<pb::env::StepResponse>& out) {
        // The late result goes through the same check as one in time. If it breaks the rules, the
        // tracker stays as it is and no ended episodes are handed over.
        std::lock_guard g(tracker->mutex);
        if (!validate_step_lanes(out.response, book->lanes, book->next_step, tracker->tracker))
          return;
        apply_step_to_tracker(out.response, book->lanes, book->next_step, book->ids,
                              tracker->tracker);
        // Moves the records to where the failure path of the callback below picks them up. For a
        // step that failed in another way the list is simply empty.
        book->ended_late.Swap(out.response.mutable_completed_episodes());
      };
  // The lanes were copied into the shared object or come from the table, so the span does not
  // depend on the request that is moved away here.
  auto future = start_operation<pb::env::StepResponse>(
      "env.step", [&] { return ctx.env->step(std::move(request)); });
  run_env_op_with_deadline<pb::env::StepResponse>(
      "env.step", timeout_ms, std::move(future), ctx.timers,
      [tracker = ctx.tracker, book = std::move(book)](EnvResult<pb::env::StepResponse>&& result) {
        const std::span<const std::uint32_t> lanes = book->lanes;
        const bool next_step = book->next_step;
        Pending& pending = book->pending;
        auto entered = pending.span.enter();
        if (!result) {
          TOVREL_ERROR(kServerLogTarget, "env step failed",
                       log::kv("error", result.error().to_string()));
          // The second argument is null because a failed operation brings no timings.
          pending.fail(result.error(), nullptr, &book->ended_late);
          return;
        }
        EnvOutput<pb::env::StepResponse>& out = *result;
        // Names the lanes in the order they were requested, so the client can match position i of
        // the rewards and masks to a lane. For lanes {5, 7}, the second reward is lane 7's. In a
        // full step the position is the lane itself.
        if (book->subset) out.response.mutable_env_indices()->Assign(lanes.begin(), lanes.end());
        {
          // One lock covers check and booking. It is a unique_lock so that the refusal branch can
          // release it early, before logging and answering.
          std::unique_lock g(tracker->mutex);
          if (auto checked = validate_step_lanes(out.response, lanes, next_step, tracker->tracker);
              !checked) {
            g.unlock();
            TOVREL_ERROR(kServerLogTarget, "env step contract violation",
                         log::kv("error", checked.error().to_string()));
            // The refused step still reports where its time went.
            pending.fail(checked.error(), &out.phases);
            return;
          }
          // Also fills in the completed episodes, so it has to run before the response is moved
          // into the answer below.
          apply_step_to_tracker(out.response, lanes, next_step, book->ids, tracker->tracker);
          TOVREL_TRACE(
              kServerLogTarget, "env step completed",
              log::kv("obs_bytes",
                      space_value_len(out.response.has_observation() ? &out.response.observation()
                                                                     : nullptr)),
              log::kv("info_bytes",
                      info_bytes(out.response.has_infos() ? &out.response.infos() : nullptr)),
              log::kv("lanes", lanes.size()),
              log::kv("completed_episodes", out.response.completed_episodes_size()));
        }
        pb::env::JoinResponse response;
        *response.mutable_step() = std::move(out.response);
        // The timings are still valid here: only the response was moved out of the output.
        pending.finish(std::move(response), &out.phases);
      },
      std::move(performed_late));
}

// Rendering leaves episodes alone, so it takes no lock and passes no callback for a late result: a
// frame that comes after the deadline has nothing to book.
void handle_render(const RequestContext& ctx, pb::env::RenderRequest&& request, Pending&& pending) {
  const std::uint64_t timeout_ms = request.timeout_ms();
  auto future = start_operation<pb::env::RenderResponse>(
      "env.render", [&] { return ctx.env->render(std::move(request)); });
  run_env_op_with_deadline<pb::env::RenderResponse>(
      "env.render", timeout_ms, std::move(future), ctx.timers,
      [pending = std::move(pending)](EnvResult<pb::env::RenderResponse>&& result) mutable {
        auto entered = pending.span.enter();
        if (!result) {
          TOVREL_ERROR(kServerLogTarget, "env render failed",
                       log::kv("error", result.error().to_string()));
          pending.fail(result.error());
          return;
        }
        EnvOutput<pb::env::RenderResponse>& out = *result;
        TOVREL_DEBUG(
            kServerLogTarget, "env render completed",
            log::kv("frame_bytes", out.response.has_frame() ? out.response.frame().size() : 0));
        pb::env::JoinResponse response;
        *response.mutable_render() = std::move(out.response);
        pending.finish(std::move(response), &out.phases);
      });
}

// An empty list gives "[]"; the separator is written before each item but the first, so none
// trails at the end.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// Starts the handling of a request and hands its response to the given callable. That callable can
// run before this function returns, as it does for refusals, close and configure, so the caller
// must not hold a lock that it needs.
void handle_env_request(const RequestContext& context, pb::env::JoinRequest&& request,
                        Reply answer) {
  log::Span span = TOVREL_SPAN(
      log::Level::Info, kServerLogTarget, "tovrel.grpc.server.handle_request",
      log::kv("request_id", request.request_id()), log::kv("request_kind", request_kind(request)));
  auto entered = span.enter();
  // The id is moved out only after the span above has logged it. Its move leaves the request's
  // kind untouched, so the switch below still sees the right arm.
  Pending pending{std::move(*request.mutable_request_id()), Clock::now(), std::move(span),
                  std::move(answer)};
  // Fixed above so that even a failure inside the environment call is timed
  // from the very start.
  switch (request.kind_case()) {
    case pb::env::JoinRequest::kReset:
      handle_reset(context, std::move(*request.mutable_reset()), std::move(pending));
      return;
    case pb::env::JoinRequest::kStep:
      handle_step(context, std::move(*request.mutable_step()), std::move(pending));
      return;
    case pb::env::JoinRequest::kRender:
      handle_render(context, std::move(*request.mutable_render()), std::move(pending));
      return;
    // Ends the bookkeeping only; the environment is not called. Running episodes are returned as
    // truncated, behind those interrupted earlier and not yet delivered. A second close finds
    // nothing left and returns an empty list.
    case pb::env::JoinRequest::kClose: {
      std::vector<pb::env::EpisodeMetadata> finals;
      {
        std::lock_guard g(context.tracker->mutex);
        finals = context.tracker->tracker.complete_all("client close");
      }
      pb::env::JoinResponse response;
      auto* out = response.mutable_close()->mutable_final_episodes();
      out->Reserve(static_cast<int>(finals.size()));
      for (auto& record : finals) *out->Add() = std::move(record);
      pending.finish(std::move(response), nullptr);
      return;
    }
    case pb::env::JoinRequest::kConfigure: {
      const std::string& edition = request.configure().selected_workflow_edition();
      // A runtime that names no edition is accepted as it is; one that names an edition must name
      // one this build supports.
      if (edition.empty() || proto::is_supported_edition(edition)) {
        pb::env::JoinResponse response;
        // Selects the configure arm although it has nothing to fill in. Without this call the
        // response would have no kind and could not be told from an empty one.
        response.mutable_configure();
        pending.finish(std::move(response), nullptr);
        return;
      }
      // Marked as not recoverable: the set of supported editions does not change between requests,
      // so sending the same one again would be refused again.
      pending.fail(EnvError{
          EnvErrorCode::InvalidAction,
          fmt::format("runtime pinned this env to workflow edition {}, which this env build does "
                      "not implement (implements {})",
                      proto::quote_peer_edition(edition),
                      debug_list(proto::supported_workflow_editions())),
          false, std::nullopt});
      return;
    }
    // Also reached by a request kind this build does not know, since protobuf keeps such a field
    // aside as unknown and reports that no kind is set. Marked as recoverable, because a different
    // request on the same environment can still be served.
    default:
      pending.fail(EnvError{
          EnvErrorCode::Unsupported,
          "empty or unrecognized Join request (a newer-edition arm this build does not implement?)",
          true, std::nullopt});
      return;
  }
}

// Holds the calling thread until the answer is there. It must not be called on a thread that the
// operation itself needs in order to finish, or both would wait for good. A request without a
// timeout can block for as long as the environment takes.
pb::env::JoinResponse handle_env_request_blocking(const RequestContext& context,
                                                  pb::env::JoinRequest request) {
  // The sending half moves into the callable, so it lives exactly as long as an answer is still
  // possible; this thread keeps the receiving half.
  auto [tx, rx] = exec::OneShot<pb::env::JoinResponse>::make();
  handle_env_request(context, std::move(request),
                     [tx = std::move(tx)](pb::env::JoinResponse&& response) mutable {
                       (void)tx.send(std::move(response));
                     });
  auto received = rx.recv();
  // The handler always answers; the fallback only covers a broken promise.
  if (!received) {
    pb::env::JoinResponse response;
    *response.mutable_error() =
        env_error_to_proto(EnvError::make(EnvErrorCode::Internal, "request was not answered"));
    return response;
  }
  return std::move(*received);
}

}  // namespace tovrel::rpc::env
