/*
 * Turns pointer events into a hover flag and position, and draws the delayed tooltip. A HoverArea
 * drains the events tagged with its own address, then lays its widget out as the input area under
 * that tag. TooltipState keeps the published text, its anchor and when that text first appeared.
 * TooltipStyle::Layout settles the frame's publishing, then either asks for a redraw at the end of
 * the delay or measures the label, places the bubble and paints it.
 */
#include "src/ui/hover.h"

#include <algorithm>
#include <variant>

#include "src/ui/input_area.h"
#include "teglo/io/event.h"
#include "teglo/io/pointer.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace {

namespace pointer = teglo::io::pointer;

// Presses, releases and scrolls are not asked for, since they do not change hover state.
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
      // A move updates only the position; only an enter sets hovered_.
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
  return LayoutInputArea(gtx, teglo::io::event::TagOf(this), w);
}

void TooltipState::Show(std::string_view text, teglo::image::Point anchor, TimePoint now) {
  // The same text keeps since_, so calls repeated frame after frame let the delay run out.
  if (text != text_) {
    since_ = now;
    text_ = text;
  }
  anchor_ = anchor;
  published_ = true;
}

// With since_ at 0 ms, now 399 ms gives false and 400 ms gives true.
bool TooltipState::Visible(TimePoint now) const { return !text_.empty() && now >= since_ + TooltipDelay; }

void TooltipState::Settle() {
  if (published_) return;
  text_.clear();
  since_ = {};
}

teglo::layout::Dimensions TooltipStyle::Layout(const teglo::layout::Context& gtx) const {
  State->Settle();
  if (State->text_.empty()) return {};
  if (!State->Visible(Now)) {
    // Asks for a frame when the delay ends, so the bubble appears without further input.
    if (gtx.Enabled()) gtx.Execute(teglo::op::InvalidateCmd{.At = State->since_ + TooltipDelay});
    return {};
  }

  teglo::layout::Context content_gtx = gtx;
  content_gtx.Constraints.Min = {};
  // The label is recorded first so its size is known before the background that goes under it is
  // painted.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  teglo::material::LabelStyle label = teglo::material::Label(Theme->Material, TextSmall, State->text_);
  label.Color = Theme->Palette.TooltipFg;
  label.MaxLines = 1;
  const teglo::layout::Dimensions dims =
      teglo::layout::Inset{.Top = TooltipPadV, .Bottom = TooltipPadV, .Left = TooltipPadH, .Right = TooltipPadH}
          .Layout(content_gtx, label);
  const teglo::op::CallOp content = m.Stop();

  const int64_t w = dims.Size.X;
  const int64_t h = dims.Size.Y;
  const int64_t gap = gtx.Dp(TooltipGap);
  const teglo::image::Point anchor = State->anchor_;
  // With Max.X 500 and w 120: anchor.X 480 gives min(380, 420) = 380; anchor.X 40 gives -20, which
  // is clamped to 0.
  int64_t x = std::min(gtx.Constraints.Max.X - w, anchor.X - w / 2);
  if (x < 0) x = 0;
  // Below the anchor, unless that runs off the bottom and there is room above.
  int64_t y = anchor.Y + gap;
  // With Max.Y 600, anchor.Y 580, gap 6 and h 30: 616 > 600 and 544 >= 0, so y becomes 544.
  if (anchor.Y + gap + h > gtx.Constraints.Max.Y && anchor.Y - gap - h >= 0) y = anchor.Y - gap - h;

  teglo::op::TransformStack offset = teglo::op::Offset({x, y}).Push(*gtx.Ops);
  teglo::op::paint::FillShape(
      *gtx.Ops, Theme->Palette.TooltipBg,
      teglo::op::clip::UniformRRect({{0, 0}, {w, h}}, gtx.Dp(TooltipRound)).Op(*gtx.Ops));
  content.Add(*gtx.Ops);
  offset.Pop();
  return dims;
}

}  // namespace zorvik::ui
