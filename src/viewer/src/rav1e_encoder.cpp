// The AV1 encoder over the rav1e library's C interface.
#include <rav1e.h>

#include <string>

#include <fmt/format.h>

#include "tovrel/viewer/av1_encoder.hpp"

namespace tovrel::viewer::record {

// Rounds both sides down to even numbers, because 4:2:0 chroma has half the width and height:
// 641x479 becomes 640x478. A side of 1 becomes 0, which make_rav1e_encoder then reports as an
// error. An fps of 0 becomes 1 to keep the time base 1/fps valid.
EncoderConfig encoder_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint8_t quality) {
  EncoderConfig c;
  c.width = width & ~1u;
  c.height = height & ~1u;
  c.fps = fps == 0 ? 1 : fps;
  c.quantizer = quantizer_for_quality(quality);
  return c;
}

namespace {

EncoderStatus from_rav1e(RaEncoderStatus s) {
  switch (s) {
    case RA_ENCODER_STATUS_SUCCESS:
      return EncoderStatus::Success;
    case RA_ENCODER_STATUS_NEED_MORE_DATA:
      return EncoderStatus::NeedMoreData;
    case RA_ENCODER_STATUS_ENOUGH_DATA:
      return EncoderStatus::EnoughData;
    case RA_ENCODER_STATUS_LIMIT_REACHED:
      return EncoderStatus::LimitReached;
    case RA_ENCODER_STATUS_ENCODED:
      return EncoderStatus::Encoded;
    case RA_ENCODER_STATUS_NOT_READY:
      return EncoderStatus::NotReady;
    case RA_ENCODER_STATUS_FAILURE:
    // A status value unknown to this switch counts as a failure.
    default:
      return EncoderStatus::Failure;
  }
}

// Drops the configuration on every way out of make_rav1e_encoder, refused settings included.
struct ConfigDeleter {
  void operator()(RaConfig* c) const { rav1e_config_unref(c); }
};
using ConfigPtr = std::unique_ptr<RaConfig, ConfigDeleter>;

// Owns the context and at most one packet. The bytes handed out by receive belong to that packet,
// so they stay valid until the next send_frame, send_end or receive, or until the encoder is
// destroyed; copy them before then.
class Rav1eEncoder final : public Av1Encoder {
 public:
  Rav1eEncoder(RaContext* ctx, std::uint32_t width, std::uint32_t height)
      : ctx_(ctx), width_(width), height_(height) {}
  ~Rav1eEncoder() override {
    release_packet();
    rav1e_context_unref(ctx_);
  }
  Rav1eEncoder(const Rav1eEncoder&) = delete;
  Rav1eEncoder& operator=(const Rav1eEncoder&) = delete;

  EncoderStatus send_frame(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                           std::span<const std::uint8_t> v) override {
    release_packet();
    RaFrame* frame = rav1e_frame_new(ctx_);
    if (frame == nullptr) return EncoderStatus::Failure;
    // Rows are tightly packed with one byte per sample. At 640x480, y has stride 640 and 307200
    // bytes, while u and v have stride 320 and 76800 bytes each.
    const auto cw = static_cast<std::ptrdiff_t>(width_ / 2);
    rav1e_frame_fill_plane(frame, 0, y.data(), y.size(), static_cast<std::ptrdiff_t>(width_), 1);
    rav1e_frame_fill_plane(frame, 1, u.data(), u.size(), cw, 1);
    rav1e_frame_fill_plane(frame, 2, v.data(), v.size(), cw, 1);
    const RaEncoderStatus s = rav1e_send_frame(ctx_, frame);
    // Our reference goes whatever the status, so no picture is kept here for a retry.
    rav1e_frame_unref(frame);
    return from_rav1e(s);
  }

  EncoderStatus send_end() override {
    release_packet();
    // A null frame tells rav1e that the input has ended; the packets still queued are then fetched
    // with receive.
    return from_rav1e(rav1e_send_frame(ctx_, nullptr));
  }

  EncoderStatus receive(EncodedPacket& packet) override {
    release_packet();
    const RaEncoderStatus s = rav1e_receive_packet(ctx_, &packet_);
    // Success without a packet is turned into Failure, so a caller that sees Success can rely on
    // the data. On other results `packet` is left untouched.
    if (s != RA_ENCODER_STATUS_SUCCESS || packet_ == nullptr) {
      packet_ = nullptr;
      return s == RA_ENCODER_STATUS_SUCCESS ? EncoderStatus::Failure : from_rav1e(s);
    }
    packet.data = {packet_->data, packet_->len};
    packet.key = packet_->frame_type == RA_FRAME_TYPE_KEY;
    return EncoderStatus::Success;
  }

  // Returns a copy, which unlike a packet's bytes outlives later calls. Empty when the library
  // gives no header.
  std::vector<std::uint8_t> codec_config() override {
    RaData* data = rav1e_container_sequence_header(ctx_);
    if (data == nullptr) return {};
    std::vector<std::uint8_t> out(data->data, data->data + data->len);
    rav1e_data_unref(data);
    return out;
  }

 private:
  void release_packet() {
    if (packet_ != nullptr) {
      rav1e_packet_unref(packet_);
      // Cleared so that a repeated call does not drop the reference twice.
      packet_ = nullptr;
    }
  }

  RaContext* ctx_;
  RaPacket* packet_ = nullptr;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace

// Applies the settings one by one, then creates the context, where rav1e checks them as a whole.
// The size is taken as given, so the rounding in encoder_config must already have happened.
tl::expected<std::unique_ptr<Av1Encoder>, Error> make_rav1e_encoder(const EncoderConfig& c) {
  ConfigPtr cfg(rav1e_config_default());
  if (!cfg)
    return tl::unexpected(
        Error::other("rav1e context: the encoder could not allocate a configuration"));
  // The library reports a refused setting by its key only.
  auto refused = [](std::string_view what) {
    return tl::unexpected(Error::other(fmt::format("rav1e context: invalid setting {}", what)));
  };
  const std::pair<const char*, long long> ints[] = {
      {"width", c.width},
      {"height", c.height},
      {"speed", c.speed},
      {"min_key_frame_interval", c.min_key_frame_interval},
      {"key_frame_interval", c.max_key_frame_interval},
      {"quantizer", c.quantizer},
  };
  for (const auto& [key, value] : ints) {
    // rav1e takes key and value as text and returns a negative number on refusal; the message then
    // reads, for example, "invalid setting width=640".
    if (rav1e_config_parse(cfg.get(), key, std::to_string(value).c_str()) < 0) {
      return refused(fmt::format("{}={}", key, value));
    }
  }
  if (rav1e_config_parse(cfg.get(), "low_latency", c.low_latency ? "true" : "false") < 0) {
    return refused("low_latency");
  }
  // One tick per frame. The guard covers a configuration that did not come from encoder_config.
  rav1e_config_set_time_base(cfg.get(), RaRational{1, c.fps == 0 ? 1u : c.fps});
  // Must agree with the plane layout in send_frame: one byte per sample and chroma halved both
  // ways. The limited range matches the flag in the MP4 colr box.
  if (rav1e_config_set_pixel_format(cfg.get(), 8, RA_CHROMA_SAMPLING_CS420,
                                    RA_CHROMA_SAMPLE_POSITION_UNKNOWN,
                                    RA_PIXEL_RANGE_LIMITED) < 0) {
    return refused("pixel format 8-bit 4:2:0");
  }
  RaContext* ctx = rav1e_context_new(cfg.get());
  // Width is tested first, so 8x8 is reported as InvalidWidth(8).
  if (ctx == nullptr) {
    // The library's C interface drops its reason; name the one it is known to
    // give for frames below its minimum of 16 pixels per side.
    std::string reason = c.width < 16    ? fmt::format("InvalidWidth({})", c.width)
                         : c.height < 16 ? fmt::format("InvalidHeight({})", c.height)
                                         : fmt::format("InvalidConfig({}x{}, 1/{} s, quantizer {})",
                                                       c.width, c.height, c.fps, c.quantizer);
    return tl::unexpected(Error::other(fmt::format("rav1e context: {}", reason)));
  }
  // From here the encoder owns the context and releases it in its destructor.
  return std::unique_ptr<Av1Encoder>(std::make_unique<Rav1eEncoder>(ctx, c.width, c.height));
}

}  // namespace tovrel::viewer::record
