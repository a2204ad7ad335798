// Both menus' Update through requested clicks (the clickables' own click requests), and the
// placement of their cards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ui/app_menu.h"
#include "src/ui/device_menu.h"
#include "teglo/op/ops.h"
#include "teglo/widget/widget_testing.h"

namespace zorvik::ui::menustest {
namespace {

using teglo::image::Point;
namespace widgettest = teglo::widgettest;

// One frame of the app menu: the open state before, the clicks requested before a single Update,
// and the action and open state that Update must leave.
struct AppCase {
  std::string name;
  bool open_before;
  std::vector<std::string> clicks;  // button, about, settings, testing, quit, dismiss
  AppMenuAction want_action;
  bool want_open;
};

// Any name not matched above, a misspelt one included, returns DismissClick.
teglo::widget::Clickable& AppClick(AppMenuState& m, const std::string& name) {
  if (name == "button") return m.ButtonClick;
  if (name == "about") return m.AboutClick;
  if (name == "settings") return m.SettingsClick;
  if (name == "testing") return m.TestingClick;
  if (name == "quit") return m.QuitClick;
  return m.DismissClick;
}

TEST(AppMenu, UpdateOrderCodesAndDismiss) {
  const AppCase cases[] = {
      {"ButtonOpens", false, {"button"}, AppMenuAction::kNone, true},
      {"ButtonClosesAnOpenMenu", true, {"button"}, AppMenuAction::kNone, false},
      {"About", true, {"about"}, AppMenuAction::kAbout, false},
      {"Settings", true, {"settings"}, AppMenuAction::kSettings, false},
      {"Testing", true, {"testing"}, AppMenuAction::kTesting, false},
      {"Quit", true, {"quit"}, AppMenuAction::kQuit, false},
      // Asked in code order About, Settings, Testing, Quit: the last asked wins.
      {"TestingAfterAbout", true, {"testing", "about"}, AppMenuAction::kTesting, false},
      {"QuitOverSettings", true, {"settings", "quit"}, AppMenuAction::kQuit, false},
      {"DismissClosesWithoutAction", true, {"dismiss"}, AppMenuAction::kNone, false},
      {"ClosedIgnoresEntries", false, {"quit", "dismiss"}, AppMenuAction::kNone, false},
      // The button's click closes it first, so the entry of the same frame is not taken.
      {"ButtonAndEntryInOneFrame", true, {"button", "about"}, AppMenuAction::kNone, false},
      // Opening and picking in one frame (a requested click): the entry is asked once open.
      {"OpenAndPick", false, {"button", "settings"}, AppMenuAction::kSettings, false},
  };
  // Each case gets fresh ops, context and state, so no click or code carries over from the
  // previous row.
  for (const AppCase& c : cases) {
    teglo::op::Ops ops;
    const teglo::layout::Context gtx = widgettest::Ctx(ops, {100, 100});
    AppMenuState m;
    m.Open = c.open_before;
    // Click only queues a request; the single Update below sees them all at once, so the order
    // within clicks does not decide which action wins.
    for (const std::string& name : c.clicks) AppClick(m, name).Click();
    m.Update(gtx);
    EXPECT_EQ(m.Action(), c.want_action) << c.name;
    EXPECT_EQ(m.Open, c.want_open) << c.name;
    // A code lasts one frame.
    m.Update(gtx);
    // The second Update, with nothing queued, must clear the action; Open is not checked again.
    EXPECT_EQ(m.Action(), AppMenuAction::kNone) << c.name;
  }
}

// As AppCase, for the device menu, with whether the device is shown as connected.
struct DeviceCase {
  std::string name;
  bool connected;
  std::vector<std::string> clicks;  // rename, qr, disconnect, delete, dismiss
  DeviceMenuAction want_action;
  bool want_open;
};

// As in AppClick, unknown names fall through to DismissClick.
teglo::widget::Clickable& DeviceClick(DeviceMenuState& m, const std::string& name) {
  if (name == "rename") return m.RenameClick;
  if (name == "qr") return m.ShowQRClick;
  if (name == "disconnect") return m.DisconnectClick;
  if (name == "delete") return m.DeleteClick;
  return m.DismissClick;
}

// The connected flag matters only for Disconnect: offline it is inert, so an earlier pick in the
// same frame still stands.
TEST(DeviceMenu, UpdateOrderCodesDismissAndTheInertDisconnect) {
  const DeviceCase cases[] = {
      {"Rename", true, {"rename"}, DeviceMenuAction::kRename, false},
      {"ShowQR", false, {"qr"}, DeviceMenuAction::kShowQR, false},
      {"Disconnect", true, {"disconnect"}, DeviceMenuAction::kDisconnect, false},
      {"Delete", false, {"delete"}, DeviceMenuAction::kDelete, false},
      {"OfflineDisconnectNeitherActsNorCloses", false, {"disconnect"}, DeviceMenuAction::kNone, true},
      {"OfflineDisconnectLeavesAnotherPick", false, {"rename", "disconnect"}, DeviceMenuAction::kRename, false},
      {"LastInOrderWins", true, {"delete", "rename", "disconnect"}, DeviceMenuAction::kDelete, false},
      {"DisconnectAfterQR", true, {"qr", "disconnect"}, DeviceMenuAction::kDisconnect, false},
      {"DismissClosesWithoutAction", true, {"dismiss"}, DeviceMenuAction::kNone, false},
      {"PickAndDismissKeepThePick", true, {"qr", "dismiss"}, DeviceMenuAction::kShowQR, false},
  };
  for (const DeviceCase& c : cases) {
    teglo::op::Ops ops;
    const teglo::layout::Context gtx = widgettest::Ctx(ops, {100, 100});
    DeviceMenuState m;
    // Show opens the menu for one device; the anchor plays no part in these expectations.
    m.Show("id-1", "Pad", c.connected, {5, 6});
    for (const std::string& name : c.clicks) DeviceClick(m, name).Click();
    m.Update(gtx);
    EXPECT_EQ(m.Action(), c.want_action) << c.name;
    EXPECT_EQ(m.Open, c.want_open) << c.name;
    // The device stays readable beside the pick, and the pick lasts one frame.
    EXPECT_EQ(m.DeviceID, "id-1") << c.name;
    EXPECT_EQ(m.DeviceName, "Pad") << c.name;
    m.Update(gtx);
    EXPECT_EQ(m.Action(), DeviceMenuAction::kNone) << c.name;
  }
}

TEST(DeviceMenu, ClosedTakesNoClicksAndShowReplacesEverything) {
  teglo::op::Ops ops;
  const teglo::layout::Context gtx = widgettest::Ctx(ops, {100, 100});
  DeviceMenuState m;
  // RenameClick is queued on a fresh, never-shown state; Update neither acts on it nor opens the
  // menu.
  m.RenameClick.Click();
  m.Update(gtx);
  EXPECT_EQ(m.Action(), DeviceMenuAction::kNone);
  EXPECT_FALSE(m.Open);

  m.Show("a", "A", true, {1, 1});
  m.DeleteClick.Click();
  m.Update(gtx);
  ASSERT_EQ(m.Action(), DeviceMenuAction::kDelete);
  // A second Show while kDelete is pending: the code is reset to kNone without any Update.
  m.Show("b", "B", false, {7, 8});
  EXPECT_EQ(m.Action(), DeviceMenuAction::kNone);
  EXPECT_TRUE(m.Open);
  EXPECT_EQ(m.DeviceID, "b");
  EXPECT_EQ(m.DeviceName, "B");
  EXPECT_FALSE(m.Connected);
  EXPECT_EQ(m.Anchor, (Point{7, 8}));
}

TEST(MenuCards, PlacementClamps) {
  struct Case {
    std::string name;
    Point anchor, card, area, want;
  };
  // DeviceMenuCardOrigin keeps the anchor unless the card would spill over the area, then pulls it
  // back to area − card, never below zero: x 400 becomes 520 − 250 = 270, y 300 becomes 400 − 200
  // = 200, and a 200 × 100 area gives −50 and −100, both clamped to 0.
  const Case device_cases[] = {
      {"AtThePointer", {10, 20}, {250, 200}, {520, 400}, {10, 20}},
      {"PushedLeftAtTheRightEdge", {400, 20}, {250, 200}, {520, 400}, {270, 20}},
      {"PushedUpAtTheBottom", {10, 300}, {250, 200}, {520, 400}, {10, 200}},
      {"BothWays", {500, 390}, {250, 200}, {520, 400}, {270, 200}},
      {"ExactFit", {270, 200}, {250, 200}, {520, 400}, {270, 200}},
      {"AreaSmallerThanTheCard", {50, 60}, {250, 200}, {200, 100}, {0, 0}},
  };
  for (const Case& c : device_cases) EXPECT_EQ(DeviceMenuCardOrigin(c.anchor, c.card, c.area), c.want) << c.name;

  // AppMenuCardOrigin takes no area: it puts the card's right edge at the anchor's x, 506 − 250 =
  // 256, clamps at 0 when that is negative (200 − 250), and keeps y as it is.
  const Case app_cases[] = {
      {"RightEdgeAtTheAnchor", {506, 70}, {250, 190}, {}, {256, 70}},
      {"StopsAtTheLeftEdge", {200, 70}, {250, 190}, {}, {0, 70}},
      // The top is never moved, however far the card runs past a short window.
      {"TopNotClamped", {506, 5000}, {250, 190}, {}, {256, 5000}},
  };
  for (const Case& c : app_cases) EXPECT_EQ(AppMenuCardOrigin(c.anchor, c.card), c.want) << c.name;
}

}  // namespace
}  // namespace zorvik::ui::menustest
