/*
 * Runs the program menu and draws the menu card that the device menu also uses.
 * AppMenuState::Update runs before the frame is laid out: it turns this frame's clicks into the
 * Open flag and a pick that lasts one frame. LayoutMenuCard records a column of LayoutMenuItem
 * rows so it can measure them. It then asks its caller where the card goes and draws the shadow,
 * background and border under the recorded rows. LayoutMenuOverlay puts a full-area dismiss layer
 * under the card, and AppMenuStyle connects these pieces to the state's clickables and its Anchor.
 */
#include "src/ui/app_menu.h"

#include <algorithm>
#include <functional>

#include "src/ui/background.h"
#include "src/ui/line_icons.h"
#include "src/ui/palette.h"
#include "src/ui/widgets.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::image::Point;
using teglo::unit::Dp;

namespace {

// Padding inside each entry row, around both its icon and its label.
constexpr Dp kMenuItemInsetV{9};
constexpr Dp kMenuItemInsetH{16};
constexpr Dp kMenuIconGap{10};
constexpr Dp kMenuSeparatorInset{2};
constexpr Dp kMenuCardRadius{8};
// Black at alpha 26 of 255, which is about ten percent opacity.
constexpr teglo::image::NRGBA kMenuCardShadow{0, 0, 0, 26};

}  // namespace

void AppMenuState::Update(const teglo::layout::Context& gtx) {
  // Reset on every call, so a pick is reported for exactly one frame.
  action_ = AppMenuAction::kNone;
  if (ButtonClick.Clicked(gtx)) Open = !Open;
  // If a button click has just closed the card, the function returns before any entry is asked, so
  // an entry's click in that same frame is not taken.
  if (!Open) return;
  // Every entry is asked, so its click is taken in this frame; the last one asked decides.
  const std::pair<teglo::widget::Clickable*, AppMenuAction> entries[] = {{&AboutClick, AppMenuAction::kAbout},
                                                                         {&SettingsClick, AppMenuAction::kSettings},
                                                                         {&TestingClick, AppMenuAction::kTesting},
                                                                         {&QuitClick, AppMenuAction::kQuit}};
  for (const auto& [click, code] : entries) {
    if (!click->Clicked(gtx)) continue;
    action_ = code;
    Open = false;
  }
  // Asked after the entries, so a click outside the card only closes it and leaves action_ at
  // kNone.
  if (DismissClick.Clicked(gtx)) Open = false;
}

// Example: anchor (400, 56) with a 250 by 120 card gives (150, 56). With anchor x 100 the left
// edge would be -150, so it is clamped to 0.
Point AppMenuCardOrigin(Point anchor, Point card) { return {std::max<int64_t>(0, anchor.X - card.X), anchor.Y}; }

layout::Dimensions LayoutMenuItem(const layout::Context& gtx, const Theme& th, const MenuItem& item) {
  const Palette& pal = th.Palette;
  // Returns before item.Click is used, so a separator needs no clickable.
  if (item.Separator) {
    return layout::Inset{.Top = kMenuSeparatorInset, .Bottom = kMenuSeparatorInset}.Layout(
        gtx, [&](layout::Context g) { return Separator(g, pal.SeparatorDark); });
  }
  // The whole row is the clickable, so it reacts (and takes clicks) even when disabled; a
  // disabled entry only never looks hovered.
  return item.Click->Layout(gtx, [&](layout::Context g) {
    // Disabled is tested first, so it wins over Danger. The icon below gets the same fg, so both
    // turn White together on hover.
    teglo::image::NRGBA fg = item.Disabled ? pal.TextTertiary : item.Danger ? pal.DangerText : pal.TextPrimary;
    teglo::image::NRGBA bg = ColorTransparent;
    if (item.Click->Hovered() && !item.Disabled) {
      bg = item.Danger ? pal.Danger : pal.Primary;
      fg = pal.White;
    }
    return LayoutBg(g, bg, [&](layout::Context g2) {
      return layout::Inset{
          .Top = kMenuItemInsetV, .Bottom = kMenuItemInsetV, .Left = kMenuItemInsetH, .Right = kMenuItemInsetH}
          .Layout(g2, [&](layout::Context g3) {
            teglo::material::LabelStyle label = teglo::material::Label(th.Material, MenuTextSize, item.Label);
            label.Color = fg;
            return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
                g3, {layout::Rigid([&](layout::Context g4) {
                       return layout::Inset{.Right = kMenuIconGap}.Layout(
                           g4, [&](layout::Context g5) { return item.Icon(g5, MenuIconSize, fg); });
                     }),
                     layout::Rigid(label)});
          });
    });
  });
}

layout::Dimensions LayoutMenuCard(const layout::Context& gtx, const Theme& th, const std::vector<MenuItem>& items,
                                  const std::function<Point(Point card)>& place) {
  // Min and Max X are pinned to the card width so that every row, and its hover fill, spans the
  // full card. Min Y is set to 0 so each row keeps its natural height.
  layout::Context cg = gtx;
  const int64_t width = gtx.Dp(MenuCardWidth);
  cg.Constraints.Min.X = width;
  cg.Constraints.Max.X = width;
  cg.Constraints.Min.Y = 0;
  teglo::op::Ops& ops = *gtx.Ops;
  // The column is recorded rather than drawn, so its size is known before place runs, and it is
  // replayed after the background so it paints on top.
  teglo::op::MacroOp m = teglo::op::Record(ops);
  std::vector<std::function<layout::Dimensions(layout::Context)>> rows;
  rows.reserve(items.size());
  for (const MenuItem& item : items) {
    rows.emplace_back([&th, &item](layout::Context g) { return LayoutMenuItem(g, th, item); });
  }
  std::vector<layout::FlexChild> children;
  children.reserve(rows.size());
  for (auto& r : rows) children.push_back(layout::Rigid(r));
  const layout::Dimensions dims = layout::Flex{.Axis = layout::Axis::kVertical}.Layout(cg, children);
  const teglo::op::CallOp column = m.Stop();

  const int64_t w = dims.Size.X;
  const int64_t h = dims.Size.Y;
  const Point origin = place({w, h});
  teglo::op::TransformStack offset = teglo::op::Offset(origin).Push(ops);
  const int64_t r = gtx.Dp(kMenuCardRadius);
  namespace clip = teglo::op::clip;
  // The shadow is the card's outline grown 2 px at each side and shifted down, so it shows at the
  // sides and below. These offsets are pixels, not dp.
  teglo::op::paint::FillShape(ops, kMenuCardShadow, clip::UniformRRect({{-2, 2}, {w + 2, h + 4}}, r).Op(ops));
  const clip::RRect card = clip::UniformRRect({{0, 0}, {w, h}}, r);
  teglo::op::paint::FillShape(ops, th.Palette.Surface, card.Op(ops));
  // The border stroke is PxPerDp pixels wide, which is one dp.
  teglo::op::paint::FillShape(ops, th.Palette.SeparatorDark,
                              clip::Stroke{.Path = card.Path(ops), .Width = gtx.Metric.PxPerDp}.Op());
  // Clipped to the rounded card, so the hover fill of the first and last rows follows its corners.
  clip::Stack inside = card.Push(ops);
  column.Add(ops);
  // The clip and the offset are popped in the reverse order of their pushes.
  inside.Pop();
  offset.Pop();
  // Only the size is returned; the card's placed origin is not part of the returned dimensions.
  return {.Size = {w, h}};
}

layout::Dimensions LayoutMenuOverlay(const layout::Context& gtx, teglo::widget::Clickable& dismiss,
                                     layout::Widget card) {
  const auto layer = [&](layout::Context g) {
    return dismiss.Layout(g, [](layout::Context g2) { return layout::Dimensions{.Size = g2.Constraints.Max}; });
  };
  // The layer is the expanded child, so it covers the whole area. The card goes in at the top-left
  // corner and moves itself through its own offset.
  layout::Stack{.Alignment = layout::Direction::kNW}.Layout(
      gtx, {layout::StackChild{.expanded = true, .widget = layer}, layout::StackChild{.widget = card}});
  return {.Size = gtx.Constraints.Max};
}

layout::Dimensions AppMenuStyle::LayoutButton(const layout::Context& gtx) const {
  IconButtonStyle b = IconButton(*Theme, State->ButtonClick, Theme->Palette.TextSecondary, &LayoutMenuIcon);
  b.Active = State->Open;
  return b.Layout(gtx);
}

layout::Dimensions AppMenuStyle::LayoutOverlay(const layout::Context& gtx) const {
  if (!State->Open) return {};
  const auto card = [&](layout::Context g) {
    // The display order differs from the AppMenuAction codes: Testing is shown before Settings,
    // and Quit comes after a separator.
    const std::vector<MenuItem> items = {
        {.Click = &State->AboutClick, .Label = "About", .Icon = &LayoutInfoIcon},
        {.Click = &State->TestingClick, .Label = "Testing", .Icon = &LayoutActivityIcon},
        {.Click = &State->SettingsClick, .Label = "Settings", .Icon = &LayoutSettingsIcon},
        MenuSeparatorItem(),
        {.Click = &State->QuitClick, .Label = "Quit", .Icon = &LayoutLogoutIcon},
    };
    const Point anchor = State->Anchor;
    // Anchor is copied into the placing lambda, so the card uses the value read at this point of
    // the frame.
    return LayoutMenuCard(g, *Theme, items, [anchor](Point c) { return AppMenuCardOrigin(anchor, c); });
  };
  return LayoutMenuOverlay(gtx, State->DismissClick, card);
}

}  // namespace zorvik::ui
