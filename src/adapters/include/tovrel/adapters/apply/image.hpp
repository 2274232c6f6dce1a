// The image pipeline over tensors: one environment camera image (or a
// constant frame) turned by an image plan into the model's image tensor.
#pragma once

#include <cstdint>
#include <string_view>

#include "tovrel/adapters/apply/image_codec.hpp"
#include "tovrel/adapters/apply/image_ops.hpp"
#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"

namespace tovrel::adapters {

// The most bytes one model image may take in its output dtype: the bound of a
// decoded picture. The crop and resize stage refuses a larger output before
// building it, so a small frame (or small encoded bytes) cannot be turned into
// gigabytes by a large target or a wide output dtype.
inline constexpr std::uint64_t kMaxImageFrameBytes = kMaxDecodedImageBytes;

// The model input of an image plan for one step, as a `Value` tensor. Stages
// in order: constant frame or lookup, conversion to uint8 (decoding encoded
// bytes), source layout to hwc, flip, JPEG round trip, crop and resize,
// then `finalize_image`.
Result<Value> apply_image(const ImagePlan& plan, const ObsMap& obs);

// The tensor in another layout (any dtype); the same tensor when the layouts
// are equal. Other layouts read three axes through `image_dims`.
Result<spaces::Tensor> to_layout(const spaces::Tensor& t, ImageLayout from, ImageLayout to);

// The image turned by 180 degrees.
Result<spaces::Tensor> flip_image(const spaces::Tensor& image);

// The centred ch x cw window of a uint8 image; a window larger than the image
// is refused.
Result<spaces::Tensor> crop_center(const spaces::Tensor& image, std::size_t ch, std::size_t cw);

// The image resized to th x tw by the fit mode; with `zoom` only the centred
// fraction f of each axis is read. The same tensor when nothing changes.
Result<spaces::Tensor> fit_resize(const spaces::Tensor& image, std::uint32_t th, std::uint32_t tw,
                                  std::string_view resample, double f, FitMode fit, bool zoom);

// The image after a JPEG encode at `quality` and a decode back to RGB.
Result<spaces::Tensor> jpeg_roundtrip(const spaces::Tensor& image, int quality);

// Channel order, output dtype and normalisation, layout and leading axes of
// the plan applied to a uint8 hwc image.
Result<spaces::Tensor> finalize_image(const spaces::Tensor& image, const ImagePlan& plan);

ResizeFit resize_fit_of(FitMode fit);

}  // namespace tovrel::adapters
