// A small environment server for tests driven from other processes (the
// Python interop tests): it serves a counting fake environment on the given
// address, prints "LISTENING <address>" once it accepts connections, and
// serves until a remote Shutdown, SIGINT or SIGTERM.
//
//   env_test_server ADDRESS [--lanes N] [--steps-lanes] [--allow-remote-shutdown]
//                           [--token TOKEN] [--idle-timeout-ms MS]
//
// The environment: float32 observations of 2 elements per lane; a step
// answers reward 1 per stepped lane and terminates a lane on its third step;
// the step after that is the lane's autoreset observation (reward 0).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tovrel/core/address.hpp"
#include "tovrel/core/bound.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::rpc::env;

// A fake environment whose only moving state is one step counter per lane, so a test can work out
// each reward and termination from the number of steps it sent. Step and reset pass their work to
// run(), which executes it on the runtime and answers through a one-shot channel, while close
// answers at once. The actions in a step request are never read. Both step and reset take mutex_
// before touching counts_, because their work runs as tasks away from the caller.
class CountingEnvironment : public Environment {
 public:
  // steps_lanes is only reported back through steps_lanes(); step() honours lane indices in a
  // request whichever way the flag is set.
  CountingEnvironment(std::uint32_t lanes, bool steps_lanes)
      : lanes_(lanes), steps_lanes_(steps_lanes) {
    contract_.id = "Counting-v0";
    contract_.observation_space =
        *spaces::BoxSpaceBuilder{{2}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
             .build();
    contract_.action_space = *spaces::DiscreteBuilder{2}.build();
    contract_.autoreset_mode = spaces::AutoresetMode::NextStep;
    exec::RuntimeOptions o;
    o.name = "counting-env";
    o.worker_threads = 1;
    rt_ = std::move(*exec::Runtime::create(o));
  }

  EnvFuture<tovrel::pb::env::StepResponse> step(tovrel::pb::env::StepRequest request) override {
    return run<tovrel::pb::env::StepResponse>([this, request = std::move(request)] {
      std::vector<std::uint32_t> lanes;
      // An empty index list means the whole environment: with 3 lanes it becomes 0, 1, 2. Results
      // follow the order of this list, so a request for lanes 2, 0 gets lane 2's reward first.
      if (request.env_indices_size() > 0) {
        lanes.assign(request.env_indices().begin(), request.env_indices().end());
      } else {
        for (std::uint32_t i = 0; i < lanes_; ++i) lanes.push_back(i);
      }
      tovrel::pb::env::StepResponse out;
      std::string terminated;
      // Held until the answer is built, so the counters of one request advance together and no
      // reset lands in the middle.
      std::lock_guard g(mutex_);
      for (auto lane : lanes) {
        // A lane without an entry gets one with count 0, so a lane never stepped and a lane just
        // cleared by reset behave the same.
        auto& count = counts_[lane];
        // A negative count marks a lane that terminated on its previous step. Four steps from a
        // fresh lane give rewards 1, 1, 1, 0, terminated flags 0, 0, 1, 0, and stored counts 1, 2,
        // -1, 0.
        if (count < 0) {  // autoreset observation
          count = 0;
          out.add_rewards(0.0);
          terminated.push_back(0);
          continue;
        }
        ++count;
        out.add_rewards(1.0);
        const bool done = count >= 3;
        // The mask holds one raw byte per stepped lane with value 0 or 1, not the characters '0'
        // and '1'.
        terminated.push_back(done ? 1 : 0);
        if (done) count = -1;
      }
      out.set_terminated_mask(terminated);
      out.set_truncated_mask(std::string(lanes.size(), '\0'));
      // Each lane's observation is 2 float32 values of 4 bytes, hence 8 bytes per lane. All zero
      // bits read as 0.0, which lies inside the -1 to 1 bounds of the contract.
      out.mutable_observation()->add_leaves(std::string(8 * lanes.size(), '\0'));
      return out;
    });
  }

  EnvFuture<tovrel::pb::env::ResetResponse> reset(tovrel::pb::env::ResetRequest request) override {
    return run<tovrel::pb::env::ResetResponse>([this, request = std::move(request)] {
      std::size_t n = lanes_;
      std::lock_guard g(mutex_);
      if (request.env_indices_size() > 0) {
        n = static_cast<std::size_t>(request.env_indices_size());
        // A partial reset touches the named lanes only. Writing 0 also wipes a pending -1, so the
        // next step of that lane earns reward 1 instead of giving the autoreset observation.
        for (auto lane : request.env_indices()) counts_[lane] = 0;
      } else {
        counts_.clear();
      }
      tovrel::pb::env::ResetResponse out;
      out.mutable_observation()->add_leaves(std::string(8 * n, '\0'));
      return out;
    });
  }

  EnvFuture<tovrel::pb::env::RenderResponse> render(tovrel::pb::env::RenderRequest) override {
    return run<tovrel::pb::env::RenderResponse>([] {
      tovrel::pb::env::RenderResponse out;
      out.set_frame("frame");
      out.set_format(tovrel::pb::env::RENDER_FORMAT_PNG);
      return out;
    });
  }

  CloseFuture close() override {
    return ready_future(CloseResult(std::vector<tovrel::pb::env::EpisodeMetadata>{}));
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  std::uint64_t lane_count() const override { return lanes_; }
  bool steps_lanes() const override { return steps_lanes_; }

 private:
  // Runs f as a blocking task and returns the receiving half of the channel at once. The task owns
  // both f and the sender, so neither depends on this call's stack frame.
  template <class R, class F>
  EnvFuture<R> run(F f) {
    auto [tx, rx] = exec::OneShot<EnvResult<R>>::make();
    rt_->spawn_blocking([f = std::move(f), tx = std::move(tx)]() mutable {
      const auto started = std::chrono::steady_clock::now();
      R response = f();
      proto::EndpointPhases phases;
      // Taken right after f returns, so the reported user time covers f, including any wait for
      // mutex_, but not the sending of the result.
      phases.user_ns = proto::elapsed_ns(started);
      (void)tx.send(EnvResult<R>(EnvOutput<R>{std::move(response), phases}));
    });
    // rx is a structured binding, which a return statement does not move by itself, so the move
    // has to be written out.
    return std::move(rx);
  }

  std::uint32_t lanes_;
  bool steps_lanes_;
  spaces::EnvContract contract_;
  std::mutex mutex_;
  std::map<std::uint32_t, int> counts_;
  // Declared last and therefore destroyed first, while the mutex and the counters that tasks use
  // still exist.
  std::unique_ptr<exec::Runtime> rt_;
};

int usage() {
  std::cerr
      << "usage: env_test_server ADDRESS [--lanes N] [--steps-lanes] [--allow-remote-shutdown] "
         "[--token TOKEN] [--idle-timeout-ms MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string address = argv[1];
  std::uint32_t lanes = 1;
  bool steps_lanes = false;
  tovrel::rpc::ServeOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that takes a value matches only if another argument follows. A trailing "--lanes"
    // falls through to the usage text and exit code 2, while failures after parsing exit with 1.
    if (a == "--lanes" && i + 1 < argc) {
      lanes = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--steps-lanes") {
      steps_lanes = true;
    } else if (a == "--allow-remote-shutdown") {
      options.allow_remote_shutdown = true;
    } else if (a == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (a == "--idle-timeout-ms" && i + 1 < argc) {
      options.idle_timeout = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else {
      return usage();
    }
  }

  // Signals are taken by a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits its creator's mask, so blocking must come before any thread is started.
  // Otherwise a signal could hit a thread that has it unblocked and end the process by default
  // action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto target = tovrel::rpc::parse_bind_target(address);
  if (!target) {
    std::cerr << target.error().to_string() << "\n";
    return 1;
  }
  if (const auto* unix_bind = std::get_if<tovrel::rpc::UnixBind>(&*target)) {
    // Binding a Unix socket fails if its path already exists, so a file left by an earlier run has
    // to go before the bind below.
    if (auto stale = service::remove_stale_socket(unix_bind->path); !stale) {
      std::cerr << stale.error().to_string() << "\n";
      return 1;
    }
  }
  auto listener = service::BoundListener::bind(*target);
  if (!listener) {
    std::cerr << "failed to bind: " << listener.error().message << "\n";
    return 1;
  }
  auto env = std::make_shared<CountingEnvironment>(lanes, steps_lanes);
  auto server = EnvServer::create(env, tovrel::rpc::make_acceptor(std::move(*listener)), options);
  if (!server) {
    std::cerr << server.error().to_string() << "\n";
    return 1;
  }
  const auto& addr = *(*server)->local_addr();
  if (const auto* tcp = std::get_if<tovrel::rpc::TcpBind>(&addr)) {
    // std::endl flushes; a parent reading through a pipe would otherwise not see the line while it
    // sits in the buffer.
    std::cout << "LISTENING tcp://" << tcp->host << ":" << tcp->port << std::endl;
  } else {
    std::cout << "LISTENING unix://" << std::get<tovrel::rpc::UnixBind>(addr).path << std::endl;
  }

  std::atomic<bool> got_signal{false};
  // The thread borrows signals and got_signal from main's stack, which is sound because main joins
  // it before returning.
  std::thread signal_thread([&signals, &got_signal, trigger = (*server)->trigger()] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    // Set before the trigger fires, so when serve() ends because of this signal, main already sees
    // true and does not send itself another one.
    got_signal = true;
    (void)trigger.trigger(sig == SIGINT ? "sigint" : "sigterm");
  });
  auto served = (*server)->serve();
  // Serving ended some other way: wake the signal thread (the signal stays
  // blocked, so it only reaches sigwait).
  if (!got_signal) ::kill(::getpid(), SIGTERM);
  // The serve error is looked at only after the join, since destroying a thread that is still
  // joinable would terminate the process.
  signal_thread.join();
  std::cout << "STOPPED " << (*server)->trigger().reason().value_or("") << std::endl;
  if (!served) {
    std::cerr << served.error().to_string() << "\n";
    return 1;
  }
  return 0;
}
