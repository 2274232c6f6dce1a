#include <gtest/gtest.h>

#include "resolve_util.hpp"

namespace tovrel::adapters {
namespace {

using namespace testing;

// Adds the braces around the fields, parses them and runs the result through gathered and
// read_image. It returns a value, so it cannot use ASSERT macros, which need a void function.
// Instead each failed step is recorded with the fields' text and replaced by an empty object or a
// default Image, so the test goes on without reading an absent result.
Image image_leaf(const std::string& fields) {
  auto j = parse_json("{" + fields + "}");
  EXPECT_TRUE(j.has_value()) << fields;
  auto leaf = read_image(gathered(j ? *j : Json::object({})));
  EXPECT_TRUE(leaf.has_value()) << fields << ": " << (leaf ? "" : leaf.error().message);
  return leaf ? *leaf : Image{};
}

// A 0 for height, width or channels stands for a value the environment does not report, and
// several rows rely on that. The key defaults to "cam", which is why most bound rows expect
// src=cam; a second camera in the same row needs its own key and role.
EnvImage cam(std::string role, std::uint32_t h, std::uint32_t w, std::uint32_t c,
             std::string key = "cam") {
  EnvImage e;
  e.path = NodePath{}.push_key(std::move(key));
  e.role = std::move(role);
  e.height = h, e.width = w, e.channels = c;
  return e;
}

// Files each camera under its own role, the name a model input asks for. Taking the list by value
// lets the entries be moved out of it.
ImageFeatures cams(std::vector<EnvImage> list) {
  ImageFeatures out;
  for (auto& e : list) out.emplace(e.role, std::move(e));
  return out;
}

// Writes the parts in a fixed order and leaves out optional ones that are unset, so a field the
// planner sets unexpectedly shows up as extra text and fails the comparison. Fields not written
// here, such as lead_dims, stack or resample, can change without any row noticing unless they lead
// to a refusal.
std::string summary(const Result<ImagePlan>& p) {
  if (!p) return "ERR " + p.error().message;
  std::string s;
  if (const auto* f = std::get_if<FeatureSource>(&p->source))
    s = "src=" + f->path.to_string();
  else {
    // An optional input with no matching camera gets a zero-filled frame, sized by its own height,
    // width and channels. One frame may take up to 268435456 bytes: 16384x16384x1 at one byte per
    // value is exactly that, while 8192x8192x3 float16 needs 402653184 and is refused. The largest
    // row needs 2^75 bytes and still expects the exact number in its message, more than a 64-bit
    // product can hold.
    const auto& z = std::get<ZerosSource>(p->source);
    s = fmt::format("zeros={}x{}x{} fill={}", z.height, z.width, z.channels, p->fill);
  }
  // Reads as wanted->bound. A sole camera may stand in for another role, as when image/wrist gets
  // image/primary. The rows refuse this for image/wrist_2, for the plain name "side", and when two
  // cameras are offered. An optional input is not given the substitute: with the same single
  // camera it becomes zeros.
  if (p->role_substitution)
    s += fmt::format(" sub={}->{}", p->role_substitution->first, p->role_substitution->second);
  // Declared modes are tried in order and unrecognized names skipped. Going from 224x448 to
  // 448x224, crop must scale by the larger ratio, 2, and is passed over as an upscale; pad uses
  // the smaller, 0.5, and is chosen. From 224x300 to 480x480 even pad needs 1.6, so the input is
  // refused unless allow_upscale is set. When the aspect ratio already matches, the plan says
  // stretch even if crop was declared.
  s += fmt::format(" fit={}", wire_name(p->fit));
  // If the input gives one side, the other comes from the camera: height 240 on a 480x640 camera
  // means 240x640, which then fails the aspect check. With an unknown camera size the missing side
  // stays 0, as in 0x64.
  if (p->target) s += fmt::format(" target={}x{}", p->target->height, p->target->width);
  // A declared render size has to equal the camera's. When the camera reports no size there is
  // nothing to compare with, and the plan drops the declaration.
  if (p->render) s += fmt::format(" render={}x{}", p->render->height, p->render->width);
  // The side fraction is printed for both kinds, so an area crop of 0.25 reads area:0.5. The crop
  // comes before the fit checks: half of 480x640 is 240x320, so a 240x320 target is accepted
  // without scaling and a 480x640 target is refused as an upscale.
  if (p->crop.kind != CropKind::None)
    s += fmt::format(" crop={}{}:{}", p->crop.kind == CropKind::Side ? "side" : "area",
                     p->crop.slice ? "/slice" : "", float_plain(p->crop.side));
  // Slice rows carry a window, since slicing changes the frame size, while a zoom keeps it. A side
  // of 0.001 on 480x640 gives 0.48 by 0.64 pixels, which is raised to 1x1 so that the frame is not
  // empty.
  if (p->crop.crop_window)
    s += fmt::format(" window={}x{}", p->crop.crop_window->height, p->crop.crop_window->width);
  // A bare true in the input means the range 0 to 1.
  if (p->normalize)
    s += fmt::format(" norm=({},{})", float_plain(p->normalize->min),
                     float_plain(p->normalize->max));
  if (p->flip) s += " flip";
  // Swapping channels needs exactly three of them, so a 4-channel camera is refused. jpeg_quality
  // has the same condition.
  if (p->bgr) s += " bgr";
  // The offsets must be as many as stack, strictly increasing and end at 0. Their span counts the
  // frames between them too: -200 to 0 is 201 frames, over the limit of 128, although only two are
  // used. A stack without offsets is accepted and prints nothing here.
  if (p->offsets) s += fmt::format(" offsets=[{}]", fmt::join(*p->offsets, ","));
  // Counts one frame at its final size, not the whole stack: the 8x6x3 float32 zeros give 8 * 6 *
  // 3 * 4 = 576 even with stack 2. A sliced frame uses its window, 240 * 320 * 3 = 230400, and a
  // frame of unknown size gives 0.
  s += fmt::format(" bytes={}", p->frame_bytes);
  return s;
}

// The leaf holds JSON fields without the outer braces, which image_leaf adds. The expected text is
// what summary returns, so a refusal starts with "ERR ".
struct ImageCase {
  std::string name;
  std::string leaf;
  std::vector<EnvImage> env;
  std::string expected;
};
// Names the row in failure output in place of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ImageCase& c) { return os << c.name; }

class PlanImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PlanImage, PlanOrRefusal) {
  const auto& c = GetParam();
  // Passed with every row, but just unknown_kind_role asks for x/depth. That row is optional and
  // is still refused, so an observation kind the runtime does not recognize is not quietly
  // replaced by zeros.
  UnknownRoles unknown{{"x/depth", "depth"}};
  EXPECT_EQ(
      summary(plan_image(image_leaf(c.leaf), NodePath{}.push_key("img"), cams(c.env), unknown)),
      c.expected);
}

// The default camera: 480 * 640 * 3 = 921600 bytes at one byte per value, the figure seen in many
// rows. The bgr_and_normalize row reaches the same number another way, as 240 * 320 * 3 * 4.
const EnvImage k480 = cam("image/primary", 480, 640, 3);
// Shared by two rows, with no fit and with pad, because at an equal aspect ratio both sides grow
// from 240 to 480 and padding cannot avoid the upscale.
const std::string kUpscale =
    R"(ERR model input "img": target 480x480 upscales the env's 240x240 image; set allow_upscale to interpolate detail that is not there)";

// Some rows pin the order of checks, so reordering the planner can break them. The stack_pad row
// also lacks a size, yet the stack_pad refusal must come first. The axis limit counts height,
// width and channels, one more for a stack, and lead_dims: 60 + 4 = 64 passes and 61 + 4 = 65 does
// not. The name lambda feeds GoogleTest, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanImage,
    ::testing::Values(
        ImageCase{"bound_by_role",
                  R"("role":"image/primary")",
                  {k480},
                  "src=cam fit=stretch bytes=921600"},
        ImageCase{
            "fill_needs_optional",
            R"("role":"image/primary","fill":3)",
            {k480},
            R"(ERR model input "img": fill only applies to an optional camera; set optional or drop fill)"},
        ImageCase{"only_camera_registered",
                  R"("role":"image/wrist")",
                  {k480},
                  "src=cam sub=image/wrist->image/primary fit=stretch bytes=921600"},
        ImageCase{"only_camera_x",
                  R"("role":"x/side")",
                  {k480},
                  "src=cam sub=x/side->image/primary fit=stretch bytes=921600"},
        ImageCase{
            "only_camera_not_for_second_arm",
            R"("role":"image/wrist_2")",
            {k480},
            R"(ERR model input "img" wants an image with role "image/wrist_2" but the env offers ["image/primary"])"},
        ImageCase{
            "only_camera_not_for_adhoc",
            R"("role":"side")",
            {k480},
            R"(ERR model input "img" wants an image with role "side" but the env offers ["image/primary"])"},
        ImageCase{
            "no_camera",
            R"("role":"image/primary")",
            {},
            R"(ERR model input "img" wants an image with role "image/primary" but the env offers [])"},
        ImageCase{
            "two_cameras",
            R"("role":"image/wrist")",
            {k480, cam("x/b", 1, 1, 3, "b")},
            R"(ERR model input "img" wants an image with role "image/wrist" but the env offers ["image/primary", "x/b"])"},
        ImageCase{
            "unknown_kind_role",
            R"("role":"x/depth","optional":true)",
            {k480},
            R"(ERR model input "img" needs role "x/depth" but the env declares it as unrecognized observation kind "depth"; upgrade the runtime)"},
        ImageCase{
            "optional_becomes_zeros",
            R"("role":"image/wrist","optional":true,"height":8,"width":6,"channels":3,"fill":9,"dtype":"float32","stack":2,"offsets":[-3,0])",
            {k480},
            "zeros=8x6x3 fill=9 fit=stretch offsets=[-3,0] bytes=576"},
        ImageCase{
            "optional_zeros_needs_size",
            R"("role":"image/wrist","optional":true,"height":8,"width":6)",
            {k480},
            R"(ERR model input "img": an optional image the env does not provide needs height, width, and channels to size the zero-filled frame)"},
        ImageCase{
            "zeros_checks_window_first",
            R"("role":"image/wrist","optional":true,"stack_pad":"black")",
            {},
            R"(ERR model input "img": stack_pad only applies to a stacked image; set stack > 1 or drop stack_pad)"},
        ImageCase{"zeros_at_limit",
                  R"("role":"x/a","optional":true,"height":16384,"width":16384,"channels":1)",
                  {},
                  "zeros=16384x16384x1 fill=0 fit=stretch bytes=268435456"},
        ImageCase{
            "zeros_over_limit",
            R"("role":"x/a","optional":true,"height":8192,"width":8192,"channels":3,"dtype":"float16")",
            {},
            R"(ERR model input "img": the zero-filled frame of 8192x8192x3 float16 would take 402653184 bytes, over the 268435456-byte limit of one message; declare a smaller height, width, or channels)"},
        ImageCase{
            "zeros_far_over_limit",
            R"("role":"x/a","optional":true,"height":16777216,"width":16777216,"channels":16777216,"dtype":"float64")",
            {},
            R"(ERR model input "img": the zero-filled frame of 16777216x16777216x16777216 float64 would take 37778931862957161709568 bytes, over the 268435456-byte limit of one message; declare a smaller height, width, or channels)"},
        ImageCase{"axes_at_limit",
                  R"("role":"image/primary","lead_dims":60,"stack":2)",
                  {k480},
                  "src=cam fit=stretch bytes=921600"},
        ImageCase{
            "axes_over_limit",
            R"("role":"image/primary","lead_dims":61,"stack":2)",
            {k480},
            R"(ERR model input "img": lead_dims 61 gives the image 65 axes, more than the 64 a buffer or NumPy array holds)"},
        ImageCase{
            "zeros_axes_over_limit",
            R"("role":"x/a","optional":true,"height":1,"width":1,"channels":1,"lead_dims":16777216)",
            {},
            R"(ERR model input "img": lead_dims 16777216 gives the image 16777219 axes, more than the 64 a buffer or NumPy array holds)"},
        ImageCase{
            "zeros_unknown_dtype",
            R"("role":"x/a","optional":true,"height":1,"width":1,"channels":1,"dtype":"float8")",
            {},
            R"(ERR model input "img": unknown dtype "float8")"},
        ImageCase{
            "bad_resample",
            R"("role":"image/primary","resample":"nearest")",
            {k480},
            R"(ERR model input "img": unsupported resample "nearest"; expected one of ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"])"},
        ImageCase{
            "bad_crop_mode",
            R"("role":"image/primary","crop_mode":"cut")",
            {k480},
            R"(ERR model input "img": unsupported crop_mode "cut"; expected one of ["zoom", "slice"])"},
        ImageCase{
            "bad_channel_order",
            R"("role":"image/primary","channel_order":"RGB")",
            {k480},
            R"(ERR model input "img": unsupported channel_order "RGB"; expected one of ["rgb", "bgr"])"},
        ImageCase{"bad_dtype",
                  R"("role":"image/primary","dtype":"unspecified")",
                  {k480},
                  R"(ERR model input "img": unknown dtype "unspecified")"},
        ImageCase{
            "channel_mismatch",
            R"("role":"image/primary","channels":1)",
            {k480},
            R"(ERR model input "img": expects 1 channel(s) but the env image has 3; the adapter does not convert between channel counts (e.g. RGB vs grayscale))"},
        ImageCase{"channels_unknown_in_env",
                  R"("role":"image/primary","channels":1)",
                  {cam("image/primary", 4, 4, 0)},
                  "src=cam fit=stretch bytes=16"},
        ImageCase{
            "render_mismatch",
            R"("role":"image/primary","render":[480,480])",
            {k480},
            R"(ERR model input "img": declares render 480x480 but the bound camera "image/primary" renders 480x640)"},
        ImageCase{"render_kept",
                  R"("role":"image/primary","render":[480,640],"upside_down":true)",
                  {k480},
                  "src=cam fit=stretch render=480x640 flip bytes=921600"},
        ImageCase{"render_dropped_when_unknown",
                  R"("role":"image/primary","render":[480,640])",
                  {cam("image/primary", 0, 0, 3)},
                  "src=cam fit=stretch bytes=0"},
        ImageCase{
            "bgr_needs_three",
            R"("role":"image/primary","channel_order":"bgr")",
            {cam("image/primary", 4, 4, 4)},
            R"(ERR model input "img": channel_order "bgr" needs a 3-channel image, got 4 channel(s))"},
        ImageCase{
            "jpeg_needs_three",
            R"("role":"image/primary","jpeg_quality":80,"channels":1)",
            {cam("image/primary", 4, 4, 1)},
            R"(ERR model input "img": jpeg_quality needs a 3-channel image, got 1 channel(s))"},
        ImageCase{
            "bgr_and_normalize",
            R"("role":"image/primary","channel_order":"bgr","normalize":[-1,1],"height":240,"width":320,"dtype":"float32")",
            {k480},
            "src=cam fit=stretch target=240x320 norm=(-1,1) bgr bytes=921600"},
        ImageCase{
            "crop_and_area",
            R"("role":"image/primary","crop":0.5,"crop_area":0.25)",
            {k480},
            R"(ERR model input "img": pass crop (a side fraction) or crop_area (an area fraction), not both)"},
        ImageCase{"area_slice_window",
                  R"("role":"image/primary","crop_area":0.25,"crop_mode":"slice")",
                  {k480},
                  "src=cam fit=stretch crop=area/slice:0.5 window=240x320 bytes=230400"},
        ImageCase{"tiny_slice_window",
                  R"("role":"image/primary","crop":0.001,"crop_mode":"slice")",
                  {k480},
                  "src=cam fit=stretch crop=side/slice:0.001 window=1x1 bytes=3"},
        ImageCase{"zoom_keeps_size",
                  R"("role":"image/primary","crop":0.5)",
                  {k480},
                  "src=cam fit=stretch crop=side:0.5 bytes=921600"},
        ImageCase{
            "one_side_target",
            R"("role":"image/primary","height":240)",
            {k480},
            R"(ERR model input "img": target 240x640 changes the env's 480x640 aspect ratio; set fit to 'stretch', 'crop', or 'pad')"},
        ImageCase{"one_side_target_unknown_env",
                  R"("role":"image/primary","width":64)",
                  {cam("image/primary", 0, 0, 3)},
                  "src=cam fit=stretch target=0x64 bytes=0"},
        ImageCase{
            "aspect_without_fit",
            R"("role":"image/primary","height":240,"width":240)",
            {k480},
            R"(ERR model input "img": target 240x240 changes the env's 480x640 aspect ratio; set fit to 'stretch', 'crop', or 'pad')"},
        ImageCase{"aspect_pad",
                  R"("role":"image/primary","height":240,"width":240,"fit":"pad")",
                  {k480},
                  "src=cam fit=pad target=240x240 bytes=172800"},
        ImageCase{
            "aspect_unrecognized_fit",
            R"("role":"image/primary","height":240,"width":240,"fit":["squash"])",
            {k480},
            R"(ERR model input "img": target 240x240 changes the env's 480x640 aspect ratio and the declared fit ["squash"] names no mode this build recognizes; expected 'stretch', 'crop', or 'pad')"},
        ImageCase{
            "every_fit_upscales",
            R"("role":"image/primary","height":480,"width":480,"fit":["crop","pad"])",
            {cam("image/primary", 224, 300, 3)},
            R"(ERR model input "img": every declared fit would upscale the env's 224x300 image to 480x480; set allow_upscale or declare a fit that downscales (e.g. 'pad'))"},
        ImageCase{"one_side_grows_picks_pad",
                  R"("role":"image/primary","height":448,"width":224,"fit":["crop","pad"])",
                  {cam("image/primary", 224, 448, 3)},
                  "src=cam fit=pad target=448x224 bytes=301056"},
        ImageCase{
            "one_side_grows_without_pad",
            R"("role":"image/primary","height":448,"width":224,"fit":["crop"])",
            {cam("image/primary", 224, 448, 3)},
            R"(ERR model input "img": every declared fit would upscale the env's 224x448 image to 448x224; set allow_upscale or declare a fit that downscales (e.g. 'pad'))"},
        ImageCase{
            "aspect_upscale_allowed",
            R"("role":"image/primary","height":480,"width":480,"fit":["squash","crop"],"allow_upscale":true)",
            {cam("image/primary", 224, 300, 3)},
            "src=cam fit=crop target=480x480 bytes=691200"},
        ImageCase{"same_aspect_upscale",
                  R"("role":"image/primary","height":480,"width":480)",
                  {cam("image/primary", 240, 240, 3)},
                  kUpscale},
        ImageCase{"same_aspect_upscale_allowed",
                  R"("role":"image/primary","height":480,"width":480,"allow_upscale":true)",
                  {cam("image/primary", 240, 240, 3)},
                  "src=cam fit=stretch target=480x480 bytes=691200"},
        ImageCase{"same_aspect_pad_both_grow",
                  R"("role":"image/primary","height":480,"width":480,"fit":"pad")",
                  {cam("image/primary", 240, 240, 3)},
                  kUpscale},
        ImageCase{"same_aspect_downscale_with_fit",
                  R"("role":"image/primary","height":120,"width":160,"fit":"crop")",
                  {k480},
                  "src=cam fit=stretch target=120x160 bytes=57600"},
        ImageCase{
            "same_aspect_unrecognized_fit",
            R"("role":"image/primary","height":120,"width":160,"fit":"squash")",
            {k480},
            R"(ERR model input "img": the declared fit ["squash"] names no mode this build recognizes; expected 'stretch', 'crop', or 'pad')"},
        ImageCase{"unknown_source_first_mode",
                  R"("role":"image/primary","height":64,"width":64,"fit":["squash","pad"])",
                  {cam("image/primary", 0, 0, 3)},
                  "src=cam fit=pad target=64x64 bytes=12288"},
        ImageCase{"crop_shrinks_source_for_fit",
                  R"("role":"image/primary","height":240,"width":320,"crop":0.5)",
                  {k480},
                  "src=cam fit=stretch target=240x320 crop=side:0.5 bytes=230400"},
        ImageCase{
            "crop_shrunk_source_upscales",
            R"("role":"image/primary","height":480,"width":640,"crop":0.5)",
            {k480},
            R"(ERR model input "img": target 480x640 upscales the env's 240x320 image; set allow_upscale to interpolate detail that is not there)"},
        ImageCase{"offsets_span",
                  R"("role":"image/primary","stack":3,"offsets":[-4,-2,0])",
                  {k480},
                  "src=cam fit=stretch offsets=[-4,-2,0] bytes=921600"},
        ImageCase{
            "offsets_disagree",
            R"("role":"image/primary","stack":3,"offsets":[-2,0])",
            {k480},
            R"(ERR model input "img": stack=3 disagrees with 2 offset(s) [-2, 0]; a frame window declares both and they are never inferred from each other)"},
        ImageCase{
            "offsets_order",
            R"("role":"image/primary","stack":2,"offsets":[0,-1])",
            {k480},
            R"(ERR model input "img": offsets must be non-positive and strictly increasing, ending at 0 (the current frame), got [0, -1])"},
        ImageCase{
            "offsets_positive",
            R"("role":"image/primary","stack":2,"offsets":[-1,1])",
            {k480},
            R"(ERR model input "img": offsets must be non-positive and strictly increasing, ending at 0 (the current frame), got [-1, 1])"},
        ImageCase{
            "offsets_span_limit",
            R"("role":"image/primary","stack":2,"offsets":[-200,0])",
            {k480},
            R"(ERR model input "img": stack=2 over offsets [-200, 0] spans 201 consecutive frames, more than the 128 a window may hold)"},
        ImageCase{"stack_pad_black_stacked",
                  R"("role":"image/primary","stack":2,"stack_pad":"black")",
                  {k480},
                  "src=cam fit=stretch bytes=921600"},
        ImageCase{
            "stack_pad_black_single",
            R"("role":"image/primary","stack_pad":"black")",
            {k480},
            R"(ERR model input "img": stack_pad only applies to a stacked image; set stack > 1 or drop stack_pad)"},
        ImageCase{
            "float32_frame_bytes",
            R"("role":"image/primary","height":96,"width":96,"dtype":"float32","normalize":true)",
            {cam("image/primary", 96, 96, 3)},
            "src=cam fit=stretch target=96x96 norm=(0,1) bytes=110592"}),
    [](const auto& info) { return info.param.name; });

// The result is height * width * channels * bytes per value, so 96x96x3 gives 27648 for uint8 and
// eight times that for float64. Zero means the size cannot be derived: an unknown dtype, no size
// or no channel count. Callers therefore cannot read 0 as an empty frame.
TEST(FrameBytes, DerivableOrZero) {
  EXPECT_EQ(frame_bytes("uint8", Pair{96, 96}, 3), 96u * 96 * 3);
  EXPECT_EQ(frame_bytes("float64", Pair{96, 96}, 3), 96u * 96 * 3 * 8);
  EXPECT_EQ(frame_bytes("float8", Pair{96, 96}, 3), 0u);
  EXPECT_EQ(frame_bytes("uint8", std::nullopt, 3), 0u);
  EXPECT_EQ(frame_bytes("uint8", Pair{96, 96}, 0), 0u);
  // A product beyond 64 bits is not derivable rather than wrapped.
  EXPECT_EQ(frame_bytes("float64", Pair{4294967295u, 4294967295u}, 4294967295u), 0u);
}

}  // namespace
}  // namespace tovrel::adapters
