// A small model server for tests driven from other processes (the Python
// interop tests): it serves a fake model on the given address, prints
// "ENVSPEC <hex>" (a serialized tovrel.core.v1.EnvSpec its routes accept) and
// "LISTENING <address>" once it accepts connections, and serves until a
// remote Shutdown, SIGINT or SIGTERM.
//
//   model_test_server ADDRESS [--allow-remote-shutdown] [--token TOKEN]
//
// The model: Discrete(1000) observations and actions; each lane's action is
// its observation plus one.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "tovrel/core/model/server.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/spaces/builders.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::service::model;

// The three predict methods share predict_chunked, so single, chunked and grouped requests give
// the same answers. The model keeps nothing between calls, which is why the hooks below report no
// held state, no adapter time and no route setup, and why reset and close simply succeed.
class PlusOneModel : public ModelHandler {
 public:
  tl::expected<std::vector<spaces::SpaceValue>, service::Error> predict(
      ModelObservation observation) override {
    auto frames = predict_chunked(std::move(observation));
    if (!frames) return tl::unexpected(frames.error());
    return std::move(frames->actions);
  }
  tl::expected<PredictFrames, service::Error> predict_chunked(
      ModelObservation observation) override {
    auto lanes = observation.decoded_lanes();
    if (!lanes) return tl::unexpected(lanes.error());
    PredictFrames out;
    // The modulo keeps the result inside Discrete(1000): 41 gives 42, while 999 wraps to 0.
    // std::get throws if a lane holds anything but an integer.
    for (const auto& v : *lanes)
      out.actions.push_back(
          spaces::SpaceValue::discrete((std::get<std::int64_t>(v.value) + 1) % 1000));
    return out;
  }
  std::vector<tl::expected<PredictFrames, service::Error>> predict_grouped(
      std::vector<ModelObservation> observations) override {
    std::vector<tl::expected<PredictFrames, service::Error>> out;
    // One result per observation, in the same order. A group that fails to decode puts its error
    // in its own slot, and the others are still answered.
    for (auto& o : observations) out.push_back(predict_chunked(std::move(o)));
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

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15; a negative char
  // would index before the table. Byte 0xfe becomes "fe".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: model_test_server ADDRESS [--allow-remote-shutdown] [--token TOKEN]\n";
    return 2;
  }
  service::ServeOptions options;
  std::string token;
  // The bound check keeps argv[++i] in range, and the increment skips the token's value so it is
  // not read as an option.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--allow-remote-shutdown")
      options.allow_remote_shutdown = true;
    else if (arg == "--token" && i + 1 < argc)
      token = argv[++i];
  }
  auto target = rpc::parse_bind_target(argv[1]);
  if (!target) {
    std::cerr << target.error().to_string() << "\n";
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the threads below start, because a new thread inherits the mask. An unblocked
  // SIGINT or SIGTERM would end the process by default instead of staying pending for
  // sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto opts = ServeModelOptions::for_bind(*target).with_serve_options(options);
  opts.token = token;
  auto bound = BoundModelServer::bind(std::make_shared<PlusOneModel>(), std::move(opts));
  if (!bound) {
    std::cerr << bound.error().to_string() << "\n";
    return 1;
  }
  spaces::EnvContract contract;
  contract.id = "PlusOne-v0";
  contract.observation_space = *spaces::DiscreteBuilder{1000}.build();
  contract.action_space = *spaces::DiscreteBuilder{1000}.build();
  // Hex keeps the message on one line, as serialized bytes can contain newlines and NULs.
  std::printf("ENVSPEC %s\n",
              hex(rpc::wire::env_spec_to_proto(contract).SerializeAsString()).c_str());
  if (const auto* tcp = std::get_if<rpc::TcpBind>(&(*bound)->local_addr())) {
    std::printf("LISTENING tcp://%s:%u\n", tcp->host.c_str(), static_cast<unsigned>(tcp->port));
  } else {
    std::printf("LISTENING unix://%s\n",
                std::get<rpc::UnixBind>((*bound)->local_addr()).path.c_str());
  }
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process could wait
  // for these lines forever.
  std::fflush(stdout);

  auto trigger = (*bound)->trigger();
  // Waits on the trigger in 100 ms slices and polls for a pending signal between them. A stop from
  // elsewhere ends the thread through the first check, and a signal fires the trigger, so the join
  // after serve() can finish.
  std::thread signals([trigger, stop_signals] {
    for (;;) {
      if (trigger.wait_until(exec::deadline_after(std::chrono::milliseconds(100)))) return;
      timespec zero{0, 0};
      if (sigtimedwait(&stop_signals, nullptr, &zero) > 0) {
        (void)trigger.trigger("signal");
        return;
      }
    }
  });
  auto result = (*bound)->serve();
  signals.join();
  if (!result) {
    std::cerr << result.error().to_string() << "\n";
    return 1;
  }
  return 0;
}
