// The baseline of the Python model benchmark: one raw gRPC bidi round trip of
// a predict-sized request (a Box(4) float32 observation) and its one-action
// answer, against an echo server over loopback TCP.
//
//   model_raw_round_trip [calls] [rounds]          echo server in this process
//   model_raw_round_trip serve                     prints "PORT {port}", serves
//                                                  until stdin closes
//   model_raw_round_trip client PORT [calls] [rounds]
//
// The measuring forms print "RAW_US {median microseconds per round trip}".
// Any number of `--arg=NAME=VALUE` anywhere adds the gRPC channel argument
// NAME (an integer when VALUE is one, else a string) to the channel and the
// server of this process, after the usual settings: the way to compare
// gRPC's settings on a bare round trip.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

// The channel arguments given as `--arg=NAME=VALUE`.
std::vector<std::pair<std::string, std::variant<int, std::string>>> g_extra_args;

// Takes the `--arg=` options out of argv; false when one is malformed.
bool take_extra_args(int& argc, char** argv) {
  constexpr std::string_view kPrefix = "--arg=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kPrefix)) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string_view item = arg.substr(kPrefix.size());
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string name(item.substr(0, eq));
    std::string value(item.substr(eq + 1));
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (!value.empty() && *end == '\0' && number >= INT_MIN && number <= INT_MAX) {
      g_extra_args.emplace_back(std::move(name), static_cast<int>(number));
    } else {
      g_extra_args.emplace_back(std::move(name), std::move(value));
    }
  }
  argc = kept;
  return true;
}

template <class Set>
void apply_extra_args(Set&& set) {
  for (const auto& arg : g_extra_args) {
    std::visit([&](const auto& value) { set(arg.first, value); }, arg.second);
  }
}

class RawEcho final : public pb::model::ModelService::Service {
 public:
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<pb::model::JoinResponse, pb::model::JoinRequest>*
                          stream) override {
    stream->SendInitialMetadata();
    std::vector<spaces::SpaceValue> one{spaces::SpaceValue::discrete(1)};
    const auto action =
        *rpc::wire::encode_batched_partial_values(one, *spaces::DiscreteBuilder{2}.build());
    pb::model::JoinRequest request;
    pb::model::JoinResponse response;
    while (stream->Read(&request)) {
      response.Clear();
      response.set_request_id(request.request_id());
      *response.mutable_predict()->add_actions() = action;
      stream->Write(response);
    }
    return ::grpc::Status::OK;
  }
};

double round_us(const std::string& target, int calls) {
  ::grpc::ChannelArguments args;
  proto::apply_channel_settings(args);
  apply_extra_args([&](const std::string& name, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int>) {
      args.SetInt(name, value);
    } else {
      args.SetString(name, value);
    }
  });
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  auto stub = pb::model::ModelService::NewStub(channel);
  ::grpc::ClientContext context;
  auto stream = stub->Join(&context);
  stream->WaitForInitialMetadata();
  pb::model::JoinRequest request;
  auto* p = request.mutable_predict();
  p->mutable_context()->set_env_id("raw");
  p->add_episode_info()->set_episode_id("ep");
  std::vector<spaces::SpaceValue> obs{spaces::SpaceValue::tensor(
      *spaces::Tensor::from_vec(spaces::Bytes(16, 0), spaces::DType::Float32, {4}))};
  auto box = *spaces::BoxSpaceBuilder{{4}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
                  .build();
  *p->mutable_observation() = *rpc::wire::encode_batched_partial_values(obs, box);
  pb::model::JoinResponse response;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const std::string id = "raw:predict:" + std::to_string(i + 1);
    request.set_request_id(id);
    p->mutable_context()->set_request_id(id);
    if (!stream->Write(request) || !stream->Read(&response)) {
      std::fprintf(stderr, "raw stream failed\n");
      std::exit(1);
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
  stream->WritesDone();
  (void)stream->Finish();
  return us;
}

}  // namespace

int measure(const std::string& target, int calls, int rounds) {
  (void)round_us(target, 200);  // warm-up
  std::vector<double> runs;
  for (int r = 0; r < rounds; ++r) runs.push_back(round_us(target, calls));
  std::sort(runs.begin(), runs.end());
  std::printf("RAW_US %.3f\n", runs[runs.size() / 2]);
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (!take_extra_args(argc, argv)) {
    std::fprintf(stderr, "--arg takes NAME=VALUE\n");
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client") {
    if (argc < 3) return 2;
    return measure(std::string("127.0.0.1:") + argv[2], argc > 3 ? std::atoi(argv[3]) : 3000,
                   argc > 4 ? std::atoi(argv[4]) : 5);
  }
  const bool serve_only = mode == "serve";
  const int calls = !serve_only && argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = !serve_only && argc > 2 ? std::atoi(argv[2]) : 5;
  RawEcho service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  apply_extra_args(
      [&](const std::string& name, const auto& value) { builder.AddChannelArgument(name, value); });
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  if (serve_only) {
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    server->Shutdown();
    return 0;
  }
  const int rc = measure("127.0.0.1:" + std::to_string(port), calls, rounds);
  server->Shutdown();
  return rc;
}
