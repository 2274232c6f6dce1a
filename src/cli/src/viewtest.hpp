#pragma once
// The hidden viewtest command.

#include <cstdint>
#include <vector>

#include "tovrel/cli/args.hpp"
#include "tovrel/cli/error.hpp"
#include "tovrel/cli/stream.hpp"

namespace tovrel::cli::viewtest {

/// The box that travels across the test picture.
struct MovingBox {
  float x = 20.0f;
  float y = 20.0f;
  std::uint32_t w = 48;
  std::uint32_t h = 48;
  float vx = 2.3f;
  float vy = 1.7f;
};

/// Refills `buf` with the 240 x 180 RGB test picture of frame `t`.
void make_frame(std::uint32_t t, const MovingBox& box, std::vector<std::uint8_t>& buf);
/// One step of the box, reflecting off the picture's edges.
void move_box(MovingBox& box);
/// Runs the viewer test; writes only to `err`. The pause between frames ends the run with
/// `interrupted_error` as soon as `interrupt` says so (Ctrl-C when no terminal view takes the
/// keys).
Result<> run(const ViewtestArgs& args, OutStream& err, const Interrupt& interrupt = {});

}  // namespace tovrel::cli::viewtest
