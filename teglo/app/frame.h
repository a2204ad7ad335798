// A frame of a window: the event the window hands the application when it is time to draw, and
// the root layout context made from it.
//
//   case FrameEvent: {
//     layout::Context gtx = app::NewContext(ops, e);  // empties ops
//     Root(gtx);
//     e.Frame(ops);                                   // draw and route input
//   }
#pragma once

#include <chrono>
#include <functional>

#include "teglo/image/image.h"
#include "teglo/io/input/router.h"
#include "teglo/layout/context.h"
#include "teglo/layout/layout.h"
#include "teglo/op/ops.h"
#include "teglo/unit/unit.h"

namespace teglo::app {

struct FrameEvent {
  std::chrono::steady_clock::time_point Now{};  // the time of the frame
  unit::Metric Metric{};
  image::Point Size{};  // pixels available to the application
  layout::Inset Insets{};  // parts of the window the content must keep clear of
  // Draws the finished list and hands it to the window's input router.
  std::function<void(op::Ops&)> Frame{};
  io::input::Source Source{};  // over the window's router, enabled
};

// Empties ops and makes the root context: exactly the frame's size less its insets (which become
// an offset of the whole list), the metric, the frame time and the input source; no locale and no
// values. Insets larger than the frame leave a size of 0, never a negative one.
layout::Context NewContext(op::Ops& ops, const FrameEvent& e);

}  // namespace teglo::app
