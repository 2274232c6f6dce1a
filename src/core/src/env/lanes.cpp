#include "tovrel/core/env/lanes.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"

namespace tovrel::service {

namespace {

constexpr std::string_view kLaneLogTarget = "tovrel_core::env::lanes";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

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
      if (!run_job(lane_, env_, got->job, queue_ns)) failed_ = true;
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

void run_lane(std::size_t lane, std::shared_ptr<Env> env, exec::Receiver<lanes::Envelope> rx,
              std::shared_ptr<OwnerWaker> waker) {
  for (;;) {
    auto got = rx.recv();
    if (!got) break;
    lanes::Envelope envelope = std::move(*got);
    const std::uint64_t queue_ns = proto::elapsed_ns(envelope.enqueued_at);
    bool ok = true;
    if (auto* host = std::get_if<lanes::HostJob>(&envelope.job)) {
      LaneOwner owner(lane, *env, rx, *waker);
      try {
        host->session(owner);
      } catch (...) {
        TOVREL_ERROR(kLaneLogTarget, "a session hosted on a lane thread threw",
                     log::kv("lane", lane));
      }
      waker->set({});
      ok = !owner.failed();
    } else {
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

namespace lanes {

// The thread the lanes of a LaneEnv take turns on (LaneThreads::Shared), and
// the watchdog that moves a lane held up there to its own thread.
class SharedThread : public std::enable_shared_from_this<SharedThread> {
 public:
  enum class Posted { Here, NotHere, LaneEnded };

  struct Lane {
    std::shared_ptr<Env> env;
    exec::Sender<Envelope> own;  // the lane's own channel, for its jobs after a move
    std::shared_ptr<OwnerWaker> waker;
    bool moved = false;
    bool ended = false;
  };

  explicit SharedThread(std::vector<Lane> lanes) : lanes_(std::move(lanes)) {}

  // Starts the two threads; the error text when one cannot start.
  tl::expected<void, std::string> start() {
    auto self = shared_from_this();
    auto worker = exec::spawn_thread("tovrel-lanes", [self] { self->work(); });
    if (!worker) return tl::unexpected(std::move(worker.error()));
    worker->detach();
    auto watchdog = exec::spawn_thread("tovrel-lanes-wd", [self] { self->watch(); });
    if (!watchdog) {
      close();
      return tl::unexpected(std::move(watchdog.error()));
    }
    watchdog->detach();
    return {};
  }

  // Queues a lane's job here unless the lane has moved (its job is then
  // left in `envelope` for its own thread) or ended.
  Posted post(std::size_t lane, Envelope& envelope) {
    std::lock_guard g(mutex_);
    Lane& l = lanes_[lane];
    if (l.ended) return Posted::LaneEnded;
    if (l.moved || closed_) return Posted::NotHere;
    queue_.push_back(Queued{lane, std::move(envelope)});
    has_work_.store(true, std::memory_order_release);
    if (worker_sleeping_) worker_cv_.notify_one();
    if (watchdog_idle_) watchdog_cv_.notify_one();
    return Posted::Here;
  }

  bool moved(std::size_t lane) const {
    std::lock_guard g(mutex_);
    return lanes_[lane].moved;
  }

  // The LaneEnv is gone: both threads end (the job in hand runs to its end);
  // queued jobs are dropped unanswered, and the environments with them.
  void close() {
    std::lock_guard g(mutex_);
    closed_ = true;
    worker_cv_.notify_all();
    watchdog_cv_.notify_all();
  }

 private:
  struct Queued {
    std::size_t lane;
    Envelope envelope;
  };

  void work() {
    exec::SpinWait spin;
    std::unique_lock lk(mutex_);
    while (!closed_) {
      if (queue_.empty()) {
        // The next job often follows within microseconds (another lane's
        // step): wait for it awake for a learned while before sleeping.
        const exec::Deadline start = exec::Clock::now();
        lk.unlock();
        const bool caught = spin.spin(
            start, [] { return false; },
            [this] { return has_work_.load(std::memory_order_acquire); });
        lk.lock();
        if (!caught && queue_.empty() && !closed_) {
          worker_sleeping_ = true;
          worker_cv_.wait(lk, [this] { return !queue_.empty() || closed_; });
          worker_sleeping_ = false;
          spin.record(exec::Clock::now() - start);
        }
        continue;
      }
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      has_work_.store(!queue_.empty(), std::memory_order_release);
      const std::size_t lane = q.lane;
      running_ = lane;
      running_since_ = exec::Clock::now();
      Env& env = *lanes_[lane].env;
      lk.unlock();
      const std::uint64_t queue_ns = proto::elapsed_ns(q.envelope.enqueued_at);
      const bool ok = run_job(lane, env, q.envelope.job, queue_ns);
      {
        // The job (its reply sender with it) goes before the lock is taken.
        Queued done = std::move(q);
      }
      lk.lock();
      running_.reset();
      if (!ok) end_lane_locked(lane);
    }
    std::deque<Queued> dropped;
    dropped.swap(queue_);
    std::vector<std::shared_ptr<Env>> envs;
    for (auto& l : lanes_) {
      envs.push_back(std::move(l.env));
      l.own = exec::Sender<Envelope>();
    }
    lk.unlock();
    // Dropped here, outside the lock: their environments may need other locks.
  }

  // A lane whose environment threw: its queued jobs go unanswered, and later
  // ones are refused.
  void end_lane_locked(std::size_t lane) {
    lanes_[lane].ended = true;
    std::erase_if(queue_, [lane](const Queued& q) { return q.lane == lane; });
    has_work_.store(!queue_.empty(), std::memory_order_release);
  }

  void watch() {
    std::unique_lock lk(mutex_);
    while (!closed_) {
      if (queue_.empty()) {
        watchdog_idle_ = true;
        watchdog_cv_.wait(lk, [this] { return !queue_.empty() || closed_; });
        watchdog_idle_ = false;
        continue;
      }
      if (!running_) {
        // The worker takes the next job now; look again a little later.
        watchdog_cv_.wait_for(lk, kSharedPatience / 2);
        continue;
      }
      const exec::Deadline due = running_since_ + kSharedPatience;
      if (exec::Clock::now() < due) {
        watchdog_cv_.wait_until(lk, due);
        continue;
      }
      const std::vector<std::shared_ptr<OwnerWaker>> wakers = move_waiting_locked();
      lk.unlock();
      for (const auto& waker : wakers) waker->notify();
      lk.lock();
      // What is left waits for the running lane's own job: look again later.
      if (!closed_) watchdog_cv_.wait_for(lk, kSharedPatience / 2);
    }
  }

  // The running job holds the worker up: every other lane with a job waiting
  // moves to its own thread, its waiting jobs (in order) with it. Returns the
  // wakers of the lanes that got jobs (a session hosted on a lane's thread
  // runs them).
  std::vector<std::shared_ptr<OwnerWaker>> move_waiting_locked() {
    std::deque<Queued> kept;
    std::vector<std::size_t> woken;
    for (auto& q : queue_) {
      Lane& l = lanes_[q.lane];
      if (running_ && q.lane == *running_) {
        kept.push_back(std::move(q));
        continue;
      }
      if (!l.moved) {
        l.moved = true;
        TOVREL_DEBUG(kLaneLogTarget,
                     "a lane's job waited behind another lane's long job on the shared thread; "
                     "the lane runs on its own thread from now on",
                     log::kv("lane", q.lane));
      }
      // Sent under the lock: a job posted for this lane from now on goes to
      // its own channel too, after these.
      if (l.own.send(std::move(q.envelope))) {
        if (std::find(woken.begin(), woken.end(), q.lane) == woken.end()) woken.push_back(q.lane);
      }
    }
    queue_.swap(kept);
    has_work_.store(!queue_.empty(), std::memory_order_release);
    std::vector<std::shared_ptr<OwnerWaker>> wakers;
    for (std::size_t lane : woken) wakers.push_back(lanes_[lane].waker);
    return wakers;
  }

  mutable std::mutex mutex_;
  std::condition_variable worker_cv_;
  std::condition_variable watchdog_cv_;
  std::deque<Queued> queue_;
  std::vector<Lane> lanes_;
  std::optional<std::size_t> running_;
  exec::Deadline running_since_{};
  std::atomic<bool> has_work_{false};
  bool worker_sleeping_ = false;
  bool watchdog_idle_ = false;
  bool closed_ = false;
};

}  // namespace lanes

LaneActor LaneActor::spawn(std::size_t lane, std::shared_ptr<Env> env) {
  auto [tx, rx] = exec::Channel<lanes::Envelope>::unbounded();
  auto waker = std::make_shared<OwnerWaker>();
  auto thread =
      exec::spawn_thread(fmt::format("tovrel-lane-{}", lane),
                         [lane, env = std::move(env), rx = std::move(rx), waker]() mutable {
                           run_lane(lane, std::move(env), std::move(rx), std::move(waker));
                         });
  if (!thread) {
    std::fprintf(stderr, "spawn lane thread: %s\n", thread.error().c_str());
    std::abort();
  }
  thread->detach();
  return LaneActor(std::move(tx), std::move(waker));
}

tl::expected<void, EnvRuntimeError> LaneActor::send(lanes::Job job, std::size_t lane) const {
  lanes::Envelope envelope{std::move(job), std::chrono::steady_clock::now()};
  if (shared_ && !std::holds_alternative<lanes::HostJob>(envelope.job)) {
    switch (shared_->post(lane, envelope)) {
      case lanes::SharedThread::Posted::Here:
        return {};
      case lanes::SharedThread::Posted::LaneEnded:
        return tl::unexpected(
            EnvRuntimeError::runtime(fmt::format("lane {} is no longer running", lane)));
      case lanes::SharedThread::Posted::NotHere:
        break;  // moved to its own thread
    }
  }
  auto sent = tx_.send(std::move(envelope));
  if (sent) {
    waker_->notify();
    return {};
  }
  // The refused envelope (and its reply sender) is dropped with the error.
  return tl::unexpected(
      EnvRuntimeError::runtime(fmt::format("lane {} is no longer running", lane)));
}

tl::expected<LaneEnv, EnvRuntimeError> LaneEnv::create(std::vector<std::unique_ptr<Env>> envs,
                                                       LaneThreads threads) {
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
  std::vector<lanes::SharedThread::Lane> shared;
  for (std::size_t i = 0; i < envs.size(); ++i) {
    std::shared_ptr<Env> env = std::move(envs[i]);
    out.actors_.push_back(LaneActor::spawn(i, env));
    if (threads == LaneThreads::Shared) {
      const LaneActor& actor = out.actors_.back();
      shared.push_back(lanes::SharedThread::Lane{std::move(env), actor.tx_, actor.waker_});
    }
  }
  if (threads == LaneThreads::Shared) {
    out.shared_ = std::make_shared<lanes::SharedThread>(std::move(shared));
    if (auto started = out.shared_->start(); !started) {
      std::fprintf(stderr, "spawn shared lane thread: %s\n", started.error().c_str());
      std::abort();
    }
    for (auto& actor : out.actors_) actor.shared_ = out.shared_;
  }
  return out;
}

LaneEnv::~LaneEnv() {
  if (shared_) shared_->close();
}

bool LaneEnv::moved_to_own_thread(std::size_t lane) const {
  return shared_ && lane < actors_.size() && shared_->moved(lane);
}

template <class T, class MakeJob>
LaneReplyReceiver<T> LaneEnv::post(std::size_t lane, MakeJob&& make) const {
  auto [tx, rx] = exec::OneShot<LaneReply<T>>::make();
  if (lane >= actors_.size()) {
    (void)tx.send(LaneReply<T>(
        tl::unexpect, EnvRuntimeError::runtime(
                          fmt::format("lane {} out of range for {} lanes", lane, actors_.size()))));
    return std::move(rx);
  }
  auto [tx2, rx2] = exec::OneShot<LaneReply<T>>::make();
  auto sent = actors_[lane].send(make(std::move(tx2)), lane);
  if (!sent) {
    (void)tx.send(LaneReply<T>(tl::unexpect, std::move(sent.error())));
    return std::move(rx);
  }
  return std::move(rx2);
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
    out.decode_ns = sat_add(out.decode_ns, r.decode_ns);
    out.user_ns = sat_add(out.user_ns, r.user_ns);
    out.encode_ns = sat_add(out.encode_ns, r.encode_ns);
    out.queue_ns = std::max(out.queue_ns, r.queue_ns);
    max_user = std::max(max_user, r.user_ns);
    min_user = std::min(min_user, r.user_ns);
  }
  if (max_user != 0) out.lane_skew_ns = max_user - min_user;
  return out;
}

}  // namespace tovrel::service
