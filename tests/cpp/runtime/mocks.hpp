/*
 * Plays the environment and model endpoints of a session, so that tests can script delays, hangs,
 * errors and odd answers and then inspect the recorded calls. Harness wires the parts together: it
 * owns the runtime whose timers send delayed answers, and its run method drives a session over the
 * same mocks with a fresh driver. Each mock records a call under its mutex before it decides how
 * to answer, and parks the promises of answers that must stay pending. A test that reads the
 * records while a session runs has to hold the matching mutex.
 */
#pragma once
// Scripted environment, model and hooks for whole-session tests of the runtime.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/runtime/driver.hpp"
#include "tovrel/runtime/state.hpp"

namespace tovrel::runtime::testing {

// ---- log capture -------------------------------------------------------------------------

struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;

  // The capture is created on the first call, under the language's one-time initialisation, and
  // never deleted. The installed sink keeps a raw pointer to it, so it has to outlive every thread
  // that may still log during shutdown.
  static LogCapture& get() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture();
      log::Config cfg;
      cfg.filter = log::Filter(log::LevelFilter::Debug);
      cfg.ansi = false;
      // The view is copied into a string here, since it need not outlive the call. The lock is
      // needed because worker threads and the telemetry thread may log at the same time.
      cfg.sink = [cap](std::string_view line) {
        std::lock_guard g(cap->m);
        cap->lines.emplace_back(line);
      };
      log::install(std::move(cfg));
      return cap;
    }();
    return *c;
  }
  // The capture is shared by all tests in the process and is never cleared, so a test takes a mark
  // first and passes it to find to skip the lines of earlier tests. Lines are only appended, which
  // keeps an old mark valid.
  std::size_t mark() {
    std::lock_guard g(m);
    return lines.size();
  }
  // Lines since `from` that contain `text`.
  std::vector<std::string> find(const std::string& text, std::size_t from = 0) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    // A mark equal to the current size gives an empty result, not an error. The matches are
    // copies, so the caller can use them without the lock.
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }
};

// ---- a contract --------------------------------------------------------------------------

inline pb::core::EnvContract make_contract(pb::core::AutoresetMode mode, std::uint32_t lanes) {
  pb::core::EnvContract c;
  c.mutable_spec()->set_id("Mock-v0");
  auto* obs = c.mutable_spec()->mutable_observation_space();
  obs->set_dtype(pb::spaces::DTYPE_FLOAT32);
  obs->add_shape(2);
  obs->mutable_box()->set_unbounded(true);
  auto* act = c.mutable_spec()->mutable_action_space();
  act->mutable_discrete()->set_n(2);
  c.set_num_envs(lanes);
  c.set_autoreset_mode(mode);
  return c;
}

// The defaults give a specification that passes validate. More than one lane with autoreset
// disabled is accepted only with subset set to true.
inline RuntimeSessionSpec make_spec(
    std::uint64_t lanes = 1, pb::core::AutoresetMode mode = pb::core::AUTORESET_MODE_DISABLED,
    bool subset = false) {
  RuntimeSessionSpec s;
  s.session_id = "s1";
  s.env_id = "env-1";
  s.env_component_id = "env-c";
  s.model_component_id = "model-c";
  s.num_envs = lanes;
  s.subset_step = subset;
  // The lane count goes into the contract as well as into num_envs, so the two agree. A test that
  // edits num_envs afterwards changes only one of them.
  s.env_contract = make_contract(mode, static_cast<std::uint32_t>(lanes));
  // This must be an edition the build implements, or validate refuses every specification made
  // here.
  s.workflow_edition = "2026.06-0.1.0-rc.10";
  s.telemetry_period = std::chrono::nanoseconds(0);
  return s;
}

// ---- environment -------------------------------------------------------------------------

struct MockEnvConfig {
  // Fixes how many lanes the mock holds; lane indices in requests must stay below it, as they
  // index the lanes without a bounds check.
  std::size_t lanes = 1;
  bool next_step = false;  // the environment restarts a finished lane on its next step
  // Steps after which a lane's episode terminates (0: never).
  std::function<std::int64_t(std::uint32_t lane, std::uint64_t episode)> length =
      [](std::uint32_t, std::uint64_t) { return 2; };
  std::chrono::nanoseconds step_delay{0};
  // Receives the 1-based number of the step call, so single calls can be made slow, for example
  // only the third.
  std::function<std::chrono::nanoseconds(int call)> step_delay_of;  // overrides step_delay
  bool hang_reset = false;
  int hang_step = 0;   // the n-th step call (1-based) never answers
  int drop_step = 0;   // the n-th step call drops its promise without an answer
  int throw_step = 0;  // the n-th step call throws
  bool hang_close = false;
  // A reset that replaces a lane's unfinished episode reports that episode as truncated with the
  // next step's answer, as the environment server does.
  bool report_replaced = false;
  // A misbehaving endpoint: every record of an ended episode is listed `repeat` more times in
  // its answer, and again in the next step's answer when `repeat_later`; every step answer
  // also reports an episode nobody started when `stranger` is set.
  int repeat = 0;
  bool repeat_later = false;
  bool stranger = false;
  // Edits the record of every episode the environment ends (a peer that reports what it likes).
  std::function<void(pb::env::EpisodeMetadata&)> edit_record;
};

// Simulates lanes that earn a reward of 1 a step and end after a scripted length. One mutex covers
// each call as a whole, so the callbacks length, step_delay_of and edit_record run with it held
// and must not lock it again.
class MockEnv : public RuntimeEnv {
 public:
  // The lane count is read from cfg_ because cfg has been moved from by then. Fresh lanes have an
  // empty id and count as unfinished.
  MockEnv(MockEnvConfig cfg, exec::RuntimeHandle rt) : cfg_(std::move(cfg)), rt_(std::move(rt)) {
    lanes_.resize(cfg_.lanes);
  }

  // Starts a new episode on each addressed lane and answers at once; the step delays do not apply
  // here.
  Future<RuntimeResult<RuntimeEnvReset>> reset(pb::env::ResetRequest req) override {
    std::lock_guard g(m_);
    resets.push_back(req);
    if (cfg_.hang_reset) return hang<RuntimeEnvReset>();
    std::vector<std::uint32_t> idx = indices(req.env_indices());
    RuntimeEnvReset r;
    for (std::size_t i = 0; i < idx.size(); ++i) {
      Lane& l = lanes_[idx[i]];
      // This has to come before the lane is overwritten, since the record takes its steps and
      // reward. A lane that already ended was reported by its last step, and a lane with an empty
      // id has no episode to report.
      if (cfg_.report_replaced && !l.done && !l.id.empty()) {
        pb::env::EpisodeMetadata m = record(l, idx[i]);
        m.set_truncated(true);
        replaced_.push_back(std::move(m));
      }
      l = Lane{};
      // Ids pair with lanes by position in the request, not by lane number. Lanes beyond the end
      // of the id list get an empty id.
      l.id = i < static_cast<std::size_t>(req.episode_ids_size()) ? req.episode_ids(i) : "";
      // Episodes are numbered from 0 across all lanes. Resetting two lanes gives 0 and 1, and
      // resetting the first lane again gives 2; the length callback sees this number.
      l.episode = episodes_++;
      l.start = now_unix_ns();
    }
    r.response.mutable_observation()->add_leaves("reset");
    return answer(std::move(r), std::chrono::nanoseconds(0));
  }

  Future<RuntimeResult<RuntimeEnvStep>> step(pb::env::StepRequest req) override {
    std::lock_guard g(m_);
    steps.push_back(req);
    // The request is already recorded, so the first call has n = 1, and calls that hang, drop or
    // throw count too.
    const int n = static_cast<int>(steps.size());
    if (cfg_.hang_step != 0 && n == cfg_.hang_step) return hang<RuntimeEnvStep>();
    // The pair is a temporary: its promise is destroyed when the statement ends, and only the
    // future survives.
    if (cfg_.drop_step != 0 && n == cfg_.drop_step)
      return make_promise<RuntimeResult<RuntimeEnvStep>>().second;
    // The exception leaves step itself and does not arrive through a future, so it tests the
    // caller's handling of a throwing call.
    if (cfg_.throw_step != 0 && n == cfg_.throw_step) throw std::runtime_error("env exploded");
    std::vector<std::uint32_t> idx = indices(req.env_indices());
    RuntimeEnvStep r;
    auto& resp = r.response;
    // Records queued by reset go out first and once only. A step that hangs, drops or throws
    // returns before this point and leaves them queued for the next one.
    for (auto& m : replaced_) *resp.add_completed_episodes() = std::move(m);
    replaced_.clear();
    // Emptied before this step can queue its own copies, so a late repeat arrives exactly one
    // answering step after the original.
    for (auto& m : repeated_) *resp.add_completed_episodes() = std::move(m);
    repeated_.clear();
    if (cfg_.stranger) {
      auto* m = resp.add_completed_episodes();
      m->set_episode_id("stranger");
      m->set_step_count(7);
      m->set_terminated(true);
    }
    for (std::size_t i = 0; i < idx.size(); ++i) {
      Lane& l = lanes_[idx[i]];
      // The step that ended the episode left done set. With a length of 2, steps one and two earn
      // 1.0 each, step three only restarts the lane with reward 0.0, and step four is the new
      // episode's first counted step. A reset in between clears done and avoids this branch.
      if (l.done) {
        // Restarted by the environment itself on this step.
        l = Lane{};
        l.id = i < static_cast<std::size_t>(req.episode_ids_size()) ? req.episode_ids(i) : "";
        l.episode = episodes_++;
        l.start = now_unix_ns();
        // The answer still needs a reward for this lane, because rewards pair with the requested
        // lanes by position.
        resp.add_rewards(0.0);
        continue;
      }
      ++l.steps;
      l.reward += 1.0;
      resp.add_rewards(1.0);
      const std::int64_t len = cfg_.length(idx[i], l.episode);
      // A length of zero or below never ends the episode. The comparison is >=, so a callback
      // whose result shrinks during an episode still ends it.
      if (len > 0 && l.steps >= len) {
        l.done = true;
        auto* m = resp.add_completed_episodes();
        *m = record(l, idx[i]);
        // The flags follow the assignment of the record, which would otherwise overwrite them.
        m->set_terminated(true);
        (*m->mutable_final_info()->mutable_entries())["is_success"].set_bool_(true);
        if (cfg_.edit_record) cfg_.edit_record(*m);
        // Copied after edit_record, so the repeats carry its edits. With repeat = 2 the answer
        // lists the record three times, and repeat_later adds one more to the next answer.
        const pb::env::EpisodeMetadata ended = *m;
        for (int k = 0; k < cfg_.repeat; ++k) *resp.add_completed_episodes() = ended;
        if (cfg_.repeat_later) repeated_.push_back(ended);
      }
    }
    resp.mutable_observation()->add_leaves("obs");
    (*resp.mutable_infos()->mutable_entries())["k"].set_integer(n);
    return answer(std::move(r), cfg_.step_delay_of ? cfg_.step_delay_of(n) : cfg_.step_delay);
  }

  // The timeout is ignored. With hang_close set, only a limit on the caller's side ends the wait.
  Future<CloseResult> close(std::chrono::nanoseconds timeout) override {
    std::lock_guard g(m_);
    ++closes;
    if (cfg_.hang_close) {
      auto [tx, rx] = make_promise<CloseResult>();
      // The promise is kept so that the future stays pending; destroying it would give the dropped
      // case instead.
      hung_close_.push_back(std::move(tx));
      // A structured binding is not moved implicitly on return, so the move is spelled out.
      return std::move(rx);
    }
    return ready<CloseResult>(CloseResult{});
  }

  // These vectors grow on the threads that drive the session. Hold mutex() to read them before it
  // has ended.
  std::vector<pb::env::ResetRequest> resets;
  std::vector<pb::env::StepRequest> steps;
  int closes = 0;

  std::mutex& mutex() { return m_; }

 private:
  struct Lane {
    std::string id;
    std::uint64_t episode = 0;
    std::int64_t steps = 0;
    double reward = 0;
    std::int64_t start = 0;
    bool done = false;
  };

  // Snapshots the lane as it stands, with the current time as the end. Neither terminated nor
  // truncated is set; the caller says how the episode ended.
  static pb::env::EpisodeMetadata record(const Lane& l, std::uint32_t lane) {
    pb::env::EpisodeMetadata m;
    m.set_episode_id(l.id);
    m.set_env_index(lane);
    m.set_step_count(l.steps);
    m.set_cumulative_reward(l.reward);
    m.set_start_timestamp_ns(l.start);
    m.set_end_timestamp_ns(now_unix_ns());
    return m;
  }

  // An empty index list addresses every lane in ascending order; otherwise the order of the
  // request is kept.
  std::vector<std::uint32_t> indices(const google::protobuf::RepeatedField<std::uint32_t>& f) {
    std::vector<std::uint32_t> out(f.begin(), f.end());
    if (out.empty()) {
      for (std::uint32_t i = 0; i < cfg_.lanes; ++i) out.push_back(i);
    }
    return out;
  }

  // Returns a future that stays pending as long as the mock lives. Call it with the mutex held,
  // since it appends to hung_.
  template <class T>
  Future<RuntimeResult<T>> hang() {
    auto [tx, rx] = make_promise<RuntimeResult<T>>();
    hung_.push_back(std::make_shared<Promise<RuntimeResult<T>>>(std::move(tx)));
    return std::move(rx);
  }

  // Without a delay the future is ready on return and is not counted. Otherwise a runtime timer
  // sends the value later, and the answer counts as outstanding until then.
  template <class T>
  Future<RuntimeResult<T>> answer(T value, std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds(0)) return ready<RuntimeResult<T>>(std::move(value));
    auto [tx, rx] = make_promise<RuntimeResult<T>>();
    const int now = ++counters_->outstanding;
    int seen = counters_->max_outstanding.load();
    // Raises the maximum to now unless it is already as high. A failed exchange reloads seen, so
    // with now = 3 and seen = 2 the loop retries until 3 is stored or a value of at least 3 is
    // found.
    while (now > seen && !counters_->max_outstanding.compare_exchange_weak(seen, now)) {
    }
    // The closure owns the promise, the value and a share of the counters, and does not capture
    // this, so the timer may fire after the mock is gone.
    rt_.call_after(delay, [tx = std::move(tx), v = std::move(value), c = counters_]() mutable {
      // Decremented before the send: a caller that steps again as soon as the answer arrives must
      // not be counted as overlapping with it.
      --c->outstanding;
      (void)tx.send(std::move(v));
    });
    return std::move(rx);
  }

 public:
  struct Counters {
    std::atomic<int> outstanding{0};
    std::atomic<int> max_outstanding{0};
  };
  // Most delayed answers pending at once.
  int max_outstanding() const { return counters_->max_outstanding.load(); }

 private:
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();

  MockEnvConfig cfg_;
  exec::RuntimeHandle rt_;
  std::mutex m_;
  std::vector<Lane> lanes_;
  std::vector<pb::env::EpisodeMetadata> replaced_;
  std::vector<pb::env::EpisodeMetadata> repeated_;
  std::uint64_t episodes_ = 0;
  // Holds promises of different result types; a shared_ptr<void> still destroys each one as its
  // real type.
  std::vector<std::shared_ptr<void>> hung_;
  std::vector<Promise<CloseResult>> hung_close_;
};

// ---- model -------------------------------------------------------------------------------

struct MockModelConfig {
  // Number of actions in each prediction, for every request of a call alike.
  std::size_t horizon = 1;
  std::function<std::size_t(int call)> horizon_of;  // overrides horizon when set
  bool history = false;
  int hang_at = 0;  // the n-th predict_group call (1-based) never answers
  std::chrono::nanoseconds delay{0};
  std::function<std::chrono::nanoseconds(int call)> delay_of;  // overrides delay when set
  // Overwrites the echoed request id. With in_process also set, the answer still gets a context,
  // holding just that wrong id.
  bool bad_context = false;
  // Answers as a model in this process does: no context, only the actions.
  bool in_process = false;
  bool hang_release = false;
  // Runs with the model's mutex held, as edit_answer does, so neither may lock m_ or call a model
  // method that does.
  std::function<void(int call)> on_call;  // called inside predict_group
  // Edits the n-th answer (1-based) before it is sent: a model that answers what it likes.
  std::function<void(int call, RuntimeModel::PredictResults&)> edit_answer;
};

// Answers each request with actions named a0, a1 and so on, and records what it was asked to
// predict, evict and release.
class MockModel : public RuntimeModel {
 public:
  MockModel(MockModelConfig cfg, exec::RuntimeHandle rt)
      : cfg_(std::move(cfg)), rt_(std::move(rt)) {}

  Future<PredictResults> predict_group(std::vector<pb::model::PredictRequest> reqs) override {
    std::lock_guard g(m_);
    const int call = ++calls;
    // Requests of all calls go into one flat list: calls with two and three requests leave calls
    // at 2 and predicts with five entries.
    for (auto& r : reqs) predicts.push_back(r);
    // Comes before the hang check, so a test is told of a call that will never be answered.
    if (cfg_.on_call) cfg_.on_call(call);
    if (cfg_.hang_at != 0 && call == cfg_.hang_at) {
      auto [tx, rx] = make_promise<PredictResults>();
      hung_.push_back(std::move(tx));
      return std::move(rx);
    }
    PredictResults out;
    const std::size_t h = cfg_.horizon_of ? cfg_.horizon_of(call) : cfg_.horizon;
    for (auto& r : reqs) {
      RuntimeModelPrediction p;
      if (!cfg_.in_process) *p.response.mutable_context() = r.context();
      if (cfg_.bad_context) p.response.mutable_context()->set_request_id("other");
      for (std::size_t i = 0; i < h; ++i)
        p.response.add_actions()->add_leaves(fmt::format("a{}", i));
      p.endpoint_total_ns = 1000;
      p.phases.user_ns = 500;
      out.emplace_back(std::move(p));
    }
    // Runs once per call on the complete list, after the built-in faults, so it can change, add or
    // remove predictions.
    if (cfg_.edit_answer) cfg_.edit_answer(call, out);
    const std::chrono::nanoseconds delay = cfg_.delay_of ? cfg_.delay_of(call) : cfg_.delay;
    if (delay > std::chrono::nanoseconds(0)) {
      auto [tx, rx] = make_promise<PredictResults>();
      rt_.call_after(delay, [tx = std::move(tx), v = std::move(out)]() mutable {
        (void)tx.send(std::move(v));
      });
      return std::move(rx);
    }
    return ready<PredictResults>(std::move(out));
  }

  Future<RuntimeResult<void>> reset_adapter(pb::model::ResetAdapterRequest req) override {
    std::lock_guard g(m_);
    // evicted flattens the episode ids of all requests, while evictions keeps the requests whole
    // for tests of grouping.
    for (const auto& id : req.episode_ids()) evicted.push_back(id);
    evictions.push_back(req);
    return ready<RuntimeResult<void>>(RuntimeResult<void>{});
  }

  Future<CloseResult> release_adapter(pb::model::ReleaseAdapterRequest req,
                                      std::chrono::nanoseconds) override {
    std::lock_guard g(m_);
    releases.push_back(req);
    if (cfg_.hang_release) {
      auto [tx, rx] = make_promise<CloseResult>();
      hung_release_.push_back(std::move(tx));
      return std::move(rx);
    }
    return ready<CloseResult>(CloseResult{});
  }

  bool history_negotiated() const override { return cfg_.history; }
  bool in_process() const override { return cfg_.in_process; }

  std::mutex m_;
  int calls = 0;
  std::vector<pb::model::PredictRequest> predicts;
  std::vector<std::string> evicted;
  std::vector<pb::model::ResetAdapterRequest> evictions;
  std::vector<pb::model::ReleaseAdapterRequest> releases;

 private:
  MockModelConfig cfg_;
  exec::RuntimeHandle rt_;
  std::vector<Promise<PredictResults>> hung_;
  std::vector<Promise<CloseResult>> hung_release_;
};

// ---- hooks -------------------------------------------------------------------------------

class RecordingHooks : public RuntimeHooks {
 public:
  // Guards all the vectors below. The callbacks on_step and on_window are read without it, so set
  // them before the session starts.
  std::mutex m;
  std::vector<std::string> order;  // hook names in call order
  std::vector<EnvConnectedEvent> started, failed;
  std::vector<EpisodeStartedEvent> episodes_started;
  std::vector<EpisodeCompletedEvent> episodes_completed;
  std::vector<ActionReceivedEvent> actions;
  std::vector<StepCompletedEvent> steps;
  std::vector<ObservationEmittedEvent> observations;
  std::vector<SessionEndedEvent> ended;
  std::vector<TelemetrySnapshotEvent> telemetry;
  // Entry i names the thread that delivered telemetry[i]; both are appended under one lock.
  std::vector<std::string> telemetry_threads;
  std::vector<LogEvent> logs;
  // Called after a step_completed is recorded (outside the lock).
  std::function<void(const StepCompletedEvent&)> on_step;
  // Called for window snapshots only, not for the whole-session one, and outside the lock, so it
  // may lock m.
  std::function<void()> on_window;

  HookResult session_started(EnvConnectedEvent e) override {
    return rec("session_started", started, std::move(e));
  }
  HookResult episode_started(EpisodeStartedEvent e) override {
    return rec("episode_started", episodes_started, std::move(e));
  }
  HookResult episode_completed(EpisodeCompletedEvent e) override {
    return rec("episode_completed", episodes_completed, std::move(e));
  }
  HookResult action_received(ActionReceivedEvent e) override {
    return rec("action_received", actions, std::move(e));
  }
  // Records only its place in the call order and returns the action unchanged.
  TransformResult transform_action(ActionReceivedEvent e) override {
    {
      std::lock_guard g(m);
      order.push_back("transform_action");
    }
    return std::move(e.action);
  }
  HookResult step_completed(StepCompletedEvent e) override {
    // The event is moved into steps, and another thread could make that vector reallocate once the
    // lock is released, so the callback gets its own copy.
    StepCompletedEvent copy = e;
    auto r = rec("step_completed", steps, std::move(e));
    if (on_step) on_step(copy);
    return r;
  }
  HookResult observation_emitted(ObservationEmittedEvent e) override {
    return rec("observation_emitted", observations, std::move(e));
  }
  TransformResult transform_observation(ObservationEmittedEvent e) override {
    {
      std::lock_guard g(m);
      order.push_back("transform_observation");
    }
    return std::move(e.observation);
  }
  HookResult session_ended(SessionEndedEvent e) override {
    return rec("session_ended", ended, std::move(e));
  }
  HookResult on_telemetry(TelemetrySnapshotEvent e) override {
    // Read before the event is moved away below.
    const bool window = !e.whole_session;
    {
      std::lock_guard g(m);
      order.push_back("on_telemetry");
      telemetry_threads.push_back(exec::current_thread_name());
      telemetry.push_back(std::move(e));
    }
    if (window && on_window) on_window();
    return {};
  }
  HookResult session_failed(EnvConnectedEvent e) override {
    return rec("session_failed", failed, std::move(e));
  }
  HookResult log(LogEvent e) override { return rec("log", logs, std::move(e)); }

 private:
  // Appends the hook's name and its event under one lock, so order agrees with the order within
  // each vector. The empty result means success.
  template <class V, class E>
  HookResult rec(const char* name, V& v, E e) {
    std::lock_guard g(m);
    order.push_back(name);
    v.push_back(std::move(e));
    return {};
  }
};

// ---- a session ---------------------------------------------------------------------------

struct Harness {
  // Declared first and so destroyed last, after the harness has let go of the mocks that hold its
  // handle.
  std::unique_ptr<exec::Runtime> rt =
      *exec::Runtime::create({.name = "rt-test", .worker_threads = 2});
  std::shared_ptr<MockEnv> env;
  std::shared_ptr<MockModel> model;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  exec::CancellationToken token;

  Harness(MockEnvConfig ecfg, MockModelConfig mcfg) {
    LogCapture::get();
    env = std::make_shared<MockEnv>(std::move(ecfg), rt->handle());
    model = std::make_shared<MockModel>(std::move(mcfg), rt->handle());
  }

  // Each call builds a driver that is used up by the run, but the mocks, hooks and token carry
  // over. In a second run their records and call numbers continue, so hang_step = 5 counts steps
  // of both.
  RuntimeResult<RuntimeReport> run(RuntimeSessionSpec spec,
                                   std::string reason = "cancelled by caller",
                                   std::uint64_t seed = 1) {
    RuntimeDriver d(std::move(spec), env, model, hooks, DriverOptions{seed});
    return std::move(d).run_with_cancellation_reason(token, std::move(reason));
  }
};

}  // namespace tovrel::runtime::testing
