#include "tovrel/grpc/cq_driver.hpp"

#include <mutex>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "tovrel/exec/thread.hpp"

namespace tovrel::rpc {
namespace {

thread_local bool tl_driver_thread = false;

class OnceOp final : public CqOp {
 public:
  explicit OnceOp(Fn fn) : CqOp(std::move(fn)) {}
  void complete(bool ok) override {
    CqOp::complete(ok);
    delete this;
  }
};

class PostedOp final : public CqOp {
 public:
  explicit PostedOp(exec::UniqueFunction<void()> fn) : fn_(std::move(fn)) {}
  void complete(bool) override {
    fn_();
    delete this;
  }
  ::grpc::Alarm alarm;

 private:
  exec::UniqueFunction<void()> fn_;
};

}  // namespace

CqOp* CqOp::once(Fn fn) { return new OnceOp(std::move(fn)); }

CqDriver::CqDriver(std::unique_ptr<::grpc::ServerCompletionQueue> cq) : cq_(std::move(cq)) {}

CqDriver::~CqDriver() { shutdown_and_join(); }

tl::expected<void, std::string> CqDriver::start(std::string thread_name) {
  auto thread = exec::spawn_thread(std::move(thread_name), [this] { run(); });
  if (!thread) return tl::unexpected(thread.error());
  thread_ = std::move(*thread);
  return {};
}

void CqDriver::run() {
  tl_driver_thread = true;
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
    detail::cq_op_completed(tag);
    static_cast<CqOp*>(tag)->complete(ok);
  }
}

bool CqDriver::post(exec::UniqueFunction<void()> fn) {
  auto* op = new PostedOp(std::move(fn));
  const bool started =
      try_start([&] { op->alarm.Set(cq_.get(), gpr_now(GPR_CLOCK_MONOTONIC), op->tag()); });
  if (!started) delete op;
  return started;
}

void CqDriver::shutdown_and_join() {
  {
    std::unique_lock g(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  cq_->Shutdown();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      detail::cq_op_completed(tag);
      static_cast<CqOp*>(tag)->complete(ok);
    }
  }
}

bool CqDriver::on_driver_thread() noexcept { return tl_driver_thread; }

}  // namespace tovrel::rpc
