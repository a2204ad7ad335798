// Image and Fit: a bitmap drawn at a scale (dp per image pixel) and fitted into the layout
// constraints by a Fit mode, placed by a Direction where it does not fill the area.
//
//   widget::Image{.Src = logo, .Fit = widget::Fit::kContain, .Position =
//   layout::Direction::kCenter}.Layout(gtx);
//
// The image's pixels are first scaled to screen pixels, then fitted: the fit sees the image at
// its drawn size. Whatever the fit pushes beyond the area (Cover) is cut off by the area's clip.
#pragma once

#include <cstdint>

#include "teglo/f32/f32.h"
#include "teglo/layout/context.h"
#include "teglo/layout/layout.h"
#include "teglo/op/paint/paint.h"

namespace teglo::widget {

enum class Fit : uint8_t {
  kUnscaled = 0,   // as it is, clamped into the constraints
  kContain = 1,    // as large as fits whole, keeping the aspect ratio
  kCover = 2,      // as small as covers the whole maximum, keeping the aspect ratio
  kScaleDown = 3,  // like kContain, but never enlarged
  kFill = 4,       // stretched to the maximum on each axis
};

struct Fitted {
  layout::Dimensions Dims{};
  f32::Affine2D Transform{};  // from the widget's own coordinates into the fitted area
};

// Fits a widget of dims into cs by mode f, placed by position. A widget of width or height 0 is
// never scaled.
Fitted Scale(Fit f, const layout::Constraints& cs, layout::Direction position, layout::Dimensions dims);

struct Image {
  op::paint::ImageOp Src{};
  widget::Fit Fit = widget::Fit::kUnscaled;
  layout::Direction Position = layout::Direction::kNW;
  float Scale = 0;  // dp per image pixel; 0 counts as 1

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

}  // namespace teglo::widget
