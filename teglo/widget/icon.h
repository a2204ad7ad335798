// Icon: a vector icon in IconVG form drawn at the size the constraints ask for (24 dp by default)
// in one colour. Each Icon keeps its last image: laying it out again at the same size and colour
// draws the same image op, so the renderer keeps its texture.
//
//   Result<widget::Icon> check = widget::NewIcon(widget::icons::CheckBoxChecked());
//   check->Layout(gtx, theme.Fg);
#pragma once

#include <cstdint>
#include <span>

#include "teglo/base/error.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/paint/paint.h"

namespace teglo::widget {

class Icon {
 public:
  // Takes the square of the constraints' minimum width (24 dp when 0), clamped into the
  // constraints, as the clip, and paints the icon's image of that width and colour into it.
  // Returns the image's size (its height follows the icon's aspect ratio), baseline 0.
  layout::Dimensions Layout(const layout::Context& gtx, image::NRGBA color);

 private:
  friend Result<Icon> NewIcon(std::span<const uint8_t> data);
  explicit Icon(std::span<const uint8_t> src) : src_(src) {}

  // The image for width size and colour c: the cached one, or a new one.
  const op::paint::ImageOp& ImageFor(int64_t size, image::NRGBA c);

  std::span<const uint8_t> src_;  // the caller's data, not copied
  op::paint::ImageOp op_;
  int64_t img_size_ = 0;
  image::NRGBA img_color_{};
};

// An icon of IconVG data, which must outlive it. The whole data is checked here: malformed data,
// a view box without width or height (or more than 1024 times taller than wide, or wider than
// tall), and paints the rasteriser cannot draw (gradients) are errors.
Result<Icon> NewIcon(std::span<const uint8_t> data);

}  // namespace teglo::widget
