#include "src/ui/input_area.h"

#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace zorvik::ui {

teglo::layout::Dimensions LayoutInputArea(const teglo::layout::Context& gtx, teglo::io::event::Tag tag,
                                          teglo::layout::Widget w) {
  // The content is recorded first: its size decides the area, which must be in place before it.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const teglo::layout::Dimensions dims = w(gtx);
  const teglo::op::CallOp content = m.Stop();
  teglo::op::clip::Stack area = teglo::op::clip::Rect{{{0, 0}, dims.Size}}.Push(*gtx.Ops);
  teglo::io::event::Op(*gtx.Ops, tag);
  content.Add(*gtx.Ops);
  area.Pop();
  return dims;
}

}  // namespace zorvik::ui
