/*
 * Lays out the measuring band and its instruments. ChartBandStyle::Layout walks Rows:
 * BandItemWidths splits each row's width, each BandItem's build turns its pixel size into an
 * Instrument, and Instrument::Layout stacks the title, the drawing and the reading rows. ChartItem
 * freezes the frame's time and scroll rate into a ChartStyle. ToInstrument computes Min/Avg/Max
 * once and hands LayoutPlot to the instrument as its Body. The Clear button joins the first
 * reading row when the band holds a single item, and otherwise sits below all rows.
 */
#include "src/ui/chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "src/ui/background.h"
#include "src/ui/toast.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::unit::Dp;

namespace {

constexpr Dp kLabelGap{4};
constexpr Dp kReadoutGap{6};
constexpr Dp kCanvasHintLift{12};
constexpr const char* kEmDash = "\u2014";

// Upper case for the ASCII labels the instruments carry.
std::string Upper(std::string s) {
  // Only the bytes a to z change; other bytes, including those of multi-byte UTF-8 characters,
  // pass through untouched.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void StrokeLine(teglo::op::Ops& ops, NRGBA color, float width, teglo::f32::Point a, teglo::f32::Point b) {
  clip::Path p;
  p.Begin(ops);
  p.MoveTo(a);
  p.LineTo(b);
  paint::FillShape(ops, color, clip::Stroke{.Path = p.End(), .Width = width}.Op());
}

// Minimum constraints are cleared so the name and value keep their natural sizes. Baseline
// alignment lines up the name and value text, which come in different sizes.
layout::Dimensions LayoutReading(const layout::Context& gtx, const Theme& th, const ChartReading& r) {
  teglo::material::LabelStyle value =
      TabText(th, kChartStatValueSize, r.value, th.Palette.TextPrimary, teglo::font::Weight::kSemiBold);
  layout::Context g = gtx;
  g.Constraints.Min = {};
  if (r.label.empty()) return value.Layout(g);
  teglo::material::LabelStyle name = TabText(th, kChartStatNameSize, r.label, th.Palette.TextSecondary);
  return layout::Flex{.Alignment = layout::Alignment::kBaseline}.Layout(
      g, {layout::Rigid(name),
          layout::Rigid([](layout::Context g2) { return layout::Spacer{.Width = SpaceXS}.Layout(g2); }),
          layout::Rigid(value)});
}

// The left inset depends on where the button sits: SpaceM beside a reading row, 0 when it stands
// alone below the band.
teglo::material::ButtonStyle ClearButton(const Theme& th, teglo::widget::Clickable& click, Dp left) {
  teglo::material::ButtonStyle b = GhostButton(th, click, "Clear");
  b.Inset.Left = left;
  b.Inset.Right = SpaceM;
  return b;
}

layout::Dimensions LayoutReadingRow(const layout::Context& gtx, const Instrument& in,
                                    const std::vector<ChartReading>& row, bool first) {
  layout::Context g = gtx;
  // The row takes the full width, so the flexed filler can push Clear to the right edge.
  g.Constraints.Min.X = g.Constraints.Max.X;
  std::vector<layout::FlexChild> children;
  std::vector<std::function<layout::Dimensions(layout::Context)>> cells;
  cells.reserve(row.size() * 2 + 2);
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0)
      cells.emplace_back([](layout::Context g2) { return layout::Spacer{.Width = SpaceS}.Layout(g2); });
    cells.emplace_back([&, i](layout::Context g2) { return LayoutReading(g2, *in.Theme, row[i]); });
  }
  for (auto& c : cells) children.push_back(layout::Rigid(c));
  const auto filler = [](layout::Context g2) { return FillSpacer(g2); };
  const auto clear = [&](layout::Context g2) {
    g2.Constraints.Min.X = 0;
    teglo::material::ButtonStyle b = ClearButton(*in.Theme, *in.Clear, SpaceM);
    // Zero vertical insets keep the button from making its reading row taller than the text.
    b.Inset.Top = Dp(0);
    b.Inset.Bottom = Dp(0);
    return b.Layout(g2);
  };
  // Only the first reading row carries the button, and only when the instrument has a Clear
  // target.
  if (in.Clear != nullptr && first) {
    children.push_back(layout::Flexed(1, filler));
    children.push_back(layout::Rigid(clear));
  }
  return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(g, children);
}

}  // namespace

teglo::material::LabelStyle TabText(const Theme& th, teglo::unit::Sp size, std::string text, NRGBA color,
                                    teglo::font::Weight weight) {
  teglo::material::LabelStyle l = teglo::material::Label(th.Material, size, std::move(text));
  l.Color = color;
  l.Font.Weight = weight;
  return l;
}

// Inside a Flexed child the flex sets the minimum to the child's share, so this claims exactly the
// leftover space.
layout::Dimensions FillSpacer(const layout::Context& gtx) { return {.Size = gtx.Constraints.Min}; }

// Narrow span: min 3, max 3.4 gives mid 3.2 and range {2.7, 3.7}; min = max = 0 gives {-0.5, 0.5},
// which is then moved to {0, 1}. Wide span: min 10, max 30 pads by 2 to {8, 32}; min 0, max 20
// gives {-2, 22} and then lo is raised to 0. Either way hi - lo is at least 1, so LayoutPlot never
// divides by zero.
ValueRange ChartRange(double min, double max) {
  if (max - min < 1) {
    const double mid = (min + max) / 2;
    ValueRange r{mid - 0.5, mid + 0.5};
    if (r.lo < 0 && mid >= 0) r = {0, 1};
    return r;
  }
  const double pad = 0.1 * (max - min);
  ValueRange r{min - pad, max + pad};
  if (min >= 0 && r.lo < 0) r.lo = 0;
  return r;
}

// Linear interpolation, e.g. frac 0.25 of {8, 32} gives 14.
double ChartGridValue(ValueRange r, double frac) { return r.lo + frac * (r.hi - r.lo); }

ChartStats ChartStatsOf(size_t n, const std::function<double(size_t)>& value) {
  // An empty series yields all zeros. Otherwise min and max start at the infinities, so the first
  // value sets both.
  if (n == 0) return {};
  ChartStats s{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = value(i);
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    sum += v;
  }
  s.avg = sum / static_cast<double>(n);
  return s;
}

std::vector<ChartReading> ChartReadings(size_t n, double min, double avg, double max) {
  // One decimal, e.g. 3.14159 becomes "3.1"; the values are ignored when n is 0.
  const auto f = [n](double v) { return n == 0 ? std::string(kEmDash) : fmt::format("{:.1f}", v); };
  return {{"Min", f(min)}, {"Avg", f(avg)}, {"Max", f(max)}};
}

int64_t ChartWidth(const layout::Context& gtx, int columns) {
  if (columns <= 0) columns = 1;
  const int64_t m = gtx.Dp(kBandMargin);
  // columns + 1 margins: one on each outer side and one between each pair. For 800 px, an 8 px
  // margin and 2 columns: (800 - 24) / 2 = 388.
  const int64_t w = (gtx.Constraints.Max.X - m * (columns + 1)) / columns;
  return w <= 0 ? 1 : w;
}

std::chrono::nanoseconds ChartVisibleDuration(const layout::Context& gtx, int columns) {
  int64_t per_sec = gtx.Dp(kChartDpPerSecond);
  // Guards the division below against a zero scale.
  if (per_sec <= 0) per_sec = 1;
  // For example 388 px at 20 px per second is 19.4 s, returned as 19,400,000,000 ns.
  const double secs = static_cast<double>(ChartWidth(gtx, columns)) / static_cast<double>(per_sec);
  return std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
}

std::vector<int64_t> BandItemWidths(std::span<const BandItem> row, int64_t available, int64_t gap) {
  std::vector<int64_t> widths(row.size(), 0);
  if (row.empty()) return widths;
  // free is what remains after the gaps between items and then after the fixed widths. For example
  // 800 px, an 8 px gap and three items with one fixed at 200: 800 - 16 - 200 = 584, shared by 2
  // gives 292 each.
  int64_t free = available - gap * static_cast<int64_t>(row.size() - 1);
  int64_t shared = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i].width > 0) {
      widths[i] = row[i].width;
      free -= row[i].width;
    } else {
      ++shared;
    }
  }
  if (shared > 0) {
    // Taking max(free, shared) gives each shared item at least 1 px when fixed widths overrun the
    // row. Integer division leaves any remainder unused.
    const int64_t each = std::max(free, shared) / shared;
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i].width <= 0) widths[i] = each;
    }
  }
  return widths;
}

BandItem ChartItem(const Theme& th, const layout::Context& gtx, ChartSeries series) {
  const ChartTime now = gtx.Now;
  const double px_per_sec = static_cast<double>(gtx.Dp(kChartDpPerSecond));
  // th is captured by reference, so it must outlive every call to build. now and the pixel rate
  // are copied, so every rebuild in this frame scrolls identically.
  return BandItem{.width = 0, .build = [&th, now, px_per_sec, series = std::move(series)](Point size) {
                    return ChartStyle{
                        .Theme = &th, .Series = series, .Now = now, .PxPerSec = px_per_sec, .Size = size}
                        .ToInstrument();
                  }};
}

Instrument ChartStyle::ToInstrument() const {
  // The stats are computed once here and copied into Body, so laying out the plot does not walk
  // the series again.
  const ChartStats st = ChartStatsOf(Series.n, Series.value);
  return Instrument{
      .Theme = Theme,
      .Label = Series.label,
      .Size = Size,
      .Body = [chart = *this, st](const layout::Context& gtx) { chart.LayoutPlot(gtx, st.min, st.max); },
      .Readings = {ChartReadings(Series.n, st.min, st.avg, st.max)},
      .Clear = Clear,
  };
}

void ChartStyle::LayoutPlot(const layout::Context& gtx, double min, double max) const {
  teglo::op::Ops& ops = *gtx.Ops;
  const int64_t w = Size.X, h = Size.Y;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const ValueRange r = ChartRange(min, max);
  const Palette& pal = Theme->Palette;

  // The drawing order is border, grid lines, series line, then axis labels, so the label chips sit
  // over the line.
  paint::FillShape(ops, pal.Separator,
                   clip::Stroke{.Path = clip::UniformRRect({{0, 0}, {w, h}}, 4).Path(ops), .Width = 1}.Op());
  for (double f : kChartGridFracs) {
    const float y = static_cast<float>(1 - f) * fh;
    StrokeLine(ops, pal.Separator, 0.5f, {0, y}, {fw, y});
  }
  // A line needs at least two points; a shorter series shows only the frame, grid and labels.
  if (Series.n >= 2) {
    // The clip keeps samples older than the visible span, which get negative x, inside the plot.
    clip::Stack c = clip::Rect{{{0, 0}, {w, h}}}.Push(ops);
    clip::Path p;
    p.Begin(ops);
    for (size_t i = 0; i < Series.n; ++i) {
      const double age = std::chrono::duration<double>(Now - Series.time(i)).count();
      // The newest sample sits at the right edge: a sample 2 s old at 20 px per second on a 388 px
      // plot lands at x = 348.
      const float x = fw - static_cast<float>(age * PxPerSec);
      // r.lo maps to the bottom (y = fh) and r.hi to the top (y = 0).
      const float y = static_cast<float>((1 - (Series.value(i) - r.lo) / (r.hi - r.lo)) * fh);
      if (i == 0) {
        p.MoveTo({x, y});
      } else {
        p.LineTo({x, y});
      }
    }
    paint::FillShape(ops, pal.Primary, clip::Stroke{.Path = p.End(), .Width = 2}.Op());
    c.Pop();
  }
  for (double f : kChartGridFracs) {
    // Truncation puts each label on a whole pixel. For example h = 60 and f = 0.75 gives y = 15.
    const float y = std::trunc(static_cast<float>(1 - f) * fh);
    DrawAxisLabel(gtx, *Theme, fmt::format("{:.1f}", ChartGridValue(r, f)), 4, y);
  }
}

void DrawAxisLabel(const layout::Context& gtx, const Theme& th, const std::string& text, float x, float y) {
  teglo::op::Ops& ops = *gtx.Ops;
  layout::Context g = gtx;
  g.Constraints.Min = {};
  // The text is recorded first to learn its size. The chip is then painted and the text replayed
  // over it.
  teglo::op::MacroOp m = teglo::op::Record(ops);
  const layout::Dimensions d = TabText(th, kChartAxisSize, text, th.Palette.TextSecondary).Layout(g);
  const teglo::op::CallOp call = m.Stop();
  // Subtracting half the text height centres the chip vertically on y.
  const Point origin{static_cast<int64_t>(x), static_cast<int64_t>(y) - d.Size.Y / 2};
  teglo::op::TransformStack t = teglo::op::Offset(origin).Push(ops);
  // The chip reaches 2 px past the text on each side.
  paint::FillShape(ops, th.Palette.BgLight,
                   clip::UniformRRect({{-2, 0}, {d.Size.X + 2, d.Size.Y}}, 3).Op(ops));
  call.Add(ops);
  t.Pop();
}

void DrawCanvasHint(const layout::Context& gtx, const Theme& th, const std::string& text, int64_t w,
                    int64_t h) {
  teglo::op::Ops& ops = *gtx.Ops;
  layout::Context g = gtx;
  g.Constraints.Min = {};
  teglo::material::LabelStyle l = TabText(th, TextCaption, text, th.Palette.TextSecondary);
  l.Alignment = teglo::text::Alignment::kMiddle;
  teglo::op::MacroOp m = teglo::op::Record(ops);
  const layout::Dimensions d = l.Layout(g);
  const teglo::op::CallOp call = m.Stop();
  // Centres the text horizontally; its bottom sits kCanvasHintLift above h. No background is
  // painted behind it.
  teglo::op::TransformStack t =
      teglo::op::Offset({(w - d.Size.X) / 2, h - d.Size.Y - gtx.Dp(kCanvasHintLift)}).Push(ops);
  call.Add(ops);
  t.Pop();
}

layout::Dimensions Instrument::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // The instrument's width is fixed to its drawing's width, whatever the row offers.
  g.Constraints.Min.X = g.Constraints.Max.X = Size.X;
  std::vector<layout::FlexChild> children;
  // The title keeps to one line: a narrow gauge's title may reach into the gap beside it rather
  // than break in the middle of its word.
  const auto label = [&](layout::Context g2) {
    g2.Constraints.Min.X = 0;
    // The title may spill up to one band margin to the right, but its reported width is capped at
    // Size.X so it never pushes the next item aside.
    g2.Constraints.Max.X = Size.X + g2.Dp(kBandMargin);
    layout::Dimensions d = SectionLabel(*Theme, Upper(Label)).Layout(g2);
    d.Size.X = std::min(d.Size.X, Size.X);
    return d;
  };
  const auto gap = [](Dp d) {
    return [d](layout::Context g2) { return layout::Spacer{.Height = d}.Layout(g2); };
  };
  const auto label_gap = gap(kLabelGap);
  const auto readout_gap = gap(kReadoutGap);
  const auto body = [&](layout::Context g2) {
    // The body gets exactly Size, and the instrument reports Size whether or not Body draws
    // anything.
    g2.Constraints = layout::Constraints::Exact(Size);
    if (Body) Body(g2);
    return layout::Dimensions{.Size = Size};
  };
  children.push_back(layout::Rigid(label));
  children.push_back(layout::Rigid(label_gap));
  children.push_back(layout::Rigid(body));
  children.push_back(layout::Rigid(readout_gap));
  std::vector<std::function<layout::Dimensions(layout::Context)>> rows;
  rows.reserve(Readings.size());
  for (size_t i = 0; i < Readings.size(); ++i) {
    rows.emplace_back(
        [&, i](layout::Context g2) { return LayoutReadingRow(g2, *this, Readings[i], i == 0); });
  }
  for (auto& r : rows) children.push_back(layout::Rigid(r));
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(g, children);
}

layout::Dimensions ChartBandStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  const int64_t m = g.Dp(kBandMargin);
  const int64_t item_h = g.Dp(ItemHeight.V > 0 ? ItemHeight : kBandItemHeight);
  // Requests the next frame on every call, so the charts keep scrolling even without new input.
  ScheduleAnimation(g);
  // Exactly one row holding exactly one item: its Clear goes into that instrument's first reading
  // row instead of below the band.
  const bool single = Rows.size() == 1 && Rows[0].size() == 1;

  const auto list = [&](layout::Context g2) {
    std::vector<std::function<layout::Dimensions(layout::Context)>> cells;
    // A vertical gap m tall between the header and the rows, and between rows.
    const auto gap = [m](layout::Context) { return layout::Dimensions{.Size = {0, m}}; };
    if (Header) {
      cells.emplace_back(Header);
      cells.emplace_back(gap);
    }
    for (size_t r = 0; r < Rows.size(); ++r) {
      if (r > 0) cells.emplace_back(gap);
      cells.emplace_back([&, r](layout::Context g3) {
        const std::vector<BandItem>& row = Rows[r];
        const std::vector<int64_t> widths = BandItemWidths(row, g3.Constraints.Max.X, m);
        std::vector<std::function<layout::Dimensions(layout::Context)>> items;
        for (size_t i = 0; i < row.size(); ++i) {
          // A horizontal gap m wide between items, matching the gap BandItemWidths subtracts.
          if (i > 0) items.emplace_back([m](layout::Context) { return layout::Dimensions{.Size = {m, 0}}; });
          items.emplace_back([&, i](layout::Context g4) {
            Instrument in = row[i].build({widths[i], item_h});
            if (single) in.Clear = Clear;
            return in.Layout(g4);
          });
        }
        std::vector<layout::FlexChild> children;
        for (auto& it : items) children.push_back(layout::Rigid(it));
        layout::Context g4 = g3;
        // The minimum width is released so the flex sizes the row to its items rather than
        // stretching it.
        g4.Constraints.Min.X = 0;
        return layout::Flex{}.Layout(g4, children);
      });
    }
    if (!single && Clear != nullptr) {
      cells.emplace_back([&](layout::Context g3) {
        g3.Constraints.Min.X = 0;
        return ClearButton(*Theme, *Clear, Dp(0)).Layout(g3);
      });
    }
    std::vector<layout::FlexChild> children;
    for (auto& c : cells) children.push_back(layout::Rigid(c));
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(g2, children);
  };
  const auto content = [&](layout::Context g2) {
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g2, {layout::Rigid([&](layout::Context g3) {
               return layout::Inset{
                   .Top = kBandMargin, .Bottom = kBandMargin, .Left = kBandMargin, .Right = kBandMargin}
                   .Layout(g3, list);
             }),
             layout::Rigid([&](layout::Context g3) { return Separator(g3, Theme->Palette.SeparatorDark); })});
  };
  // The light background covers only the content's own size: the inset rows plus the dark
  // separator beneath them.
  return LayoutBg(g, Theme->Palette.BgLight, content);
}

}  // namespace zorvik::ui
