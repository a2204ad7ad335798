// The Settings window's rules: the frame's action from requested clicks (the order of Update and the
// steppers' arithmetic), the rows the data asks for, and, through the frame harness with real
// pointer input, where the rows go, which of them can be clicked or hovered and what the tooltip
// and the theme list do. Row places are read back from the op list: every check, action and theme
// row paints its background rectangle (transparent at rest), every header a BgLight band.
#include "src/ui/settings_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "src/ui/palette.h"
#include "src/ui/theme.h"
#include "teglo/op/ops.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::settingstest {
namespace {

using namespace std::chrono_literals;
using teglo::image::Rectangle;
using teglo::widgettest::Painted;
namespace widgettest = teglo::widgettest;

SettingsData AllShown() {
  return {.ShowAutoStart = true,
          .ShowSuppressVKB = true,
          .ShowTextInjection = true,
          .ShowCosmicDisplay = true,
          .ThemeMode = ThemeMode::kDark,
          .MaxConnections = 5,
          .ShowTypeKeyDelay = true,
          .TypeKeyDelay = 2,
          .UpdateCheck = true};
}

// The fewest rows the program ever shows.
SettingsData Fewest() {
  return {.ShowSuppressVKB = true,
          .ThemeMode = ThemeMode::kDark,
          .MaxConnections = 5,
          .ShowTypeKeyDelay = true,
          .TypeKeyDelay = 2};
}

struct SettingsRig {
  teglo::testing::FrameHarness h;
  Theme theme = NewThemeMode(ThemeMode::kLight);
  SettingsWindowState state;
  SettingsData data = AllShown();
  teglo::image::Point window{420, 900};
  teglo::layout::Dimensions drawn{};

  // One frame as the application runs it: Update, then Layout.
  SettingsAction Frame() {
    SettingsAction action = SettingsAction::kNone;
    h.Layout(window, {1, 1}, [&](teglo::layout::Context gtx) {
      state.Update(gtx);
      action = state.Action();
      drawn =
          SettingsWindowStyle{.Theme = &theme, .State = &state, .Data = data, .UpdateHost = "updates.example"}
              .Layout(gtx);
      return drawn;
    });
    return action;
  }
  void Click(teglo::f32::Point p) {
    h.MousePress(p);
    h.MouseRelease(p);
  }
  // The full-width rectangles of the check, action and theme rows, top to bottom.
  std::vector<Rectangle> Rows() {
    std::vector<Rectangle> out;
    for (const Painted& p : widgettest::PaintsOf(h.ops(), ColorTransparent)) {
      if (p.Area().Dx() == window.X) out.push_back(p.Area());
    }
    return out;
  }
  // The header bands, top to bottom.
  std::vector<Rectangle> Headers() {
    std::vector<Rectangle> out;
    for (const Painted& p : widgettest::PaintsOf(h.ops(), theme.Palette.BgLight)) {
      if (p.Area().Dx() == window.X) out.push_back(p.Area());
    }
    return out;
  }
  static teglo::f32::Point Centre(const Rectangle& r) {
    return {static_cast<float>(r.Min.X + r.Max.X) / 2, static_cast<float>(r.Min.Y + r.Max.Y) / 2};
  }
};

// Requested clicks (Clickable::Click) reach Update without any pointer, so the order of the
// controls shows on its own.
TEST(SettingsUpdate, TheLastControlInUpdateOrderWins) {
  struct Case {
    std::string name;
    std::vector<teglo::widget::Clickable SettingsWindowState::*> clicks;
    SettingsAction want;
  };
  using S = SettingsWindowState;
  const Case cases[] = {
      {"Nothing", {}, SettingsAction::kNone},
      {"UpdateCheck", {&S::UpdateCheckClick}, SettingsAction::kUpdateCheck},
      {"UpdateAuto", {&S::UpdateAutoClick}, SettingsAction::kUpdateAutoApply},
      {"Suppress", {&S::SuppressVKBClick}, SettingsAction::kSuppressNativeVkb},
      {"UpdateCheckThenAutoStart", {&S::UpdateCheckClick, &S::AutoStartClick}, SettingsAction::kAutoStart},
      {"AutoStartThenUpdateCheck", {&S::AutoStartClick, &S::UpdateCheckClick}, SettingsAction::kAutoStart},
      {"TextInjectionAndFirewall", {&S::FirewallClick, &S::TextInjectionClick}, SettingsAction::kFirewall},
      {"CosmicAndCapture",
       {&S::CaptureDisplayClick, &S::CosmicDisplayClick},
       SettingsAction::kCaptureDisplay},
      {"RowAndStepper", {&S::MaxConnIncClick, &S::CaptureDisplayClick}, SettingsAction::kMaxConnections},
      {"BothSteppers", {&S::TypeDelayIncClick, &S::MaxConnIncClick}, SettingsAction::kTypeKeyDelay},
      // A stepper that cannot move leaves the row's action standing.
      {"RowAndAStuckStepper",
       {&S::TextInjectionClick, &S::TypeDelayDecClick},
       SettingsAction::kTextInjection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig r;
    r.data.TypeKeyDelay = 1;  // drawn at the lower bound
    r.Frame();
    for (auto field : c.clicks) (r.state.*field).Click();
    EXPECT_EQ(r.Frame(), c.want);
    // An action lasts one frame.
    EXPECT_EQ(r.Frame(), SettingsAction::kNone);
  }
}

TEST(SettingsUpdate, StepsCountFromTheDrawnNumber) {
  enum Press { kMinus = 1, kPlus = 2, kBoth = 3 };
  struct Case {
    std::string name;
    int64_t max_conn;
    int64_t delay;
    bool delay_stepper;  // else the connection limit's
    int press;
    SettingsAction want;
    int picked;  // with want
  };
  const Case cases[] = {
      {"ZeroCountsAsOnePlusGivesTwo", 0, 2, false, kPlus, SettingsAction::kMaxConnections, 2},
      {"NegativeCountsAsOne", -4, 2, false, kPlus, SettingsAction::kMaxConnections, 2},
      {"AboveTheBoundMinusGivesFifteen", 20, 2, false, kMinus, SettingsAction::kMaxConnections, 15},
      {"AtTheUpperBoundPlusDoesNothing", 16, 2, false, kPlus, SettingsAction::kNone, 0},
      {"PlusWinsOverMinus", 5, 2, false, kBoth, SettingsAction::kMaxConnections, 6},
      {"MinusInRange", 5, 2, false, kMinus, SettingsAction::kMaxConnections, 4},
      {"DelayAtFiftyMinusGivesFortyNine", 5, 50, true, kMinus, SettingsAction::kTypeKeyDelay, 49},
      {"DelayAtFiftyPlusDoesNothing", 5, 50, true, kPlus, SettingsAction::kNone, 0},
      {"DelayAtOneMinusDoesNothing", 5, 1, true, kMinus, SettingsAction::kNone, 0},
      {"DelayAboveTheBoundPlusClampsToFifty", 5, 80, true, kPlus, SettingsAction::kTypeKeyDelay, 50},
      {"DelayBoth", 5, 7, true, kBoth, SettingsAction::kTypeKeyDelay, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig r;
    r.data.MaxConnections = c.max_conn;
    r.data.TypeKeyDelay = c.delay;
    r.Frame();
    auto& dec = c.delay_stepper ? r.state.TypeDelayDecClick : r.state.MaxConnDecClick;
    auto& inc = c.delay_stepper ? r.state.TypeDelayIncClick : r.state.MaxConnIncClick;
    if (c.press & kMinus) dec.Click();
    if (c.press & kPlus) inc.Click();
    ASSERT_EQ(r.Frame(), c.want);
    if (c.want == SettingsAction::kNone) continue;
    EXPECT_EQ(c.delay_stepper ? r.state.PickedTypeKeyDelay() : r.state.PickedMaxConnections(), c.picked);
  }
}

TEST(SettingsUpdate, AStepCountsFromTheLastDrawnNumberNotFromThePick) {
  SettingsRig r;
  r.data.MaxConnections = 5;
  r.Frame();
  r.state.MaxConnIncClick.Click();
  ASSERT_EQ(r.Frame(), SettingsAction::kMaxConnections);
  EXPECT_EQ(r.state.PickedMaxConnections(), 6);
  // The save failed: the data still says 5, so the next plus asks for 6 again.
  r.state.MaxConnIncClick.Click();
  ASSERT_EQ(r.Frame(), SettingsAction::kMaxConnections);
  EXPECT_EQ(r.state.PickedMaxConnections(), 6);
  // The pick stays readable after its frame.
  EXPECT_EQ(r.Frame(), SettingsAction::kNone);
  EXPECT_EQ(r.state.PickedMaxConnections(), 6);
}

TEST(SettingsRows, TheDataChoosesRowsAndTheirTexts) {
  SettingsWindowState state;
  const auto find = [](const std::vector<SettingsRow>& rows, const std::string& label) {
    for (const SettingsRow& r : rows) {
      if (r.Label == label) return r;
    }
    ADD_FAILURE() << "no row " << label;
    return SettingsRow{};
  };
  struct Case {
    std::string name;
    std::function<void(SettingsData&)> change;
    std::string label;
    bool shown;
    std::string value;
  };
  const Case cases[] = {
      {"CosmicEmptyIsDisabled", [](SettingsData&) {}, "Display", true, "Disabled"},
      {"CosmicNamed", [](SettingsData& d) { d.CosmicDisplayMap = "DP-2"; }, "Display", true, "DP-2"},
      {"NoCosmic", [](SettingsData& d) { d.ShowCosmicDisplay = false; }, "Display", false, "Disabled"},
      {"CaptureEmptyIsPrimary", [](SettingsData& d) { d.ShowCaptureDisplay = true; }, "Capture Display", true,
       "Primary"},
      {"CaptureNamed", [](SettingsData& d) { d.CaptureDisplayName = "HDMI-1"; }, "Capture Display", false,
       "HDMI-1"},
      {"FirewallAllowed", [](SettingsData&) {}, "Windows Firewall", false, "Allowed"},
      {"FirewallBlocked",
       [](SettingsData& d) {
         d.ShowFirewall = true;
         d.FirewallBlocked = true;
       },
       "Windows Firewall", true, "Blocked"},
      {"ThemeSystem", [](SettingsData& d) { d.ThemeMode = ThemeMode::kFollowDesktop; }, "Theme", true,
       "System Default"},
      {"ThemeUnknownShowsLight", [](SettingsData& d) { d.ThemeMode = static_cast<ThemeMode>(7); }, "Theme",
       true, "Light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsData d = AllShown();
    c.change(d);
    const SettingsRow row = find(SettingsRows(d, state, "updates.example"), c.label);
    EXPECT_EQ(row.Shown, c.shown);
    EXPECT_EQ(row.Value, c.value);
  }
  SettingsData unknown = AllShown();
  unknown.ThemeMode = static_cast<ThemeMode>(7);
  EXPECT_EQ(find(SettingsRows(unknown, state, "h"), "Theme").Selected, 0);
  EXPECT_EQ(find(SettingsRows(AllShown(), state, "h"), "Theme").Selected, 1);
  EXPECT_EQ(find(SettingsRows(AllShown(), state, "updates.example"), "Check for Updates").Tooltip,
            "Ask updates.example whether a newer version exists");
}

TEST(SettingsRows, TheCosmicSectionFollowsASecondSeparator) {
  SettingsWindowState state;
  for (bool cosmic : {false, true}) {
    SCOPED_TRACE(cosmic);
    SettingsData d = AllShown();
    d.ShowCosmicDisplay = cosmic;
    std::vector<std::string> tail;
    for (const SettingsRow& r : SettingsRows(d, state, "h")) {
      if (!r.Shown) continue;
      tail.push_back(r.Kind == SettingsRowKind::kSeparator ? "—" : r.Label);
    }
    ASSERT_GE(tail.size(), 5u);
    tail.erase(tail.begin(), tail.end() - 5);
    const std::vector<std::string> want =
        cosmic ? std::vector<std::string>{"Theme", "—", "—", "COSMIC Tablet Mapping", "Display"}
               : std::vector<std::string>{"Check for Updates", "—", "Appearance", "Theme", "—"};
    EXPECT_EQ(tail, want);
  }
}

// The measured height is what the window draws at 420 px with 1 px per dp, whatever the values;
// each optional row adds its own height and nothing else.
TEST(SettingsWindowMinHeight, EachShownRowAddsItsHeight) {
  const SettingsData none{};
  const int base = SettingsWindowMinHeight(none);
  const auto with = [](std::function<void(SettingsData&)> f) {
    SettingsData d{};
    f(d);
    return SettingsWindowMinHeight(d);
  };
  const int check = with([](SettingsData& d) { d.ShowAutoStart = true; }) - base;
  EXPECT_GT(check, 28);  // the insets alone are 28
  EXPECT_EQ(with([](SettingsData& d) { d.ShowTextInjection = true; }) - base, check);
  EXPECT_EQ(with([](SettingsData& d) { d.ShowSuppressVKB = true; }) - base, check);
  EXPECT_EQ(with([](SettingsData& d) { d.ShowUpdateAutoApply = true; }) - base, check);
  const int stepper = with([](SettingsData& d) { d.ShowTypeKeyDelay = true; }) - base;
  EXPECT_GT(stepper, 16);
  const int cosmic = with([](SettingsData& d) { d.ShowCosmicDisplay = true; }) - base;
  EXPECT_GT(cosmic, check + 1);  // a separator, a header and an action row
  const int all = with([](SettingsData& d) {
    d.ShowAutoStart = d.ShowSuppressVKB = d.ShowTextInjection = d.ShowCosmicDisplay = d.ShowTypeKeyDelay =
        true;
  });
  EXPECT_EQ(all, base + 3 * check + stepper + cosmic);

  // The values do not change the height, and the window draws exactly the measured column.
  SettingsRig r;
  r.window = {420, 4000};
  r.Frame();
  EXPECT_EQ(r.drawn.Size, (teglo::image::Point{420, all}));
  r.data = Fewest();
  r.Frame();
  SettingsData fewest_flags{.ShowSuppressVKB = true, .ShowTypeKeyDelay = true};
  EXPECT_EQ(r.drawn.Size.Y, SettingsWindowMinHeight(fewest_flags));
}

TEST(SettingsLayout, HiddenRowsTakeNoPlaceAndNoClicks) {
  SettingsRig r;
  r.data = AllShown();
  r.data.ShowAutoStart = false;
  r.data.ShowTextInjection = false;
  r.data.ShowCosmicDisplay = false;
  r.Frame();
  const std::vector<Rectangle> headers = r.Headers();
  const std::vector<Rectangle> rows = r.Rows();
  ASSERT_EQ(headers.size(), 3u);  // General, Updates, Appearance
  ASSERT_EQ(rows.size(), 3u);     // suppress, update check, theme
  // "Suppress On-Screen Keyboard" directly under "General".
  EXPECT_EQ(rows[0].Min.Y, headers[0].Max.Y);
  r.Click(SettingsRig::Centre(rows[0]));
  EXPECT_EQ(r.Frame(), SettingsAction::kSuppressNativeVkb);
  r.Click(SettingsRig::Centre(rows[1]));
  EXPECT_EQ(r.Frame(), SettingsAction::kUpdateCheck);
  // Below the column nothing answers.
  r.Click({200, static_cast<float>(r.drawn.Size.Y + 20)});
  EXPECT_EQ(r.Frame(), SettingsAction::kNone);

  // Shown again, the same place is the start-on-login row.
  r.data.ShowAutoStart = true;
  r.Frame();
  r.Click(SettingsRig::Centre(rows[0]));
  EXPECT_EQ(r.Frame(), SettingsAction::kAutoStart);
}

TEST(SettingsLayout, DisabledStepperEndsCannotBeClicked) {
  SettingsRig r;
  r.data = Fewest();
  r.data.MaxConnections = 0;  // drawn as 1: minus disabled
  // Ticked boxes: the only tertiary paints are disabled icons.
  r.data.SuppressNativeVKB = true;
  r.data.UpdateCheck = true;
  r.Frame();
  const std::vector<Painted> disabled = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.TextTertiary);
  ASSERT_EQ(disabled.size(), 1u);
  const Rectangle minus = disabled[0].Area();
  r.Click(SettingsRig::Centre(minus));
  EXPECT_EQ(r.Frame(), SettingsAction::kNone);
  // The plus button sits to the right of the number on the same row.
  const std::vector<Painted> enabled = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.TextSecondary);
  const Painted* plus = nullptr;
  for (const Painted& p : enabled) {
    const Rectangle a = p.Area();
    if (p.stroke > 0 && a.Min.X > minus.Max.X && a.Min.Y <= minus.Max.Y && a.Max.Y >= minus.Min.Y) plus = &p;
  }
  ASSERT_NE(plus, nullptr);
  r.Click(SettingsRig::Centre(plus->Area()));
  ASSERT_EQ(r.Frame(), SettingsAction::kMaxConnections);
  EXPECT_EQ(r.state.PickedMaxConnections(), 2);
}

TEST(SettingsLayout, ATooltipHangsUnderTheHoveredRowAndNeverOverTheOpenThemeList) {
  SettingsRig r;
  r.data.ShowCosmicDisplay = false;
  r.Frame();
  const std::vector<Rectangle> rows = r.Rows();
  ASSERT_EQ(rows.size(), 5u);  // autostart, suppress, text injection, update check, theme
  r.h.MouseMove({120, static_cast<float>(rows[1].Min.Y + 3)});
  r.Frame();
  EXPECT_EQ(r.state.Tooltip.Text(), "Stop the desktop's on-screen keyboard");
  EXPECT_EQ(r.state.Tooltip.Anchor(), (teglo::image::Point{120, rows[1].Max.Y}));
  EXPECT_FALSE(r.state.Tooltip.Visible(r.h.Now()));
  r.h.Advance(TooltipDelay);
  r.Frame();
  EXPECT_TRUE(r.state.Tooltip.Visible(r.h.Now()));
  // Moving within the row moves the anchor and keeps the delay; another row starts it again.
  r.h.MouseMove({300, static_cast<float>(rows[1].Max.Y - 3)});
  r.Frame();
  EXPECT_TRUE(r.state.Tooltip.Visible(r.h.Now()));
  EXPECT_EQ(r.state.Tooltip.Anchor().X, 300);
  r.h.MouseMove({300, static_cast<float>(rows[3].Min.Y + 3)});
  r.Frame();
  EXPECT_EQ(r.state.Tooltip.Text(), "Ask updates.example whether a newer version exists");
  EXPECT_FALSE(r.state.Tooltip.Visible(r.h.Now()));

  // Open the theme list: the hovered row publishes nothing, so the tooltip goes.
  r.h.Advance(TooltipDelay);
  r.Frame();
  ASSERT_TRUE(r.state.Tooltip.Visible(r.h.Now()));
  r.Click(SettingsRig::Centre(rows[4]));
  r.Frame();
  ASSERT_TRUE(r.state.Theme.Open);
  r.h.MouseMove({300, static_cast<float>(rows[0].Min.Y + 3)});
  r.Frame();
  r.h.Advance(TooltipDelay * 2);
  r.Frame();
  EXPECT_FALSE(r.state.Tooltip.Visible(r.h.Now()));
}

TEST(SettingsLayout, TheThemeListHangsFromItsRowAndEveryPickReports) {
  SettingsRig r;
  r.data.ShowCosmicDisplay = false;
  r.data.ThemeMode = ThemeMode::kDark;
  r.Frame();
  const Rectangle theme_row = r.Rows().back();
  struct Case {
    int option;
    ThemeMode want;
  };
  // Dark is current: picking it again reports as well.
  for (const Case& c :
       {Case{2, ThemeMode::kFollowDesktop}, Case{1, ThemeMode::kDark}, Case{0, ThemeMode::kLight}}) {
    SCOPED_TRACE(c.option);
    r.Click(SettingsRig::Centre(theme_row));
    r.Frame();
    ASSERT_TRUE(r.state.Theme.Open);
    EXPECT_EQ(r.state.Theme.Anchor, (teglo::image::Point{20, theme_row.Max.Y}));
    // The list is the only Surface paint after the window's own.
    const std::vector<Painted> surfaces = widgettest::PaintsOf(r.h.ops(), r.theme.Palette.Surface);
    // The list's box is the Surface paint 190 dp wide (the window's fill has no bounds, the check
    // marks are small).
    std::vector<Rectangle> lists;
    for (const Painted& p : surfaces) {
      if (p.Area().Dx() == 190) lists.push_back(p.Area());
    }
    ASSERT_EQ(lists.size(), 1u);
    const Rectangle list = lists[0];
    EXPECT_EQ(list.Min, (teglo::image::Point{20, theme_row.Max.Y}));
    const float step = static_cast<float>(list.Dy()) / 3;
    r.Click({static_cast<float>(list.Min.X + 40), static_cast<float>(list.Min.Y) + step * (c.option + 0.5f)});
    ASSERT_EQ(r.Frame(), SettingsAction::kThemeMode);
    EXPECT_EQ(r.state.PickedTheme(), c.want);
    EXPECT_FALSE(r.state.Theme.Open);
  }
}

// The window keeps the size it was measured at; a row that appears later pushes the last rows past
// the window's lower edge (nothing scrolls), and enlarging the window brings them back.
TEST(SettingsLayout, ARowShownAfterOpeningPushesTheLastRowsBelowTheWindow) {
  SettingsRig r;
  r.data = Fewest();
  r.data.UpdateCheck = true;
  const int opened = SettingsWindowMinHeight(r.data);
  r.window = {420, opened};
  r.Frame();
  ASSERT_EQ(r.Rows().size(), 3u);                // suppress, update check, theme
  EXPECT_EQ(r.Rows().back().Max.Y, opened - 1);  // the last separator under the theme row
  r.data.ShowTextInjection = true;               // the probe now finds IBus
  r.Frame();
  // The window keeps its size; the rows below its lower edge get no room.
  EXPECT_EQ(r.drawn.Size.Y, opened);
  for (const Rectangle& row : r.Rows()) EXPECT_LT(row.Max.Y, opened - 1);
  // The user enlarges the window to what the rows now measure: the theme row is whole again.
  const int grown = SettingsWindowMinHeight(r.data);
  ASSERT_GT(grown, opened);
  r.window = {420, grown};
  r.Frame();
  ASSERT_EQ(r.Rows().size(), 4u);
  EXPECT_EQ(r.Rows().back().Max.Y, grown - 1);
  r.Click(SettingsRig::Centre(r.Rows().back()));
  r.Frame();
  EXPECT_TRUE(r.state.Theme.Open);
  // The new row under the one above it answers its own click.
  r.Click({200, 0});  // the open list's dismiss layer takes this one
  r.Frame();
  r.Click(SettingsRig::Centre(r.Rows()[1]));
  EXPECT_EQ(r.Frame(), SettingsAction::kTextInjection);
}

TEST(LayoutColumn, RowsGetTheirTopAndTheHeightLeft) {
  teglo::op::Ops ops;
  const teglo::layout::Context gtx = widgettest::Ctx(ops, {300, 100}, {50, 0});
  std::vector<std::string> seen;
  const auto row = [&](int64_t w, int64_t h) {
    return ColumnRow([&seen, w, h](teglo::layout::Context g, int64_t top) {
      seen.push_back(std::to_string(top) + ":" + std::to_string(g.Constraints.Min.X) + "-" +
                     std::to_string(g.Constraints.Max.X) + "x" + std::to_string(g.Constraints.Min.Y) + "-" +
                     std::to_string(g.Constraints.Max.Y));
      return teglo::layout::Dimensions{.Size = {w, h}};
    });
  };
  const std::vector<ColumnRow> rows{row(10, 40), row(320, 70), row(0, 30)};
  const teglo::layout::Dimensions d = LayoutColumn(gtx, rows);
  // Nothing clips: the last row gets no height but is still laid out and counted.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:300-300x0-100", "40:300-300x0-60", "110:300-300x0-0"}));
  EXPECT_EQ(d.Size, (teglo::image::Point{320, 140}));
  EXPECT_EQ(LayoutColumn(gtx, {}).Size, (teglo::image::Point{50, 0}));
}

}  // namespace
}  // namespace zorvik::ui::settingstest
