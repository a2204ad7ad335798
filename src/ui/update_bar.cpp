/*
 * Draws the update notice as a separator line above a tinted strip holding a title, an explanation
 * line and, when the update can be installed, its buttons. Requested reads the three button clicks
 * every frame and keeps the confirming flag: "Update Now" while busy turns confirming on instead
 * of asking for the install, and Cancel or "Update Anyway" turn it off. LayoutUpdateBar reads that
 * flag through Confirming() to swap the how-to text for the warning and the button row for Cancel
 * plus "Update Anyway".
 */
#include "src/ui/update_bar.h"

#include <algorithm>

#include "src/ui/background.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/op.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

namespace {

constexpr Dp kUpdateLineGap{4};

// The width of a PrimaryButton labelled label, measured into a recording that is thrown away.
int64_t ButtonWidth(const layout::Context& gtx, const Theme& th, const char* label) {
  // A local Clickable keeps the measurement apart from state.NowClick, which the real button uses.
  teglo::widget::Clickable throwaway;
  layout::Context g = gtx;
  // With no minimum, the button reports its natural width rather than stretching to the caller's
  // minimum.
  g.Constraints.Min.X = 0;
  // The recorded ops are dropped when Stop's result is ignored, so measuring draws nothing.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const layout::Dimensions d = PrimaryButton(th, throwaway, label).Layout(g);
  (void)m.Stop();
  return d.Size.X;
}

layout::Dimensions LayoutUpdateText(const layout::Context& gtx, const Theme& th, UpdateBarState& state,
                                    const std::string& text) {
  teglo::material::LabelStyle title = teglo::material::Label(th.Material, TextSmall, kUpdateTitle);
  title.Color = th.Palette.TextPrimary;
  title.Font.Weight = teglo::font::Weight::kSemiBold;
  teglo::material::LabelStyle line = teglo::material::Label(th.Material, TextSmall, text);
  line.Color = th.Palette.TextSecondary;
  line.State = &state.HowTo;
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      gtx, {layout::Rigid(title), layout::Rigid([&](layout::Context g) {
              return layout::Inset{.Top = kUpdateLineGap}.Layout(g, line);
            })});
}

layout::Dimensions LayoutUpdateButtons(const layout::Context& gtx, const Theme& th, UpdateBarState& state,
                                       bool installing, bool confirm) {
  layout::Context g = gtx;
  g.Constraints.Min.X = 0;
  if (confirm) {
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        g, {layout::Rigid(GhostButton(th, state.CancelClick, "Cancel")),
            layout::Rigid([](layout::Context g2) { return layout::Spacer{.Width = SpaceS}.Layout(g2); }),
            layout::Rigid(PrimaryButton(th, state.AnywayClick, "Update Anyway"))});
  }
  // One width for both labels, so the button does not jump when installing starts.
  const int64_t w = std::max(ButtonWidth(g, th, "Update Now"), ButtonWidth(g, th, "Updating\u2026"));
  // Capped at the available width: for example, a 140 dp label pair in a 120 dp slot gives a 120
  // dp minimum.
  g.Constraints.Min.X = std::min(w, g.Constraints.Max.X);
  // The disabled context lets the button take no clicks while an install runs.
  if (installing) return PrimaryButton(th, state.NowClick, "Updating\u2026").Layout(g.Disabled());
  return PrimaryButton(th, state.NowClick, "Update Now").Layout(g);
}

}  // namespace

bool UpdateBarState::Requested(const teglo::layout::Context& gtx, teglo::FunctionRef<bool()> busy) {
  // All three are read every frame so that no click waits for a later one.
  const bool cancel = CancelClick.Clicked(gtx);
  const bool anyway = AnywayClick.Clicked(gtx);
  const bool now = NowClick.Clicked(gtx);
  // Cancel only leaves confirm mode and asks for nothing; if "Now" comes in the same frame while
  // busy, confirm mode turns on again.
  if (cancel) confirming_ = false;
  if (anyway) {
    confirming_ = false;
    return true;
  }
  if (!now) return false;
  // Not busy: "Now" asks for the install at once. Busy: the bar switches to the warning and waits
  // for "Update Anyway" or Cancel.
  if (!busy()) return true;
  confirming_ = true;
  return false;
}

layout::Dimensions LayoutUpdateBar(const layout::Context& gtx, const Theme& th, UpdateBarState& state,
                                   const UpdateBar& bar) {
  // With no how-to text the bar takes no space at all.
  if (bar.how_to.empty()) return {};
  // A confirming flag left over once installing starts, or when install is impossible, is ignored,
  // so the how-to text comes back.
  const bool confirm = bar.can_install && !bar.installing && state.Confirming();
  const std::string text = confirm ? std::string(kUpdateWarning) : bar.how_to;
  layout::Context g = gtx;
  // The bar always spans the full width it is given.
  g.Constraints.Min.X = g.Constraints.Max.X;
  const auto body = [&](layout::Context g2) {
    return layout::Inset{.Top = SpaceM, .Bottom = SpaceM, .Left = SpaceL, .Right = SpaceL}.Layout(
        g2, [&](layout::Context g3) {
          g3.Constraints.Min.X = g3.Constraints.Max.X;
          const auto lines = [&](layout::Context g4) { return LayoutUpdateText(g4, th, state, text); };
          // The text takes whatever width the rigid buttons leave.
          std::vector<layout::FlexChild> children{layout::Flexed(1, lines)};
          const auto buttons = [&](layout::Context g4) {
            return layout::Inset{.Left = SpaceM}.Layout(
                g4, [&](layout::Context g5) { return LayoutUpdateButtons(g5, th, state, bar.installing, confirm); });
          };
          // Without can_install only the text is shown, with no buttons.
          if (bar.can_install) children.push_back(layout::Rigid(buttons));
          return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(g3, children);
        });
  };
  return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
      g, {layout::Rigid([&](layout::Context g2) { return Separator(g2, th.Palette.Separator); }),
          layout::Rigid([&](layout::Context g2) { return LayoutBgFit(g2, th.Palette.BgLight, body); })});
}

}  // namespace zorvik::ui
