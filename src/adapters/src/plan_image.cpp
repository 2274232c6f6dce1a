// One model image input turned into its image plan.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovrel/adapters/resolver.hpp"
#include "tovrel/adapters/roles.hpp"
#include "tovrel/spaces/dtype.hpp"

namespace tovrel::adapters {

namespace {

// The resample names that check_names accepts. The same array is printed in its refusal, so a name
// added here changes both the test and the message.
constexpr const char* kResamples[] = {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa",
                                      "area"};
constexpr const char* kNoModeHint = "expected 'stretch', 'crop', or 'pad'";

// Exact, case-sensitive text match: v is a std::string, so v == n compares characters and not
// pointers. N is deduced from the array, so no separate length has to be kept in step.
template <std::size_t N>
bool accepted(const std::string& v, const char* const (&names)[N]) {
  for (const char* n : names)
    if (v == n) return true;
  return false;
}

template <std::size_t N>
std::string quoted_list(const char* const (&names)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += debug_quote(names[i]);
  }
  return out + "]";
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(names[i]);
  }
  return out + "]";
}

// Gives the offsets as they appear in the refusals of stack_window, for example [-6, -3, 0].
std::string offsets_text(const std::vector<std::int32_t>& offsets) {
  return fmt::format("[{}]", fmt::join(offsets, ", "));
}

// Element size of a known dtype name, 0 for any other text.
std::uint64_t element_size(std::string_view dtype) {
  auto dt = spaces::dtype_from_name(dtype);
  return dt ? spaces::element_size(*dt) : 0;
}

// round(len x side), halves away from zero, negatives as 0, then within
// [1, len].
std::uint32_t scaled_side(std::uint32_t len, double side) {
  // A side of 0.95 on 480 gives 456. A side of 0.001 on 224 rounds to 0 and is raised to 1, so a
  // crop keeps at least one pixel of a non-empty image.
  const double r = std::round(static_cast<double>(len) * side);
  // The cap comes before the cast because converting a double that is out of the integer's range
  // is undefined. The test r > 0 also sends NaN to 0.
  std::uint64_t v = r > 0 ? static_cast<std::uint64_t>(std::min(r, 4294967295.0)) : 0;
  if (v == 0) v = 1;
  if (v > len) v = len;
  return static_cast<std::uint32_t>(v);
}

// Keeps the declared order, which resolve_fit reads as preference. Entries this build does not
// recognize are dropped, so a non-empty fit can still give an empty list.
std::vector<FitMode> recognized_modes(const AcceptSet<FitMode>& fit) {
  std::vector<FitMode> out;
  for (const auto& e : fit.entries)
    if (e.recognized()) out.push_back(std::get<FitMode>(e.value));
  return out;
}

// Stops at the first bad name. The empty string returned on success carries nothing; callers use
// only the error.
Result<std::string> check_names(const Image& leaf, const std::string& q) {
  if (!accepted(leaf.resample, kResamples))
    return fail(fmt::format("model input {}: unsupported resample {}; expected one of {}", q,
                            debug_quote(leaf.resample), quoted_list(kResamples)));
  if (!accepted(leaf.crop_mode, kCropModes))
    return fail(fmt::format("model input {}: unsupported {} {}; expected one of {}", q, "crop_mode",
                            debug_quote(leaf.crop_mode), quoted_list(kCropModes)));
  if (!accepted(leaf.channel_order, kChannelOrders))
    return fail(fmt::format("model input {}: unsupported {} {}; expected one of {}", q,
                            "channel_order", debug_quote(leaf.channel_order),
                            quoted_list(kChannelOrders)));
  // After this check element_size is nonzero for the leaf, so a later frame size of 0 cannot come
  // from the dtype.
  if (element_size(leaf.dtype) == 0)
    return fail(fmt::format("model input {}: unknown dtype {}", q, debug_quote(leaf.dtype)));
  return std::string{};
}

// The model image has three axes, one more when frames are stacked, after
// its lead dims. A tensor of more axes than a buffer or NumPy array holds
// could not be read by the model, and each of its frames would carry a shape
// of millions of entries (a window copies it once per frame).
Result<void> check_axes(const Image& leaf, const std::string& q) {
  // Summed in 64 bits so that a huge lead_dims cannot wrap round to a small total. With lead_dims
  // 2 and stack 4 the count is 2 + 3 + 1 = 6.
  const std::uint64_t axes = std::uint64_t{leaf.lead_dims} + 3 + (leaf.stack > 1 ? 1 : 0);
  if (axes <= kMaxImageAxes) return {};
  return tl::unexpected(fmt::format(
      "model input {}: lead_dims {} gives the image {} axes, more than the {} a buffer or NumPy "
      "array holds",
      q, leaf.lead_dims, axes, kMaxImageAxes));
}

// nullopt means no normalization, the unit form becomes the range 0 to 1, and an explicit range
// passes through. std::get throws if another alternative is added to Normalize without a branch
// here.
std::optional<Range> normalize_range(const Normalize& n) {
  if (std::holds_alternative<NormalizeOff>(n)) return std::nullopt;
  if (std::holds_alternative<NormalizeUnit>(n)) return Range{0, 1};
  return std::get<Range>(n);
}

// The fields every image plan takes from the leaf as declared.
ImagePlan from_leaf(const Image& leaf, NodePath placement) {
  ImagePlan p;
  p.placement = std::move(placement);
  p.normalize = normalize_range(leaf.normalize);
  p.resample = leaf.resample;
  p.dtype = leaf.dtype;
  p.lead_dims = leaf.lead_dims;
  p.layout = leaf.layout;
  p.stack = leaf.stack;
  p.stack_pad = leaf.stack_pad;
  // plan_image refuses fill on a required input before it gets here, so a fill other than the
  // default 0 comes from an optional camera.
  p.fill = leaf.fill.value_or(0);
  return p;
}

// Plans an optional camera the env lacks. There is no env image to take a size from, so height,
// width and channels must all be declared. Crop, target, fit and flip keep the plan's defaults,
// since the frame is made at its final size.
Result<ImagePlan> zero_frame(const Image& leaf, NodePath placement, const std::string& q) {
  // The names are checked as for a bound camera: a typo is refused whether or
  // not this env has the camera.
  TOVREL_TRY(check_names(leaf, q));
  TOVREL_TRY(check_axes(leaf, q));
  auto offsets = TOVREL_TRY(stack_window(leaf, q));
  if (!leaf.height || !leaf.width || !leaf.channels)
    return fail(fmt::format(
        "model input {}: an optional image the env does not provide needs height, width, and "
        "channels to size the zero-filled frame",
        q));
  // The step builds the frame as bytes, then converts it to the dtype: both
  // must fit one message.
  const auto pixels = static_cast<unsigned __int128>(*leaf.height) * *leaf.width * *leaf.channels;
  // For 224x224x3 the byte frame has 150528 elements; with a 4-byte dtype the converted frame
  // takes 602112 bytes, and that larger figure is the one compared with the limit. The product is
  // held in 128 bits so that large sides do not wrap below it.
  const auto bytes = pixels * std::max<std::uint64_t>(element_size(leaf.dtype), 1);
  if (bytes > kMaxZerosFrameBytes)
    return fail(fmt::format(
        "model input {}: the zero-filled frame of {}x{}x{} {} would take {} bytes, over the "
        "{}-byte limit of one message; declare a smaller height, width, or channels",
        q, *leaf.height, *leaf.width, *leaf.channels, leaf.dtype, bytes, kMaxZerosFrameBytes));
  ImagePlan p = from_leaf(leaf, std::move(placement));
  p.source = ZerosSource{*leaf.height, *leaf.width, *leaf.channels};
  p.source_layout = ImageLayout::Hwc;
  p.offsets = std::move(offsets);
  // pixels is narrowed to 64 bits only after the limit check above has bounded it.
  p.frame_bytes = static_cast<std::uint64_t>(pixels) * element_size(leaf.dtype);
  return p;
}

}  // namespace

// Bytes of one frame, or 0 when the dtype is unknown, the size is missing, the channel count is 0
// or the result does not fit 64 bits. Callers must read 0 as "not known", not as an empty frame.
std::uint64_t frame_bytes(std::string_view dtype, const std::optional<Pair>& size,
                          std::uint32_t channels) {
  const std::uint64_t e = element_size(dtype);
  if (e == 0 || !size || channels == 0) return 0;
  // The cast on the first factor makes the whole product 128-bit. Casting the finished product
  // instead would come too late to stop it wrapping.
  const auto b = static_cast<unsigned __int128>(size->height) * size->width * channels * e;
  if (b > std::numeric_limits<std::uint64_t>::max()) return 0;
  return static_cast<std::uint64_t>(b);
}

// Checks the frame window and returns its offsets, or nullopt when none are declared. Without
// offsets the window is consecutive frames, and place_frame_windows takes its span from stack.
// Both plan_image and zero_frame call this, so a bad window is refused whether or not the env has
// the camera.
Result<std::optional<std::vector<std::int32_t>>> stack_window(const Image& leaf,
                                                              const std::string& q) {
  if (leaf.stack_pad == StackPad::Black && leaf.stack < 2)
    return fail(
        fmt::format("model input {}: stack_pad only applies to a stacked image; set stack > "
                    "1 or drop stack_pad",
                    q));
  if (!leaf.offsets) return std::optional<std::vector<std::int32_t>>{};
  const auto& o = *leaf.offsets;
  // The empty test must come first, because back() and front() on an empty vector are undefined.
  // [-6, -3, 0] passes; [-3, -3, 0] fails on the repeat and [-3, -1] fails because it does not end
  // at the current frame.
  bool ok = !o.empty() && o.back() == 0 && o.front() <= 0;
  for (std::size_t i = 1; ok && i < o.size(); ++i) ok = o[i - 1] < o[i];
  if (!ok)
    return fail(
        fmt::format("model input {}: offsets must be non-positive and strictly increasing, "
                    "ending at 0 (the current frame), got {}",
                    q, offsets_text(o)));
  if (o.size() != leaf.stack)
    return fail(
        fmt::format("model input {}: stack={} disagrees with {} offset(s) {}; a frame window "
                    "declares both and they are never inferred from each other",
                    q, leaf.stack, o.size(), offsets_text(o)));
  // The span counts every frame from the oldest to the current one, not just those picked: [-6,
  // -3, 0] picks 3 frames but spans 1 - (-6) = 7. Widening before the subtraction keeps the most
  // negative 32-bit offset from overflowing.
  const std::int64_t span = 1 - static_cast<std::int64_t>(o.front());
  if (span > kMaxStackSpan)
    return fail(
        fmt::format("model input {}: stack={} over offsets {} spans {} consecutive frames, "
                    "more than the {} a window may hold",
                    q, leaf.stack, offsets_text(o), span, kMaxStackSpan));
  return std::optional<std::vector<std::int32_t>>{o};
}

// Picks how the source meets the target size. The rules run in order: no target, unknown source
// size, equal aspect ratio, then differing ratio. Where both sizes are known, a result that would
// enlarge the image is refused unless allow_upscale is set.
Result<FitMode> resolve_fit(const Image& leaf, const std::string& q, std::uint32_t src_h,
                            std::uint32_t src_w, const std::optional<Pair>& target,
                            const CropPlan* crop) {
  if (!target) return FitMode::Stretch;
  std::uint64_t h = src_h, w = src_w;
  // Fit is judged on what is left after the crop, not on the full camera image. With side 0.5 a
  // 480x640 image counts as 240x320, so a 256x256 target that would shrink the full height now
  // enlarges it.
  if (crop && h != 0 && w != 0) {
    h = scaled_side(src_h, crop->side);
    w = scaled_side(src_w, crop->side);
  }
  const std::uint64_t th = target->height, tw = target->width;
  const std::vector<FitMode> modes =
      leaf.fit ? recognized_modes(*leaf.fit) : std::vector<FitMode>{};
  const std::string fit_list = leaf.fit ? quoted_names(leaf.fit->wire_names()) : std::string{};
  auto no_mode = [&] {
    return fail(
        fmt::format("model input {}: the declared fit {} names no mode this build recognizes; {}",
                    q, fit_list, kNoModeHint));
  };
  auto upscale = [&] {
    return fail(fmt::format(
        "model input {}: target {}x{} upscales the env's {}x{} image; set allow_upscale to "
        "interpolate detail that is not there",
        q, th, tw, h, w));
  };
  // With the env size unknown neither the ratio nor the growth can be tested, so the first
  // recognized mode is taken as declared.
  if (h == 0 || w == 0) {
    if (!leaf.fit) return FitMode::Stretch;
    if (modes.empty()) return no_mode();
    return modes.front();
  }
  // Compares ratios by cross-multiplying, which avoids division and rounding. 480x640 to 240x320
  // gives 480 x 320 = 640 x 240 = 153600, so a plain stretch distorts nothing. Two 32-bit sides
  // multiply within 64 bits.
  if (h * tw == w * th) {
    if (!leaf.fit) {
      if (!leaf.allow_upscale && (th > h || tw > w)) return upscale();
      return FitMode::Stretch;
    }
    // A declared fit with no recognized mode is refused even here, where the ratio needs no
    // choice, so the spec does not pass or fail by the env's image size.
    if (modes.empty()) return no_mode();
    if (leaf.allow_upscale) return FitMode::Stretch;
    const bool grows = modes.front() == FitMode::Pad ? (th > h && tw > w) : (th > h || tw > w);
    if (grows) return upscale();
    return FitMode::Stretch;
  }
  if (!leaf.fit)
    return fail(fmt::format(
        "model input {}: target {}x{} changes the env's {}x{} aspect ratio; set fit to 'stretch', "
        "'crop', or 'pad'",
        q, th, tw, h, w));
  if (modes.empty())
    return fail(fmt::format(
        "model input {}: target {}x{} changes the env's {}x{} aspect ratio and the declared fit {} "
        "names no mode this build recognizes; {}",
        q, th, tw, h, w, fit_list, kNoModeHint));
  if (leaf.allow_upscale) return modes.front();
  const bool h_grows = th > h, w_grows = tw > w;
  if (!h_grows && !w_grows) return modes.front();
  // Only one side grows, so a pad can still avoid enlarging. From 480x640 to 512x512 the ratios
  // are 1.07 and 0.8; scaling by 0.8 gives 384x512 and leaves the rest to padding. Pad is taken
  // wherever it stands in the list. When both sides grow, no mode qualifies.
  if (h_grows != w_grows)
    for (auto m : modes)
      if (m == FitMode::Pad) return FitMode::Pad;
  return fail(fmt::format(
      "model input {}: every declared fit would upscale the env's {}x{} image to {}x{}; set "
      "allow_upscale or declare a fit that downscales (e.g. 'pad')",
      q, h, w, th, tw));
}

// Binds the leaf to an env camera, to a zero frame or to the env's only camera, in that order of
// choice, then checks every declared field against that camera before filling the plan.
Result<ImagePlan> plan_image(const Image& leaf, NodePath placement, const ImageFeatures& images,
                             const UnknownRoles& unknown) {
  // Built up front because placement is moved into the plan later, while the refusals in between
  // still need its text.
  const std::string q = debug_quote(placement.to_string());
  if (leaf.fill && !leaf.optional)
    return fail(fmt::format(
        "model input {}: fill only applies to an optional camera; set optional or drop fill", q));
  const EnvImage* env = nullptr;
  std::optional<std::pair<std::string, std::string>> substitution;
  if (auto it = images.find(leaf.role); it != images.end()) {
    env = &it->second;
  } else {
    // Comes before the optional and substitution cases, so that neither can hide a role the env
    // carries under an unrecognized kind.
    TOVREL_TRY(reject_referenced_unknown(leaf.role, placement, unknown));
    if (leaf.optional) return zero_frame(leaf, std::move(placement), q);
    // A single env camera may stand in for a missing role only if that role is registered or in
    // the x/ namespace. Roles ending in _2 are excluded. An ad-hoc role therefore has to match
    // exactly or be optional.
    const bool eligible =
        !leaf.role.ends_with("_2") && (leaf.role.starts_with("x/") || role_def(leaf.role));
    if (images.size() != 1 || !eligible)
      return fail(fmt::format("model input {} wants an image with role {} but the env offers {}", q,
                              debug_quote(leaf.role), quoted_keys(images)));
    env = &images.begin()->second;
    substitution.emplace(leaf.role, env->role);
  }

  TOVREL_TRY(check_names(leaf, q));
  TOVREL_TRY(check_axes(leaf, q));
  const std::uint32_t H = env->height, W = env->width;
  const bool size_known = H != 0 && W != 0;
  // An env channel count of 0 means it is not known, so the comparison is skipped.
  if (leaf.channels && env->channels != 0 && *leaf.channels != env->channels)
    return fail(fmt::format(
        "model input {}: expects {} channel(s) but the env image has {}; the adapter does not "
        "convert between channel counts (e.g. RGB vs grayscale)",
        q, *leaf.channels, env->channels));
  std::optional<Pair> render;
  // The declared render size is a check on the camera and does not resize anything. If the env
  // size is unknown it cannot be checked, and the plan's render stays empty.
  if (leaf.render && size_known) {
    if (leaf.render->height != H || leaf.render->width != W)
      return fail(
          fmt::format("model input {}: declares render {}x{} but the bound camera {} renders {}x{}",
                      q, leaf.render->height, leaf.render->width, debug_quote(env->role), H, W));
    render = leaf.render;
  }
  std::optional<Pair> target;
  // One declared side is enough; the other comes from the camera. On a 480x640 camera, height 240
  // alone gives 240x640, which changes the ratio and so needs a fit.
  if (leaf.height || leaf.width) target = Pair{leaf.height.value_or(H), leaf.width.value_or(W)};

  const std::uint32_t channels = leaf.channels.value_or(env->channels);
  if (channels != 0 && channels != 3) {
    if (leaf.channel_order == "bgr")
      return fail(fmt::format("model input {}: {} needs a 3-channel image, got {} channel(s)", q,
                              "channel_order \"bgr\"", channels));
    if (leaf.jpeg_quality)
      return fail(fmt::format("model input {}: {} needs a 3-channel image, got {} channel(s)", q,
                              "jpeg_quality", channels));
  }

  if (leaf.crop && leaf.crop_area)
    return fail(fmt::format(
        "model input {}: pass crop (a side fraction) or crop_area (an area fraction), not both",
        q));
  CropPlan crop;
  crop.slice = leaf.crop_mode == "slice";
  if (leaf.crop) {
    crop.kind = CropKind::Side;
    crop.side = *leaf.crop;
  } else if (leaf.crop_area) {
    crop.kind = CropKind::Area;
    crop.area = *leaf.crop_area;
    // An area fraction becomes a side fraction by square root: 0.9 gives about 0.9487, which on a
    // side of 224 rounds to 213.
    crop.side = std::sqrt(*leaf.crop_area);
  }
  // Only the slice mode has a window fixed in whole pixels here, and only when the camera size is
  // known.
  if (crop.slice && crop.kind != CropKind::None && size_known)
    crop.crop_window = Pair{scaled_side(H, crop.side), scaled_side(W, crop.side)};

  auto fit =
      TOVREL_TRY(resolve_fit(leaf, q, H, W, target, crop.kind != CropKind::None ? &crop : nullptr));
  auto offsets = TOVREL_TRY(stack_window(leaf, q));

  // The final frame size, used for the byte count alone: the target if there is one, else the
  // slice window, else the camera size. It stays empty if none is known, and frame_bytes then
  // gives 0.
  std::optional<Pair> size = target;
  if (!size) size = crop.crop_window;
  if (!size && size_known) size = Pair{H, W};

  ImagePlan p = from_leaf(leaf, std::move(placement));
  p.source = FeatureSource{env->path};
  p.source_range = env->bounds;
  p.role_substitution = std::move(substitution);
  p.crop = crop;
  p.target = target;
  p.render = render;
  p.fit = fit;
  p.jpeg_quality = leaf.jpeg_quality;
  p.source_layout = env->layout;
  // Flips only when the two sides disagree; an image that is upside down for both is left as it
  // is.
  p.flip = env->upside_down != leaf.upside_down;
  p.bgr = leaf.channel_order == "bgr";
  p.offsets = std::move(offsets);
  p.frame_bytes = frame_bytes(leaf.dtype, size, channels);
  return p;
}

}  // namespace tovrel::adapters
