// Round trips of the remote model, printed as ratios to a raw gRPC C++ bidi
// stream round trip measured in the same run.
//
//   raw        baseline: a synchronous client stream writing a predict request
//              (Box(4) observation) and reading its answer (one Discrete(2)
//              action) from a raw echo server
//   raw/model  the same raw stream against the model server over a trivial
//              model (what the server adds)
//   remote h1  RemoteModel::predict against that model server, horizon 1
//              (every predict is a round trip: the figure that counts)
//   remote h8  the same at horizon 8: one round trip per eight predicts
//
// Latencies are p50 and p99 per round trip; each is the median over rounds
// that alternate the variants, so drift hits them alike. "csw/call" is the
// process's context switches (voluntary and not; client and server live in
// this one process) per call.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tovrel/core/model/remote.hpp"
#include "tovrel/core/model/server.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;
using spaces::SpaceValue;

// An odd count gives median() a true middle element: index 3 of the 7 sorted rounds.
constexpr int kRounds = 7;
constexpr int kCallsPerRound = 3000;

// Used for encoding observations as well as in the contracts sent to the server, so the two have
// to stay in step.
spaces::SpaceSpec box4() {
  return *spaces::BoxSpaceBuilder{{4}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
              .build();
}
spaces::SpaceSpec discrete2() { return *spaces::DiscreteBuilder{2}.build(); }

SpaceValue observation() {
  // Four Float32 values of four bytes each make 16 bytes; all zero, they lie within the bounds of
  // box4.
  spaces::Bytes bytes(16, 0);
  return SpaceValue::tensor(
      *spaces::Tensor::from_vec(std::move(bytes), spaces::DType::Float32, {4}));
}

pb::spaces::SpaceValue encoded_action() {
  // A batch of one, matching the single observation in each predict request.
  std::vector<SpaceValue> one{SpaceValue::discrete(1)};
  return *rpc::wire::encode_batched_partial_values(one, discrete2());
}

// ---- the raw echo server: every request answered with one action ----
class RawEcho final : public pb::model::ModelService::Service {
 public:
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<pb::model::JoinResponse, pb::model::JoinRequest>*
                          stream) override {
    // raw_round waits for this metadata before its first write, so leaving it to the first answer
    // would block both ends.
    stream->SendInitialMetadata();
    // Encoded once per stream, which leaves just a message copy as the per-request cost of the
    // baseline.
    const auto action = encoded_action();
    pb::model::JoinRequest request;
    pb::model::JoinResponse response;
    while (stream->Read(&request)) {
      // The response object is reused, and add_actions appends, so without clearing each answer
      // would hold one action more than the last.
      response.Clear();
      response.set_request_id(request.request_id());
      *response.mutable_predict()->add_actions() = action;
      stream->Write(response);
    }
    return ::grpc::Status::OK;
  }
};

// ---- a trivial model: action 1 for every step of the chunk ----
class Trivial : public service::model::ModelRouteSetup, public service::model::ModelHandler {
 public:
  // Remembers the horizon per environment id for predict_chunked. A horizon of 0 is stored as 1,
  // since an answer holds at least one action.
  tl::expected<service::model::RouteNeeds, service::Error> resolve_adapter(
      const std::string& env_id, std::shared_ptr<const spaces::EnvContract>, std::uint32_t horizon,
      bool) override {
    std::lock_guard g(m_);
    horizons_[env_id] = std::max<std::uint32_t>(1, horizon);
    return service::model::RouteNeeds{};
  }
  tl::expected<void, service::Error> release_adapter(const std::string&) override { return {}; }
  tl::expected<std::vector<SpaceValue>, service::Error> predict(
      service::model::ModelObservation) override {
    return std::vector<SpaceValue>{SpaceValue::discrete(1)};
  }
  tl::expected<service::model::PredictFrames, service::Error> predict_chunked(
      service::model::ModelObservation o) override {
    std::uint32_t h = 1;
    {
      // The lock covers just the map lookup, not the building of the frames. An id that was never
      // resolved inserts 0, and the loop below then adds nothing, giving a single action.
      std::lock_guard g(m_);
      h = horizons_[o.route.env_id];
    }
    service::model::PredictFrames out;
    out.actions.push_back(SpaceValue::discrete(1));
    // The first action goes into actions and the rest of the chunk into replay: horizon 8 gives 1
    // plus 7, horizon 1 leaves replay empty.
    for (std::uint32_t k = 1; k < h; ++k) out.replay.push_back({SpaceValue::discrete(1)});
    return out;
  }
  std::vector<tl::expected<service::model::PredictFrames, service::Error>> predict_grouped(
      std::vector<service::model::ModelObservation>) override {
    return {};
  }
  std::optional<service::model::HeldState> held_state() const override { return std::nullopt; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<service::model::ModelRouteSetup> route_setup() override { return setup; }
  tl::expected<void, service::Error> reset_adapter(const std::string&,
                                                   std::vector<std::string>) override {
    return {};
  }
  tl::expected<void, service::Error> on_close() override { return {}; }

  // Null until main assigns it, which happens before the server is bound; route_setup hands it out
  // as it stands.
  std::shared_ptr<service::model::ModelRouteSetup> setup;

 private:
  std::mutex m_;
  std::map<std::string, std::uint32_t> horizons_;
};

// The zero defaults are what a round reports when it could not connect.
struct Stats {
  double p50_us = 0, p99_us = 0, per_call_us = 0, switches = 0;
};

// A running total over all threads of the process, so callers take the difference of two readings.
// Client and server switches cannot be told apart.
long context_switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Sorts the caller's samples in place. Percentiles come from single calls, while per_call_us comes
// from the whole loop and so includes the work between samples.
Stats stats_of(std::vector<double>& samples, double total_us, int calls, long switches) {
  std::sort(samples.begin(), samples.end());
  Stats s;
  if (!samples.empty()) {
    s.p50_us = samples[samples.size() / 2];
    // With 3000 samples p50 is element 1500 and p99 element 2970, which leaves 29 slower ones
    // above it.
    s.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  s.per_call_us = total_us / calls;
  s.switches = static_cast<double>(switches) / calls;
  return s;
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// A raw stream: write one predict request, read its answer.
Stats raw_round(const std::string& target, int calls) {
  ::grpc::ChannelArguments args;
  proto::apply_channel_settings(args);
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  auto stub = pb::model::ModelService::NewStub(channel);
  ::grpc::ClientContext context;
  auto stream = stub->Join(&context);
  // Ends connection set-up before anything is timed; both servers must send their metadata without
  // waiting for a request.
  stream->WaitForInitialMetadata();
  pb::model::JoinRequest request;
  // The predict request is built and encoded once, and p stays valid as long as the predict case
  // remains set. The loop changes nothing but the ids, so encoding the observation is not part of
  // the raw figure.
  auto* p = request.mutable_predict();
  p->mutable_context()->set_env_id("raw");
  p->add_episode_info()->set_episode_id("ep");
  std::vector<SpaceValue> obs{observation()};
  *p->mutable_observation() = *rpc::wire::encode_batched_partial_values(obs, box4());
  pb::model::JoinResponse response;
  std::vector<double> samples;
  samples.reserve(calls);
  // The model server wants the route resolved first; the echo server answers anything.
  pb::model::JoinRequest resolve;
  resolve.set_request_id("raw:resolve");
  auto* r = resolve.mutable_resolve_adapter();
  r->mutable_context()->set_env_id("raw");
  r->mutable_context()->set_request_id("raw:resolve");
  // Describes the same spaces the observation and action are encoded with, so that the model
  // server can set up the route.
  spaces::EnvContract c;
  c.id = "Bench-v0";
  c.observation_space = box4();
  c.action_space = discrete2();
  *r->mutable_env_spec() = rpc::wire::env_spec_to_proto(c);
  r->set_execution_horizon(1);
  stream->Write(resolve);
  // Takes the resolve answer off the stream; otherwise each predict would read the answer to the
  // request before it.
  stream->Read(&response);
  // Both counters start after the route is resolved, which keeps that one-time cost out of the
  // per-call figures.
  const long switches = context_switches();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const std::string id = "raw:predict:" + std::to_string(i + 1);
    request.set_request_id(id);
    // The id appears in the request and in its context, and both get the same value. This happens
    // before t is taken, so it counts towards the total but not towards the latency sample.
    p->mutable_context()->set_request_id(id);
    const auto t = Clock::now();
    if (!stream->Write(request) || !stream->Read(&response)) {
      std::fprintf(stderr, "raw stream failed\n");
      break;
    }
    samples.push_back(us_since(t));
  }
  // Time and switches are read before the stream is closed, so the teardown does not count.
  const double total = us_since(start);
  const long switched = context_switches() - switches;
  // Half-closing lets the server's handler return; the answers are drained before Finish collects
  // the status.
  stream->WritesDone();
  while (stream->Read(&response)) {
  }
  (void)stream->Finish();
  return stats_of(samples, total, calls, switched);
}

// At horizon 8 about 375 of the 3000 calls reach the server, since seven of eight are served from
// the chunk already received. Its p50 therefore shows a local replay and its p99 a real round
// trip.
Stats remote_round(const std::string& address, std::uint32_t horizon, int calls) {
  spaces::EnvContract c;
  c.id = "Bench-v0";
  c.observation_space = box4();
  c.action_space = discrete2();
  auto model = service::model::RemoteModel::connect(address, c);
  if (!model) {
    std::fprintf(stderr, "connect failed: %s\n", model.error().to_string().c_str());
    return {};
  }
  // Must be set before the untimed predict below, because that call resolves the route with this
  // horizon.
  model->execution_horizon = horizon;
  model->reset(1);
  (void)model->predict(observation());  // resolves the route
  std::vector<double> samples;
  samples.reserve(calls);
  const long switches = context_switches();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    // The observation is created inside the timed span, so its construction is part of the sample,
    // unlike in raw_round.
    auto a = model->predict(observation());
    if (!a) {
      std::fprintf(stderr, "predict failed: %s\n", a.error().to_string().c_str());
      break;
    }
    samples.push_back(us_since(t));
  }
  const double total = us_since(start);
  const long switched = context_switches() - switches;
  (void)model->close();
  return stats_of(samples, total, calls, switched);
}

// Takes a copy so that the stored rounds keep their order. An even count yields the upper middle,
// so 1, 2, 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  // Declared before the server that holds a pointer to it, so it is destroyed later.
  RawEcho echo;
  ::grpc::ServerBuilder builder;
  proto::apply_service_settings(builder);
  // Turns off port sharing, so that no second server can listen on the same port and take some of
  // the connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  // gRPC writes the chosen port into the variable during BuildAndStart, so it may be read only
  // after that call.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&echo);
  auto raw_server = builder.BuildAndStart();
  const std::string raw_target = "127.0.0.1:" + std::to_string(port);

  auto handler = std::make_shared<Trivial>();
  handler->setup = std::shared_ptr<service::model::ModelRouteSetup>(handler, handler.get());
  auto bound = service::model::BoundModelServer::bind(
      handler, service::model::ServeModelOptions::for_bind(rpc::TcpBind{"127.0.0.1", 0}));
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().to_string().c_str());
    return 1;
  }
  // The options asked for port 0, so the real port has to come from the bound server.
  const std::string model_target =
      "127.0.0.1:" + std::to_string(std::get<rpc::TcpBind>((*bound)->local_addr()).port);
  // serve() blocks until the trigger fires, hence its own thread. The lambda refers to bound,
  // which must stay alive until the join at the end.
  std::thread serving([&] { (void)(*bound)->serve(); });

  std::map<std::string, std::vector<double>> p50, p99, per_call, switches;
  // The order must match the initialiser of s in the loop below, since results are paired with
  // names by index.
  const char* names[] = {"raw", "raw/model", "remote h1", "remote h8"};
  for (int round = 0; round < kRounds; ++round) {
    // A braced initialiser is evaluated from left to right, so the four variants run one after
    // another in each round and never overlap.
    const Stats s[] = {raw_round(raw_target, kCallsPerRound),
                       raw_round(model_target, kCallsPerRound),
                       remote_round(model_target, 1, kCallsPerRound),
                       remote_round(model_target, 8, kCallsPerRound)};
    for (int i = 0; i < 4; ++i) {
      p50[names[i]].push_back(s[i].p50_us);
      p99[names[i]].push_back(s[i].p99_us);
      per_call[names[i]].push_back(s[i].per_call_us);
      switches[names[i]].push_back(s[i].switches);
    }
  }

  // Ratios here divide medians over all rounds, not figures of the same round, so the raw row
  // prints exactly 1.00.
  const double base50 = median(p50["raw"]), base99 = median(p99["raw"]);
  std::printf("%-10s %10s %10s %8s %8s %12s %9s\n", "variant", "p50 us", "p99 us", "p50 x", "p99 x",
              "calls/s", "csw/call");
  for (const char* n : names) {
    const double a = median(p50[n]), b = median(p99[n]), c = median(per_call[n]);
    // Turns microseconds per call into calls per second: 50 us gives 20000.
    std::printf("%-10s %10.1f %10.1f %8.2f %8.2f %12.0f %9.2f\n", n, a, b, a / base50, b / base99,
                1e6 / c, median(switches[n]));
  }
  // Time per call is the inverse of throughput, so horizon 1 goes on top: 80 us against 16 us
  // prints 5.00.
  std::printf("remote predicts per second, horizon 8 / horizon 1: %.2f\n",
              median(per_call["remote h1"]) / median(per_call["remote h8"]));
  // Both variants talk to the same model server, so dividing by raw/model leaves mainly what the
  // client adds.
  std::printf("client alone (remote h1 / raw/model): p50 %.2fx, p99 %.2fx\n",
              median(p50["remote h1"]) / median(p50["raw/model"]),
              median(p99["remote h1"]) / median(p99["raw/model"]));
  std::printf("target: remote h1 p50 and p99 at most 1.5x raw\n");

  (void)(*bound)->trigger().trigger("bench over");
  // Returns once the trigger above has ended serve(); joining first would wait forever.
  serving.join();
  // Calls still open after one second are cancelled, so the exit cannot hang on a stream left
  // behind.
  raw_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
