#include "tovrel/core/env/lanes.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/saturating.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"

namespace tovrel::service {

namespace {

constexpr std::string_view kLaneLogTarget = "tovrel_core::env::lanes";

using base::saturating_add;

// An environment that records no user time of its own gets the duration of
// the call as measured here.
template <class T>
void reply_with(LaneReplySender<T>& reply, tl::expected<T, EnvRuntimeError> outcome,
                proto::EndpointPhases phases, std::uint64_t queue_ns,
                std::chrono::steady_clock::time_point started) {
  if (outcome) {
    phases.queue_ns = queue_ns;
    if (phases.user_ns == 0) phases.user_ns = proto::elapsed_ns(started);
    (void)reply.send(LaneReply<T>(LaneOutput<T>{std::move(*outcome), phases}));
  } else {
    (void)reply.send(LaneReply<T>(tl::unexpect, std::move(outcome.error())));
  }
}

// Runs one job on the lane's environment and answers it. False when the
// environment threw: the lane then ends, the job in hand unanswered.
bool run_job(std::size_t lane, Env& env, lanes::Job& job, std::uint64_t queue_ns) {
  try {
    const auto started = std::chrono::steady_clock::now();
    std::visit(
        [&](auto& j) {
          using J = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<J, lanes::ResetJob>) {
            auto r = env.reset(j.seed, std::move(j.options), j.timeout_ms);
            reply_with(j.reply, std::move(r), env.take_phases(), queue_ns, started);
          } else if constexpr (std::is_same_v<J, lanes::StepJob>) {
            auto r = env.step(std::move(j.action), j.timeout_ms);
            reply_with(j.reply, std::move(r), env.take_phases(), queue_ns, started);
          } else if constexpr (std::is_same_v<J, lanes::RenderJob>) {
            auto r = env.render(j.request);
            reply_with(j.reply, std::move(r), env.take_phases(), queue_ns, started);
          } else if constexpr (std::is_same_v<J, lanes::CloseJob>) {
            auto r = env.close(j.flag);
            reply_with(j.reply, std::move(r), env.take_phases(), queue_ns, started);
          } else {
            // A session hosted inside a hosted session: not expected; dropped.
            TOVREL_WARN(kLaneLogTarget, "a second session asked for a lane thread already lent",
                        log::kv("lane", lane));
          }
        },
        job);
    return true;
  } catch (const std::exception& e) {
    TOVREL_ERROR(kLaneLogTarget, "lane environment threw; the lane stops", log::kv("lane", lane),
                 log::kv("error", std::string(e.what())));
  } catch (...) {
    TOVREL_ERROR(kLaneLogTarget, "lane environment threw; the lane stops", log::kv("lane", lane),
                 log::kv("error", std::string("unknown exception")));
  }
  return false;
}

// The lane's thread lent to a session: the session runs the lane's jobs.
class LaneOwner final : public rpc::env::OwnerThread {
 public:
  LaneOwner(std::size_t lane, Env& env, exec::Receiver<lanes::Envelope>& rx, OwnerWaker& waker)
      : lane_(lane), env_(env), rx_(rx), waker_(waker) {}
  bool run_posted() override {
    while (!failed_) {
      auto got = rx_.try_recv();
      if (!got) break;
      const std::uint64_t queue_ns = proto::elapsed_ns(got->enqueued_at);
      if (!run_job(lane_, env_, got->job, queue_ns)) {
        // As on a lane's own loop: later posts are refused, and the jobs
        // queued behind this one are dropped (answered as unanswered), before
        // the job in hand goes.
        failed_ = true;
        rx_.reset();
      }
    }
    return !failed_;
  }
  void set_waker(std::function<void()> wake) override { waker_.set(std::move(wake)); }
  bool failed() const noexcept { return failed_; }

 private:
  std::size_t lane_;
  Env& env_;
  exec::Receiver<lanes::Envelope>& rx_;
  OwnerWaker& waker_;
  bool failed_ = false;
};

// The lane's thread: runs the lane's jobs, one after the other, until the
// channel closes. Between jobs it stays awake for a short while (see
// exec::SpinPolicy) while jobs follow each other quickly: the next job then
// starts without the wake-up of a sleeping thread, and on warm caches. It
// blocks at once when jobs come slowly.
void run_lane(std::size_t lane, std::shared_ptr<Env> env, exec::Receiver<lanes::Envelope> rx,
              std::shared_ptr<lanes::LaneSignals> signals) {
  exec::SpinPolicy spin;
  // After a close no job is expected: the lane blocks at once. A server
  // closing thousands of lanes one after the other would otherwise keep a
  // core spinning for every lane closed in the last spin budget, and the
  // lane it closes next would wait for a core.
  bool closed = false;
  for (;;) {
    // Cleared before looking: a job posted after the look sets it again.
    signals->posted.store(false);
    auto got = rx.try_recv();
    if (!got && got.error() == exec::RecvError::Empty) {
      const bool caught =
          !closed && spin.spin([] { return false; },
                               [&] { return signals->posted.load(std::memory_order_acquire); });
      if (caught) continue;
      got = rx.recv();
    }
    if (!got) break;
    lanes::Envelope envelope = std::move(*got);
    const std::uint64_t queue_ns = proto::elapsed_ns(envelope.enqueued_at);
    bool ok = true;
    if (auto* host = std::get_if<lanes::HostJob>(&envelope.job)) {
      LaneOwner owner(lane, *env, rx, signals->waker);
      try {
        host->session(owner);
      } catch (...) {
        TOVREL_ERROR(kLaneLogTarget, "a session hosted on a lane thread threw",
                     log::kv("lane", lane));
      }
      signals->waker.set({});
      ok = !owner.failed();
    } else {
      closed = std::holds_alternative<lanes::CloseJob>(envelope.job);
      ok = run_job(lane, *env, envelope.job, queue_ns);
    }
    if (!ok) {
      // Refuse later jobs before the one in hand goes unanswered, so that
      // its caller and every later one see the lane gone. Jobs already queued
      // are dropped with the receiver.
      rx.reset();
      break;
    }
  }
  rx.reset();
  env.reset();
}

}  // namespace

tl::expected<LaneActor, EnvRuntimeError> LaneActor::spawn(std::size_t lane,
                                                          std::shared_ptr<Env> env) {
  auto [tx, rx] = exec::Channel<lanes::Envelope>::unbounded();
  auto signals = std::make_shared<lanes::LaneSignals>();
  auto thread =
      exec::spawn_thread(fmt::format("tovrel-lane-{}", lane),
                         [lane, env = std::move(env), rx = std::move(rx), signals]() mutable {
                           run_lane(lane, std::move(env), std::move(rx), std::move(signals));
                         });
  // Many lanes can meet the process's thread limit: that is the caller's
  // error to report, not a reason to end the process. The lambda, and with
  // it the environment and the channel's receiving end, is gone by now.
  if (!thread)
    return tl::unexpected(EnvRuntimeError::runtime(
        fmt::format("spawn lane thread for lane {}: {}", lane, thread.error().message)));
  thread->detach();
  return LaneActor(std::move(tx), std::move(signals));
}

tl::expected<void, EnvRuntimeError> LaneActor::send(lanes::Job job, std::size_t lane) const {
  lanes::Envelope envelope{std::move(job), std::chrono::steady_clock::now()};
  auto sent = tx_.send(std::move(envelope));
  if (sent) {
    // A lane thread awake between jobs sees this flag; a sleeping one was
    // woken by the channel.
    signals_->posted.store(true, std::memory_order_release);
    signals_->waker.notify();
    return {};
  }
  // The refused envelope (and its reply sender) is dropped with the error.
  return tl::unexpected(
      EnvRuntimeError::runtime(fmt::format("lane {} is no longer running", lane)));
}

tl::expected<LaneEnv, EnvRuntimeError> LaneEnv::create(std::vector<std::unique_ptr<Env>> envs) {
  if (envs.empty())
    return tl::unexpected(EnvRuntimeError::runtime("LaneEnv needs at least one lane"));
  for (const auto& env : envs) {
    if (!env) return tl::unexpected(EnvRuntimeError::runtime("LaneEnv needs at least one lane"));
  }
  LaneEnv out;
  out.contract_ = envs[0]->contract();
  out.observation_space_ = envs[0]->observation_space();
  out.action_space_ = envs[0]->action_space();
  for (std::size_t i = 1; i < envs.size(); ++i) {
    if (!(envs[i]->contract() == out.contract_))
      return tl::unexpected(EnvRuntimeError::runtime(
          fmt::format("lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): "
                      "every lane of one endpoint "
                      "must be the same make()",
                      i)));
  }
  out.actors_.reserve(envs.size());
  for (std::size_t i = 0; i < envs.size(); ++i) {
    auto actor = LaneActor::spawn(i, std::move(envs[i]));
    // The lanes started so far end when `out` goes: their channels close.
    if (!actor) return tl::unexpected(std::move(actor.error()));
    out.actors_.push_back(std::move(*actor));
  }
  return out;
}

template <class T, class MakeJob>
LaneReplyReceiver<T> LaneEnv::post(std::size_t lane, MakeJob&& make) const {
  // A refusal is answered through a receiver of its own: the job's sender
  // went with the refused job.
  const auto refused = [](EnvRuntimeError error) {
    auto [tx, rx] = exec::OneShot<LaneReply<T>>::make();
    (void)tx.send(LaneReply<T>(tl::unexpect, std::move(error)));
    return std::move(rx);
  };
  if (lane >= actors_.size())
    return refused(EnvRuntimeError::runtime(
        fmt::format("lane {} out of range for {} lanes", lane, actors_.size())));
  auto [tx, rx] = exec::OneShot<LaneReply<T>>::make();
  auto sent = actors_[lane].send(make(std::move(tx)), lane);
  if (!sent) return refused(std::move(sent.error()));
  return std::move(rx);
}

LaneReplyReceiver<spaces::StepResult> LaneEnv::post_step(std::size_t lane,
                                                         spaces::SpaceValue action,
                                                         std::int64_t timeout_ms) const {
  return post<spaces::StepResult>(lane, [&](LaneReplySender<spaces::StepResult> reply) {
    return lanes::Job(lanes::StepJob{std::move(action), timeout_ms, std::move(reply)});
  });
}

LaneReplyReceiver<spaces::ResetResult> LaneEnv::post_reset(std::size_t lane,
                                                           std::optional<std::int64_t> seed,
                                                           ResetOptions options,
                                                           std::int64_t timeout_ms) const {
  return post<spaces::ResetResult>(lane, [&](LaneReplySender<spaces::ResetResult> reply) {
    return lanes::Job(lanes::ResetJob{seed, std::move(options), timeout_ms, std::move(reply)});
  });
}

LaneReplyReceiver<spaces::RenderResult> LaneEnv::post_render(std::size_t lane,
                                                             RenderRequest request) const {
  return post<spaces::RenderResult>(lane, [&](LaneReplySender<spaces::RenderResult> reply) {
    return lanes::Job(lanes::RenderJob{request, std::move(reply)});
  });
}

LaneReplyReceiver<spaces::CloseResult> LaneEnv::post_close(std::size_t lane, bool flag) const {
  return post<spaces::CloseResult>(lane, [&](LaneReplySender<spaces::CloseResult> reply) {
    return lanes::Job(lanes::CloseJob{flag, std::move(reply)});
  });
}

bool LaneEnv::host(std::size_t lane,
                   exec::UniqueFunction<void(rpc::env::OwnerThread&)>& session) const {
  if (lane >= actors_.size()) return false;
  return actors_[lane].send(lanes::HostJob{std::move(session)}, lane).has_value();
}

tl::expected<void, EnvRuntimeError> LaneEnv::close(bool flag) const {
  for (std::size_t lane = 0; lane < actors_.size(); ++lane) {
    auto [tx, rx] = exec::OneShot<LaneReply<spaces::CloseResult>>::make();
    auto sent = actors_[lane].send(lanes::Job(lanes::CloseJob{flag, std::move(tx)}), lane);
    if (!sent) return tl::unexpected(std::move(sent.error()));
    TOVREL_TRY(await_reply(lane, std::move(rx)));
  }
  return {};
}

std::optional<spaces::MetaMap> batch_infos(std::vector<std::optional<spaces::MetaMap>> infos,
                                           const std::vector<bool>* mask) {
  if (infos.size() == 1) return std::move(infos[0]);
  if (std::none_of(infos.begin(), infos.end(), [](const auto& i) { return i.has_value(); }))
    return std::nullopt;
  spaces::MetaList final_info;
  spaces::MetaList flags;
  final_info.reserve(infos.size());
  flags.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    final_info.push_back(
        spaces::MetaValue::map(infos[i] ? std::move(*infos[i]) : spaces::MetaMap{}));
    const bool flag = mask == nullptr ? true : (i < mask->size() && (*mask)[i]);
    flags.push_back(spaces::MetaValue::boolean(flag));
  }
  spaces::MetaMap out;
  out.emplace("final_info", spaces::MetaValue::list(std::move(final_info)));
  out.emplace("_final_info", spaces::MetaValue::list(std::move(flags)));
  return out;
}

proto::EndpointPhases fold_phases(std::span<const proto::EndpointPhases> records) {
  if (records.empty()) return {};
  if (records.size() == 1) return records[0];
  proto::EndpointPhases out;
  std::uint64_t max_user = 0;
  std::uint64_t min_user = std::numeric_limits<std::uint64_t>::max();
  for (const auto& r : records) {
    out.decode_ns = saturating_add(out.decode_ns, r.decode_ns);
    out.user_ns = saturating_add(out.user_ns, r.user_ns);
    out.encode_ns = saturating_add(out.encode_ns, r.encode_ns);
    out.queue_ns = std::max(out.queue_ns, r.queue_ns);
    max_user = std::max(max_user, r.user_ns);
    min_user = std::min(min_user, r.user_ns);
  }
  if (max_user != 0) out.lane_skew_ns = max_user - min_user;
  return out;
}

}  // namespace tovrel::service
