// Overhead of the model server: one predict round trip on a Join stream
// against a trivial handler (one action per lane, nothing decoded), over TCP
// loopback and a Unix socket, each printed as a ratio to a raw gRPC C++
// bidirectional-stream round trip of the same messages (a sync Join handler
// that answers every request at once) measured in the same run over the same
// kind of socket; and pipelined predicts per second on one stream spread over
// 8 routes against all on 1 route.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/core/model/server.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::service::model;

// Serves as both observation and action space. Its values run from 0 to 3, so the observation 2
// and the action 1 used here are in range.
spaces::SpaceSpec discrete() { return *spaces::DiscreteBuilder{4}.build(); }

// Reads nothing but the lane count, so a round trip through it measures the server around it and
// not a model.
class TrivialModel : public ModelHandler {
 public:
  tl::expected<std::vector<spaces::SpaceValue>, service::Error> predict(
      ModelObservation o) override {
    return std::vector<spaces::SpaceValue>(o.lanes, spaces::SpaceValue::discrete(1));
  }
  tl::expected<PredictFrames, service::Error> predict_chunked(ModelObservation o) override {
    PredictFrames f;
    f.actions.assign(o.lanes, spaces::SpaceValue::discrete(1));
    return f;
  }
  std::vector<tl::expected<PredictFrames, service::Error>> predict_grouped(
      std::vector<ModelObservation> os) override {
    // Gives one result per observation in input order, each made by predict_chunked, so nothing is
    // shared between the grouped requests.
    std::vector<tl::expected<PredictFrames, service::Error>> out;
    for (auto& o : os) out.push_back(predict_chunked(std::move(o)));
    return out;
  }
  std::optional<HeldState> held_state() const override { return std::nullopt; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<ModelRouteSetup> route_setup() override { return nullptr; }
  tl::expected<void, service::Error> reset_adapter(const std::string&,
                                                   std::vector<std::string>) override {
    return {};
  }
  tl::expected<void, service::Error> on_close() override { return {}; }
};

// The context strings only give the answer its size. The id that varies per request is the outer
// one, which Join copies from the request.
pb::model::PredictResponse predict_answer() {
  pb::model::PredictResponse out;
  out.mutable_context()->set_session_id("s");
  out.mutable_context()->set_env_id("route-0");
  out.mutable_context()->set_request_id("x");
  *out.add_actions() = *rpc::wire::encode_batched_partial_values(
      std::vector{spaces::SpaceValue::discrete(1)}, discrete());
  return out;
}

// The baseline: a Join handler that answers each request at once on the
// handler thread with a predict answer of the same size.
class RawService final : public pb::model::ModelService::Service {
 public:
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<pb::model::JoinResponse, pb::model::JoinRequest>*
                          stream) override {
    // Sent before the first read because connect() waits for the initial metadata before it writes
    // anything. Left to the first Write, it would never go out, and both sides would wait for each
    // other.
    stream->SendInitialMetadata();
    pb::model::JoinRequest request;
    // Encoded once per stream, so each request pays only for a copy of the answer.
    const auto answer = predict_answer();
    while (stream->Read(&request)) {
      pb::model::JoinResponse response;
      response.set_request_id(request.request_id());
      response.set_endpoint_total_ns(1000);
      *response.mutable_predict() = answer;
      if (!stream->Write(response)) break;
    }
    return ::grpc::Status::OK;
  }
};

// The process id and tag keep the socket files of parallel runs and of different endpoints apart.
// TCP port 0 lets the system pick a free port, so the real one is known only after binding.
rpc::BindTarget bind_target(bool unix_socket, const std::string& tag) {
  if (unix_socket)
    return rpc::UnixBind{"/tmp/tovrel-model-bench-" + std::to_string(::getpid()) + "-" + tag +
                         ".sock"};
  return rpc::TcpBind{"127.0.0.1", 0};
}

// Must be given the address reported after binding; the requested TCP address would still hold
// port 0.
std::string target_of(const rpc::BindTarget& addr) {
  if (const auto* t = std::get_if<rpc::TcpBind>(&addr))
    return "127.0.0.1:" + std::to_string(t->port);
  return "unix:" + std::get<rpc::UnixBind>(addr).path;
}

// Writes the same id into the envelope and the context, and carries one episode for the one
// observation value.
pb::model::JoinRequest predict_request(const std::string& route, std::uint64_t n) {
  pb::model::JoinRequest r;
  r.set_request_id(std::to_string(n));
  auto* p = r.mutable_predict();
  p->mutable_context()->set_session_id("s");
  p->mutable_context()->set_env_id(route);
  p->mutable_context()->set_request_id(r.request_id());
  p->add_episode_info()->set_episode_id("ep");
  *p->mutable_observation() = *rpc::wire::encode_batched_partial_values(
      std::vector{spaces::SpaceValue::discrete(2)}, discrete());
  return r;
}

// One server, either `model` or the raw one, together with the client stream that talks to it. The
// members of the unused server stay empty, and the destructor tests for that.
struct Endpoint {
  std::unique_ptr<BoundModelServer> model;
  std::thread model_thread;
  // Declared before raw_server so that it is destroyed after it, since the gRPC server keeps a
  // plain pointer to its service.
  std::unique_ptr<RawService> raw_service;
  std::unique_ptr<::grpc::Server> raw_server;
  // The serving thread holds a copy of this trigger and the destructor fires this one, so stopping
  // the server depends on copies sharing one state.
  rpc::ShutdownTrigger raw_trigger;
  std::thread raw_thread;

  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<pb::model::ModelService::Stub> stub;
  // The context must outlive the stream made from it, and its place before `stream` ensures that
  // on destruction.
  std::unique_ptr<::grpc::ClientContext> ctx;
  std::unique_ptr<::grpc::ClientReaderWriter<pb::model::JoinRequest, pb::model::JoinResponse>>
      stream;

  // Both kinds of server are reached with the same channel settings, so those do not affect the
  // ratio. Waiting for the metadata keeps connection setup out of the timed loops.
  void connect(const std::string& target) {
    ::grpc::ChannelArguments args;
    proto::apply_channel_settings(args);
    channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
    stub = pb::model::ModelService::NewStub(channel);
    ctx = std::make_unique<::grpc::ClientContext>();
    stream = stub->Join(ctx.get());
    stream->WaitForInitialMetadata();
  }

  // The order matters: end the writes, read until the server closes its side, take the final
  // status, and only then stop the server. Each thread must be joined here, because destroying a
  // joinable std::thread ends the program.
  ~Endpoint() {
    if (stream) {
      stream->WritesDone();
      pb::model::JoinResponse r;
      while (stream->Read(&r)) {
      }
      (void)stream->Finish();
    }
    if (model) {
      (void)model->trigger().trigger("bench end");
      model_thread.join();
    }
    if (raw_server) {
      raw_trigger.trigger("bench end");
      raw_thread.join();
    }
  }
};

// Returns null if binding fails, which the benchmarks report as a skipped run. The thread uses a
// plain pointer to the server, valid because the destructor joins the thread before `model` is
// released.
std::unique_ptr<Endpoint> start_model(bool unix_socket, int routes) {
  auto ep = std::make_unique<Endpoint>();
  auto bound = BoundModelServer::bind(
      std::make_shared<TrivialModel>(),
      ServeModelOptions::for_bind(bind_target(unix_socket, "model" + std::to_string(routes))));
  if (!bound) return nullptr;
  ep->model = std::move(*bound);
  const std::string target = target_of(ep->model->local_addr());
  ep->model_thread = std::thread([m = ep->model.get()] { (void)m->serve(); });
  ep->connect(target);
  spaces::EnvContract contract;
  contract.id = "Bench-v0";
  contract.observation_space = discrete();
  contract.action_space = discrete();
  // Registers `route-0` up to `routes - 1`, reading each answer before the next write. An answer
  // left unread would later be taken for a predict answer, and the has_predict check would fail.
  // With one request in flight at a time, they can share an id.
  for (int i = 0; i < routes; ++i) {
    pb::model::JoinRequest r;
    r.set_request_id("resolve");
    auto* res = r.mutable_resolve_adapter();
    res->mutable_context()->set_env_id("route-" + std::to_string(i));
    *res->mutable_env_spec() = rpc::wire::env_spec_to_proto(contract);
    ep->stream->Write(r);
    pb::model::JoinResponse answer;
    ep->stream->Read(&answer);
  }
  return ep;
}

// The builder gets no listening port; connections reach the server through the acceptor made from
// `listener`.
std::unique_ptr<Endpoint> start_raw(bool unix_socket) {
  auto ep = std::make_unique<Endpoint>();
  auto listener = service::BoundListener::bind(bind_target(unix_socket, "raw"));
  if (!listener) return nullptr;
  // Read before the listener is moved into the serving thread's acceptor.
  const std::string target = target_of(*listener->local_addr());
  ep->raw_service = std::make_unique<RawService>();
  ::grpc::ServerBuilder builder;
  proto::apply_service_settings(builder);
  rpc::apply_server_keepalive(builder);
  builder.RegisterService(ep->raw_service.get());
  ep->raw_server = builder.BuildAndStart();
  // The lambda is mutable because it moves the acceptor it captured into the serve call.
  ep->raw_thread = std::thread([server = ep->raw_server.get(), trigger = ep->raw_trigger,
                                acceptor = rpc::make_acceptor(std::move(*listener))]() mutable {
    (void)rpc::serve_until_shutdown(*server, std::move(acceptor), trigger, std::chrono::seconds(1));
  });
  ep->connect(target);
  return ep;
}

// Holds the endpoints across benchmarks and rounds. main clears it explicitly, so the servers stop
// and their threads are joined before static destruction.
std::map<std::string, std::unique_ptr<Endpoint>>& endpoints() {
  static std::map<std::string, std::unique_ptr<Endpoint>> m;
  return m;
}

// Starts a server on first use and then reuses it, under a key such as `model/tcp/8`. The round
// trip and the one-route pipelined benchmark share `model/tcp/1`. A failed start leaves the slot
// null, so the next call tries again.
Endpoint* endpoint(const std::string& kind, bool unix_socket, int routes = 1) {
  const std::string key = kind + (unix_socket ? "/unix/" : "/tcp/") + std::to_string(routes);
  auto& slot = endpoints()[key];
  if (!slot) slot = kind == "raw" ? start_raw(unix_socket) : start_model(unix_socket, routes);
  return slot.get();
}

// Keeps one request in flight. Building the request is timed too, but it adds the same work to
// both sides of the ratio.
void round_trips(benchmark::State& state, Endpoint* ep) {
  if (ep == nullptr) {
    state.SkipWithError("server did not start");
    return;
  }
  pb::model::JoinResponse response;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto request = predict_request("route-0", ++n);
    if (!ep->stream->Write(request) || !ep->stream->Read(&response) || !response.has_predict()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

// Pipelined predicts: a writer thread sends a batch while this thread reads
// the answers; requests go round-robin over the routes.
void pipelined(benchmark::State& state, Endpoint* ep, int routes) {
  if (ep == nullptr) {
    state.SkipWithError("server did not start");
    return;
  }
  constexpr int kBatch = 2000;
  std::vector<pb::model::JoinRequest> batch;
  // With 8 routes, i % 8 gives each route 250 of the 2000 requests. `routes` must not exceed the
  // number the endpoint registered.
  for (int i = 0; i < kBatch; ++i)
    batch.push_back(predict_request("route-" + std::to_string(i % routes), i));
  std::uint64_t done = 0;
  for (auto _ : state) {
    // Writing needs its own thread: if all 2000 requests were written before any answer was read,
    // flow control could stall both directions. gRPC allows one reader and one writer at once on a
    // stream.
    std::thread writer([&] {
      for (const auto& r : batch) ep->stream->Write(r);
    });
    pb::model::JoinResponse response;
    for (int i = 0; i < kBatch; ++i) {
      // Answers are counted, not matched by id, so their order across routes does not matter.
      // Reading all of them lets the next iteration send the same ids again.
      if (!ep->stream->Read(&response) || !response.has_predict()) {
        state.SkipWithError("pipelined predict failed");
        // The writer must be joined before this return as well, since it uses `batch` and `ep` by
        // reference.
        writer.join();
        return;
      }
    }
    writer.join();
    done += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

void bm_raw_tcp(benchmark::State& s) { round_trips(s, endpoint("raw", false)); }
void bm_model_server_tcp(benchmark::State& s) { round_trips(s, endpoint("model", false)); }
void bm_raw_unix(benchmark::State& s) { round_trips(s, endpoint("raw", true)); }
void bm_model_server_unix(benchmark::State& s) { round_trips(s, endpoint("model", true)); }
void bm_pipelined_tcp1_route(benchmark::State& s) { pipelined(s, endpoint("model", false, 1), 1); }
void bm_pipelined_tcp8_routes(benchmark::State& s) { pipelined(s, endpoint("model", false, 8), 8); }

// An odd number of rounds makes the median a true middle value when each round yields a result.
constexpr int kRounds = 7;
// Real time is used because much of the work happens on server threads, which this thread's CPU
// time would miss. The fixed count becomes part of the reported name, and main looks up that full
// name, so a change here needs one there.
BENCHMARK(bm_raw_tcp)->UseRealTime()->Iterations(3000);
BENCHMARK(bm_model_server_tcp)->UseRealTime()->Iterations(3000);
BENCHMARK(bm_raw_unix)->UseRealTime()->Iterations(3000);
BENCHMARK(bm_model_server_unix)->UseRealTime()->Iterations(3000);
BENCHMARK(bm_pipelined_tcp1_route)->UseRealTime()->Iterations(3);
BENCHMARK(bm_pipelined_tcp8_routes)->UseRealTime()->Iterations(3);

// Collects one round of results by full benchmark name. No unit is set on the benchmarks, so times
// are in nanoseconds, and only the pipelined ones report an item rate.
class RoundReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      round_[r.benchmark_name()] = r.GetAdjustedRealTime();
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
  }
  // Empties the map as it hands it over, so a benchmark that fails in the next round cannot show
  // up with this round's number.
  std::map<std::string, double> take_round() { return std::exchange(round_, {}); }
  std::map<std::string, double> take_rates() { return std::exchange(rates_, {}); }

 private:
  std::map<std::string, double> round_, rates_;
};

// Sorts its own copy. An even count gives the upper middle value, so {1, 2, 3, 4} yields 3, and an
// empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RoundReporter reporter;
  std::map<std::string, std::vector<double>> times;
  std::vector<double> tcp_ratio, unix_ratio, route_ratio, rate1, rate8;
  const std::string suffix = "/iterations:3000/real_time";
  // Each round runs the full set, so a ratio compares a server and its baseline from the same
  // round. Taking the median of these ratios limits the effect of a slow spell during one round.
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto r = reporter.take_round();
    auto rates = reporter.take_rates();
    for (const auto& [name, t] : r) times[name].push_back(t);
    // Adds nothing when a filter or an error left either side out. With 90 us for the server and
    // 60 us for raw, it records 1.5.
    auto ratio = [&](const std::string& a, const std::string& b, std::vector<double>& out) {
      auto x = r.find(a + suffix), y = r.find(b + suffix);
      if (x != r.end() && y != r.end() && y->second > 0) out.push_back(x->second / y->second);
    };
    ratio("bm_model_server_tcp", "bm_raw_tcp", tcp_ratio);
    ratio("bm_model_server_unix", "bm_raw_unix", unix_ratio);
    auto one = rates.find("bm_pipelined_tcp1_route/iterations:3/real_time");
    auto eight = rates.find("bm_pipelined_tcp8_routes/iterations:3/real_time");
    // Both rates are needed, which keeps the three lists the same length. A quotient above 1 means
    // that spreading over 8 routes was faster.
    if (one != rates.end() && eight != rates.end() && one->second > 0) {
      rate1.push_back(one->second);
      rate8.push_back(eight->second);
      route_ratio.push_back(eight->second / one->second);
    }
  }
  endpoints().clear();
  benchmark::Shutdown();

  std::printf(
      "\nPredict round trips on one Join stream (trivial handler), %d rounds; baseline: a raw\n"
      "gRPC C++ bidirectional-stream round trip of the same messages over the same socket kind.\n",
      kRounds);
  // Pipelined times cover a batch of 2000 requests, not one round trip, so they are left out here.
  // Dividing by 1000 turns nanoseconds into microseconds.
  for (const auto& [name, ts] : times)
    if (name.find("pipelined") == std::string::npos)
      std::printf("  %-44s median %8.2f us\n", name.c_str(), median(ts) / 1000.0);
  // Exactly 1.5 still counts as within the target. The verdict is only printed and does not change
  // the exit code.
  auto verdict = [](double x) {
    return x <= 1.5 ? "(within the 1.5x target)" : "(OVER the 1.5x target)";
  };
  std::printf("  predict round trip / raw, TCP:   median ratio %.2fx %s\n", median(tcp_ratio),
              verdict(median(tcp_ratio)));
  std::printf("  predict round trip / raw, Unix:  median ratio %.2fx %s\n", median(unix_ratio),
              verdict(median(unix_ratio)));
  std::printf(
      "Pipelined predicts on one stream (TCP): 1 route %.0f/s, 8 routes %.0f/s; 8 routes / 1 "
      "route: %.2fx\n",
      median(rate1), median(rate8), median(route_ratio));
  return 0;
}
