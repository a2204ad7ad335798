// The main window drawn whole, frame after frame through the frame harness with real pointer
// input: the menus' entries and cards, the update bar and the header tooltips by op-list
// inspection; the empty state, a list of three devices with the update bar and each menu open
// against goldens rendered on llvmpipe in both palettes, and the download code read back by
// zbarimg. TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/logging/log.h"
#include "src/ui/config_window.h"
#include "src/ui/download_qr.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/qr_decode.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::configwindowdrawtest {
namespace {

using namespace std::chrono_literals;
using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::layout::Context;
namespace widgettest = teglo::widgettest;

const WallTime kWallNow = WallTime{} + std::chrono::seconds(1'760'000'000);

struct WindowRig {
  explicit WindowRig(ThemeMode mode = ThemeMode::kLight, Point size = {520, 600})
      : th(NewThemeMode(mode)), size(size) {
    clock.SetWall(kWallNow);
    state = std::make_shared<ConfigWindowState>(clock);
    data.server_name = "Studio PC";
    data.server_running = true;
  }

  // One frame in the application's order: data sorted, the menus' clicks taken, then drawn.
  void Frame() {
    frame_data = data;
    state->Update(frame_data);
    h.Layout({size.X * scale, size.Y * scale}, {static_cast<float>(scale), static_cast<float>(scale)},
             [&](Context gtx) {
      state->AppMenu.Update(gtx);
      // The add buttons are read before drawing, as the application reads them.
      add_clicked = state->AddDeviceClick.Clicked(gtx) || state->DeviceList.AddClick.Clicked(gtx);
      update_requested = state->UpdateBar.Requested(gtx, [&] {
        return std::any_of(frame_data.devices.begin(), frame_data.devices.end(),
                           [](const ConfigDevice& d) { return d.connected; });
      });
      state->UpdateDeviceMenu(frame_data.devices, gtx);
      state->DeviceMenu.Update(gtx);
      app_action = state->AppMenu.Action();
      device_action = state->DeviceMenu.Action();
      return ConfigWindowLayout(gtx, th, *state, frame_data);
    });
  }
  void Click(Point p, teglo::io::pointer::Buttons b = teglo::io::pointer::Buttons::kPrimary) {
    const teglo::f32::Point at{static_cast<float>(p.X), static_cast<float>(p.Y)};
    h.MouseMove(at);
    h.MousePress(at, b);
    h.MouseRelease(at);
    Frame();
  }
  void Hover(Point p) {
    h.MouseMove({static_cast<float>(p.X), static_cast<float>(p.Y)});
    Frame();
  }

  zorvik::testing::ManualClock clock;
  teglo::testing::FrameHarness h;
  Theme th;
  Point size;  // in dp
  int scale = 1;  // pixels per dp
  std::shared_ptr<ConfigWindowState> state;
  ConfigData data;
  ConfigData frame_data;
  AppMenuAction app_action = AppMenuAction::kNone;
  DeviceMenuAction device_action = DeviceMenuAction::kNone;
  bool add_clicked = false;
  bool update_requested = false;
};

std::vector<ConfigDevice> ThreeDevices() {
  ConfigDevice pencil{.device_id = "p", .name = "iPad Pro", .connected = true};
  pencil.latency_us = 12500;
  pencil.input_mode = protocol::InputMode::kPencil;
  pencil.via_usb = true;
  ConfigDevice offline{.device_id = "o", .name = "iPhone", .connected = false, .last_seen = Timestamp::Utc(kWallNow - 3h)};
  ConfigDevice repair{.device_id = "r", .name = "Old iPad"};
  repair.needs_repair = true;
  // Configuration order differs from display order: the connected one sorts first.
  return {offline, repair, pencil};
}

// The header's geometry at one pixel per dp: 14 dp above, rows from x = 14 to width − 14; icon
// buttons 32 wide with 4 between.
constexpr int64_t kHeaderRight = 520 - 14;
int64_t ButtonCentre(int k) { return HeaderButtonCentreX(kHeaderRight, k, 32, 4); }

// The y of the header's buttons: the header row is at least a button tall, centred in it.
constexpr int64_t kHeaderButtonY = 14 + 22;

// The paints of a colour whose area lies inside r.
std::vector<widgettest::Painted> PaintsIn(const teglo::op::Ops& ops, NRGBA c, Rectangle r) {
  std::vector<widgettest::Painted> out;
  for (const widgettest::Painted& p : widgettest::PaintsOf(ops, c)) {
    const Rectangle a = p.Area();
    if (r.Intersect(a) == a && !a.Empty()) out.push_back(p);
  }
  return out;
}

TEST(ConfigWindowHeader, TooltipsAtTheirButtonsWithAndWithoutTheScreenButton) {
  for (bool reshare : {true, false}) {
    SCOPED_TRACE(reshare);
    WindowRig rig;
    rig.data.can_reshare_screen = reshare;
    rig.Frame();
    struct Case {
      int k;
      const char* want;
    };
    std::vector<Case> cases = {{1, kAddDeviceTip}, {0, kMenuTip}};
    if (reshare) cases.push_back({2, kChangeScreenTip});
    for (const Case& c : cases) {
      rig.Hover({ButtonCentre(c.k), kHeaderButtonY});
      rig.Frame();
      EXPECT_EQ(rig.state->Tooltip.Text(), c.want);
      EXPECT_EQ(rig.state->Tooltip.Anchor().X, ButtonCentre(c.k)) << c.want;
      // Hung from the header's lower edge (the block above its separator line).
      EXPECT_EQ(rig.state->Tooltip.Anchor().Y, rig.state->AppMenu.Anchor.Y) << c.want;
      EXPECT_GT(rig.state->Tooltip.Anchor().Y, kHeaderButtonY) << c.want;
    }
    if (!reshare) {
      // Where the screen button would be there is nothing with a tooltip.
      rig.Hover({ButtonCentre(2), kHeaderButtonY});
      rig.Frame();
      EXPECT_EQ(rig.state->Tooltip.Text(), "");
    }
    // The power button's, at its own centre, says what a click would do.
    rig.Hover({14 + 16, kHeaderButtonY});
    rig.Frame();
    EXPECT_EQ(rig.state->Tooltip.Text(), kStopServerTip);
    EXPECT_EQ(rig.state->Tooltip.Anchor().X, 14 + 16);
    rig.data.server_running = false;
    rig.Frame();
    EXPECT_EQ(rig.state->Tooltip.Text(), kStartServerTip);
    EXPECT_EQ(rig.state->AppMenu.Anchor.X, kHeaderRight);
  }
}

TEST(ConfigWindowHeader, NoMenuTooltipWhileTheMenuIsOpen) {
  WindowRig rig;
  rig.Frame();
  rig.Click({ButtonCentre(0), kHeaderButtonY});
  ASSERT_TRUE(rig.state->AppMenu.Open);
  rig.Frame();
  EXPECT_EQ(rig.state->Tooltip.Text(), "");
}

TEST(ConfigWindowHeader, PencilAndTextBeamOnlyOverTheName) {
  WindowRig rig;
  rig.Frame();
  const Rectangle header{{0, 0}, {520, 66}};
  EXPECT_TRUE(PaintsIn(rig.h.ops(), rig.th.Palette.TextTertiary, header).empty());
  (void)rig.h.TakeLog();
  rig.Hover({100, 43});
  rig.Frame();
  // Three strokes of 9, 4 and 3 pixels, each pixel its own square.
  EXPECT_EQ(PaintsIn(rig.h.ops(), rig.th.Palette.TextTertiary, header).size(), 16u);
  const std::vector<std::string> log = rig.h.TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "cursor: Text"), log.end()) << ::testing::PrintToString(log);
  rig.Hover({300, 300});
  EXPECT_TRUE(PaintsIn(rig.h.ops(), rig.th.Palette.TextTertiary, header).empty());
}

TEST(ConfigWindowList, RepairTooltipPointsAtThePointerInWindowPixels) {
  WindowRig rig;
  rig.data.devices = ThreeDevices();
  rig.Frame();
  const std::vector<widgettest::Painted> marks = widgettest::PaintsOf(rig.h.ops(), ColorWarning);
  ASSERT_FALSE(marks.empty());
  const Rectangle mark = marks.front().Area();
  const Point at{(mark.Min.X + mark.Max.X) / 2, (mark.Min.Y + mark.Max.Y) / 2};
  rig.Hover(at);
  rig.Frame();
  EXPECT_EQ(rig.state->Tooltip.Text(), kRepairTooltip);
  EXPECT_EQ(rig.state->Tooltip.Anchor(), at);
  // Not before the delay; then it shows.
  EXPECT_FALSE(rig.state->Tooltip.Visible(rig.h.Now()));
  rig.h.Advance(TooltipDelay);
  rig.Frame();
  EXPECT_TRUE(rig.state->Tooltip.Visible(rig.h.Now()));
}

TEST(ConfigWindowList, AToastPostedFromAnotherThreadShowsThenExpires) {
  WindowRig rig;
  rig.data.devices = ThreeDevices();
  rig.Frame();
  EXPECT_TRUE(widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.SuccessFill).empty());
  {
    std::jthread poster([&] { rig.state->Toast.Show("Device disconnected", false); });
  }
  rig.Frame();
  const std::vector<widgettest::Painted> toast = widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.SuccessFill);
  ASSERT_EQ(toast.size(), 1u);
  // At the bottom of the list area, which ends at the window's bottom without an update bar.
  EXPECT_GT(toast[0].Area().Max.Y, 560);
  EXPECT_LE(toast[0].Area().Max.Y, 600);
  rig.clock.Advance(ToastDuration - 1ms);
  rig.Frame();
  EXPECT_EQ(widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.SuccessFill).size(), 1u);
  rig.clock.Advance(1ms);
  rig.Frame();
  EXPECT_TRUE(widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.SuccessFill).empty());
}

TEST(ConfigWindowEmptyState, AddDeviceButtonAndTheListComingBack) {
  WindowRig rig;
  rig.Frame();
  // The Primary button under its label, centred; its click is the application's to read.
  // (The header's label may share the colour; the button lies in the list area.)
  const std::vector<widgettest::Painted> buttons =
      PaintsIn(rig.h.ops(), rig.th.Palette.Primary, Rectangle{{0, 120}, {520, 600}});
  ASSERT_FALSE(buttons.empty());
  const Rectangle b = buttons.front().Area();
  EXPECT_NEAR((b.Min.X + b.Max.X) / 2, 260, 1);
  rig.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  EXPECT_TRUE(rig.add_clicked);
  rig.Frame();
  EXPECT_FALSE(rig.add_clicked);
  // A device appears: the rows replace the empty state; it goes again: the empty state is back.
  rig.data.devices = ThreeDevices();
  rig.Frame();
  EXPECT_FALSE(widgettest::PaintsOf(rig.h.ops(), ColorWarning).empty());
  rig.data.devices.clear();
  rig.Frame();
  EXPECT_TRUE(widgettest::PaintsOf(rig.h.ops(), ColorWarning).empty());
  EXPECT_TRUE(rig.state->DeviceList.Rows.empty());
}

TEST(ConfigWindowMenus, DeviceMenuOpensAtThePointerWithItsEntriesColoured) {
  WindowRig rig;
  rig.data.devices = ThreeDevices();
  rig.Frame();
  // Right click on the second row (the offline iPhone) a little below the list's top.
  const Point at{60, 200};
  rig.Click(at, teglo::io::pointer::Buttons::kSecondary);
  const DeviceMenuState& m = rig.state->DeviceMenu;
  ASSERT_TRUE(m.Open);
  EXPECT_FALSE(m.Connected);
  // The card (250 wide) with its top-left corner at the pointer: the Surface fill there.
  const std::vector<widgettest::Painted> cards =
      PaintsIn(rig.h.ops(), rig.th.Palette.Surface, Rectangle{{at.X, at.Y - 1}, {at.X + 251, 600}});
  ASSERT_FALSE(cards.empty());
  // Entries top to bottom: two TextPrimary, a SeparatorDark line, Disconnect in TextTertiary (the
  // device is offline), a line, and the danger entry in DangerText.
  const Rectangle card{{at.X, at.Y}, {at.X + 250, 600}};
  EXPECT_FALSE(PaintsIn(rig.h.ops(), rig.th.Palette.TextTertiary, card).empty());
  EXPECT_FALSE(PaintsIn(rig.h.ops(), rig.th.Palette.DangerText, card).empty());
  // Two lines and the card's border (a stroke reaching half its width past the card).
  EXPECT_EQ(PaintsIn(rig.h.ops(), rig.th.Palette.SeparatorDark, Rectangle{{at.X - 2, at.Y - 2}, {at.X + 252, 600}}).size(),
            3u);

  // Hovering the disabled entry gives no fill; a click on it neither acts nor closes.
  // Rows are 18 dp taller than a line of 17 sp text; find the Disconnect row from the TextTertiary paints.
  const std::vector<widgettest::Painted> grey = PaintsIn(rig.h.ops(), rig.th.Palette.TextTertiary, card);
  const Rectangle g0 = grey.front().Area();
  const Point disconnect{at.X + 120, (g0.Min.Y + g0.Max.Y) / 2};
  rig.Hover(disconnect);
  EXPECT_TRUE(PaintsIn(rig.h.ops(), rig.th.Palette.Primary, card).empty());
  rig.Click(disconnect);
  EXPECT_TRUE(rig.state->DeviceMenu.Open);
  EXPECT_EQ(rig.device_action, DeviceMenuAction::kNone);

  // Hovering the danger entry fills its whole row Danger (the one paint of that colour: the text
  // has turned White).
  const std::vector<widgettest::Painted> red = PaintsIn(rig.h.ops(), rig.th.Palette.DangerText, card);
  ASSERT_FALSE(red.empty());
  const Point revoke{at.X + 120, red.front().Area().Min.Y + 2};
  rig.Hover(revoke);
  const std::vector<widgettest::Painted> danger = PaintsIn(rig.h.ops(), rig.th.Palette.Danger, card);
  ASSERT_EQ(danger.size(), 1u);
  EXPECT_EQ(danger[0].Area().Dx(), 250);
  EXPECT_FALSE(PaintsIn(rig.h.ops(), rig.th.Palette.White, card).empty());

  // A click on the header leaves the menu open: its dismiss layer covers only the list area.
  rig.Click({260, 20});
  EXPECT_TRUE(rig.state->DeviceMenu.Open);
  // A click in the list area outside the card closes it without an action.
  rig.Click({500, 580});
  EXPECT_FALSE(rig.state->DeviceMenu.Open);
  EXPECT_EQ(rig.device_action, DeviceMenuAction::kNone);
}

TEST(ConfigWindowMenus, AppMenuCardHangsFromTheHeaderAndPicks) {
  WindowRig rig;
  rig.Frame();
  rig.Click({ButtonCentre(0), kHeaderButtonY});
  ASSERT_TRUE(rig.state->AppMenu.Open);
  rig.Frame();
  const Point anchor = rig.state->AppMenu.Anchor;
  EXPECT_EQ(anchor.X, kHeaderRight);
  // Its card: right edge at the anchor, 250 wide, top at the header's lower edge.
  const Rectangle card{{anchor.X - 250, anchor.Y}, {anchor.X, 600}};
  ASSERT_FALSE(PaintsIn(rig.h.ops(), rig.th.Palette.Surface, card).empty());
  // Hover the first entry: the whole row fills Primary and its text turns White.
  rig.Hover({anchor.X - 125, anchor.Y + 15});
  const std::vector<widgettest::Painted> fill = PaintsIn(rig.h.ops(), rig.th.Palette.Primary, card);
  ASSERT_EQ(fill.size(), 1u);
  EXPECT_EQ(fill[0].Area().Dx(), 250);
  EXPECT_FALSE(PaintsIn(rig.h.ops(), rig.th.Palette.White, card).empty());
  // A click on "About" yields its code for exactly one frame and closes the card.
  rig.Click({anchor.X - 125, anchor.Y + 15});
  EXPECT_EQ(rig.app_action, AppMenuAction::kAbout);
  EXPECT_FALSE(rig.state->AppMenu.Open);
  rig.Frame();
  EXPECT_EQ(rig.app_action, AppMenuAction::kNone);
}

TEST(ConfigWindowUpdateBar, NothingWhileHowToIsEmptyAndOneButtonWidth) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  UpdateBarState state;
  {
    teglo::op::Ops ops;
    const teglo::layout::Dimensions d = LayoutUpdateBar(widgettest::Ctx(ops, {520, 200}), th, state, UpdateBar{});
    EXPECT_EQ(d.Size, (Point{0, 0}));
    EXPECT_TRUE(widgettest::Paints(ops).empty());  // not even its line
  }
  // The install button's left edge (the bar's text takes the rest) for each label.
  const auto text_width = [&](bool installing) {
    teglo::op::Ops ops;
    const UpdateBar bar{.how_to = "Download it from the web site.", .can_install = true, .installing = installing};
    LayoutUpdateBar(widgettest::Ctx(ops, {520, 200}), th, state, bar);
    // The widest paint in the bar's BgLight is its background; the Separator line is 1 px tall.
    int64_t button_left = 0;
    for (const widgettest::Painted& p : widgettest::Paints(ops)) {
      const Rectangle a = p.Area();
      if (a.Dx() > 60 && a.Dx() < 300 && a.Dy() > 20) button_left = std::max(button_left, a.Min.X);
    }
    return button_left;
  };
  const int64_t now = text_width(false);
  const int64_t updating = text_width(true);
  EXPECT_GT(now, 300);
  EXPECT_EQ(now, updating);
}

// An address that cannot be encoded gives no code and says why once; the empty state without a
// code ends with its button, the code's caption below it only when there is a code.
TEST(ConfigWindowEmptyState, WithoutADownloadCodeTheButtonIsLast) {
  {
    zorvik::testing::LogCapture logs(log::Level::kWarn);
    const std::string too_long = "https://example.com/" + std::string(4000, 'a');
    EXPECT_FALSE(BuildDownloadQR(too_long).has_value());
    const auto warn = logs.Find("failed to build download QR code");
    ASSERT_TRUE(warn) << logs.Dump();
    EXPECT_EQ(warn->level, log::Level::kWarn);
    EXPECT_EQ(warn->Attr("url"), too_long);
    EXPECT_NE(warn->Attr("error"), std::nullopt);
    EXPECT_TRUE(BuildDownloadQR(DownloadURL()).has_value());
    EXPECT_EQ(logs.Count("failed to build download QR code"), 1u);
  }
  struct Case {
    const char* name;
    const teglo::op::paint::ImageOp* (*code)();
    bool caption;
  };
  const Case cases[] = {
      {"with the code", &DownloadQR, true},
      {"without one", []() -> const teglo::op::paint::ImageOp* { return nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Theme th = NewThemeMode(ThemeMode::kLight);
    DeviceListState list;
    teglo::testing::FrameHarness h;
    h.Layout({520, 500}, {1, 1}, [&](Context gtx) {
      return DeviceListStyle{.Theme = &th, .State = &list, .Devices = {}, .DownloadCode = c.code}.Layout(gtx);
    });
    const std::vector<widgettest::Painted> button = widgettest::PaintsOf(h.ops(), th.Palette.Primary);
    ASSERT_EQ(button.size(), 1u);
    const int64_t below = button[0].Area().Max.Y;
    size_t captions = 0;
    for (const widgettest::Painted& p : widgettest::PaintsOf(h.ops(), th.Palette.TextSecondary)) {
      if (p.Area().Min.Y >= below) captions++;
    }
    EXPECT_EQ(captions > 0, c.caption);
  }
}

TEST(ConfigWindowEmptyState, TheDownloadCodeReadsBack) {
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(520, 600));
  WindowRig rig;
  rig.Frame();
  const teglo::image::RGBAImage img = gpu.Draw(rig.h.ops());
  auto text = zorvik::testing::DecodeQR(img);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, DownloadURL());
}

struct PaletteCase {
  const char* name;
  ThemeMode mode;
};
void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class ConfigWindowGolden : public ::testing::TestWithParam<PaletteCase> {
 protected:
  void Expect(WindowRig& rig, const std::string& what) {
    widgettest::Renderer gpu;
    ASSERT_TRUE(gpu.Open(static_cast<int>(520 * rig.scale), static_cast<int>(600 * rig.scale)));
    const teglo::image::RGBAImage img = gpu.Draw(rig.h.ops());
    EXPECT_TRUE(teglo::gputest::CompareGolden(
        img, std::string(ZORVIK_UI_GOLDEN_DIR) + "/main_window_" + what + "_" + GetParam().name + ".png"));
  }
};

TEST_P(ConfigWindowGolden, EmptyState) {
  WindowRig rig(GetParam().mode);
  rig.Frame();
  Expect(rig, "empty");
}

TEST_P(ConfigWindowGolden, ThreeDevicesWithTheUpdateBarAndEachMenu) {
  WindowRig rig(GetParam().mode);
  rig.data.devices = ThreeDevices();
  rig.data.can_reshare_screen = true;
  rig.data.update.how_to = "Download the new version from the web site.";
  rig.Frame();
  rig.Frame();
  Expect(rig, "devices");
  rig.Click({300, 220}, teglo::io::pointer::Buttons::kSecondary);
  ASSERT_TRUE(rig.state->DeviceMenu.Open);
  Expect(rig, "device_menu");
  // A click on the update bar, outside the list area, leaves it open; one in the list area closes it.
  rig.Click({10, 590});
  ASSERT_TRUE(rig.state->DeviceMenu.Open);
  rig.Click({10, 450});
  ASSERT_FALSE(rig.state->DeviceMenu.Open);
  rig.Click({ButtonCentre(0), kHeaderButtonY});
  ASSERT_TRUE(rig.state->AppMenu.Open);
  Expect(rig, "app_menu");
}

// On a screen of two pixels per dp: the same window, twice as sharp (text, icons, the QR code).
TEST_P(ConfigWindowGolden, AtTwoPixelsPerDp) {
  WindowRig rig(GetParam().mode);
  rig.scale = 2;
  rig.Frame();
  Expect(rig, "empty_2x");
  rig.data.devices = ThreeDevices();
  rig.data.can_reshare_screen = true;
  rig.data.update.how_to = "Download the new version from the web site.";
  rig.Frame();
  rig.Frame();
  Expect(rig, "devices_2x");
}

TEST_P(ConfigWindowGolden, UpdateBarAskingBeforeItDisconnectsDevices) {
  WindowRig rig(GetParam().mode);
  rig.data.devices = ThreeDevices();
  rig.data.update = {.how_to = "A newer version is ready.", .can_install = true, .installing = false};
  rig.Frame();
  Expect(rig, "update_now");
  // "Update Now" at the bar's right end, a device connected: the bar asks instead of starting.
  const std::vector<widgettest::Painted> now =
      PaintsIn(rig.h.ops(), rig.th.Palette.Primary, Rectangle{{260, 500}, {520, 600}});
  ASSERT_FALSE(now.empty());
  const Rectangle b = now.front().Area();
  rig.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  EXPECT_FALSE(rig.update_requested);
  ASSERT_TRUE(rig.state->UpdateBar.Confirming());
  rig.Frame();
  Expect(rig, "update_confirm");
  // While installing, the confirmation hides but is kept.
  rig.data.update.installing = true;
  rig.Frame();
  EXPECT_TRUE(rig.state->UpdateBar.Confirming());
  Expect(rig, "update_installing");
}

INSTANTIATE_TEST_SUITE_P(Palettes, ConfigWindowGolden,
                         ::testing::Values(PaletteCase{"light", ThemeMode::kLight},
                                           PaletteCase{"dark", ThemeMode::kDark}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::ui::configwindowdrawtest
