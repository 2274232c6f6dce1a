// The image pipeline over tensors and plans: stage order, crop modes, fits,
// finishing, the bytes path and the messages of each stage.
#include <fstream>
#include <iterator>

#include "tovrel/adapters/apply/image.hpp"
#include "tovrel/adapters/apply/image_codec.hpp"
#include "tovrel/adapters/apply/resize.hpp"

#include "transform_util.hpp"

namespace tovrel::adapters::transform_image_test {
namespace {

using namespace testing;

// The starting point each test changes: bilinear, uint8, everything else at the ImagePlan
// defaults. The expected values in this file rely on those defaults leaving crop, target, flip and
// normalize off.
ImagePlan plan_for(const std::string& source = "cam") {
  ImagePlan p;
  p.placement = path("img");
  p.source = FeatureSource{path(source)};
  p.resample = "bilinear";
  p.dtype = "uint8";
  return p;
}

// A file that cannot be opened gives an empty vector, not an error, so a lost fixture shows up
// later as a decode failure or a byte mismatch. Binary mode keeps the bytes untranslated.
std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream f(std::string(TOVREL_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The tensor is stored under "cam", so the plan must read from that key, as plan_for() does by
// default.
Result<Value> run(const ImagePlan& p, const Tensor& image) {
  return apply_image(p, obs({{"cam", Value::tensor(image)}}));
}

// The plain-buffer resize of a tensor (the reference of the fit tests).
ImageU8 resized(const Tensor& t, std::uint32_t th, std::uint32_t tw, bool zoom = false,
                double f = 1.0) {
  // The view takes a bare pointer and three sizes, no strides, so t must be a contiguous uint8
  // tensor in height, width, channel order and must outlive the call.
  ImageView v{t.data(), static_cast<std::size_t>(t.shape()[0]),
              static_cast<std::size_t>(t.shape()[1]), static_cast<std::size_t>(t.shape()[2])};
  // The result has two layers, an error or an optional image. Both must hold a value here, since
  // the image is then moved out of them.
  auto r = resize_roi(v, th, tw, zoom, "bilinear", f);
  EXPECT_TRUE(r && r->has_value());
  return std::move(**r);
}

// Gathers strided tensors into row-major order and copies them out, so the vector outlives the
// value. An error is recorded as a failure and yields an empty vector, and the test goes on.
std::vector<std::uint8_t> bytes_of(const Result<Value>& v) {
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  if (!v) return {};
  const auto b = v->as_tensor()->to_contiguous_bytes();
  return {b.span().begin(), b.span().end()};
}

// One row of the table: setup edits a fresh plan, and expected is the text of the outcome, either
// the printed tensor or "ERR " followed by the message.
struct Case {
  std::string name;
  std::function<void(ImagePlan&)> setup;
  Tensor image;
  std::string expected;
};

TEST(TransformImage, CaseTable) {
  // 128 maps to about 0.00392 in -1..1. It is computed in float and printed by float_plain, so the
  // expected text carries the same rounding as the pipeline.
  const float n128 = 128.0f / 255.0f * 2.0f - 1.0f;
  const std::vector<Case> cases = {
      {"flip turns by 180 degrees", [](ImagePlan& p) { p.flip = true; },
       u8({2, 3, 1}, {1, 2, 3, 4, 5, 6}), "uint8[2, 3, 1]{6, 5, 4, 3, 2, 1}"},
      {"flip keeps channel order", [](ImagePlan& p) { p.flip = true; }, u8({1, 2, 2}, {1, 2, 3, 4}),
       "uint8[1, 2, 2]{3, 4, 1, 2}"},
      {"chw source", [](ImagePlan& p) { p.source_layout = ImageLayout::Chw; },
       u8({2, 1, 2}, {1, 2, 3, 4}), "uint8[1, 2, 2]{1, 3, 2, 4}"},
      {"float source with range",
       [](ImagePlan& p) {
         // The range maps 0..2 onto 0..255: 0.5 gives 63.75, stored as 64, and 1.0 gives 127.5,
         // stored as 128. The next case has no range and scales by 255 directly, so 1.0 gives 255.
         p.source_range = Range{0, 2};
       },
       f32({1, 2, 1}, {0.5, 1.0}), "uint8[1, 2, 1]{64, 128}"},
      {"float source without range", [](ImagePlan&) {}, f32({1, 2, 1}, {0.5, 1.0}),
       "uint8[1, 2, 1]{128, 255}"},
      {"slice crop 0.5 of 5x8",
       [](ImagePlan& p) {
         // Half of 5x8 is 2.5x4, and 2.5 rounds up to 3 rows. The margins are (5-3)/2 = 1 row and
         // (8-4)/2 = 2 columns, so the first value kept is 1*8+2 = 10.
         p.crop = CropPlan{CropKind::Side, 0, 0.5, std::nullopt, true};
       },
       pattern(5, 8, 1, 1, 0), "uint8[3, 4, 1]{10, 11, 12, 13, 18, 19, 20, 21, 26, 27, 28, 29}"},
      {"slice crop area kind",
       [](ImagePlan& p) {
         // An area of 0.25 matches a side factor of 0.5, so 2x2 becomes 1x1. The margin (2-1)/2
         // rounds down to 0, which keeps the top left pixel.
         p.crop = CropPlan{CropKind::Area, 0.25, 0.5, std::nullopt, true};
       },
       pattern(2, 2, 1, 1, 0), "uint8[1, 1, 1]{0}"},
      {"bgr", [](ImagePlan& p) { p.bgr = true; }, u8({1, 2, 3}, {1, 2, 3, 4, 5, 6}),
       "uint8[1, 2, 3]{3, 2, 1, 6, 5, 4}"},
      {"bgr needs three channels", [](ImagePlan& p) { p.bgr = true; }, u8({1, 1, 2}, {1, 2}),
       "ERR channel_order \"bgr\" needs a 3-channel image, got 2 channel(s)"},
      {"normalize -1..1",
       [](ImagePlan& p) {
         p.normalize = Range{-1, 1};
         p.dtype = "float32";
       },
       u8({1, 3, 1}, {0, 255, 128}),
       fmt::format("float32[1, 3, 1]{{-1, 1, {}}}", float_plain(n128))},
      {"normalize into uint8 refuses fractions",
       [](ImagePlan& p) {
         // The dtype stays uint8. 255 becomes 1 and would fit, but 128 becomes a fraction, and the
         // cast refuses the whole image instead of rounding.
         p.normalize = Range{-1, 1};
       },
       u8({1, 2, 1}, {255, 128}),
       fmt::format("ERR cannot cast non-integral value {} to uint8", float_plain(n128))},
      {"normalize into float64",
       [](ImagePlan& p) {
         // 51/255 is 0.2, yet the expected digits are those of the float32 nearest to 0.2:
         // normalizing runs in float32 and the result is widened afterwards.
         p.normalize = Range{0, 1};
         p.dtype = "float64";
       },
       u8({1, 2, 1}, {0, 51}), "float64[1, 2, 1]{0, 0.20000000298023224}"},
      {"normalize into float16",
       [](ImagePlan& p) {
         p.normalize = Range{0, 1};
         p.dtype = "float16";
       },
       u8({1, 1, 1}, {255}), "float16[1, 1, 1]{1}"},
      {"cast without normalize", [](ImagePlan& p) { p.dtype = "int16"; }, u8({1, 1, 2}, {0, 255}),
       "int16[1, 1, 2]{0, 255}"},
      {"chw and lead dims",
       [](ImagePlan& p) {
         // The 1x2x3 image turns into 3x1x2 first, then two axes of size 1 go in front. The values
         // come out plane by plane: 1,4 then 2,5 then 3,6.
         p.layout = ImageLayout::Chw;
         p.lead_dims = 2;
       },
       u8({1, 2, 3}, {1, 2, 3, 4, 5, 6}), "uint8[1, 1, 3, 1, 2]{1, 4, 2, 5, 3, 6}"},
      {"normalized chw",
       [](ImagePlan& p) {
         // Normalizing to 0..255 leaves the values as they were, so the numbers show the
         // reordering alone.
         p.layout = ImageLayout::Chw;
         p.normalize = Range{0, 255};
         p.dtype = "float32";
       },
       u8({1, 2, 3}, {1, 2, 3, 4, 5, 6}), "float32[3, 1, 2]{1, 4, 2, 5, 3, 6}"},
      {"unknown dtype", [](ImagePlan& p) { p.dtype = "float8"; }, u8({1, 1, 1}, {0}),
       "ERR unsupported dtype \"float8\" for an image output"},
      {"two axes refused by a stage",
       [](ImagePlan& p) {
         // The target is there to make a stage run that needs three axes.
         p.target = Pair{2, 2};
       },
       u8({4, 4}, std::vector<std::uint8_t>(16)),
       "ERR expected an HWC image with 3 axes, got shape [4, 4]"},
      {"two axes refused by the flip", [](ImagePlan& p) { p.flip = true; },
       u8({4, 4}, std::vector<std::uint8_t>(16)),
       "ERR expected an HWC image with 3 axes, got shape [4, 4]"},
      {"jpeg needs three channels", [](ImagePlan& p) { p.jpeg_quality = 90; },
       u8({2, 2, 2}, std::vector<std::uint8_t>(8)),
       "ERR jpeg_quality needs a 3-channel image, got 2 channel(s)"},
      {"jpeg 16-bit sides", [](ImagePlan& p) { p.jpeg_quality = 90; }, pattern(70000, 10, 3),
       "ERR jpeg_quality cannot encode a 70000x10 frame; JPEG dimensions are 16-bit"},
      {"unknown resample",
       [](ImagePlan& p) {
         // Going from 4x4 to 2x2 needs a real resize, which is where the name is checked. The next
         // case asks for the source size, so the same name passes unnoticed.
         p.target = Pair{2, 2};
         p.resample = "nearest";
       },
       pattern(4, 4, 1), "ERR unsupported resample \"nearest\""},
      {"unknown resample at the source size",
       [](ImagePlan& p) {
         p.target = Pair{4, 4};
         p.resample = "nearest";
       },
       u8({4, 4, 1}, std::vector<std::uint8_t>(16, 9)),
       "uint8[4, 4, 1]{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}"},
      {"pad to a zero side",
       [](ImagePlan& p) {
         // The pad scale is min(0/4, 4/4) = 0. The message names the fitted size, 0x1, where the
         // stretch case below names the requested 0x4.
         p.target = Pair{0, 4};
         p.fit = FitMode::Pad;
       },
       pattern(4, 4, 1),
       "ERR cannot resize an image with a zero dimension (source 4x4, target 0x1)"},
      {"stretch to a zero side",
       [](ImagePlan& p) {
         p.target = Pair{0, 4};
       },
       pattern(4, 4, 1),
       "ERR cannot resize an image with a zero dimension (source 4x4, target 0x4)"},
      {"crop to a zero side has no rows",
       [](ImagePlan& p) {
         // The crop scale is max(0/4, 2/4) = 0.5, so the resize itself yields 2x2 and succeeds.
         // Cutting that to zero rows then gives an empty image, not an error.
         p.target = Pair{0, 2};
         p.fit = FitMode::Crop;
       },
       pattern(4, 4, 1), "uint8[0, 2, 1]{}"},
      {"slice crop of an empty image",
       [](ImagePlan& p) {
         // The window of an empty image still has at least one row, hence the target 1x2, and the
         // zero source height is what gets refused.
         p.crop = CropPlan{CropKind::Side, 0, 0.5, std::nullopt, true};
       },
       u8({0, 4, 1}, {}),
       "ERR cannot resize an image with a zero dimension (source 0x4, target 1x2)"},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case keeps one setup from leaking into the next.
    ImagePlan p = plan_for();
    c.setup(p);
    EXPECT_EQ(outcome(run(p, c.image)), c.expected) << c.name;
  }
}

TEST(TransformImage, SourceLookupAndValueKinds) {
  // The dotted source is followed through nested maps. When the first key is absent, the error
  // names that key, the full source and the keys present.
  const ImagePlan p = plan_for("cams.front");
  EXPECT_EQ(
      outcome(apply_image(p, obs({{"cams", map({{"front", Value::tensor(pattern(1, 1, 1))}})}}))),
      "uint8[1, 1, 1]{3}");
  EXPECT_EQ(outcome(apply_image(p, obs({{"x", num(1)}}))),
            "ERR observation is missing entry 'cams' for source 'cams.front'; available: ['x']");
  EXPECT_EQ(outcome(apply_image(plan_for(), obs({{"cam", txt("no")}}))),
            "ERR expected an image array observation value or encoded image bytes");
  EXPECT_EQ(outcome(apply_image(plan_for(), obs({{"cam", list({})}}))),
            "ERR expected an image array observation value or encoded image bytes");
}

TEST(TransformImage, ConstantFrameSkipsTheObservation) {
  ImagePlan p = plan_for();
  // The source gives the shape and fill gives the value. The observation passed in is empty, so
  // any lookup would end in a missing entry error.
  p.source = ZerosSource{2, 2, 3};
  p.fill = 7;
  p.flip = true;          // not applied to a constant frame
  p.target = Pair{1, 1};  // nor is the resize
  EXPECT_EQ(outcome(apply_image(p, ObsMap{})),
            "uint8[2, 2, 3]{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}");
  // The finishing stages do apply to a constant frame: 2x2x3 becomes 3x2x2, then one axis goes in
  // front. The first 22 characters stop at "0.", so the digits of 7/255 are not pinned.
  p.normalize = Range{0, 1};
  p.dtype = "float32";
  p.layout = ImageLayout::Chw;
  p.lead_dims = 1;
  EXPECT_EQ(outcome(apply_image(p, ObsMap{})).substr(0, 22), "float32[1, 3, 2, 2]{0.");
}

TEST(TransformImage, EncodedBytesAreDecoded) {
  ImagePlan p = plan_for();
  // 16-bit colour with alpha keeps its four channels at 8 bits.
  auto v = apply_image(p, obs({{"cam", Value::bytes(read_fixture("rgba16.png"))}}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_tensor()->shape(), (Shape{9, 13, 4}));
  EXPECT_EQ(bytes_of(v), read_fixture("rgba16.raw"));
  v = apply_image(p, obs({{"cam", Value::bytes(read_fixture("grey8.png"))}}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_tensor()->shape(), (Shape{9, 13, 1}));
  EXPECT_EQ(bytes_of(v), read_fixture("grey8.raw"));
  // A JPEG goes through the same later stages (here a flip and a resize).
  p.flip = true;
  p.target = Pair{4, 6};
  v = apply_image(p, obs({{"cam", Value::bytes(read_fixture("rgb_q95.jpg"))}}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_tensor()->shape(), (Shape{4, 6, 3}));
  // The bytes start like a PNG signature and then break off. Only the prefix of the message is
  // compared, as the rest describes the decoder's own failure.
  const auto err = apply_image(p, obs({{"cam", Value::bytes({0x89, 'P', 'N', 'G', 1, 2})}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message.rfind("could not decode image bytes: ", 0), 0u) << err.error();
  // A decoded chw-declared picture is reordered like a tensor.
  p = plan_for();
  // Read as chw, the decoded 9x13x1 picture has 9 channels, height 13 and width 1, which gives
  // 13x1x9. The new plan also drops the flip and target set above.
  p.source_layout = ImageLayout::Chw;
  v = apply_image(p, obs({{"cam", Value::bytes(read_fixture("grey8.png"))}}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_tensor()->shape(), (Shape{13, 1, 9}));
}

TEST(TransformImage, FitsPlaceTheResizedImage) {
  // Pad: 100x200 into 100x100 scales to 50x100 at rows 25..74.
  for (const auto& [h, top, rows] :
       std::vector<std::tuple<int, int, int>>{{100, 25, 50}, {101, 24, 51}}) {
    // For height 101 the scale of 0.5 gives 50.5, rounded to 51 rows. The 49 rows left over split
    // into 24 above and 25 below, so the odd row goes to the bottom.
    const Tensor img = pattern(h, 200, 1);
    ImagePlan p = plan_for();
    p.target = Pair{100, 100};
    p.fit = FitMode::Pad;
    const auto out = bytes_of(run(p, img));
    // Stops the test before the loops index past a short or empty result.
    ASSERT_EQ(out.size(), 100u * 100);
    const ImageU8 want = resized(img, static_cast<std::uint32_t>(rows), 100);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        const bool inside = y >= top && y < top + rows;
        const std::uint8_t expect =
            inside ? want.at(static_cast<std::size_t>(y - top), static_cast<std::size_t>(x), 0) : 0;
        ASSERT_EQ(out[static_cast<std::size_t>(y * 100 + x)], expect)
            << "h=" << h << " y=" << y << " x=" << x;
      }
    }
  }
  // Crop: 100x200 to 50x50 resizes to 50x100 and keeps columns 25..74.
  const Tensor img = pattern(100, 200, 3);
  ImagePlan p = plan_for();
  p.target = Pair{50, 50};
  // Crop takes the larger scale, max(50/100, 50/200) = 0.5, so the image covers the target and the
  // surplus width is cut equally on both sides.
  p.fit = FitMode::Crop;
  const auto out = bytes_of(run(p, img));
  const ImageU8 want = resized(img, 50, 100);
  ASSERT_EQ(out.size(), 50u * 50 * 3);
  for (std::size_t y = 0; y < 50; ++y)
    for (std::size_t x = 0; x < 50; ++x)
      for (std::size_t k = 0; k < 3; ++k)
        ASSERT_EQ(out[(y * 50 + x) * 3 + k], want.at(y, x + 25, k));
}

TEST(TransformImage, ZoomCropMagnifiesTheCentre) {
  const Tensor img = pattern(40, 60, 3);
  ImagePlan p = plan_for();
  // The last field is slice. When false, the central 20x30 window is magnified back to the full
  // 40x60, so the output keeps the source size.
  p.crop = CropPlan{CropKind::Side, 0, 0.5, std::nullopt, false};
  auto v = run(p, img);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_tensor()->shape(), (Shape{40, 60, 3}));
  EXPECT_EQ(bytes_of(v), resized(img, 40, 60, true, 0.5).data);
  // With a target the zoomed window is resized to it.
  p.target = Pair{10, 12};
  // The expected bytes come from one resize straight to 10x12, not from a zoom to 40x60 followed
  // by a second resize, which would sample twice.
  EXPECT_EQ(bytes_of(run(p, img)), resized(img, 10, 12, true, 0.5).data);
  // A slice crop cuts first, then resizes the window.
  p.crop.slice = true;
  const ImageU8 window = [&] {
    ImageView full{img.data(), 40, 60, 3};
    return *crop_center(full, 20, 30);
  }();
  // The cut window is copied into a tightly packed tensor, since resized() ignores strides.
  auto w = Tensor::from_vec(std::vector<std::uint8_t>(window.data), DType::Uint8, {20, 30, 3});
  EXPECT_EQ(bytes_of(run(p, img)), resized(*w, 10, 12).data);
}

TEST(TransformImage, JpegRoundTripStaysClose) {
  // A smooth picture survives quality 90 with a small mean error.
  std::vector<std::uint8_t> b(32 * 48 * 3);
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 48; ++x)
      for (std::size_t k = 0; k < 3; ++k)
        b[(y * 48 + x) * 3 + k] = static_cast<std::uint8_t>(60 + 2 * x + 3 * y + 20 * k);
  const Tensor img = u8({32, 48, 3}, b);
  ImagePlan p = plan_for();
  p.jpeg_quality = 90;
  // The output is pixels again, with as many bytes as the input: the stage encodes and decodes
  // within the pipeline.
  const auto out = bytes_of(run(p, img));
  ASSERT_EQ(out.size(), b.size());
  double err = 0;
  for (std::size_t i = 0; i < b.size(); ++i) err += std::abs(int(out[i]) - int(b[i]));
  // The limit is a mean of 3 levels per byte, so single pixels may differ by more.
  EXPECT_LT(err / static_cast<double>(b.size()), 3.0);
  EXPECT_NE(out, b);  // it did go through the codec
}

TEST(TransformImage, ContiguousBytesPassWithoutCopy) {
  const Tensor img = pattern(8, 8, 3);
  ImagePlan p = plan_for();
  p.target = Pair{8, 8};  // a resize that changes nothing
  auto v = run(p, img);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->as_tensor()->storage().same_as(img.storage()));
  // A strided uint8 view is gathered first.
  auto view = Tensor::from_storage(img.storage(), DType::Uint8, {8, 4, 3}, Shape{24, 6, 1}, 0);
  ASSERT_TRUE(view);
  v = run(plan_for(), *view);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->as_tensor()->storage().same_as(img.storage()));
  EXPECT_EQ(v->as_tensor()->shape(), (Shape{8, 4, 3}));
  // Output byte 3 starts the second pixel of the view, which is column 2 of the source, byte 2*3 =
  // 6.
  EXPECT_EQ(bytes_of(v)[3], img.data()[6]);
}

TEST(TransformImage, TensorStages) {
  // Layout changes keep any dtype; equal layouts return the same tensor.
  const Tensor t = tensor(DType::Int16, {1, 2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(outcome(to_layout(t, ImageLayout::Hwc, ImageLayout::Chw)),
            "int16[3, 1, 2]{1, 4, 2, 5, 3, 6}");
  auto back = to_layout(*to_layout(t, ImageLayout::Hwc, ImageLayout::Chw), ImageLayout::Chw,
                        ImageLayout::Hwc);
  EXPECT_EQ(outcome(back), "int16[1, 2, 3]{1, 2, 3, 4, 5, 6}");
  // A tensor with one axis is no image, yet equal layouts return it before the axes are checked.
  // Differing layouts reach that check and refuse it.
  const Tensor flat = f32({3});
  EXPECT_TRUE(
      to_layout(flat, ImageLayout::Chw, ImageLayout::Chw)->storage().same_as(flat.storage()));
  EXPECT_EQ(outcome(to_layout(flat, ImageLayout::Hwc, ImageLayout::Chw)),
            "ERR expected an HWC image with 3 axes, got shape [1]");
  // A crop window larger than the image is refused, not read out of bounds.
  EXPECT_EQ(outcome(crop_center(pattern(2, 2, 1), 3, 1)),
            "ERR crop window of 3x1 does not fit inside a 2x2 image");
  // The margin is (3-1)/2 = 1 on both axes, so the centre pixel 1*3+1 = 4 remains.
  EXPECT_EQ(outcome(crop_center(pattern(3, 3, 1, 1, 0), 1, 1)), "uint8[1, 1, 1]{4}");
  // The shape is valid, so the refusal comes from the float32 dtype: floats have to be converted
  // to uint8 before this stage.
  EXPECT_EQ(outcome(fit_resize(f32({1, 1, 1}, {0}), 2, 2, "bilinear", 1, FitMode::Stretch, false)),
            "ERR resize expects uint8 image data");
}

}  // namespace
}  // namespace tovrel::adapters::transform_image_test
