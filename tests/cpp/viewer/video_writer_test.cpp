/*
 * Checks the MP4 recorder from colour conversion to the finished file. A typical test creates a
 * writer in a fresh TempDir, pushes solid frames, finishes, then looks at the directory and the
 * file's bytes. VideoWriter::create goes to the real encoder with its minimum size, while
 * create_with takes a fake whose answers and counters sit in a shared FakeScript, which makes 4x4
 * frames and chosen failures possible. finish is called on an rvalue and ends the writer's use.
 * Directory listings show whether the temporary file was renamed or removed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "tovrel/viewer/video_writer.hpp"

#include "box_reader.hpp"
#include "fake_encoder.hpp"
#include "temp_dir.hpp"

namespace tovrel::viewer::record {
namespace {

using testing::be32;
using testing::be64;
using testing::fake_factory;
using testing::FakeEncoder;
using testing::FakeScript;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// Builds a w×h image by repeating `px` once per pixel. `channels` only sizes the reservation; the
// real pixel size is the length of `px`, so the two should agree.
Bytes solid(std::uint32_t w, std::uint32_t h, std::uint32_t channels,
            std::initializer_list<std::uint8_t> px) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
    out.insert(out.end(), px.begin(), px.end());
  return out;
}

// ---- colour conversion

TEST(RgbToI420, SolidColoursGiveTheLimitedRangeValues) {
  // The input colour and the one value expected throughout each plane.
  struct Case {
    std::uint8_t r, g, b, y, u, v;
  };
  for (const Case c : {Case{255, 255, 255, 235, 128, 128}, Case{0, 0, 0, 16, 128, 128},
                       Case{255, 0, 0, 82, 90, 240}, Case{0, 255, 0, 144, 54, 34},
                       Case{0, 0, 255, 41, 240, 110}}) {
    const Bytes rgb = solid(4, 2, 3, {c.r, c.g, c.b});
    // A 4x2 image has 8 luma samples but only 2x1 chroma samples, one for each 2x2 block. Red, for
    // example, gives u = ((-38 * 255 + 128) >> 8) + 128 = -38 + 128 = 90; the shift rounds down,
    // also below zero.
    Bytes y(8), u(2), v(2);
    rgb_to_i420(rgb, 4, 2, y, u, v);
    EXPECT_EQ(y, Bytes(8, c.y)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(u, Bytes(2, c.u)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(v, Bytes(2, c.v)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(RgbToI420, ChromaAveragesEachBlockAndSkipsTheOddEdge) {
  // 3×3 image: the 2×2 block top left is white, black, black, red; the odd
  // last column and row are green and must not show anywhere.
  const std::uint8_t W[3] = {255, 255, 255}, K[3] = {0, 0, 0}, R[3] = {255, 0, 0},
                     G[3] = {0, 255, 0};
  const std::uint8_t* px[9] = {W, K, G, K, R, G, G, G, G};
  Bytes rgb;
  for (auto* p : px) rgb.insert(rgb.end(), p, p + 3);
  // The planes are sized for 2x2, the even part of 3x3. Luma is still taken per pixel, so the four
  // corner pixels appear in row order.
  Bytes y(4), u(1), v(1);
  rgb_to_i420(rgb, 3, 3, y, u, v);
  EXPECT_EQ(y, (Bytes{235, 16, 16, 82}));
  // Sums shifted down: R = (255 + 255) >> 2 = 127, G = B = 255 >> 2 = 63.
  const int r = 127, g = 63, b = 63;
  // With these sums u is (-2304 >> 8) + 128 = 119 and v is (7296 >> 8) + 128 = 156. Averaging
  // converted chroma values instead of RGB could round differently.
  EXPECT_EQ(u[0], ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  EXPECT_EQ(v[0], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// ---- configuration

TEST(EncoderConfig, QualityRateAndSize) {
  struct Case {
    std::uint8_t quality;
    std::uint8_t quantizer;
  };
  // The table follows (100 - quality) * 255 / 100 rounded down: 50 gives 127 and 99 gives 2.
  // Quality 0 gives the same as 1, and values above 100 the same as 100.
  for (const Case c : {Case{0, 252}, Case{1, 252}, Case{50, 127}, Case{60, 102}, Case{99, 2},
                       Case{100, 0}, Case{101, 0}, Case{200, 0}, Case{255, 0}}) {
    EXPECT_EQ(quantizer_for_quality(c.quality), c.quantizer) << int(c.quality);
  }
  // Odd sides are rounded down to even ones, and a frame rate of 0 becomes 1. Quality 60 gives the
  // 102 of the table above.
  const EncoderConfig c = encoder_config(641, 481, 0, 60);
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(c.height, 480u);
  EXPECT_EQ(c.fps, 1u);
  EXPECT_EQ(c.quantizer, 102);
  EXPECT_EQ(c.speed, 10);
  EXPECT_EQ(c.min_key_frame_interval, 0u);
  EXPECT_EQ(c.max_key_frame_interval, 150u);
  EXPECT_TRUE(c.low_latency);
}

// ---- creation

TEST(VideoWriterCreate, RefusedSizesCreateNoFile) {
  struct Case {
    std::uint32_t w, h;
    const char* text;
  };
  // A side needs at least 2 pixels to have an even size left, and at most 65535. Both limits are
  // tested one step outside, on width and height separately where that differs.
  for (const Case c :
       {Case{1, 1, "frame too small to record: 1x1"}, Case{2, 1, "frame too small to record: 2x1"},
        Case{0, 100, "frame too small to record: 0x100"},
        Case{65536, 10, "frame too large to record: 65536x10 (max 65535 per side)"},
        Case{10, 65536, "frame too large to record: 10x65536 (max 65535 per side)"}}) {
    TempDir dir;
    auto w = VideoWriter::create(dir.file("out.mp4"), c.w, c.h, 30, 60);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), c.text);
    // These refusals are the recorder's own, so they must not look like a system error to a caller
    // that tells the two apart.
    EXPECT_FALSE(w.error().is_os());
    // An empty directory shows that the refusal left no temporary file either.
    EXPECT_EQ(dir.entries(), Names{});
  }
}

TEST(VideoWriterCreate, PathsThatCannotBeCreatedGiveTheSystemError) {
  TempDir dir;
  auto missing = VideoWriter::create(dir.file("no/such/dir/out.mp4"), 64, 64, 30, 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(missing.error().to_string(), std::error_code(ENOENT, std::system_category()).message());

  // The directory itself exists, so this reaches a different failure than the missing parent
  // above.
  auto is_dir = VideoWriter::create(dir.path().string(), 64, 64, 30, 60);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().code, std::error_code(EISDIR, std::system_category()));

  // Names the system cannot hold fail here, not at the rename after the whole recording.
  for (const std::string& path :
       {dir.file(std::string(252, 'n') + ".mp4"), dir.file(std::string(4100, 'p'))}) {
    // The first name is 252 + 4 = 256 bytes, one more than a file name may have.
    // LongestFileNamesCanBeRecorded covers the 255 that must still work.
    auto too_long = VideoWriter::create(path, 64, 64, 30, 60);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code, std::error_code(ENAMETOOLONG, std::system_category()));
  }
  EXPECT_EQ(dir.entries(), Names{});
}

TEST(VideoWriter, ASymlinkTargetRecordsIntoTheFileItNames) {
  TempDir dir;
  { std::ofstream(dir.file("real.mp4")) << "previous recording"; }
  // One link is relative and names an existing file, the other is absolute and names a file not
  // yet there. A relative target counts from the link's own directory, not from the working
  // directory.
  std::filesystem::create_symlink("real.mp4", dir.file("link.mp4"));
  std::filesystem::create_symlink(dir.file("new.mp4"), dir.file("dangling.mp4"));
  auto script = std::make_shared<FakeScript>();
  for (const char* link : {"link.mp4", "dangling.mp4"}) {
    auto w = VideoWriter::create_with(dir.file(link), 4, 4, 30, 60, fake_factory(script));
    ASSERT_TRUE(w) << w.error().to_string();
    ASSERT_TRUE(w->push(solid(4, 4, 3, {1, 2, 3}), 4, 4, 3));
    ASSERT_TRUE(std::move(*w).finish());
    // Renaming the temporary file onto the link itself would have replaced the link by a plain
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link)));
  }
  for (const char* real : {"real.mp4", "new.mp4"}) {
    const Bytes data = testing::read_file(dir.file(real));
    // The boxes before the first payload byte take 48 bytes, so a larger file holds recorded data.
    // The type of the first box stands after its 4-byte size, at bytes 4 to 7.
    ASSERT_GT(data.size(), 48u) << real;
    EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 8), "ftyp") << real;
  }
  EXPECT_EQ(dir.entries(), (Names{"dangling.mp4", "link.mp4", "new.mp4", "real.mp4"}));

  // A link to itself can never be resolved. Following links by hand without a bound would hang
  // here instead of giving ELOOP.
  std::filesystem::create_symlink("loop.mp4", dir.file("loop.mp4"));
  auto loop = VideoWriter::create_with(dir.file("loop.mp4"), 4, 4, 30, 60, fake_factory(script));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code, std::error_code(ELOOP, std::system_category()));
}

TEST(VideoWriterCreate, SizesBelowTheEncoderMinimumNameTheSide) {
  TempDir dir;
  // The second case shows that the encoder sees the even size: 17x15 becomes 16x14, so the width
  // passes and the message names height 14, not 15.
  for (auto [w, h, text] : {std::tuple{8u, 16u, "rav1e context: InvalidWidth(8)"},
                            std::tuple{17u, 15u, "rav1e context: InvalidHeight(14)"}}) {
    auto writer = VideoWriter::create(dir.file("small.mp4"), w, h, 30, 60);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().to_string(), text);
  }
  EXPECT_EQ(dir.entries(), Names{});
}

// ---- a real recording

TEST(VideoWriter, OddSizeRecordsAtTheEvenSizeWithACompleteFile) {
  TempDir dir;
  const std::string path = dir.file("odd.mp4");
  auto w = VideoWriter::create(path, 641, 481, 30, 60);
  ASSERT_TRUE(w) << w.error().to_string();
  for (int i = 0; i < 5; ++i) {
    // Red goes 0, 40, 80, 120, 160, so the five frames differ and the encoder has changes to code.
    const std::uint8_t level = static_cast<std::uint8_t>(40 * i);
    auto pushed = w->push(solid(641, 481, 3, {level, 128, 255}), 641, 481, 3);
    ASSERT_TRUE(pushed) << pushed.error().to_string();
  }
  // Until the end the target does not exist; only the temporary file does.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(w->temp_path()));

  auto stats = std::move(*w).finish();
  ASSERT_TRUE(stats) << stats.error().to_string();
  // The statistics give the recorded size, not the 641x481 that was pushed.
  EXPECT_EQ(*stats, (Stats{5, 640, 480}));
  EXPECT_EQ(dir.entries(), Names{"odd.mp4"});

  const Bytes file = testing::read_file(path);
  auto top = testing::read_boxes(file, 0, file.size());
  ASSERT_TRUE(top);
  // The index in moov comes after the media data, since sample sizes are known only once the
  // packets have been written.
  ASSERT_EQ(testing::types(*top), (Names{"ftyp", "mdat", "moov"}));
  const testing::Box& mdat = (*top)[1];
  // A 32-bit size of 1 means that the real size follows the type as 64 bits. The header is then 4
  // + 4 + 8 = 16 bytes, which puts the size at offset 40 and the payload at 48.
  EXPECT_EQ(be32(file, 32), 1u);
  EXPECT_EQ(mdat.start, 32u);
  EXPECT_EQ(mdat.body, 48u);
  const auto stsz = testing::find(file, *top, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
  ASSERT_TRUE(stsz);
  // In stsz the sample count follows version and flags and a common sample size, 4 bytes each; the
  // 4-byte entries start at offset 12.
  ASSERT_EQ(be32(file, stsz->body + 8), 5u);
  std::uint64_t sum = 0;
  for (int i = 0; i < 5; ++i) sum += be32(file, stsz->body + 12 + 4 * i);
  // The box size counts its own 16-byte header as well as the samples, so a size patched in
  // wrongly or a lost packet shows here.
  EXPECT_EQ(be64(file, 40), 16 + sum);
  const auto tkhd = testing::find(file, *top, {"moov", "trak", "tkhd"});
  ASSERT_TRUE(tkhd);
  // Track width and height are 16.16 fixed-point numbers, hence the shift by 16.
  EXPECT_EQ(be32(file, tkhd->body + 76), 640u << 16);
  EXPECT_EQ(be32(file, tkhd->body + 80), 480u << 16);
  const auto av1c =
      testing::find(file, *top, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "av01", "av1C"});
  ASSERT_TRUE(av1c);
  // The comparison covers the whole body of the box, so extra bytes after these four would fail
  // too.
  EXPECT_EQ(Bytes(file.begin() + av1c->body, file.begin() + av1c->end()),
            (Bytes{0x81, 0x1F, 0x0C, 0x00}));
  const auto stss = testing::find(file, *top, {"moov", "trak", "mdia", "minf", "stbl", "stss"});
  ASSERT_TRUE(stss);
  // The stss box holds a count at offset 4 and then sample numbers, which start at 1, not 0.
  EXPECT_GE(be32(file, stss->body + 4), 1u);
  EXPECT_EQ(be32(file, stss->body + 8), 1u);  // the first frame is a key frame
}

TEST(VideoWriter, LongestFileNamesCanBeRecorded) {
  TempDir dir;
  // The temporary file lies in the same directory and is bound by the same limit, so its name
  // cannot be the target's name with something added.
  const std::string name = std::string(251, 'n') + ".mp4";  // 255 bytes, the system's limit
  auto script = std::make_shared<FakeScript>();
  auto w = VideoWriter::create_with(dir.file(name), 4, 4, 30, 60, fake_factory(script));
  ASSERT_TRUE(w) << w.error().to_string();
  ASSERT_TRUE(w->push(solid(4, 4, 3, {1, 2, 3}), 4, 4, 3));
  ASSERT_TRUE(std::move(*w).finish());
  EXPECT_EQ(dir.entries(), Names{name});
}

TEST(VideoWriter, APipeTargetIsNeitherWaitedForNorReplaced) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto script = std::make_shared<FakeScript>();
  // Renamed onto, the pipe became a plain file; opened blocking, it waited for a reader.
  auto w = VideoWriter::create_with(fifo, 4, 4, 30, 60, fake_factory(script));
  ASSERT_FALSE(w);
  // ENXIO is what a non-blocking open for writing gives on a pipe that nobody reads.
  EXPECT_EQ(w.error().code, std::error_code(ENXIO, std::system_category()));
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The type is checked as well as the name, because a plain file called pipe.mp4 would pass the
  // listing below.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.entries(), Names{"pipe.mp4"});
}

TEST(VideoWriter, FinishReplacesAnExistingTargetOnlyAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("old.mp4");
  { std::ofstream(path) << "previous recording"; }
  auto script = std::make_shared<FakeScript>();
  auto w = VideoWriter::create_with(path, 4, 4, 30, 60, fake_factory(script));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push(solid(4, 4, 3, {1, 2, 3}), 4, 4, 3));
  // Read after a frame has been pushed but before finish: the old recording must still be whole,
  // so that a crash in between would not lose it.
  const Bytes before = testing::read_file(path);
  EXPECT_EQ(std::string(before.begin(), before.end()), "previous recording");
  ASSERT_TRUE(std::move(*w).finish());
  // The exact length shows that the new file replaced the old one and was not written over or
  // after its content.
  EXPECT_EQ(testing::read_file(path).size(), 48u + FakeEncoder::packet_size(0) + 618 + 4 + 4);
  EXPECT_EQ(dir.entries(), Names{"old.mp4"});
}

TEST(VideoWriter, ARecordingOverAFileKeepsItsPermissionBits) {
  // Under umask 022 the temporary file was made 0644: replacing a 0600 or 0640 recording
  // widened who could read it. A new file keeps 0666 before the umask.
  const mode_t saved_umask = ::umask(022);
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  auto script = std::make_shared<FakeScript>();
  // 0666 is the telling case for a mode merely passed to open: the umask would cut it to 0644.
  // Mode 0 is reached only as root.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0666}, mode_t{0}}) {
    // A user other than root may not write a file without its owner's write bit: refused.
    if (::geteuid() != 0 && (mode & S_IWUSR) == 0) continue;
    TempDir dir;
    const std::string path = dir.file("old.mp4");
    { std::ofstream(path) << "previous recording"; }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto w = VideoWriter::create_with(path, 4, 4, 30, 60, fake_factory(script));
    ASSERT_TRUE(w) << w.error().to_string();
    // Checked before the first push, since a temporary file with wider bits would expose the
    // recording while it grows, even if finish corrected them.
    EXPECT_EQ(mode_of(w->temp_path()), mode) << std::oct << mode;  // while it is written too
    ASSERT_TRUE(w->push(solid(4, 4, 3, {1, 2, 3}), 4, 4, 3));
    ASSERT_TRUE(std::move(*w).finish());
    EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
    EXPECT_EQ(dir.entries(), Names{"old.mp4"});
  }
  TempDir dir;
  const std::string fresh = dir.file("new.mp4");
  auto w = VideoWriter::create_with(fresh, 4, 4, 30, 60, fake_factory(script));
  ASSERT_TRUE(w) << w.error().to_string();
  ASSERT_TRUE(w->push(solid(4, 4, 3, {1, 2, 3}), 4, 4, 3));
  ASSERT_TRUE(std::move(*w).finish());
  // No earlier file gives a mode to copy, so the umask applies: 0666 without 022 is 0644.
  EXPECT_EQ(mode_of(fresh), mode_t{0644});
  ::umask(saved_umask);
}

// ---- frames

TEST(VideoWriterPush, RefusedFrames) {
  struct Case {
    std::uint32_t w, h, channels;
    std::size_t bytes;
    const char* text;
  };
  const char* kNotHwc = "frame is not a 1/3/4-channel HWC image";
  // The writer expects 5x4. The first two buffers have the right length for their own size, so
  // only the size can be at fault; 40 and 100 bytes likewise fit 2 and 5 channels. The last two
  // are one byte short of 60 and 20.
  for (const Case c :
       {Case{6, 4, 3, 72, "frame size changed mid-recording: expected 5x4, got 6x4"},
        Case{5, 3, 3, 45, "frame size changed mid-recording: expected 5x4, got 5x3"},
        Case{5, 4, 2, 40, kNotHwc}, Case{5, 4, 5, 100, kNotHwc}, Case{5, 4, 0, 60, kNotHwc},
        Case{5, 4, 3, 59, kNotHwc}, Case{5, 4, 1, 19, kNotHwc}}) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    auto w = VideoWriter::create_with(dir.file("f.mp4"), 5, 4, 30, 60, fake_factory(script));
    ASSERT_TRUE(w);
    auto pushed = w->push(Bytes(c.bytes, 0), c.w, c.h, c.channels);
    ASSERT_FALSE(pushed);
    // The message gives the size passed at creation, 5x4, and not the even 4x4 that is encoded.
    EXPECT_EQ(pushed.error().to_string(), c.text);
    // A refused frame must be stopped before the encoder sees it.
    EXPECT_EQ(script->frames, 0u);
  }
}

TEST(VideoWriterPush, GreyAndFourChannelFramesConvertLikeRgb) {
  struct Case {
    std::uint32_t channels;
    std::initializer_list<std::uint8_t> px;
    std::uint8_t y, u, v;
  };
  // Grey is used for R, G and B alike, which gives neutral chroma of 128. The fourth channel, 7 in
  // the red case, must have no influence: the result is that of plain red.
  for (const Case& c :
       {Case{1, {255}, 235, 128, 128}, Case{1, {0}, 16, 128, 128},
        Case{4, {255, 0, 0, 7}, 82, 90, 240}, Case{3, {255, 255, 255}, 235, 128, 128}}) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    auto w = VideoWriter::create_with(dir.file("f.mp4"), 5, 3, 30, 60, fake_factory(script));
    ASSERT_TRUE(w);
    Bytes frame = solid(5, 3, c.channels, c.px);
    frame.push_back(99);  // bytes beyond the image are ignored
    ASSERT_TRUE(w->push(frame, 5, 3, c.channels));
    // 5x3 is cut to 4x2, which leaves 8 luma samples and 2 in each chroma plane.
    EXPECT_EQ(script->last_y, Bytes(4 * 2, c.y));
    EXPECT_EQ(script->last_u, Bytes(2, c.u));
    EXPECT_EQ(script->last_v, Bytes(2, c.v));
  }
}

// ---- the encoder's answers

TEST(VideoWriterEncoder, RefusalsAndFailuresNameTheStatus) {
  TempDir dir;
  {
    auto script = std::make_shared<FakeScript>();
    // The refusal is set before the push, so it meets the first frame; the message must name the
    // sending step, not the receiving one.
    script->send_status = EncoderStatus::EnoughData;
    auto w = VideoWriter::create_with(dir.file("a.mp4"), 4, 4, 30, 60, fake_factory(script));
    auto pushed = w->push(solid(4, 4, 3, {0, 0, 0}), 4, 4, 3);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().to_string(), "rav1e send_frame: EnoughData");
  }
  // NeedMoreData and Encoded are left out of this list: they only mean that no packet is there
  // yet, as the flush test below uses them.
  for (auto [status, text] : {std::pair{EncoderStatus::Failure, "rav1e receive: Failure"},
                              std::pair{EncoderStatus::NotReady, "rav1e receive: NotReady"},
                              std::pair{EncoderStatus::EnoughData, "rav1e receive: EnoughData"}}) {
    auto script = std::make_shared<FakeScript>();
    script->receive_status = status;
    auto w = VideoWriter::create_with(dir.file("b.mp4"), 4, 4, 30, 60, fake_factory(script));
    auto pushed = w->push(solid(4, 4, 3, {0, 0, 0}), 4, 4, 3);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().to_string(), text);
  }
  // The writers have left their scopes by now, and neither a.mp4 nor b.mp4 nor a temporary file
  // may remain.
  EXPECT_EQ(dir.entries(), Names{});
}

TEST(VideoWriterEncoder, FlushWaitsBoundedlyForCompletion) {
  // Either answer could repeat forever after the end of input, so both must run into the same
  // bound.
  for (EncoderStatus idle : {EncoderStatus::NeedMoreData, EncoderStatus::Encoded}) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    script->after_end = idle;
    auto w = VideoWriter::create_with(dir.file("c.mp4"), 4, 4, 30, 60, fake_factory(script));
    ASSERT_TRUE(w->push(solid(4, 4, 3, {0, 0, 0}), 4, 4, 3));
    // The push has already asked for packets; subtracting this count leaves the calls made by
    // finish.
    const std::uint64_t before = script->receives;
    auto stats = std::move(*w).finish();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().to_string(), "rav1e did not report completion after flush");
    // 100,000 answers in a row without a packet, then it gives up.
    EXPECT_EQ(script->receives - before, 100'000u);
    // `w` is still in scope here, so finish itself removed the temporary file rather than a later
    // destructor.
    EXPECT_EQ(dir.entries(), Names{});
  }
}

TEST(VideoWriterEncoder, OnePacketRecording) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  const std::string path = dir.file("one.mp4");
  auto w = VideoWriter::create_with(path, 4, 4, 0, 60, fake_factory(script));
  ASSERT_TRUE(w->push(solid(4, 4, 3, {9, 9, 9}), 4, 4, 3));
  auto stats = std::move(*w).finish();
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(*stats, (Stats{1, 4, 4}));
  // finish must tell the encoder that no more frames come, or it could hold back packets.
  EXPECT_TRUE(script->ended);
  const Bytes file = testing::read_file(path);
  EXPECT_EQ(be64(file, 40), 16u + FakeEncoder::packet_size(0));
  auto top = testing::read_boxes(file, 0, file.size());
  ASSERT_TRUE(top);
  const auto stss = testing::find(file, *top, {"moov", "trak", "mdia", "minf", "stbl", "stss"});
  ASSERT_TRUE(stss);
  EXPECT_EQ(be32(file, stss->body + 4), 1u);
  EXPECT_EQ(be32(file, stss->body + 8), 1u);
  // In a version 0 mvhd the time scale follows version and flags and two 4-byte times, hence
  // offset 12.
  const auto mvhd = testing::find(file, *top, {"moov", "mvhd"});
  EXPECT_EQ(be32(file, mvhd->body + 12), 1u);  // frame rate 0 counts as 1
  // The payload is the packet's bytes.
  EXPECT_EQ(Bytes(file.begin() + 48, file.begin() + 48 + FakeEncoder::packet_size(0)),
            Bytes(FakeEncoder::packet_size(0), 0));
}

TEST(VideoWriterLifecycle, UnfinishedOrFailedRecordingsLeaveNoFile) {
  TempDir dir;
  auto script = std::make_shared<FakeScript>();
  {
    // The writer goes out of scope at the end of this block without finish, so its destructor has
    // to remove the temporary file.
    auto w = VideoWriter::create_with(dir.file("dropped.mp4"), 4, 4, 30, 60, fake_factory(script));
    ASSERT_TRUE(w->push(solid(4, 4, 3, {0, 0, 0}), 4, 4, 3));
    EXPECT_EQ(dir.entries().size(), 1u);  // the temporary file
  }
  EXPECT_EQ(dir.entries(), Names{});

  auto empty = VideoWriter::create_with(dir.file("empty.mp4"), 4, 4, 30, 60, fake_factory(script));
  // Finishing without a single frame is an error, not an empty video, and it cleans up as well.
  auto stats = std::move(*empty).finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().to_string(), "no frames were recorded");
  EXPECT_EQ(dir.entries(), Names{});
}

}  // namespace
}  // namespace tovrel::viewer::record
