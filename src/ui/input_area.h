// An input area the size of its content: the widget is laid out, and the rectangle it covers
// becomes the area whose pointer events go to tag.
#pragma once

#include "teglo/io/event.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

teglo::layout::Dimensions LayoutInputArea(const teglo::layout::Context& gtx, teglo::io::event::Tag tag,
                                          teglo::layout::Widget w);

}  // namespace zorvik::ui
