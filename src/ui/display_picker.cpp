/*
 * Runs the display picker window's content. The state keeps the option rows, one clickable per row
 * in the same index order, and the frame's pick and cancel. Update clears both each frame and then
 * asks Cancel and every row, so it must run before the style reads the clickables in Layout. The
 * style, a friend of the state, fills the area with Surface: a vertical Flex puts a flexed,
 * scrolling list of rows above a rigid Cancel button. Each row paints a hover background, its
 * label, and a tick when its value equals Current.
 */
#include "src/ui/display_picker.h"

#include <utility>

#include "src/ui/background.h"
#include "src/ui/markers.h"
#include "src/ui/palette.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/button.h"
#include "teglo/material/label.h"
#include "teglo/material/list.h"

namespace zorvik::ui {

namespace {

namespace layout = teglo::layout;
using layout::Context;
using layout::Dimensions;
using teglo::unit::Dp;

}  // namespace

// The row with an empty Value comes first, and each display name becomes both value and label. An
// empty span gives the single "Disabled" row.
std::vector<DisplayPickerOption> CosmicDisplayPickerOptions(std::span<const std::string> displays) {
  std::vector<DisplayPickerOption> options{{.Value = "", .Label = "Disabled"}};
  for (const std::string& d : displays) options.push_back({.Value = d, .Label = d});
  return options;
}

// option_clicks_ is sized from options_ after the move. This works because options_ is declared
// first and so is built first.
DisplayPickerState::DisplayPickerState(std::vector<DisplayPickerOption> options)
    : options_(std::move(options)), option_clicks_(options_.size()) {
  list_.List.Axis = layout::Axis::kVertical;
}

void DisplayPickerState::Update(const Context& gtx) {
  // Both results are cleared every frame, so a pick or a cancel is reported for exactly one frame.
  selected_.reset();
  cancelled_ = CancelClick.Clicked(gtx);
  // The loop does not stop at a match. If rows 2 and 1 are both clicked, i = 1 sets the value
  // first and i = 2 overwrites it, so the higher index wins.
  for (size_t i = 0; i < options_.size(); ++i) {
    if (option_clicks_[i].Clicked(gtx)) selected_ = options_[i].Value;
  }
}

Dimensions DisplayPickerStyle::Layout(const Context& gtx_in) const {
  Context gtx = gtx_in;
  // Forcing the minimum to the maximum makes the picker span the whole width offered.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;
  return LayoutBgFull(gtx, Theme->Palette.Surface, [&](Context g) {
    const auto list = [&](Context g2) {
      return teglo::material::List(Theme->Material, State->list_)
          .Layout(g2, static_cast<int64_t>(State->options_.size()),
                  [&](Context g3, int64_t i) { return LayoutOptionRow(g3, static_cast<size_t>(i)); });
    };
    const auto actions = [&](Context g2) { return LayoutActions(g2); };
    // The rigid actions are measured first, and the flexed list gets the remaining height. That
    // keeps Cancel at the bottom however many rows scroll.
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g, {layout::Flexed(1, list), layout::Rigid(actions)});
  });
}

Dimensions DisplayPickerStyle::LayoutOptionRow(const Context& gtx_in, size_t i) const {
  Context gtx = gtx_in;
  // Min.X is set to Max.X so the row spans the full width of the list.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;  // rows span the list
  const Palette& pal = Theme->Palette;
  const DisplayPickerOption& option = State->options_[i];
  teglo::widget::Clickable& click = State->option_clicks_[i];
  const auto row = [&](Context g) {
    return click.Layout(g, [&](Context g2) {
      // The background is always painted, transparent when not hovered.
      return LayoutBg(g2, click.Hovered() ? pal.BgLight : ColorTransparent, [&](Context g3) {
        return layout::Inset{
            .Top = SettingsRowInsetV, .Bottom = SettingsRowInsetV, .Left = SpaceL, .Right = SpaceL}
            .Layout(g3, [&](Context g4) {
              teglo::material::LabelStyle label =
                  teglo::material::Label(Theme->Material, TextBody, option.Label);
              label.Color = pal.TextPrimary;
              // The flexed label takes the width left by the tick, keeping the tick at the right
              // edge.
              return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                  g4, {layout::Flexed(1, label), layout::Rigid([&](Context g5) {
                         // An empty Current ticks the "Disabled" row. A value matching no row
                         // ticks nothing.
                         if (option.Value != Current) return Dimensions{};
                         return Tick(g5, TickSize, pal.Primary);
                       })});
            });
      });
    });
  };
  // The last row has no line under it.
  const auto line = [&](Context g) {
    if (i + 1 == State->options_.size()) return Dimensions{};
    // The separator starts SpaceL in from the left.
    return layout::Inset{.Left = SpaceL}.Layout(g, [&](Context g2) { return Separator(g2, pal.Separator); });
  };
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(gtx, {layout::Rigid(row), layout::Rigid(line)});
}

Dimensions DisplayPickerStyle::LayoutActions(const Context& gtx) const {
  return layout::Inset{.Top = SpaceS, .Bottom = SpaceL, .Left = Dp(24), .Right = Dp(24)}.Layout(
      gtx, [&](Context g) {
        // Min.X is set to Max.X, so the Cancel button fills the width between the 24 dp insets.
        g.Constraints.Min.X = g.Constraints.Max.X;
        return SecondaryButton(*Theme, State->CancelClick, "Cancel").Layout(g);
      });
}

}  // namespace zorvik::ui
