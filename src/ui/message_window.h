// The standalone message window's content: a message centred in the window on the Surface colour,
// inside an extra-large inset, in the colour the caller picks (danger text for failures).
//
//   ui::LayoutMessage(gtx, th, "Zorvik cannot listen on port 4000. ...", th.Palette.DangerText);
#pragma once

#include <string_view>

#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

// Paints the whole window and lays the message out at the body text size with the theme's face
// and shaper. Returns the window's dimensions.
teglo::layout::Dimensions LayoutMessage(const teglo::layout::Context& gtx, const Theme& th, std::string_view message,
                                        teglo::image::NRGBA color);

}  // namespace zorvik::ui
