#include "src/ui/notice_frame.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/widgets.h"
#include "teglo/layout/layout.h"

namespace zorvik::ui {

namespace layout = teglo::layout;

layout::Dimensions LayoutNoticeButton(const layout::Context& gtx, const Theme& th,
                                      teglo::widget::Clickable& click, const char* label,
                                      teglo::unit::Dp width) {
  const teglo::material::ButtonStyle b = PrimaryButton(th, click, label);
  // The column centres a row only by its size, so the button row is exactly the button.
  layout::Context g = gtx;
  g.Constraints.Min.X = 0;
  return LayoutExactWidth(g, width, b);
}

}  // namespace zorvik::ui
