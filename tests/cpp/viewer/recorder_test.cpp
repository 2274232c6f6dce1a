#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tovrel/viewer/recorder.hpp"

#include "box_reader.hpp"
#include "fake_encoder.hpp"
#include "temp_dir.hpp"

namespace tovrel::viewer::record {
namespace {

using testing::fake_factory;
using testing::FakeScript;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

Bytes frame(std::uint32_t w, std::uint32_t h) {
  return Bytes(static_cast<std::size_t>(w) * h * 3, 50);
}

ThreadedVideoWriter start_fake(const TempDir& dir, const std::shared_ptr<FakeScript>& script,
                               const std::string& name = "t.mp4") {
  auto w = VideoWriter::create_with(dir.file(name), 4, 4, 30, 60, fake_factory(script));
  EXPECT_TRUE(w);
  auto t = ThreadedVideoWriter::start(std::move(*w));
  EXPECT_TRUE(t);
  return std::move(*t);
}

// A gate the encoder waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lk(m);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, kLimit, [&] { return open; });
  }
  bool wait_for_waiter() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kLimit, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
};

TEST(ThreadedVideoWriter, RecordsOnTheEncoderThread) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto w = start_fake(dir, script);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));
  auto stats = w.finish();
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(*stats, (Stats{7, 4, 4}));
  EXPECT_EQ(script->thread_name, "tovrel-av1-encode");
  EXPECT_EQ(dir.entries(), Names{"t.mp4"});
}

TEST(ThreadedVideoWriter, FinishedRecorderRefusesEverything) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto w = start_fake(dir, script);
  ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));
  ASSERT_TRUE(w.finish());
  auto again = w.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "video writer already finished");
  auto pushed = w.push(frame(4, 4), 4, 4, 3);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().to_string(), "video writer already finished");
}

TEST(ThreadedVideoWriter, FirstErrorIsKeptAndReportedAtFinish) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto w = start_fake(dir, script);
  ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));
  ASSERT_TRUE(w.push(frame(6, 4), 6, 4, 3));  // accepted here, refused by the encoder thread
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));
  ASSERT_TRUE(w.push(Bytes(3), 4, 4, 3));  // a later error is not the one reported
  auto stats = w.finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), "frame size changed mid-recording: expected 4x4, got 6x4");
  EXPECT_EQ(script->frames, 1u);  // nothing after the failing frame was encoded
  EXPECT_EQ(dir.entries(), Names{});
}

TEST(ThreadedVideoWriter, EmptyRecordingFails) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto w = start_fake(dir, script);
  auto stats = w.finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), "no frames were recorded");
  EXPECT_EQ(dir.entries(), Names{});
}

TEST(ThreadedVideoWriter, CreateErrorsStartNoThread) {
  TempDir dir;
  auto missing = ThreadedVideoWriter::create(dir.file("missing/out.mp4"), 64, 64, 30, 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
  auto small = ThreadedVideoWriter::create(dir.file("small.mp4"), 2, 1, 30, 60);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(), "frame too small to record: 2x1");
  EXPECT_EQ(dir.entries(), Names{});
}

TEST(ThreadedVideoWriter, ProducerWaitsWhileThreeFramesWait) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto gate = std::make_shared<Gate>();
  script->on_send = [gate](std::uint32_t index) {
    if (index == 0) gate->pass();
  };
  auto w = start_fake(dir, script);
  ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));
  ASSERT_TRUE(gate->wait_for_waiter());  // the encoder holds frame 1
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));  // the queue's 3 places
  auto fifth = std::async(std::launch::async, [&] { return w.push(frame(4, 4), 4, 4, 3); });
  EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout);
  gate->release();
  ASSERT_EQ(fifth.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(fifth.get());
  auto stats = w.finish();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->frames, 5u);
}

TEST(ThreadedVideoWriter, EncoderThreadFailureReachesTheProducer) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  script->on_send = [](std::uint32_t) { throw std::runtime_error("boom"); };
  auto w = start_fake(dir, script);
  // Once the thread is gone, a push finds the queue closed and reports why.
  tl::expected<void, Error> pushed;
  for (int i = 0; i < 1000 && pushed; ++i) pushed = w.push(frame(4, 4), 4, 4, 3);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().to_string(), "encoder thread panicked");
  auto again = w.push(frame(4, 4), 4, 4, 3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "video writer already finished");
  auto stats = w.finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), "video writer already finished");
  EXPECT_EQ(dir.entries(), Names{});
}

TEST(ThreadedVideoWriter, PanicIsReportedAtFinish) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  script->on_send = [](std::uint32_t) { throw std::runtime_error("boom"); };
  auto w = start_fake(dir, script);
  (void)w.push(frame(4, 4), 4, 4, 3);
  auto stats = w.finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), "encoder thread panicked");
}

// An exception of another language's runtime, as a panic of the AV1 library is when it unwinds
// into the encoder thread (the library panics when the system gives its worker pool no thread).
// Like that runtime's, its cleanup ends the process: a C++ handler that ends runs it.
[[noreturn]] void raise_foreign_exception() {
  auto* e = new _Unwind_Exception{};
  e->exception_class = 0x4d4f5a0052555354;  // "MOZ\0RUST"
  e->exception_cleanup = [](_Unwind_Reason_Code, _Unwind_Exception*) { std::abort(); };
  _Unwind_RaiseException(e);
  std::abort();  // no handler at all
}

// The producer hears of it as of any failure of the thread, whether it is still pushing (the
// queue is closed, not left full) or finishing; the process goes on, and no file is left.
TEST(ThreadedVideoWriter, AnEncoderLibraryPanicIsReportedAndTheProcessGoesOn) {
  for (const bool keeps_pushing : {true, false}) {
    SCOPED_TRACE(keeps_pushing ? "pushing" : "finishing");
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    script->on_send = [](std::uint32_t) { raise_foreign_exception(); };
    auto w = start_fake(dir, script);
    tl::expected<void, Error> pushed;
    for (int i = 0; i < (keeps_pushing ? 1000 : 1) && pushed; ++i)
      pushed = w.push(frame(4, 4), 4, 4, 3);
    if (keeps_pushing) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().to_string(), "encoder thread panicked");
    } else {
      auto stats = w.finish();
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().to_string(), "encoder thread panicked");
    }
    EXPECT_EQ(dir.entries(), Names{});
  }
}

// A recorder released without finish() gives the recording up: its temporary
// file is gone when the release returns (a process that ends right after must
// not leave it behind), the frames still queued are not encoded, and the
// target is never written.
TEST(ThreadedVideoWriter, DroppedRecorderLeavesNoFile) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto gate = std::make_shared<Gate>();
  script->on_send = [gate](std::uint32_t) { gate->pass(); };
  auto done = std::make_shared<std::promise<void>>();
  script->on_destroy = [done] { done->set_value(); };
  {
    auto w = start_fake(dir, script, "bg.mp4");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.push(frame(4, 4), 4, 4, 3));
    ASSERT_TRUE(gate->wait_for_waiter());  // the encoder is inside the first frame
    ASSERT_EQ(dir.entries().size(), 1u);   // the temporary file
  }
  EXPECT_EQ(dir.entries(), Names{});
  gate->release();
  ASSERT_EQ(done->get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(dir.entries(), Names{});
  EXPECT_EQ(script->frames, 1u);  // the frames queued behind the first were dropped
  EXPECT_FALSE(script->ended);
}

}  // namespace
}  // namespace tovrel::viewer::record

namespace tovrel::viewer::record {
namespace {

TEST(FramePool, EncodedFramesGiveTheirBuffersBack) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  auto w = start_fake(dir, script);
  auto pool = w.pool();
  std::vector<const std::uint8_t*> pushed;
  for (int i = 0; i < 3; ++i) {
    Bytes data = pool->take(48);
    ASSERT_EQ(data.size(), 48u);
    pushed.push_back(data.data());
    ASSERT_TRUE(w.push(std::move(data), 4, 4, 3));
  }
  ASSERT_TRUE(w.finish());  // the encoder thread has ended: every buffer is back
  for (int i = 0; i < 3; ++i) {
    const Bytes again = pool->take(48);
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), again.data()), pushed.end());
  }
  EXPECT_EQ(pool->take(10).size(), 10u);  // a fresh one once the pool is empty
}

}  // namespace
}  // namespace tovrel::viewer::record
