// The remote model against the real model server (a scripted handler
// behind it) and against a scripted endpoint: connect checks, route
// resolution, chunk replay, history frames, episode ends, close, abandoned
// calls and a server that goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/base/try.hpp"
#include "tovrel/core/model/remote.hpp"
#include "tovrel/core/model/server.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/spaces/builders.hpp"

#include "../grpc/env_client_fixture.hpp"
#include "../grpc/model_peer_fixture.hpp"

namespace tovrel::service::model {
namespace {

using namespace std::chrono_literals;
using rpc::env::testing::LogCapture;
using spaces::SpaceValue;
using testing::model_peer::Peer;
using testing::model_peer::Stream;

// Drives RemoteModel clients over loopback gRPC and checks both what the caller gets back and what
// reached the other end. Served runs a server thread with a Recorder behind it; the Recorder
// derives its answers from the observation and stores its calls under a mutex, and tests read
// copies of them. Peer stands in for the server where a test needs an odd handshake, a malformed
// answer or a cut stream. A predict test connects, sets execution_horizon if it needs chunks,
// calls reset and then predict, and inspects the records. The 20 s limit here bounds the waits on
// latches and resolve counts, so a broken run ends instead of hanging.
constexpr auto kWait = 20s;

// The builder's result is dereferenced without a check, so n must be a size the builder accepts.
spaces::SpaceSpec discrete(std::int64_t n) { return *spaces::DiscreteBuilder{n}.build(); }

// Both spaces are discrete, so a single integer can be followed from observation to action. The
// default of 1000 actions has room for the largest one the Recorder returns here, 900 + 7 = 907.
spaces::EnvContract contract(std::int64_t actions = 1000) {
  spaces::EnvContract c;
  c.id = "Counter-v0";
  c.observation_space = discrete(1000);
  c.action_space = discrete(actions);
  return c;
}

// Throws std::bad_variant_access when the value holds something other than an integer, so a wrong
// type cannot pass for a number.
std::int64_t value_of(const SpaceValue& v) { return std::get<std::int64_t>(v.value); }

// A one-shot gate that holds server threads inside a call. Once opened it stays open, so later
// waits return at once.
class Latch {
 public:
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    // The predicate covers an open() that came before the wait, as well as spurious wake-ups. The
    // result is not looked at: after kWait the caller goes on even if the gate is still shut.
    cv_.wait_for(lk, kWait, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The arguments of one resolve_adapter call; contract_id is empty when the call carried no
// contract.
struct Resolve {
  std::string env_id;
  std::uint32_t horizon = 0;
  bool delivers_history = false;
  std::string contract_id;
};

// One predict as the handler saw it. observation is the value of lane 0, and history_steps keeps
// the step numbers of the history frames, not their values.
struct Predict {
  std::string request_id;
  std::vector<EpisodeInfo> episodes;
  std::vector<std::int64_t> history_steps;
  std::optional<std::int64_t> step;
  std::int64_t observation = 0;
};

// A model that answers observation o with the chunk o, o+1, ..., o+h-1 for
// the route's execution horizon h, and records what reaches it.
class Recorder : public ModelRouteSetup, public ModelHandler {
 public:
  // Records the call and copies its settings under the lock, then waits and answers without it. A
  // resolve that goes on to fail is recorded too, so a failed try and its retry leave two entries.
  tl::expected<RouteNeeds, Error> resolve_adapter(const std::string& env_id,
                                                  std::shared_ptr<const spaces::EnvContract> c,
                                                  std::uint32_t horizon,
                                                  bool delivers_history) override {
    std::shared_ptr<Latch> gate;
    bool fail = false;
    bool history = false;
    {
      std::lock_guard g(m);
      history = want_history;
      resolves.push_back({env_id, horizon, delivers_history, c ? c->id : ""});
      // Kept per env because predict_chunked looks up the chunk length by env id.
      horizons[env_id] = horizon;
      gate = resolve_gate;
      // A countdown: with 1, the first resolve fails and the next one passes.
      if (fail_resolves > 0) {
        --fail_resolves;
        fail = true;
      }
      ++resolve_count;
      cv.notify_all();
    }
    // Must stay outside the locked block: a wait under m would block records(), wait_resolves()
    // and other resolves until the gate opens. The local shared_ptr keeps the latch alive
    // meanwhile.
    if (gate) gate->wait();
    if (fail) return tl::unexpected(Error{ModelError{"no adapter for this env", false}});
    RouteNeeds needs;
    // Asking for history here is what makes the client attach the observations it answered from
    // the chunk to its next request.
    if (history) needs.history = HistoryNeeds{{"obs"}, false};
    return needs;
  }
  tl::expected<void, Error> release_adapter(const std::string& env_id) override {
    std::lock_guard g(m);
    releases.push_back(env_id);
    return {};
  }

  // Goes through predict_chunked, so the call is recorded in the same way, and drops the replay
  // frames.
  tl::expected<std::vector<SpaceValue>, Error> predict(ModelObservation o) override {
    auto frames = TOVREL_TRY(predict_chunked(std::move(o)));
    return std::move(frames.actions);
  }
  tl::expected<PredictFrames, Error> predict_chunked(ModelObservation o) override {
    // A decoding error returns from here, before anything is recorded.
    auto lanes = TOVREL_TRY(o.decoded_lanes());
    Predict p{o.route.request_id, o.route.episodes, {}, o.step, value_of(lanes.at(0))};
    for (const auto& h : o.history) p.history_steps.push_back(h.step);
    std::uint32_t horizon = 1;
    {
      std::lock_guard g(m);
      predicts.push_back(p);
      // operator[] yields 0 for an env that was never resolved; max turns that into 1, so the loop
      // below adds no replay frames and one action is still returned.
      horizon = std::max<std::uint32_t>(1, horizons[o.route.env_id]);
    }
    PredictFrames out;
    // The action for the current step goes into actions and the later ones into replay.
    // Observation 900 with horizon 8 gives 900 here and 901 to 907 as replay.
    out.actions.push_back(SpaceValue::discrete(p.observation));
    for (std::uint32_t k = 1; k < horizon; ++k)
      out.replay.push_back({SpaceValue::discrete(p.observation + k)});
    return out;
  }
  // Handles the group one by one, so results keep the order of the requests and a failure of one
  // leaves the others untouched.
  std::vector<tl::expected<PredictFrames, Error>> predict_grouped(
      std::vector<ModelObservation> os) override {
    std::vector<tl::expected<PredictFrames, Error>> out;
    for (auto& o : os) out.push_back(predict_chunked(std::move(o)));
    return out;
  }
  std::optional<HeldState> held_state() const override { return std::nullopt; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<ModelRouteSetup> route_setup() override {
    // The aliasing constructor: the result points at this object as a ModelRouteSetup but shares
    // ownership with self. self must be set first, because with an empty self the pointer would
    // own nothing.
    return std::shared_ptr<ModelRouteSetup>(self, this);
  }
  tl::expected<void, Error> reset_adapter(const std::string& env_id,
                                          std::vector<std::string> ids) override {
    std::lock_guard g(m);
    // One call may report several ended episodes; their ids stay together as one entry, so tests
    // can tell one report from two.
    resets.emplace_back(env_id, std::move(ids));
    return {};
  }
  tl::expected<void, Error> on_close() override { return {}; }

  // What reached the model so far. The server's threads write the records,
  // and the order gRPC gives (answer after handling) is invisible to
  // ThreadSanitizer, so tests read copies taken under the lock.
  struct Records {
    // records() fills this struct by position, so the order of the fields here must match its
    // return statement.
    std::vector<Resolve> resolves;
    std::vector<Predict> predicts;
    std::vector<std::pair<std::string, std::vector<std::string>>> resets;
    std::vector<std::string> releases;
  };
  Records records() {
    std::lock_guard g(m);
    return {resolves, predicts, resets, releases};
  }
  // Changes the recorder's behaviour under its lock.
  template <class F>
  void configure(F&& f) {
    // f runs with m held and must not call records(), wait_resolves() or another member that
    // locks, since std::mutex is not recursive.
    std::lock_guard g(m);
    std::forward<F>(f)(*this);
  }

  // Counts resolves since construction, failed ones left out, and returns false if n are not
  // reached within kWait.
  bool wait_resolves(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kWait, [&] { return resolve_count >= n; });
  }

  std::weak_ptr<Recorder> weak;
  // While this is set the object owns itself and cannot be destroyed; Served::stop() clears it to
  // break the cycle.
  std::shared_ptr<Recorder> self;  // set by the owner: the route set-up shares the handler
  // Guards the records, horizons and settings below. self is outside its care: it is set before
  // the server starts and cleared after the server's thread has been joined.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Resolve> resolves;
  std::vector<Predict> predicts;
  std::vector<std::pair<std::string, std::vector<std::string>>> resets;
  std::vector<std::string> releases;
  std::map<std::string, std::uint32_t> horizons;
  std::shared_ptr<Latch> resolve_gate;  // every resolve waits for it
  int fail_resolves = 0;
  int resolve_count = 0;
  bool want_history = false;
};

// The real model server on 127.0.0.1 with a Recorder behind it.
class Served {
 public:
  explicit Served(ServeOptions options = {}) : model(std::make_shared<Recorder>()) {
    // Set before the bind, because route_setup() depends on it as soon as the server holds the
    // model.
    model->self = model;
    auto bound =
        BoundModelServer::bind(model, ServeModelOptions::for_bind(rpc::TcpBind{"127.0.0.1", 0})
                                          .with_serve_options(std::move(options)));
    // The ASSERT macros cannot be used in a constructor, so a failed bind is thrown, which fails
    // the test.
    if (!bound) throw std::runtime_error(bound.error().to_string());
    bound_ = std::move(*bound);
    // The bind asked for port 0, which lets the system pick a free one; the real number has to be
    // read back from the bound server.
    address = "127.0.0.1:" + std::to_string(std::get<rpc::TcpBind>(bound_->local_addr()).port);
    // Started last, since the thread uses bound_ and must find it set.
    thread_ = std::thread([this] { (void)bound_->serve(); });
  }
  ~Served() { stop(); }
  // Triggers the shutdown, waits for serve() to return and then lets go of the model, in that
  // order, so self is not cleared while serve() is still running. A test may call it before the
  // destructor does: the joinable() check makes the second join a no-op.
  void stop() {
    (void)bound_->trigger().trigger("test over");
    if (thread_.joinable()) thread_.join();
    model->self.reset();
  }
  std::shared_ptr<Recorder> model;
  std::string address;

 private:
  std::unique_ptr<BoundModelServer> bound_;
  std::thread thread_;
};

// Success becomes "ok", so comparing the text checks in one step that a call failed and with which
// message.
std::string error_text(const tl::expected<void, Error>& r) {
  return r ? "ok" : r.error().to_string();
}
template <class T>
std::string error_text(const tl::expected<T, Error>& r) {
  return r ? "ok" : r.error().to_string();
}

// ---------------------------------------------------------------------------
// Connect

// A loopback port held bound but not listened on: a connect to it is
// refused, and no other socket can take the port while the test holds it.
class RefusingPort {
 public:
  // sin_port stays 0, so the system picks the port, and getsockname reads it back afterwards.
  // Without a listen() call, the bound port refuses connections.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len), 0)
        << std::strerror(errno);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // A copy would close the same descriptor twice, and the second close could hit a descriptor
  // opened since.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The refusing address makes the order visible: had the network been tried first, the bad
// contracts would give a Connection error instead of their own Internal one. The last case uses a
// good contract and does get that Connection error.
TEST(RemoteModelConnect, ContractAndAddressChecksComeBeforeTheNetwork) {
  const RefusingPort nothing_listens;
  auto four = contract();
  four.num_envs = 4;
  auto no_action = contract();
  no_action.action_space.reset();
  auto no_observation = contract();
  no_observation.observation_space.reset();
  const std::pair<spaces::EnvContract, std::string> cases[] = {
      {four,
       "internal error: RemoteModel drives a single env, but the env contract reports num_envs=4; "
       "use num_envs=1 (this client sends "
       "one observation per predict on lane 0)"},
      {no_action, "internal error: env contract missing action_space"},
      {no_observation, "internal error: env contract missing observation_space"},
  };
  for (const auto& [c, text] : cases) {
    // Nothing listens there, and nothing is tried.
    auto r = RemoteModel::connect(nothing_listens.address(), c);
    EXPECT_EQ(error_text(r), text);
    EXPECT_TRUE(std::holds_alternative<Error::Internal>(r.error().kind));
  }
  // This contract is a good one, so the error can come from the address alone.
  auto unix_address = RemoteModel::connect("unix:///tmp/tovrel-no-such.sock", contract());
  ASSERT_FALSE(unix_address);
  EXPECT_TRUE(std::holds_alternative<Error::Address>(unix_address.error().kind));
  EXPECT_EQ(unix_address.error().to_string(),
            "invalid address: unix sockets are not supported by tovrel-grpc; use tcp://host:port "
            "instead");
  auto refused = RemoteModel::connect(nothing_listens.address(), contract());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<Error::Connection>(refused.error().kind))
      << refused.error().to_string();
}

TEST(RemoteModelConnect, AddressFormsAndIdentities) {
  Served served;
  // An env count of 0 is accepted and reads back as 1, unlike the count of 4 refused in the test
  // above.
  auto zero = contract();
  zero.num_envs = 0;
  std::vector<RemoteModel> models;
  for (const std::string prefix : {"tcp://", "http://", ""}) {
    auto m = RemoteModel::connect(prefix + served.address, zero);
    ASSERT_TRUE(m) << prefix << ": " << m.error().to_string();
    EXPECT_EQ(m->contract().num_envs, 1u);
    EXPECT_EQ(m->execution_horizon, 1u);
    EXPECT_EQ(m->selected_workflow_edition(), proto::supported_workflow_editions().front());
    EXPECT_EQ(m->session_id().rfind("remote-model-", 0), 0u);
    // The prefix "remote-model-" has 13 characters and a UUID in text form has 36. The version
    // digit follows 8 + 1 + 4 + 1 = 14 characters of the UUID, so it is at index 14 of env_id and
    // at 13 + 14 = 27 of the session id.
    EXPECT_EQ(m->session_id().size(), 13u + 36u);
    EXPECT_EQ(m->session_id()[13 + 14], '4');  // a random (version 4) UUID
    EXPECT_EQ(m->env_id.size(), 36u);
    EXPECT_EQ(m->env_id[14], '7');  // a time-ordered (version 7) UUID
    models.push_back(std::move(*m));
  }
  EXPECT_NE(models[0].session_id(), models[1].session_id());
  EXPECT_NE(models[0].env_id, models[1].env_id);
  // Connecting sends nothing on the stream: the model saw no route.
  EXPECT_TRUE(served.model->records().resolves.empty());
}

TEST(RemoteModelConnect, HandshakeAnswersAndTheEditionFloor) {
  {
    Peer peer;
    // The peer is set up before connect, since the handshake takes place inside it. The refusal
    // text is expected word for word in the client's error.
    peer.compatible = false;
    peer.refusal = "protocol generation x not compatible with server tovrel-wire-v1";
    EXPECT_EQ(error_text(RemoteModel::connect(peer.address(), contract())),
              "internal error: handshake failed: protocol generation x not compatible with server "
              "tovrel-wire-v1");
  }
  {
    Peer peer;
    peer.omit_base = true;
    EXPECT_EQ(error_text(RemoteModel::connect(peer.address(), contract())),
              "internal error: handshake failed: handshake response missing base");
  }
  {
    Peer peer;
    // The peer offers a single edition that the client does not support, so the handshake itself
    // passes and the choice of an edition fails.
    peer.editions = {"1999.01"};
    auto r = RemoteModel::connect(peer.address(), contract());
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Error::Internal>(r.error().kind));
    EXPECT_NE(r.error().to_string().find("no mutual workflow edition"), std::string::npos)
        << r.error().to_string();
    // The Join stream had been opened; it ends without a request.
    EXPECT_TRUE(peer.wait_ended_joins(1));
    // Looked at after the join has ended, when no request can still be on its way.
    EXPECT_TRUE(peer.received().empty());
  }
}

// ---------------------------------------------------------------------------
// Predict, replay, episodes and close against the real server

TEST(RemoteModelPredict, RefusesBeforeResetAndResolvesOnFirstUse) {
  Served served;
  auto m = *RemoteModel::connect(served.address, contract());
  // The refused predict sends nothing and uses up no request number: the first real one below is
  // still number 1.
  EXPECT_EQ(error_text(m.predict(SpaceValue::discrete(1))),
            "internal error: call reset() before predict()");
  EXPECT_TRUE(served.model->records().resolves.empty());

  m.reset(42);
  auto a = m.predict(SpaceValue::discrete(5));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(value_of(*a), 5);
  ASSERT_EQ(served.model->records().resolves.size(), 1u);
  // Copied out, because records() returns a temporary that is gone at the end of the statement.
  const auto r = served.model->records().resolves[0];
  EXPECT_EQ(r.env_id, m.env_id);
  EXPECT_EQ(r.horizon, 1u);
  // The client says it can deliver history whether or not the route wants it; here the route does
  // not ask, so the predict carries no step.
  EXPECT_TRUE(r.delivers_history);
  EXPECT_EQ(r.contract_id, "Counter-v0");
  ASSERT_EQ(served.model->records().predicts.size(), 1u);
  const auto p = served.model->records().predicts[0];
  EXPECT_EQ(p.request_id, m.env_id + ":predict:1");
  ASSERT_EQ(p.episodes.size(), 1u);
  EXPECT_EQ(p.episodes[0].episode_id, *m.episode_id());
  EXPECT_EQ(p.episodes[0].seed, 42);
  EXPECT_FALSE(p.step);  // no history wanted: no step
}

TEST(RemoteModelPredict, RequestIdsCountEveryPredictPastOneDigit) {
  Served served;
  auto m = *RemoteModel::connect(served.address, contract());
  m.reset();
  // With the default horizon of 1 nothing is replayed, so all 12 calls reach the model and the
  // numbers run from 1 past 9 to 12.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(m.predict(SpaceValue::discrete(i)));
  const auto records = served.model->records();
  const auto& predicts = records.predicts;
  ASSERT_EQ(predicts.size(), 12u);
  for (std::size_t i = 0; i < predicts.size(); ++i)
    EXPECT_EQ(predicts[i].request_id, m.env_id + ":predict:" + std::to_string(i + 1));
}

TEST(RemoteModelPredict, AnEpisodeWithoutASeedSendsNoneAfterOneWithASeed) {
  Served served;
  auto m = *RemoteModel::connect(served.address, contract());
  m.reset(7);
  ASSERT_TRUE(m.predict(SpaceValue::discrete(1)));
  // Copied before the next reset() replaces the current episode id.
  const std::string first = *m.episode_id();
  m.reset();
  ASSERT_TRUE(m.predict(SpaceValue::discrete(2)));
  const auto records = served.model->records();
  ASSERT_EQ(records.predicts.size(), 2u);
  ASSERT_EQ(records.predicts[0].episodes.size(), 1u);
  EXPECT_EQ(records.predicts[0].episodes[0].episode_id, first);
  EXPECT_EQ(records.predicts[0].episodes[0].seed, 7);
  ASSERT_EQ(records.predicts[1].episodes.size(), 1u);
  EXPECT_EQ(records.predicts[1].episodes[0].episode_id, *m.episode_id());
  EXPECT_NE(records.predicts[1].episodes[0].episode_id, first);
  // The seed must be absent, neither carried over as 7 nor sent as some default number.
  EXPECT_FALSE(records.predicts[1].episodes[0].seed);
  EXPECT_EQ(records.predicts[1].observation, 2);
}

TEST(RemoteModelPredict, HorizonEightAsksTheModelOncePerEightPredicts) {
  Served served;
  auto m = *RemoteModel::connect(served.address, contract());
  // Set before the first predict, because the resolve sent by that predict carries the horizon to
  // the server.
  m.execution_horizon = 8;
  m.reset();
  std::vector<std::int64_t> actions;
  for (int i = 0; i < 16; ++i) {
    // The observations differ from the replayed actions on purpose. The third call passes 300 yet
    // gets 102, the third entry of the chunk made from 100, while the ninth passes 900 and starts
    // a new chunk.
    auto a = m.predict(SpaceValue::discrete(100 * (i + 1)));
    ASSERT_TRUE(a) << a.error().to_string();
    actions.push_back(value_of(*a));
  }
  // Predicts 1 and 9 reached the model; the others came from the chunk.
  ASSERT_EQ(served.model->records().predicts.size(), 2u);
  EXPECT_EQ(served.model->records().predicts[0].observation, 100);
  EXPECT_EQ(served.model->records().predicts[1].observation, 900);
  // Replayed predicts take no request number, so the ninth call sends number 2.
  EXPECT_EQ(served.model->records().predicts[1].request_id, m.env_id + ":predict:2");
  EXPECT_EQ(served.model->records().resolves.at(0).horizon, 8u);
  const std::vector<std::int64_t> expected{100, 101, 102, 103, 104, 105, 106, 107,
                                           900, 901, 902, 903, 904, 905, 906, 907};
  EXPECT_EQ(actions, expected);
  EXPECT_TRUE(served.model->records().predicts[1].history_steps.empty());
}

TEST(RemoteModelPredict, SkippedObservationsRideAsHistoryWhenTheRouteAskedForIt) {
  Served served;
  // Set before the first predict, since the client learns of the wish from the answer to its
  // resolve.
  served.model->configure([](Recorder& r) { r.want_history = true; });
  auto m = *RemoteModel::connect(served.address, contract());
  m.execution_horizon = 4;
  m.reset(3);
  // With horizon 4, observation 0 goes to the model, 1 to 3 are answered from the chunk, and 4
  // goes to the model again. Steps count replayed predicts too, so the second request has step 4
  // and brings steps 1, 2 and 3 as history.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.predict(SpaceValue::discrete(i)));
  EXPECT_TRUE(m.model_wants_history());
  ASSERT_EQ(served.model->records().predicts.size(), 2u);
  EXPECT_EQ(served.model->records().predicts[0].step, 0);
  EXPECT_TRUE(served.model->records().predicts[0].history_steps.empty());
  EXPECT_EQ(served.model->records().predicts[1].step, 4);
  EXPECT_EQ(served.model->records().predicts[1].history_steps,
            (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(RemoteModelPredict, EpisodeEndsTravelWithTheNextRequest) {
  Served served;
  auto m = *RemoteModel::connect(served.address, contract());
  m.execution_horizon = 4;
  m.reset();
  const std::string first = *m.episode_id();
  ASSERT_TRUE(m.predict(SpaceValue::discrete(10)));
  ASSERT_TRUE(m.predict(SpaceValue::discrete(11)));  // from the chunk
  // The chunk held 4 actions and two have been handed out, which leaves 2.
  EXPECT_EQ(m.replay_len(), 2u);
  m.reset();
  const std::string second = *m.episode_id();
  EXPECT_EQ(m.replay_len(), 0u);  // the rest of the chunk is dropped
  m.reset();
  const std::string third = *m.episode_id();
  EXPECT_TRUE(served.model->records().resets.empty());  // reset sends nothing

  auto a = m.predict(SpaceValue::discrete(20));
  ASSERT_TRUE(a);
  EXPECT_EQ(value_of(*a), 20);  // a fresh model call, not the old chunk
  ASSERT_EQ(served.model->records().resets.size(), 1u);
  EXPECT_EQ(served.model->records().resets[0].first, m.env_id);
  // Both ended episodes travel in one report, in the order they ended, although the second one
  // never made a predict.
  EXPECT_EQ(served.model->records().resets[0].second, (std::vector<std::string>{first, second}));
  ASSERT_EQ(served.model->records().predicts.size(), 2u);
  // The report took number 2, the predict number 3.
  EXPECT_EQ(served.model->records().predicts[1].request_id, m.env_id + ":predict:3");
  EXPECT_EQ(served.model->records().predicts[1].episodes.at(0).episode_id, third);

  ASSERT_TRUE(m.close());
  // close() reports the episode still open and then releases the route, hence a second reset entry
  // and a single release.
  ASSERT_EQ(served.model->records().resets.size(), 2u);
  EXPECT_EQ(served.model->records().resets[1].second, (std::vector<std::string>{third}));
  EXPECT_EQ(served.model->records().releases, (std::vector<std::string>{m.env_id}));
  EXPECT_FALSE(m.episode_id());
  EXPECT_EQ(error_text(m.predict(SpaceValue::discrete(1))),
            "internal error: call reset() before predict()");
}

// There is an open episode, but no predict was made and so no route was resolved; close() then
// reports neither an episode end nor a release.
TEST(RemoteModelPredict, CloseWithoutAResolvedRouteSendsNothing) {
  Served served;
  auto m = *RemoteModel::connect(served.address, contract());
  m.reset();
  EXPECT_TRUE(m.close());
  EXPECT_TRUE(served.model->records().releases.empty());
  EXPECT_TRUE(served.model->records().resets.empty());
}

TEST(RemoteModelPredict, AModelErrorFailsThePredictAndTheNextOneResolvesAgain) {
  Served served;
  served.model->configure([](Recorder& r) { r.fail_resolves = 1; });
  auto m = *RemoteModel::connect(served.address, contract());
  m.reset();
  auto failed = m.predict(SpaceValue::discrete(1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<ModelError>(failed.error().kind));
  EXPECT_NE(failed.error().to_string().find("no adapter for this env"), std::string::npos)
      << failed.error().to_string();
  // A failed resolve is not remembered as done, so the next predict sends another one, which makes
  // two in the records.
  EXPECT_FALSE(m.adapter_resolved());
  auto ok = m.predict(SpaceValue::discrete(2));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(served.model->records().resolves.size(), 2u);
}

TEST(RemoteModelPredict, AnAbandonedResolveIsFollowedByAFreshOneThatSucceeds) {
  auto& logs = LogCapture::get();
  Served served;
  auto gate = std::make_shared<Latch>();
  served.model->configure([&](Recorder& r) { r.resolve_gate = gate; });
  auto m = *RemoteModel::connect(served.address, contract());
  m.reset();
  // The gate is shut, so the resolve inside this predict cannot be answered and the 100 ms run
  // out.
  auto timed_out = m.predict(SpaceValue::discrete(1), CallLimit::after(100ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), (Error{Error::Timeout{100ms}}));
  EXPECT_FALSE(m.adapter_resolved());
  // Cleared before the gate opens, so the count at the end covers the time in which the late
  // answer arrives.
  logs.clear();
  gate->open();  // the first resolve now answers, late
  auto a = m.predict(SpaceValue::discrete(7), CallLimit::after(kWait));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(value_of(*a), 7);
  EXPECT_EQ(served.model->records().resolves.size(), 2u);
  EXPECT_EQ(logs.count("discarding model response"), 0u);  // the late answer went silently
}

TEST(RemoteModelStream, AServerThatGoesAwayFailsEveryWaiterAtOnce) {
  ServeOptions options;
  // The gate keeps the handlers from finishing during the stop; a short drain limit keeps the
  // server from waiting long for them.
  options.drain_timeout = 200ms;
  Served served(options);
  auto gate = std::make_shared<Latch>();
  served.model->configure([&](Recorder& r) { r.resolve_gate = gate; });  // every resolve waits
  // Uses the lower-level client because its calls can be started without waiting, which puts three
  // of them on one stream. RemoteModel::predict blocks until it has an answer.
  auto client = *rpc::model::ModelClient::connect("http://" + served.address, "");
  ASSERT_TRUE(client.handshake());
  std::vector<rpc::model::PendingCall<pb::model::ResolveAdapterResponse>> calls;
  for (int i = 0; i < 3; ++i) {
    pb::model::ResolveAdapterRequest r;
    r.mutable_context()->set_env_id("env-" + std::to_string(i));
    r.mutable_context()->set_request_id("resolve-" + std::to_string(i));
    *r.mutable_env_spec() = rpc::wire::env_spec_to_proto(contract());
    r.set_execution_horizon(1);
    calls.push_back(*client.start_resolve_adapter(std::move(r)));
  }
  // Makes sure that at least one resolve is inside the handler before the server is stopped; the
  // other two may still be queued.
  ASSERT_TRUE(served.model->wait_resolves(1));
  // stop() joins the server's thread, so it runs on a thread of its own while this one watches the
  // calls fail.
  std::thread stopper([&] { served.stop(); });
  auto first = calls[0].wait_until(exec::deadline_after(kWait));
  // Two results are nested here: the outer one says that an answer came before the deadline, the
  // inner one that this answer is an error.
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // Every other waiter was answered in the same breath.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // A deadline of now leaves no time to wait, so the failure must already be there.
    auto got = calls[i].wait_until(exec::Clock::now());
    ASSERT_TRUE(got) << i;
    EXPECT_FALSE(*got) << i;
  }
  EXPECT_EQ(client.join_stream()->pending(), 0u);
  // Lets the held handlers return before the join; otherwise they would sit in the latch until
  // kWait runs out.
  gate->open();
  stopper.join();
}

// ---------------------------------------------------------------------------
// Against a scripted endpoint

TEST(RemoteModelScripted, RequestIdsAndTheReleaseReason) {
  Peer peer;
  // Chunk and horizon are both 2, so of the three predicts the first and third are sent and the
  // second is replayed.
  peer.chunk = 2;
  auto m = *RemoteModel::connect(peer.address(), contract(2));
  m.execution_horizon = 2;
  m.reset(9);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.predict(SpaceValue::discrete(i)));
  m.reset();
  ASSERT_TRUE(m.predict(SpaceValue::discrete(0)));
  ASSERT_TRUE(m.close());
  auto got = peer.received();
  std::vector<std::string> ids;
  for (const auto& r : got) ids.push_back(r.request_id());
  const std::string e = m.env_id;
  // Predicts and episode reports draw on one counter, while the resolve and the release carry no
  // number. The third predict leaves one action in its chunk; reset() drops it, so the next
  // predict sends report 3 and then predict 4.
  EXPECT_EQ(ids,
            (std::vector<std::string>{e + ":resolve_adapter", e + ":predict:1", e + ":predict:2",
                                      e + ":reset_adapter:3", e + ":predict:4",
                                      e + ":reset_adapter:5", e + ":release_adapter"}));
  // Picks the context of whichever kind the request has; the assertion catches a request that is
  // none of the four. The same id must appear on the request and in its context.
  for (const auto& r : got) {
    const pb::model::AdapterContext* c = nullptr;
    if (r.has_resolve_adapter()) c = &r.resolve_adapter().context();
    if (r.has_predict()) c = &r.predict().context();
    if (r.has_reset_adapter()) c = &r.reset_adapter().context();
    if (r.has_release_adapter()) c = &r.release_adapter().context();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->session_id(), m.session_id());
    EXPECT_EQ(c->env_id(), e);
    EXPECT_EQ(c->request_id(), r.request_id());
  }
  EXPECT_EQ(got[0].resolve_adapter().execution_horizon(), 2u);
  EXPECT_EQ(got[0].resolve_adapter().selected_workflow_edition(), m.selected_workflow_edition());
  EXPECT_EQ(got[1].predict().episode_info(0).seed(), 9);
  // Index 4 is ":predict:4", the first predict of the second episode, which was started without a
  // seed.
  EXPECT_FALSE(got[4].predict().episode_info(0).has_seed());
  EXPECT_EQ(got.back().release_adapter().reason(), "remote model session complete");
}

TEST(RemoteModelScripted, MalformedPredictAnswers) {
  // shape spoils an otherwise good predict answer, and error is the text the caller must then get.
  struct Case {
    std::function<void(pb::model::PredictResponse&)> shape;
    std::string error;
  };
  const Case cases[] = {
      {[](pb::model::PredictResponse& p) { p.clear_actions(); },
       "internal error: predict returned no actions for a single-env route"},
      {[](pb::model::PredictResponse& p) {
         // Two discrete values of 8 bytes each make a slab of 16 bytes, where one lane allows 8.
         std::vector<SpaceValue> two{SpaceValue::discrete(1), SpaceValue::discrete(0)};
         *p.mutable_actions(0) = *rpc::wire::encode_batched_partial_values(two, discrete(2));
       },
       // Two lanes' worth of action for one lane: the codec refuses it.
       "internal error: length mismatch: slab: got 16 bytes, expected 1 lanes * 8"},
      {[](pb::model::PredictResponse& p) {
         // A sound first action, then a frame the codec refuses: nothing of
         // the chunk is kept for the next predict to hand out.
         std::vector<SpaceValue> two{SpaceValue::discrete(1), SpaceValue::discrete(0)};
         *p.add_actions() = *rpc::wire::encode_batched_partial_values(two, discrete(2));
       },
       "internal error: length mismatch: slab: got 16 bytes, expected 1 lanes * 8"},
  };
  for (const auto& c : cases) {
    Peer peer;
    // The lambda holds c by reference, which is fine because the peer ends with the same loop
    // pass.
    peer.script = [&](::grpc::ServerContext*, Stream* stream, Peer& self) {
      while (auto r = self.read(stream)) {
        auto answer = testing::model_peer::auto_answer(*r, 1, false);
        // Resolve answers are left as they are, so that the client gets as far as sending its
        // predict.
        if (answer.has_predict()) c.shape(*answer.mutable_predict());
        stream->Write(answer);
      }
      return ::grpc::Status::OK;
    };
    auto m = *RemoteModel::connect(peer.address(), contract(2));
    m.reset();
    // Every predict asks the model again and fails the same way.
    EXPECT_EQ(error_text(m.predict(SpaceValue::discrete(1))), c.error);
    // A second, equal failure shows that no part of the refused answer was kept and served as a
    // replay.
    EXPECT_EQ(error_text(m.predict(SpaceValue::discrete(1))), c.error);
    EXPECT_EQ(m.replay_len(), 0U);
  }
  Peer peer;
  peer.script = [](::grpc::ServerContext*, Stream* stream, Peer& self) {
    while (auto r = self.read(stream)) {
      pb::model::JoinResponse answer;
      // The id is echoed so that the answer finds the waiting call and the check of its kind is
      // reached.
      answer.set_request_id(r->request_id());
      answer.mutable_release_adapter();  // the wrong kind
      stream->Write(answer);
    }
    return ::grpc::Status::OK;
  };
  auto m = *RemoteModel::connect(peer.address(), contract(2));
  m.reset();
  // The first request a predict sends is the resolve, so that is the answer kind named in the
  // error.
  EXPECT_EQ(error_text(m.predict(SpaceValue::discrete(1))),
            "internal error: unexpected message: expected ResolveAdapterResponse, got "
            "Some(ReleaseAdapter(ReleaseAdapterResponse))");
}

TEST(RemoteModelScripted, AStreamEndingMidPredictIsAConnectionError) {
  Peer peer;
  peer.script = [](::grpc::ServerContext*, Stream* stream, Peer& self) {
    auto r = self.read(stream);  // the resolve
    if (r) stream->Write(testing::model_peer::auto_answer(*r, 1, false));
    // Reading the predict before returning makes the stream end while that call is waiting, not
    // before it was sent.
    self.read(stream);  // the predict, never answered
    return ::grpc::Status::OK;
  };
  auto m = *RemoteModel::connect(peer.address(), contract(2));
  m.reset();
  auto r = m.predict(SpaceValue::discrete(1));
  ASSERT_FALSE(r);
  // The stream ended with an OK status, but a call was still waiting for its answer, so the caller
  // gets a connection error.
  EXPECT_EQ(r.error(), Error::connection("model join stream ended"));
  // close still reports the episode; the stream is gone.
  EXPECT_EQ(error_text(m.close()), "connection error: connection closed");
}

}  // namespace
}  // namespace tovrel::service::model
