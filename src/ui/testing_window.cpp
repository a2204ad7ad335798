/*
 * Lays out the Input Testing window and hands each frame's input to one tab. Update first polls
 * the four tab Clickables in index order, so a higher index overwrites a lower one, and then
 * passes the frame to the state of whichever tab is active afterwards. Layout paints the surface
 * background and stacks three parts vertically: the tab bar, a separator and the active tab's
 * content, which takes all the remaining height. Both the bar and the content read ActiveTab, so
 * Update has to run before Layout in the same frame for a click to show at once.
 */
#include "src/ui/testing_window.h"

#include <string>

#include "src/ui/background.h"
#include "src/ui/chart.h"
#include "src/ui/gamepad_tab.h"
#include "src/ui/keys_tab.h"
#include "src/ui/pencil_tab.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

namespace {

// Height of the underline under the active caption, converted to pixels per frame; at one pixel
// per dp it is 2 px tall.
constexpr Dp kIndicatorHeight{2};
// Input mode values that pick a tab in InitialTestingTab; any other value, such as 0, 1 or 7,
// falls through to Mouse.
constexpr uint8_t kModeGamepad = 2;
constexpr uint8_t kModePencil = 3;

// Draws tab i as a clickable column: the caption above the indicator, stretched to the width its
// Flexed slot gives. The caption colour ranks active over hovered over neither, and only the
// active caption is semibold. i indexes both TabClicks and kTestingTabLabels, so it must lie in
// 0..3.
layout::Dimensions LayoutTab(const layout::Context& gtx, const Theme& th, TestingWindowState& s, int i) {
  const bool active = static_cast<int>(s.ActiveTab) == i;
  teglo::widget::Clickable& click = s.TabClicks[static_cast<size_t>(i)];
  return click.Layout(gtx, [&](layout::Context g) {
    // Stretching to the maximum width makes the whole quarter of the bar respond to clicks, not
    // just the caption's text.
    g.Constraints.Min.X = g.Constraints.Max.X;
    const auto caption = [&](layout::Context g2) {
      return layout::Inset{.Top = Dp(10), .Bottom = Dp(8), .Left = Dp(8), .Right = Dp(8)}.Layout(
          g2, [&](layout::Context g3) {
            // Middle alignment needs the label to have the full width; without it, the caption
            // would sit at the left of its tab.
            g3.Constraints.Min.X = g3.Constraints.Max.X;
            const teglo::image::NRGBA color = active            ? th.Palette.PrimaryText
                                              : click.Hovered() ? th.Palette.TextPrimary
                                                                : th.Palette.TextSecondary;
            teglo::material::LabelStyle l =
                TabText(th, TextCaption, std::string(kTestingTabLabels[static_cast<size_t>(i)]), color,
                        active ? teglo::font::Weight::kSemiBold : teglo::font::Weight::kNormal);
            l.Alignment = teglo::text::Alignment::kMiddle;
            return l.Layout(g3);
          });
    };
    // Every tab reserves the indicator's height, so the captions stay level when the tab changes.
    const auto indicator = [&](layout::Context g2) {
      // Full width times 2 dp, in pixels. It is returned as the size even when nothing is painted.
      const teglo::image::Point size{g2.Constraints.Max.X, g2.Dp(kIndicatorHeight)};
      if (active) {
        teglo::op::paint::FillShape(*g2.Ops, th.Palette.Primary, teglo::op::clip::Rect{{{0, 0}, size}}.Op());
      }
      return layout::Dimensions{.Size = size};
    };
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g, {layout::Rigid(caption), layout::Rigid(indicator)});
  });
}

layout::Dimensions LayoutTabBar(const layout::Context& gtx, const Theme& th, TestingWindowState& s) {
  return layout::Inset{.Left = SpaceS, .Right = SpaceS}.Layout(gtx, [&](layout::Context g) {
    // i is copied because each returned closure outlives its call to tab. th and s are referenced,
    // and both outlive the Flex layout below.
    const auto tab = [&](int i) { return [&, i](layout::Context g2) { return LayoutTab(g2, th, s, i); }; };
    const auto t0 = tab(0), t1 = tab(1), t2 = tab(2), t3 = tab(3);
    return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
        g, {layout::Flexed(1, t0), layout::Flexed(1, t1), layout::Flexed(1, t2), layout::Flexed(1, t3)});
  });
}

// Picks the active tab's style and gives it the matching state. The return after the switch is
// reached only for a value outside the four enumerators; it takes the whole space and draws
// nothing.
layout::Dimensions LayoutContent(const layout::Context& gtx, const Theme& th, TestingWindowState& s) {
  switch (s.ActiveTab) {
    case TestingTab::kMouse:
      return MouseTabStyle{.Theme = &th, .State = &s.Mouse}.Layout(gtx);
    case TestingTab::kKeys:
      return KeysTabStyle{.Theme = &th, .State = &s.Keys}.Layout(gtx);
    case TestingTab::kGamepad:
      return GamepadTabStyle{.Theme = &th, .State = &s.Gamepad}.Layout(gtx);
    case TestingTab::kPencil:
      return PencilTabStyle{.Theme = &th, .State = &s.Pencil}.Layout(gtx);
  }
  return {.Size = gtx.Constraints.Max};
}

}  // namespace

// Example: {3} gives Pencil. {3, 3} gives Mouse, because two devices are connected, and {} gives
// Mouse as well.
TestingTab InitialTestingTab(std::span<const uint8_t> modes) {
  if (modes.size() != 1) return TestingTab::kMouse;
  if (modes[0] == kModeGamepad) return TestingTab::kGamepad;
  if (modes[0] == kModePencil) return TestingTab::kPencil;
  return TestingTab::kMouse;
}

void TestingWindowState::Update(const layout::Context& gtx) {
  // Every tab's click is taken, one per frame, so none waits for a later frame; the last wins.
  for (int i = 0; i < 4; ++i) {
    if (TabClicks[static_cast<size_t>(i)].Clicked(gtx)) ActiveTab = static_cast<TestingTab>(i);
  }
  // The switch comes after the click loop, so a tab chosen in this frame already takes this
  // frame's input. The inactive tabs get none of it; for example, mouse moves while Keys is active
  // add no trail point.
  switch (ActiveTab) {
    case TestingTab::kMouse:
      Mouse.Update(gtx);
      break;
    case TestingTab::kKeys:
      Keys.Update(gtx);
      break;
    case TestingTab::kGamepad:
      // Fed by the application from the controllers' events, not by the frame.
      break;
    case TestingTab::kPencil:
      Pencil.Update(gtx);
      break;
  }
}

layout::Dimensions TestingWindowStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Widening the minimum to the maximum makes the background span the whole window width.
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBg(g, Theme->Palette.Surface, [&](layout::Context g2) {
    // Setting the minimum to the maximum makes the Flex fill the height, so the Flexed content
    // gets exactly what is left below the bar and the separator.
    g2.Constraints.Min = g2.Constraints.Max;
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g2, {layout::Rigid([&](layout::Context g3) { return LayoutTabBar(g3, *Theme, *State); }),
             layout::Rigid([&](layout::Context g3) { return Separator(g3, Theme->Palette.SeparatorDark); }),
             layout::Flexed(1, [&](layout::Context g3) { return LayoutContent(g3, *Theme, *State); })});
  });
}

}  // namespace zorvik::ui
