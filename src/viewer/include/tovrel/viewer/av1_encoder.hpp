#pragma once
// The AV1 encoder behind the video writer: a small interface over the encoder
// library, so that the writer's draining and error paths can be exercised
// with a scripted encoder as well as with the real one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/viewer/error.hpp"

namespace tovrel::viewer::record {

/// What the encoder answers to a send or a receive.
enum class EncoderStatus : std::uint8_t {
  Success,
  NeedMoreData,
  EnoughData,
  LimitReached,
  Encoded,
  Failure,
  NotReady,
};

inline constexpr std::array<std::pair<EncoderStatus, std::string_view>, 7> kEncoderStatusNames{{
    {EncoderStatus::Success, "Success"},
    {EncoderStatus::NeedMoreData, "NeedMoreData"},
    {EncoderStatus::EnoughData, "EnoughData"},
    {EncoderStatus::LimitReached, "LimitReached"},
    {EncoderStatus::Encoded, "Encoded"},
    {EncoderStatus::Failure, "Failure"},
    {EncoderStatus::NotReady, "NotReady"},
}};

/// The status's name as error texts show it.
constexpr std::string_view status_name(EncoderStatus s) {
  for (const auto& [status, name] : kEncoderStatusNames) {
    if (status == s) return name;
  }
  return "Unknown";
}

/// The encoder's settings for one recording.
struct EncoderConfig {
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::uint32_t fps = 1;     // the time base is 1/fps
  std::uint8_t quantizer = 0;
  std::uint8_t speed = 10;
  std::uint32_t min_key_frame_interval = 0;
  std::uint32_t max_key_frame_interval = 150;
  bool low_latency = true;
};

/// The quantizer for a quality: v × 255 / 100 with v = 99 for quality 0,
/// 100 − quality for 1 to 100 and 0 above 100.
constexpr std::uint8_t quantizer_for_quality(std::uint8_t quality) {
  const unsigned v = quality == 0 ? 99u : quality <= 100 ? 100u - quality : 0u;
  return static_cast<std::uint8_t>(v * 255u / 100u);
}

/// The configuration that the writer uses for a frame size, rate and quality.
EncoderConfig encoder_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint8_t quality);

/// One encoded packet, valid until the next call on the encoder.
struct EncodedPacket {
  std::span<const std::uint8_t> data;
  bool key = false;
};

/// An AV1 encoding context for 8-bit 4:2:0 frames of a fixed size.
class Av1Encoder {
 public:
  virtual ~Av1Encoder() = default;

  /// Takes a fresh frame, copies the three planes into it (rows of `width`
  /// bytes for Y, `width / 2` for U and V) and sends it.
  virtual EncoderStatus send_frame(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                   std::span<const std::uint8_t> v) = 0;
  /// Tells the encoder that no more frames come.
  virtual EncoderStatus send_end() = 0;
  /// The next packet (status Success) or why there is none.
  virtual EncoderStatus receive(EncodedPacket& packet) = 0;
  /// The codec configuration record (`av1C` payload) of the stream.
  virtual std::vector<std::uint8_t> codec_config() = 0;
};

/// The encoder library's context for `config`. Fails with
/// "rav1e context: {}" when the library refuses the configuration.
tl::expected<std::unique_ptr<Av1Encoder>, Error> make_rav1e_encoder(const EncoderConfig& config);

}  // namespace tovrel::viewer::record
