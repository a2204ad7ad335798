// The measuring band at the top of the Input Testing window's Mouse and Pencil tabs: instruments
// (a small labelled drawing with rows of readings), the band that lines them up in rows with a
// Clear button, and the scrolling line chart of one time series with its Min/Avg/Max. Everything
// here is rebuilt in every frame from the tab's state; the samples live in a GraphBuffer.
//
//   ChartBandStyle band{.Theme = &th, .Clear = &state.ClearClick, .ItemHeight = unit::Dp(144)};
//   band.Rows = {{ChartItem(th, gtx, series)}};
//   band.Layout(gtx);   // also asks for the next frame: the chart scrolls
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/material/label.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

using ChartTime = std::chrono::steady_clock::time_point;

// Fractions of the value range at which grid lines are drawn.
inline constexpr double kChartGridFracs[] = {0.25, 0.5, 0.75};
inline constexpr teglo::unit::Sp kChartAxisSize{11};
inline constexpr teglo::unit::Sp kChartStatNameSize = TextTiny;
inline constexpr teglo::unit::Sp kChartStatValueSize = TextCaption;
// Pixels of plot per second of age.
inline constexpr teglo::unit::Dp kChartDpPerSecond{20};
inline constexpr teglo::unit::Dp kBandMargin{8};
inline constexpr teglo::unit::Dp kBandItemHeight{60};

// A read-only view of n samples, index 0 the oldest.
struct ChartSeries {
  std::string label;
  size_t n = 0;
  std::function<ChartTime(size_t)> time;
  std::function<double(size_t)> value;
};

struct ChartReading {
  std::string label;  // empty: the value alone
  std::string value;
  friend bool operator==(const ChartReading&, const ChartReading&) = default;
};

// One item of a band.
struct Instrument {
  const ui::Theme* Theme = nullptr;
  std::string Label;
  teglo::image::Point Size{};  // of the drawing, pixels
  std::function<void(const teglo::layout::Context&)> Body;
  std::vector<std::vector<ChartReading>> Readings;
  teglo::widget::Clickable* Clear = nullptr;  // shown at the right of the first reading row

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

struct BandItem {
  int64_t width = 0;  // pixels; 0 shares the free width
  std::function<Instrument(teglo::image::Point size)> build;
};

struct ChartBandStyle {
  const ui::Theme* Theme = nullptr;
  teglo::widget::Clickable* Clear = nullptr;
  std::function<teglo::layout::Dimensions(teglo::layout::Context)> Header;  // empty: none
  std::vector<std::vector<BandItem>> Rows;
  teglo::unit::Dp ItemHeight{0};  // 0: kBandItemHeight

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

struct ValueRange {
  double lo = 0;
  double hi = 1;
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

// The plotted range of a series: at least 1 wide, padded by a tenth of a wider span, and never
// below 0 for a series that is not negative.
ValueRange ChartRange(double min, double max);
double ChartGridValue(ValueRange r, double frac);

struct ChartStats {
  double min = 0;
  double max = 0;
  double avg = 0;
};
ChartStats ChartStatsOf(size_t n, const std::function<double(size_t)>& value);
// "Min", "Avg", "Max" with one decimal, or an em dash each for an empty series.
std::vector<ChartReading> ChartReadings(size_t n, double min, double avg, double max);

// The pixel width of one chart when columns charts share the band's width (at least 1).
int64_t ChartWidth(const teglo::layout::Context& gtx, int columns);
// The span of time such a chart shows at kChartDpPerSecond.
std::chrono::nanoseconds ChartVisibleDuration(const teglo::layout::Context& gtx, int columns);
// The widths of a row's items: fixed widths as given, the rest shared equally (at least 1 px).
std::vector<int64_t> BandItemWidths(std::span<const BandItem> row, int64_t available, int64_t gap);

// A chart of series that takes its share of the row.
BandItem ChartItem(const ui::Theme& th, const teglo::layout::Context& gtx, ChartSeries series);

// One chart: its plot and readings as an instrument.
struct ChartStyle {
  const ui::Theme* Theme = nullptr;
  ChartSeries Series;
  ChartTime Now{};
  double PxPerSec = 0;
  teglo::image::Point Size{};
  teglo::widget::Clickable* Clear = nullptr;

  Instrument ToInstrument() const;
  void LayoutPlot(const teglo::layout::Context& gtx, double min, double max) const;
};

// Text of the testing tabs: th's face and shaper in size, colour and weight.
teglo::material::LabelStyle TabText(const ui::Theme& th, teglo::unit::Sp size, std::string text,
                                    teglo::image::NRGBA color,
                                    teglo::font::Weight weight = teglo::font::Weight::kNormal);

// A chip with text in kChartAxisSize, vertically centred on y, its left edge at x.
void DrawAxisLabel(const teglo::layout::Context& gtx, const ui::Theme& th, const std::string& text, float x,
                   float y);

// The hint at the foot of a canvas of size w × h: caption text, centred, 12 dp above the bottom.
void DrawCanvasHint(const teglo::layout::Context& gtx, const ui::Theme& th, const std::string& text,
                    int64_t w, int64_t h);

// An empty widget as large as its minimum constraints.
teglo::layout::Dimensions FillSpacer(const teglo::layout::Context& gtx);

}  // namespace zorvik::ui
