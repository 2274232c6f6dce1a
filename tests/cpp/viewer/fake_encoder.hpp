#pragma once
// A scripted AV1 encoder for the recorder's tests: every accepted frame
// becomes one packet (its bytes and key flag chosen by the script), and the
// statuses of sends and receives can be forced.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovrel/exec/thread.hpp"
#include "tovrel/viewer/av1_encoder.hpp"
#include "tovrel/viewer/video_writer.hpp"

namespace tovrel::viewer::testing {

using record::Av1Encoder;
using record::EncodedPacket;
using record::EncoderConfig;
using record::EncoderStatus;

struct FakeScript {
  std::mutex m;
  // Inputs.
  std::optional<EncoderStatus> send_status;     // refuse sends with this
  std::optional<EncoderStatus> receive_status;  // answer receives with this (after queued packets)
  std::optional<EncoderStatus> after_end;       // answer after the end instead of LimitReached
  std::uint32_t key_every = 3;                  // frame i (0-based) is key when i % key_every == 0
  std::function<void(std::uint32_t frame)> on_send;  // runs at each send (may block or throw)
  // Observations.
  std::optional<EncoderConfig> config;
  std::uint32_t frames = 0;
  std::uint64_t receives = 0;
  bool ended = false;
  std::vector<std::uint8_t> last_y, last_u, last_v;
  std::string thread_name;
  std::function<void()> on_destroy;
};

class FakeEncoder final : public Av1Encoder {
 public:
  explicit FakeEncoder(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
  ~FakeEncoder() override {
    std::function<void()> cb;
    {
      std::lock_guard g(s_->m);
      cb = s_->on_destroy;
    }
    if (cb) cb();
  }

  static std::uint32_t packet_size(std::uint32_t frame) { return 100 + 7 * frame; }

  EncoderStatus send_frame(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                           std::span<const std::uint8_t> v) override {
    std::function<void(std::uint32_t)> hook;
    std::uint32_t index;
    {
      std::lock_guard g(s_->m);
      s_->thread_name = exec::current_thread_name();
      if (s_->send_status) return *s_->send_status;
      index = s_->frames++;
      s_->last_y.assign(y.begin(), y.end());
      s_->last_u.assign(u.begin(), u.end());
      s_->last_v.assign(v.begin(), v.end());
      hook = s_->on_send;
      pending_.push_back(
          {std::vector<std::uint8_t>(packet_size(index), static_cast<std::uint8_t>(index)),
           index % s_->key_every == 0});
    }
    if (hook) hook(index);
    return EncoderStatus::Success;
  }

  EncoderStatus send_end() override {
    std::lock_guard g(s_->m);
    s_->ended = true;
    return EncoderStatus::Success;
  }

  EncoderStatus receive(EncodedPacket& packet) override {
    std::lock_guard g(s_->m);
    ++s_->receives;
    if (!pending_.empty()) {
      current_ = std::move(pending_.front());
      pending_.pop_front();
      packet.data = current_.first;
      packet.key = current_.second;
      return EncoderStatus::Success;
    }
    if (s_->receive_status) return *s_->receive_status;
    if (s_->ended) return s_->after_end.value_or(EncoderStatus::LimitReached);
    return EncoderStatus::NeedMoreData;
  }

  std::vector<std::uint8_t> codec_config() override { return {0x81, 0x1F, 0x0C, 0x00}; }

 private:
  std::shared_ptr<FakeScript> s_;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> pending_;
  std::pair<std::vector<std::uint8_t>, bool> current_;
};

inline record::EncoderFactory fake_factory(std::shared_ptr<FakeScript> script) {
  return [script](const EncoderConfig& c) -> tl::expected<std::unique_ptr<Av1Encoder>, Error> {
    {
      std::lock_guard g(script->m);
      script->config = c;
    }
    return std::unique_ptr<Av1Encoder>(std::make_unique<FakeEncoder>(script));
  };
}

}  // namespace tovrel::viewer::testing
