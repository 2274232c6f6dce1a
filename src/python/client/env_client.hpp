#pragma once
// The Python classes PyEnvClient and PyVectorEnvClient.
#include <optional>

#include "tovrel/spaces/meta.hpp"
#include "tovrel/spaces/scalar.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

class Registry;

namespace client {

/// A render frame (PNG bytes) as a uint8 Tensor: grey (h, w), RGB (h, w, 3),
/// RGBA (h, w, 4); every other pixel layout is converted to 8-bit RGBA.
/// RuntimeError with the decoder's text when the bytes do not decode.
py::object decode_render_frame(const spaces::Bytes& png);

/// None gives no options; anything else goes through the metadata codec.
std::optional<spaces::MetaMap> decode_options(py::handle options);

}  // namespace client

/// Adds PyEnvClient, then PyVectorEnvClient. False with a Python error set on
/// failure.
bool register_env_clients(Registry& reg);

}  // namespace tovrel::python
