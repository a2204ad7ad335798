/*
 * Collects one window's pen input into a locked state and draws it as the Pencil tab. Each frame,
 * Update drains the pointer events aimed at the state's tag through HandlePointerEvent, which
 * records the pen fields, appends trail samples while the primary button is down, counts updates
 * and feeds the graph. PruneTrail then keeps statistics and ages the trail out. Layout takes one
 * Snapshot and draws only from it. The trail passes through DecimateTrail, TrailRuns and
 * BuildTrailOps into a recording that is replayed until its key changes. The Locked helpers expect
 * their public caller to hold mu_.
 */
#include "src/ui/pencil_tab.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "src/ui/chart.h"
#include "src/ui/mouse_tab.h"
#include "src/ui/pencil_gauges.h"
#include "src/ui/toast.h"
#include "teglo/io/event.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
namespace pointer = teglo::io::pointer;
using PenPoint = teglo::f32::Point;
using teglo::image::NRGBA;
using teglo::unit::Dp;

namespace {

constexpr Dp kPencilCircle{35};
constexpr Dp kPencilBandHeight{104};
constexpr Dp kStatsLineHeight{26};
constexpr Dp kPressureGaugeWidth{76};
constexpr Dp kDialGaugeWidth{104};
constexpr Dp kDotSpacing{20};
constexpr Dp kDotRadius{1.5f};
constexpr float kDecimateSpacing = 2.5f;
// 80 ms: an unchanged trail is re-recorded for its fade at most once per step.
constexpr std::chrono::nanoseconds kFadeStep{80'000'000};
constexpr pointer::Kind kPencilKinds = pointer::Kind::kCancel | pointer::Kind::kPress |
                                       pointer::Kind::kRelease | pointer::Kind::kMove | pointer::Kind::kDrag |
                                       pointer::Kind::kEnter | pointer::Kind::kLeave;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The distance between two samples: differences in float, the rest in double.
double SampleGap(const PencilTrailSample& a, const PencilTrailSample& b) {
  const float dx = b.pos.X - a.pos.X;
  const float dy = b.pos.Y - a.pos.Y;
  return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

NRGBA WithAlpha(NRGBA c, uint8_t a) {
  c.A = a;
  return c;
}

}  // namespace

// ---- State

void PencilTestState::Update(const layout::Context& gtx) {
  // Only events for this state's tag pass; Canvas registers that tag over the canvas area.
  const pointer::Filter filter{.Target = Tag(), .Kinds = kPencilKinds};
  while (std::optional<teglo::io::event::Event> ev = gtx.Event(filter)) {
    if (const auto* e = std::get_if<pointer::Event>(&*ev)) HandlePointerEvent(*e, gtx.Now);
  }
  // Pruning runs after the frame's events, so statistics come from the full trail before old
  // samples drop.
  PruneTrail(gtx.Now);
}

void PencilTestState::HandlePointerEvent(const pointer::Event& e, PencilTime now) {
  // A cancel passes whatever its source; every other non-pen event is dropped before the lock is
  // taken.
  if (e.Source != pointer::Source::kPen && e.Kind != pointer::Kind::kCancel) return;
  MutexLock lock(mu_);
  // Leave or cancel clears range, hover, touch and pressure, keeps tilt, rotation and position,
  // and counts no update.
  if (e.Kind == pointer::Kind::kCancel || e.Kind == pointer::Kind::kLeave) {
    in_range_ = hovering_ = touching_ = false;
    pressure_ = 0;
    return;
  }
  const bool was_touching = touching_;
  in_range_ = hovering_ = true;
  hover_pos_ = e.Position;
  touching_ = (e.Buttons & pointer::Buttons::kPrimary) != pointer::Buttons{};
  eraser_ = e.Eraser;
  pressure_ = e.Pressure;
  tilt_x_ = e.Tilt.X;
  tilt_y_ = e.Tilt.Y;
  rotation_ = e.Rotation;
  // The press edge marks the next appended sample as a stroke start. Moves while not touching add
  // no trail sample.
  if (touching_ && !was_touching) pending_new_stroke_ = true;
  if (touching_) AppendTrailSampleLocked(now, e.Position, pressure_);
  ++cum_updates_;
  // Only gaps of at most 500 ms add to active time. Events at 0, 0.3 and 1.5 s add 0.3 s for 3
  // updates, which is 10 per second.
  if (last_event_time_ && now - *last_event_time_ <= kActiveGap)
    cum_active_time_ += Seconds(now - *last_event_time_);
  last_event_time_ = now;
  SampleGraphLocked(now);
}

void PencilTestState::AppendTrailSampleLocked(PencilTime t, PenPoint pos, float pressure) {
  // The first sample of an empty trail is never flagged, and the pending mark is cleared either
  // way.
  const bool starts = pending_new_stroke_ && !trail_.empty();
  if (!starts && !trail_.empty()) {
    const PencilTrailSample& last = trail_.back();
    const float dx = pos.X - last.pos.X;
    const float dy = pos.Y - last.pos.Y;
    // A sample under 1 px from the last one and within 0.02 pressure is dropped, but a stroke
    // start never is.
    if (dx * dx + dy * dy < 1 && std::abs(pressure - last.pressure) < 0.02f) return;
  }
  trail_.push_back({pos, t, pressure, starts});
  pending_new_stroke_ = false;
}

void PencilTestState::SampleGraphLocked(PencilTime now) {
  ++updates_since_sample_;
  // At most one graph point is added per kInterval, while updates keep counting in between. 30
  // updates over 0.25 s give 120; the very first point has no earlier time and gives 0.
  if (graph_.Last() && now - *graph_.Last() < GraphBuffer<PencilGraphSample>::kInterval) return;
  double ups = 0;
  if (last_sample_time_ && now > *last_sample_time_) {
    ups = updates_since_sample_ / Seconds(now - *last_sample_time_);
  }
  graph_.Add(now, {now, ups});
  updates_since_sample_ = 0;
  last_sample_time_ = now;
}

void PencilTestState::PruneTrail(PencilTime now) {
  MutexLock lock(mu_);
  if (trail_.size() >= 2) {
    // Stored before the cut so DisplayStats can still show them for kStatsHold after the trail
    // empties.
    last_stats_ = ComputeStatsLocked();
    last_stats_time_ = now;
  }
  const PencilTime cutoff = now - kTrailAge;
  // A sample exactly kTrailAge old is dropped too.
  std::erase_if(trail_, [&](const PencilTrailSample& s) { return !(s.t > cutoff); });
  if (trail_.size() > kMaxTrail) trail_.erase(trail_.begin(), trail_.end() - kMaxTrail);
}

PencilStatsResult PencilTestState::ComputeStatsLocked() const {
  const size_t n = trail_.size();
  if (n < 2) return {};
  PencilStatsResult r;
  // The rate counts samples, not gaps, over the span: 11 samples across 1 s give 11 per second.
  const double span = Seconds(trail_.back().t - trail_.front().t);
  if (span > 0) r.UpdatesPerSec = static_cast<double>(n) / span;
  double sum = 0;
  size_t gaps = 0;
  for (size_t i = 1; i < n; ++i) {
    // A jump between strokes is no gap between samples.
    if (trail_[i].new_stroke) continue;
    const double d = SampleGap(trail_[i - 1], trail_[i]);
    sum += d;
    r.MaxDist = std::max(r.MaxDist, d);
    ++gaps;
  }
  if (gaps > 0) r.AvgDist = sum / static_cast<double>(gaps);
  double pressure = 0;
  for (const PencilTrailSample& s : trail_) pressure += s.pressure;
  // Averaged over every sample, stroke starts included.
  r.AvgPressure = pressure / static_cast<double>(n);
  r.CumUPS = CumulativeUPSLocked();
  return r;
}

double PencilTestState::CumulativeUPSLocked() const {
  return cum_active_time_ <= 0 ? 0 : static_cast<double>(cum_updates_) / cum_active_time_;
}

double PencilTestState::CumulativeUPS() const {
  MutexLock lock(mu_);
  return CumulativeUPSLocked();
}

std::optional<PencilStatsResult> PencilTestState::DisplayStats(PencilTime now) const {
  MutexLock lock(mu_);
  // A live trail wins. Otherwise the held figures last until kStatsHold after the last frame that
  // had two samples.
  if (trail_.size() >= 2) return ComputeStatsLocked();
  if (last_stats_time_ && now < *last_stats_time_ + kStatsHold) return last_stats_;
  return std::nullopt;
}

// The trail and graph are copied under the lock so drawing needs no lock.
PencilSnapshot PencilTestState::Snapshot() const {
  MutexLock lock(mu_);
  return PencilSnapshot{.InRange = in_range_,
                        .Touching = touching_,
                        .Eraser = eraser_,
                        .Hovering = hovering_,
                        .HoverPos = hover_pos_,
                        .Pressure = pressure_,
                        .TiltX = tilt_x_,
                        .TiltY = tilt_y_,
                        .Rotation = rotation_,
                        .Trail = trail_,
                        .GraphSamples = graph_.Samples()};
}

void PencilTestState::ClearGraph() {
  MutexLock lock(mu_);
  graph_.Clear();
}

void PencilTestState::PruneGraph(PencilTime now, std::chrono::nanoseconds visible) {
  MutexLock lock(mu_);
  graph_.Prune(now, visible);
}

// ---- Trail drawing

void DecimateTrail(std::span<const PencilTrailSample> trail, std::vector<PencilTrailSample>& dst,
                   float min_spacing) {
  dst.clear();
  const size_t n = trail.size();
  if (n == 0) return;
  dst.push_back(trail[0]);
  const float min2 = min_spacing * min_spacing;
  // Spacing is measured from the last kept sample, not the previous raw one. At 2.5 px, x =
  // 0,1,2,3,4 keeps 0, 3 and 4, the last because it is last. trail[i + 1] is read only when i is
  // not the final index.
  for (size_t i = 1; i < n; ++i) {
    const PencilTrailSample& s = trail[i];
    bool keep = s.new_stroke || i == n - 1 || trail[i + 1].new_stroke;
    if (!keep) {
      const float dx = s.pos.X - dst.back().pos.X;
      const float dy = s.pos.Y - dst.back().pos.Y;
      keep = dx * dx + dy * dy >= min2;
    }
    if (keep) dst.push_back(s);
  }
}

void TrailRuns(std::span<const PencilTrailSample> decimated, PencilTime now, std::vector<TrailRun>& dst,
               float r) {
  dst.clear();
  const size_t n = decimated.size();
  if (n < 2) return;
  for (size_t i = 1; i < n; ++i) {
    const PencilTrailSample& s = decimated[i];
    // A stroke start has no incoming segment; skipping it also breaks any run through it.
    if (s.new_stroke) continue;
    // Full strength for 6.5 s, then a linear fade over the last 3.5 s.
    double f = 1 - Seconds(now - s.t) / 10.0;
    if (f <= 0) {
      f = 0;
    } else if (f >= 0.35) {
      f = 1;
    } else {
      // Ages under 6.5 s give 1. An age of 8 s gives f = 0.2, rescaled to about 0.571.
      f = f / 0.35;
    }
    if (f == 0) continue;
    // Alpha is cut to multiples of 8 so neighbouring segments match and merge: 0.571 gives 145,
    // then 144.
    const auto alpha = static_cast<uint8_t>(static_cast<int>(255 * f) & ~7);
    float width = static_cast<float>(2 * (3 + (static_cast<double>(r) - 3) * s.pressure));
    // Width runs from 6 px at zero pressure to 2r at full pressure, cut to steps of 1.5. With r =
    // 35 and pressure 0.5 this gives 38, then 37.5.
    width = std::trunc(width / 1.5f) * 1.5f;
    // Hue buckets 0..23 follow the trail's order, since i < n.
    const auto hue =
        static_cast<uint8_t>(static_cast<int32_t>(static_cast<double>(i) / static_cast<double>(n) * 24));
    const int start = static_cast<int>(i) - 1, end = static_cast<int>(i);
    if (!dst.empty()) {
      TrailRun& last = dst.back();
      // A segment merges only when its look matches and it continues the run. A skipped stroke
      // start or faded segment breaks the chain.
      if (last.alpha == alpha && last.width == width && last.hue == hue && last.end == start) {
        last.end = end;
        continue;
      }
    }
    dst.push_back({alpha, hue, width, start, end});
  }
}

void BuildTrailOps(teglo::op::Ops& ops, std::span<const PencilTrailSample> decimated, PencilTime now,
                   std::vector<TrailRun>& runs, float r) {
  TrailRuns(decimated, now, runs, r);
  for (const TrailRun& run : runs) {
    clip::Path p;
    p.Begin(ops);
    // decimated must be the list TrailRuns was given, or these indices point at other samples.
    p.MoveTo(decimated[static_cast<size_t>(run.start)].pos);
    for (int i = run.start + 1; i <= run.end; ++i) p.LineTo(decimated[static_cast<size_t>(i)].pos);
    const NRGBA c = WithAlpha(RainbowColor(static_cast<double>(run.hue) / 24), run.alpha);
    paint::FillShape(ops, c, clip::Stroke{.Path = p.End(), .Width = run.width}.Op());
  }
}

std::optional<PenShadowShape> PenShadow(float tilt_x, float tilt_y, float r) {
  const TiltAngles a = TiltAnglesOf(tilt_x, tilt_y);
  if (a.lean <= 0.5) return std::nullopt;
  const float frac = static_cast<float>(std::min(a.lean / kPencilMaxLean, 1.0));
  // The shadow points along the azimuth. The tip grows with the square root of the lean fraction
  // and the body linearly: at full lean with r = 35, the tip is about 89 px, the body 385 px and
  // the half-width 21 px.
  return PenShadowShape{.angle = static_cast<float>(a.azimuth * std::numbers::pi / 180),
                        .tip_len = 2.55f * r * std::sqrt(frac),
                        .body_len = r * 11 * frac,
                        .half_w = 0.6f * r};
}

std::string PencilStatsText(const PencilStatsResult& s, double cumulative_ups) {
  return fmt::format(
      "{:.0f} updates/s    avg: {:.0f} updates/s    pressure: {:.0f}%    avg gap: {:.1f} px    max gap: "
      "{:.1f} px",
      s.UpdatesPerSec, cumulative_ups, 100 * s.AvgPressure, s.AvgDist, s.MaxDist);
}

// ---- Layout

namespace {

struct PencilDraw {
  const Theme& th;
  PencilTestState& state;

  void DottedBackground(const layout::Context& gtx, teglo::image::Point size) const {
    DottedBackgroundCache& c = state.dots;
    // Spacing is at least 4 px and the dot radius at least 0.5 px, even at tiny scales.
    const int64_t spacing = std::max<int64_t>(gtx.Dp(kDotSpacing), 4);
    const float radius = std::max(static_cast<float>(gtx.Dp(kDotRadius)), 0.5f);
    const NRGBA color = th.Palette.Separator;
    // Re-recorded only when size, spacing, radius or colour change; otherwise the stored call is
    // replayed.
    if (!(c.valid && c.size == size && c.spacing == spacing && c.radius == radius && c.color == color)) {
      c.ops.Reset();
      teglo::op::MacroOp m = teglo::op::Record(c.ops);
      clip::Path p;
      p.Begin(c.ops);
      for (int64_t y = spacing; y < size.Y; y += spacing) {
        for (int64_t x = spacing; x < size.X; x += spacing) {
          const float fx = static_cast<float>(x), fy = static_cast<float>(y);
          p.MoveTo({fx, fy});
          // Each dot is a 0.01 px segment stroked 2·radius wide. Rows and columns start one
          // spacing in.
          p.LineTo({fx + 0.01f, fy});
        }
      }
      paint::FillShape(c.ops, color, clip::Stroke{.Path = p.End(), .Width = 2 * radius}.Op());
      c.call = m.Stop();
      c.size = size;
      c.spacing = spacing;
      c.radius = radius;
      c.color = color;
      c.valid = true;
      ++c.recordings;
    }
    c.call.Add(*gtx.Ops);
  }

  void Trail(const layout::Context& gtx, const std::vector<PencilTrailSample>& trail, float r) const {
    TrailCache& c = state.trail_render;
    // Needs a non-empty trail, which Canvas ensures by checking for two samples. A new sample
    // changes last and a pruned one changes count. gen changes every 80 ms, so an idle trail still
    // fades in steps.
    const TrailCacheKey key{.count = trail.size(),
                            .last = trail.back().t,
                            .gen = gtx.Now.time_since_epoch() / kFadeStep,
                            .circle_r = r};
    if (!(c.valid && c.key == key)) {
      c.ops.Reset();
      teglo::op::MacroOp m = teglo::op::Record(c.ops);
      DecimateTrail(trail, c.decimated, kDecimateSpacing);
      BuildTrailOps(c.ops, c.decimated, gtx.Now, c.runs, r);
      c.call = m.Stop();
      c.key = key;
      c.valid = true;
      ++c.recordings;
    }
    c.call.Add(*gtx.Ops);
  }

  void Shadow(const layout::Context& gtx, const PencilSnapshot& snap, float r) const {
    teglo::op::Ops& ops = *gtx.Ops;
    const PenPoint c = snap.HoverPos;
    const NRGBA ink = th.Palette.TextPrimary;
    // The faint hover dot is drawn even when there is no shadow.
    FillDot(gtx, WithAlpha(ink, 60), c, 0.1f * r);
    const std::optional<PenShadowShape> s = PenShadow(snap.TiltX, snap.TiltY, r);
    if (!s) return;
    const float cs = std::cos(s->angle), sn = std::sin(s->angle);
    // The unit normal to the shadow's direction, used to widen it to either side.
    const PenPoint n{-sn, cs};
    const auto along = [&](float len) { return PenPoint{c.X + len * cs, c.Y + len * sn}; };
    const auto off = [&](PenPoint p, float k) { return PenPoint{p.X + k * n.X, p.Y + k * n.Y}; };
    const PenPoint t = along(s->tip_len);
    const PenPoint e = along(s->tip_len + s->body_len);
    clip::Path p;
    p.Begin(ops);
    // The outline starts at a point at the pen, widens to half_w at the tip distance and keeps
    // that width to the body's end.
    p.MoveTo(c);
    p.LineTo(off(t, s->half_w));
    p.LineTo(off(e, s->half_w));
    p.LineTo(off(e, -s->half_w));
    p.LineTo(off(t, -s->half_w));
    p.Close();
    clip::Stack st = clip::Outline{p.End()}.Op().Push(ops);
    // The paint fades from alpha 60 at the pen to clear at the body's end, clipped to the outline.
    paint::LinearGradientOp{.Stop1 = c, .Color1 = WithAlpha(ink, 60), .Stop2 = e, .Color2 = WithAlpha(ink, 0)}
        .Add(ops);
    paint::PaintOp{}.Add(ops);
    st.Pop();
  }

  layout::Dimensions Canvas(const layout::Context& gtx, const PencilSnapshot& snap) const {
    teglo::op::Ops& ops = *gtx.Ops;
    const teglo::image::Point size = gtx.Constraints.Max;
    const float r = static_cast<float>(gtx.Dp(kPencilCircle));
    {
      clip::Stack area = clip::Rect{{{0, 0}, size}}.Push(ops);
      // The tag is registered over the canvas area only.
      teglo::io::event::Op(ops, state.Tag());
      paint::Fill(ops, th.Palette.Surface);
      DottedBackground(gtx, size);
      if (snap.Trail.size() >= 2) {
        Trail(gtx, snap.Trail, r);
        // Called whenever a trail is drawn, because its fade depends on gtx.Now and not only on
        // new events.
        ScheduleAnimation(gtx);
      }
      DrawCanvasHint(gtx, th, kPencilCanvasHint, size.X, size.Y);
      area.Pop();
    }
    // The shadow may reach past the canvas.
    if (snap.Hovering && snap.InRange) {
      Shadow(gtx, snap, r);
      ScheduleAnimation(gtx);
    }
    return {.Size = size};
  }

  layout::Dimensions Stats(const layout::Context& gtx) const {
    layout::Context g = gtx;
    // The row keeps its height with no stats, so the band's height does not change.
    const teglo::image::Point size{g.Constraints.Max.X, g.Dp(kStatsLineHeight)};
    const std::optional<PencilStatsResult> s = state.DisplayStats(g.Now);
    if (s) {
      g.Constraints = layout::Constraints::Exact(size);
      layout::Direction(layout::Direction::kCenter).Layout(g, [&](layout::Context g2) {
        // The label spans the full width so the middle alignment centres it.
        g2.Constraints.Min.X = g2.Constraints.Max.X;
        teglo::material::LabelStyle l =
            TabText(th, TextCaption, PencilStatsText(*s, state.CumulativeUPS()), th.Palette.TextSecondary);
        l.Alignment = teglo::text::Alignment::kMiddle;
        return l.Layout(g2);
      });
    }
    return {.Size = size};
  }
};

}  // namespace

layout::Dimensions PencilTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  g.Constraints.Min = g.Constraints.Max;
  PencilTestState& s = *State;
  // Clearing is handled before pruning and the snapshot, so this frame already shows the emptied
  // graph.
  if (s.ClearClick.Clicked(g)) s.ClearGraph();
  // The graph keeps only what the chart can show.
  s.PruneGraph(g.Now, ChartVisibleDuration(g, 1));
  const PencilSnapshot snap = s.Snapshot();
  const PencilDraw draw{*Theme, s};
  const ui::Theme* th = Theme;

  ChartBandStyle band;
  band.Theme = Theme;
  band.Clear = &s.ClearClick;
  // draw is captured by reference; band.Layout runs before this function returns, while draw still
  // lives.
  band.Header = [&draw](layout::Context g2) { return draw.Stats(g2); };
  band.ItemHeight = kPencilBandHeight;
  // The chart's lambdas index into the snapshot's copy of the samples.
  const auto& samples = snap.GraphSamples;
  band.Rows = {{
      ChartItem(*Theme, g,
                ChartSeries{.label = "Updates per second",
                            .n = samples.size(),
                            .time = [&samples](size_t i) { return samples[i].t; },
                            .value = [&samples](size_t i) { return samples[i].ups; }}),
      BandItem{.width = g.Dp(kPressureGaugeWidth),
               .build =
                   [th, p = snap.Pressure](teglo::image::Point size) {
                     // Each builder holds the snapshot value and Theme pointer by value.
                     return PressureBar{.Theme = th, .Pressure = p, .Size = size}.ToInstrument();
                   }},
      BandItem{.width = g.Dp(kDialGaugeWidth),
               .build =
                   [th, rot = snap.Rotation](teglo::image::Point size) {
                     return RollDial{.Theme = th, .Rotation = rot, .Size = size}.ToInstrument();
                   }},
      BandItem{.width = g.Dp(kDialGaugeWidth),
               .build =
                   [th, tx = snap.TiltX, ty = snap.TiltY](teglo::image::Point size) {
                     return TiltPlane{.Theme = th, .TiltX = tx, .TiltY = ty, .Size = size}.ToInstrument();
                   }},
  }};
  // The band takes its own height at the top, and the canvas fills the rest.
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      g, {layout::Rigid([&](layout::Context g2) { return band.Layout(g2); }),
          layout::Flexed(1, [&](layout::Context g2) { return draw.Canvas(g2, snap); })});
}

}  // namespace zorvik::ui
