/*
 * Builds the mouse test tab: a chart of pointer updates per second above a canvas that fills the
 * remaining height. MouseTestState::Update drains the pointer events sent to the state's tag. It
 * tracks hover position, button flags and a press linger, and appends moved positions to a trail
 * and scroll amounts to a history. It then derives a scroll direction, samples the trail rate into
 * the graph and drops old entries. LayoutCanvas registers that tag over the canvas and draws the
 * fading rainbow trail, a hover ring and a mouse-and-scroll diagram from the same state, while
 * Layout prunes, charts and clears the graph.
 */
#include "src/ui/mouse_tab.h"

#include <cmath>
#include <numbers>
#include <variant>

#include "src/ui/chart.h"
#include "src/ui/paths.h"
#include "src/ui/toast.h"
#include "teglo/io/event.h"
#include "teglo/io/pointer.h"
#include "teglo/layout/flex.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
namespace pointer = teglo::io::pointer;
using FPoint = teglo::f32::Point;
using teglo::image::NRGBA;
using teglo::unit::Dp;

namespace {

// Radius of the hover ring around the pointer, converted with the context's density.
constexpr Dp kRingRadius{16};
constexpr Dp kChartHeight{144};
constexpr Dp kDiagramLabelLift{8};
// In pixels and used as is, unlike the Dp constants.
constexpr float kTrailWidth = 12;
// The kinds Update asks for: presses and releases set buttons, motion feeds the trail, scroll
// feeds the scroll history.
constexpr pointer::Kind kMouseKinds = pointer::Kind::kPress | pointer::Kind::kRelease | pointer::Kind::kMove |
                                      pointer::Kind::kDrag | pointer::Kind::kEnter | pointer::Kind::kLeave |
                                      pointer::Kind::kScroll;

// Ends p, which must have been begun on ops, and paints its stroke in color.
void Stroke(teglo::op::Ops& ops, NRGBA color, float width, clip::Path& p) {
  paint::FillShape(ops, color, clip::Stroke{.Path = p.End(), .Width = width}.Op());
}

void StrokeSegment(teglo::op::Ops& ops, NRGBA color, float width, FPoint a, FPoint b) {
  clip::Path p;
  p.Begin(ops);
  p.MoveTo(a);
  p.LineTo(b);
  Stroke(ops, color, width, p);
}

// Starts at the circle's rightmost point and turns a full circle around c, closed so the stroke
// has no open ends.
void StrokeRing(teglo::op::Ops& ops, NRGBA color, float width, FPoint c, float r) {
  clip::Path p;
  p.Begin(ops);
  p.MoveTo({c.X + r, c.Y});
  p.ArcTo(c, c, 2 * std::numbers::pi_v<float>);
  p.Close();
  Stroke(ops, color, width, p);
}

// Casts truncate toward zero, so 10.9 becomes 10 and -0.5 becomes 0.
teglo::image::Rectangle TruncRect(float x0, float y0, float x1, float y1) {
  return {{static_cast<int64_t>(x0), static_cast<int64_t>(y0)},
          {static_cast<int64_t>(x1), static_cast<int64_t>(y1)}};
}

void FillDisc(teglo::op::Ops& ops, NRGBA color, float x0, float y0, float x1, float y1) {
  const teglo::image::Rectangle r = TruncRect(x0, y0, x1, y1);
  // A rectangle that collapses on truncation, e.g. from 3.2 to 3.9, paints nothing.
  if (r.Empty()) return;
  paint::FillShape(ops, color, clip::Ellipse{r}.Op(ops));
}

// Caption text centred on x with its bottom edge at bottom.
void DrawLabel(const layout::Context& gtx, const Theme& th, const char* text, float x, float bottom) {
  // Minimum cleared so the label takes its natural size instead of being stretched to the caller's
  // minimum.
  layout::Context g = gtx;
  g.Constraints.Min = {};
  // Recorded first so its size is known before placement; the recorded call is then replayed under
  // the offset.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const layout::Dimensions d = TabText(th, TextCaption, text, th.Palette.TextSecondary).Layout(g);
  const teglo::op::CallOp call = m.Stop();
  // For example, a 60 by 16 label at x 200 with bottom 80 is placed at (170, 64).
  teglo::op::TransformStack t =
      teglo::op::Offset({static_cast<int64_t>(x) - d.Size.X / 2, static_cast<int64_t>(bottom) - d.Size.Y})
          .Push(*gtx.Ops);
  call.Add(*gtx.Ops);
  t.Pop();
}

// All three flags are replaced from the event's button mask, so a release leaving no bits set
// clears them all.
void SetButtons(MouseTestState& s, pointer::Buttons b) {
  s.LeftPressed = (b & pointer::Buttons::kPrimary) != pointer::Buttons{};
  s.RightPressed = (b & pointer::Buttons::kSecondary) != pointer::Buttons{};
  s.MiddlePressed = (b & pointer::Buttons::kTertiary) != pointer::Buttons{};
}

void DrawMouseTopView(const layout::Context& gtx, const Theme& th, const MouseTestState& s, float cx,
                      float cy, float mw, float mh) {
  teglo::op::Ops& ops = *gtx.Ops;
  const float left = cx - mw / 2, right = cx + mw / 2, top = cy - mh / 2, bottom = cy + mh / 2;
  // The corner radius is a quarter of the width, and dy, the line between buttons and palm, sits
  // 35% down; at mw 40, k is 10.
  const float k = 0.25f * mw;
  const float dy = top + 0.35f * mh;
  const int64_t ki = static_cast<int64_t>(k);
  const Palette& pal = th.Palette;
  paint::FillShape(ops, pal.Separator, clip::UniformRRect(TruncRect(left, top, right, bottom), ki).Op(ops));
  if (s.VisualLeftPressed(gtx.Now)) {
    // Lit halves are inset one pixel and run from the top to dy, split at the centre line.
    paint::FillShape(ops, kColorLitButton,
                     clip::UniformRRect(TruncRect(left + 1, top + 1, cx, dy), ki).Op(ops));
  }
  if (s.VisualRightPressed(gtx.Now)) {
    paint::FillShape(ops, kColorLitButton,
                     clip::UniformRRect(TruncRect(cx, top + 1, right - 1, dy), ki).Op(ops));
  }
  const float wy = top + 0.18f * mh;
  const float w = 0.08f * mw;
  // The wheel is a filled ellipse twice as tall as wide when pressed, otherwise a ring of radius
  // w, where w is 8% of the width.
  if (s.VisualMiddlePressed(gtx.Now)) {
    FillDisc(ops, pal.Primary, cx - w, wy - 2 * w, cx + w, wy + 2 * w);
  } else {
    StrokeRing(ops, pal.TextSecondary, 2, {cx, wy}, w);
  }
  {
    // The outline and dividing lines are drawn after the fills, so they stay visible over lit
    // halves.
    clip::Path p;
    p.Begin(ops);
    RoundRect(p, left, top, right, bottom, k);
    Stroke(ops, pal.TextSecondary, 2, p);
  }
  StrokeSegment(ops, pal.TextSecondary, 2, {left + k / 2, dy}, {right - k / 2, dy});
  StrokeSegment(ops, pal.TextSecondary, 2, {cx, top + k / 2}, {cx, dy});
}

void DrawScrollIndicator(const layout::Context& gtx, const Theme& th, const MouseTestState& s, float cx,
                         float cy, float r) {
  teglo::op::Ops& ops = *gtx.Ops;
  const Palette& pal = th.Palette;
  FillDisc(ops, pal.Surface, cx - r, cy - r, cx + r, cy + r);
  StrokeRing(ops, pal.TextSecondary, 1.5f, {cx, cy}, r);
  FillDisc(ops, pal.TextSecondary, cx - 3, cy - 3, cx + 3, cy + 3);
  // With no recent scroll only the backing disc, ring and centre dot are drawn.
  if (s.ScrollDir.X == 0 && s.ScrollDir.Y == 0) return;
  // The arrow runs from the centre to 85% of the radius along ScrollDir, with two head strokes 0.3
  // r long at 30 degrees either side of the reversed direction. With ScrollDir (0, 1) and r 40,
  // the tip sits 34 px below the centre and each head stroke is 12 px.
  const FPoint tip{cx + 0.85f * r * s.ScrollDir.X, cy + 0.85f * r * s.ScrollDir.Y};
  const double a = std::atan2(s.ScrollDir.Y, s.ScrollDir.X);
  const double head = 0.3 * r;
  constexpr double kSpread = std::numbers::pi / 6;
  clip::Path p;
  p.Begin(ops);
  p.MoveTo({cx, cy});
  p.LineTo(tip);
  for (double ang : {a - kSpread, a + kSpread}) {
    p.MoveTo(tip);
    p.LineTo(
        {tip.X - static_cast<float>(head * std::cos(ang)), tip.Y - static_cast<float>(head * std::sin(ang))});
  }
  Stroke(ops, pal.Primary, 2.5f, p);
}

void DrawMouseAndScroll(const layout::Context& gtx, const Theme& th, const MouseTestState& s, float w,
                        float h) {
  // At h 300 the mouse is 105 tall and 70 wide, the gap 21 and the scroll radius 52.5, so the pair
  // is 196 wide. At w 400 it starts at x 102, with the mouse centre at 137 and the scroll centre
  // at 245.5.
  const float mh = 0.35f * h;
  const float mw = mh * 2 / 3;
  const float g = 0.3f * mw;
  const float r = 0.5f * mh;
  const float x0 = (w - (g + mw + 2 * r)) / 2;
  const float cy = h / 2;
  const float mouse_x = x0 + mw / 2;
  const float scroll_x = x0 + mw + g + r;
  // The scroll circle's diameter equals the mouse's height, so one shared label bottom clears both
  // figures.
  const float label_bottom = cy - r - static_cast<float>(gtx.Dp(kDiagramLabelLift));
  DrawLabel(gtx, th, "Buttons", mouse_x, label_bottom);
  DrawLabel(gtx, th, "Scroll", scroll_x, label_bottom);
  DrawMouseTopView(gtx, th, s, mouse_x, cy, mw, mh);
  DrawScrollIndicator(gtx, th, s, scroll_x, cy, r);
}

layout::Dimensions LayoutCanvas(const layout::Context& gtx, const Theme& th, MouseTestState& s) {
  teglo::op::Ops& ops = *gtx.Ops;
  const int64_t w = gtx.Constraints.Max.X, h = gtx.Constraints.Max.Y;
  // Records the canvas size so InsideCanvas can reject trail points outside it.
  s.SetCanvas({w, h});
  // The clip bounds both the event area registered for the state's tag and the Surface fill to the
  // canvas.
  clip::Stack area = clip::Rect{{{0, 0}, {w, h}}}.Push(ops);
  teglo::io::event::Op(ops, s.Tag());
  paint::Fill(ops, th.Palette.Surface);

  const auto& trail = s.Trail();
  if (trail.size() >= 2) {
    // Frames keep coming while the trail has segments, so they go on fading without new input.
    ScheduleAnimation(gtx);
    const double n = static_cast<double>(trail.size());
    for (size_t i = 1; i < trail.size(); ++i) {
      // Opacity falls linearly with the age of a segment's newer end and reaches zero at one
      // second; at 0.25 s it is 0.75, an alpha byte of 191.
      const double alpha = 1 - std::chrono::duration<double>(gtx.Now - trail[i].t).count();
      if (alpha <= 0) continue;
      // The hue cycles twice along the trail: with 10 samples, segment 5 gets t = 1.0, which wraps
      // back to red.
      NRGBA c = RainbowColor(2 * static_cast<double>(i) / n);
      c.A = static_cast<uint8_t>(255 * alpha);
      StrokeSegment(ops, c, kTrailWidth, trail[i - 1].pos, trail[i].pos);
    }
  }
  const bool visual = s.VisualPressed(gtx.Now);
  if (s.Hovering || visual) {
    const float r = static_cast<float>(gtx.Dp(kRingRadius));
    const FPoint c = s.HoverPos;
    // A press fills the ring; hover alone only outlines it.
    if (visual) FillDisc(ops, kColorHoverFill, c.X - r, c.Y - r, c.X + r, c.Y + r);
    StrokeRing(ops, kColorHoverStroke, 2, c, r);
  }
  // While a press still shows but no button is held, keep redrawing so the display changes once it
  // stops showing, even without input.
  if (visual && !s.AnyButtonPressed()) ScheduleAnimation(gtx);
  DrawMouseAndScroll(gtx, th, s, static_cast<float>(w), static_cast<float>(h));
  DrawCanvasHint(gtx, th, kMouseCanvasHint, w, h);
  area.Pop();
  return {.Size = {w, h}};
}

}  // namespace

// Six times the fractional part of t gives a sector and a position f within it. For example, t
// 0.25 gives h 1.5, sector 1, f 0.5 and {127, 255, 0}. Through floor, negative t also wraps into
// the same range.
NRGBA RainbowColor(double t) {
  const double h = (t - std::floor(t)) * 6;
  const int sector = static_cast<int>(h);
  const double f = h - sector;
  const auto up = static_cast<uint8_t>(255 * f);
  const auto down = static_cast<uint8_t>(255 * (1 - f));
  switch (sector) {
    case 0:
      return {255, up, 0, 255};
    case 1:
      return {down, 255, 0, 255};
    case 2:
      return {0, 255, up, 255};
    case 3:
      return {0, down, 255, 255};
    case 4:
      return {up, 0, 255, 255};
    default:
      return {255, 0, down, 255};
  }
}

void MouseTestState::ClearHover() {
  Hovering = false;
  // Leaving also drops the held buttons; the press linger set by Press is left as is.
  LeftPressed = RightPressed = MiddlePressed = false;
}

void MouseTestState::Press(TimePoint now) {
  // The linger copies which buttons were down, so a brief click still shows until pressed_until_.
  pressed_until_ = now + kPressLinger;
  linger_left_ = LeftPressed;
  linger_right_ = RightPressed;
  linger_middle_ = MiddlePressed;
}

bool MouseTestState::InsideCanvas(FPoint p) const {
  // A canvas of zero size, as before the first layout, accepts every point.
  if (canvas_.X == 0 && canvas_.Y == 0) return true;
  return p.X >= 0 && p.Y >= 0 && p.X <= static_cast<float>(canvas_.X) && p.Y <= static_cast<float>(canvas_.Y);
}

void MouseTestState::Update(const layout::Context& gtx) {
  const TimePoint now = gtx.Now;
  // Only events for the state's tag and these kinds, with scroll amounts bounded to -10 to 10 on
  // each axis.
  const pointer::Filter filter{
      .Target = Tag(), .Kinds = kMouseKinds, .ScrollX = {-10, 10}, .ScrollY = {-10, 10}};
  while (std::optional<teglo::io::event::Event> ev = gtx.Event(filter)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    // Events other than pointer events are skipped.
    if (e == nullptr) continue;
    switch (e->Kind) {
      case pointer::Kind::kPress:
        SetHover(e->Position);
        SetButtons(*this, e->Buttons);
        Press(now);
        break;
      case pointer::Kind::kRelease:
        SetButtons(*this, e->Buttons);
        break;
      case pointer::Kind::kMove:
      case pointer::Kind::kDrag:
      case pointer::Kind::kEnter:
        SetHover(e->Position);
        // Points are added only inside the canvas and only when the position changed, so repeated
        // events at one spot add no updates.
        if (InsideCanvas(e->Position) && (trail_.empty() || trail_.back().pos != e->Position)) {
          RecordTrail(e->Position, now);
        }
        SetButtons(*this, e->Buttons);
        break;
      case pointer::Kind::kLeave:
        ClearHover();
        break;
      case pointer::Kind::kScroll:
        SetHover(e->Position);
        RecordScroll(e->Scroll, now);
        break;
      default:
        break;
    }
  }
  // Run after draining, even when no event came, so old scrolls and trail points expire on quiet
  // frames.
  UpdateScrollDir(now);
  PruneTrail(now);
}

void MouseTestState::UpdateScrollDir(TimePoint now) {
  const TimePoint cutoff = now - kScrollWindow;
  // Keeps only samples newer than the cutoff; one exactly at it is dropped.
  std::erase_if(scroll_history_, [&](const ScrollSample& s) { return !(s.t > cutoff); });
  float sx = 0, sy = 0;
  for (const ScrollSample& s : scroll_history_) {
    sx += s.scroll.X;
    sy += s.scroll.Y;
  }
  const float len = std::hypot(sx, sy);
  // The sum is normalised to unit length, so (3, 4) gives (0.6, 0.8); opposite scrolls that cancel
  // give a zero direction and no arrow.
  ScrollDir = len < 0.001f ? FPoint{} : FPoint{sx / len, sy / len};
}

void MouseTestState::PruneTrail(TimePoint now) {
  // The rate is sampled before old points are pruned, from the trail as it stands.
  if (trail_.size() >= 2) SampleGraph(now);
  const TimePoint cutoff = now - kTrailAge;
  std::erase_if(trail_, [&](const TrailSample& s) { return !(s.t > cutoff); });
}

void MouseTestState::SampleGraph(TimePoint now) {
  // Adds a sample only when the graph reports one due.
  if (!graph_.Due(now) || trail_.size() < 2) return;
  graph_.Add(now, {now, TrailStats().UpdatesPerSec});
}

MouseTestState::TrailStatsResult MouseTestState::TrailStats() const {
  if (trail_.size() < 2) return {};
  const double span = std::chrono::duration<double>(trail_.back().t - trail_.front().t).count();
  if (span <= 0) return {};
  // Samples per second over the trail's time span: 31 samples across 0.5 s give 62. A zero span
  // returns the default result.
  return {static_cast<double>(trail_.size()) / span};
}

layout::Dimensions MouseTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Min raised to Max so the tab fills its space and the flexed canvas gets the full remaining
  // height.
  g.Constraints.Min = g.Constraints.Max;
  MouseTestState& s = *State;
  // A clear click empties the graph before this frame's pruning and charting.
  if (s.ClearClick.Clicked(g)) s.Graph().Clear();
  s.Graph().Prune(g.Now, ChartVisibleDuration(g, 1));
  const auto& samples = s.Graph().Samples();
  ChartBandStyle band;
  band.Theme = Theme;
  band.Clear = &s.ClearClick;
  band.ItemHeight = kChartHeight;
  // The series reads samples through lambdas holding a reference, used only while the band lays
  // out in this call.
  band.Rows = {{ChartItem(*Theme, g,
                          ChartSeries{.label = "Updates per second",
                                      .n = samples.size(),
                                      .time = [&samples](size_t i) { return samples[i].t; },
                                      .value = [&samples](size_t i) { return samples[i].ups; }})}};
  // The band keeps its own height; the canvas takes what is left.
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      g, {layout::Rigid([&](layout::Context g2) { return band.Layout(g2); }),
          layout::Flexed(1, [&](layout::Context g2) { return LayoutCanvas(g2, *Theme, s); })});
}

}  // namespace zorvik::ui
