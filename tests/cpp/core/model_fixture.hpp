/*
 * Runs a model server inside the test process and lets a test steer what its handler does. A test
 * creates a handler, sets its flags and hooks, and passes it to the class that binds an address
 * and serves on its own thread. Requests from the builder functions then travel through a client
 * stream to the handler, whose replies follow from the env_id prefix and the observation. Server
 * threads and the test share counters, latches and mutex-guarded records, while hooks and flags
 * are read without a lock and so must be set before serving starts.
 */
#pragma once
// A fake model handler and route set-up with scripted behaviour, a served
// model on TCP or a Unix socket, and a Join client with bounded reads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tovrel/base/try.hpp"
#include "tovrel/core/model/server.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"

namespace tovrel::service::model::testing {

using namespace std::chrono_literals;
using spaces::SpaceValue;

constexpr auto kWait = 20s;  // bound of every wait for something that must happen

// Observations and actions: Discrete(1000).
inline spaces::SpaceSpec discrete_space() { return *spaces::DiscreteBuilder{1000}.build(); }

inline spaces::EnvContract contract() {
  spaces::EnvContract c;
  c.id = "Fake-v0";
  c.observation_space = discrete_space();
  c.action_space = discrete_space();
  return c;
}

// The value must hold an int64 alternative; std::get throws for a value of another kind.
inline std::int64_t discrete_of(const SpaceValue& v) { return std::get<std::int64_t>(v.value); }

// A counter that tests wait on.
class Gauge {
 public:
  void add(int n = 1) {
    std::lock_guard g(m_);
    value_ += n;
    // The peak is kept apart because the value may fall again: add(1), add(1), add(-1) leaves
    // value 1 and max 2. Tests read it to see how many calls overlapped.
    max_ = std::max(max_, value_);
    cv_.notify_all();
  }
  int value() {
    std::lock_guard g(m_);
    return value_;
  }
  int max() {
    std::lock_guard g(m_);
    return max_;
  }
  // True when the value reached `at_least` within `wait`.
  bool wait_for(int at_least, std::chrono::milliseconds wait =
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    std::unique_lock lk(m_);
    // The predicate looks at the current value, not at the peak, and is checked before blocking,
    // so a count already reached returns at once.
    return cv_.wait_for(lk, wait, [&] { return value_ >= at_least; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
  int max_ = 0;
};

// A latch that tests open.
class Latch {
 public:
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit =
                std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    std::unique_lock lk(m_);
    // True once opened, false when the limit runs out first. Nothing closes the latch again, so
    // later waits return immediately.
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Route set-up that records what was resolved and released, and picks its answer by env_id prefix:
// "fail..." is refused, "hist..." also asks for history, and other ids get the plain needs.
class FakeRouteSetup : public ModelRouteSetup {
 public:
  tl::expected<RouteNeeds, Error> resolve_adapter(const std::string& env_id,
                                                  std::shared_ptr<const spaces::EnvContract>,
                                                  std::uint32_t, bool) override {
    // Raised before entered, so a test that has seen entered reach 32 also finds those 32 calls
    // counted in active while the hook holds them.
    active.add(1);
    entered.add(1);
    if (on_resolve) on_resolve(env_id);
    active.add(-1);
    {
      // Taken only after the hook has returned, so a blocked resolve does not keep a test from
      // reading the lists. Refused ids are recorded too.
      std::lock_guard g(m);
      resolved.push_back(env_id);
    }
    if (env_id.rfind("fail", 0) == 0)
      return tl::unexpected(Error{ModelError{"resolver refused", true}});
    RouteNeeds needs;
    if (env_id.rfind("hist", 0) == 0) needs.history = HistoryNeeds{{"pixels"}, true};
    needs.native_chunk = 4;
    return needs;
  }
  tl::expected<void, Error> release_adapter(const std::string& env_id) override {
    {
      std::lock_guard g(m);
      released.push_back(env_id);
    }
    // Counted after the id is stored: a test that waits for this count finds the id in
    // released_now().
    release_count.add(1);
    // A refused release has already been recorded and counted, so the counts show attempts, not
    // successes.
    if (env_id == fail_release) return tl::unexpected(Error::internal("release refused"));
    return {};
  }
  std::vector<std::string> released_now() {
    // Returns a copy made under the lock, since server threads may append while the test compares.
    std::lock_guard g(m);
    return released;
  }

  // Guards resolved and released. The hook and fail_release are read without it.
  std::mutex m;
  std::vector<std::string> resolved;
  std::vector<std::string> released;
  std::string fail_release;
  Gauge active, entered, release_count;
  std::function<void(const std::string&)> on_resolve;  // runs inside resolve (may block)
};

// Predicts answer each lane's observation plus one (env_id "chunk..." adds
// one replay frame; "bad..." answers an action out of the space).
class FakeHandler : public ModelHandler {
 public:
  FakeHandler() : setup(std::make_shared<FakeRouteSetup>()) {}

  tl::expected<std::vector<SpaceValue>, Error> predict(ModelObservation observation) override {
    // Shares the chunked path, so both entry points count, record and fail alike; the replay
    // frames are dropped here.
    auto frames = TOVREL_TRY(predict_chunked(std::move(observation)));
    return std::move(frames.actions);
  }
  tl::expected<PredictFrames, Error> predict_chunked(ModelObservation observation) override {
    // Counted before the hook, so a test can wait for a predict to begin and know it is about to
    // block or already blocked there.
    predicts.add(1);
    if (on_predict) on_predict();
    {
      std::lock_guard g(m);
      // Recorded after the hook and before decoding: a predict held in the hook is not listed yet,
      // while one whose observation fails to decode is.
      predicted_routes.push_back(observation.route.env_id);
    }
    auto lanes = observation.decoded_lanes();
    if (!lanes) return tl::unexpected(lanes.error());
    PredictFrames out;
    for (auto& v : *lanes) {
      // With observations {20, 21} the actions are {21, 22}; on a "bad..." route both are 5000,
      // which Discrete(1000) does not contain.
      const std::int64_t next =
          observation.route.env_id.rfind("bad", 0) == 0 ? 5000 : discrete_of(v) + 1;
      out.actions.push_back(SpaceValue::discrete(next));
    }
    // Copies the finished actions, so it has to come after the loop that fills them.
    if (observation.route.env_id.rfind("chunk", 0) == 0) out.replay.push_back(out.actions);
    adapter_ns_.fetch_add(7);
    return out;
  }
  std::vector<tl::expected<PredictFrames, Error>> predict_grouped(
      std::vector<ModelObservation> observations) override {
    std::vector<tl::expected<PredictFrames, Error>> out;
    // Groups run one after another in request order, and a failed one only fills its own slot with
    // an error. Each group counts as one predict.
    for (auto& o : observations) out.push_back(predict_chunked(std::move(o)));
    // Gives a result list that is one short, for example 2 results for 3 observations.
    if (short_grouped && !out.empty()) out.pop_back();
    return out;
  }
  std::optional<HeldState> held_state() const override { return HeldState{3, 300}; }
  // Reads and clears in one atomic step, so no time is lost or reported twice: three successful
  // predicts give 21, and the next call gives 0.
  std::uint64_t take_adapter_ns() override { return adapter_ns_.exchange(0); }
  std::shared_ptr<ModelRouteSetup> route_setup() override {
    if (no_setup) return nullptr;
    return setup;
  }
  tl::expected<void, Error> reset_adapter(const std::string& env_id,
                                          std::vector<std::string> ids) override {
    std::lock_guard g(m);
    resets.emplace_back(env_id, std::move(ids));
    return {};
  }
  tl::expected<void, Error> on_close() override {
    // Counted before the latch, so a close that is still blocked or later fails is counted as
    // well.
    closes.add(1);
    // The wait is bounded by kWait, so a latch that a failing test never opens delays the close
    // but cannot hold it forever.
    if (close_latch) close_latch->wait();
    if (fail_close) return tl::unexpected(Error::internal("close refused"));
    return {};
  }

  std::shared_ptr<FakeRouteSetup> setup;
  // Guards predicted_routes and resets; tests lock it themselves to read them.
  std::mutex m;
  std::vector<std::string> predicted_routes;
  std::vector<std::pair<std::string, std::vector<std::string>>> resets;
  Gauge predicts, closes;
  std::function<void()> on_predict;  // runs inside each predict, lock held (may block)
  std::shared_ptr<Latch> close_latch;
  bool fail_close = false;
  bool short_grouped = false;
  bool no_setup = false;

 private:
  std::atomic<std::uint64_t> adapter_ns_{0};
};

// ---------------------------------------------------------------------------
// Requests

inline pb::model::AdapterContext context(const std::string& env_id,
                                         const std::string& request_id = "call") {
  pb::model::AdapterContext c;
  c.set_session_id("session");
  c.set_env_id(env_id);
  c.set_request_id(request_id);
  return c;
}

inline pb::model::JoinRequest resolve(const std::string& id, const std::string& env_id,
                                      const std::string& edition = "") {
  pb::model::JoinRequest r;
  // The same id goes into the envelope and into the context; tests match answers by the envelope's
  // id.
  r.set_request_id(id);
  auto* res = r.mutable_resolve_adapter();
  *res->mutable_context() = context(env_id, id);
  *res->mutable_env_spec() = rpc::wire::env_spec_to_proto(contract());
  res->set_selected_workflow_edition(edition);
  res->set_execution_horizon(1);
  return r;
}

inline pb::model::PredictRequest predict_body(const std::string& env_id, const std::string& call,
                                              const std::vector<std::int64_t>& obs) {
  pb::model::PredictRequest p;
  *p.mutable_context() = context(env_id, call);
  std::vector<SpaceValue> lanes;
  // Lane i gets its own episode and seed: env_id "B" with two observations gives "B-ep0" with seed
  // 0 and "B-ep1" with seed 1. Both lists must have the same length and order.
  for (std::size_t i = 0; i < obs.size(); ++i) {
    lanes.push_back(SpaceValue::discrete(obs[i]));
    auto* info = p.add_episode_info();
    info->set_episode_id(env_id + "-ep" + std::to_string(i));
    info->set_seed(static_cast<std::int64_t>(i));
  }
  *p.mutable_observation() = *rpc::wire::encode_batched_partial_values(lanes, discrete_space());
  p.set_step(1);
  return p;
}

inline pb::model::JoinRequest predict(const std::string& id, const std::string& env_id,
                                      const std::vector<std::int64_t>& obs = {1}) {
  pb::model::JoinRequest r;
  r.set_request_id(id);
  *r.mutable_predict() = predict_body(env_id, id, obs);
  return r;
}

inline pb::model::JoinRequest release(const std::string& id, const std::string& env_id) {
  pb::model::JoinRequest r;
  r.set_request_id(id);
  *r.mutable_release_adapter()->mutable_context() = context(env_id, id);
  return r;
}

inline pb::model::JoinRequest close_request(const std::string& id) {
  pb::model::JoinRequest r;
  r.set_request_id(id);
  r.mutable_close()->set_reason("done");
  return r;
}

// The actions of a predict answer, decoded (the first frame).
inline std::vector<std::int64_t> actions_of(const pb::model::PredictResponse& p,
                                            std::size_t lanes) {
  // An answer without actions or one that does not decode gives an empty list, so the caller's
  // comparison fails instead of the helper crashing. The lane count must be that of the request.
  std::vector<std::int64_t> out;
  if (p.actions_size() == 0) return out;
  auto decoded = rpc::wire::decode_batched_partial_values(&p.actions(0), discrete_space(), lanes);
  if (!decoded) return out;
  for (auto& v : *decoded) out.push_back(discrete_of(v));
  return out;
}

// ---------------------------------------------------------------------------
// A served model

enum class Transport { Tcp, Unix };

// Becomes part of the test's name, where GoogleTest accepts only letters, digits and underscores.
inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tcp ? "Tcp" : "Unix";
}

class TempDir {
 public:
  TempDir() {
    // Held in a local string because mkdtemp overwrites the six X characters in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrel-model-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Owns a bound server and the thread that runs it; construction returns with the address known,
// and destruction stops the server and joins the thread.
class Served {
 public:
  Served(std::shared_ptr<FakeHandler> handler, Transport transport, ServeOptions options = {},
         std::string token = "")
      : handler_(std::move(handler)) {
    // Port 0 lets the system choose a free port, so tests can run side by side; the real port is
    // read back from local_addr() below.
    rpc::BindTarget bind = rpc::TcpBind{"127.0.0.1", 0};
    if (transport == Transport::Unix) bind = rpc::UnixBind{dir_.path() + "/model.sock"};
    auto opts = ServeModelOptions::for_bind(bind).with_serve_options(std::move(options));
    opts.token = std::move(token);
    auto bound = BoundModelServer::bind(handler_, std::move(opts));
    // A constructor has no result to return, so a failed bind is thrown and GoogleTest reports the
    // test as failed.
    if (!bound) throw std::runtime_error(bound.error().to_string());
    bound_ = std::move(*bound);
    if (const auto* tcp = std::get_if<rpc::TcpBind>(&bound_->local_addr())) {
      target_ = tcp->host + ":" + std::to_string(tcp->port);
    } else {
      socket_path_ = std::get<rpc::UnixBind>(bound_->local_addr()).path;
      target_ = "unix:" + socket_path_;
    }
    // Started last, when bound_ and target_ are set, because the thread uses bound_ through this.
    thread_ = std::thread([this] {
      auto r = bound_->serve();
      std::lock_guard g(m_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  // The join has no bound of its own: with a drain without time-out it lasts until the handler's
  // blocked calls return, so tests open their latches first or rely on the latch's limit.
  ~Served() {
    (void)bound_->trigger().trigger("test over");
    if (thread_.joinable()) thread_.join();
  }

  // Waits (bounded) for serve() to return.
  std::optional<tl::expected<void, Error>> wait_result(
      std::chrono::milliseconds limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return result_.has_value(); });
    // Empty when the limit ran out, otherwise a copy of serve()'s outcome; asking again gives the
    // same answer.
    return result_;
  }

  std::unique_ptr<pb::model::ModelService::Stub> stub() const {
    return pb::model::ModelService::NewStub(channel());
  }
  std::shared_ptr<::grpc::Channel> channel() const {
    return ::grpc::CreateChannel(target_, ::grpc::InsecureChannelCredentials());
  }
  const std::string& target() const { return target_; }
  const std::string& socket_path() const { return socket_path_; }
  BoundModelServer& bound() { return *bound_; }

 private:
  // Declared first and so destroyed last: the directory with the socket file outlives the server
  // bound in it.
  TempDir dir_;
  std::shared_ptr<FakeHandler> handler_;
  std::unique_ptr<BoundModelServer> bound_;
  std::string target_;
  std::string socket_path_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<tl::expected<void, Error>> result_;
};

// One Join stream of a sync client; every read is bounded by the call's deadline.
class JoinClient {
 public:
  explicit JoinClient(pb::model::ModelService::Stub& stub, const std::string& token = "") {
    // Set once for the whole stream, so all reads, writes and the finish share the same 20
    // seconds.
    context_.set_deadline(std::chrono::system_clock::now() + kWait);
    // The token is sent as it stands, without a scheme such as "Bearer" in front.
    if (!token.empty()) context_.AddMetadata("authorization", token);
    stream_ = stub.Join(&context_);
  }
  bool send(const pb::model::JoinRequest& r) { return stream_->Write(r); }
  void done_writing() { stream_->WritesDone(); }
  std::optional<pb::model::JoinResponse> read() {
    pb::model::JoinResponse r;
    // No value means the stream is over, be it ended, cancelled or past its deadline; finish()
    // tells which.
    if (!stream_->Read(&r)) return std::nullopt;
    return r;
  }
  std::vector<pb::model::JoinResponse> read_n(std::size_t n) {
    std::vector<pb::model::JoinResponse> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = read();
      // Stops at the end of the stream, so the list may be shorter than n and callers check its
      // size before indexing.
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
  ::grpc::Status finish() { return stream_->Finish(); }
  void cancel() { context_.TryCancel(); }

 private:
  ::grpc::ClientContext context_;
  // Declared after the context, so it is destroyed first; the context must outlive the call that
  // uses it.
  std::unique_ptr<::grpc::ClientReaderWriter<pb::model::JoinRequest, pb::model::JoinResponse>>
      stream_;
};

inline pb::model::HandshakeRequest handshake_request(
    const std::string& generation = "tovrel-wire-v1") {
  pb::model::HandshakeRequest r;
  r.mutable_base()->set_protocol_generation(generation);
  r.mutable_base()->mutable_peer_info()->set_component("test");
  return r;
}

}  // namespace tovrel::service::model::testing
