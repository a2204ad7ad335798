/*
 * Turns a pen's tilt_x and tilt_y degrees into a lean, an azimuth, a capped direction vector and a
 * lean class, and draws three small gauges from a few stroke and fill primitives. Each gauge's
 * ToInstrument packs a label, size, text readings and a Body that later draws a copy of the gauge
 * into the context's ops. Draw dereferences Theme, so it must be set before the Body runs.
 */
#include "src/ui/pencil_gauges.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
using GaugePoint = teglo::f32::Point;
using teglo::image::NRGBA;

const double kPencilMaxLean = std::atan(std::numbers::pi / 2) * 180 / std::numbers::pi;

namespace {

constexpr double kDegToRad = std::numbers::pi / 180;

void GaugeLine(teglo::op::Ops& ops, NRGBA color, float width, GaugePoint a, GaugePoint b) {
  clip::Path p;
  p.Begin(ops);
  p.MoveTo(a);
  p.LineTo(b);
  paint::FillShape(ops, color, clip::Stroke{.Path = p.End(), .Width = width}.Op());
}

// The Separator grid lines of the chart at its grid fractions.
void GaugeGrid(teglo::op::Ops& ops, const Theme& th, float w, float h) {
  // Fractions count up from the bottom: f = 0.25 on a 100 px gauge gives y = 75.
  for (double f : kChartGridFracs) {
    const float y = static_cast<float>(1 - f) * h;
    GaugeLine(ops, th.Palette.Separator, 0.5f, {0, y}, {w, y});
  }
}

void GaugeOutline(teglo::op::Ops& ops, const Theme& th, teglo::image::Point size) {
  paint::FillShape(ops, th.Palette.Separator,
                   clip::Stroke{.Path = clip::UniformRRect({{0, 0}, size}, 4).Path(ops), .Width = 1}.Op());
}

}  // namespace

TiltAngles TiltAnglesOf(float tilt_x, float tilt_y) {
  const double tx = tilt_x, ty = tilt_y;
  TiltAngles a;
  // Both tilts are combined into one angle, taken in radians and put through atan. Tilts (30, 40)
  // give hypot 50° = 0.873 rad, and atan of that is 0.718 rad, a lean of about 41°.
  a.lean = std::atan(std::hypot(tx, ty) * kDegToRad) / kDegToRad;
  // atan2 gives −180° to 180°, and a negative result is turned once, so tilts (0, −10) give −90°
  // and then 270°.
  a.azimuth = std::atan2(ty, tx) / kDegToRad;
  if (a.azimuth < 0) a.azimuth += 360;
  return a;
}

GaugePoint TiltVector(float tilt_x, float tilt_y) {
  const TiltAngles a = TiltAnglesOf(tilt_x, tilt_y);
  // Tilting both axes can lean past kPencilMaxLean: (90, 90) gives about 66°. The fraction is
  // therefore capped at 1, and a zero tilt gives a zero vector.
  const double f = std::min(a.lean / kPencilMaxLean, 1.0);
  const double az = a.azimuth * kDegToRad;
  return {static_cast<float>(f * std::cos(az)), static_cast<float>(f * std::sin(az))};
}

std::string LeanClass(double lean) {
  // Each bound is exclusive, so exactly 10° is Angled and 45° or more is Flat.
  if (lean < 10) return "Upright";
  if (lean < 30) return "Angled";
  if (lean < 45) return "Leaning";
  return "Flat";
}

void DrawGaugeArrow(const teglo::layout::Context& gtx, NRGBA color, GaugePoint c, double angle,
                    float length) {
  if (length <= 0) return;
  const double len = length;
  const GaugePoint tip{c.X + static_cast<float>(len * std::cos(angle)),
                       c.Y + static_cast<float>(len * std::sin(angle))};
  // Each head leg is 28% of the shaft, drawn back from the tip at 30° to either side.
  const double head = 0.28 * len;
  clip::Path p;
  p.Begin(*gtx.Ops);
  p.MoveTo(c);
  p.LineTo(tip);
  for (double a : {angle - std::numbers::pi / 6, angle + std::numbers::pi / 6}) {
    p.MoveTo(tip);
    p.LineTo(
        {tip.X - static_cast<float>(head * std::cos(a)), tip.Y - static_cast<float>(head * std::sin(a))});
  }
  paint::FillShape(*gtx.Ops, color, clip::Stroke{.Path = p.End(), .Width = 2}.Op());
}

void StrokeCircle(const teglo::layout::Context& gtx, NRGBA color, GaugePoint c, float r, float width) {
  clip::Path p;
  p.Begin(*gtx.Ops);
  p.MoveTo({c.X + r, c.Y});
  // A full turn about c, starting from the point r to its right, then closed.
  p.ArcTo(c, c, 2 * std::numbers::pi_v<float>);
  p.Close();
  paint::FillShape(*gtx.Ops, color, clip::Stroke{.Path = p.End(), .Width = width}.Op());
}

void FillDot(const teglo::layout::Context& gtx, NRGBA color, GaugePoint c, float r) {
  // Corners are truncated to whole pixels, so a small dot can vanish: c.X = 10.7 with r = 0.2
  // gives 10 and 10, an empty box that is skipped.
  const teglo::image::Rectangle box{{static_cast<int64_t>(c.X - r), static_cast<int64_t>(c.Y - r)},
                                    {static_cast<int64_t>(c.X + r), static_cast<int64_t>(c.Y + r)}};
  if (box.Empty()) return;
  paint::FillShape(*gtx.Ops, color, clip::Ellipse{box}.Op(*gtx.Ops));
}

Instrument PressureBar::ToInstrument() const {
  // The reading uses the clamped value, so 0.456 reads 46% and 1.3 reads 100%.
  const float p = std::clamp(Pressure, 0.0f, 1.0f);
  // Body captures the gauge by value, so it can draw after this temporary is gone; only the Theme
  // pointer is shared.
  return Instrument{.Theme = Theme,
                    .Label = "Pressure",
                    .Size = Size,
                    .Body = [g = *this](const teglo::layout::Context& gtx) { g.Draw(gtx); },
                    .Readings = {{{"", fmt::format("{:.0f}%", 100 * p)}}},
                    .Clear = nullptr};
}

void PressureBar::Draw(const teglo::layout::Context& gtx) const {
  teglo::op::Ops& ops = *gtx.Ops;
  const float w = static_cast<float>(Size.X), h = static_cast<float>(Size.Y);
  GaugeGrid(ops, *Theme, w, h);
  const float p = std::clamp(Pressure, 0.0f, 1.0f);
  // The fill truncates to whole pixels and grows from the bottom edge: p = 0.5 on h = 100 fills y
  // 50 to 100.
  const int64_t fill = static_cast<int64_t>(p * h);
  if (fill > 0) {
    // The fill is clipped to the outline's 4 px rounded rectangle so its corners stay inside the
    // border drawn after it.
    clip::Stack c = clip::UniformRRect({{0, 0}, Size}, 4).Push(ops);
    paint::FillShape(ops, Theme->Palette.Primary, clip::Rect{{{0, Size.Y - fill}, Size}}.Op());
    c.Pop();
  }
  GaugeOutline(ops, *Theme, Size);
}

Instrument RollDial::ToInstrument() const {
  return Instrument{.Theme = Theme,
                    .Label = "Barrel roll",
                    .Size = Size,
                    .Body = [g = *this](const teglo::layout::Context& gtx) { g.Draw(gtx); },
                    .Readings = {{{"", fmt::format("{:.0f}\u00b0", Rotation)}}},
                    .Clear = nullptr};
}

void RollDial::Draw(const teglo::layout::Context& gtx) const {
  const float w = static_cast<float>(Size.X), h = static_cast<float>(Size.Y);
  const GaugePoint c{w / 2, h / 2};
  // One pixel inside half the smaller side keeps the circle's stroke within the gauge.
  const float r = std::min(w, h) / 2 - 1;
  StrokeCircle(gtx, Theme->Palette.Separator, c, r, 1);
  // A roll of 90° points the arrow straight up.
  DrawGaugeArrow(gtx, Theme->Palette.Primary, c, -static_cast<double>(Rotation) * kDegToRad, 0.82f * r);
  FillDot(gtx, Theme->Palette.TextSecondary, c, 2.5f);
}

// X and Y map the capped tilt vector from −1..1 to 0..100. A pen with no tilt reads 50 and 50, and
// a full lean towards azimuth 180° reads X 0.
Instrument TiltPlane::ToInstrument() const {
  const TiltAngles a = TiltAnglesOf(TiltX, TiltY);
  const GaugePoint v = TiltVector(TiltX, TiltY);
  return Instrument{
      .Theme = Theme,
      .Label = "Tilt",
      .Size = Size,
      .Body = [g = *this](const teglo::layout::Context& gtx) { g.Draw(gtx); },
      .Readings = {{{"X", fmt::format("{:.0f}", 50 + 50 * v.X)}, {"Y", fmt::format("{:.0f}", 50 + 50 * v.Y)}},
                   {{"Angle", fmt::format("{:.0f}\u00b0", a.azimuth)}},
                   {{"Held", LeanClass(a.lean)}}},
      .Clear = nullptr};
}

void TiltPlane::Draw(const teglo::layout::Context& gtx) const {
  teglo::op::Ops& ops = *gtx.Ops;
  const float w = static_cast<float>(Size.X), h = static_cast<float>(Size.Y);
  const GaugePoint c{w / 2, h / 2};
  const float r = std::min(w, h) / 2 - 1;
  {
    clip::Path p;
    p.Begin(ops);
    p.MoveTo({0, h / 2});
    p.LineTo({w, h / 2});
    p.MoveTo({w / 2, 0});
    p.LineTo({w / 2, h});
    paint::FillShape(ops, Theme->Palette.Separator, clip::Stroke{.Path = p.End(), .Width = 0.5f}.Op());
  }
  StrokeCircle(gtx, Theme->Palette.Separator, c, r, 0.5f);
  const TiltAngles a = TiltAnglesOf(TiltX, TiltY);
  // A lean of 0.5° or less draws no arrow, the same threshold as PenShadow. The arrow's length is
  // TiltVector's capped fraction times r.
  if (a.lean > 0.5) {
    const float f = static_cast<float>(std::min(a.lean / kPencilMaxLean, 1.0));
    DrawGaugeArrow(gtx, Theme->Palette.Primary, c, a.azimuth * kDegToRad, f * r);
  }
  FillDot(gtx, Theme->Palette.TextSecondary, c, 2.5f);
  GaugeOutline(ops, *Theme, Size);
}

}  // namespace zorvik::ui
