/*
 * Turns one dropdown's clicks into state changes and draws its row and its floating list.
 * DropdownState::Update reads the clicks its clickables received and then opens, closes or picks.
 * DropdownStyle::LayoutRow draws the clickable row. LayoutOverlay, only while the list is open,
 * stacks a full-size dismiss layer under the list that LayoutOptions builds from one LayoutOption
 * per choice. A style holds pointers to a theme and a state, so both must outlive it, and its
 * Options must match the state's clickables one for one.
 */
#include "src/ui/dropdown.h"

#include <algorithm>
#include <utility>

#include "src/base/error.h"
#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/markers.h"
#include "src/ui/palette.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace {

namespace layout = teglo::layout;
using teglo::unit::Dp;

constexpr Dp kDropdownRowInsetV{14};
constexpr Dp kOptionInsetV{9};
constexpr Dp kOptionInsetH{16};
constexpr Dp kListRadius{8};
constexpr teglo::image::NRGBA kListShadow{0, 0, 0, 26};

}  // namespace

DropdownState::DropdownState(size_t num_options) : option_clicks_(num_options) {}

std::optional<int> DropdownState::Update(const layout::Context& gtx) {
  // Cleared on every call, so Picked reports only this frame's pick.
  picked_ = false;
  // The row is asked before the options, and a closed list returns here, so the click that opens
  // the list cannot also pick a choice.
  if (row_click_.Clicked(gtx)) Open = !Open;
  if (!Open) return std::nullopt;
  for (size_t i = 0; i < option_clicks_.size(); ++i) {
    // Returning at the first clicked option leaves the later options' clicks unread in this frame.
    if (!option_clicks_[i].Clicked(gtx)) continue;
    selected_ = static_cast<int>(i);
    picked_ = true;
    Open = false;
    return selected_;
  }
  // Asked only when no option was picked in this frame.
  if (dismiss_click_.Clicked(gtx)) Open = false;
  return std::nullopt;
}

DropdownStyle Dropdown(const Theme& th, DropdownState& state, std::string label, std::vector<std::string> options,
                       int selected) {
  return DropdownStyle{
      .Theme = &th, .State = &state, .Label = std::move(label), .Options = std::move(options), .Selected = selected};
}

layout::Dimensions DropdownStyle::LayoutRow(const layout::Context& gtx) const {
  const Palette& pal = Theme->Palette;
  // Both -1 and out-of-range values show an empty value text; for example, Selected 3 with three
  // options shows nothing.
  const bool in_range = Selected >= 0 && static_cast<size_t>(Selected) < Options.size();
  const std::string shown = in_range ? Options[static_cast<size_t>(Selected)] : std::string();
  teglo::widget::Clickable& row = State->row_click_;
  return row.Layout(gtx, [&](layout::Context g) {
    // The background stays lit while the list is open, even after the pointer leaves the row.
    const teglo::image::NRGBA bg = row.Hovered() || State->Open ? pal.BgLight : ColorTransparent;
    return LayoutBg(g, bg, [&](layout::Context g2) {
      return layout::Inset{
          .Top = kDropdownRowInsetV, .Bottom = kDropdownRowInsetV, .Left = SpaceL, .Right = SpaceL}
          .Layout(g2, [&](layout::Context g3) {
            teglo::material::LabelStyle label = teglo::material::Label(Theme->Material, TextBody, Label);
            label.Color = pal.TextPrimary;
            teglo::material::LabelStyle value = teglo::material::Label(Theme->Material, TextBody, shown);
            value.Color = pal.TextSecondary;
            return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                g3, {layout::Flexed(1, label), layout::Rigid(value), layout::Rigid([&](layout::Context g4) {
                       return layout::Inset{.Left = SpaceS}.Layout(g4, [&](layout::Context g5) {
                         return LayoutChevronIcon(g5, DropdownChevronSize, pal.TextSecondary, State->Open);
                       });
                     })});
          });
    });
  });
}

layout::Dimensions DropdownStyle::LayoutOverlay(const layout::Context& gtx) const {
  if (!State->Open) return {};
  const auto dismiss = [&](layout::Context g) {
    return State->dismiss_click_.Layout(
        g, [](layout::Context g2) { return layout::Dimensions{.Size = g2.Constraints.Max}; });
  };
  const auto list = [&](layout::Context g) { return LayoutOptions(g); };
  return layout::Stack{.Alignment = layout::Direction::kNW}.Layout(
      gtx, {layout::StackChild{.expanded = true, .widget = dismiss}, layout::StackChild{.widget = list}});
}

layout::Dimensions DropdownStyle::LayoutOptions(const layout::Context& gtx) const {
  // The option clickables are indexed by Options position, so a different count would index past
  // the deque or leave choices without a click target.
  ZORVIK_CHECK(Options.size() == State->option_clicks_.size(), "dropdown options differ from its state's");
  layout::Context lg = gtx;
  const int64_t width = gtx.Dp(DropdownListWidth);
  // Setting both min and max pins the list to the fixed width, so long texts cannot widen it.
  lg.Constraints.Min.X = width;
  lg.Constraints.Max.X = width;
  // The list is recorded first so that its size is known before it is placed, and so the shadow
  // and box can be painted under it before it is replayed.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  std::vector<layout::FlexChild> children;
  children.reserve(Options.size());
  std::vector<std::function<layout::Dimensions(layout::Context)>> rows;
  rows.reserve(Options.size());
  for (size_t i = 0; i < Options.size(); ++i) {
    rows.emplace_back([this, i](layout::Context g) { return LayoutOption(g, i); });
  }
  for (auto& r : rows) children.push_back(layout::Rigid(r));
  const layout::Dimensions dims = layout::Flex{.Axis = layout::Axis::kVertical}.Layout(lg, children);
  const teglo::op::CallOp options = m.Stop();

  const int64_t w = dims.Size.X;
  const int64_t h = dims.Size.Y;
  int64_t x = State->Anchor.X;
  int64_t y = State->Anchor.Y;
  // The list is pulled back inside the context; with Max.X 400, an anchor x of 300 and w 190, x
  // becomes 210.
  if (gtx.Constraints.Max.X < x + w) x = gtx.Constraints.Max.X - w;
  if (gtx.Constraints.Max.Y < y + h) y = gtx.Constraints.Max.Y - h;
  // When the list is wider than the context, the list starts at 0 instead: Max.X 150 minus w 190
  // gives -40, which becomes 0.
  x = std::max<int64_t>(x, 0);
  y = std::max<int64_t>(y, 0);

  teglo::op::Ops& ops = *gtx.Ops;
  teglo::op::TransformStack offset = teglo::op::Offset({x, y}).Push(ops);
  const int64_t r = gtx.Dp(kListRadius);
  namespace clip = teglo::op::clip;
  // The shadow is in pixels, not dp: 2 px wider on each side, starting 2 px down and ending 4 px
  // below the list.
  teglo::op::paint::FillShape(ops, kListShadow, clip::UniformRRect({{-2, 2}, {w + 2, h + 4}}, r).Op(ops));
  const clip::RRect box = clip::UniformRRect({{0, 0}, {w, h}}, r);
  teglo::op::paint::FillShape(ops, Theme->Palette.Surface, box.Op(ops));
  teglo::op::paint::FillShape(ops, Theme->Palette.SeparatorDark,
                              clip::Stroke{.Path = box.Path(ops), .Width = gtx.Metric.PxPerDp}.Op());
  // The options are clipped to the rounded box, so a hovered option's background cannot paint over
  // the corners.
  clip::Stack inside = box.Push(ops);
  options.Add(ops);
  inside.Pop();
  offset.Pop();
  // The list's own size; LayoutOverlay's Stack reports the expanded dismiss layer's full size
  // instead.
  return {.Size = {w, h}};
}

layout::Dimensions DropdownStyle::LayoutOption(const layout::Context& gtx, size_t i) const {
  const Palette& pal = Theme->Palette;
  teglo::widget::Clickable& click = State->option_clicks_[i];
  return click.Layout(gtx, [&](layout::Context g) {
    const bool hovered = click.Hovered();
    const teglo::image::NRGBA bg = hovered ? pal.Primary : ColorTransparent;
    const teglo::image::NRGBA fg = hovered ? pal.White : pal.TextPrimary;
    return LayoutBg(g, bg, [&](layout::Context g2) {
      return layout::Inset{.Top = kOptionInsetV, .Bottom = kOptionInsetV, .Left = kOptionInsetH, .Right = kOptionInsetH}
          .Layout(g2, [&](layout::Context g3) {
            teglo::material::LabelStyle text = teglo::material::Label(Theme->Material, MenuTextSize, Options[i]);
            text.Color = fg;
            return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                g3, {layout::Flexed(1, text), layout::Rigid([&](layout::Context g4) {
                       // Only the option equal to Selected gets a tick; the tick turns white on a
                       // hovered row to stay visible on Primary.
                       if (static_cast<int>(i) != Selected) return layout::Dimensions{};
                       return Tick(g4, TickSize, hovered ? pal.White : pal.Primary);
                     })});
          });
    });
  });
}

}  // namespace zorvik::ui
