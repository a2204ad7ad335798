// Scenes shared by the renderer's tests on both devices and the Vulkan back-end's swapchain test,
// so that one golden (teglo/gpu/testdata) holds for every way a frame reaches its pixels.
#pragma once

#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace teglo::gpu::testscenes {

// 64 × 48 over white: a translucent red wash, an opaque black bar, a translucent blue disc clipped
// by an ellipse, and a 2 × 2 blue square in the top-left corner (which shows the frame upright).
inline void Window(op::Ops& ops) {
  op::paint::Fill(ops, {255, 0, 0, 128});
  op::paint::FillShape(ops, {0, 0, 0, 255}, op::clip::Rect{image::Rect(10, 8, 40, 20)}.Op());
  {
    auto s = op::clip::Ellipse{image::Rect(30, 14, 62, 46)}.Push(ops);
    op::paint::Fill(ops, {0, 128, 255, 200});
    s.Pop();
  }
  op::paint::FillShape(ops, {0, 0, 255, 255}, op::clip::Rect{image::Rect(0, 0, 2, 2)}.Op());
}

}  // namespace teglo::gpu::testscenes
