// The main window's menu of program-wide commands: a three-line icon button at the right end of
// the header and, while open, a card of "About", "Testing", "Settings" and "Quit" hanging from the
// button's right edge below the header. A pick closes the card and is reported for one frame.
//
//   menu.Update(gtx);                                     // before the frame is drawn
//   switch (menu.Action()) { case ui::AppMenuAction::kQuit: ... }
//   ui::AppMenuStyle{&theme, &menu}.LayoutButton(gtx);   // in the header row
//   ui::AppMenuStyle{&theme, &menu}.LayoutOverlay(gtx);  // over the whole window
//
// The card and its entries are the look the device menu shares (LayoutMenuCard, LayoutMenuItem).
// Everything runs on the main window's event-loop thread.
#pragma once

#include <functional>
#include <vector>

#include "src/ui/icon.h"
#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// The size both menus draw their entry icons at.
inline constexpr teglo::unit::Dp MenuIconSize{16};
// Both menus' cards are exactly this wide.
inline constexpr teglo::unit::Dp MenuCardWidth{250};

// The pick of one frame. The codes are not in display order.
enum class AppMenuAction : int { kNone = 0, kAbout = 1, kSettings = 2, kTesting = 3, kQuit = 4 };

class AppMenuState {
 public:
  bool Open = false;
  teglo::widget::Clickable ButtonClick;
  teglo::widget::Clickable DismissClick;  // the invisible layer behind the open card
  teglo::widget::Clickable AboutClick, SettingsClick, TestingClick, QuitClick;
  // Where the card hangs: x its right edge, y its top, in the window content's pixels. The main
  // window rewrites it every frame from its header; the menu never does.
  teglo::image::Point Anchor{};

  // Clears the last pick, flips Open on a button click, then, while open, takes the entries'
  // clicks (the last of several in one frame wins, each closing the card) and a dismiss click.
  void Update(const teglo::layout::Context& gtx);
  AppMenuAction Action() const { return action_; }

 private:
  AppMenuAction action_ = AppMenuAction::kNone;
};

// The app menu card's top-left corner for a card of size card: its right edge at the anchor, but
// never left of 0. The top is not clamped.
teglo::image::Point AppMenuCardOrigin(teglo::image::Point anchor, teglo::image::Point card);

struct AppMenuStyle {
  const ui::Theme* Theme = nullptr;
  AppMenuState* State = nullptr;

  // The menu button, highlighted while the card is open.
  teglo::layout::Dimensions LayoutButton(const teglo::layout::Context& gtx) const;
  // While open: a layer over the whole area that catches clicks outside the card, and the card.
  // Returns the area's size; nothing and zero while closed.
  teglo::layout::Dimensions LayoutOverlay(const teglo::layout::Context& gtx) const;
};

// One entry of a menu card: the whole row (insets included) is click's area. Text and icon in fg
// at rest; while hovered and not disabled, White on hover_bg.
struct MenuItem {
  teglo::widget::Clickable* Click = nullptr;
  const char* Label = "";
  IconFunc Icon;
  bool Danger = false;    // DangerText at rest, Danger behind it while hovered
  bool Disabled = false;  // TextTertiary and never a hover fill; wins over Danger
  bool Separator = false;  // a separator line instead of an entry
};

inline MenuItem MenuSeparatorItem() {
  MenuItem m;
  m.Separator = true;
  return m;
}

teglo::layout::Dimensions LayoutMenuItem(const teglo::layout::Context& gtx, const Theme& th, const MenuItem& item);

// Records items as a column exactly MenuCardWidth wide, asks place for the card's top-left corner
// given its size, then draws the shadow, the Surface card with its SeparatorDark border and the
// column clipped to the card's rounded outline there. Returns the column's size.
teglo::layout::Dimensions LayoutMenuCard(
    const teglo::layout::Context& gtx, const Theme& th, const std::vector<MenuItem>& items,
    const std::function<teglo::image::Point(teglo::image::Point card)>& place);

// An open menu over the whole area: the invisible dismiss layer fills it and the card, which
// places itself, goes over it from the top-left corner. Returns the whole area.
teglo::layout::Dimensions LayoutMenuOverlay(const teglo::layout::Context& gtx, teglo::widget::Clickable& dismiss,
                                            teglo::layout::Widget card);

}  // namespace zorvik::ui
