#include "src/ui/markers.h"

#include <utility>

#include "teglo/f32/f32.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace {

namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
using teglo::f32::Point;
using teglo::image::NRGBA;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::unit::Dp;

// Marks are drawn on a grid of this many units per side, scaled to the size asked for.
constexpr float kMarkGrid = 20;
// Stroke width of tick and check mark, in grid units.
constexpr float kMarkStroke = 2.5f;

// Paints the stroke of an open three-point mark (grid units times f) in color.
void StrokeMark(const Context& gtx, const Point (&pts)[3], float f, NRGBA color) {
  clip::Path p;
  p.Begin(*gtx.Ops);
  p.MoveTo({pts[0].X * f, pts[0].Y * f});
  p.LineTo({pts[1].X * f, pts[1].Y * f});
  p.LineTo({pts[2].X * f, pts[2].Y * f});
  paint::FillShape(*gtx.Ops, color, clip::Stroke{p.End(), kMarkStroke * f}.Op());
}

}  // namespace

Dimensions StatusDotStyle::Layout(const Context& gtx) const {
  const int64_t d = gtx.Dp(Size);
  const teglo::image::Point square{d, d};
  paint::FillShape(*gtx.Ops, Color, clip::Ellipse{{{0, 0}, square}}.Op(*gtx.Ops));
  return {square, 0};
}

StatusDotStyle StatusDot(const Theme& th, bool online) {
  return {.Color = online ? th.Palette.Online : th.Palette.Offline, .Size = DotSizeLarge};
}

LatencyBadgeStyle LatencyBadge(const Theme& th, std::string text) { return {&th, std::move(text)}; }

Dimensions LatencyBadgeStyle::Layout(const Context& gtx) const {
  return LayoutBadge(gtx, *Theme, Text, Theme->Palette.BgLight, Theme->Palette.TextSecondary);
}

Dimensions LayoutBadge(const Context& gtx, const Theme& th, const std::string& text, NRGBA background,
                       NRGBA text_color) {
  teglo::material::LabelStyle label = teglo::material::Label(th.Material, TextTiny, text);
  label.Color = text_color;
  const teglo::layout::Inset inset{.Top = Dp(2), .Bottom = Dp(2), .Left = SpaceS, .Right = SpaceS};
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const Dimensions d = inset.Layout(gtx, label);
  const teglo::op::CallOp call = m.Stop();
  paint::FillShape(*gtx.Ops, background,
                   clip::UniformRRect({{0, 0}, d.Size}, gtx.Dp(BadgeRadius)).Op(*gtx.Ops));
  call.Add(*gtx.Ops);
  return d;
}

Dimensions Tick(const Context& gtx, Dp size, NRGBA color) {
  const int64_t s = gtx.Dp(size);
  StrokeMark(gtx, {{3, 10.5f}, {8, 15}, {17, 5.5f}}, static_cast<float>(s) / kMarkGrid, color);
  return {{s, s}, 0};
}

Dimensions CheckboxStyle::Layout(const Context& gtx) const {
  const int64_t s = gtx.Dp(CheckboxSize);
  const int64_t r = gtx.Dp(Dp(4));
  const int64_t b = gtx.Dp(Dp(1.5f));
  const Palette& pal = Theme->Palette;
  if (Checked) {
    paint::FillShape(*gtx.Ops, pal.Primary, clip::UniformRRect({{0, 0}, {s, s}}, r).Op(*gtx.Ops));
    StrokeMark(gtx, {{4, 10}, {8.5f, 14.5f}, {16, 7}}, static_cast<float>(s) / kMarkGrid, pal.White);
    return {{s, s}, 0};
  }
  // The outline runs along the middle of a border of width b lying inside the square; its corners
  // are quadratic curves with their control points on the square's corners.
  const float fb = static_cast<float>(b), fr = static_cast<float>(r);
  const float h = fb / 2, e = static_cast<float>(s) - h;
  clip::Path p;
  p.Begin(*gtx.Ops);
  p.MoveTo({h + fr, h});
  p.LineTo({e - fr, h});
  p.QuadTo({e, h}, {e, h + fr});
  p.LineTo({e, e - fr});
  p.QuadTo({e, e}, {e - fr, e});
  p.LineTo({h + fr, e});
  p.QuadTo({h, e}, {h, e - fr});
  p.LineTo({h, h + fr});
  p.QuadTo({h, h}, {h + fr, h});
  p.Close();
  paint::FillShape(*gtx.Ops, pal.TextTertiary, clip::Stroke{p.End(), fb}.Op());
  return {{s, s}, 0};
}

}  // namespace zorvik::ui
