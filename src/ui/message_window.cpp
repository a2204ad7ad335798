/*
 * Paints the theme's Surface colour over the whole window first, so the message draws on top. It
 * then centres a body-size label in the caller's colour inside a uniform SpaceXL inset and returns
 * the centred layout's dimensions.
 */
#include "src/ui/message_window.h"

#include <string>

#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;

layout::Dimensions LayoutMessage(const layout::Context& gtx, const Theme& th, std::string_view message,
                                 teglo::image::NRGBA color) {
  teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
  teglo::material::LabelStyle label = teglo::material::Label(th.Material, TextBody, std::string(message));
  label.Color = color;
  return layout::Direction(layout::Direction::kCenter).Layout(gtx, [&](const layout::Context& c) {
    return layout::Inset::Uniform(SpaceXL).Layout(c, label);
  });
}

}  // namespace zorvik::ui
