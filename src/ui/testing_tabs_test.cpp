// The Input Testing window's frame, chart arithmetic, Mouse tab and Keys state: tables over their
// rules, and the window laid out through the frame harness with real router input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/chart.h"
#include "src/ui/graph_buffer.h"
#include "src/ui/keys_tab.h"
#include "src/ui/mouse_tab.h"
#include "src/ui/testing_window.h"
#include "teglo/widget/widget_testing.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::testingtabstest {
namespace {

using namespace std::chrono_literals;
using teglo::f32::Point;
using teglo::layout::Context;
namespace widgettest = teglo::widgettest;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr teglo::image::Point kWindow{780, 660};
const WallTime kWall = WallTime{} + std::chrono::seconds(1'760'000'000);

// The window at one pixel per dp, laid out as the application lays it out.
struct Rig {
  explicit Rig(ThemeMode mode = ThemeMode::kLight)
      : th(NewThemeMode(mode)), keys(clock), state(keys, pencil, pad) {
    clock.SetWall(kWall);
  }
  void Frame() {
    h.Layout(kWindow, {1, 1}, [&](Context gtx) {
      state.Update(gtx);
      return TestingWindowStyle{.Theme = &th, .State = &state}.Layout(gtx);
    });
  }
  // The centre of tab i's caption: the bar is inset 8 dp and split in four.
  static Point TabCentre(int i) { return {8 + (764.0f / 4) * (static_cast<float>(i) + 0.5f), 16}; }
  void Click(Point p, teglo::io::pointer::Buttons b = teglo::io::pointer::Buttons::kPrimary) {
    h.MouseMove(p);
    h.MousePress(p, b);
    h.MouseRelease(p);
  }

  zorvik::testing::ManualClock clock;
  teglo::testing::FrameHarness h;
  Theme th;
  KeysTestState keys;
  PencilTestState pencil;
  GamepadTestState pad;
  TestingWindowState state;
};

TEST(InitialTestingTab, OnlyASingleConnectedDeviceChoosesItsTab) {
  struct Case {
    std::vector<uint8_t> modes;
    TestingTab want;
  };
  const Case cases[] = {
      {{}, TestingTab::kMouse},     {{0}, TestingTab::kMouse},    {{1}, TestingTab::kMouse},
      {{2}, TestingTab::kGamepad},  {{3}, TestingTab::kPencil},   {{7}, TestingTab::kMouse},
      {{3, 3}, TestingTab::kMouse}, {{2, 0}, TestingTab::kMouse}, {{3, 2, 1}, TestingTab::kMouse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InitialTestingTab(c.modes), c.want) << ::testing::PrintToString(c.modes);
  }
}

TEST(TestingWindowTabs, TheHighestClickOfAFrameWinsAndItsTabTakesInputAtOnce) {
  Rig rig;
  rig.Frame();
  // Keys and Pencil clicked before one frame: Pencil wins.
  rig.Click(Rig::TabCentre(1));
  rig.Click(Rig::TabCentre(3));
  rig.Frame();
  EXPECT_EQ(rig.state.ActiveTab, TestingTab::kPencil);

  // A click on Keys: its state asks for the keyboard in that very frame, so a key typed right
  // after the frame is already logged.
  rig.Click(Rig::TabCentre(1));
  rig.Frame();
  ASSERT_EQ(rig.state.ActiveTab, TestingTab::kKeys);
  rig.h.KeyPress("A");
  rig.Frame();
  EXPECT_EQ(rig.keys.Snapshot().Log, (std::vector<KeyLogEntry>{{30, true}}));

  // On Gamepad no tab state takes the frame's input.
  rig.Click(Rig::TabCentre(2));
  rig.Frame();
  ASSERT_EQ(rig.state.ActiveTab, TestingTab::kGamepad);
  rig.h.KeyRelease("A");
  rig.h.MouseMove({300, 500});
  rig.h.MouseMove({320, 520});
  rig.Frame();
  EXPECT_EQ(rig.keys.Snapshot().TotalEvents, 1);
  EXPECT_TRUE(rig.state.Mouse.Trail().empty());
}

TEST(ChartRange, FlatSmallAndWideSeriesOnBothSidesOfZero) {
  struct Case {
    double min, max;
    ValueRange want;
  };
  const Case cases[] = {
      {5, 5, {4.5, 5.5}}, {0.2, 0.2, {0, 1}},  {-3, -3, {-3.5, -2.5}},
      {10, 20, {9, 21}},  {0, 10, {0, 11}},    {-10, 10, {-12, 12}},
      {0, 0, {0, 1}},     {-0.2, 0.3, {0, 1}}, {-0.6, -0.2, {-0.9, 0.1}},
  };
  for (const Case& c : cases) {
    const ValueRange r = ChartRange(c.min, c.max);
    EXPECT_NEAR(r.lo, c.want.lo, 1e-9) << c.min << ".." << c.max;
    EXPECT_NEAR(r.hi, c.want.hi, 1e-9) << c.min << ".." << c.max;
  }
  EXPECT_DOUBLE_EQ(ChartGridValue({9, 21}, 0.25), 12);
}

TEST(ChartReadings, EmptySeriesDashesAndOneDecimalOtherwise) {
  EXPECT_EQ(ChartReadings(0, 0, 0, 0),
            (std::vector<ChartReading>{{"Min", "\u2014"}, {"Avg", "\u2014"}, {"Max", "\u2014"}}));
  const std::vector<double> v{2, 4.25, 9};
  const ChartStats s = ChartStatsOf(v.size(), [&](size_t i) { return v[i]; });
  EXPECT_EQ(ChartReadings(v.size(), s.min, s.avg, s.max),
            (std::vector<ChartReading>{{"Min", "2.0"}, {"Avg", "5.1"}, {"Max", "9.0"}}));
  const ChartStats none = ChartStatsOf(0, [](size_t) { return 1.0; });
  EXPECT_EQ(none.min, 0);
  EXPECT_EQ(none.max, 0);
  EXPECT_EQ(none.avg, 0);
}

TEST(ChartWidth, ColumnsMarginsAndTheVisibleSpan) {
  teglo::op::Ops ops;
  struct Case {
    int64_t width;
    int columns;
    float px_per_dp;
    int64_t want;
  };
  const Case cases[] = {
      {700, 1, 1, 684}, {700, 0, 1, 684}, {700, -3, 1, 684}, {700, 2, 1, 338},
      {700, 1, 2, 668}, {10, 1, 1, 1},    {16, 1, 1, 1},     {17, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const Context gtx = widgettest::Ctx(ops, {c.width, 100}, {}, c.px_per_dp);
    EXPECT_EQ(ChartWidth(gtx, c.columns), c.want) << c.width << " / " << c.columns << " @" << c.px_per_dp;
  }
  // 684 px at 20 px a second; at 2 px per dp 668 px at 40 px a second.
  EXPECT_EQ(ChartVisibleDuration(widgettest::Ctx(ops, {700, 100}), 1), 34'200'000'000ns);
  EXPECT_EQ(ChartVisibleDuration(widgettest::Ctx(ops, {700, 100}, {}, 2), 1), 16'700'000'000ns);
  EXPECT_EQ(ChartVisibleDuration(widgettest::Ctx(ops, {10, 100}), 1), 50'000'000ns);
}

TEST(BandItemWidths, FixedItemsFirstAndTheRestShared) {
  const auto item = [](int64_t w) { return BandItem{.width = w, .build = {}}; };
  struct Case {
    std::vector<BandItem> row;
    int64_t available;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {{item(0)}, 764, {764}},
      {{item(0), item(76), item(104), item(104)}, 764, {456, 76, 104, 104}},
      {{item(0), item(0)}, 101, {46, 46}},
      // Fixed items that take everything still leave each shared item a pixel.
      {{item(0), item(300), item(0)}, 200, {1, 300, 1}},
      {{item(50)}, 10, {50}},
      {{}, 100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BandItemWidths(c.row, c.available, 8), c.want) << c.available;
  }
}

struct Sample {
  TimePoint t;
  TimePoint Timestamp() const { return t; }
};

TEST(GraphBuffer, DueEveryHalfSecondAndPrunedStrictlyAfterTheSpan) {
  const TimePoint t0 = TimePoint{} + 1h;
  GraphBuffer<Sample> g;
  EXPECT_TRUE(g.Due(t0));
  g.Add(t0, {t0});
  EXPECT_FALSE(g.Due(t0 + 499ms));
  EXPECT_TRUE(g.Due(t0 + 500ms));
  g.Add(t0 + 500ms, {t0 + 500ms});
  g.Add(t0 + 1s, {t0 + 1s});
  // Exactly the span old goes; newer ones stay in order.
  g.Prune(t0 + 3s, 2500ms);
  ASSERT_EQ(g.Samples().size(), 1u);
  EXPECT_EQ(g.Samples()[0].t, t0 + 1s);
  const size_t cap = g.Samples().capacity();
  g.Clear();
  EXPECT_TRUE(g.Samples().empty());
  EXPECT_EQ(g.Samples().capacity(), cap);
  EXPECT_FALSE(g.Last().has_value());
  EXPECT_TRUE(g.Due(t0 + 1s));
}

TEST(RainbowColor, EverySectorOfTheWheel) {
  struct Case {
    double t;
    teglo::image::NRGBA want;
  };
  const Case cases[] = {
      {0, {255, 0, 0, 255}},         {0.5 / 6, {255, 127, 0, 255}}, {1.5 / 6, {127, 255, 0, 255}},
      {2.5 / 6, {0, 255, 127, 255}}, {3.5 / 6, {0, 127, 255, 255}}, {4.5 / 6, {127, 0, 255, 255}},
      {5.5 / 6, {255, 0, 127, 255}}, {1, {255, 0, 0, 255}},         {2.25, {127, 255, 0, 255}},
      {-0.25, {127, 0, 255, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RainbowColor(c.t), c.want) << c.t;
  }
}

// Paints of the lit-button colour (the drawn mouse's buttons) in the last frame.
size_t LitPaints(Rig& rig) { return widgettest::PaintsOf(rig.h.ops(), kColorLitButton).size(); }

TEST(MouseTab, AClickWithinOneFrameLightsTheButtonForItsLinger) {
  Rig rig;
  rig.Frame();
  const TimePoint t = rig.h.Now();
  rig.Click({390, 500});
  rig.Frame();
  MouseTestState& m = rig.state.Mouse;
  EXPECT_FALSE(m.LeftPressed);
  EXPECT_TRUE(m.VisualLeftPressed(t));
  EXPECT_TRUE(m.VisualLeftPressed(t + 49ms));
  EXPECT_FALSE(m.VisualLeftPressed(t + 50ms));
  EXPECT_FALSE(m.VisualRightPressed(t));
  EXPECT_EQ(LitPaints(rig), 1u);
  rig.h.Advance(50ms);
  rig.Frame();
  EXPECT_EQ(LitPaints(rig), 0u);

  // The right button, held across frames, stays lit while down.
  rig.h.MousePress({390, 500}, teglo::io::pointer::Buttons::kSecondary);
  rig.h.Advance(1s);
  rig.Frame();
  EXPECT_TRUE(m.RightPressed);
  EXPECT_TRUE(m.VisualRightPressed(rig.h.Now()));
  EXPECT_EQ(LitPaints(rig), 1u);
}

TEST(MouseTab, TrailTakesDistinctPositionsInsideTheCanvasOnly) {
  Rig rig;
  rig.Frame();
  MouseTestState& m = rig.state.Mouse;
  const teglo::image::Point canvas = m.Canvas();
  ASSERT_GT(canvas.Y, 200);
  rig.h.MouseMove({300, 500});
  rig.h.MouseMove({300, 500});
  rig.h.MouseMove({310, 505});
  rig.Frame();
  ASSERT_EQ(m.Trail().size(), 2u);
  // A drag that leaves the canvas (above it, over the band) moves the ring but adds no sample.
  rig.h.MousePress({310, 505});
  rig.h.MouseMove({310, 40});
  rig.Frame();
  EXPECT_EQ(m.Trail().size(), 2u);
  EXPECT_LT(m.HoverPos.Y, 0);
  EXPECT_TRUE(m.Hovering);

  // Before the first layout every point counts as inside.
  MouseTestState fresh;
  EXPECT_TRUE(fresh.InsideCanvas({-5, 1e6f}));
  fresh.SetCanvas({100, 50});
  EXPECT_TRUE(fresh.InsideCanvas({100, 50}));
  EXPECT_FALSE(fresh.InsideCanvas({100.5f, 10}));
  EXPECT_FALSE(fresh.InsideCanvas({-0.5f, 10}));
}

TEST(MouseTab, ScrollsWithinTheWindowAddUpToOneDirection) {
  Rig rig;
  rig.Frame();
  MouseTestState& m = rig.state.Mouse;
  rig.h.Scroll({390, 500}, {0, 3});
  rig.h.Scroll({390, 500}, {0, -3});
  rig.Frame();
  EXPECT_EQ(m.ScrollDir, (Point{0, 0}));
  rig.h.Advance(600ms);
  rig.h.Scroll({390, 500}, {0, 5});
  rig.Frame();
  EXPECT_EQ(m.ScrollDir, (Point{0, 1}));
  // Half a second later the history is empty again.
  rig.h.Advance(500ms);
  rig.Frame();
  EXPECT_EQ(m.ScrollDir, (Point{0, 0}));
}

TEST(MouseTab, RateChartSamplesEveryHalfSecondAndClearEmptiesOnlyIt) {
  Rig rig;
  rig.Frame();
  MouseTestState& m = rig.state.Mouse;
  // One sample per 100 ms for a second and a half: the trail spans its last second.
  for (int i = 0; i < 15; ++i) {
    if (i > 0) rig.h.Advance(100ms);
    rig.h.MouseMove({300.0f + static_cast<float>(i), 500});
    rig.Frame();
  }
  ASSERT_EQ(m.Graph().Samples().size(), 3u);
  // The first sample came with the second trail point: 2 samples over 0.1 s.
  EXPECT_DOUBLE_EQ(m.Graph().Samples()[0].ups, 20);
  const size_t trail = m.Trail().size();
  EXPECT_EQ(trail, 10u);
  m.ClearClick.Click();
  rig.Frame();
  EXPECT_TRUE(m.Graph().Samples().empty());
  EXPECT_EQ(m.Trail().size(), trail);
  // A fresh sample may come at once.
  rig.h.MouseMove({400, 500});
  rig.Frame();
  EXPECT_EQ(m.Graph().Samples().size(), 1u);
}

TEST(KeysTestState, ModifiersFirstEachGroupInPressOrder) {
  zorvik::testing::ManualClock clock;
  KeysTestState keys(clock);
  for (uint16_t code : {42, 30, 29, 31, 125}) keys.HandleKeyEvent(code, true);
  KeysSnapshot s = keys.Snapshot();
  EXPECT_EQ(s.Held, (std::vector<uint16_t>{42, 29, 125, 30, 31}));
  EXPECT_FALSE(s.NeedsAnim);
  keys.HandleKeyEvent(29, false);
  clock.Advance(1s);
  keys.HandleKeyEvent(29, true);
  // A key that goes down again joins the end of its group.
  EXPECT_EQ(keys.Snapshot().Held, (std::vector<uint16_t>{42, 125, 29, 30, 31}));
}

TEST(KeysTestState, RepeatsReleasesAndTheRecentWindow) {
  zorvik::testing::ManualClock clock;
  clock.SetWall(kWall);
  KeysTestState keys(clock);
  // A quick tap: faded until 200 ms after its press.
  keys.HandleKeyEvent(30, true);
  clock.Advance(50ms);
  keys.HandleKeyEvent(30, false);
  KeysSnapshot s = keys.SnapshotAt(kWall + 199ms);
  EXPECT_TRUE(s.Held.empty());
  EXPECT_EQ(s.Recent, (std::vector<uint16_t>{30}));
  EXPECT_TRUE(s.NeedsAnim);
  s = keys.SnapshotAt(kWall + 200ms);
  EXPECT_TRUE(s.Recent.empty());
  EXPECT_FALSE(s.NeedsAnim);

  // A second press renews the press time and logs again; the release of a key not held is still
  // logged and counted and changes nothing else.
  clock.Advance(1s);
  keys.HandleKeyEvent(30, true);
  keys.HandleKeyEvent(30, true);
  keys.HandleKeyEvent(48, false);
  s = keys.Snapshot();
  EXPECT_EQ(s.Held, (std::vector<uint16_t>{30}));
  EXPECT_EQ(s.TotalEvents, 5);
  EXPECT_EQ(s.Log, (std::vector<KeyLogEntry>{{48, false}, {30, true}, {30, true}, {30, false}, {30, true}}));
  // Held for a second and released: no faded pill.
  clock.Advance(1s);
  keys.HandleKeyEvent(30, false);
  EXPECT_TRUE(keys.Snapshot().Recent.empty());
  // The recent pills are ordered like the held ones.
  keys.HandleKeyEvent(31, true);
  keys.HandleKeyEvent(42, true);
  keys.HandleKeyEvent(31, false);
  keys.HandleKeyEvent(42, false);
  EXPECT_EQ(keys.Snapshot().Recent, (std::vector<uint16_t>{42, 31}));
}

TEST(KeysTestState, TheLogKeepsTheNewestHundred) {
  zorvik::testing::ManualClock clock;
  KeysTestState keys(clock);
  for (int i = 0; i < 101; ++i) keys.HandleKeyEvent(static_cast<uint16_t>(i + 1), i % 2 == 0);
  const KeysSnapshot s = keys.Snapshot();
  ASSERT_EQ(s.Log.size(), 100u);
  EXPECT_EQ(s.Log.front(), (KeyLogEntry{101, true}));
  EXPECT_EQ(s.Log.back(), (KeyLogEntry{2, false}));
  EXPECT_EQ(s.TotalEvents, 101);
}

TEST(KeysTab, LabelsAndBothColourSets) {
  EXPECT_EQ(KeyLabelOf(30), "A");
  EXPECT_EQ(KeyLabelOf(250), "Key 250");
  EXPECT_EQ(KeyLabelOf(65535), "Key 65535");

  const KeysTabColors light = KeysColorsFor(NewThemeMode(ThemeMode::kLight));
  const KeysTabColors dark = KeysColorsFor(NewThemeMode(ThemeMode::kDark));
  EXPECT_EQ(light.KeyBg, (teglo::image::NRGBA{0, 122, 255, 24}));
  EXPECT_EQ(light.KeyBorder, (teglo::image::NRGBA{0, 122, 255, 64}));
  EXPECT_EQ(light.KeyText, (teglo::image::NRGBA{0, 94, 204, 255}));
  EXPECT_EQ(dark.KeyText, (teglo::image::NRGBA{75, 162, 255, 255}));
  EXPECT_EQ(light.ModBg, (teglo::image::NRGBA{255, 159, 10, 24}));
  EXPECT_EQ(light.ModText, (teglo::image::NRGBA{148, 90, 0, 255}));
  EXPECT_EQ(dark.ModText, (teglo::image::NRGBA{255, 159, 10, 255}));
  EXPECT_EQ(light.RecentBg, (teglo::image::NRGBA{0, 122, 255, 12}));
  EXPECT_EQ(light.RecentBorder, (teglo::image::NRGBA{0, 122, 255, 32}));
  EXPECT_EQ(light.RecentText, kLightPalette.TextSecondary);
  EXPECT_EQ(dark.RecentText, kDarkPalette.TextSecondary);
  EXPECT_EQ(dark.LogPress, kDarkPalette.PrimaryText);
  EXPECT_EQ(light.ArrowPress, (teglo::image::NRGBA{32, 124, 56, 255}));
  EXPECT_EQ(dark.ArrowPress, kDarkPalette.Online);
  EXPECT_EQ(light.ArrowRelease, kLightPalette.DangerText);
  EXPECT_EQ(dark.ArrowRelease, kDarkPalette.DangerText);
  // Both sets share the translucent fills.
  EXPECT_EQ(dark.KeyBg, light.KeyBg);
  EXPECT_EQ(dark.ModBorder, light.ModBorder);
}

TEST(KeysTab, WindowKeysWithoutAnEvdevCodeLogNothing) {
  Rig rig;
  rig.state.SetTab(TestingTab::kKeys);
  rig.Frame();
  rig.h.KeyPress("A", teglo::io::key::Modifiers::kShift | teglo::io::key::Modifiers::kCtrl);
  rig.h.KeyPress("NoSuchKey");
  rig.h.KeyRelease("A");
  rig.Frame();
  const KeysSnapshot s = rig.keys.Snapshot();
  EXPECT_EQ(s.Log, (std::vector<KeyLogEntry>{{30, false}, {30, true}}));
  EXPECT_EQ(s.TotalEvents, 2);
}

// The rows of the log in the last frame: its alternating backgrounds are full-width 22 px fills.
size_t LogRows(Rig& rig, int64_t row_top_min) {
  size_t n = 0;
  for (const widgettest::Painted& p : widgettest::Paints(rig.h.ops())) {
    const teglo::image::Rectangle a = p.Area();
    if (a.Dy() == 22 && a.Dx() == kWindow.X && a.Min.Y >= row_top_min &&
        (p.color == rig.th.Palette.Surface || p.color == rig.th.Palette.BgLight)) {
      ++n;
    }
  }
  return n;
}

TEST(KeysTab, AsManyLogRowsAsFitAndOnlyThePillsThatFit) {
  Rig rig;
  rig.state.SetTab(TestingTab::kKeys);
  for (int i = 0; i < 3; ++i) rig.keys.HandleKeyEvent(30, i % 2 == 0);
  rig.Frame();
  EXPECT_EQ(LogRows(rig, 0), 3u);
  for (int i = 0; i < 100; ++i) rig.keys.HandleKeyEvent(static_cast<uint16_t>(2 + i % 10), true);
  rig.Frame();
  // The log area is the window's height less the tab bar, the strip and the hint: fewer rows
  // than the hundred entries, and no row drawn beyond the area.
  const size_t rows = LogRows(rig, 0);
  EXPECT_GT(rows, 15u);
  EXPECT_LT(rows, 30u);
  const KeysTabColors colors = KeysColorsFor(rig.th);
  EXPECT_EQ(widgettest::PaintsOf(rig.h.ops(), colors.KeyBg).size(), 11u) << "A and the ten digits";
}

TEST(KeysTab, ALogAreaOfAHundredDpHoldsFourRows) {
  teglo::testing::FrameHarness h;
  const Theme th = NewThemeMode(ThemeMode::kLight);
  zorvik::testing::ManualClock clock;
  KeysTestState keys(clock);
  for (int i = 0; i < 10; ++i) keys.HandleKeyEvent(30, true);
  // Strip (14 + 52 + 8) + separator 1 + hint (8 + text + 8): the log gets what is left.
  const auto count = [&](int64_t height) {
    h.Layout({400, height}, {1, 1},
             [&](Context gtx) { return KeysTabStyle{.Theme = &th, .State = &keys}.Layout(gtx); });
    size_t n = 0;
    for (const widgettest::Painted& p : widgettest::Paints(h.ops())) {
      if (p.Area().Dy() == 22 && p.Area().Dx() == 400) ++n;
    }
    return n;
  };
  // Find the height at which the log area is 100 px: the rows then number 100 / 22 = 4.
  int64_t base = 0;
  for (int64_t height = 100; height < 400 && base == 0; ++height) {
    if (count(height) == 1) base = height - 22;
  }
  ASSERT_GT(base, 0);
  EXPECT_EQ(count(base + 100), 4u);
  EXPECT_EQ(count(base + 87), 3u);
  EXPECT_EQ(count(base + 88), 4u);
}

}  // namespace
}  // namespace zorvik::ui::testingtabstest
