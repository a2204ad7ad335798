/*
 * Draws material scrollbars and scrollable lists. ListStyle::Layout first lays out the list; under
 * kOccupy it shrinks the list's cross-axis room by the bar width. It then turns the list's
 * Position into start and end fractions with FromListPosition. Next it anchors the bar on the
 * list's far edge, and finally applies any scroll distance from the bar to the list.
 * ScrollbarStyle::Layout draws a track and a thumb, and adds the drag, track and indicator input
 * areas the shared widget::Scrollbar reads.
 */
#include "teglo/material/list.h"

#include <algorithm>
#include <cmath>

#include "teglo/io/pointer.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace teglo::material {

namespace {

// 1 at and above 1, 0 at and below 0; every other value, NaN included, unchanged.
float Clamp1(float v) {
  if (v >= 1) return 1;
  if (v <= 0) return 0;
  return v;
}

// Whether some of the content is hidden; false for NaN.
bool RangeIsScrollable(float start, float end) { return end - start < 1; }

}  // namespace

// The track is transparent with 2dp padding. The thumb is 6dp wide, at least the theme's finger
// size long, and rounded at 3dp. It is drawn in Fg at alpha 150, or 200 while hovered.
ScrollbarStyle Scrollbar(const Theme& th, widget::Scrollbar& state) {
  const image::NRGBA fg = th.Palette.Fg;
  return {.Scrollbar = &state,
          .Track = {.MajorPadding = unit::Dp(2), .MinorPadding = unit::Dp(2), .Color = {0, 0, 0, 0}},
          .Indicator = {.MajorMinLen = th.FingerSize,
                        .MinorWidth = unit::Dp(6),
                        .Color = {fg.R, fg.G, fg.B, 150},
                        .HoverColor = {fg.R, fg.G, fg.B, 200},
                        .CornerRadius = unit::Dp(3)}};
}

ListStyle List(const Theme& th, widget::List& state) {
  return {.State = &state, .Scrollbar = Scrollbar(th, state.Scrollbar), .AnchorStrategy = AnchorStrategy::kOccupy};
}

// Each element's length is estimated as the average pos.Length / n. Example: Length 1000, n 10,
// First 2, Offset 30, Count 3, OffsetLast -20 give start 0.23 and end 0.48. A view length of 300
// then gives extra 0.05, so start becomes about 0.215 and end about 0.515. The span grows to 0.3,
// which is 300/1000.
std::pair<float, float> FromListPosition(const layout::Position& pos, int64_t n, int64_t length) {
  const auto length_est = static_cast<float>(pos.Length);
  const float element_len = length_est / static_cast<float>(n);
  float start = Clamp1((static_cast<float>(pos.First) * element_len + static_cast<float>(pos.Offset)) / length_est);
  float end = Clamp1((static_cast<float>(pos.First + pos.Count) * element_len + static_cast<float>(pos.OffsetLast)) /
                     length_est);
  const float fraction = end - start;
  // The share of the content the view shows by its length, against the share the elements in it
  // make up: the difference is spread over the space before and after the view.
  const float extra = static_cast<float>(length) / length_est - fraction;
  // When everything is visible the fraction is 1; skipping this step avoids dividing by 1 -
  // fraction = 0.
  if (fraction < 1) {
    const float start_share = start / (1 - fraction);
    const float end_share = (1 - end) / (1 - fraction);
    start -= start_share * extra;
    end += end_share * extra;
  }
  return {start, end};
}

layout::Dimensions ScrollbarStyle::Layout(const layout::Context& gtx_in, layout::Axis axis, float viewport_start,
                                          float viewport_end) const {
  // No bar, and zero dimensions, when the whole content is visible or the range is NaN.
  if (!RangeIsScrollable(viewport_start, viewport_end)) return {};
  layout::Context gtx = gtx_in;
  // The bar spans the full maximum along the axis and is Width() pixels across it.
  const image::Point size =
      layout::Convert(axis, {layout::Convert(axis, gtx.Constraints.Max).X, gtx.Dp(Width())});
  gtx.Constraints = layout::Constraints::Exact(size);

  widget::Scrollbar& bar = *Scrollbar;
  // The shared state is updated with this frame's axis and range before its hover state chooses
  // the thumb colour.
  bar.Update(gtx, axis, viewport_start, viewport_end);
  const image::NRGBA thumb_color = bar.IndicatorHovered() ? Indicator.HoverColor : Indicator.Color;

  // Major padding sits at the two ends of the scrolling axis and minor padding across it. A
  // horizontal bar swaps them.
  layout::Inset inset{.Top = Track.MajorPadding,
                      .Bottom = Track.MajorPadding,
                      .Left = Track.MinorPadding,
                      .Right = Track.MinorPadding};
  if (axis == layout::Axis::kHorizontal) {
    inset = {.Top = Track.MinorPadding,
             .Bottom = Track.MinorPadding,
             .Left = Track.MajorPadding,
             .Right = Track.MajorPadding};
  }

  return layout::Background{}.Layout(
      gtx,
      [&](layout::Context g) {
        // The whole bar takes drags; clicks on it that are not drags page the view, and pass on
        // to the drag beneath.
        const op::clip::Rect area{{{0, 0}, g.Constraints.Min}};
        op::clip::Stack drag_area = area.Push(*g.Ops);
        bar.AddDrag(*g.Ops);
        io::pointer::PassStack pass = io::pointer::PassOp{}.Push(*g.Ops);
        op::clip::Stack track_area = area.Push(*g.Ops);
        bar.AddTrack(*g.Ops);
        op::paint::Fill(*g.Ops, Track.Color);
        // The stacks are popped in the reverse order of their pushes.
        track_area.Pop();
        pass.Pop();
        drag_area.Pop();
        return layout::Dimensions{g.Constraints.Min, 0};
      },
      [&](layout::Context g) {
        return inset.Layout(g, [&](layout::Context g) {
          // Along the scrolling axis as x.
          const int64_t track_len = layout::Convert(axis, g.Constraints.Min).X;
          // Example: range 0.95–1.0 on a 200px track gives a 10px thumb at 190. A 48px minimum
          // length pushes its end past 200, so the start is moved back to 152.
          int64_t view_start =
              static_cast<int64_t>(std::round(static_cast<double>(viewport_start) * static_cast<double>(track_len)));
          const int64_t view_end =
              static_cast<int64_t>(std::round(static_cast<double>(viewport_end) * static_cast<double>(track_len)));
          const int64_t len = std::max(view_end - view_start, g.Dp(Indicator.MajorMinLen));
          if (view_start + len > track_len) view_start = track_len - len;
          const image::Point thumb = layout::Convert(axis, {len, g.Dp(Indicator.MinorWidth)});
          const int64_t radius = g.Dp(Indicator.CornerRadius);

          // The thumb is moved along the axis to its start, then filled as a rounded rectangle.
          op::TransformStack off = op::Offset(layout::Convert(axis, {view_start, 0})).Push(*g.Ops);
          op::paint::FillShape(*g.Ops, thumb_color, op::clip::UniformRRect({{0, 0}, thumb}, radius).Op(*g.Ops));
          // Pass lets presses on the thumb also reach the track and drag areas beneath it.
          io::pointer::PassStack pass = io::pointer::PassOp{}.Push(*g.Ops);
          op::clip::Stack thumb_area = op::clip::Rect{{{0, 0}, thumb}}.Push(*g.Ops);
          bar.AddIndicator(*g.Ops);
          thumb_area.Pop();
          pass.Pop();
          off.Pop();
          return layout::Dimensions{g.Constraints.Min, 0};
        });
      });
}

layout::Dimensions ListStyle::Layout(const layout::Context& gtx_in, int64_t n, layout::ListElement w) const {
  layout::Context gtx = gtx_in;
  widget::List& state = *State;
  const layout::Axis axis = state.List.Axis;
  const int64_t bar_width = gtx.Dp(Scrollbar.Width());
  const bool occupy = AnchorStrategy == material::AnchorStrategy::kOccupy;
  // Example: a vertical list at most 400 wide with a 10px bar gets at most 390 across. Both bounds
  // are floored at 0.
  if (occupy) {
    image::Point max = layout::Convert(axis, gtx.Constraints.Max);
    image::Point min = layout::Convert(axis, gtx.Constraints.Min);
    max.Y = std::max<int64_t>(max.Y - bar_width, 0);
    min.Y = std::max<int64_t>(min.Y - bar_width, 0);
    gtx.Constraints = {layout::Convert(axis, min), layout::Convert(axis, max)};
  }
  layout::Dimensions dims = state.List.Layout(gtx, n, w);
  // The full constraints are restored for placing the bar.
  gtx.Constraints = gtx_in.Constraints;

  const auto [start, end] = FromListPosition(state.List.Position, n, layout::Convert(axis, dims.Size).X);
  // The direction places by the minimum: without it a list given a zero minimum would get its
  // bar at the bar's own edge.
  gtx.Constraints.Min = dims.Size;
  // Growing the minimum by the bar width makes the anchor place the bar in the reserved strip
  // instead of over the list's content.
  if (occupy) gtx.Constraints.Min = gtx.Constraints.Min.Add(layout::Convert(axis, {0, bar_width}));
  // A vertical list gets its bar on the east edge and a horizontal list on the south edge.
  const layout::Direction anchor(axis == layout::Axis::kVertical ? layout::Direction::kE : layout::Direction::kS);
  anchor.Layout(gtx, [&](layout::Context g) { return Scrollbar.Layout(g, axis, start, end); });

  // The distance is a fraction of the content, so it is scaled by n into elements: 0.1 of 50
  // elements scrolls by 5.
  if (const float d = state.Scrollbar.ScrollDistance(); d != 0) state.List.ScrollBy(d * static_cast<float>(n));
  // Under kOccupy the reported size includes the bar's strip.
  if (occupy) dims.Size = dims.Size.Add(layout::Convert(axis, {0, bar_width}));
  return dims;
}

}  // namespace teglo::material
