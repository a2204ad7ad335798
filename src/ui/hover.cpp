#include "src/ui/hover.h"

#include <variant>

#include "teglo/io/event.h"
#include "teglo/io/pointer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace zorvik::ui {

namespace {

namespace pointer = teglo::io::pointer;

constexpr pointer::Kind kHoverKinds =
    pointer::Kind::kCancel | pointer::Kind::kMove | pointer::Kind::kEnter | pointer::Kind::kLeave;

}  // namespace

void HoverArea::ProcessEvents(const teglo::layout::Context& gtx) {
  const pointer::Filter filter{.Target = teglo::io::event::TagOf(this), .Kinds = kHoverKinds};
  while (std::optional<teglo::io::event::Event> ev = gtx.Event(filter)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    switch (e->Kind) {
      case pointer::Kind::kCancel:
      case pointer::Kind::kLeave:
        hovered_ = false;
        break;
      case pointer::Kind::kMove:
        pos_ = e->Position.Round();
        break;
      case pointer::Kind::kEnter:
        hovered_ = true;
        pos_ = e->Position.Round();
        break;
      default:
        break;
    }
  }
}

teglo::layout::Dimensions HoverArea::Layout(const teglo::layout::Context& gtx, teglo::layout::Widget w) {
  ProcessEvents(gtx);
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const teglo::layout::Dimensions dims = w(gtx);
  const teglo::op::CallOp content = m.Stop();
  teglo::op::clip::Stack area = teglo::op::clip::Rect{{{0, 0}, dims.Size}}.Push(*gtx.Ops);
  teglo::io::event::Op(*gtx.Ops, teglo::io::event::TagOf(this));
  content.Add(*gtx.Ops);
  area.Pop();
  return dims;
}

void TooltipState::Show(std::string_view text, teglo::image::Point anchor, TimePoint now) {
  if (text != text_) {
    since_ = now;
    text_ = text;
  }
  anchor_ = anchor;
  published_ = true;
}

bool TooltipState::Visible(TimePoint now) const { return !text_.empty() && now >= since_ + TooltipDelay; }

void TooltipState::Settle() {
  if (published_) return;
  text_.clear();
  since_ = {};
}

}  // namespace zorvik::ui
